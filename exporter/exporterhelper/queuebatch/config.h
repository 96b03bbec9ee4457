// Configuration of an exporter's sending queue ("sending_queue") with its
// optional batching section ("batch") and the batch section's partitioning
// ("partition").
//
// Decoding copies a top-level `sizer` into a batch section that is given,
// switched on and names no sizer of its own. Validation messages:
//   "`num_consumers` must be positive"
//   "`queue_size` must be positive"
//   "`max_unencoded_bytes` must be non-negative, found %d"
//   "`max_queued_bytes` must be non-negative, found %d"
//   "`wait_for_result` is not supported with a persistent queue configured with `storage`"
//   "`min_size` must be less than or equal to `queue_size`"   (same sizer only)
//   "`batch` supports only `items` or `bytes` sizer, found %q"
//   "`flush_timeout` must be positive, found %d"              (nanoseconds)
//   "`min_size` must be non-negative, found %d"
//   "`max_size` must be non-negative, found %d"
//   "`max_size` (%d) must be greater or equal to `min_size` (%d)"
//   "`idle_timeout` must be positive, found %s"               (duration text)
//   "duplicate entry in metadata_keys: %q (case-insensitive)"
//   "`cache_size` must be positive, found %d"
// Each Validate returns the first rule that fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/codec.h"
#include "component/identity.h"
#include "config/configoptional/optional.h"
#include "exporter/exporterhelper/sizer.h"
#include "extension/references.h"
#include "featuregate/registry.h"

namespace quarnel::queuebatch {

struct PartitionConfig {
  std::vector<std::string> metadata_keys;  // client metadata keys that split batching; empty: one partition
  int64_t cache_size = 0;                  // most partitions held at once
  cfgmap::Duration idle_timeout{};         // a partition without data for this long is removed

  Error Validate() const;
  static cfgmap::FieldList<PartitionConfig> Fields();
};

struct BatchConfig {
  cfgmap::Duration flush_timeout{};  // longest wait of a batch below min_size
  exporterhelper::SizerType sizer;   // unit of min_size and max_size: "items" or "bytes"
  int64_t min_size = 0;              // a batch is sent once it holds this much
  int64_t max_size = 0;              // upper bound of a batch; 0: none
  PartitionConfig partition;

  Error Validate() const;
  static cfgmap::FieldList<BatchConfig> Fields();
};

struct Config {
  bool wait_for_result = false;          // the sender waits for the export's result
  exporterhelper::SizerType sizer;       // unit of queue_size
  int64_t queue_size = 0;                // capacity in sizer units
  bool block_on_overflow = false;        // a full queue makes offering wait instead of fail
  std::optional<component::ID> storage;  // a storage extension: the queue is persistent
  int64_t num_consumers = 0;             // consumer tasks; bound of concurrent exports when batching
  int64_t max_unencoded_bytes = 0;       // memory queue: bytes held before the body is made; 0: none
  int64_t max_queued_bytes = 0;          // memory queue: bytes held from acceptance to the export's end; 0: none
  configoptional::Optional<BatchConfig> batch;

  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
  // `storage` names a storage extension the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;
  static cfgmap::FieldList<Config> Fields();
};

// The default record; batching is on only while the gate below is enabled
// (read at each call), otherwise it is a default that a `batch` section
// switches on.
Config NewDefaultQueueConfig();

// The default of max_queued_bytes: 256 MiB.
inline constexpr int64_t kDefaultMaxQueuedBytes = int64_t{256} << 20;

// "pkg.exporterhelper.queueBatchEnabled", alpha; registered on first call.
const featuregate::Gate& QueueBatchEnabledGate();

}  // namespace quarnel::queuebatch
