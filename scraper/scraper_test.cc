/*
 * Tests that factories and scrapers built from functions pass calls, arguments and errors through
 * unaltered, and that what was left out is handled: an absent signal, default configuration,
 * scrape function, start or shutdown hook, or emit option. The tests use small lambdas that record
 * what they were given or return a known error, which is then looked for at the other end.
 */
#include "scraper/scraper.h"

#include <gtest/gtest.h>

namespace quarnel::scraper {
namespace {

struct DiskConfig {
  int64_t depth = 0;
  static cfgmap::FieldList<DiskConfig> Fields() { return {cfgmap::Field("depth", &DiskConfig::depth)}; }
};

// Leaves `err` at its default, so the scrape counts as successful with an empty batch.
Scraped<tmetric::Metrics> EmptyMetrics(const Context&) { return {tmetric::NewMetrics()}; }

TEST(ScraperTest, FactoryOffersOnlyTheSignalsItWasGiven) {
  auto made = NewMetrics(EmptyMetrics).value();
  component::ConfigPtr seen;
  // The empty second argument means no default-configuration function, hence the null
  // configuration expected below. Only the metrics slot is filled, so logs must be refused.
  auto f = NewFactory(component::MustNewType("disk"), {},
                      {.metrics = {[&](const Context&, const Settings&,
                                       const component::ConfigPtr& cfg) -> Result<std::shared_ptr<Metrics>> {
                                     seen = cfg;
                                     return made;
                                   },
                                   component::StabilityLevel::Beta}});
  EXPECT_EQ(f->Type().String(), "disk");
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Undefined);
  EXPECT_EQ(f->CreateDefaultConfig(), nullptr);
  auto cfg = component::NewConfig(DiskConfig{});
  auto metrics = f->CreateMetrics(Context::Background(), {}, cfg);
  ASSERT_TRUE(metrics.ok());
  // Compares pointers: the factory hands back the very scraper its function returned, not a
  // wrapper around it.
  EXPECT_EQ(*metrics, made);
  EXPECT_EQ(seen, cfg);  // passed on unchanged
  auto logs = f->CreateLogs(Context::Background(), {}, cfg);
  ASSERT_FALSE(logs.ok());
  EXPECT_EQ(logs.error().Message(), "telemetry type is not supported");
}

TEST(ScraperTest, ScrapersFromFunctions) {
  // A start hook does not make up for the missing scrape function.
  auto missing = NewMetrics(
      nullptr, {.start = {[](const Context&, const std::shared_ptr<component::Host>&) { return Error(); }}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "nil scrape func");
  auto missing_logs = NewLogs(nullptr);
  ASSERT_FALSE(missing_logs.ok());
  EXPECT_EQ(missing_logs.error().Message(), "nil scrape func");

  auto plain = NewMetrics(EmptyMetrics).value();
  // Hooks that were not supplied succeed, and a null host is accepted because nothing here reads
  // it.
  EXPECT_TRUE(plain->Start(Context::Background(), nullptr).ok());
  EXPECT_TRUE(plain->Shutdown(Context::Background()).ok());
  plain->SetEmit([](const Context&, tmetric::Metrics) { return Error(); });  // ignored

  // The emit function reaches the option that takes it.
  EmitMetricsFunc taken;
  auto parts = NewMetrics(EmptyMetrics, {.set_emit = [&](EmitMetricsFunc emit) { taken = std::move(emit); }}).value();
  // Reports an error for a part without resource metrics. The call through `taken` below passes an
  // empty batch, so getting "empty part" back shows that this very function was handed over.
  parts->SetEmit([](const Context&, tmetric::Metrics m) {
    return m.ResourceMetrics().Len() == 0 ? Error::New("empty part") : Error();
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken(Context::Background(), tmetric::NewMetrics()).Message(), "empty part");

  // Three different errors, so a call forwarded to the wrong function would show.
  const Error start_err = Error::New("no device");
  const Error stop_err = Error::New("busy");
  const Error scrape_err = Error::New("partial read");
  auto logs = NewLogs(
                  [&](const Context&) {
                    return Scraped<tlog::Logs>{tlog::NewLogs(), scrape_err};
                  },
                  {.start = {[&](const Context&, const std::shared_ptr<component::Host>&) { return start_err; }},
                   .shutdown = {[&](const Context&) { return stop_err; }}})
                  .value();
  EXPECT_TRUE(logs->Start(Context::Background(), nullptr) == start_err);
  // A scrape's error travels in the result beside the batch, where `Start` and `Shutdown` return
  // theirs directly.
  EXPECT_TRUE(logs->ScrapeLogs(Context::Background()).err == scrape_err);
  EXPECT_TRUE(logs->Shutdown(Context::Background()) == stop_err);
}

}  // namespace
}  // namespace quarnel::scraper
