// The scraper controller: turns scrapers into a receiver. It makes the
// scrapers from their factories, wraps each so that every scrape is traced,
// logged ("Error scraping metrics" / "Error scraping logs") and counted,
// runs one task that waits initial_delay, then runs a cycle at once and one
// per collection_interval (missed ticks are dropped, cycles never overlap),
// merges the scrapers' data into one batch per cycle and hands it to the
// next consumer from that task, also when it is empty. A scraper that fails
// outright loses its data for the cycle; a partial failure keeps it. A
// scrape that cannot allocate memory fails outright with ErrOutOfMemory.
//
// Each cycle's context ends at its deadline, `timeout` after its start or,
// with no timeout, one collection_interval after it, and is cancelled by
// Shutdown, or before it when the service begins to stop
// (component::StopListener), so that many controllers' scrapes end
// together rather than one after another. Shutdown waits for the running cycle no longer than its
// deadline: a scraper that ignores its context is left to return on its
// own, with a warning naming it ("Scraper did not return by its deadline;
// shutting down without waiting for it"); what it then returns is dropped.
//
// Instruments of the wrappers (meter "quarnel/scraperhelper", attributes
// receiver and scraper; declared in metadata.py): tessark_scraper_errored_log_records,
// tessark_scraper_errored_metric_points, tessark_scraper_scraped_log_records,
// tessark_scraper_scraped_metric_points. Spans "scraper/<type>/ScrapeMetrics"
// or ".../ScrapeLogs".
//
// Validation texts: "\"collection_interval\": requires positive value",
// "\"timeout\": requires positive value", joined by "; ".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "cfgmap/conf.h"
#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "internal/memorylimiter/ticker.h"
#include "scraper/scraper.h"

namespace quarnel::scraperhelper {

inline constexpr std::string_view kScopeName = "quarnel/scraperhelper";

struct ControllerConfig {
  cfgmap::Duration collection_interval{std::chrono::seconds(60)};
  cfgmap::Duration initial_delay{std::chrono::seconds(1)};
  cfgmap::Duration timeout{};

  Error Validate() const;
  static cfgmap::FieldList<ControllerConfig> Fields();
};

ControllerConfig DefaultControllerConfig();

// The sentinel that the validation errors wrap: "requires positive value".
const Error& ErrNonPositiveInterval();

// The error of a scrape that failed to allocate memory: "scrape ran out of
// memory". The scrape fails outright (its data is dropped, the failure is
// logged and counted as any other); the process and the schedule go on.
const Error& ErrOutOfMemory();

struct FactoryWithConfig {
  std::shared_ptr<scraper::Factory> f;
  component::ConfigPtr cfg;
};

FactoryWithConfig AddFactoryWithConfig(std::shared_ptr<scraper::Factory> f, component::ConfigPtr cfg);
// A ready-made scraper, under a factory of the given type (stability alpha
// unless given).
FactoryWithConfig AddMetricsScraper(component::Type type, std::shared_ptr<scraper::Metrics> s);
FactoryWithConfig AddLogsScraper(component::Type type, std::shared_ptr<scraper::Logs> s,
                                 component::StabilityLevel stability = component::StabilityLevel::Alpha);

struct ControllerOptions {
  std::vector<FactoryWithConfig> factories_with_config{};
  // The tick source of the controller task (default: a real ticker).
  std::function<std::unique_ptr<memorylimiter::Ticker>(std::chrono::nanoseconds)> new_ticker{};
};

// The scraper settings: the factory's type with no name, the receiver's
// telemetry with a logger carrying the field scraper, the receiver's build.
scraper::Settings GetSettings(const component::Type& type, const component::CreateSettings& receiver);

Result<std::shared_ptr<component::Component>> NewMetricsController(const ControllerConfig& cfg,
                                                                   const component::CreateSettings& set,
                                                                   consumer::ConsumerPtr<tmetric::Metrics> next,
                                                                   const ControllerOptions& opts = {});
Result<std::shared_ptr<component::Component>> NewLogsController(const ControllerConfig& cfg,
                                                                const component::CreateSettings& set,
                                                                consumer::ConsumerPtr<tlog::Logs> next,
                                                                const ControllerOptions& opts = {});

}  // namespace quarnel::scraperhelper
