/*
 * Builds the receiver factory out of two closures, one for metrics and one for logs, that share a
 * captured client maker. Each closure checks the configuration's type, picks the client maker,
 * builds its scrapers and registers them in controller options. The controller then gets those
 * options, the controller settings from the configuration and the next consumer. A failure in the
 * first steps returns an error before a controller is requested.
 */
#include "receiver/mongodbreceiver/factory.h"

#include "receiver/mongodbreceiver/config.h"
#include "receiver/mongodbreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mongodbreceiver {

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts) {
  // Copied because the closures outlive this call, while opts may be a temporary made from the
  // default argument.
  ClientFactory new_client = opts.new_client;
  auto create = [new_client](
                    const Context&, const component::CreateSettings& set, const component::ConfigPtr& cfg,
                    consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<component::Component>> {
    const Config* c = component::RecordOf<Config>(cfg);
    if (c == nullptr) return Error::New("configuration is not a MongoDB receiver configuration");
    // The fallback is chosen here and not in NewFactory because it needs the logger, which arrives
    // only with the create settings.
    ClientFactory make = new_client ? new_client : NewMongoClientFactory(set.telemetry.logger);
    Result<std::shared_ptr<scraper::Metrics>> s = NewMetricsScraper(
        *c, std::move(make), scraperhelper::GetSettings(component::MustNewType(metadata::kType), set));
    if (!s.ok()) return s.error();
    scraperhelper::ControllerOptions o;
    o.factories_with_config.push_back(
        scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
    return scraperhelper::NewMetricsController(c->controller, set, std::move(next), o);
  };
  auto create_logs = [new_client](
                         const Context&, const component::CreateSettings& set, const component::ConfigPtr& cfg,
                         consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<component::Component>> {
    const Config* c = component::RecordOf<Config>(cfg);
    if (c == nullptr) return Error::New("configuration is not a MongoDB receiver configuration");
    ClientFactory make = new_client ? new_client : NewMongoClientFactory(set.telemetry.logger);
    Result<std::vector<std::shared_ptr<scraper::Logs>>> scrapers = NewLogsScrapers(
        *c, make, scraperhelper::GetSettings(component::MustNewType(metadata::kType), set));
    if (!scrapers.ok()) return scrapers.error();
    scraperhelper::ControllerOptions o;
    // An empty list adds nothing to the options, and the controller is still requested.
    for (std::shared_ptr<scraper::Logs>& s : *scrapers) {
      // A ready-made scraper under the receiver's type.
      auto f = scraper::NewFactory(
          component::MustNewType(metadata::kType), {},
          {.logs = {[s](const Context&, const scraper::Settings&,
                        const component::ConfigPtr&) -> Result<std::shared_ptr<scraper::Logs>> { return s; },
                    component::StabilityLevel::Development}});
      // The closure captures its own shared_ptr, so the scraper outlives the loop and the vector,
      // and each call returns that same instance. It ignores its configuration argument, which is
      // why nullptr is enough here.
      o.factories_with_config.push_back(scraperhelper::AddFactoryWithConfig(std::move(f), nullptr));
    }
    return scraperhelper::NewLogsController(c->controller, set, std::move(next), o);
  };
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {create, component::StabilityLevel::Beta},
                                .logs = {create_logs, component::StabilityLevel::Development}});
}

}  // namespace quarnel::mongodbreceiver
