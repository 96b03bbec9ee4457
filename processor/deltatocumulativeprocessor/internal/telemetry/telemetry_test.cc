#include "processor/deltatocumulativeprocessor/internal/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "processor/deltatocumulativeprocessor/internal/delta/delta.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::deltatocumulative::telemetry {
namespace {

namespace qt = quarnel::telemetry;

// A meter provider whose observable instruments run their callback on
// Collect: the last value observed per instrument name.
class ObservingProvider final : public qt::MeterProvider {
 public:
  std::shared_ptr<qt::Meter> GetMeter(std::string_view name, qt::ScopeOptions opts = {}) override {
    return std::make_shared<ObservingMeter>(this, rec.GetMeter(name, opts));
  }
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
    void ObserveInt64(const qt::Int64Observable& i, int64_t v, const qt::AttributeSet&) override {
      (*out)[static_cast<const Inst&>(i).name] = v;
    }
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
    std::shared_ptr<qt::Int64Observable> Int64ObservableUpDownCounter(std::string_view n,
                                                                      qt::InstrumentOptions) override {
      return std::make_shared<Inst>(std::string(n));
    }
    Result<std::shared_ptr<qt::Registration>> RegisterCallback(
        qt::Callback cb, std::vector<std::shared_ptr<qt::ObservableInstrument>> insts) override {
      p_->callbacks.push_back(std::move(cb));
      return qt::Meter::RegisterCallback(nullptr, std::move(insts));
    }

   private:
    ObservingProvider* p_;
    std::shared_ptr<qt::Meter> m_;
  };
};

TEST(TelemetryTest, InstrumentsAndTracked) {
  auto p = std::make_shared<ObservingProvider>();
  auto m = Metrics::New(p);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], -1);
  int64_t n = 7;
  (*m)->WithTracked([&] { return n; });
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], 7);
  n = 9;
  EXPECT_EQ(p->Collect()["tessark_deltatocumulative_streams_tracked"], 9);

  (*m)->Datapoint(Cause::kNone);
  (*m)->Datapoint(Cause::kNone);
  (*m)->Datapoint(Cause::kLimit);
  (*m)->Datapoint(Cause::kOutOfOrder);
  (*m)->Datapoint(Cause::kOlderStart);
  (*m)->Datapoint(Cause::kOlderStart);
  const char* kName = "tessark_deltatocumulative_datapoints";
  EXPECT_EQ(p->rec.Sum(kName, {}), 2);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("limit")}}), 1);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("delta.ErrOutOfOrder")}}), 1);
  EXPECT_EQ(p->rec.Sum(kName, {{"error", std::string("delta.ErrOlderStart")}}), 2);
  const auto* s = p->rec.Find(kName, {});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->unit, "{datapoint}");
  EXPECT_EQ(s->description,
            "total number of datapoints processed. may have 'error' attribute, if processing failed [Development]");

  (*m)->RecordConfig(300, 12);
  EXPECT_EQ(p->rec.Sum("tessark_deltatocumulative_streams_max_stale", {}), 300);
  EXPECT_EQ(p->rec.Sum("tessark_deltatocumulative_streams_limit", {}), 12);
  EXPECT_EQ(p->rec.Find("tessark_deltatocumulative_streams_max_stale", {})->unit, "s");
}

TEST(TelemetryTest, CauseOfFollowsSingleWraps) {
  Error ooo = Error::Make<delta::ErrOutOfOrder>(tcommon::Timestamp(2), tcommon::Timestamp(1));
  Error older = Error::Make<delta::ErrOlderStart>(tcommon::Timestamp(2), tcommon::Timestamp(1));
  struct Case {
    const char* name;
    Error err;
    Cause want;
  };
  const Case cases[] = {
      {"plain", ooo, Cause::kOutOfOrder},
      {"wrapped twice", Errorf("b: {}", Errorf("a: {}", ooo)), Cause::kOutOfOrder},
      {"older start", Errorf("x: {}", older), Cause::kOlderStart},
      {"a join is innermost itself", Join({ooo, older}), Cause::kNone},
      {"other", Error::New("other"), Cause::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CauseOf(c.err), c.want);
  }
  EXPECT_EQ(CauseName(Cause::kOutOfOrder), "delta.ErrOutOfOrder");
}

}  // namespace
}  // namespace quarnel::deltatocumulative::telemetry
