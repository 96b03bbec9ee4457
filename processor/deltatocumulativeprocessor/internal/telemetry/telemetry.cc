/*
 * Builds the processor's instruments, turns errors into drop causes and feeds the tracked-streams
 * value to collections. New makes one counter per cause up front, so counting a point is an array
 * lookup. The tracked source sits in a shared, locked holder that WithTracked can refill while
 * collections run.
 */
#include "processor/deltatocumulativeprocessor/internal/telemetry/telemetry.h"

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"
#include "processor/deltatocumulativeprocessor/internal/metadata/metadata.h"

namespace quarnel::deltatocumulative::telemetry {

namespace qt = quarnel::telemetry;
namespace metadata = quarnel::deltatocumulativeprocessor::metadata;

std::string_view CauseName(Cause c) {
  switch (c) {
    case Cause::kLimit: return "limit";
    case Cause::kOlderStart: return delta::ErrOlderStart::kName;
    case Cause::kOutOfOrder: return delta::ErrOutOfOrder::kName;
    default: return {};
  }
}

// Never yields kLimit, which no error type here stands for.
Cause CauseOf(const Error& err) {
  Error e = err;
  while (e) {
    std::vector<Error> inner = e.get()->Unwrap();
    // A leaf has no inner error and a joined error has several; both stop the walk. An older start
    // wrapped twice is reached in two steps, while one joined with another error gives kNone.
    if (inner.size() != 1) break;
    e = inner.front();
  }
  // Covers a null err and a wrapper whose inner error is null.
  if (!e) return Cause::kNone;
  if (dynamic_cast<const delta::ErrOlderStart*>(e.get()) != nullptr) return Cause::kOlderStart;
  if (dynamic_cast<const delta::ErrOutOfOrder*>(e.get()) != nullptr) return Cause::kOutOfOrder;
  return Cause::kNone;
}

Result<std::unique_ptr<Metrics>> Metrics::New(const std::shared_ptr<qt::MeterProvider>& mp) {
  std::unique_ptr<Metrics> m(new Metrics());
  m->meter_ = mp->GetMeter(kScopeName);
  m->tracked_ = std::make_shared<Tracked>();
  // Set before the callback is registered, because calling an empty std::function would throw.
  m->tracked_->fn = [] { return int64_t{-1}; };
  for (Cause c : {Cause::kNone, Cause::kLimit, Cause::kOlderStart, Cause::kOutOfOrder}) {
    qt::AttributeSet attrs;
    // Points that stayed are counted without an error attribute.
    if (c != Cause::kNone) attrs = qt::AttributeSet{{"error", std::string(CauseName(c))}};
    // The cause's numeric value is the index, so a new cause needs an entry in this list and a
    // larger array.
    m->datapoints_[static_cast<size_t>(c)] = metadata::kDeltatocumulativeDatapoints.Make(*m->meter_, std::move(attrs));
  }
  m->limit_ = metadata::kDeltatocumulativeStreamsLimit.Make(*m->meter_);
  m->max_stale_ = metadata::kDeltatocumulativeStreamsMaxStale.Make(*m->meter_);
  m->tracked_inst_ = metadata::kDeltatocumulativeStreamsTracked.Make(*m->meter_);
  // The callback captures these shared pointers rather than the Metrics object, so it does not
  // depend on that object's lifetime.
  auto tracked = m->tracked_;
  auto inst = m->tracked_inst_;
  auto reg = m->meter_->RegisterCallback(
      [tracked, inst](const Context&, qt::MultiObserver& obs) -> Error {
        int64_t v;
        {
          // Held while the source runs, so once WithTracked returns the old source is no longer in
          // use. The source must not call WithTracked itself, as that would deadlock.
          std::lock_guard lock(tracked->mu);
          v = tracked->fn();
        }
        obs.ObserveInt64(*inst, v);
        return {};
      },
      {m->tracked_inst_});
  if (!reg.ok()) return reg.error();
  m->registrations_.push_back(*reg);
  return m;
}

Metrics::~Metrics() = default;

void Metrics::RecordConfig(int64_t max_stale_seconds, int64_t max_streams) {
  max_stale_->Record(max_stale_seconds);
  limit_->Record(max_streams);
}

void Metrics::WithTracked(std::function<int64_t()> fn) {
  std::lock_guard lock(tracked_->mu);
  tracked_->fn = std::move(fn);
}

void Metrics::Shutdown() {
  std::lock_guard lock(mu_);
  for (auto& r : registrations_) (void)r->Unregister();
  // Leaves a second Shutdown with nothing to unregister.
  registrations_.clear();
}

}  // namespace quarnel::deltatocumulative::telemetry
