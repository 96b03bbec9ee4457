/*
 * Creates resource detection processors for traces, metrics, logs and profiles, and merges
 * detected resource attributes into the batches passing through them. Creating a processor looks
 * up a provider by processor ID or builds one, so pipelines that list the same ID share one
 * detection result. Start runs detection and then begins periodic refreshing, batches read the
 * provider's current snapshot, and shutdown stops the refreshing. The registry of built-in
 * detectors also lives here and supplies the names that configuration accepts.
 */
#include "processor/resourcedetectionprocessor/factory.h"

#include <mutex>

#include "consumer/tdatabatch/tdatabatch.h"
#include "processor/processorhelper/processorhelper.h"
#include "processor/processorhelper/xprocessorhelper/xprocessorhelper.h"
#include "processor/resourcedetectionprocessor/internal/akamai/akamai.h"
#include "processor/resourcedetectionprocessor/internal/alibabaecs/alibabaecs.h"
#include "processor/resourcedetectionprocessor/internal/azure/azure.h"
#include "processor/resourcedetectionprocessor/internal/consul/consul.h"
#include "processor/resourcedetectionprocessor/internal/digitalocean/digitalocean.h"
#include "processor/resourcedetectionprocessor/internal/docker/docker.h"
#include "processor/resourcedetectionprocessor/internal/dynatrace/dynatrace.h"
#include "processor/resourcedetectionprocessor/internal/ec2/ec2.h"
#include "processor/resourcedetectionprocessor/internal/ecs/ecs.h"
#include "processor/resourcedetectionprocessor/internal/eks/eks.h"
#include "processor/resourcedetectionprocessor/internal/elasticbeanstalk/elasticbeanstalk.h"
#include "processor/resourcedetectionprocessor/internal/env/env.h"
#include "processor/resourcedetectionprocessor/internal/gcp/gcp.h"
#include "processor/resourcedetectionprocessor/internal/heroku/heroku.h"
#include "processor/resourcedetectionprocessor/internal/ibmcloudclassic/ibmcloudclassic.h"
#include "processor/resourcedetectionprocessor/internal/k8sapi/k8sapi.h"
#include "processor/resourcedetectionprocessor/internal/kubeadm/kubeadm.h"
#include "processor/resourcedetectionprocessor/internal/lambda/lambda.h"
#include "processor/resourcedetectionprocessor/internal/nova/nova.h"
#include "processor/resourcedetectionprocessor/internal/openshift/openshift.h"
#include "processor/resourcedetectionprocessor/internal/oraclecloud/oraclecloud.h"
#include "processor/resourcedetectionprocessor/internal/scaleway/scaleway.h"
#include "processor/resourcedetectionprocessor/internal/system/system.h"
#include "processor/resourcedetectionprocessor/internal/tencentcvm/tencentcvm.h"
#include "processor/resourcedetectionprocessor/internal/upcloud/upcloud.h"

namespace quarnel::resourcedetectionprocessor {

using namespace std::chrono_literals;

// Compares the type with each detector's constant in turn and returns the matching section. A new
// detector with settings needs a branch here, because without one its settings are dropped without
// an error.
internal::DetectorConfig DetectorConfig::GetConfigFromType(const internal::DetectorType& type) const {
  if (type == akamai::kTypeStr) return akamai_config;
  if (type == alibabaecs::kTypeStr) return alibaba_ecs_config;
  if (type == azure::kTypeStr) return azure_config;
  if (type == aks::kTypeStr) return aks_config;
  if (type == appservice::kTypeStr) return azureappservice_config;
  if (type == containerapps::kTypeStr) return azurecontainerapps_config;
  if (type == functions::kTypeStr) return azurefunctions_config;
  if (type == digitalocean::kTypeStr) return digitalocean_config;
  if (type == docker::kTypeStr) return docker_config;
  if (type == gcp::kTypeStr) return gcp_config;
  if (type == heroku::kTypeStr) return heroku_config;
  if (type == hetzner::kTypeStr) return hetzner_config;
  if (type == ibmcloudclassic::kTypeStr) return ibmcloud_classic_config;
  if (type == ibmcloudvpc::kTypeStr) return ibmcloud_vpc_config;
  if (type == scaleway::kTypeStr) return scaleway_config;
  if (type == system::kTypeStr) return system_config;
  if (type == k8sapi::kTypeStr) return k8s_api_config;
  // The older type name has its own section, so it must not fall through to k8s_api_config.
  if (type == k8sapi::kDeprecatedTypeStr) return k8snode_config;
  if (type == kubeadm::kTypeStr) return kubeadm_config;
  if (type == openshift::kTypeStr) return openshift_config;
  if (type == nova::kTypeStr) return nova_config;
  if (type == oraclecloud::kTypeStr) return oraclecloud_config;
  if (type == consul::kTypeStr) return consul_config;
  if (type == ec2::kTypeStr) return ec2_config;
  if (type == ecs::kTypeStr) return ecs_config;
  if (type == eks::kTypeStr) return eks_config;
  if (type == elasticbeanstalk::kTypeStr) return elasticbeanstalk_config;
  if (type == lambda::kTypeStr) return lambda_config;
  if (type == tencentcvm::kTypeStr) return tencent_cvm_config;
  if (type == upcloud::kTypeStr) return upcloud_config;
  if (type == vultr::kTypeStr) return vultr_config;
  // Reached for detectors without settings, such as env and dynatrace, and for unknown types;
  // neither is reported here.
  return {};
}

// The type is built once, on first use, and the reference stays valid for the rest of the program.
// C++ guarantees that concurrent first calls initialize the static a single time.
const component::Type& ComponentType() {
  static const component::Type type = component::MustNewType("resource_detection");
  return type;
}

namespace {

using tdatabatch::Resources;

// The processor factory's state: the registry and one provider per
// processor ID (added, never removed).
struct FactoryState {
  FactoryState(internal::ResourceProviderFactory f, internal::ProviderOptions o)
      : provider_factory(std::move(f)), opts(std::move(o)) {}
  internal::ResourceProviderFactory provider_factory;
  // Given unchanged to each provider this factory creates.
  internal::ProviderOptions opts;
  // Held from the lookup through the insertion in Make. Releasing it in between would let two
  // pipelines with the same ID each build a provider.
  std::mutex mu;
  std::map<component::ID, std::shared_ptr<internal::ResourceProvider>> providers;  // guarded by mu
};

// One per pipeline that lists the processor.
struct Processor {
  // Shared with the other processors created under the same ID; the remaining members are this
  // processor's own copies from its configuration.
  std::shared_ptr<internal::ResourceProvider> provider;
  bool override = true;
  confighttp::ClientConfig client_config;
  cfgmap::Duration refresh_interval{};
  component::TelemetrySettings telemetry;

  // Order matters: the client has to exist before detection can use it, and the first detection
  // has to succeed before periodic refreshing begins. An error from either step is returned at
  // once, and StartRefreshing is not reached.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) const {
    // A null host is accepted and treated as one without extensions.
    const component::Extensions ext = host ? host->GetExtensions() : component::Extensions{};
    // ToClient is called on a temporary copy, which leaves the stored settings untouched.
    Result<std::unique_ptr<confighttp::Client>> c = confighttp::ClientConfig(client_config)
                                                        .ToClient(ctx, &ext, telemetry);
    if (!c.ok()) return c.error();
    // Turned into a shared pointer because both the first detection and the refreshing receive the
    // client.
    std::shared_ptr<confighttp::Client> client = std::move(*c);
    if (Error err = provider->Refresh(ctx, client_config.timeout, client)) return err;
    provider->StartRefreshing(refresh_interval, client_config.timeout, client);
    return {};
  }

  // Merges the detected schema URL and attributes into each resource of the batch and returns that
  // same batch. It works alike for all four signals, since Resources gives a common view of their
  // resource entries. An empty batch skips the loop and is returned as it came.
  template <class B>
  Result<B> Process(const Context&, B batch) const {
    // Fetched once and held for the whole call, so all resources of a batch are merged from one
    // snapshot even if a refresh replaces the provider's current one meanwhile. The code below
    // needs a snapshot whose resource is set.
    std::shared_ptr<const internal::Snapshot> s = provider->Get();
    auto rs = Resources(batch);
    for (int i = 0; i < rs.Len(); ++i) {
      auto entry = rs.At(i);
      // The merged URL is written back only when it differs from the entry's own.
      if (std::string url = internal::MergeSchemaURL(std::string(entry.SchemaUrl()), s->schema_url);
          url != entry.SchemaUrl()) {
        entry.SetSchemaUrl(url);
      }
      // Changes the entry in place, which is why the processor has to declare that it mutates
      // data.
      internal::MergeResource(entry.Resource(), *s->resource, override);
    }
    return batch;
  }
};

// The sections that still carry a flag of their own, in the fixed order.
void WarnDeprecatedPerDetectorFlags(const Config& c, const Logger& logger) {
  const DetectorConfig& d = c.detector_config;
  const std::pair<std::string_view, bool> flags[] = {
      {ec2::kTypeStr, d.ec2_config.fail_on_missing_metadata},
      {alibabaecs::kTypeStr, d.alibaba_ecs_config.fail_on_missing_metadata},
      {tencentcvm::kTypeStr, d.tencent_cvm_config.fail_on_missing_metadata},
      {upcloud::kTypeStr, d.upcloud_config.fail_on_missing_metadata},
      {vultr::kTypeStr, d.vultr_config.fail_on_missing_metadata},
      {nova::kTypeStr, d.nova_config.fail_on_missing_metadata},
  };
  Plain::List affected;
  // Collects all affected sections into one warning. With the flags of nova and ec2 set, the list
  // holds ec2 first and nova second, following the table and not the configuration.
  for (const auto& [name, set] : flags) {
    if (set) affected.emplace_back(name);
  }
  if (affected.empty()) return;
  logger.Warn(
      "per-detector fail_on_missing_metadata fields are deprecated; use the top-level fail_on_missing_metadata "
      "instead",
      {{"affected_detectors", std::move(affected)}});
}

// Turns settings and configuration into a Processor, reusing the provider already registered for
// the ID. All four signal creators go through here, which is what makes them share detection.
Result<std::shared_ptr<const Processor>> Make(FactoryState& state, const processor::Settings& set,
                                              const component::ConfigPtr& cfg) {
  // Null when the configuration holds another record type; this becomes an error before any
  // provider is looked up or created.
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a resource detection processor configuration record");
  WarnDeprecatedPerDetectorFlags(*c, set.telemetry.logger);
  std::shared_ptr<internal::ResourceProvider> provider;
  {
    // The lock also covers creating a provider, so creators for other IDs wait until it is done.
    std::lock_guard lock(state.mu);
    auto it = state.providers.find(set.id);
    if (it != state.providers.end()) {
      // A reused provider keeps the detectors, retry and metadata settings of the call that
      // created it. Those values in the present configuration are ignored, whereas override,
      // client settings and refresh interval are still taken from it below.
      provider = it->second;
    } else {
      std::vector<internal::DetectorType> names;
      for (const std::string& d : c->detectors) {
        // Trims through a view, leaving the configured string as it is: " env " becomes "env". The
        // casts to unsigned char are needed because std::isspace is undefined for negative values.
        // Order and duplicates are kept, and a name of nothing but spaces ends up empty.
        std::string_view t = d;
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        names.emplace_back(t);
      }
      Result<std::shared_ptr<internal::ResourceProvider>> p = state.provider_factory.CreateResourceProvider(
          set, c->retry, c->fail_on_missing_metadata, c->detector_config, names, state.opts);
      // Nothing has been stored at this point, so a later call with the same ID tries to create
      // the provider again.
      if (!p.ok()) return p.error();
      provider = *p;
      state.providers.emplace(set.id, provider);
    }
  }
  // The processor is const from here on and is shared by its start, shutdown and processing
  // callbacks; what changes over time lives in the provider.
  return std::make_shared<const Processor>(
      Processor{provider, c->override, c->client_config, c->refresh_interval, set.telemetry});
}

template <class B>
processorhelper::Options Opts(const std::shared_ptr<const Processor>& p) {
  // Both callbacks hold the shared pointer, so the processor lives as long as the options or their
  // copies do. Shutdown acts on the shared provider: with two pipelines under one ID,
  // StartRefreshing and StopRefreshing are each called twice on the same object, and the provider
  // has to cope with that.
  return processorhelper::Options{
      .start = {[p](const Context& ctx, const std::shared_ptr<component::Host>& host) { return p->Start(ctx, host); }},
      .shutdown = {[p](const Context&) {
        p->provider->StopRefreshing();
        return Error();
      }},
      .capabilities = consumer::Capabilities{.mutates_data = true}};
}

// Adapts Process to the helper's function type. The captured pointer keeps the processor alive
// while batches can still arrive, and the batch is moved through to avoid an extra copy.
template <class B>
processorhelper::ProcessFunc<B> Fn(std::shared_ptr<const Processor> p) {
  return [p](const Context& ctx, B b) { return p->Process<B>(ctx, std::move(b)); };
}

}  // namespace

// Builds a factory around a given set of detectors. The four creators capture the same state, so a
// traces and a logs pipeline with one ID get one provider, while a second factory starts with an
// empty registry.
std::shared_ptr<xprocessor::Factory> NewFactoryWithDetectors(
    std::map<internal::DetectorType, internal::DetectorFactory> detectors, internal::ProviderOptions opts) {
  auto state = std::make_shared<FactoryState>(internal::ResourceProviderFactory(std::move(detectors)), std::move(opts));
  // The other creators follow this pattern: Make first, its error returned as is, then the helper
  // wraps the processing function and lifecycle callbacks around the next consumer.
  auto traces = [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                        consumer::ConsumerPtr<ttrace::Traces> next) -> Result<std::shared_ptr<processor::Traces>> {
    auto p = Make(*state, set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewTraces(ctx, set, cfg, std::move(next), Fn<ttrace::Traces>(*p), Opts<ttrace::Traces>(*p));
  };
  auto metrics = [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                         consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<processor::Metrics>> {
    auto p = Make(*state, set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewMetrics(ctx, set, cfg, std::move(next), Fn<tmetric::Metrics>(*p),
                                       Opts<tmetric::Metrics>(*p));
  };
  auto logs = [state](const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                      consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<processor::Logs>> {
    auto p = Make(*state, set, cfg);
    if (!p.ok()) return p.error();
    return processorhelper::NewLogs(ctx, set, cfg, std::move(next), Fn<tlog::Logs>(*p), Opts<tlog::Logs>(*p));
  };
  // Goes through the experimental helper, as profiles have their own constructor there. The
  // provider still comes from the shared state, so profiles are merged from the same snapshots as
  // the other signals.
  auto profiles = [state](
                      const Context& ctx, const processor::Settings& set, component::ConfigPtr cfg,
                      consumer::ConsumerPtr<tprofile::Profiles> next) -> Result<std::shared_ptr<xprocessor::Profiles>> {
    auto p = Make(*state, set, cfg);
    if (!p.ok()) return p.error();
    return xprocessorhelper::NewProfiles(ctx, set, cfg, std::move(next), Fn<tprofile::Profiles>(*p),
                                         Opts<tprofile::Profiles>(*p));
  };
  // The default configuration is produced by a callback, so each request gets a fresh record.
  // Profiles are declared at a lower stability level than the other signals, and the older type
  // name without the underscore is kept as an alias.
  return xprocessor::NewFactory(ComponentType(), {[] { return component::NewConfig(NewDefaultConfig()); }},
                                {.traces = {traces, component::StabilityLevel::Beta},
                                 .metrics = {metrics, component::StabilityLevel::Beta},
                                 .logs = {logs, component::StabilityLevel::Beta},
                                 .profiles = {profiles, component::StabilityLevel::Development},
                                 .deprecated_type_alias = component::MustNewType("resourcedetection")});
}

// Calls the gate accessors for their effect and discards the results. A detector that gains a gate
// needs a call here if the gate must be known before that detector first runs.
void RegisterGates() {
  (void)consul::PrefixMetaAttributesGate();
  (void)elasticbeanstalk::DontEmitV0DeploymentConventionsGate();
  (void)elasticbeanstalk::EmitV1DeploymentConventionsGate();
}

// Touches the gates before building the factory. NewFactoryWithDetectors does not do so itself, so
// callers that use it directly skip this step.
std::shared_ptr<xprocessor::Factory> NewFactory() {
  RegisterGates();
  return NewFactoryWithDetectors(BuiltInDetectors());
}

// Being a std::map, the result is sorted by type string, and the names offered by the
// configuration come out in that order; the order in which detectors run is set by the configured
// list instead. Keys must be unique, since a repeated one would be dropped silently. The k8sapi
// detector is entered under two names with separate constructors.
std::map<internal::DetectorType, internal::DetectorFactory> BuiltInDetectors() {
  return {{std::string(akamai::kTypeStr), akamai::NewDetector},
          {std::string(alibabaecs::kTypeStr), alibabaecs::NewDetector},
          {std::string(azure::kTypeStr), azure::NewDetector},
          {std::string(aks::kTypeStr), aks::NewDetector},
          {std::string(appservice::kTypeStr), appservice::NewDetector},
          {std::string(containerapps::kTypeStr), containerapps::NewDetector},
          {std::string(functions::kTypeStr), functions::NewDetector},
          {std::string(digitalocean::kTypeStr), digitalocean::NewDetector},
          {std::string(docker::kTypeStr), docker::NewDetector},
          {std::string(env::kTypeStr), env::NewDetector},
          {std::string(gcp::kTypeStr), gcp::NewDetector},
          {std::string(heroku::kTypeStr), heroku::NewDetector},
          {std::string(hetzner::kTypeStr), hetzner::NewDetector},
          {std::string(ibmcloudclassic::kTypeStr), ibmcloudclassic::NewDetector},
          {std::string(ibmcloudvpc::kTypeStr), ibmcloudvpc::NewDetector},
          {std::string(scaleway::kTypeStr), scaleway::NewDetector},
          {std::string(dynatrace::kTypeStr), dynatrace::NewDetector},
          {std::string(system::kTypeStr), system::NewDetector},
          {std::string(k8sapi::kTypeStr), k8sapi::NewDetector},
          {std::string(k8sapi::kDeprecatedTypeStr), k8sapi::NewDeprecatedDetector},
          {std::string(kubeadm::kTypeStr), kubeadm::NewDetector},
          {std::string(openshift::kTypeStr), openshift::NewDetector},
          {std::string(consul::kTypeStr), consul::NewDetector},
          {std::string(ec2::kTypeStr), ec2::NewDetector},
          {std::string(ecs::kTypeStr), ecs::NewDetector},
          {std::string(eks::kTypeStr), eks::NewDetector},
          {std::string(elasticbeanstalk::kTypeStr), elasticbeanstalk::NewDetector},
          {std::string(lambda::kTypeStr), lambda::NewDetector},
          {std::string(nova::kTypeStr), nova::NewDetector},
          {std::string(oraclecloud::kTypeStr), oraclecloud::NewDetector},
          {std::string(tencentcvm::kTypeStr), tencentcvm::NewDetector},
          {std::string(upcloud::kTypeStr), upcloud::NewDetector},
          {std::string(vultr::kTypeStr), vultr::NewDetector}};
}

}  // namespace quarnel::resourcedetectionprocessor
