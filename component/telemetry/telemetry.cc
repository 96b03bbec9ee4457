/*
 * Implements attribute sets, the storing of spans in a context, the providers that do nothing and
 * the process-wide error handler. Attribute sets stay sorted with unique keys, which lookup and
 * comparison rely on. A context holds the span context and the span as two values, and
 * SpanFromContext returns the span only while both agree. The observable instruments of the base
 * Meter are no-ops here, so a meter that does not override them still works.
 */
#include "component/telemetry/telemetry.h"

#include <algorithm>
#include <mutex>

namespace quarnel::telemetry {

// Compared here, once: the comparison of the value variant is heavy to
// instantiate in every file that includes the header.
bool operator==(const KeyValue&, const KeyValue&) = default;
// Compares the items in order. As they are sorted with unique keys, {b=1, a=2} and {a=2, b=1} are
// equal.
bool operator==(const AttributeSet&, const AttributeSet&) = default;

AttributeSet::AttributeSet(std::vector<KeyValue> kvs) {
  // Stable sort keeps the given order among equal keys; the last one wins.
  std::stable_sort(kvs.begin(), kvs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
  for (KeyValue& kv : kvs) {
    // After the sort equal keys are neighbours, so looking at the last kept item is enough. The
    // input b=1, a=2, b=3 is sorted to a=2, b=1, b=3 and ends as a=2, b=3.
    if (!items_.empty() && items_.back().key == kv.key) {
      items_.back() = std::move(kv);
    } else {
      items_.push_back(std::move(kv));
    }
  }
}

const Value* AttributeSet::Find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const KeyValue& kv, std::string_view k) { return kv.key < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end. The pointer leads into items_ and must not outlive the set.
  return it != items_.end() && it->key == key ? &it->value : nullptr;
}

bool SpanContext::IsValid() const {
  auto nonzero = [](const auto& id) { return std::any_of(id.begin(), id.end(), [](uint8_t b) { return b != 0; }); };
  return nonzero(trace_id) && nonzero(span_id);
}

const SpanContext* SpanContextFromContext(const Context& ctx) { return ctx.Value<SpanContext>(); }

Context ContextWithSpanContext(const Context& ctx, SpanContext sc) { return ctx.WithValue(std::move(sc)); }

namespace {
// The span made current by ContextWithSpan, with the identity it had then.
struct CurrentSpan {
  Span span;
  SpanContext identity;
};
}  // namespace

Context ContextWithSpan(const Context& ctx, const Span& span) {
  SpanContext id = span.Identity();
  // A span dropped by its sampler does not record but has valid IDs, so it passes this test and
  // becomes current; only a span with neither leaves ctx alone.
  if (!span.IsRecording() && !id.IsValid()) return ctx;
  return ContextWithSpanContext(ctx, id).WithValue(CurrentSpan{span, id});
}

Span SpanFromContext(const Context& ctx) {
  const CurrentSpan* cur = ctx.Value<CurrentSpan>();
  const SpanContext* sc = SpanContextFromContext(ctx);
  // ContextWithSpanContext replaces just the span context and leaves an older CurrentSpan in
  // place, so a differing identity reveals that the span is no longer current. All fields count:
  // the same IDs marked remote do not match either.
  if (cur == nullptr || sc == nullptr || !(*sc == cur->identity)) return Span();
  return cur->span;
}

namespace {
class NopInt64Observable final : public Int64Observable {
 public:
  bool Enabled() const override { return false; }
};
class NopFloat64Observable final : public Float64Observable {
 public:
  bool Enabled() const override { return false; }
};
class NopRegistration final : public Registration {
 public:
  Error Unregister() override { return {}; }
};
}  // namespace

std::shared_ptr<Int64Observable> Meter::Int64ObservableCounter(std::string_view, InstrumentOptions) {
  return std::make_shared<NopInt64Observable>();
}
std::shared_ptr<Float64Observable> Meter::Float64ObservableCounter(std::string_view, InstrumentOptions) {
  return std::make_shared<NopFloat64Observable>();
}
std::shared_ptr<Int64Observable> Meter::Int64ObservableGauge(std::string_view, InstrumentOptions) {
  return std::make_shared<NopInt64Observable>();
}
// Goes through the virtual gauge method, so a meter that overrides only the gauge gives its own
// instrument here, with the same name and options.
std::shared_ptr<Int64Observable> Meter::Int64ObservableUpDownCounter(std::string_view name, InstrumentOptions opts) {
  return Int64ObservableGauge(name, std::move(opts));
}
std::shared_ptr<Float64Observable> Meter::Float64ObservableGauge(std::string_view, InstrumentOptions) {
  return std::make_shared<NopFloat64Observable>();
}
Result<std::shared_ptr<Registration>> Meter::RegisterCallback(Callback,
                                                              std::vector<std::shared_ptr<ObservableInstrument>>) {
  // The callback is dropped and never runs; the caller still gets a registration that it can
  // unregister.
  return std::shared_ptr<Registration>(std::make_shared<NopRegistration>());
}

AttributeSet AttributeSet::Without(const std::vector<std::string>& keys) const {
  AttributeSet out;
  for (const KeyValue& kv : items_) {
    // Skipping items of a sorted set leaves the rest sorted and unique, so they are appended
    // directly without sorting again.
    if (std::find(keys.begin(), keys.end(), kv.key) == keys.end()) out.items_.push_back(kv);
  }
  return out;
}

namespace {

template <typename T>
class NopCounter final : public Counter<T> {
 public:
  void Add(T) override {}
  bool Enabled() const override { return false; }
};
template <typename T>
class NopUpDownCounter final : public UpDownCounter<T> {
 public:
  void Add(T) override {}
  bool Enabled() const override { return false; }
};
template <typename T>
class NopHistogram final : public Histogram<T> {
 public:
  void Record(T) override {}
  bool Enabled() const override { return false; }
};
template <typename T>
class NopGauge final : public Gauge<T> {
 public:
  void Record(T) override {}
  bool Enabled() const override { return false; }
};

class NopMeter final : public Meter {
 public:
  std::shared_ptr<Counter<int64_t>> Int64Counter(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopCounter<int64_t>>();
  }
  std::shared_ptr<Counter<double>> Float64Counter(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopCounter<double>>();
  }
  std::shared_ptr<UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopUpDownCounter<int64_t>>();
  }
  std::shared_ptr<Histogram<int64_t>> Int64Histogram(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopHistogram<int64_t>>();
  }
  std::shared_ptr<Histogram<double>> Float64Histogram(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopHistogram<double>>();
  }
  std::shared_ptr<Gauge<int64_t>> Int64Gauge(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopGauge<int64_t>>();
  }
  std::shared_ptr<Gauge<double>> Float64Gauge(std::string_view, InstrumentOptions) override {
    return std::make_shared<NopGauge<double>>();
  }
};

class NopMeterProvider final : public MeterProvider {
 public:
  std::shared_ptr<Meter> GetMeter(std::string_view, ScopeOptions) override { return meter_; }

 private:
  std::shared_ptr<Meter> meter_ = std::make_shared<NopMeter>();
};

class NopTracer final : public Tracer {
 public:
  Span Start(const Context&, std::string_view) override { return Span(); }
};

class NopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> GetTracer(std::string_view, ScopeOptions) override { return tracer_; }

 private:
  std::shared_ptr<Tracer> tracer_ = std::make_shared<NopTracer>();
};

}  // namespace

std::shared_ptr<MeterProvider> NoopMeterProvider() {
  // A local static is initialized once even when several threads make the first call, and it keeps
  // one reference for itself.
  static const auto p = std::make_shared<NopMeterProvider>();
  return p;
}

std::shared_ptr<TracerProvider> NoopTracerProvider() {
  static const auto p = std::make_shared<NopTracerProvider>();
  return p;
}

namespace {
struct ErrorHandlerSlot {
  std::mutex mu;
  ErrorHandler handler;
};
ErrorHandlerSlot& TheErrorHandler() {
  static auto* slot = new ErrorHandlerSlot();  // never destroyed: usable at exit
  return *slot;
}
}  // namespace

void SetErrorHandler(ErrorHandler handler) {
  ErrorHandlerSlot& slot = TheErrorHandler();
  std::lock_guard lock(slot.mu);
  slot.handler = std::move(handler);
}

void HandleError(const Error& err) {
  ErrorHandler h;
  {
    ErrorHandlerSlot& slot = TheErrorHandler();
    std::lock_guard lock(slot.mu);
    // The handler is copied under the lock and called after its release, so it may itself call
    // SetErrorHandler or HandleError without blocking on this mutex. A handler that was just
    // replaced can therefore still be running.
    h = slot.handler;
  }
  if (h && err) h(err);
}

}  // namespace quarnel::telemetry
