#include "receiver/rabbitmqreceiver/factory.h"

#include "receiver/rabbitmqreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::rabbitmqreceiver {

namespace {

// The scraper as the controller runs it; the controller's emit function
// takes the parts of a long queue list.
class Scraper final : public scraper::Metrics {
 public:
  explicit Scraper(std::shared_ptr<RabbitmqScraper> s) : s_(std::move(s)) {}
  scraper::Scraped<tmetric::Metrics> ScrapeMetrics(const Context& ctx) override { return s_->Scrape(ctx); }
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    return s_->Start(ctx, host.get());
  }
  Error Shutdown(const Context&) override { return {}; }
  void SetEmit(scraper::EmitMetricsFunc emit) override { s_->SetEmit(std::move(emit)); }

 private:
  std::shared_ptr<RabbitmqScraper> s_;
};

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("config was not a RabbitMQ receiver config");
  if (!c->ignored_keys.empty()) {
    std::string keys;
    for (const std::string& k : c->ignored_keys) keys += (keys.empty() ? "" : ", ") + k;
    set.telemetry.logger.Warn("Ignoring configuration keys the receiver does not take", {{"keys", keys}});
  }
  auto s = std::make_shared<RabbitmqScraper>(*c, set);
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::make_shared<Scraper>(s)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::rabbitmqreceiver
