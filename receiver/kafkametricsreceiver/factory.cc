/*
 * Builds the receiver: a factory whose metrics creator turns the configured scraper names into
 * scrapers run by one controller. All scrapers of one receiver get the same AdminProvider, so they
 * share a single Kafka admin client. Any unknown name or failed scraper ends creation with an
 * error, before a controller exists.
 */
#include "receiver/kafkametricsreceiver/factory.h"

#include "internal/kafka/client.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::kafkametricsreceiver {

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const NewAdminFunc& new_admin, const Context& ctx,
                                                            const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* rc = component::RecordOf<Config>(cfg);
  if (rc == nullptr) return Error::New("configuration is not a Kafka metrics receiver configuration");
  // The stored record is const, so the alias switch below works on a copy, and that copy is what
  // every scraper receives.
  Config c = *rc;
  // A non-empty alias enables the attribute even if the configuration disabled it; an empty alias
  // leaves that setting as configured.
  if (!c.cluster_alias.empty()) c.metrics_builder.resource_attributes.kafka_cluster_alias.enabled = true;
  auto clients = std::make_shared<AdminProvider>(c.client, set.telemetry.logger, new_admin);
  scraperhelper::ControllerOptions opts;
  // Scrapers are added in configuration order; a name listed twice yields two scrapers.
  for (const std::string& name : c.scrapers) {
    const CreateKafkaScraper* create = FindScraper(name);
    if (create == nullptr) return Errorf("no scraper found for key: {}", name);
    Result<std::shared_ptr<scraper::Metrics>> s = (*create)(ctx, clients, c, set);
    if (!s.ok()) return s.error();
    opts.factories_with_config.push_back(
        scraperhelper::AddMetricsScraper(component::MustNewType(metadata::kType), std::move(*s)));
  }
  Result<std::shared_ptr<component::Component>> ctl = scraperhelper::NewMetricsController(c.controller, set,
                                                                                          std::move(next), opts);
  if (!ctl.ok()) return ctl.error();
  return *ctl;
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts) {
  // The choice is made once here and captured by value, so each receiver the factory creates uses
  // the same admin constructor.
  NewAdminFunc new_admin = opts.new_admin.value_or(NewAdminFunc(kafka::NewKafkaClusterAdminClient));
  return xreceiver::NewFactory(
      component::MustNewType(metadata::kType), {[] { return component::NewConfig(Config{}); }},
      {.metrics = {[new_admin](const Context& ctx, const component::CreateSettings& set,
                               const component::ConfigPtr& cfg, consumer::ConsumerPtr<tmetric::Metrics> next) {
                     return CreateMetrics(new_admin, ctx, set, cfg, std::move(next));
                   },
                   component::StabilityLevel::Beta},
       .deprecated_type_alias = component::MustNewType("kafkametrics")});
}

}  // namespace quarnel::kafkametricsreceiver
