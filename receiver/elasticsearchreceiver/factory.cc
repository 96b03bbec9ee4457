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
  if (c == nullptr) return Error::New("config was not an elasticsearch receiver config");
  const component::Type type = component::MustNewType(metadata::kType);
  auto s = std::make_shared<ElasticsearchScraper>(scraperhelper::GetSettings(type, set), *c);
  Result<std::shared_ptr<scraper::Metrics>> ms = scraper::NewMetrics(
      [s](const Context& ctx) { return s->Scrape(ctx); },
      {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>& host) {
         const component::Extensions ext = host ? host->GetExtensions() : component::Extensions{};
         return s->Start(ctx, host ? &ext : nullptr);
       }},
       .shutdown = {[s](const Context&) { return s->Shutdown(); }}});
  if (!ms.ok()) return ms.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(scraperhelper::AddMetricsScraper(type, std::move(*ms)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::elasticsearchreceiver
