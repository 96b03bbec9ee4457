// Tests: a meter provider that keeps, per instrument name and bound
// attributes, the sum of counter additions and the last gauge value; it
// can refuse instruments by name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "component/telemetry/telemetry.h"

namespace quarnel::k8sattributesprocessor::metadata {

// The values live in one map in the provider, so instruments with the same name and attributes
// share a value even when they come from different meters. Meters and instruments hold a plain
// pointer back to the provider, which therefore has to outlive them.
class TestMeterProvider final : public telemetry::MeterProvider {
 public:
  // Names must match exactly, and the empty default refuses nothing. The set is not changed after
  // construction, so the meters read it without the lock.
  explicit TestMeterProvider(std::set<std::string> refused = {}) : refused_(std::move(refused)) {}

  // The scope name and options are ignored: equal instrument names from two scopes add up in the
  // same entry.
  std::shared_ptr<telemetry::Meter> GetMeter(std::string_view, telemetry::ScopeOptions = {}) override {
    return std::make_shared<TestMeter>(this);
  }
  // The counter's sum, or the gauge's last value; -1 when never recorded.
  int64_t Value(const std::string& name, const telemetry::AttributeSet& attrs = {}) const {
    std::lock_guard lock(mu_);
    auto it = values_.find({name, Key(attrs)});
    // Making an instrument creates no entry, so a counter that was never used reads -1, while one
    // that got Add(0) reads 0.
    return it == values_.end() ? -1 : it->second;
  }

 private:
  // Flattens the attributes, in the order Items() gives them, to text such as "status=error;". A
  // value that is not a string becomes "?", so sets that differ only in such a value share one
  // key.
  static std::string Key(const telemetry::AttributeSet& attrs) {
    std::string k;
    for (const auto& kv : attrs.Items()) {
      k += kv.key + "=" + (std::holds_alternative<std::string>(kv.value) ? std::get<std::string>(kv.value) : "?") + ";";
    }
    return k;
  }
  // One class serves as counter and gauge; the attributes are fixed in the key when the instrument
  // is made, not passed with each recording.
  class Instrument final : public telemetry::Counter<int64_t>, public telemetry::Gauge<int64_t> {
   public:
    Instrument(TestMeterProvider* p, std::pair<std::string, std::string> key) : p_(p), key_(std::move(key)) {}
    void Add(int64_t v) override {
      std::lock_guard lock(p_->mu_);
      // An existing sum is kept and a new one starts at 0, so Add(1) and then Add(2) leave 3.
      auto [it, added] = p_->values_.try_emplace(key_, 0);
      it->second += v;
    }
    void Record(int64_t v) override {
      std::lock_guard lock(p_->mu_);
      // Overwrites the entry: Record(5) and then Record(3) leave 3.
      p_->values_[key_] = v;
    }
    bool Enabled() const override { return true; }

   private:
    TestMeterProvider* p_;
    std::pair<std::string, std::string> key_;
  };
  // Instruments of other kinds (the processor helper's) record nothing.
  template <class T>
  class Nop final : public telemetry::Counter<T>,
                    public telemetry::UpDownCounter<T>,
                    public telemetry::Histogram<T>,
                    public telemetry::Gauge<T> {
   public:
    void Add(T) override {}
    void Record(T) override {}
    bool Enabled() const override { return false; }
  };
  class TestMeter final : public telemetry::Meter {
   public:
    explicit TestMeter(TestMeterProvider* p) : p_(p) {}
    std::shared_ptr<telemetry::Counter<int64_t>> Int64Counter(std::string_view n,
                                                              telemetry::InstrumentOptions o) override {
      // NewTelemetryBuilder takes the null as a failed instrument and names it in its error.
      if (p_->refused_.count(std::string(n)) != 0) return nullptr;
      return std::make_shared<Instrument>(p_, std::make_pair(std::string(n), Key(o.attributes)));
    }
    std::shared_ptr<telemetry::Gauge<int64_t>> Int64Gauge(std::string_view n, telemetry::InstrumentOptions o) override {
      if (p_->refused_.count(std::string(n)) != 0) return nullptr;
      return std::make_shared<Instrument>(p_, std::make_pair(std::string(n), Key(o.attributes)));
    }
    // This and the other unrecorded kinds ignore the refused names and return a working object, so
    // callers never see null from them.
    std::shared_ptr<telemetry::Counter<double>> Float64Counter(std::string_view,
                                                               telemetry::InstrumentOptions) override {
      return std::make_shared<Nop<double>>();
    }
    std::shared_ptr<telemetry::UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view,
                                                                          telemetry::InstrumentOptions) override {
      return std::make_shared<Nop<int64_t>>();
    }
    std::shared_ptr<telemetry::Histogram<int64_t>> Int64Histogram(std::string_view,
                                                                  telemetry::InstrumentOptions) override {
      return std::make_shared<Nop<int64_t>>();
    }
    std::shared_ptr<telemetry::Histogram<double>> Float64Histogram(std::string_view,
                                                                   telemetry::InstrumentOptions) override {
      return std::make_shared<Nop<double>>();
    }
    std::shared_ptr<telemetry::Gauge<double>> Float64Gauge(std::string_view, telemetry::InstrumentOptions) override {
      return std::make_shared<Nop<double>>();
    }

   private:
    TestMeterProvider* p_;
  };

  std::set<std::string> refused_;
  // Mutable so that the const Value can take the lock.
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> values_;
};

}  // namespace quarnel::k8sattributesprocessor::metadata
