// The filter processor's records, one per signal and pipeline: the
// consumers of its condition groups, or one consumer over the skip
// expressions of its per-context lists or legacy rules (the walk is the
// same: what an expression selects goes, then the containers left empty).
// Included by the processor's files only.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "processor/filterprocessor/internal/condition/condition.h"
#include "processor/filterprocessor/parsing.h"
#include "processor/filterprocessor/telemetry.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tprofile/profiles.h"
#include "tdata/ttrace/traces.h"
#include "tsl/statements.h"

namespace quarnel::processorhelper {
// Process returns this when a batch has no resources left, and does not log it as a failure when a
// consumer reports it.
const Error& ErrSkipRemainder();
}  // namespace quarnel::processorhelper

namespace quarnel::filterprocessor::internal {

// The unit a batch is counted in, which is what the counter adds up: metrics count data points, so
// dropping a metric with 5 points counts 5, and profiles count samples. These overloads must stand
// above FilterProcessor: argument-dependent lookup does not search this namespace for the batch
// types, so later ones would not be found.
inline int64_t Items(const tlog::Logs& b) { return b.LogRecordCount(); }
inline int64_t Items(const ttrace::Traces& b) { return b.SpanCount(); }
inline int64_t Items(const tmetric::Metrics& b) { return b.DataPointCount(); }
inline int64_t Items(const tprofile::Profiles& b) { return b.SampleCount(); }
// The number of top-level entries, by which Process sees that a batch has been emptied.
inline int Resources(const tlog::Logs& b) { return b.ResourceLogs().Len(); }
inline int Resources(const ttrace::Traces& b) { return b.ResourceSpans().Len(); }
inline int Resources(const tmetric::Metrics& b) { return b.ResourceMetrics().Len(); }
inline int Resources(const tprofile::Profiles& b) { return b.ResourceProfiles().Len(); }
// Gives the differently named consumer methods one name for the template to call. The batch is
// passed by mutable reference and edited in place.
inline Error Consume(const condition::LogsConsumer& c, const Context& ctx, tlog::Logs& b) {
  return c.ConsumeLogs(ctx, b);
}
inline Error Consume(const condition::TracesConsumer& c, const Context& ctx, ttrace::Traces& b) {
  return c.ConsumeTraces(ctx, b);
}
inline Error Consume(const condition::MetricsConsumer& c, const Context& ctx, tmetric::Metrics& b) {
  return c.ConsumeMetrics(ctx, b);
}
inline Error Consume(const condition::ProfilesConsumer& c, const Context& ctx, tprofile::Profiles& b) {
  return c.ConsumeProfiles(ctx, b);
}

// Needs Items and Resources overloads for the batch type and a Consume overload for the pair.
// Process is const and changes no member, keeping the batch as its only working state.
template <class B, class C>
class FilterProcessor {
 public:
  FilterProcessor(std::vector<C> consumers, FilterTelemetry telemetry, Logger logger, std::string_view failure)
      : consumers_(std::move(consumers)),
        telemetry_(std::move(telemetry)),
        logger_(std::move(logger)),
        failure_(failure) {}

  // Nothing configured: the batch as it came, nothing counted.
  Result<B> Process(const Context& ctx, B batch) const {
    if (consumers_.empty()) return batch;
    // Must be taken before the loop, as the consumers remove items from this same batch.
    const int64_t before = Items(batch);
    std::vector<Error> errs;
    // Each consumer works on what the earlier ones left, and an error from one does not stop the
    // next.
    for (const C& c : consumers_) {
      if (Error err = Consume(c, ctx, batch)) errs.push_back(std::move(err));
    }
    // Recorded before errors are looked at, so a batch that ends in an error still counts its
    // removed items. With 10 spans, 3 removed by the first consumer and 2 by the second, it
    // records 10 - 5 = 5.
    telemetry_.Record(before - Items(batch));
    Error err = Join(errs, "; ");
    if (err && !Is(err, processorhelper::ErrSkipRemainder())) {
      logger_.Error(failure_, {ErrorField(err)});
      return err;
    }
    // Also taken when the batch arrived without resources, provided some consumer is configured.
    if (Resources(batch) == 0) return processorhelper::ErrSkipRemainder();
    return batch;
  }

  const std::vector<C>& Consumers() const { return consumers_; }

 private:
  std::vector<C> consumers_;
  FilterTelemetry telemetry_;
  Logger logger_;
  // A view, not a copy: the text must outlive the processor. NewMetricsProcessor passes a string
  // literal.
  std::string_view failure_;
};

using LogsProcessor = FilterProcessor<tlog::Logs, condition::LogsConsumer>;
using TracesProcessor = FilterProcessor<ttrace::Traces, condition::TracesConsumer>;
using MetricsProcessor = FilterProcessor<tmetric::Metrics, condition::MetricsConsumer>;
using ProfilesProcessor = FilterProcessor<tprofile::Profiles, condition::ProfilesConsumer>;

// One consumer per group, in order; the groups' errors joined.
template <class Collection, class C>
Result<std::vector<C>> ParseGroups(const Result<Collection>& pc, const std::vector<ContextConditions>& groups) {
  if (!pc.ok()) return pc.error();
  std::vector<C> out;
  // Either all groups succeed or no consumer is returned. Parsing still goes on after a failure,
  // so with groups 0 and 2 at fault both errors are reported.
  std::vector<Error> errs;
  for (const ContextConditions& g : groups) {
    Result<C> c = pc->ParseContextConditions(g);
    if (!c.ok()) {
      errs.push_back(c.error());
      continue;
    }
    out.push_back(std::move(c).value());
  }
  if (!errs.empty()) return Join(errs, "; ");
  return out;
}

// An empty list counts as not configured, which lets NewMetricsProcessor go on to the next source.
inline bool NonEmpty(const std::optional<std::vector<ContextConditions>>& g) { return g && !g->empty(); }

// Carries the configured error mode into BuildList, so that a processor runs with it even though
// validation parses the lists with "propagate".
inline tsl::ErrorMode ModeOf(const Config& c) {
  tsl::ErrorMode m;
  m.value = c.error_mode.value;
  return m;
}

// The creation of each signal's record (Settings: component::CreateSettings).
Result<std::shared_ptr<const LogsProcessor>> NewLogsProcessor(const Config& c, const component::CreateSettings& set);
Result<std::shared_ptr<const TracesProcessor>> NewTracesProcessor(const Config& c,
                                                                  const component::CreateSettings& set);
Result<std::shared_ptr<const MetricsProcessor>> NewMetricsProcessor(const Config& c,
                                                                    const component::CreateSettings& set);
Result<std::shared_ptr<const ProfilesProcessor>> NewProfilesProcessor(const Config& c,
                                                                      const component::CreateSettings& set);

}  // namespace quarnel::filterprocessor::internal
