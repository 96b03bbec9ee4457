/*
 * Builds the memory_limiter factory, in which processors made from the same configuration record
 * share one limiter, whatever their signal. Creating a processor takes a Lease from the factory's
 * state, which finds or makes the limiter and counts its users. The helper then starts the
 * limiter, passes each batch through Process, and at shutdown stops the limiter and gives the
 * lease back. Process either refuses a batch with an error or returns it unchanged, counting its
 * items. The last lease given back removes the record's entry.
 */
#include "processor/memorylimiterprocessor/factory.h"

#include <atomic>
#include <map>
#include <mutex>

#include "component/internal/telemetry.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/memorylimiterprocessor/internal/metadata/metadata.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"

namespace quarnel::memorylimiterprocessor {

namespace {

using memorylimiter::MemoryLimiter;
using telemetry::Counter;

// Makes the counters of all three counted signals at once, because one instance may serve
// pipelines of different signals. They share one attribute set, so the signals differ only by
// counter.
class TelemetryBuilder {
 public:
  TelemetryBuilder(const component::TelemetrySettings& set, const telemetry::AttributeSet& attrs) {
    auto meter = set.meter_provider->GetMeter(kScopeName);
    accepted_log_records = metadata::kProcessorMemoryLimiterAcceptedLogRecords.Make(*meter, attrs);
    accepted_metric_points = metadata::kProcessorMemoryLimiterAcceptedMetricPoints.Make(*meter, attrs);
    accepted_spans = metadata::kProcessorMemoryLimiterAcceptedSpans.Make(*meter, attrs);
    refused_log_records = metadata::kProcessorMemoryLimiterRefusedLogRecords.Make(*meter, attrs);
    refused_metric_points = metadata::kProcessorMemoryLimiterRefusedMetricPoints.Make(*meter, attrs);
    refused_spans = metadata::kProcessorMemoryLimiterRefusedSpans.Make(*meter, attrs);
  }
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
  // Picked at compile time from the batch type. The pointers are borrowed from tb and valid only
  // while it lives; either both are set or both are null, so a caller has to test before adding.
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

// The class is not a template, only Process is, so a single instance can take batches of each
// signal and judge them by the same limiter.
class MemoryLimiterProcessor {
 public:
  MemoryLimiterProcessor(std::unique_ptr<MemoryLimiter> ml, std::unique_ptr<TelemetryBuilder> tb)
      : memlimiter_(std::move(ml)), obsrep_(std::move(tb)) {}

  // Adds the number of items, not of batches: a traces batch with 10 spans adds 10 to one of the
  // two counters. The count is taken before the batch is moved out by the return. A refused batch
  // is dropped here and only the error reaches the caller.
  template <class B>
  Result<B> Process(const Context&, B batch) {
    auto [accepted, refused] = CountersFor<B>(*obsrep_);
    if (memlimiter_->MustRefuse()) {
      if (refused != nullptr) refused->Add(consumer::BatchTraits<B>::ItemCount(batch));
      return memorylimiter::ErrMemoryRefused();
    }
    if (accepted != nullptr) accepted->Add(consumer::BatchTraits<B>::ItemCount(batch));
    return batch;
  }

  // Runs once for each processor that shares the instance: a record used in three pipelines gives
  // the limiter three Start calls and, later, three Shutdown calls.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
    return memlimiter_->Start(ctx, host);
  }
  Error Shutdown(const Context& ctx) { return memlimiter_->Shutdown(ctx); }

 private:
  std::unique_ptr<MemoryLimiter> memlimiter_;
  std::unique_ptr<TelemetryBuilder> obsrep_;
};

// Declared early because GetMemoryLimiter names it, while its own body calls FactoryState::Release
// and so has to come after that class.
class Lease;

// The limiters of one factory, one per configuration record, each kept
// while a processor made from that record has not been shut down.
class FactoryState : public std::enable_shared_from_this<FactoryState> {
 public:
  explicit FactoryState(memorylimiter::Options opts) : opts_(std::move(opts)) {}

  // The limiter of cfg, made on its first use, with a hold on it for one
  // processor.
  Result<std::shared_ptr<Lease>> GetMemoryLimiter(const component::CreateSettings& set,
                                                  const component::ConfigPtr& cfg);

  // Gives back one processor's hold; the record's entry goes with the last.
  void Release(const component::Config* key) {
    // Has to be declared before the lock: locals are destroyed in reverse order, so the lock is
    // released first and the limiter is not torn down while other callers wait.
    Entry gone;  // freed after the lock is let go
    std::lock_guard lock(lock_);
    auto it = memory_limiters_.find(key);
    // An unknown key changes nothing. The count drops only for a found entry: 2 becomes 1 and the
    // entry stays, 1 becomes 0 and it is removed.
    if (it == memory_limiters_.end() || --it->second.users != 0) return;
    // Moved out before the erase, which would otherwise destroy the instance under the lock.
    gone = std::move(it->second);
    memory_limiters_.erase(it);
  }

 private:
  struct Entry {
    // The record is kept alive with its instance, so that its address is
    // never reused by another record while the map holds it.
    component::ConfigPtr cfg;
    // Shared with the leases and the helper's functions, so removing the entry does not free a
    // limiter that a processor still uses.
    std::shared_ptr<MemoryLimiterProcessor> instance;
    size_t users = 0;  // processors made from cfg and not yet shut down
  };

  memorylimiter::Options opts_;
  // Guards the map and the user counts inside its entries.
  std::mutex lock_;
  // Keyed by the address of the record, not its contents: two records with equal settings get two
  // limiters.
  std::map<const component::Config*, Entry> memory_limiters_;
};

// One processor's hold on its record's limiter: given back at the
// processor's shutdown, or when the processor goes away without one.
class Lease {
 public:
  // Takes over a hold that GetMemoryLimiter has already counted; it does not count one itself.
  Lease(std::shared_ptr<FactoryState> state, const component::Config* key,
        std::shared_ptr<MemoryLimiterProcessor> instance)
      : state_(std::move(state)), key_(key), instance_(std::move(instance)) {}
  // A copy would give the same hold back twice. The lease is shared through a shared_ptr instead.
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  const std::shared_ptr<MemoryLimiterProcessor>& Instance() const { return instance_; }
  // The exchange lets just the first call through, so a shutdown followed by the destructor lowers
  // the user count once, even from different threads.
  void Release() {
    if (!released_.exchange(true)) state_->Release(key_);
  }

 private:
  // Keeps the state alive for Release even when the factory is already gone. The state holds no
  // leases, so there is no ownership cycle.
  std::shared_ptr<FactoryState> state_;
  // Used only to find the entry and never dereferenced here.
  const component::Config* key_;
  std::shared_ptr<MemoryLimiterProcessor> instance_;
  std::atomic<bool> released_{false};
};

// The lock is held through the whole lookup and creation, so two pipelines created at the same
// time from one record cannot make two limiters. The first call stores an entry and raises its
// users from 0 to 1; the second finds it and raises them to 2. If making the limiter fails,
// nothing is stored and the next call tries again.
Result<std::shared_ptr<Lease>> FactoryState::GetMemoryLimiter(const component::CreateSettings& set,
                                                              const component::ConfigPtr& cfg) {
  std::lock_guard lock(lock_);
  auto it = memory_limiters_.find(cfg.get());
  if (it == memory_limiters_.end()) {
    const auto* record = component::RecordOf<memorylimiter::Config>(cfg);
    if (record == nullptr) Misuse("memory_limiter processor given a foreign configuration");
    // The instance serves several pipelines, so attributes that name one signal, pipeline or
    // component would be wrong for the others.
    component::TelemetrySettings telemetry = component::DropInjectedAttributes(
        set.telemetry, {"tessark.signal", "tessark.pipeline.id", "tessark.component.id"});
    telemetry.logger.Debug("created singleton logger");
    Result<std::unique_ptr<MemoryLimiter>> ml = MemoryLimiter::New(*record, telemetry.logger, opts_);
    if (!ml.ok()) return ml.error();
    // The processor attribute comes from the call that made the instance; later calls for the same
    // record do not change it.
    auto tb = std::make_unique<TelemetryBuilder>(telemetry, telemetry::AttributeSet{{"processor", set.id.String()}});
    auto instance = std::make_shared<MemoryLimiterProcessor>(std::move(ml).value(), std::move(tb));
    it = memory_limiters_.emplace(cfg.get(), Entry{.cfg = cfg, .instance = std::move(instance)}).first;
  }
  // Counted after the error return above, so a failed creation leaves no hold behind.
  ++it->second.users;
  return std::make_shared<Lease>(shared_from_this(), cfg.get(), it->second.instance);
}

template <class B>
processorhelper::Options HelperOptions(const std::shared_ptr<Lease>& lease) {
  // The shutdown function owns the lease, so dropping the options without a shutdown still gives
  // the hold back. The data is declared unmodified because Process only counts items.
  return {.start = {[p = lease->Instance()](const Context& ctx, const std::shared_ptr<component::Host>& host) {
            return p->Start(ctx, host);
          }},
          .shutdown = {[lease](const Context& ctx) {
            // The limiter is stopped before the hold is returned, and the hold is returned even
            // when stopping fails; the error is passed on afterwards.
            Error err = lease->Instance()->Shutdown(ctx);
            lease->Release();
            return err;
          }},
          .capabilities = consumer::Capabilities{.mutates_data = false}};
}

template <class B>
processorhelper::ProcessFunc<B> ProcessFn(const std::shared_ptr<Lease>& lease) {
  // Captures the instance and not the lease, so this function keeps the limiter alive without
  // prolonging the hold.
  return [p = lease->Instance()](const Context& ctx, B batch) { return p->Process<B>(ctx, std::move(batch)); };
}

}  // namespace

std::shared_ptr<xprocessor::Factory> NewFactory(const FactoryOptions& opts) {
  // Each factory has its own state, so limiters are not shared between factories. The create
  // functions below hold copies of this pointer and keep the state alive after this function
  // returns.
  auto state = std::make_shared<FactoryState>(opts.limiter);
  auto create_traces = [state](
                           const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                           consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    // If the helper fails further down, the lease goes away with this result and its destructor
    // gives the hold back.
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
  // Profiles are refused under the same limit as the other signals, but their items are not
  // counted.
  auto create_profiles =
      [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
              consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto p = state->GetMemoryLimiter(set, cfg);
    if (!p.ok()) return p.error();
    return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), ProcessFn<tprofile::Profiles>(*p),
                                         HelperOptions<tprofile::Profiles>(*p));
  };
  return xprocessor::NewFactory(component::MustNewType("memory_limiter"),
                                {[] { return component::NewConfig(memorylimiter::NewDefaultConfig()); }},
                                {.traces = {create_traces, component::StabilityLevel::Beta},
                                 .metrics = {create_metrics, component::StabilityLevel::Beta},
                                 .logs = {create_logs, component::StabilityLevel::Beta},
                                 .profiles = {create_profiles, component::StabilityLevel::Alpha}});
}

}  // namespace quarnel::memorylimiterprocessor
