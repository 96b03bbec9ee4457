/*
 * Records measurements in memory and turns them into sorted snapshots. A meter resolves each
 * synchronous instrument once, when it is made, to a stream in storage shared with the provider,
 * or to null when a view drops it; recording then touches atomics only and takes no lock.
 * Observable instruments hold just a description, and registered callbacks supply their values. A
 * collection runs the callbacks first, then reads the streams, and merges both in one map ordered
 * by key. Synchronous instruments keep the storage alive, so they may outlive the provider.
 */
#include "service/internal/sdk/sdk.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

namespace quarnel::service::sdk {

// The whole name has to match. With "a*b*c" and "aXbYbZc" the first star takes X, the second first
// tries to take nothing and grows until the c at the end fits. Retrying only the latest star is
// enough, since a longer run for an earlier one could not make more of the rest match.
bool MatchPattern(std::string_view p, std::string_view s) {
  // Iterative wildcard match with backtracking to the last "*".
  size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // The star is tested before the literal comparison, so that a "*" in the name itself does not
    // use up the wildcard as an ordinary character.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: the star takes one more character and the pattern behind it starts
      // again from there.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern left over means the name was too short for it; trailing stars were skipped above
  // because they match an empty run.
  return pi == p.size();
}

bool ValidBounds(const std::vector<double>& bounds) {
  for (size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) return false;
    // Written as a negated "less than" so that equal neighbours are refused too: {1, 1} is as
    // unfit as {1, 3, 2}.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return false;
  }
  return true;
}

namespace {

using telemetry::AttributeSet;
using telemetry::InstrumentOptions;

// The state of one stream. The descriptive fields and the bounds are filled in under the storage's
// mu before any instrument gets the pointer and stay as they are; afterwards only the atomics
// change, which is why recording needs no lock. Sums and gauges use ivalue or dvalue, histograms
// use bounds, buckets, count and sum.
struct Stream {
  std::string scope_name;
  AttributeSet scope_attributes;
  std::string name;
  InstrumentOptions opts;
  InstrumentKind kind;
  bool is_double = false;
  std::atomic<int64_t> ivalue{0};
  std::atomic<double> dvalue{0};
  std::vector<double> bounds;
  // One more than there are bounds; the last bucket takes what lies above the highest bound.
  std::unique_ptr<std::atomic<uint64_t>[]> buckets;
  std::atomic<uint64_t> count{0};
  std::atomic<double> sum{0};
  std::atomic<bool> set{false};  // gauges: a value was recorded
};

// Relaxed order is enough: the total stands for itself and no other data is published through it.
template <typename T>
void AddTo(Stream& s, T v) {
  if constexpr (std::is_same_v<T, double>) {
    s.dvalue.fetch_add(v, std::memory_order_relaxed);
  } else {
    s.ivalue.fetch_add(v, std::memory_order_relaxed);
  }
}

// Serves both interfaces because adding is the same for both; only the stream's kind tells them
// apart in a snapshot.
template <typename T>
class SumInst final : public telemetry::Counter<T>, public telemetry::UpDownCounter<T> {
 public:
  SumInst(Stream* s, std::shared_ptr<const void> keep) : s_(s), keep_(std::move(keep)) {}
  void Add(T v) override {
    if (s_) AddTo(*s_, v);
  }
  bool Enabled() const override { return s_ != nullptr; }

 private:
  Stream* s_;  // null when dropped; owned by the storage kept alive below
  // Held only for its lifetime: s_ points into this storage and would dangle without it once the
  // provider and its meters are gone.
  std::shared_ptr<const void> keep_;
};

template <typename T>
class HistInst final : public telemetry::Histogram<T> {
 public:
  HistInst(Stream* s, std::shared_ptr<const void> keep) : s_(s), keep_(std::move(keep)) {}
  void Record(T v) override {
    if (!s_) return;
    double d = static_cast<double>(v);
    // The first bound not below the value, so upper bounds are inclusive. With bounds {5, 10} a 5
    // goes to bucket 0, a 7 to bucket 1, and a 30 gets index 2, the extra bucket past the last
    // bound.
    size_t i = std::lower_bound(s_->bounds.begin(), s_->bounds.end(), d) - s_->bounds.begin();
    s_->buckets[i].fetch_add(1, std::memory_order_relaxed);
    s_->count.fetch_add(1, std::memory_order_relaxed);
    s_->sum.fetch_add(d, std::memory_order_relaxed);
  }
  bool Enabled() const override { return s_ != nullptr; }

 private:
  Stream* s_;
  std::shared_ptr<const void> keep_;
};

// Keeps the last value recorded instead of a total.
template <typename T>
class GaugeInst final : public telemetry::Gauge<T> {
 public:
  GaugeInst(Stream* s, std::shared_ptr<const void> keep) : s_(s), keep_(std::move(keep)) {}
  void Record(T v) override {
    if (!s_) return;
    if constexpr (std::is_same_v<T, double>) {
      s_->dvalue.store(v, std::memory_order_relaxed);
    } else {
      s_->ivalue.store(v, std::memory_order_relaxed);
    }
    // Lets Collect tell a gauge that was set to 0 from one that was never set.
    s_->set.store(true, std::memory_order_relaxed);
  }
  bool Enabled() const override { return s_ != nullptr; }

 private:
  Stream* s_;
  std::shared_ptr<const void> keep_;
};

// What an observable instrument is: its stream description without values.
struct ObsDesc {
  // Used as an identity only: RegisterCallback compares the address and nothing follows it.
  const void* owner;  // the storage of the provider that made it
  std::string scope_name;
  AttributeSet scope_attributes;
  std::string name;
  InstrumentOptions opts;
  InstrumentKind kind;
  bool is_double;
  // Settled when the instrument is made, which holds for good because the views do not change.
  bool enabled;
};

// Deriving from ObsDesc as well lets a dynamic_cast get from the API's instrument pointer to the
// description; for an instrument of another implementation the cast gives null.
template <class Base>
class ObsInst final : public Base, public ObsDesc {
 public:
  explicit ObsInst(ObsDesc d) : ObsDesc(std::move(d)) {}
  bool Enabled() const override { return enabled; }
};

struct Reg {
  telemetry::Callback cb;
  // Non-owning; the observer compares these addresses with the instrument it is handed and does
  // not follow them.
  std::vector<const telemetry::ObservableInstrument*> insts;
};

using Key = std::tuple<std::string, std::string, std::string, std::string>;

// Everything a provider, its meters and its synchronous instruments share. mu guards the map of
// streams but not the atomics inside them, cb_mu guards regs, and collect_mu is taken before
// either of the others. opts is set once by the provider's constructor and read without a lock.
struct Storage {
  ProviderOptions opts;
  mutable std::mutex mu;
  // Key: scope name, scope attributes (as text), instrument name, attributes (as text).
  std::map<Key, std::unique_ptr<Stream>> streams;
  // Registered callbacks; collections run one at a time.
  mutable std::mutex cb_mu;
  // Shared pointers, so that a collection can go on using an entry that is unregistered meanwhile.
  std::list<std::shared_ptr<Reg>> regs;
  // Held through a whole collection, callbacks included. The mutex is not recursive, so a callback
  // must not call Collect on its own provider.
  mutable std::mutex collect_mu;
};

class RegistrationImpl final : public telemetry::Registration {
 public:
  RegistrationImpl(std::weak_ptr<Storage> st, std::shared_ptr<Reg> reg) : st_(std::move(st)), reg_(std::move(reg)) {}
  Error Unregister() override {
    // The weak pointer keeps a registration from prolonging the storage's life. With the storage
    // gone, or on a second call, there is nothing to remove and the result is still success.
    if (auto st = st_.lock()) {
      std::lock_guard lock(st->cb_mu);
      st->regs.remove(reg_);
    }
    return {};
  }

 private:
  std::weak_ptr<Storage> st_;
  std::shared_ptr<Reg> reg_;
};

// Turns a set into text usable in a map key, in the order Items() gives. The control characters
// separate key from value and pair from pair, so k="a" becomes k, 0x1f, "sa", 0x1e.
std::string AttrKey(const AttributeSet& set) {
  std::string out;
  for (const auto& kv : set.Items()) {
    out += kv.key;
    out += '\x1f';
    out += std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            // The leading letter keeps the string "1" (s1) apart from the integer 1 (n1).
            return "s" + v;
          } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
            return "n" + std::to_string(v);
          } else {
            return "o" + std::to_string(reinterpret_cast<uintptr_t>(&v));  // rare kinds: unique per set
          }
        },
        kv.value);
    out += '\x1e';
  }
  return out;
}

class MeterImpl final : public telemetry::Meter {
 public:
  MeterImpl(std::shared_ptr<Storage> st, std::string name, telemetry::ScopeOptions scope)
      : st_(std::move(st)), name_(std::move(name)), scope_(std::move(scope)) {}

  std::shared_ptr<telemetry::Counter<int64_t>> Int64Counter(std::string_view n, InstrumentOptions o) override {
    // The last argument of Get has to agree with the template argument: for sums and gauges it
    // tells Collect which of the two value fields to read.
    return std::make_shared<SumInst<int64_t>>(Get(n, std::move(o), InstrumentKind::Counter, false), st_);
  }
  std::shared_ptr<telemetry::Counter<double>> Float64Counter(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<SumInst<double>>(Get(n, std::move(o), InstrumentKind::Counter, true), st_);
  }
  std::shared_ptr<telemetry::UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view n,
                                                                        InstrumentOptions o) override {
    return std::make_shared<SumInst<int64_t>>(Get(n, std::move(o), InstrumentKind::UpDownCounter, false), st_);
  }
  std::shared_ptr<telemetry::Histogram<int64_t>> Int64Histogram(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<HistInst<int64_t>>(Get(n, std::move(o), InstrumentKind::Histogram, false), st_);
  }
  std::shared_ptr<telemetry::Histogram<double>> Float64Histogram(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<HistInst<double>>(Get(n, std::move(o), InstrumentKind::Histogram, true), st_);
  }
  std::shared_ptr<telemetry::Gauge<int64_t>> Int64Gauge(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<GaugeInst<int64_t>>(Get(n, std::move(o), InstrumentKind::Gauge, false), st_);
  }
  std::shared_ptr<telemetry::Gauge<double>> Float64Gauge(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<GaugeInst<double>>(Get(n, std::move(o), InstrumentKind::Gauge, true), st_);
  }

  // Observable instruments create no stream here, so they are absent from snapshots until a
  // callback observes them.
  std::shared_ptr<telemetry::Int64Observable> Int64ObservableCounter(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<ObsInst<telemetry::Int64Observable>>(
        Describe(n, std::move(o), InstrumentKind::ObservableCounter, false));
  }
  std::shared_ptr<telemetry::Float64Observable> Float64ObservableCounter(std::string_view n,
                                                                         InstrumentOptions o) override {
    return std::make_shared<ObsInst<telemetry::Float64Observable>>(
        Describe(n, std::move(o), InstrumentKind::ObservableCounter, true));
  }
  std::shared_ptr<telemetry::Int64Observable> Int64ObservableGauge(std::string_view n, InstrumentOptions o) override {
    return std::make_shared<ObsInst<telemetry::Int64Observable>>(
        Describe(n, std::move(o), InstrumentKind::ObservableGauge, false));
  }
  std::shared_ptr<telemetry::Float64Observable> Float64ObservableGauge(std::string_view n,
                                                                       InstrumentOptions o) override {
    return std::make_shared<ObsInst<telemetry::Float64Observable>>(
        Describe(n, std::move(o), InstrumentKind::ObservableGauge, true));
  }

  Result<std::shared_ptr<telemetry::Registration>> RegisterCallback(
      telemetry::Callback cb, std::vector<std::shared_ptr<telemetry::ObservableInstrument>> instruments) override {
    if (!cb) return Error::New("nil callback");
    auto reg = std::make_shared<Reg>();
    reg->cb = std::move(cb);
    for (const auto& inst : instruments) {
      // Null for a null pointer as well as for a foreign implementation, so both are refused. The
      // owner is the storage, not the meter: instruments of another meter of the same provider are
      // accepted.
      auto* d = dynamic_cast<const ObsDesc*>(inst.get());
      if (!d || d->owner != st_.get()) {
        return Error::New("callback registered for an instrument of another meter provider");
      }
      reg->insts.push_back(inst.get());
    }
    // Reached only after all instruments passed, so a refused call leaves nothing registered.
    std::lock_guard lock(st_->cb_mu);
    st_->regs.push_back(reg);
    return std::shared_ptr<telemetry::Registration>(std::make_shared<RegistrationImpl>(st_, std::move(reg)));
  }

 private:
  // The meter name is compared literally; only the instrument name is a pattern. The empty pattern
  // needs its own test because MatchPattern would let it match only an empty name.
  bool Selects(const View& v, std::string_view n) const {
    return v.meter_name == name_ && (v.instrument_pattern.empty() || MatchPattern(v.instrument_pattern, n));
  }
  // One dropping view is enough, wherever it stands in the list and whatever other views say.
  bool Dropped(std::string_view n) const {
    for (const View& v : st_->opts.views) {
      if (v.drop && Selects(v, n)) return true;
    }
    return false;
  }
  // The instrument's attributes less those the views exclude; instruments
  // that differ only in excluded keys share one stream.
  void Exclude(std::string_view n, InstrumentOptions& o) const {
    for (const View& v : st_->opts.views) {
      // Exclusions add up: each selecting view removes its keys from what the earlier ones left.
      if (!v.drop && Selects(v, n)) o.attributes = o.attributes.Without(v.excluded_attribute_keys);
    }
  }

  // The bucket boundaries of a histogram: the last selecting view's, the
  // instrument's own, then the provider's.
  std::vector<double> HistogramBounds(std::string_view n, const InstrumentOptions& o) const {
    const std::vector<double>* from_view = nullptr;
    for (const View& v : st_->opts.views) {
      if (v.drop || !v.histogram_bounds || !Selects(v, n)) continue;
      if (ValidBounds(*v.histogram_bounds)) {
        // Overwritten by later views, so the last fit list wins; an unfit one leaves the earlier
        // choice in place. The pointer stays valid because opts does not change.
        from_view = &*v.histogram_bounds;
      } else {
        telemetry::HandleError(Errorf("view of meter {}: histogram boundaries of {} are not finite and ascending",
                                      Quote(name_), Quote(n)));
      }
    }
    // Tests the pointer and not the list: an empty list from a view is a choice, one bucket for
    // everything, while an empty list on the instrument means none was given.
    if (from_view) return *from_view;
    if (!o.explicit_bucket_boundaries.empty()) {
      if (ValidBounds(o.explicit_bucket_boundaries)) return o.explicit_bucket_boundaries;
      telemetry::HandleError(
          Errorf("histogram {} of meter {}: its boundaries are not finite and ascending; the default ones are used",
                 Quote(n), Quote(name_)));
    }
    return st_->opts.histogram_bounds;
  }

  ObsDesc Describe(std::string_view n, InstrumentOptions o, InstrumentKind kind, bool is_double) const {
    Exclude(n, o);
    return ObsDesc{st_.get(), name_, scope_.attributes, std::string(n), std::move(o), kind, is_double, !Dropped(n)};
  }

  // The stream of the instrument, or null when a view drops it. Streams live
  // as long as the storage, which the provider, its meters and every
  // instrument share.
  Stream* Get(std::string_view n, InstrumentOptions o, InstrumentKind kind, bool is_double) {
    // Comes first so that a dropped instrument leaves no entry in the map.
    if (Dropped(n)) return nullptr;
    Exclude(n, o);
    // Built after Exclude: with "k" excluded, k=a and k=b arrive at the same key.
    auto key = std::make_tuple(name_, AttrKey(scope_.attributes), std::string(n), AttrKey(o.attributes));
    std::lock_guard lock(st_->mu);
    auto& slot = st_->streams[key];
    // Only the first request fills the slot. Later ones with the same key get the same stream,
    // with the first one's unit, description and bounds. The unique_ptr keeps its address fixed
    // while the map grows.
    if (!slot) {
      slot = std::make_unique<Stream>();
      slot->scope_name = name_;
      slot->scope_attributes = scope_.attributes;
      slot->name = std::string(n);
      slot->opts = std::move(o);
      slot->kind = kind;
      slot->is_double = is_double;
      if (kind == InstrumentKind::Histogram) {
        // Reads slot->opts because o has been moved from.
        slot->bounds = HistogramBounds(n, slot->opts);
        // make_unique value-initialises the array, so the counts start at zero.
        slot->buckets = std::make_unique<std::atomic<uint64_t>[]>(slot->bounds.size() + 1);
      }
    }
    return slot.get();
  }

  std::shared_ptr<Storage> st_;
  std::string name_;
  telemetry::ScopeOptions scope_;
};

class ProviderImpl final : public MeterProvider {
 public:
  explicit ProviderImpl(ProviderOptions opts) : st_(std::make_shared<Storage>()) { st_->opts = std::move(opts); }

  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view name, telemetry::ScopeOptions opts) override {
    return std::make_shared<MeterImpl>(st_, std::string(name), std::move(opts));
  }

  std::vector<Point> Collect() const override {
    std::lock_guard collecting(st_->collect_mu);
    // Runs before mu is taken, so a callback may itself make instruments, which locks mu.
    std::map<Key, Point> points = Observe();
    std::lock_guard lock(st_->mu);
    for (const auto& [key, s] : st_->streams) {
      // Counters and histograms, unlike gauges, are reported from the moment they are made, with
      // zeros.
      if (s->kind == InstrumentKind::Gauge && !s->set.load(std::memory_order_relaxed)) continue;
      Point p{s->scope_name, s->scope_attributes, s->name,   s->opts.description, s->opts.unit,
              s->kind,       s->opts.attributes,  int64_t{0}};
      if (s->kind == InstrumentKind::Histogram) {
        HistogramData h;
        h.bounds = s->bounds;
        // Runs to bounds.size() inclusive for the extra bucket; the counts are per bucket, not
        // cumulative.
        for (size_t i = 0; i <= s->bounds.size(); ++i) h.counts.push_back(s->buckets[i].load());
        h.count = s->count.load();
        h.sum = s->sum.load();
        p.value = std::move(h);
      } else if (s->is_double) {
        p.value = s->dvalue.load();
      } else {
        p.value = s->ivalue.load();
      }
      // emplace does not replace: if a callback has observed the same key, its point stays.
      points.emplace(key, std::move(p));
    }
    std::vector<Point> out;
    out.reserve(points.size());
    for (auto& [key, p] : points) out.push_back(std::move(p));
    return out;
  }

 private:
  // The observer of one callback's run.
  class Observer final : public telemetry::MultiObserver {
   public:
    Observer(const Reg& reg, std::map<Key, Point>& out) : reg_(reg), out_(out) {}
    void ObserveInt64(const telemetry::Int64Observable& inst, int64_t v, const AttributeSet& attrs) override {
      Put(inst, v, attrs);
    }
    void ObserveFloat64(const telemetry::Float64Observable& inst, double v, const AttributeSet& attrs) override {
      Put(inst, v, attrs);
    }

   private:
    void Put(const telemetry::ObservableInstrument& inst, std::variant<int64_t, double, HistogramData> v,
             const AttributeSet& attrs) {
      // Observations of instruments not named at registration are ignored without an error, as are
      // those of dropped ones below.
      if (std::find(reg_.insts.begin(), reg_.insts.end(), &inst) == reg_.insts.end()) return;
      const auto* d = dynamic_cast<const ObsDesc*>(&inst);
      if (!d || !d->enabled) return;
      // The attributes come from the observation, so one instrument can yield several points, such
      // as k=a and k=b.
      Key key{d->scope_name, AttrKey(d->scope_attributes), d->name, AttrKey(attrs)};
      out_[key] = Point{d->scope_name, d->scope_attributes, d->name, d->opts.description, d->opts.unit, d->kind,
                        attrs,         std::move(v)};
    }
    const Reg& reg_;
    std::map<Key, Point>& out_;
  };

  // Runs every registered callback; the last observation of a stream wins.
  std::map<Key, Point> Observe() const {
    std::vector<std::shared_ptr<Reg>> regs;
    {
      std::lock_guard lock(st_->cb_mu);
      // Copied so that cb_mu is free while callbacks run and they may register or unregister. An
      // entry removed after the copy still runs in this collection.
      regs.assign(st_->regs.begin(), st_->regs.end());
    }
    std::map<Key, Point> out;
    const Context ctx = Context::Background();
    for (const auto& reg : regs) {
      Observer obs(*reg, out);
      // A failing callback keeps what it observed; its error goes to the
      // process-wide handler.
      if (Error err = reg->cb(ctx, obs)) telemetry::HandleError(err);
    }
    return out;
  }

 public:
 private:
  std::shared_ptr<Storage> st_;
};

}  // namespace

std::shared_ptr<MeterProvider> NewMeterProvider(ProviderOptions opts) {
  return std::make_shared<ProviderImpl>(std::move(opts));
}

}  // namespace quarnel::service::sdk
