// The scraper against a real nginx on loopback, loaded by curl: the
// recorded counters against the page fetched by curl just before and just
// after; and a server stopped and started again (QUARNEL_WEB_RESTARTS
// rounds, 2 by default).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "receiver/nginxreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"
#include "tests/testservers/nginx.h"
#include "tests/testservers/start.h"

namespace quarnel::nginxreceiver {
namespace {

// Stop-and-start rounds: QUARNEL_WEB_RESTARTS, 2 by default (many by hand).
int Rounds() {
  // Text that is not a number gives 0 from atoi, and then the loop over the rounds does not run at
  // all.
  const char* n = std::getenv("QUARNEL_WEB_RESTARTS");
  return n != nullptr ? std::atoi(n) : 2;
}

// Returns the body, or an empty string when curl cannot be run or gets no answer. An empty page
// does not parse, so such a failure surfaces in the caller's check of ParseStubStatus.
std::string Curl(const std::string& url) {
  std::string out;
  FILE* p = ::popen(("curl -s --max-time 5 '" + url + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Maps the metric name, with the state in braces if there is one, to the value, as in
// "nginx.connections_current{active}". Only the first scope of each resource is read, and a
// repeated key would keep the last value.
std::map<std::string, int64_t> Values(const tmetric::Metrics& md) {
  std::map<std::string, int64_t> out;
  for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
    tmetric::MetricSlice ms = md.ResourceMetrics().At(i).ScopeMetrics().At(0).Metrics();
    for (int k = 0; k < ms.Len(); ++k) {
      tmetric::NumberDataPointSlice dps = ms.At(k).Sum().DataPoints();
      for (int p = 0; p < dps.Len(); ++p) {
        auto [state, has] = dps.At(p).Attributes().Get("state");
        out[std::string(ms.At(k).Name()) + (has ? "{" + std::string(state.Str()) + "}" : "")] = dps.At(p).IntValue();
      }
    }
  }
  return out;
}

TEST(NginxServerTest, CountersAgainstThePage) {
  auto nginx = testservers::StartOrFail<testservers::Nginx>();
  if (!nginx) GTEST_SKIP() << testservers::Nginx::SkipReason();
  const std::string base = "http://127.0.0.1:" + std::to_string(nginx->Port());
  // Gives the counters something to count. It does not matter whether the pages exist, since nginx
  // counts the request either way.
  for (int i = 0; i < 20; ++i) Curl(base + "/page-" + std::to_string(i));
  Config cfg;
  cfg.client.endpoint = nginx->StatusURL();
  Scraper s(cfg, {});
  ASSERT_FALSE(s.Start(Context::Background(), nullptr));
  // The order matters: the scrape lies between two fetches by curl, so counters that only grow
  // must lie between the two pages' numbers.
  Result<StubStatus> before = ParseStubStatus(Curl(nginx->StatusURL()));
  scraper::Scraped<tmetric::Metrics> got = s.Scrape(Context::Background());
  Result<StubStatus> after = ParseStubStatus(Curl(nginx->StatusURL()));
  ASSERT_TRUE(before.ok() && after.ok());
  ASSERT_FALSE(got.err) << got.err.Message();
  const std::map<std::string, int64_t> v = Values(got.data);
  // The status page counts the request that fetches it. If the first curl reads 21, the scrape
  // reads at least 22 and the second curl at least 23, hence the + 1 here and the - 1 below.
  EXPECT_GE(v.at("nginx.requests"), before->requests + 1);
  EXPECT_LE(v.at("nginx.requests"), after->requests - 1);
  // The 20 pages and the first status fetch alone make 21.
  EXPECT_GE(v.at("nginx.requests"), 21);
  EXPECT_GE(v.at("nginx.connections_accepted"), before->accepted);
  EXPECT_LE(v.at("nginx.connections_accepted"), after->accepted);
  EXPECT_GE(v.at("nginx.connections_handled"), before->handled);
  EXPECT_LE(v.at("nginx.connections_handled"), after->handled);
  EXPECT_GE(v.at("nginx.connections_current{active}"), 1);  // the scrape's own connection
  // The connection that nginx is answering counts as writing, and the scrape is such a connection.
  EXPECT_GE(v.at("nginx.connections_current{writing}"), 1);
  // These two may well be 0 on a quiet server, so only their presence is checked.
  EXPECT_EQ(v.count("nginx.connections_current{reading}"), 1u);
  EXPECT_EQ(v.count("nginx.connections_current{waiting}"), 1u);
}

TEST(NginxServerTest, AStoppedServerFailsTheScrapeUntilItIsBack) {
  auto nginx = testservers::StartOrFail<testservers::Nginx>();
  if (!nginx) GTEST_SKIP() << testservers::Nginx::SkipReason();
  Config cfg;
  cfg.client.endpoint = nginx->StatusURL();
  Scraper s(cfg, {});
  ASSERT_FALSE(s.Start(Context::Background(), nullptr));
  // One Scraper lives through all rounds without a second Start, so it has to recover by itself.
  for (int round = 0; round < Rounds(); ++round) {
    EXPECT_FALSE(s.Scrape(Context::Background()).err);
    nginx->Stop();
    scraper::Scraped<tmetric::Metrics> down = s.Scrape(Context::Background());
    ASSERT_TRUE(down.err);
    EXPECT_TRUE(down.err.Message().starts_with("failed to get " + cfg.client.endpoint + ": ")) << down.err.Message();
    ASSERT_TRUE(nginx->Restart());
    // The Scraper still uses the endpoint it was built with, so the restarted server must answer
    // on the same port.
    scraper::Scraped<tmetric::Metrics> back = s.Scrape(Context::Background());
    EXPECT_FALSE(back.err) << back.err.Message();
    EXPECT_EQ(Values(back.data).size(), 7u);
  }
  // The server is up again after the last round, so this scrape gets a real reply and fails on its
  // status, not on the connection.
  cfg.client.endpoint = "http://127.0.0.1:" + std::to_string(nginx->Port()) + "/elsewhere";
  Scraper wrong(cfg, {});
  ASSERT_FALSE(wrong.Start(Context::Background(), nullptr));
  EXPECT_EQ(wrong.Scrape(Context::Background()).err.Message(), "expected 200 response, got 404");
}

}  // namespace
}  // namespace quarnel::nginxreceiver
