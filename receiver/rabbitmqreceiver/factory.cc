/*
 * Builds the metrics receiver from its configuration: CreateMetrics wraps a RabbitmqScraper in a
 * metrics scraper and hands that to a controller, which runs it on the configured schedule and
 * passes the results to the next consumer. NewFactory registers this function together with the
 * default configuration.
 */
#include "receiver/rabbitmqreceiver/factory.h"

#include "receiver/rabbitmqreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::rabbitmqreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  // Null means the configuration is of another type, which is reported as an error and not
  // dereferenced.
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("config was not a RabbitMQ receiver config");
  if (!c->ignored_keys.empty()) {
    std::string keys;
    // Two keys a and b are logged as "a, b", in one warning.
    for (const std::string& k : c->ignored_keys) keys += (keys.empty() ? "" : ", ") + k;
    set.telemetry.logger.Warn("Ignoring configuration keys the receiver does not take", {{"keys", keys}});
  }
  // The scrape, start and emit callbacks each hold this shared pointer, so the scraper lives as
  // long as the last of them.
  auto r = std::make_shared<RabbitmqScraper>(*c, set);
  // The controller's emit function takes the parts of a long queue list.
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [r](const Context& ctx) { return r->Scrape(ctx); },
      {.start = {[r](const Context& ctx, const std::shared_ptr<component::Host>& host) {
         return r->Start(ctx, host.get());
       }},
       .set_emit = [r](scraper::EmitMetricsFunc emit) { r->SetEmit(std::move(emit)); }});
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

}  // namespace quarnel::rabbitmqreceiver
