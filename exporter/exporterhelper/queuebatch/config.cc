/*
 * Describes, fills with defaults, decodes and checks the settings of an exporter's sending queue,
 * its batch section and that section's partitioning. The three Fields tables tie setting names to
 * struct members, and NewDefaultQueueConfig supplies a complete set of values, including batch
 * values that are kept even while batching is off. Unmarshal may hand the queue's sizer down to
 * the batch, so it has to run before the checks, which compare the two. Each Validate covers the
 * rules of its own struct and stops at the first broken one; Config::Validate does not call those
 * of the sections below it.
 */
#include "exporter/exporterhelper/queuebatch/config.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "internal/base/ascii.h"

namespace quarnel::queuebatch {

using namespace std::chrono_literals;

// The quoted names are what users write in their configuration, so renaming one breaks existing
// setups even if the member keeps its name.
cfgmap::FieldList<PartitionConfig> PartitionConfig::Fields() {
  using cfgmap::Field;
  return {
      Field("metadata_keys", &PartitionConfig::metadata_keys)
          .Doc("Client metadata keys whose values put requests into separate batches."),
      Field("cache_size", &PartitionConfig::cache_size).Doc("Most partitions kept at once."),
      Field("idle_timeout", &PartitionConfig::idle_timeout).Doc("Drop a partition that got nothing for this long.")};
}

// The sizer has no list of allowed values here, unlike the queue's own. BatchConfig::Validate
// refuses "requests" with a message of its own.
cfgmap::FieldList<BatchConfig> BatchConfig::Fields() {
  using cfgmap::Field;
  return {
      Field("flush_timeout", &BatchConfig::flush_timeout).Doc("Send a batch that is not full after this long."),
      Field("sizer", &BatchConfig::sizer)
          .Doc("Unit of the batch sizes: items, requests or bytes; empty takes the queue's."),
      Field("min_size", &BatchConfig::min_size).Doc("Size at which a batch is sent without waiting for flush_timeout."),
      Field("max_size", &BatchConfig::max_size).Doc("Largest batch; larger requests are split; 0 is no limit."),
      Field("partition", &BatchConfig::partition).Doc("Batching apart by client metadata.")};
}

// Config::Unmarshal looks up "sizer" and "batch" by these same names, so a rename here has to be
// made there too.
cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("wait_for_result", &Config::wait_for_result)
              .Doc("Make the caller wait until its data was sent (or failed) instead of returning once queued."),
          Field("sizer", &Config::sizer)
              .Doc("Unit of queue_size: requests, items or bytes.")
              .OneOf({"requests", "items", "bytes"}),
          Field("queue_size", &Config::queue_size).Doc("Most data the queue holds, in sizer units."),
          Field("block_on_overflow", &Config::block_on_overflow)
              .Doc("Make callers wait while the queue is full instead of refusing their data."),
          Field("storage", &Config::storage)
              .Doc("ID of a storage extension that keeps the queue on disk across restarts; empty keeps it in memory. "
                   "What such a queue holds read for sending is bounded by bytes: once the requests read and not yet "
                   "sent or dropped hold 12 MiB (their stored size and 256 bytes per item), it reads on only as "
                   "they are done, however many are stored."),
          Field("num_consumers", &Config::num_consumers).Doc("Number of senders taking from the queue at once."),
          Field("max_unencoded_bytes", &Config::max_unencoded_bytes)
              .Doc("Most bytes (OTLP size) of the requests a memory queue holds before their body is encoded and "
                   "compressed, queued or being encoded; callers wait while it is reached, whatever "
                   "block_on_overflow says, except that without block_on_overflow a wait during which no request "
                   "was encoded or done for 5 s is refused as by a full queue (every sender is stuck on its peer), "
                   "and later ones at once until one is; 0 is no limit. A larger request is split "
                   "before it is queued into parts of "
                   "this size on average, no record cut."),
          Field("max_queued_bytes", &Config::max_queued_bytes)
              .Doc("Most bytes a memory queue holds, from a request's acceptance until its export ended (queued, "
                   "being encoded, sent or retried): the OTLP size of a request until its body is made, then the "
                   "body's size. A request that would pass it is refused like one that finds the queue full (or "
                   "waits, with block_on_overflow); 0 is no limit."),
          Field("batch", &Config::batch)
              .Doc("Batching of queued requests before sending; absent, requests are sent as queued.")};
}

const featuregate::Gate& QueueBatchEnabledGate() {
  // The static reference makes registration happen once, on the first call, even if several
  // threads call at the same time; later calls return the same gate.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "pkg.exporterhelper.queueBatchEnabled", featuregate::Stage::Alpha,
      {.description = "Enables exporterhelper batching by default in NewDefaultQueueConfig, as described in the "
                      "batching migration RFC.",
       .from_version = "v0.158.0"});
  return gate;
}

Config NewDefaultQueueConfig() {
  // Built whether or not the gate is on. The gate decides between Some, which switches batching
  // on, and Default, which keeps these values ready for when a batch section is given.
  BatchConfig batch{
      .flush_timeout = 200ms,
      .sizer = exporterhelper::SizerType::Items(),
      .min_size = 8192,
      .max_size = 0,
      .partition = {.metadata_keys = {}, .cache_size = 10000, .idle_timeout = 90s},
  };
  // The queue counts requests and the batch counts items, so the rule that min_size must not
  // exceed queue_size does not apply to 1000 and 8192. Once the queue is set to items with
  // batching on, the same two numbers are refused, and queue_size has to be raised or min_size
  // lowered.
  return Config{
      .wait_for_result = false,
      .sizer = exporterhelper::SizerType::Requests(),
      .queue_size = 1000,
      .block_on_overflow = false,
      .storage = std::nullopt,
      .num_consumers = 10,
      .max_unencoded_bytes = 8 << 20,
      .max_queued_bytes = kDefaultMaxQueuedBytes,
      .batch = QueueBatchEnabledGate().IsEnabled() ? configoptional::Optional<BatchConfig>::Some(std::move(batch))
                                                   : configoptional::Optional<BatchConfig>::Default(std::move(batch)),
  };
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  // Decoding comes first because the step below copies the decoded sizer into the decoded batch
  // section.
  if (Error err = conf.Unmarshal(this)) return err;
  // A queue counted in items or bytes batches in the same unit unless the
  // batch section names its own.
  if (conf.IsSet("sizer") && !conf.IsSet("batch::sizer") && conf.IsSet("batch") && !conf.Get("batch").IsNull()) {
    // Get() gives null while batching is switched off, and then there is nothing to update. With
    // `sizer: bytes` and a batch section that sets just min_size, the batch ends up counting
    // bytes; with `batch::sizer: items` as well, it stays with items.
    if (BatchConfig* b = batch.Get()) b->sizer = sizer;
  }
  return {};
}

Error Config::Validate() const {
  if (num_consumers < 1) return Error::New("`num_consumers` must be positive");
  if (queue_size < 1) return Error::New("`queue_size` must be positive");
  // Zero passes, here and for max_queued_bytes, because it stands for no limit.
  if (max_unencoded_bytes < 0) {
    return Errorf("`max_unencoded_bytes` must be non-negative, found {}", max_unencoded_bytes);
  }
  if (max_queued_bytes < 0) return Errorf("`max_queued_bytes` must be non-negative, found {}", max_queued_bytes);
  if (storage.has_value() && wait_for_result) {
    return Error::New("`wait_for_result` is not supported with a persistent queue configured with `storage`");
  }
  // The sizes can be compared only in the same unit; with different sizers the pair is let
  // through. In items, a queue of 8192 with min_size 8192 passes and one of 8191 is refused. With
  // batching off, b is null and the rule is skipped.
  if (const BatchConfig* b = batch.Get(); b != nullptr && b->sizer == sizer && queue_size < b->min_size) {
    return Error::New("`min_size` must be less than or equal to `queue_size`");
  }
  return {};
}

Error Config::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  // Without a storage setting the queue lives in memory and refers to no extension. This check is
  // apart from Validate because it needs to know the extensions around it, not just the values in
  // this struct.
  if (!storage) return {};
  return extension::CheckReference(refs, "storage", *storage, extension::Offer::Storage);
}

Error BatchConfig::Validate() const {
  // Checked first, since the size limits below have no meaning without a valid unit.
  if (!sizer.IsItems() && !sizer.IsBytes()) {
    return Errorf("`batch` supports only `items` or `bytes` sizer, found {}", Quote(sizer.String()));
  }
  // The smallest accepted value is one nanosecond, and the message prints the plain nanosecond
  // count, whereas the idle_timeout message prints duration text.
  if (flush_timeout.count() < 1) return Errorf("`flush_timeout` must be positive, found {}", flush_timeout.count());
  if (min_size < 0) return Errorf("`min_size` must be non-negative, found {}", min_size);
  if (max_size < 0) return Errorf("`max_size` must be non-negative, found {}", max_size);
  // A max_size of 0 means no limit and skips the comparison. Equal sizes are allowed, so 8192 and
  // 8192 pass, while max_size 5 with min_size 10 is refused.
  if (max_size > 0 && max_size < min_size) {
    return Errorf("`max_size` ({}) must be greater or equal to `min_size` ({})", max_size, min_size);
  }
  return {};
}

Error PartitionConfig::Validate() const {
  if (idle_timeout.count() < 1) {
    return Errorf("`idle_timeout` must be positive, found {}", cfgmap::FormatDuration(idle_timeout));
  }
  // Holds lowercased keys, because metadata lookups ignore case: "Tenant" and "tenant" would name
  // the same values twice. The message shows the lowercased form, not the spelling that was
  // configured.
  std::set<std::string> seen;
  for (const std::string& key : metadata_keys) {
    std::string lowered = AsciiLower(key);
    if (!seen.insert(lowered).second) {
      return Errorf("duplicate entry in metadata_keys: {} (case-insensitive)", Quote(lowered));
    }
  }
  // Applies even when metadata_keys is empty, so a partition section filled by hand needs a
  // positive cache_size in any case. The defaults supply 10000.
  if (cache_size < 1) return Errorf("`cache_size` must be positive, found {}", cache_size);
  return {};
}

}  // namespace quarnel::queuebatch
