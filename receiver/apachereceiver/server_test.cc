// The scraper against a real Apache HTTP server on loopback, loaded by curl:
// the recorded values against the status page fetched by curl just before
// and just after, under each setting of the naming gates; and a server
// stopped and started again (QUARNEL_WEB_RESTARTS rounds, 2 by default).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "featuregate/registry.h"
#include "receiver/apachereceiver/scraper.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/apache.h"
#include "tests/testservers/start.h"

namespace quarnel::apachereceiver {
namespace {

// Stop-and-start rounds: QUARNEL_WEB_RESTARTS, 2 by default (many by hand).
int Rounds() {
  // An unset variable gives 2 rounds. Text that atoi reads as 0 gives none, and the restart loop
  // is then skipped.
  const char* n = std::getenv("QUARNEL_WEB_RESTARTS");
  return n != nullptr ? std::atoi(n) : 2;
}

// Runs curl through the shell and collects its standard output. With -s and no look at the exit
// status, a failed fetch shows up only as an empty or short string, so callers notice it through
// the keys missing from the parsed page.
std::string Curl(const std::string& url) {
  std::string out;
  FILE* p = ::popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  // fread returns 0 at end of output or on error, which ends the loop; a short last chunk is
  // appended by its actual length.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Values by "name{attr=value}..."
std::map<std::string, double> Values(const tmetric::Metrics& md) {
  // Points from all resources and scopes land in one flat map, so two points with the same name
  // and attributes would leave only the later value.
  std::map<std::string, double> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    for (int j = 0; j < md.ResourceMetrics().At(i).ScopeMetrics().Len(); ++j) {
      tmetric::MetricSlice ms = md.ResourceMetrics().At(i).ScopeMetrics().At(j).Metrics();
      for (int k = 0; k < ms.Len(); ++k) {
        tmetric::Metric m = ms.At(k);
        // Anything that is not a sum is read as a gauge.
        tmetric::NumberDataPointSlice dps = m.Type() == tmetric::MetricTypeSum ? m.Sum().DataPoints()
                                                                               : m.Gauge().DataPoints();
        for (int p = 0; p < dps.Len(); ++p) {
          std::string key = std::string(m.Name());
          dps.At(p).Attributes().Range([&](std::string_view k2, const tcommon::Value& v) {
            // Attributes are appended in the order Range visits them, so the keys looked up in the
            // test depend on that order: level before mode gives
            // "apache.cpu.time{level=self}{mode=user}".
            key += "{" + std::string(k2) + "=" + v.AsString() + "}";
            return true;
          });
          out[key] = dps.At(p).ValueType() == tmetric::NumberDataPointValueTypeInt
                         ? static_cast<double>(dps.At(p).IntValue())
                         : dps.At(p).DoubleValue();
        }
      }
    }
  }
  return out;
}

double Num(const std::map<std::string, std::string, std::less<>>& page, const std::string& key) {
  auto it = page.find(key);
  EXPECT_NE(it, page.end()) << key;
  // A missing key has already failed the test above; -1 merely lets the remaining comparisons run
  // instead of dereferencing end().
  return it == page.end() ? -1 : std::stod(it->second);
}

TEST(ApacheServerTest, ValuesAgainstThePageUnderEachGateSetting) {
  auto httpd = testservers::StartOrFail<testservers::Apache>();
  if (!httpd) GTEST_SKIP() << testservers::Apache::SkipReason();
  const std::string base = "http://127.0.0.1:" + std::to_string(httpd->Port());
  for (int i = 0; i < 20; ++i) Curl(base + "/page-" + std::to_string(i));  // 404s, counted as accesses
  metadata::RegisterGates();
  struct Case {
    bool disable_old, enable_new;
  };
  // The gates are global, so each case sets both before building its own scraper. The middle case
  // has old and new names reported side by side.
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << "disable_old=" << c.disable_old << " enable_new=" << c.enable_new);
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(metadata::kDisableOldFormatMetricsGateID, c.disable_old));
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(metadata::kEnableNewFormatMetricsGateID, c.enable_new));
    Config cfg;
    cfg.client.endpoint = httpd->StatusURL();
    Scraper s(cfg, *ParseResourceAttributes(cfg.client.endpoint), {});
    ASSERT_FALSE(s.Start(Context::Background(), nullptr));
    // The page is fetched on both sides of the scrape because the counters keep growing: the
    // scraped value can't be pinned exactly, but it must lie between the two readings.
    const auto before = ParseStats(Curl(httpd->StatusURL()));
    scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
    const auto after = ParseStats(Curl(httpd->StatusURL()));
    ASSERT_FALSE(got.err) << got.err.Message();
    const std::map<std::string, double> v = Values(got.data);
    // The ASSERT inside returns from this lambda only, so a missing metric does not stop the
    // checks after it.
    auto between = [&](const std::string& metric, const std::string& key, double scale = 1) {
      auto it = v.find(metric);
      ASSERT_NE(it, v.end()) << metric;
      EXPECT_GE(it->second, Num(before, key) * scale) << metric;
      EXPECT_LE(it->second, Num(after, key) * scale) << metric;
    };
    between("apache.uptime", "ServerUptimeSeconds");
    // The page counts kilobytes and the metric bytes: readings of 3 and 4 allow 3072 to 4096.
    between("apache.traffic", "Total kBytes", 1024);
    between("apache.request.time", "Total Duration");
    between(c.disable_old ? "apache.request.count" : "apache.requests", "Total Accesses");
    // The 20 requests made before the loop set this floor.
    EXPECT_GE(v.at(c.disable_old ? "apache.request.count" : "apache.requests"), 20);
    // The scoreboard holds one character per worker slot, so its length is the limit.
    EXPECT_EQ(v.at("apache.worker.limit"), static_cast<double>(after.at("Scoreboard").size()));
    const std::string busy = c.disable_old ? "apache.worker.active" : "apache.workers{state=busy}";
    EXPECT_GE(v.at(busy), 1);  // the scrape's own request
    EXPECT_EQ(v.count("apache.scoreboard{state=waiting}"), c.disable_old ? 0u : 1u);
    EXPECT_EQ(v.count("apache.worker.status{apache.worker.state=waiting}"), c.enable_new ? 1u : 0u);
    EXPECT_EQ(v.count("apache.cpu.time{level=self}{mode=user}"), c.disable_old ? 0u : 1u);
    EXPECT_EQ(v.count("apache.cpu.time{apache.process.level=self}{cpu.mode=user}"), c.enable_new ? 1u : 0u);
    EXPECT_EQ(v.count("apache.connections.async{connection_state=keepalive}"), c.disable_old ? 0u : 1u);
    EXPECT_EQ(v.count("apache.connection.status{apache.connection.state=keepalive}"), c.enable_new ? 1u : 0u);
    // The states of one scoreboard metric add up to the number of slots. With a limit of 150, the
    // sum is 150 when one naming is on and 300 when both are.
    double board = 0;
    for (const auto& [k, n] : v)
      board += k.starts_with("apache.scoreboard{") || k.starts_with("apache.worker.status{") ? n : 0;
    EXPECT_EQ(board, (c.disable_old || !c.enable_new ? 1 : 2) * v.at("apache.worker.limit"));
  }
  (void)featuregate::GlobalRegistry().Set(metadata::kDisableOldFormatMetricsGateID, false);
  (void)featuregate::GlobalRegistry().Set(metadata::kEnableNewFormatMetricsGateID, false);
}

TEST(ApacheServerTest, AStoppedServerFailsTheScrapeUntilItIsBack) {
  auto httpd = testservers::StartOrFail<testservers::Apache>();
  if (!httpd) GTEST_SKIP() << testservers::Apache::SkipReason();
  Config cfg;
  cfg.client.endpoint = httpd->StatusURL();
  // One scraper, started once, serves all rounds, so it has to recover by itself after the server
  // returns.
  Scraper s(cfg, *ParseResourceAttributes(cfg.client.endpoint), {});
  ASSERT_FALSE(s.Start(Context::Background(), nullptr));
  for (int round = 0; round < Rounds(); ++round) {
    EXPECT_FALSE(s.Scrape(Context::Background()).err);
    httpd->Stop();
    scraper::Scraped<tmetric::Metrics> down = s.Scrape(Context::Background());
    ASSERT_TRUE(down.err);
    // A failed scrape hands back no resource at all, not a partly filled one.
    EXPECT_EQ(down.data.ResourceMetrics().Len(), 0);
    ASSERT_TRUE(httpd->Restart());
    scraper::Scraped<tmetric::Metrics> back = s.Scrape(Context::Background());
    EXPECT_FALSE(back.err) << back.err.Message();
    EXPECT_EQ(back.data.ResourceMetrics().Len(), 1);
  }
}

}  // namespace
}  // namespace quarnel::apachereceiver
