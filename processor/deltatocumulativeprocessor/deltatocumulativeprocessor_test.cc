/*
 * Checks the config limits, then takes one processor made by the factory through its life:
 * defaults, a config of a foreign type, creation, start, two batches and shutdown. The sink counts
 * the batches passed on and the recording meter provider exposes the instruments, so a dropped
 * point shows both as a missing delivery and as a counted error.
 */
#include "processor/deltatocumulativeprocessor/factory.h"

#include <gtest/gtest.h>

#include "consumer/tdatabatch/tdatabatch.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::deltatocumulativeprocessor {
namespace {

TEST(DeltaToCumulativeConfigTest, Validate) {
  struct Case {
    cfgmap::Duration max_stale;
    int64_t max_streams;
    std::string want;
  };
  // An empty want stands for success: 1ns and 0 streams are the lowest values that pass. The row
  // with both fields negative pins the order of the checks.
  const Case cases[] = {
      {std::chrono::minutes(5), std::numeric_limits<int64_t>::max(), ""},
      {std::chrono::nanoseconds(1), 0, ""},
      {std::chrono::nanoseconds(0), 10, "max_stale must be a positive duration (got 0s)"},
      {-std::chrono::seconds(1), -1, "max_stale must be a positive duration (got -1s)"},
      {std::chrono::seconds(1), -1, "max_streams must be a positive number (got -1)"},
  };
  for (const Case& c : cases) {
    Config cfg{.max_stale = c.max_stale, .max_streams = c.max_streams};
    EXPECT_EQ(cfg.Validate().Message(), c.want);
  }
}

TEST(DeltaToCumulativeFactoryTest, CreateAndConsume) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("delta_to_cumulative"));
  EXPECT_EQ(f->DeprecatedAlias(), component::MustNewType("deltatocumulative"));
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Alpha);
  component::ConfigPtr defcfg = f->CreateDefaultConfig();
  const Config* def = component::RecordOf<Config>(defcfg);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(def->max_stale, std::chrono::minutes(5));
  EXPECT_EQ(def->max_streams, std::numeric_limits<int64_t>::max());

  int received = 0;
  auto sink = consumer::NewMetrics([&](const Context&, tmetric::Metrics) {
    ++received;
    return Error();
  });
  component::CreateSettings set;
  set.id = component::MustNewID("delta_to_cumulative");
  auto rec = std::make_shared<telemetry::RecordingMeterProvider>();
  set.telemetry.meter_provider = rec;

  // A record of another type, for which Create finds no Config and fails before it makes any
  // instrument.
  struct Other {
    int64_t n = 0;
    static cfgmap::FieldList<Other> Fields() { return {cfgmap::Field("n", &Other::n)}; }
  };
  auto wrong = f->CreateMetrics(Context::Background(), set, component::NewConfig(Other{}), *sink);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "configuration parsing error");

  auto made = f->CreateMetrics(Context::Background(), set, f->CreateDefaultConfig(), *sink);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_TRUE((*made)->Capabilities().mutates_data);
  // The default of 5 minutes is reported in seconds, 5 * 60 = 300, and already before Start.
  EXPECT_EQ(rec->Sum("tessark_deltatocumulative_streams_max_stale", {}), 300);
  ASSERT_TRUE((*made)->Start(Context::Background(), nullptr).ok());

  // A delta point passes on; a batch whose only point is dropped does not.
  auto batch = [](uint64_t time) {
    tmetric::Metrics md = tmetric::NewMetrics();
    auto s = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptySum();
    s.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    auto dp = s.DataPoints().AppendEmpty();
    dp.SetStartTimestamp(tcommon::Timestamp(1));
    dp.SetTimestamp(tcommon::Timestamp(time));
    dp.SetIntValue(1);
    return md;
  };
  EXPECT_TRUE((*made)->Consume(Context::Background(), batch(5)).ok());
  EXPECT_EQ(received, 1);
  // The same stream and timestamp 5 again: the point is not newer than the stored one, so it is
  // dropped. Process then reports nothing left, and the caller still gets success while the sink
  // stays at 1.
  EXPECT_TRUE((*made)->Consume(Context::Background(), batch(5)).ok());
  EXPECT_EQ(received, 1);
  EXPECT_EQ(rec->Sum("tessark_deltatocumulative_datapoints", {{"error", std::string("delta.ErrOutOfOrder")}}), 1);
  EXPECT_TRUE((*made)->Shutdown(Context::Background()).ok());
}

}  // namespace
}  // namespace quarnel::deltatocumulativeprocessor
