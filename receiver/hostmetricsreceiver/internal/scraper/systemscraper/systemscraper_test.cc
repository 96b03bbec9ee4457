/*
 * Checks the scraper twice: with fake Ops whose results the test controls, and with DefaultOps
 * against the running machine, where only a positive uptime can be expected. Both start the
 * scraper before scraping.
 */
#include "receiver/hostmetricsreceiver/internal/scraper/systemscraper/systemscraper.h"

#include <gtest/gtest.h>

#include "receiver/hostmetricsreceiver/internal/scraper/scrapertest.h"
#include "scraper/scrapererror/scrapererror.h"

namespace quarnel::systemscraper {
namespace {

using namespace hostmetricsreceiver::scrapertest;  // NOLINT(google-build-using-namespace)

TEST(SystemScraper, UptimeAsADoubleWithTheBootTimeAsStart) {
  uint64_t boot = 1000;
  Error err;
  // The lambdas capture boot and err by reference, so later assignments change what the same
  // scraper sees.
  Ops ops{.boot_time = [&boot](const Context&) -> Result<uint64_t> { return boot; },
          .uptime = [&err](const Context&) -> Result<uint64_t> {
            if (err) return err;
            return uint64_t{12345};
          },
          .now = [] { return uint64_t{5}; }};
  SystemScraper s(scraper::Settings{}, Config{}, ops);
  ASSERT_FALSE(s.Start(Context::Background()));
  boot = 2000;  // read once at start
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  tmetric::NumberDataPoint dp = Points(r.data, "system.uptime").At(0);
  EXPECT_EQ(dp.DoubleValue(), 12345.0);
  // The start is the boot time of 1000 s in nanoseconds; 2000 s here would mean it was read again
  // at the scrape.
  EXPECT_EQ(static_cast<uint64_t>(dp.StartTimestamp()), 1000'000'000'000u);
  err = Error::New("sysinfo: failed");
  r = s.Scrape(Context::Background());
  EXPECT_EQ(r.err.Message(), "sysinfo: failed");
  // A partial error would let a batch through; this one comes with no resources.
  EXPECT_FALSE(scrapererror::IsPartialScrapeError(r.err));
  EXPECT_EQ(r.data.ResourceMetrics().Len(), 0);
}

TEST(SystemScraper, ThisMachine) {
  SystemScraper s(scraper::Settings{}, Config{}, DefaultOps());
  ASSERT_FALSE(s.Start(Context::Background()));
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  ASSERT_FALSE(r.err);
  EXPECT_GT(Points(r.data, "system.uptime").At(0).DoubleValue(), 0);
}

}  // namespace
}  // namespace quarnel::systemscraper
