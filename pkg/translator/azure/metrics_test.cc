/*
 * Feeds JSON event bodies to ResourceMetricsUnmarshaler and compares the gauges and resource
 * attributes that come out. Flatten turns the returned metrics into plain Resource and Gauge
 * values, checking on the way what holds for every gauge, so that the tests can compare whole
 * lists at once. Warnings are read back from an ObserverCore placed behind the logger. The cases
 * cover platform records, the "average" aggregation, application records, and bodies that fail or
 * hold no records.
 */
#include "pkg/translator/azure/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quarnel::azure {
namespace {

struct Gauge {
  std::string name;
  double value;
  // Two NaN values count as equal here, unlike with plain ==, so that an expected list can hold
  // the NaN average of an empty application record. Other values must match exactly; the inputs
  // are chosen so that results such as 10 / 4 = 2.5 have exact doubles.
  friend bool operator==(const Gauge& a, const Gauge& b) {
    return a.name == b.name && (a.value == b.value || (std::isnan(a.value) && std::isnan(b.value)));
  }
  // GoogleTest prints the gauges through this operator when a comparison fails, for example
  // "requests=2".
  friend std::ostream& operator<<(std::ostream& os, const Gauge& g) { return os << g.name << "=" << g.value; }
};

// One entry per resource of the output, in output order; gauges stays empty when the resource has
// no metrics.
struct Resource {
  Plain::Map attrs;
  std::vector<Gauge> gauges;
};

// The checks in here are EXPECT_ and not ASSERT_, because a fatal assertion can only stand in a
// function that returns void. They run for each test that calls Flatten.
std::vector<Resource> Flatten(const tmetric::Metrics& m) {
  std::vector<Resource> out;
  for (auto [i, rm] : m.ResourceMetrics().All()) {
    Resource& r = out.emplace_back();
    r.attrs = rm.Resource().Attributes().AsRaw();
    // A resource whose record gave no gauges still needs its one scope, since At(0) below is read
    // for it too.
    EXPECT_EQ(rm.ScopeMetrics().Len(), 1);
    for (auto [j, metric] : rm.ScopeMetrics().At(0).Metrics().All()) {
      EXPECT_EQ(metric.Type(), tmetric::MetricTypeGauge);
      tmetric::NumberDataPoint p = metric.Gauge().DataPoints().At(0);
      // The PT1M grain in nanoseconds: the start lies 60 s before the timestamp. The absolute time
      // is not checked here but at the end of PlatformRecords.
      EXPECT_EQ(static_cast<uint64_t>(p.Timestamp()) - static_cast<uint64_t>(p.StartTimestamp()), 60'000'000'000u);
      EXPECT_EQ(p.Attributes().Len(), 0);
      r.gauges.push_back({std::string(metric.Name()), p.DoubleValue()});
    }
  }
  return out;
}

// Platform metric records as a diagnostic setting streams them.
constexpr std::string_view kPlatform = R"({"records": [
  {"count": 4, "total": 10, "minimum": 1.5, "maximum": 4, "average": 2.5, "resourceId": "/SUBSCRIPTIONS/0000/VM1",
   "time": "2024-03-05T10:15:00.0000000Z", "metricName": "Percentage CPU", "timeGrain": "PT1M"},
  {"total": 7, "average": null, "Average": 3.5, "resourceId": "/SUBSCRIPTIONS/0000/SB1",
   "time": "2024-03-05T10:15:00Z", "metricName": "Ingress Bytes", "timeGrain": "PT1M"},
  {"total": 7, "resourceId": "R", "time": "2024-03-05T10:15:00Z", "metricName": "Five", "timeGrain": "PT5M"},
  {"total": 7, "resourceId": "", "time": "later", "metricName": "Bad", "timeGrain": "PT1M"}
]})";

// The four records take different paths: all five aggregates, only some of them, a grain that is
// not handled, and a time that cannot be read. The call as a whole succeeds in spite of the last
// two.
TEST(AzureMetricsTest, PlatformRecords) {
  auto core = std::make_shared<ObserverCore>();
  ResourceMetricsUnmarshaler u{.version = "3.1", .logger = Logger(core)};
  Result<tmetric::Metrics> m = u.UnmarshalMetrics(kPlatform);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<Resource> got = Flatten(*m);
  // Four records give four resources, including the two that yield no gauges; nothing is merged or
  // dropped.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].attrs, (Plain::Map{{"telemetry.sdk.name", std::string(kMetricsSdkName)},
                                      {"telemetry.sdk.language", "cpp"},
                                      {"telemetry.sdk.version", "3.1"},
                                      {"cloud.provider", "azure"},
                                      {"azure.resource.id", "/SUBSCRIPTIONS/0000/VM1"}}));
  // The vectors compare in order, so this also fixes the sequence total, count, minimum, maximum,
  // average, whatever the order of the keys in the JSON.
  EXPECT_EQ(got[0].gauges, (std::vector<Gauge>{{"percentage_cpu_total", 10},
                                               {"percentage_cpu_count", 4},
                                               {"percentage_cpu_minimum", 1.5},
                                               {"percentage_cpu_maximum", 4},
                                               {"percentage_cpu_average", 2.5}}));
  // The null under "average" does not stop "Average" from giving 3.5, so the key is matched in any
  // case. The aggregates the record lacks give no gauge at all, not a gauge of zero.
  EXPECT_EQ(got[1].gauges, (std::vector<Gauge>{{"ingress_bytes_total", 7}, {"ingress_bytes_average", 3.5}}));
  EXPECT_TRUE(got[2].gauges.empty());  // the grain is not handled, the resource stays
  EXPECT_EQ(got[2].attrs.at("azure.resource.id"), Plain("R"));
  EXPECT_TRUE(got[3].gauges.empty());
  // An empty resourceId leaves the attribute out instead of storing an empty text.
  EXPECT_EQ(got[3].attrs.count("azure.resource.id"), 0u);
  EXPECT_EQ(core->WithMessage("Unhandled Time Grain")[0].Find("timegrain")->AsString(), "PT5M");
  EXPECT_EQ(core->WithMessage("Invalid Timestamp")[0].Find("time")->AsString(), "later");
  // Two records end without gauges, yet this message is expected once.
  EXPECT_EQ(core->WithMessage("Failed to append metric").size(), 1u);
  EXPECT_EQ(core->WithMessage("No ResourceID Set on Metrics!").size(), 1u);
  // The record's time, 10:15:00Z, is the end of the interval: 1709633700 s in nanoseconds. With
  // the 60 s checked in Flatten, the start is 10:14:00Z.
  const uint64_t ts = static_cast<uint64_t>(
      m->ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Gauge().DataPoints().At(0).Timestamp());
  EXPECT_EQ(ts, 1709633700000000000u);
}

// Each record gives at most one gauge, named after the metric without a suffix and computed as
// total / count.
TEST(AzureMetricsTest, AverageAggregation) {
  auto core = std::make_shared<ObserverCore>();
  ResourceMetricsUnmarshaler u{.logger = Logger(core), .aggregation = "average"};
  Result<tmetric::Metrics> m = u.UnmarshalMetrics(R"({"records":[
    {"total":10,"count":4,"time":"2024-03-05T10:15:00Z","metricName":"Percentage CPU","timeGrain":"PT1M","resourceId":"r"},
    {"total":0,"time":"2024-03-05T10:15:00Z","metricName":"Lonely","timeGrain":"PT1M","resourceId":"r"},
    {"Type":"AppMetrics","Name":"Requests","Sum":6,"ItemCount":3,"time":"2024-03-05T10:15:00Z"},
    {"Type":"AppMetrics","Name":"Empty","time":"2024-03-05T10:15:00Z"}]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<Resource> got = Flatten(*m);
  ASSERT_EQ(got.size(), 4u);
  // 10 / 4 = 2.5; the record carries no "average" of its own.
  EXPECT_EQ(got[0].gauges, (std::vector<Gauge>{{"percentage_cpu", 2.5}}));
  // The total of 0 is present and the count is not, so the record is skipped with a warning and
  // its resource stays.
  EXPECT_TRUE(got[1].gauges.empty());
  EXPECT_EQ(
      core->WithMessage("Metric record is missing total or count; skipping average")[0].Find("metricName")->AsString(),
      "Lonely");
  // Sum 6 / ItemCount 3 = 2.
  EXPECT_EQ(got[2].gauges, (std::vector<Gauge>{{"requests", 2}}));
  // An application record with neither Sum nor ItemCount is not skipped like the platform record
  // above: it gives a gauge of NaN, which is what 0.0 / 0.0 yields.
  EXPECT_EQ(got[3].gauges, (std::vector<Gauge>{{"empty", std::nan("")}}));
}

TEST(AzureMetricsTest, AppRecords) {
  ResourceMetricsUnmarshaler u;
  Result<tmetric::Metrics> m = u.UnmarshalMetrics(R"({"records":[{"Type":"AppMetrics","time":"2024-03-05T10:15:00Z",
    "resourceId":"/SUBSCRIPTIONS/0000/APP","AppRoleInstance":"web-0","AppRoleName":"shop","AppVersion":"1.0",
    "SDKVersion":"dotnet:2.21","ClientCountryOrRegion":"","ClientOS":"Linux","Name":"Queue Length",
    "Sum":5,"Min":1,"Max":4,"ItemCount":2,"Properties":{"service.name":"override","tier":"gold"}}]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<Resource> got = Flatten(*m);
  ASSERT_EQ(got.size(), 1u);
  // The whole map is compared, so an extra attribute fails too. The "service.name" of Properties
  // wins over the AppRoleName "shop", and the empty ClientCountryOrRegion is kept as an empty
  // "cloud.region", unlike an empty resourceId. The SDK version is the record's own, and no
  // telemetry.sdk.name is set.
  EXPECT_EQ(got[0].attrs, (Plain::Map{{"telemetry.sdk.version", "dotnet:2.21"},
                                      {"cloud.provider", "azure"},
                                      {"cloud.region", ""},
                                      {"service.instance.id", "web-0"},
                                      {"service.name", "override"},
                                      {"service.version", "1.0"},
                                      {"os.name", "Linux"},
                                      {"azure.resource.id", "/SUBSCRIPTIONS/0000/APP"},
                                      {"tier", "gold"}}));
  // Without an aggregation set, an application record gives four gauges and no average, though 5 /
  // 2 could be computed.
  EXPECT_EQ(got[0].gauges, (std::vector<Gauge>{{"queue_length_total", 5},
                                               {"queue_length_count", 2},
                                               {"queue_length_minimum", 1},
                                               {"queue_length_maximum", 4}}));
}

TEST(AzureMetricsTest, UndecodableEvents) {
  // Each body is JSON of a wrong shape: a list on top, "records" as an object, or a field of the
  // wrong type. Types are strict, so the text "10" is not read as the number 10, and one such
  // field fails the whole event.
  for (std::string_view bad :
       {"[]", "{\"records\":{}}", R"({"records":[{"total":"10"}]})", R"({"records":[{"metricName":5}]})",
        R"({"records":[{"Type":"AppMetrics","Properties":{"a":1}}]})",
        R"({"records":[{"Type":"AppMetrics","Sum":"1"}]})", R"({"records":[{"Type":1}]})"}) {
    SCOPED_TRACE(bad);
    ResourceMetricsUnmarshaler u;
    EXPECT_FALSE(u.UnmarshalMetrics(bad).ok());
  }
  // An empty body, a document without "records" and an empty list are no errors; they give metrics
  // without resources.
  for (std::string_view empty : {"", "{}", R"({"records":[]})"}) {
    ResourceMetricsUnmarshaler u;
    Result<tmetric::Metrics> m = u.UnmarshalMetrics(empty);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->ResourceMetrics().Len(), 0);
  }
}

}  // namespace
}  // namespace quarnel::azure
