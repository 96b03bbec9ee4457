// One instrument as its member's table (metadata.py, `telemetry`) declares
// it: its name, description and unit, and Make, which creates it on a meter
// with them (and the table's bucket boundaries), bound to the given
// attributes.
//
//   const metadatagen::Instrument<telemetry::Counter<int64_t>>& c = metadata::kReceiverAcceptedSpans;
//   std::shared_ptr<telemetry::Counter<int64_t>> spans = c.Make(*meter, {{"receiver", id}});
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "component/telemetry/telemetry.h"

namespace quarnel::metadatagen {

template <typename I>
struct Instrument {
  std::string_view name;
  std::string_view description;
  std::string_view unit;
  std::shared_ptr<I> (*make)(telemetry::Meter& meter, telemetry::AttributeSet attrs);

  std::shared_ptr<I> Make(telemetry::Meter& meter, telemetry::AttributeSet attrs = {}) const {
    return make(meter, std::move(attrs));
  }
};

}  // namespace quarnel::metadatagen
