// The passthrough processor's configuration record.
//
//   processors:
//     passthrough:
//       max_items: 1000      # larger batches are refused; 0: no limit
//       mutates_data: false  # what the processor tells the fan-out
#pragma once

#include <cstdint>

#include "cfgmap/conf.h"
#include "internal/base/error.h"

namespace quarnel::passthrough {

struct Config {
  // Batches with more items are refused with a permanent error; 0 is no limit.
  int64_t max_items = 0;
  // Reported in the processor's capabilities (it never changes a batch): a
  // consumer that says it mutates data gets its own copy from the fan-out.
  bool mutates_data = false;

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("max_items", &Config::max_items), cfgmap::Field("mutates_data", &Config::mutates_data)};
  }
  // "max_items must not be negative, got %d"
  Error Validate() const;
};

}  // namespace quarnel::passthrough
