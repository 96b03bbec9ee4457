// The small telemetry API that components code against: meter and tracer
// providers with instruments whose attribute sets are bound once, and
// tracers whose non-recording spans cost nothing. The implementations here
// do nothing; the service supplies the recording ones.
//
//   auto meter = settings.meter_provider->GetMeter("quarnel/otlp");
//   auto sent = meter->Int64Counter("tessark_sent_items", {.unit = "{items}", .attributes = attrs});
//   sent->Add(n);                       // no attribute work per call
//   telemetry::Span span = tracer->Start(ctx, "export");
//   span.End();                         // free when not recording
//
// Trace context crosses process borders through text-map propagators
// (component/telemetry/propagation.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/plain.h"

namespace quarnel::telemetry {

// An attribute value: the scalar kinds, homogeneous lists of them, or any
// other value (empty, bytes, mixed list, map) in its plain form.
using Value = std::variant<bool, int64_t, double, std::string, std::vector<bool>, std::vector<int64_t>,
                           std::vector<double>, std::vector<std::string>, Plain>;

struct KeyValue {
  std::string key;
  Value value;
  friend bool operator==(const KeyValue&, const KeyValue&);  // telemetry.cc
};

// A set of attributes: keys unique (the last value given for a key wins),
// kept sorted by key.
class AttributeSet {
 public:
  AttributeSet() = default;
  AttributeSet(std::vector<KeyValue> kvs);  // NOLINT: implicit by design
  AttributeSet(std::initializer_list<KeyValue> kvs) : AttributeSet(std::vector<KeyValue>(kvs)) {}

  const std::vector<KeyValue>& Items() const { return items_; }
  const Value* Find(std::string_view key) const;
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // A new set without the given keys.
  AttributeSet Without(const std::vector<std::string>& keys) const;
  friend bool operator==(const AttributeSet&, const AttributeSet&);  // telemetry.cc

 private:
  std::vector<KeyValue> items_;
};

struct InstrumentOptions {
  std::string description{};
  std::string unit{};
  // Bound once when the instrument is made; every measurement carries them.
  AttributeSet attributes{};
  // Histograms: the instrument's own bucket boundaries, ascending; empty
  // leaves them to the meter provider.
  std::vector<double> explicit_bucket_boundaries{};
};

template <typename T>
class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(T value) = 0;
  virtual bool Enabled() const = 0;
};

template <typename T>
class UpDownCounter {
 public:
  virtual ~UpDownCounter() = default;
  virtual void Add(T value) = 0;
  virtual bool Enabled() const = 0;
};

template <typename T>
class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Record(T value) = 0;
  virtual bool Enabled() const = 0;
};

template <typename T>
class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Record(T value) = 0;
  virtual bool Enabled() const = 0;
};

// An asynchronous instrument: its values are not recorded as they happen
// but observed by callbacks that the meter runs at each collection.
class ObservableInstrument {
 public:
  virtual ~ObservableInstrument() = default;
  virtual bool Enabled() const = 0;
};
class Int64Observable : public ObservableInstrument {};
class Float64Observable : public ObservableInstrument {};

// The observer a meter hands to a running callback, for the duration of
// one collection. Observing an instrument the callback was not registered
// for, or one that is not enabled, does nothing.
class MultiObserver {
 public:
  virtual ~MultiObserver() = default;
  virtual void ObserveInt64(const Int64Observable& inst, int64_t value, const AttributeSet& attrs = {}) = 0;
  virtual void ObserveFloat64(const Float64Observable& inst, double value, const AttributeSet& attrs = {}) = 0;
};

// A collection callback. Its error is the meter's to handle; a collection
// never fails because of it.
using Callback = std::function<Error(const Context&, MultiObserver&)>;

// The handle of a registered callback.
class Registration {
 public:
  virtual ~Registration() = default;
  // Stops the callback from being called; later calls do nothing.
  virtual Error Unregister() = 0;
};

class Meter {
 public:
  virtual ~Meter() = default;
  virtual std::shared_ptr<Counter<int64_t>> Int64Counter(std::string_view name, InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<Counter<double>> Float64Counter(std::string_view name, InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view name,
                                                                     InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<Histogram<int64_t>> Int64Histogram(std::string_view name, InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<Histogram<double>> Float64Histogram(std::string_view name, InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<Gauge<int64_t>> Int64Gauge(std::string_view name, InstrumentOptions opts = {}) = 0;
  virtual std::shared_ptr<Gauge<double>> Float64Gauge(std::string_view name, InstrumentOptions opts = {}) = 0;

  // Observable instruments and their callbacks. A meter that does not
  // record gives instruments that are not enabled and registrations that
  // never call back.
  virtual std::shared_ptr<Int64Observable> Int64ObservableCounter(std::string_view name, InstrumentOptions opts = {});
  virtual std::shared_ptr<Float64Observable> Float64ObservableCounter(std::string_view name,
                                                                      InstrumentOptions opts = {});
  virtual std::shared_ptr<Int64Observable> Int64ObservableGauge(std::string_view name, InstrumentOptions opts = {});
  // A non-monotonic sum read by a callback. A meter without its own kind
  // for it gives its observable gauge, which reports the same values.
  virtual std::shared_ptr<Int64Observable> Int64ObservableUpDownCounter(std::string_view name,
                                                                        InstrumentOptions opts = {});
  virtual std::shared_ptr<Float64Observable> Float64ObservableGauge(std::string_view name, InstrumentOptions opts = {});
  // Registers cb for the given instruments (those made by this meter).
  virtual Result<std::shared_ptr<Registration>> RegisterCallback(
      Callback cb, std::vector<std::shared_ptr<ObservableInstrument>> instruments);
};

struct ScopeOptions {
  std::string version;
  std::string schema_url;
  // Instrumentation-scope attributes.
  AttributeSet attributes;
};

class MeterProvider {
 public:
  virtual ~MeterProvider() = default;
  virtual std::shared_ptr<Meter> GetMeter(std::string_view name, ScopeOptions opts = {}) = 0;
};

// What identifies a span across processes: trace and span IDs, the trace
// flags (bit 0: sampled) and the vendor trace state, as W3C Trace Context
// carries them. Remote: it came from a peer (extracted by a propagator).
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
  uint8_t trace_flags = 0;
  std::string trace_state{};
  bool remote = false;

  static constexpr uint8_t kSampled = 0x01;
  // Both IDs are not all zero.
  bool IsValid() const;
  bool IsSampled() const { return (trace_flags & kSampled) != 0; }
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// The current span's context of ctx, or null when it carries none.
const SpanContext* SpanContextFromContext(const Context& ctx);
// ctx with sc as the current span's context (the parent of spans started
// under it, what propagators inject).
Context ContextWithSpanContext(const Context& ctx, SpanContext sc);

// The recording side of a span; only tracers of a recording provider make
// one. A span its sampler dropped has one too, to carry its identity (not
// sampled) to its children and to the peers a request goes to; it records
// nothing.
class SpanImpl {
 public:
  virtual ~SpanImpl() = default;
  // Its identity; an empty context for a span that has none.
  virtual SpanContext Identity() const { return {}; }
  // False for a span that only carries its identity.
  virtual bool IsRecording() const { return true; }
  virtual void SetAttributes(const AttributeSet& attrs) = 0;
  virtual void RecordError(const Error& err) = 0;
  virtual void SetError(std::string_view description) = 0;
  // A named event at the current time (ignored once the span ended).
  virtual void AddEvent(std::string_view name) { (void)name; }
  virtual void End() = 0;
};

// A span handle. A default-made span does not record and costs nothing.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanImpl> impl) : impl_(std::move(impl)) {}
  bool IsRecording() const { return impl_ != nullptr && impl_->IsRecording(); }
  // The span's identity; empty (not valid) for a span of a provider that
  // does not record.
  SpanContext Identity() const { return impl_ ? impl_->Identity() : SpanContext{}; }
  void SetAttributes(const AttributeSet& attrs) {
    if (impl_) impl_->SetAttributes(attrs);
  }
  void RecordError(const Error& err) {
    if (impl_) impl_->RecordError(err);
  }
  void SetError(std::string_view description) {
    if (impl_) impl_->SetError(description);
  }
  void AddEvent(std::string_view name) {
    if (impl_) impl_->AddEvent(name);
  }
  void End() {
    if (impl_) impl_->End();
  }

 private:
  std::shared_ptr<SpanImpl> impl_;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // A span whose parent is the span context of ctx, when it carries one.
  virtual Span Start(const Context& ctx, std::string_view name) = 0;
};

// ctx with the span as the current one when it has an identity (it records,
// or its sampler dropped it); else ctx as it is, so that a span context that
// came with a request stays the current one.
Context ContextWithSpan(const Context& ctx, const Span& span);
// The span ContextWithSpan made current in ctx, while no other span context
// replaced it; else a span that does not record.
Span SpanFromContext(const Context& ctx);

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view name, ScopeOptions opts = {}) = 0;
};

// The process-wide handler of the telemetry implementation's own errors
// (a failing observation callback ...): dropped until one is set; the last
// one set serves the whole process.
using ErrorHandler = std::function<void(const Error&)>;
void SetErrorHandler(ErrorHandler handler);
void HandleError(const Error& err);

// Providers whose meters and tracers do nothing (instruments report
// Enabled() false, spans do not record). Shared singletons.
std::shared_ptr<MeterProvider> NoopMeterProvider();
std::shared_ptr<TracerProvider> NoopTracerProvider();

}  // namespace quarnel::telemetry
