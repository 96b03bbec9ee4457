// The batch processor's own instruments (meter kScopeName, every
// measurement bound to the attribute processor = the component ID), as
// metadata.py declares them: the batch sizes sent (items and bytes), the
// sends by trigger and the metadata cardinality.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "component/settings.h"
#include "component/telemetry/telemetry.h"

namespace quarnel::batchprocessor {

// The package's identity in telemetry (its meter's name); the service's
// default views select the batch processor's instruments by it.
inline constexpr std::string_view kScopeName = "quarnel/batchprocessor";

// What started a send: the timer (or the final flush at shutdown, or, with
// a durable next consumer, no more batches queued while every caller
// waits), or the pending count (or the absence of a timer).
enum class SendTrigger { Timeout = 0, Size = 1 };

// The five instruments, made in a fixed order; the gauge's callback
// registrations are kept and withdrawn by Shutdown.
class TelemetryBuilder {
 public:
  TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs);

  // Registers cb for the cardinality instrument; cb observes through the
  // given function the value to report.
  Error RegisterProcessorBatchMetadataCardinalityCallback(std::function<int64_t()> cb);
  // Unregisters every callback in order, ignoring their errors.
  void Shutdown();

  std::shared_ptr<telemetry::Meter> meter;
  std::shared_ptr<telemetry::Histogram<int64_t>> processor_batch_batch_send_size;
  std::shared_ptr<telemetry::Histogram<int64_t>> processor_batch_batch_send_size_bytes;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_batch_batch_size_trigger_send;
  std::shared_ptr<telemetry::Int64Observable> processor_batch_metadata_cardinality;
  std::shared_ptr<telemetry::Counter<int64_t>> processor_batch_timeout_trigger_send;

 private:
  telemetry::AttributeSet attrs_;
  std::mutex mu_;
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;  // guarded by mu_
};

// Records the sends of one processor.
class BatchProcessorTelemetry {
 public:
  // The builder for set's telemetry and the processor's ID, with the
  // cardinality gauge reading cardinality at each collection.
  static Result<std::unique_ptr<BatchProcessorTelemetry>> New(const component::CreateSettings& set,
                                                              std::function<int64_t()> cardinality);

  // One send that the next consumer accepted.
  void Record(SendTrigger trigger, int64_t items, int64_t bytes);
  // False when the byte-size histogram reports itself disabled: the byte
  // size need not be computed.
  bool BytesEnabled() const { return builder_->processor_batch_batch_send_size_bytes->Enabled(); }
  // Withdraws the cardinality callback (the processor is going away).
  void Withdraw() { builder_->Shutdown(); }

  explicit BatchProcessorTelemetry(std::unique_ptr<TelemetryBuilder> b) : builder_(std::move(b)) {}

 private:
  std::unique_ptr<TelemetryBuilder> builder_;
};

}  // namespace quarnel::batchprocessor
