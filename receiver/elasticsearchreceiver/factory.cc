/*
 * Builds the receiver's factory and, through CreateMetrics, the receiver for one config.
 * CreateMetrics makes one scraper object, wraps its scrape, start, shutdown and emit entry points
 * in callbacks, and hands them to a scraping controller together with the next consumer. The
 * callbacks share ownership of the scraper, so it lives as long as any of them is kept.
 */
#include "receiver/elasticsearchreceiver/factory.h"

#include "receiver/elasticsearchreceiver/config.h"
#include "receiver/elasticsearchreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::elasticsearchreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  // A config of another type ends here as an error, before c is dereferenced below.
  if (c == nullptr) return Error::New("config was not an elasticsearch receiver config");
  const component::Type type = component::MustNewType(metadata::kType);
  auto e = std::make_shared<ElasticsearchScraper>(scraperhelper::GetSettings(type, set), *c);
  // The controller's emit function takes the parts of a large index step.
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [e](const Context& ctx) { return e->Scrape(ctx); },
      {.start = {[e](const Context& ctx, const std::shared_ptr<component::Host>& host) {
         // ext is local to this call, so the pointer given to Start is good only until Start
         // returns. Without a host Start gets a null pointer.
         const component::Extensions ext = host ? host->GetExtensions() : component::Extensions{};
         return e->Start(ctx, host ? &ext : nullptr);
       }},
       .shutdown = {[e](const Context&) { return e->Shutdown(); }},
       .set_emit = [e](scraper::EmitMetricsFunc emit) { e->SetEmit(std::move(emit)); }});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(scraperhelper::AddMetricsScraper(type, std::move(*s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::elasticsearchreceiver
