#include "processor/deltatocumulativeprocessor/internal/telemetry/telemetry.h"

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"

namespace quarnel::deltatocumulative::telemetry {

namespace qt = quarnel::telemetry;

std::string_view CauseName(Cause c) {
  switch (c) {
    case Cause::kLimit: return "limit";
    case Cause::kOlderStart: return delta::ErrOlderStart::kName;
    case Cause::kOutOfOrder: return delta::ErrOutOfOrder::kName;
    default: return {};
  }
}

Cause CauseOf(const Error& err) {
  Error e = err;
  while (e) {
    std::vector<Error> inner = e.get()->Unwrap();
    if (inner.size() != 1) break;
    e = inner.front();
  }
  if (!e) return Cause::kNone;
  if (dynamic_cast<const delta::ErrOlderStart*>(e.get()) != nullptr) return Cause::kOlderStart;
  if (dynamic_cast<const delta::ErrOutOfOrder*>(e.get()) != nullptr) return Cause::kOutOfOrder;
  return Cause::kNone;
}

Result<std::unique_ptr<Metrics>> Metrics::New(const std::shared_ptr<qt::MeterProvider>& mp) {
  std::unique_ptr<Metrics> m(new Metrics());
  m->meter_ = mp->GetMeter(kScopeName);
  m->tracked_ = std::make_shared<Tracked>();
  m->tracked_->fn = [] { return int64_t{-1}; };
  const qt::InstrumentOptions dp{
      .description =
          "total number of datapoints processed. may have 'error' attribute, if processing failed "
          "[Development]",
      .unit = "{datapoint}"};
  for (Cause c : {Cause::kNone, Cause::kLimit, Cause::kOlderStart, Cause::kOutOfOrder}) {
    qt::InstrumentOptions o = dp;
    if (c != Cause::kNone) o.attributes = qt::AttributeSet{{"error", std::string(CauseName(c))}};
    m->datapoints_[static_cast<size_t>(c)] = m->meter_->Int64Counter("tessark_deltatocumulative_datapoints", o);
  }
  m->limit_ = m->meter_->Int64Gauge(
      "tessark_deltatocumulative_streams_limit",
      {.description = "upper limit of tracked streams [Development]", .unit = "{stream}"});
  m->max_stale_ = m->meter_->Int64Gauge(
      "tessark_deltatocumulative_streams_max_stale",
      {.description = "duration after which streams inactive streams are dropped [Development]", .unit = "s"});
  m->tracked_inst_ = m->meter_->Int64ObservableUpDownCounter(
      "tessark_deltatocumulative_streams_tracked",
      {.description = "number of streams tracked [Development]", .unit = "{dps}"});
  auto tracked = m->tracked_;
  auto inst = m->tracked_inst_;
  auto reg = m->meter_->RegisterCallback(
      [tracked, inst](const Context&, qt::MultiObserver& obs) -> Error {
        int64_t v;
        {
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
  registrations_.clear();
}

}  // namespace quarnel::deltatocumulative::telemetry
