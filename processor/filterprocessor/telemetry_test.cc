/*
 * Checks the processor's counters and feature gate against a meter provider that records what is
 * added. The first test goes through NewFilterTelemetry as a processor does, the second builds all
 * counters directly to compare names and descriptions, and the third covers the gate and the
 * component type.
 */
#include "processor/filterprocessor/telemetry.h"

#include <gtest/gtest.h>

#include "tests/telemetrytest/recording.h"

namespace quarnel::filterprocessor {
namespace {

// Each signal must reach its own counter, under an attribute holding the full component ID.
TEST(FilterTelemetry, CountersPerSignalCarryTheComponentID) {
  struct Case {
    std::string signal;
    std::string name;  // of the ID; "" for the type alone
    std::string counter;
    std::string want_id;
  };
  // The cases cover the four supported signals; "traces" has no name, so its ID is the bare type
  // "filter" without a slash.
  const std::vector<Case> cases = {
      {"logs", "drop_debug", "tessark_processor_filter_logs.filtered", "filter/drop_debug"},
      {"traces", "", "tessark_processor_filter_spans.filtered", "filter"},
      {"metrics", "m", "tessark_processor_filter_datapoints.filtered", "filter/m"},
      {"profiles", "p", "tessark_processor_filter_profiles.filtered", "filter/p"},
  };
  for (const auto& c : cases) {
    // A new provider for each case, so the sums and counts of one signal cannot leak into the
    // next.
    auto provider = std::make_shared<telemetry::RecordingMeterProvider>();
    component::CreateSettings set;
    set.id = c.name.empty() ? component::MustNewID("filter") : component::MustNewIDWithName("filter", c.name);
    set.telemetry.meter_provider = provider;
    Result<FilterTelemetry> ft = NewFilterTelemetry(set, c.signal);
    ASSERT_TRUE(ft.ok()) << ft.error().Message();
    ft->Record(3);
    ft->Record(0);  // a call that drops nothing still records
    const telemetry::AttributeSet attrs{{"filter", c.want_id}};
    // The lookup takes both name and attributes, so a counter bound to the wrong ID shows up here
    // as null. ASSERT stops the test before s is dereferenced.
    const auto* s = provider->Find(c.counter, attrs);
    ASSERT_NE(s, nullptr) << c.counter;
    // The sum is 3 + 0 = 3 while the count is 2, which shows that the call with 0 was recorded and
    // not skipped.
    EXPECT_EQ(s->sum, 3) << c.counter;
    EXPECT_EQ(s->count, 2) << c.counter;
    EXPECT_EQ(s->unit, "1");
    EXPECT_EQ(s->meter, kMeterName);
  }
}

TEST(FilterTelemetry, InstrumentsAndDescriptions) {
  auto provider = std::make_shared<telemetry::RecordingMeterProvider>();
  component::CreateSettings set;
  set.id = component::MustNewID("filter");
  set.telemetry.meter_provider = provider;
  // Built with no attributes, which is why the lookups below pass an empty set.
  TelemetryBuilder tb(set.telemetry, {});
  // Each counter gets one value, so that all four have data to be found by.
  tb.processor_filter_datapoints_filtered->Add(1);
  tb.processor_filter_logs_filtered->Add(1);
  tb.processor_filter_profiles_filtered->Add(1);
  tb.processor_filter_spans_filtered->Add(1);
  EXPECT_EQ(provider->Names(),
            (std::vector<std::string>{
                "tessark_processor_filter_datapoints.filtered", "tessark_processor_filter_logs.filtered",
                "tessark_processor_filter_profiles.filtered", "tessark_processor_filter_spans.filtered"}));
  EXPECT_EQ(provider->Find("tessark_processor_filter_datapoints.filtered", {})->description,
            "Number of metric data points dropped by the filter processor [Development]");
  EXPECT_EQ(provider->Find("tessark_processor_filter_logs.filtered", {})->description,
            "Number of logs dropped by the filter processor [Development]");
  EXPECT_EQ(provider->Find("tessark_processor_filter_profiles.filtered", {})->description,
            "Number of profiles dropped by the filter processor [Development]");
  EXPECT_EQ(provider->Find("tessark_processor_filter_spans.filtered", {})->description,
            "Number of spans dropped by the filter processor [Development]");

  // A signal without a counter must give an error that names it, not a telemetry object with a
  // null counter.
  Result<FilterTelemetry> bad = NewFilterTelemetry(set, "entities");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported signal type: entities");
}

TEST(FilterTelemetry, DefaultErrorModeGateIsStableAndCannotBeDisabled) {
  const featuregate::Gate& g = DefaultErrorModeIgnoreGate();
  EXPECT_EQ(g.ID(), "processor.filter.defaultErrorModeIgnore");
  EXPECT_EQ(g.GetStage(), featuregate::Stage::Stable);
  EXPECT_TRUE(g.IsEnabled());
  EXPECT_EQ(g.Description(), "Changes the default error_mode of the filter processor from propagate to ignore");
  EXPECT_EQ(g.FromVersion(), "v0.150.0");
  // The attempt to turn the gate off is accepted, as Set returns true, yet the next line finds it
  // still enabled: a stable gate ignores the value.
  EXPECT_TRUE(featuregate::GlobalRegistry().Set(g.ID(), false));
  EXPECT_TRUE(g.IsEnabled());
  EXPECT_EQ(ComponentType().String(), "filter");
}

}  // namespace
}  // namespace quarnel::filterprocessor
