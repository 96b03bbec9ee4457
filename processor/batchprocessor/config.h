// The batch processor's configuration record.
//
//   processors:
//     batch:
//       timeout: 200ms                   # send what is pending after this; 0: no timer
//       send_batch_size: 8192            # pending items that start a send; 0: send every batch at once
//       send_batch_max_size: 0           # largest outgoing batch; 0: no limit
//       metadata_keys: [tenant]          # client metadata keys that select the shard
//       metadata_cardinality_limit: 1000 # most shards; 0: the built-in ceiling only
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/duration.h"
#include "internal/base/error.h"

namespace quarnel::batchprocessor {

struct Config {
  cfgmap::Duration timeout{};
  uint32_t send_batch_size = 0;
  uint32_t send_batch_max_size = 0;
  std::vector<std::string> metadata_keys{};
  uint32_t metadata_cardinality_limit = 0;

  static cfgmap::FieldList<Config> Fields() {
    return {cfgmap::Field("timeout", &Config::timeout).Doc("Send a batch that is not full after this long."),
            cfgmap::Field("send_batch_size", &Config::send_batch_size)
                .Doc("Items at which a batch is sent without waiting for timeout."),
            cfgmap::Field("send_batch_max_size", &Config::send_batch_max_size)
                .Doc("Largest batch; larger input is split; 0 is no limit."),
            cfgmap::Field("metadata_keys", &Config::metadata_keys)
                .Doc("Client metadata keys whose values put items into separate batches."),
            cfgmap::Field("metadata_cardinality_limit", &Config::metadata_cardinality_limit)
                .Doc("Most distinct value combinations of metadata_keys batched at once.")};
  }

  // In order, the first failure:
  //   "send_batch_max_size must be greater or equal to send_batch_size"
  //   "duplicate entry in metadata_keys: %q (case-insensitive)"
  //   "timeout must be greater or equal to 0"
  Error Validate() const;
};

// timeout 200 ms, send_batch_size 8192, send_batch_max_size 0, no
// metadata_keys, metadata_cardinality_limit 1000.
Config NewDefaultConfig();

// A metadata key as shards compare it: ASCII letters in lower case.
std::string Lower(std::string s);

}  // namespace quarnel::batchprocessor
