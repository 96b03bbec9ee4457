/*
 * Builds the metrics receiver by wrapping a MetricsReceiver in a scraper and handing that to a
 * scrape controller, which is the component returned. A failure at either step, or a configuration
 * of another type, comes back as an error. The collection settings go to the controller, while
 * scraping works from the receiver's own copy of the configuration.
 */
#include "receiver/dockerstatsreceiver/factory.h"

#include "receiver/dockerstatsreceiver/receiver.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::dockerstatsreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a Docker stats receiver configuration");
  auto r = std::make_shared<MetricsReceiver>(*c, set);
  // The callbacks share ownership of r, which therefore lives as long as one of them is held.
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [r](const Context& ctx) { return r->Scrape(ctx); },
      {.start = {[r](const Context& ctx, const std::shared_ptr<component::Host>&) { return r->Start(ctx); }},
       .shutdown = {[r](const Context&) { return r->Shutdown(); }}});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewMetricsController(c->controller, set,
                                                                                          std::move(next), opts);
  if (!ctl.ok()) return ctl.error();
  return *ctl;
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  // Config{} carries the defaults in its member initializers, among them a 10s interval and a 5s
  // timeout.
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Alpha}});
}

}  // namespace quarnel::dockerstatsreceiver
