#include "receiver/rabbitmqreceiver/factory.h"

#include "receiver/rabbitmqreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::rabbitmqreceiver {

namespace {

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
  Result<std::shared_ptr<scraper::Metrics>> m = scraper::NewMetrics(
      [s](const Context& ctx) { return s->Scrape(ctx); },
      {.start = {[s](const Context& ctx, const std::shared_ptr<component::Host>& host) {
         return s->Start(ctx, host.get());
       }}});
  if (!m.ok()) return m.error();
  scraperhelper::ControllerOptions opts;
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*m)));
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), opts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::rabbitmqreceiver
