#include "receiver/mysqlreceiver/factory.h"

#include "receiver/mysqlreceiver/config.h"
#include "receiver/mysqlreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::mysqlreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a MySQL receiver configuration");
  Result<MySQLConfig> base = BuildMySQLConfig(*c, set.id);
  if (!base.ok()) return base.error();
  Result<std::unique_ptr<MySQLScraper>> made = MySQLScraper::New(
      *c, NewClientFactory(std::move(*base), c->statement_events), set);
  if (!made.ok()) return made.error();
  std::shared_ptr<MySQLScraper> p = std::move(*made);
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [p](const Context& ctx) { return p->Scrape(ctx); },
      {.start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
       .shutdown = {[p](const Context&) { return p->Shutdown(); }}});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::mysqlreceiver
