/*
 * Builds kubelet stats receivers from decoded configurations. NewFactory registers the default
 * configuration and a creation function; that function turns the Config into scraper options,
 * builds the kubelet client, wraps a KubeletScraper in callbacks and hands it to a scraping
 * controller that feeds the next consumer. Settings that loading lets through, such as unknown
 * metric groups or repeated labels, are refused on this path, before the kubelet client is made.
 */
#include "receiver/kubeletstatsreceiver/factory.h"

#include "receiver/kubeletstatsreceiver/config.h"
#include "receiver/kubeletstatsreceiver/scraper.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::kubeletstatsreceiver {

namespace {

// metric_groups is left empty on purpose of decoding: Config::Unmarshal fills it when the key is
// absent. A Config used without that step has no group switched on.
Config DefaultConfig() {
  Config c;
  c.controller = scraperhelper::DefaultControllerConfig();
  c.controller.collection_interval = std::chrono::seconds(10);
  c.controller.initial_delay = std::chrono::seconds(1);
  c.client.api_config.auth_type = std::string(k8sclient::kAuthTypeTLS);
  return c;
}

}  // namespace

Result<ScraperOptions> GetReceiverOptions(const Config& cfg) {
  if (Error err = ValidateMetadataLabelsConfig(cfg.extra_metadata_labels)) return err;
  ScraperOptions o;
  // Cleared first, so that the list alone decides: an empty metric_groups records nothing,
  // whatever the options start with. Repeated names do no harm, as they set the same flag again.
  o.accumulator.container = o.accumulator.pod = o.accumulator.node = o.accumulator.volume = false;
  for (const std::string& g : cfg.metric_groups) {
    if (g == kubelet::kGroupContainer) {
      o.accumulator.container = true;
    } else if (g == kubelet::kGroupPod) {
      o.accumulator.pod = true;
    } else if (g == kubelet::kGroupNode) {
      o.accumulator.node = true;
    } else if (g == kubelet::kGroupVolume) {
      o.accumulator.volume = true;
    } else {
      return Error::New("invalid entry in metric_groups");
    }
  }
  o.accumulator.node_all_interfaces = cfg.collect_all_network_interfaces.node;
  o.accumulator.pod_all_interfaces = cfg.collect_all_network_interfaces.pod;
  // Without this section the client stays null, which CreateMetrics tests for below.
  if (cfg.k8s_api_config) {
    Result<std::shared_ptr<k8sclient::Client>> c = k8sclient::MakeClient(*cfg.k8s_api_config);
    if (!c.ok()) return Errorf("failed to create K8s API client: {}", c.error());
    o.k8s_api_client = *c;
  }
  o.extra_metadata_labels = cfg.extra_metadata_labels;
  return o;
}

namespace {

Result<std::shared_ptr<component::Component>> CreateMetrics(const quarnel::kubelet::ClientOptions& client_opts,
                                                            const component::CreateSettings& set,
                                                            const component::ConfigPtr& cfg,
                                                            consumer::ConsumerPtr<tmetric::Metrics> next) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a kubelet stats receiver configuration");
  Result<ScraperOptions> opts = GetReceiverOptions(*c);
  if (!opts.ok()) return opts.error();
  // Config::Validate asks for the node's name; this asks for the means to read its capacity. Both
  // are needed, since a utilisation is usage divided by capacity and is left out when the capacity
  // is not above zero.
  if (NeedsNodeCapacity(c->metrics_builder.metrics) && opts->k8s_api_client == nullptr) {
    return Error::New("node utilization metrics need k8s_api_config to read the node's capacity");
  }
  Result<std::unique_ptr<quarnel::kubelet::ClientProvider>> provider = quarnel::kubelet::NewClientProvider(
      c->tcp_addr.endpoint, c->client, set.telemetry.logger, client_opts);
  if (!provider.ok()) return provider.error();
  Result<std::shared_ptr<quarnel::kubelet::Client>> client = (*provider)->BuildClient();
  if (!client.ok()) return client.error();
  const component::Type type = component::MustNewType(metadata::kType);
  // Shared by the callbacks below, which hold it by value, so the scraper lives as long as one of
  // them does. The options are moved here, after their last use in the capacity check.
  auto k = std::make_shared<KubeletScraper>(kubelet::NewRestClient(*client), scraperhelper::GetSettings(type, set),
                                            std::move(*opts), c->metrics_builder, c->node);
  // The controller's emit function takes the parts of a large summary.
  Result<std::shared_ptr<scraper::Metrics>> s = scraper::NewMetrics(
      [k](const Context& ctx) { return k->Scrape(ctx); },
      {.start = {[k](const Context&, const std::shared_ptr<component::Host>&) { return k->Start(); }},
       .shutdown = {[k](const Context&) { return k->Shutdown(); }},
       .set_emit = [k](scraper::EmitMetricsFunc emit) { k->SetEmit(std::move(emit)); }});
  if (!s.ok()) return s.error();
  scraperhelper::ControllerOptions copts;
  copts.factories_with_config.push_back(scraperhelper::AddMetricsScraper(type, std::move(*s)));
  // The controller gets this one scraper, and next is moved into it as the place where the metrics
  // go.
  return scraperhelper::NewMetricsController(c->controller, set, std::move(next), copts);
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory(const FactoryOptions& opts) {
  // A copy on the heap, because opts may be the default argument's temporary while the creation
  // function runs long after this call.
  auto client_opts = std::make_shared<quarnel::kubelet::ClientOptions>(opts.client);
  auto f = xreceiver::NewFactory(
      component::MustNewType(metadata::kType), {[] { return component::NewConfig(DefaultConfig()); }},
      {.metrics = {[client_opts](const Context&, const component::CreateSettings& set, const component::ConfigPtr& cfg,
                                 consumer::ConsumerPtr<tmetric::Metrics> next) {
                     return CreateMetrics(*client_opts, set, cfg, std::move(next));
                   },
                   component::StabilityLevel::Beta}});
  // Lets configurations that still use the older spelling find this factory.
  f->SetDeprecatedAlias(component::MustNewType("kubeletstats"));
  return f;
}

}  // namespace quarnel::kubeletstatsreceiver
