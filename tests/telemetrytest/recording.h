// A recording meter provider for tests (header-only, test binaries only):
// sums every counter and histogram stream, keyed by meter, instrument name
// and bound attributes, and keeps each instrument's description, unit and
// bucket boundaries.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "component/telemetry/telemetry.h"

namespace quarnel::telemetry {

// Hands out meters whose instruments write straight into streams held by the provider, so that a
// test can read back what was measured. An instrument points at its stream in the provider's map,
// and asking again for the same meter, name and attributes finds the existing stream and goes on
// adding to it. Making instruments, measuring and looking up streams go through one shared mutex.
// Meters and instruments keep plain pointers to the provider, which must therefore outlive them.
class RecordingMeterProvider final : public MeterProvider {
 public:
  struct Stream {
    std::string meter;
    std::string description;
    std::string unit;
    AttributeSet attributes;
    std::vector<double> bounds;  // a histogram's explicit bucket boundaries
    // Total of the values measured, converted to double: adding 2 and then 3 leaves sum 5 and
    // count 2.
    double sum = 0;
    int64_t count = 0;  // measurements taken
  };

  // The scope options are ignored. Streams belong to the provider, so two meters of the same name
  // share them.
  std::shared_ptr<Meter> GetMeter(std::string_view name, ScopeOptions = {}) override {
    return std::make_shared<RecordingMeter>(this, std::string(name));
  }

  // The stream of an instrument with exactly these bound attributes; null
  // when nothing made it.
  const Stream* Find(std::string_view name, const AttributeSet& attrs) const {
    std::lock_guard lock(mu_);
    // The map key holds the attributes as text, so the whole map is scanned to compare the
    // attribute sets themselves. The meter is not compared: if two meters made the same name and
    // attributes, the stream whose key sorts first is returned.
    for (const auto& [key, s] : streams_) {
      if (key.first == name && s.attributes == attrs) return &s;
    }
    return nullptr;
  }
  double Sum(std::string_view name, const AttributeSet& attrs) const {
    const Stream* s = Find(name, attrs);
    // -1 stands for a stream that was never made, while one made but not yet measured gives 0.
    return s ? s->sum : -1;
  }
  // Instrument names in the order they were first made.
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  // One class implements all four interfaces, so Make can build the same type for every factory
  // method of the meter, which then converts it to the interface it returns.
  template <typename T>
  class Instrument final : public Counter<T>, public Histogram<T>, public UpDownCounter<T>, public Gauge<T> {
   public:
    Instrument(RecordingMeterProvider* p, Stream* s) : p_(p), s_(s) {}
    void Add(T v) override {
      std::lock_guard lock(p_->mu_);
      s_->sum += static_cast<double>(v);
      ++s_->count;
    }
    // Takes no lock here: Add locks the mutex, which a thread must not lock twice.
    void Record(T v) override { Add(v); }
    bool Enabled() const override { return true; }

   private:
    RecordingMeterProvider* p_;
    Stream* s_;
  };

  class RecordingMeter final : public Meter {
   public:
    RecordingMeter(RecordingMeterProvider* p, std::string name) : p_(p), name_(std::move(name)) {}
    std::shared_ptr<Counter<int64_t>> Int64Counter(std::string_view n, InstrumentOptions o) override {
      return Make<int64_t>(n, o);
    }
    std::shared_ptr<Counter<double>> Float64Counter(std::string_view n, InstrumentOptions o) override {
      return Make<double>(n, o);
    }
    std::shared_ptr<UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view n, InstrumentOptions o) override {
      return Make<int64_t>(n, o);
    }
    std::shared_ptr<Histogram<int64_t>> Int64Histogram(std::string_view n, InstrumentOptions o) override {
      return Make<int64_t>(n, o);
    }
    std::shared_ptr<Histogram<double>> Float64Histogram(std::string_view n, InstrumentOptions o) override {
      return Make<double>(n, o);
    }
    std::shared_ptr<Gauge<int64_t>> Int64Gauge(std::string_view n, InstrumentOptions o) override {
      return Make<int64_t>(n, o);
    }
    std::shared_ptr<Gauge<double>> Float64Gauge(std::string_view n, InstrumentOptions o) override {
      return Make<double>(n, o);
    }

   private:
    template <typename T>
    std::shared_ptr<Instrument<T>> Make(std::string_view n, const InstrumentOptions& o) {
      std::lock_guard lock(p_->mu_);
      std::string attrs_key;
      for (const auto& kv : o.attributes.Items()) {
        // For a meter "m" and one attribute state="idle", the second half of the key becomes
        // "m|state=idle,".
        attrs_key += kv.key + "=" +
                     (std::holds_alternative<std::string>(kv.value) ? std::get<std::string>(kv.value) : "?") + ",";
      }
      auto key = std::make_pair(std::string(n), name_ + "|" + attrs_key);
      // An existing stream is left untouched, so its sum and count carry on and the description,
      // unit and bounds of the first creation stay.
      auto [it, inserted] = p_->streams_.try_emplace(key);
      if (inserted) {
        it->second = Stream{.meter = name_,
                            .description = o.description,
                            .unit = o.unit,
                            .attributes = o.attributes,
                            .bounds = o.explicit_bucket_boundaries};
        // The same name with other attributes is a new stream, but the name is listed once.
        if (std::find(p_->order_.begin(), p_->order_.end(), n) == p_->order_.end()) p_->order_.emplace_back(n);
      }
      return std::make_shared<Instrument<T>>(p_, &it->second);
    }
    RecordingMeterProvider* p_;
    std::string name_;
  };

  mutable std::mutex mu_;
  // Keyed by instrument name, then by meter and attributes. Instruments hold pointers to the
  // values, which a std::map keeps in place while others are inserted; entries must not be erased
  // while an instrument is in use.
  std::map<std::pair<std::string, std::string>, Stream> streams_;
  std::vector<std::string> order_;
};

// A tracer provider whose spans all record; each span's name, attributes,
// error status and end are kept.
class RecordingTracerProvider final : public TracerProvider {
 public:
  struct SpanData {
    std::string tracer{};
    std::string name{};
    std::vector<KeyValue> attributes{};
    std::string error{};  // the status description when set to error
    // Kept apart from the text, since an error may be set with an empty description.
    bool has_error = false;
    bool ended = false;
    std::vector<std::string> events{};  // named events, in order
    // The span context of the start context (its parent), when it had one;
    // the span's own: the parent's trace and state (or trace ID 1) and span ID n, the
    // span's place in the order of starts, counted from 1.
    std::optional<SpanContext> parent{};
    SpanContext identity{};
    // Null when the key was not set. The result points into this SpanData, so keep the copy from
    // Spans() alive while using it.
    const Value* Attr(std::string_view key) const {
      for (const auto& kv : attributes) {
        if (kv.key == key) return &kv.value;
      }
      return nullptr;
    }
  };

  std::shared_ptr<Tracer> GetTracer(std::string_view name, ScopeOptions = {}) override {
    return std::make_shared<RecordingTracer>(this, std::string(name));
  }
  // Copies the spans under the lock, so the result can be read freely while spans are still being
  // changed, and does not follow later changes.
  std::vector<SpanData> Spans() const {
    std::lock_guard lock(mu_);
    std::vector<SpanData> out;
    for (const auto& s : spans_) out.push_back(*s);
    return out;
  }

 private:
  class Impl final : public SpanImpl {
   public:
    Impl(const RecordingTracerProvider* p, SpanData* d) : p_(p), d_(d) {}
    SpanContext Identity() const override {
      std::lock_guard lock(p_->mu_);
      return d_->identity;
    }
    void SetAttributes(const AttributeSet& attrs) override {
      std::lock_guard lock(p_->mu_);
      for (const auto& kv : attrs.Items()) d_->attributes.push_back(kv);
    }
    // Ignored: only SetError marks a span as failed.
    void RecordError(const Error&) override {}
    void AddEvent(std::string_view name) override {
      std::lock_guard lock(p_->mu_);
      // Events added after End are dropped.
      if (!d_->ended) d_->events.emplace_back(name);
    }
    void SetError(std::string_view description) override {
      std::lock_guard lock(p_->mu_);
      d_->has_error = true;
      d_->error = std::string(description);
    }
    void End() override {
      std::lock_guard lock(p_->mu_);
      d_->ended = true;
    }

   private:
    const RecordingTracerProvider* p_;
    SpanData* d_;
  };

  class RecordingTracer final : public Tracer {
   public:
    RecordingTracer(RecordingTracerProvider* p, std::string name) : p_(p), name_(std::move(name)) {}
    Span Start(const Context& ctx, std::string_view name) override {
      std::lock_guard lock(p_->mu_);
      SpanData d{.tracer = name_, .name = std::string(name)};
      if (const SpanContext* parent = SpanContextFromContext(ctx)) d.parent = *parent;
      // Trace ID 1, in the last byte of the big-endian ID; a parent's trace ID replaces it below.
      d.identity.trace_id[15] = 1;
      if (d.parent) {
        d.identity.trace_id = d.parent->trace_id;
        d.identity.trace_state = d.parent->trace_state;
      }
      // Counted under the same lock as the push_back below, so concurrent starts get different
      // numbers. Starting from 1 keeps the span ID from being all zeros, which trace context
      // treats as invalid.
      const uint64_t n = p_->spans_.size() + 1;
      // Big-endian: n = 258 (0x0102) puts 2 in span_id[7] and 1 in span_id[6].
      for (int i = 0; i < 8; ++i) d.identity.span_id[7 - i] = static_cast<uint8_t>(n >> (8 * i));
      // Set whatever the parent's flags say, as every span here records.
      d.identity.trace_flags = SpanContext::kSampled;
      p_->spans_.push_back(std::make_unique<SpanData>(std::move(d)));
      return Span(std::make_shared<Impl>(p_, p_->spans_.back().get()));
    }

   private:
    RecordingTracerProvider* p_;
    std::string name_;
  };

  mutable std::mutex mu_;
  // Held by pointer because each Impl keeps the address of its SpanData, which must not move when
  // the vector grows.
  std::vector<std::unique_ptr<SpanData>> spans_;
};

}  // namespace quarnel::telemetry
