// A meter provider for tests: counters and gauges recorded as
// tests/telemetrytest/recording.h does, observable instruments whose
// callbacks run on Collect (the last value observed per instrument name).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/telemetrytest/recording.h"

namespace quarnel::deltatocumulative::telemetry {

namespace qt = quarnel::telemetry;

// Its meters pass counters, gauges and histograms on to rec and add their callbacks to the list
// here. A test thus reads the former from rec and observable values from Collect. Meters keep a
// raw pointer to the provider, so it must outlive any callback registration made through them.
class ObservingProvider final : public qt::MeterProvider {
 public:
  std::shared_ptr<qt::Meter> GetMeter(std::string_view name, qt::ScopeOptions opts = {}) override {
    // Each call makes a new meter, but all of them append to the same callback list.
    return std::make_shared<ObservingMeter>(this, rec.GetMeter(name, opts));
  }
  // Runs the callbacks in registration order into a fresh map, so nothing carries over from an
  // earlier call. Errors they return are ignored.
  std::map<std::string, int64_t> Collect() {
    std::map<std::string, int64_t> out;
    Observer obs{&out};
    for (auto& cb : callbacks) (void)cb(Context::Background(), obs);
    return out;
  }
  qt::RecordingMeterProvider rec;
  std::vector<qt::Callback> callbacks;

 private:
  struct Inst : qt::Int64Observable {
    explicit Inst(std::string n) : name(std::move(n)) {}
    bool Enabled() const override { return true; }
    std::string name;
  };
  struct Observer : qt::MultiObserver {
    explicit Observer(std::map<std::string, int64_t>* o) : out(o) {}
    // The cast needs an instrument made by Int64ObservableUpDownCounter below. Attributes are
    // ignored, so observing 3 and then 5 under one name leaves 5, even if their attributes differ.
    void ObserveInt64(const qt::Int64Observable& i, int64_t v, const qt::AttributeSet&) override {
      (*out)[static_cast<const Inst&>(i).name] = v;
    }
    // Float observations are dropped, as the result map holds integers.
    void ObserveFloat64(const qt::Float64Observable&, double, const qt::AttributeSet&) override {}
    std::map<std::string, int64_t>* out;
  };
  class ObservingMeter final : public qt::Meter {
   public:
    ObservingMeter(ObservingProvider* p, std::shared_ptr<qt::Meter> m) : p_(p), m_(std::move(m)) {}
    std::shared_ptr<qt::Counter<int64_t>> Int64Counter(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Int64Counter(n, o);
    }
    std::shared_ptr<qt::Counter<double>> Float64Counter(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Float64Counter(n, o);
    }
    std::shared_ptr<qt::UpDownCounter<int64_t>> Int64UpDownCounter(std::string_view n,
                                                                   qt::InstrumentOptions o) override {
      return m_->Int64UpDownCounter(n, o);
    }
    std::shared_ptr<qt::Histogram<int64_t>> Int64Histogram(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Int64Histogram(n, o);
    }
    std::shared_ptr<qt::Histogram<double>> Float64Histogram(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Float64Histogram(n, o);
    }
    std::shared_ptr<qt::Gauge<int64_t>> Int64Gauge(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Int64Gauge(n, o);
    }
    std::shared_ptr<qt::Gauge<double>> Float64Gauge(std::string_view n, qt::InstrumentOptions o) override {
      return m_->Float64Gauge(n, o);
    }
    // The instrument carries just its name, which becomes the key in the map Collect returns.
    std::shared_ptr<qt::Int64Observable> Int64ObservableUpDownCounter(std::string_view n,
                                                                      qt::InstrumentOptions) override {
      return std::make_shared<Inst>(std::string(n));
    }
    Result<std::shared_ptr<qt::Registration>> RegisterCallback(
        qt::Callback cb, std::vector<std::shared_ptr<qt::ObservableInstrument>> insts) override {
      // The provider takes the callback for Collect to run; the base implementation then gets null
      // in its place and supplies the returned registration.
      p_->callbacks.push_back(std::move(cb));
      return qt::Meter::RegisterCallback(nullptr, std::move(insts));
    }

   private:
    // Not owned.
    ObservingProvider* p_;
    std::shared_ptr<qt::Meter> m_;
  };
};

}  // namespace quarnel::deltatocumulative::telemetry
