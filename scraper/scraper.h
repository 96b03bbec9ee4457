// The scraper contract: a scraper collects one batch of metrics or logs
// per call, and is made by a scraper factory. The controller
// (scraper/scraperhelper) calls Start, the scrape operation and Shutdown,
// never at the same time.
//
// Texts: "nil scrape func" for a scraper made without a function;
// "telemetry type is not supported" for a signal the factory lacks.
#pragma once

#include <functional>
#include <memory>

#include "component/component.h"
#include "component/config.h"
#include "component/identity.h"
#include "internal/base/error.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::scraper {

struct Settings {
  component::ID id{};
  component::TelemetrySettings telemetry{};
  component::BuildInfo build_info{};
};

// What one scrape returns: the batch and an error. With a partial scrape
// error (scrapererror) the batch is still to be used.
template <class B>
struct Scraped {
  B data;
  Error err{};
};

// Hands part of a scrape's data downstream while the scrape runs; gives the
// consumer's error.
using EmitMetricsFunc = std::function<Error(const Context&, tmetric::Metrics)>;

class Metrics : public component::Component {
 public:
  virtual Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) = 0;
  // Called by the controller before Start: a scraper whose data may be too
  // large to hold at once hands it on in parts through emit, during
  // ScrapeMetrics (on its task, with its context); the parts count as that
  // scrape's data and what the scrape returns follows them. Others ignore
  // it.
  virtual void SetEmit(EmitMetricsFunc emit) { (void)emit; }
};

class Logs : public component::Component {
 public:
  virtual Scraped<tlog::Logs> ScrapeLogs(const Context& ctx) = 0;
};

using ScrapeMetricsFunc = std::function<Scraped<tmetric::Metrics>(const Context&)>;
using ScrapeLogsFunc = std::function<Scraped<tlog::Logs>(const Context&)>;

struct Options {
  component::StartFunc start{};
  component::ShutdownFunc shutdown{};
  // A metrics scraper's SetEmit: takes the controller's emit function.
  std::function<void(EmitMetricsFunc)> set_emit{};
};

Result<std::shared_ptr<Metrics>> NewMetrics(ScrapeMetricsFunc fn, const Options& opts = {});
Result<std::shared_ptr<Logs>> NewLogs(ScrapeLogsFunc fn, const Options& opts = {});

using CreateMetricsFunc =
    std::function<Result<std::shared_ptr<Metrics>>(const Context&, const Settings&, const component::ConfigPtr&)>;
using CreateLogsFunc =
    std::function<Result<std::shared_ptr<Logs>>(const Context&, const Settings&, const component::ConfigPtr&)>;

class Factory : public component::Factory {
 public:
  virtual Result<std::shared_ptr<Logs>> CreateLogs(const Context& ctx, const Settings& set,
                                                   const component::ConfigPtr& cfg) const = 0;
  virtual Result<std::shared_ptr<Metrics>> CreateMetrics(const Context& ctx, const Settings& set,
                                                         const component::ConfigPtr& cfg) const = 0;
  virtual component::StabilityLevel LogsStability() const = 0;
  virtual component::StabilityLevel MetricsStability() const = 0;
};

struct FactoryOptions {
  struct MetricsSlot {
    CreateMetricsFunc fn{};
    component::StabilityLevel stability = component::StabilityLevel::Undefined;
  };
  struct LogsSlot {
    CreateLogsFunc fn{};
    component::StabilityLevel stability = component::StabilityLevel::Undefined;
  };
  MetricsSlot metrics{};
  LogsSlot logs{};
};

// A factory without a default-configuration function gives a null
// configuration.
std::shared_ptr<Factory> NewFactory(component::Type type, component::CreateDefaultConfigFunc cfg,
                                    const FactoryOptions& opts = {});

}  // namespace quarnel::scraper
