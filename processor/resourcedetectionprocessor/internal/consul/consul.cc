/*
 * Turns a Consul agent's description of its node into resource attributes. NewDetector takes the
 * section, or its defaults, to NewDetectorIn, which lays the section's non-empty values over the
 * client settings read from the environment and builds the metadata provider. The Detector made
 * there asks that provider at each detection and writes the node attributes first and the node
 * metadata after them.
 */
#include "processor/resourcedetectionprocessor/internal/consul/consul.h"

#include "processor/resourcedetectionprocessor/internal/consul/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::consul {

namespace {

namespace mp = metadataproviders::consul;

class Detector final : public internal::ProviderDetector<ResourceAttributesConfig, mp::Provider> {
 public:
  using ProviderDetector::ProviderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<mp::Metadata> md = provider_->GetMetadata(ctx);
    if (!md.ok()) {
      // Logged before the flag is looked at, so the cause is in the log even when the miss ends as
      // an empty result.
      logger_.Debug("consul metadata unavailable", {ErrorField(md.error())});
      if (fail_on_missing_metadata_) return Errorf("failed to get consul metadata: {}", md.error());
      return internal::Detected{};
    }
    internal::Detected out;
    const tcommon::Map attrs = out.resource->Attributes();
    if (ra_.host_name.enabled) attrs.PutStr("host.name", md->hostname);
    if (ra_.cloud_region.enabled) attrs.PutStr("cloud.region", md->datacenter);
    if (ra_.host_id.enabled) attrs.PutStr("host.id", md->node_id);
    // Read at detection, not at construction, so a changed gate takes effect on a detector already
    // built; one read per call keeps the keys of one resource alike.
    const bool prefix = PrefixMetaAttributesGate().IsEnabled();
    if (md->host_metadata) {
      // Written last, so without the prefix a metadata key "host.name" replaces the node's name;
      // with it the key becomes "consul.meta.host.name" and both stay. The resource_attributes
      // switches do not apply to these keys.
      for (const auto& [key, value] : *md->host_metadata) {
        attrs.PutStr(prefix ? "consul.meta." + key : key, value);
      }
    }
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }
};

}  // namespace

// The local static registers the gate a single time, however many detectors ask for it.
const featuregate::Gate& PrefixMetaAttributesGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "processor.resourcedetection.consul.prefixMetaAttributes", featuregate::Stage::Alpha,
      {.description = "When enabled, Consul node metadata is emitted as `consul.meta.<key>` resource attributes "
                      "instead of `<key>`.",
       .from_version = "v0.159.0"});
  return gate;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("address", &Config::address)
              .Doc("Address of the Consul agent; empty takes CONSUL_HTTP_ADDR or localhost:8500."),
          cfgmap::Field("datacenter", &Config::datacenter).Doc("Datacenter to ask; empty takes the agent's."),
          cfgmap::Field("token", &Config::token).Doc("ACL token; kept secret when printed."),
          cfgmap::Field("token_file", &Config::token_file).Doc("File holding the ACL token."),
          cfgmap::Field("namespace", &Config::consul_namespace).Doc("Consul namespace (Enterprise)."),
          cfgmap::Field("meta", &Config::meta).Doc("Node metadata keys added as attributes."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

Result<std::shared_ptr<internal::Detector>> NewDetectorIn(const component::CreateSettings& set, const Config& cfg,
                                                          bool fail_on_missing_metadata, const mp::Getenv& getenv) {
  Result<mp::ClientConfig> client = mp::DefaultClientConfig(getenv);
  if (!client.ok()) return Errorf("failed creating consul client: {}", client.error());
  // An empty section value keeps what the environment gave: with address "" and CONSUL_HTTP_ADDR
  // set, the variable stands. The token is handled apart because it is an opaque type, not a
  // std::string.
  const std::pair<const std::string*, std::string*> overrides[] = {{&cfg.address, &client->address},
                                                                   {&cfg.datacenter, &client->datacenter},
                                                                   {&cfg.consul_namespace, &client->consul_namespace},
                                                                   {&cfg.token_file, &client->token_file}};
  for (const auto& [given, target] : overrides) {
    if (!given->empty()) *target = *given;
  }
  if (const std::string token(cfg.token); !token.empty()) client->token = token;
  // The values are ignored: {rack: "", zone: 3} allows rack and zone. Without meta the set is
  // empty and no node metadata is reported.
  std::set<std::string, std::less<>> allowed;
  for (const auto& [key, value] : cfg.meta) allowed.insert(key);
  // Moves the client settings away, so they must be complete by here.
  Result<std::unique_ptr<mp::Provider>> p = mp::NewProvider(std::move(*client), std::move(allowed));
  if (!p.ok()) return Errorf("failed creating consul client: {}", p.error());
  return std::shared_ptr<internal::Detector>(std::make_shared<Detector>(set.telemetry.logger, cfg.resource_attributes,
                                                                        fail_on_missing_metadata, std::move(*p)));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorIn(set, c, fail_on_missing_metadata, mp::ProcessGetenv());
}

}  // namespace quarnel::resourcedetectionprocessor::consul
