#include "receiver/elasticsearchreceiver/factory.h"

#include "receiver/elasticsearchreceiver/config.h"
#include "receiver/elasticsearchreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::elasticsearchreceiver {

namespace {

// The scraper as the controller runs it; the controller's emit function
// takes the parts of a large index step.
class Scraper final : public scraper::Metrics {
 public:
  explicit Scraper(std::shared_ptr<ElasticsearchScraper> s) : s_(std::move(s)) {}
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override { return s_->Scrape(ctx); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    const component::Extensions ext = host ? host->GetExtensions() : component::Extensions{};
    return s_->Start(ctx, host ? &ext : nullptr);
  }
  Error Shutdown(const Context&) override { return s_->Shutdown(); }
  void SetEmit(scraper::EmitMetricsFunc emit) override { s_->SetEmit(std::move(emit)); }

 private:
  std::shared_ptr<ElasticsearchScraper> s_;
};

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("config was not an elasticsearch receiver config");
  const component::Type type = component::MustNewType(metadata::kType);
  auto s = std::make_shared<ElasticsearchScraper>(scraperhelper::GetSettings(type, set), *c);
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(scraperhelper::AddMetricsScraper(type, std::make_shared<Scraper>(s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::elasticsearchreceiver
