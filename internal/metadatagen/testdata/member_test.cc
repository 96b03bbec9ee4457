// The generated code of a member with resource attributes, text input,
// integer attributes, deprecations and a rule.
#include <gtest/gtest.h>

#include "cfgmap/testing/conf.h"
#include "internal/base/log.h"
#include "internal/metadatagen/testdata/internal/metadata/metadata.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::testmember::metadata {
namespace {

TEST(GeneratedMember, EnumerationsKeepTheTablesOrder) {
  EXPECT_EQ(static_cast<int>(AttributeDirection::kUDP), 1);
  EXPECT_EQ(String(AttributeDirection::kTCP), "tcp");
  EXPECT_EQ(String(AttributeDirection{}), "");
  EXPECT_EQ(String(static_cast<AttributeDirection>(9)), "");
  EXPECT_EQ(AttributeDirectionFromText("tcp"), AttributeDirection::kTCP);
  EXPECT_EQ(AttributeDirectionFromText("sctp"), AttributeDirection{});
}

TEST(GeneratedMember, TheRuleSeesWhetherTheUserSetEnabled) {
  MetricsBuilder defaults(NewDefaultMetricsBuilderConfig(), scraper::Settings{});
  EXPECT_TRUE(defaults.Config().metrics.test_twin.enabled);
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(
      cfgmap::Value::Map{{"metrics", cfgmap::Value::Map{{"test.twin", cfgmap::Value::Map{{"enabled", false}}}}}});
  ASSERT_FALSE(conf.Unmarshal(&cfg));
  MetricsBuilder off(cfg, scraper::Settings{});
  EXPECT_FALSE(off.Config().metrics.test_twin.enabled);
}

TEST(GeneratedMember, TextInputParsesOrFailsWithItsText) {
  MetricsBuilder mb(NewDefaultMetricsBuilderConfig(), scraper::Settings{});
  EXPECT_FALSE(mb.RecordTestUptimeDataPoint(tcommon::Timestamp(1), "12.5"));
  EXPECT_EQ(mb.RecordTestUptimeDataPoint(tcommon::Timestamp(1), "abc").Message(),
            "failed to parse float64 for TestUptime, value was abc: invalid syntax");
  EXPECT_EQ(mb.RecordTestUptimeDataPoint(tcommon::Timestamp(1), "1e999").Message(),
            "failed to parse float64 for TestUptime, value was 1e999: value out of range");
  tmetric::Metrics md = mb.Emit();
  tmetric::NumberDataPointSlice dps =
      md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints();
  ASSERT_EQ(dps.Len(), 1);
  EXPECT_EQ(dps.At(0).DoubleValue(), 12.5);
}

TEST(GeneratedMember, DeprecatedSettingsWarnWhenEnabled) {
  auto core = std::make_shared<ObserverCore>();
  scraper::Settings set;
  set.telemetry.logger = Logger(core);
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.resource_attributes.partition.enabled = true;
  MetricsBuilder mb(cfg, set);
  std::vector<std::string> got;
  for (const ObserverCore::Logged& l : core->All()) got.push_back(l.entry.message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "[WARNING] `test.uptime` should not be enabled: This metric is going away",
                     "[WARNING] `partition` should not be enabled: This resource_attribute is deprecated and will be "
                     "removed soon"}));
}

TEST(GeneratedMember, ResourcesOnlyHoldEnabledAttributesAndFiltersDropEntries) {
  MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
  cfg.resource_attributes.host_name.metrics_include = std::vector<metadatagen::FilterRule>{
      {.strict = "keep", .regexp = {}}};
  MetricsBuilder mb(cfg, scraper::Settings{});
  ResourceBuilder rb = mb.NewResourceBuilder();
  const AttributeDirection udp = AttributeDirection::kUDP;
  mb.RecordTestLegacyDataPoint(tcommon::Timestamp(1), 1, 7, udp);
  rb.SetHostName("drop");
  rb.SetProcessPid(42);
  const tdata::Owned<tcommon::Resource> dropped = rb.Emit();
  mb.EmitForResource({WithResource(*dropped)});
  mb.RecordTestLegacyDataPoint(tcommon::Timestamp(1), 2, 7, udp);
  mb.RecordTestLegacyDataPoint(tcommon::Timestamp(1), 3, 8, udp);  // slot is not kept: merges
  rb.SetHostName("keep");
  rb.SetPartition("p1");  // disabled
  const tdata::Owned<tcommon::Resource> kept = rb.Emit();
  tmetric::Metrics md = mb.Emit({WithResource(*kept)});
  ASSERT_EQ(md.ResourceMetrics().Len(), 1);
  tcommon::Map attrs = md.ResourceMetrics().At(0).Resource().Attributes();
  EXPECT_EQ(attrs.Len(), 1);
  EXPECT_EQ(attrs.Get("host.name").first.Str(), "keep");
  tmetric::MetricSlice ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  ASSERT_EQ(ms.Len(), 1);
  EXPECT_EQ(ms.At(0).Sum().DataPoints().At(0).IntValue(), 5);
  EXPECT_EQ(ms.At(0).Sum().DataPoints().At(0).Attributes().Len(), 1);
  EXPECT_EQ(rb.Emit()->Attributes().Len(), 0);  // Emit starts a new resource
}

// A list that is given but empty is a filter matching no value: it drops
// every resource carrying the attribute, and leaves those without it. An
// absent list makes no filter. Decoded from the configuration, as users
// write it.
TEST(GeneratedMember, AGivenEmptyListMatchesNothing) {
  struct Case {
    const char* section;
    bool host_kept;
  };
  const Case cases[] = {
      {"{}", true},
      {"{host.name: {metrics_include: []}}", false},
      {"{host.name: {metrics_exclude: []}}", true},
      {"{host.name: {metrics_include: [], metrics_exclude: []}}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    MetricsBuilderConfig cfg = NewDefaultMetricsBuilderConfig();
    cfgmap::Conf conf = cfgmap::testing::ConfFromYAML(std::string("resource_attributes: ") + c.section);
    ASSERT_FALSE(conf.Unmarshal(&cfg));
    MetricsBuilder mb(cfg, scraper::Settings{});
    ResourceBuilder rb = mb.NewResourceBuilder();
    mb.RecordTestLegacyDataPoint(tcommon::Timestamp(1), 1, 7, AttributeDirection::kUDP);
    rb.SetHostName("h1");
    const tdata::Owned<tcommon::Resource> with_host = rb.Emit();
    mb.EmitForResource({WithResource(*with_host)});
    mb.RecordTestLegacyDataPoint(tcommon::Timestamp(1), 2, 7, AttributeDirection::kUDP);
    rb.SetProcessPid(42);
    const tdata::Owned<tcommon::Resource> without_host = rb.Emit();
    tmetric::Metrics md = mb.Emit({WithResource(*without_host)});
    ASSERT_EQ(md.ResourceMetrics().Len(), c.host_kept ? 2 : 1);
    EXPECT_FALSE(
        md.ResourceMetrics().At(md.ResourceMetrics().Len() - 1).Resource().Attributes().Get("host.name").second)
        << "the resource without the attribute is always kept";
  }
}

}  // namespace
}  // namespace quarnel::testmember::metadata
