/*
 * Builds the receiver from its configuration: CreateMetrics checks the record and the naming
 * gates, makes a Scraper, wraps its Start and Scrape as callbacks and hands them to a scraping
 * controller that feeds the next consumer. Each failing step returns its error at once, so no
 * later part is made.
 */
#include "receiver/apachereceiver/factory.h"

#include "featuregate/registry.h"
#include "receiver/apachereceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::apachereceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not an Apache receiver configuration");
  // Old names off with new names off would leave metrics such as the request count with no name at
  // all, so this pair is refused; the other three pairs pass.
  if (metadata::DisableOldFormatMetricsGate().IsEnabled() && !metadata::EnableNewFormatMetricsGate().IsEnabled()) {
    return Error::New(
        "the receiver.apache.disableOldFormatMetrics feature gate requires receiver.apache.enableNewFormatMetrics "
        "to also be enabled");
  }
  Result<ServerAddress> server = ParseResourceAttributes(c->client.endpoint);
  if (!server.ok()) return server.error();
  // Both callbacks below capture this shared pointer, so the scraper lives as long as either one
  // does, and the client that Start makes is the one Scrape uses.
  auto s = std::make_shared<Scraper>(*c, std::move(*server), set);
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

}  // namespace quarnel::apachereceiver
