/*
 * Exercises the discovery counts three ways: by calling the recorders directly, by making an HTTP
 * mechanism that never runs, and by driving a real manager on its own thread. Readings go through
 * SampleValue and SummaryOf, which take a fresh snapshot and compare labels as ordered lists, so
 * label order matters and a missing series is nullopt, not 0. The manager test depends on its
 * order: the sync channel is left unread to force a delayed update, then drained, and the updates
 * popped are matched against the count of those sent.
 */
#include "internal/promengine/discovery/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/discovery/testing/metrics.h"

namespace quarnel::promengine::discovery {
namespace {

using namespace std::chrono_literals;
using sdtest::EventuallyTrue;
using sdtest::SampleValue;
using sdtest::SummaryOf;

TEST(DiscoveryMetricsTest, SummaryQuantilesAreExactOverTheLatestObservations) {
  struct Case {
    std::string name;
    int observations;  // 1ms, 2ms, ... in this order
    double sum;
    // Nearest-rank values: of 100 scans the 0.9 quantile is the 90th, 90ms. Of the kept 501ms to
    // 1000ms it is the 450th, 950ms, while the sum still covers 1 to 1000: 500500ms, or 500.5s.
    std::vector<double> quantiles;  // 0.5, 0.9, 0.99; NaN: none
  } cases[] = {
      {"none", 0, 0, {NAN, NAN, NAN}},
      {"one", 1, 0.001, {0.001, 0.001, 0.001}},
      {"a hundred", 100, 5.05, {0.050, 0.090, 0.099}},
      // Only the latest 500 (501ms to 1000ms) make the quantiles; the sum
      // and count keep every one.
      {"more than kept", 1000, 500.5, {0.750, 0.950, 0.995}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics m;
    for (int i = 1; i <= c.observations; ++i) m.FileScanned(std::chrono::milliseconds(i));
    std::optional<MetricSummary> s = SummaryOf(m, "prometheus_sd_file_scan_duration_seconds");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, static_cast<uint64_t>(c.observations));
    // Looser than the bound on quantiles below: a sum gathers rounding over up to 1000 additions,
    // whereas a quantile is a single observation.
    EXPECT_NEAR(s->sum, c.sum, 1e-9);
    ASSERT_EQ(s->quantiles.size(), 3u);
    const double qs[] = {0.5, 0.9, 0.99};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(s->quantiles[i].first, qs[i]);
      // NaN is unequal to everything, itself included, so the empty window needs a check of its
      // own.
      if (std::isnan(c.quantiles[i])) {
        EXPECT_TRUE(std::isnan(s->quantiles[i].second)) << s->quantiles[i].second;
      } else {
        EXPECT_NEAR(s->quantiles[i].second, c.quantiles[i], 1e-12) << qs[i];
      }
    }
  }
}

TEST(DiscoveryMetricsTest, RefreshSeriesExistPerMechanismAndKubernetesSeriesFromTheStart) {
  auto shared = std::make_shared<Metrics>();
  Metrics& m = *shared;
  // Tests for presence, not value: a series at 0 would be an engaged optional and fail here.
  EXPECT_FALSE(SampleValue(m, "prometheus_sd_refresh_failures_total", {{"mechanism", "http"}}));
  // Made, not run yet.
  auto d = NewHTTP({.url = "http://sd/x"}, nullptr, {.metrics = shared});
  // Comparing the optional with 0 also fails on nullopt, so this proves that making the mechanism
  // created the series.
  EXPECT_EQ(SampleValue(m, "prometheus_sd_refresh_failures_total", {{"mechanism", "http"}}), 0);
  ASSERT_TRUE(SummaryOf(m, "prometheus_sd_refresh_duration_seconds", {{"mechanism", "http"}}));
  // A failed refresh counts both as a failure and as a duration, hence 1 failure but 2
  // observations.
  m.Refreshed("http", 3ms, true);
  m.Refreshed("http", 1ms, false);
  EXPECT_EQ(SampleValue(m, "prometheus_sd_refresh_failures_total", {{"mechanism", "http"}}), 1);
  EXPECT_EQ(SummaryOf(m, "prometheus_sd_refresh_duration_seconds", {{"mechanism", "http"}})->count, 2u);
  for (const char* role : {"endpoints", "endpointslice", "ingress", "node", "pod", "service"}) {
    for (const char* event : {"add", "delete", "update"}) {
      EXPECT_EQ(SampleValue(m, "prometheus_sd_kubernetes_events_total", {{"role", role}, {"event", event}}), 0)
          << role << " " << event;
    }
  }
  m.KubernetesEvent("pod", "update");
  EXPECT_EQ(SampleValue(m, "prometheus_sd_kubernetes_events_total", {{"role", "pod"}, {"event", "update"}}), 1);
  EXPECT_EQ(SampleValue(m, "prometheus_sd_kubernetes_events_total", {{"role", "pod"}, {"event", "add"}}), 0);
}

TEST(DiscoveryMetricsTest, ManagerCountsUpdatesTargetsAndFailedConfigs) {
  auto metrics = std::make_shared<Metrics>("scrape");
  auto line = std::make_shared<sdtest::Pusher::Line>();
  auto [ctx, cancel] = Context::Background().WithCancel();
  Manager m(ctx, {.update_interval = 20ms,
                  .kubernetes = [line](const config::KubernetesSDConfig& k) -> Result<std::unique_ptr<Discoverer>> {
                    // Only job b asks for another role, so exactly one configuration fails.
                    if (k.role != "pod") return Error::New("refused");
                    return std::unique_ptr<Discoverer>(std::make_unique<sdtest::Pusher>(line));
                  },
                  .metrics = metrics});
  EXPECT_EQ(m.DiscoveryMetrics(), metrics);
  // Declared after the manager, so it is destroyed first and joins the thread even when an ASSERT
  // returns early.
  sdtest::RunningManager running(m, cancel);
  const TargetGroup one{.targets = {labels::Labels{{"__address__", "c:1"}}}};
  EXPECT_TRUE(m.ApplyConfig({{"a", Configs{.kubernetes_sd_configs = {{.role = "pod"}}}},
                             {"b", Configs{.kubernetes_sd_configs = {{.role = "bad"}}}},
                             {"c", Configs{.static_configs = {one}}}}));
  EXPECT_EQ(SampleValue(*metrics, "prometheus_sd_failed_configs", {{"name", "scrape"}}), 1);
  auto received = [&] { return SampleValue(*metrics, "prometheus_sd_received_updates_total", {{"name", "scrape"}}); };
  auto delayed = [&] { return SampleValue(*metrics, "prometheus_sd_updates_delayed_total", {{"name", "scrape"}}); };
  // Nobody reads: the first send fills the channel, and the one after the
  // next change finds it full.
  ASSERT_TRUE(line->Push(1));
  ASSERT_TRUE(EventuallyTrue([&] { return m.SyncCh().Size() == 1; }));
  ASSERT_TRUE(line->Push(5));
  // The delayed series does not exist until an update is delayed, so a missing one reads as 0.
  ASSERT_TRUE(EventuallyTrue([&] { return delayed().value_or(0) >= 1; }));
  ASSERT_TRUE(EventuallyTrue([&] { return received() == 3; }));  // two pushes, one static
  // Five update intervals, long enough for a wrongly repeated receipt to show.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received(), 3);

  size_t popped = 0;
  auto targets = [&](const std::string& job) {
    return SampleValue(*metrics, "prometheus_sd_discovered_targets", {{"config", job}, {"name", "scrape"}});
  };
  // Draining makes room for the held-back update; the gauge for a then follows the second push, 5
  // targets, not the first.
  ASSERT_TRUE(EventuallyTrue([&] {
    while (m.SyncCh().PopFor(10ms)) ++popped;
    return targets("a") == 5;
  }));
  // A job whose only mechanism failed is still configured, so it reads 0 rather than having no
  // series.
  EXPECT_EQ(targets("b"), 0);
  EXPECT_EQ(targets("c"), 1);

  // A new configuration: the failures are those of this one, and the jobs
  // that are gone have no series.
  const TargetGroup two{.targets = {labels::Labels{{"__address__", "a:1"}}, labels::Labels{{"__address__", "a:2"}}}};
  EXPECT_FALSE(m.ApplyConfig({{"a", Configs{.static_configs = {two}}}}));
  EXPECT_EQ(SampleValue(*metrics, "prometheus_sd_failed_configs", {{"name", "scrape"}}), 0);
  ASSERT_TRUE(EventuallyTrue([&] {
    while (m.SyncCh().PopFor(10ms)) ++popped;
    return targets("a") == 2;
  }));
  EXPECT_FALSE(targets("b"));
  EXPECT_FALSE(targets("c"));
  // The manager must have stopped before the last drain, or it could send after the final pop and
  // the totals would differ.
  running.Stop();
  while (m.SyncCh().Pop()) ++popped;
  EXPECT_EQ(SampleValue(*metrics, "prometheus_sd_updates_total", {{"name", "scrape"}}), static_cast<double>(popped));
}

}  // namespace
}  // namespace quarnel::promengine::discovery
