/*
 * Makes processors for four signals that let a batch through or turn it back on the word of a
 * shared memory limiter. The creation functions in NewFactory share one FactoryState, which finds
 * or builds a MemoryLimiterProcessor by the address of the configuration record. The processor
 * helper wraps that instance: its Consume calls Process and goes on to the next consumer when a
 * batch comes back. Start and Shutdown of each wrapper reach the same limiter, so it sees those
 * calls once per processor, not once per record.
 */
#include "processor/memorylimiterprocessor/memorylimiterprocessor.h"

#include <map>
#include <mutex>

#include "component/internal/telemetry.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace quarnel::memorylimiterprocessor {

namespace {

using memorylimiter::MemoryLimiter;
using telemetry::Counter;

// Creates the six counters up front with their attributes bound, so that Process only has to add a
// number.
class TelemetryBuilder {
 public:
  TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs) {
    auto meter = set.meter_provider->GetMeter(kScopeName);
    // Builds the description from its parts: "spans" with kRefused gives "Number of spans that
    // were rejected by the next component in the pipeline. [Alpha]". The lambda captures attrs and
    // meter by reference, so it must not outlive this constructor.
    auto make = [&](std::string_view name, std::string_view what, std::string unit, std::string_view verb) {
      return meter->Int64Counter(name, {.description = "Number of " + std::string(what) + " " + std::string(verb) +
                                                       " the next component in the pipeline. [Alpha]",
                                        .unit = std::move(unit),
                                        .attributes = attrs});
    };
    constexpr std::string_view kAccepted = "successfully pushed into";
    constexpr std::string_view kRefused = "that were rejected by";
    accepted_log_records = make("tessark_processor_memory_limiter_accepted_log_records", "log records", "{record}",
                                kAccepted);
    accepted_metric_points = make("tessark_processor_memory_limiter_accepted_metric_points", "metric points",
                                  "{datapoint}", kAccepted);
    accepted_spans = make("tessark_processor_memory_limiter_accepted_spans", "spans", "{span}", kAccepted);
    refused_log_records = make("tessark_processor_memory_limiter_refused_log_records", "log records", "{record}",
                               kRefused);
    refused_metric_points = make("tessark_processor_memory_limiter_refused_metric_points", "metric points",
                                 "{datapoint}", kRefused);
    refused_spans = make("tessark_processor_memory_limiter_refused_spans", "spans", "{span}", kRefused);
  }
  // These fields own the counters. CountersFor hands out raw pointers to them, so they have to
  // stay set as long as a processor uses this object.
  std::shared_ptr<Counter<int64_t>> accepted_log_records;
  std::shared_ptr<Counter<int64_t>> accepted_metric_points;
  std::shared_ptr<Counter<int64_t>> accepted_spans;
  std::shared_ptr<Counter<int64_t>> refused_log_records;
  std::shared_ptr<Counter<int64_t>> refused_metric_points;
  std::shared_ptr<Counter<int64_t>> refused_spans;
};

// The counters of batch type B: accepted and refused; null for profiles.
template <class B>
std::pair<Counter<int64_t>*, Counter<int64_t>*> CountersFor(TelemetryBuilder& tb) {
  // The choice is made at compile time from the batch type. A newly added type falls through to
  // the null pair and goes uncounted until it gets a branch here.
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    return {tb.accepted_log_records.get(), tb.refused_log_records.get()};
  } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
    return {tb.accepted_metric_points.get(), tb.refused_metric_points.get()};
  } else if constexpr (std::is_same_v<B, ttrace::Traces>) {
    return {tb.accepted_spans.get(), tb.refused_spans.get()};
  } else {
    return {nullptr, nullptr};
  }
}

// The instance behind all processors made from one record. Process is a template because a single
// object serves logs, metrics, traces and profiles alike.
class MemoryLimiterProcessor {
 public:
  MemoryLimiterProcessor(std::unique_ptr<MemoryLimiter> ml, std::unique_ptr<TelemetryBuilder> tb)
      : memlimiter_(std::move(ml)), obsrep_(std::move(tb)) {}

  template <class B>
  Result<B> Process(const Context&, B batch) {
    // Either pointer may be null, hence the tests before each Add; the refusal decision itself
    // does not depend on them.
    auto [accepted, refused] = CountersFor<B>(*obsrep_);
    if (memlimiter_->MustRefuse()) {
      // Counts items, not batches: a refused batch of 10 log records adds 10. The batch is then
      // dropped here, and the caller gets an error it can tell apart with Is.
      if (refused != nullptr) refused->Add(consumer::BatchTraits<B>::ItemCount(batch));
      return memorylimiter::ErrMemoryRefused();
    }
    // Added before the helper calls the next consumer, so the number does not depend on what that
    // consumer returns.
    if (accepted != nullptr) accepted->Add(consumer::BatchTraits<B>::ItemCount(batch));
    return batch;
  }

  // Called once by each wrapping processor. With traces and logs on one record the limiter gets
  // two starts and two shutdowns, and it must go on checking until the second shutdown.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
    return memlimiter_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) { return memlimiter_->Shutdown(ctx); }

 private:
  std::unique_ptr<MemoryLimiter> memlimiter_;
  std::unique_ptr<TelemetryBuilder> obsrep_;
};

// Owned jointly by the four creation functions, which is how a traces and a logs processor come to
// find the same limiter.
class FactoryState {
 public:
  explicit FactoryState(memorylimiter::Options opts) : opts_(std::move(opts)) {}

  Result<std::shared_ptr<MemoryLimiterProcessor>> GetMemoryLimiter(const component::CreateSettings& set,
                                                                   const component::ConfigPtr& cfg) {
    // Held through the whole lookup and construction, so two concurrent creations from one record
    // cannot build two limiters.
    std::lock_guard lock(lock_);
    // The key is the record's address, not its contents: two records with equal settings get
    // separate limiters.
    auto it = memory_limiters_.find(cfg.get());
    if (it != memory_limiters_.end()) return it->second.second;
    // Reached only for a record not yet in the map; a stored one passed this check when it was
    // added.
    const auto* record = component::RecordOf<memorylimiter::Config>(cfg);
    if (record == nullptr) Misuse("memory_limiter processor given a foreign configuration");
    // The instance serves several signals and pipelines, so attributes naming the one that
    // happened to come first would mislabel its logs and metrics.
    component::TelemetrySettings telemetry = component::DropInjectedAttributes(
        set.telemetry, {"tessark.signal", "tessark.pipeline.id", "tessark.component.id"});
    telemetry.logger.Debug("created singleton logger");
    Result<std::unique_ptr<MemoryLimiter>> ml = MemoryLimiter::New(*record, telemetry.logger, opts_);
    // Leaves before anything is put in the map, so a later call with the same record tries again.
    if (!ml.ok()) return ml.error();
    // The component ID comes from the first caller; later callers that hit the map do not change
    // it.
    auto tb = std::make_unique<TelemetryBuilder>(telemetry, telemetry::AttributeSet{{"processor", set.id.String()}});
    auto instance = std::make_shared<MemoryLimiterProcessor>(std::move(ml).value(), std::move(tb));
    // The record is kept alive with its instance, so that its address is
    // never reused by another record while the map holds it.
    memory_limiters_.emplace(cfg.get(), std::make_pair(cfg, instance));
    return instance;
  }

 private:
  // Copied into each new limiter rather than moved, so later records get the same replacements.
  memorylimiter::Options opts_;
  std::mutex lock_;
  std::map<const component::Config*, std::pair<component::ConfigPtr, std::shared_ptr<MemoryLimiterProcessor>>>
      memory_limiters_;
};

// The lambdas hold p by value, so each helper processor shares ownership of the instance.
// Capabilities must be given explicitly because the helper assumes mutates_data = true when they
// are unset, while Process hands the batch on unmodified.
template <class B>
processorhelper::Options HelperOptions(const std::shared_ptr<MemoryLimiterProcessor>& p) {
  return {
      .start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
      .shutdown = {[p](const Context& ctx) { return p->Shutdown(ctx); }},
      .capabilities = consumer::Capabilities{.mutates_data = false}};
}

template <class B>
processorhelper::ProcessFunc<B> ProcessFn(const std::shared_ptr<MemoryLimiterProcessor>& p) {
  return [p](const Context& ctx, B batch) { return p->Process<B>(ctx, std::move(batch)); };
}

}  // namespace

// The state lives on in the lambdas after this function returns. Each creation function first gets
// the shared instance and passes on a limiter error as its own, before any helper processor
// exists.
std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts) {
  auto state = std::make_shared<FactoryState>(opts.limiter);
  auto create_traces = [state](
                           const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                           consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto p = state->GetMemoryLimiter(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next), ProcessFn<ttrace::Traces>(*p),
                                      HelperOptions<ttrace::Traces>(*p));
  };
  auto create_metrics =
      [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
              consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto p = state->GetMemoryLimiter(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), ProcessFn<tmetric::Metrics>(*p),
                                       HelperOptions<tmetric::Metrics>(*p));
  };
  auto create_logs = [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                             consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto p = state->GetMemoryLimiter(set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next), ProcessFn<tlog::Logs>(*p),
                                    HelperOptions<tlog::Logs>(*p));
  };
  // Uses the same lookup as the other signals, so profiles are refused together with them; only
  // the constructor comes from a different helper.
  auto create_profiles =
      [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
              consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto p = state->GetMemoryLimiter(set, cfg);
    if (!p.ok()) return p.error();
    return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), ProcessFn<tprofile::Profiles>(*p),
                                         HelperOptions<tprofile::Profiles>(*p));
  };
  // Each call of the configuration function makes a fresh record. Its check_interval must be set
  // before it passes Validate.
  return xprocessor::NewFactory(component::MustNewType("memory_limiter"),
                                {[] { return component::NewConfig(memorylimiter::NewDefaultConfig()); }},
                                {.traces = {create_traces, component::StabilityLevel::Beta},
                                 .metrics = {create_metrics, component::StabilityLevel::Beta},
                                 .logs = {create_logs, component::StabilityLevel::Beta},
                                 .profiles = {create_profiles, component::StabilityLevel::Alpha}});
}

}  // namespace quarnel::memorylimiterprocessor
