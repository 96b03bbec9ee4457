/*
 * Builds the scraping receiver: NewFactory bundles the type name, a maker of default
 * configurations and CreateMetrics, which turns a configuration into a scraper and hands it, with
 * the next consumer, to a metrics controller.
 */
#include "receiver/redisreceiver/factory.h"

#include "receiver/redisreceiver/config.h"
#include "receiver/redisreceiver/redisreceiver.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::redisreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const Context&, const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  // Refuses a configuration of another kind before anything dereferences it.
  if (c == nullptr) return Error::New("configuration is not a Redis receiver configuration");
  Result<std::shared_ptr<scraper::Metrics>> s = NewRedisScraper(*c, set);
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions opts;
  // The scraper is moved into the options, so s holds nothing usable afterwards.
  opts.factories_with_config.push_back(
      scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewMetricsController(c->controller, set,
                                                                                          std::move(next), opts);
  if (!ctl.ok()) return ctl.error();
  return *ctl;
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  // The lambda builds a new Config on each call, so one receiver's settings do not leak into
  // another's defaults.
  return xreceiver::NewFactory(component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
                               {.metrics = {CreateMetrics, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::redisreceiver
