#include "exporter/exporterhelper/queuebatch/config.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/ascii.h"

namespace quarnel::queuebatch {

using namespace std::chrono_literals;

cfgmap::FieldList<PartitionConfig> PartitionConfig::Fields() {
  using cfgmap::Field;
  return {Field("metadata_keys", &PartitionConfig::metadata_keys), Field("cache_size", &PartitionConfig::cache_size),
          Field("idle_timeout", &PartitionConfig::idle_timeout)};
}

cfgmap::FieldList<BatchConfig> BatchConfig::Fields() {
  using cfgmap::Field;
  return {Field("flush_timeout", &BatchConfig::flush_timeout), Field("sizer", &BatchConfig::sizer),
          Field("min_size", &BatchConfig::min_size), Field("max_size", &BatchConfig::max_size),
          Field("partition", &BatchConfig::partition)};
}

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("wait_for_result", &Config::wait_for_result),
          Field("sizer", &Config::sizer),
          Field("queue_size", &Config::queue_size),
          Field("block_on_overflow", &Config::block_on_overflow),
          Field("storage", &Config::storage),
          Field("num_consumers", &Config::num_consumers),
          Field("batch", &Config::batch)};
}

const featuregate::Gate& QueueBatchEnabledGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.exporterhelper.queueBatchEnabled", featuregate::Stage::Alpha,
      {.description = "Enables exporterhelper batching by default in NewDefaultQueueConfig, as described in the "
                      "batching migration RFC.",
       .from_version = "v0.158.0"});
  return gate;
}

Config NewDefaultQueueConfig() {
  BatchConfig batch{
      .flush_timeout = 200ms,
      .sizer = exporterhelper::SizerType::Items(),
      .min_size = 8192,
      .max_size = 0,
      .partition = {.metadata_keys = {}, .cache_size = 10000, .idle_timeout = 90s},
  };
  return Config{
      .wait_for_result = false,
      .sizer = exporterhelper::SizerType::Requests(),
      .queue_size = 1000,
      .block_on_overflow = false,
      .storage = std::nullopt,
      .num_consumers = 10,
      .batch = QueueBatchEnabledGate().IsEnabled() ? configoptional::Optional<BatchConfig>::Some(std::move(batch))
                                                   : configoptional::Optional<BatchConfig>::Default(std::move(batch)),
  };
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (Error err = conf.Unmarshal(this)) return err;
  // A queue counted in items or bytes batches in the same unit unless the
  // batch section names its own.
  if (conf.IsSet("sizer") && !conf.IsSet("batch::sizer") && conf.IsSet("batch") && !conf.Get("batch").IsNull()) {
    if (BatchConfig* b = batch.Get()) b->sizer = sizer;
  }
  return {};
}

Error Config::Validate() const {
  if (num_consumers < 1) return Error::New("`num_consumers` must be positive");
  if (queue_size < 1) return Error::New("`queue_size` must be positive");
  if (storage.has_value() && wait_for_result) {
    return Error::New("`wait_for_result` is not supported with a persistent queue configured with `storage`");
  }
  if (const BatchConfig* b = batch.Get(); b != nullptr && b->sizer == sizer && queue_size < b->min_size) {
    return Error::New("`min_size` must be less than or equal to `queue_size`");
  }
  return {};
}

Error BatchConfig::Validate() const {
  if (!sizer.IsItems() && !sizer.IsBytes()) {
    return Errorf("`batch` supports only `items` or `bytes` sizer, found {}", Quote(sizer.String()));
  }
  if (flush_timeout.count() < 1) return Errorf("`flush_timeout` must be positive, found {}", flush_timeout.count());
  if (min_size < 0) return Errorf("`min_size` must be non-negative, found {}", min_size);
  if (max_size < 0) return Errorf("`max_size` must be non-negative, found {}", max_size);
  if (max_size > 0 && max_size < min_size) {
    return Errorf("`max_size` ({}) must be greater or equal to `min_size` ({})", max_size, min_size);
  }
  return {};
}

Error PartitionConfig::Validate() const {
  if (idle_timeout.count() < 1) {
    return Errorf("`idle_timeout` must be positive, found {}", cfgmap::FormatDuration(idle_timeout));
  }
  std::set<std::string> seen;
  for (const std::string& key : metadata_keys) {
    std::string lowered = AsciiLower(key);
    if (!seen.insert(lowered).second) {
      return Errorf("duplicate entry in metadata_keys: {} (case-insensitive)", Quote(lowered));
    }
  }
  if (cache_size < 1) return Errorf("`cache_size` must be positive, found {}", cache_size);
  return {};
}

}  // namespace quarnel::queuebatch
