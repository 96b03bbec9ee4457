/*
 * Registers the receiver and wires up its metrics side. CreateMetrics checks that the
 * configuration has the right type, wraps the Start and Scrape of one Scraper in callbacks, and
 * hands them to a controller together with the next consumer. An error at any step is returned in
 * place of a component.
 */
#include "receiver/nginxreceiver/factory.h"

#include "receiver/nginxreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::nginxreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not an Nginx receiver configuration");
  // Both lambdas below hold this pointer by value, so they share one Scraper and keep it alive:
  // the client that Start builds is the one Scrape uses.
  auto s = std::make_shared<Scraper>(*c, set);
  Result<std::shared_ptr<scraper::Metrics>> sc = scraper::NewMetrics(
      [s](const Context& ctx) { return s->Scrape(ctx); },
      {.start = {
           [s](const Context& ctx, const std::shared_ptr<component::Host>& host) { return s->Start(ctx, host); }}});
  if (!sc.ok()) return sc.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*sc)));
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewMetricsController(c->controller, set,
                                                                                          std::move(next), opts);
  if (!ctl.ok()) return ctl.error();
  return *ctl;
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::nginxreceiver
