/*
 * Asks the OpenShift API server for its infrastructure description and turns the answer into
 * cluster and cloud attributes. NewDetectorIn fixes the order of creation: the defaults from the
 * pod are filled in first, then the resulting address is checked, and only then are the TLS
 * settings loaded and the provider built with the token. Detect makes one request per call and
 * writes into a local result, so calls share no changing state in the detector itself.
 */
#include "processor/resourcedetectionprocessor/internal/openshift/openshift.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "internal/metadataproviders/openshift/provider.h"
#include "processor/resourcedetectionprocessor/internal/openshift/resource_attributes.inc"  // generated definitions
#include "processor/resourcedetectionprocessor/internal/providerdetector.h"

namespace quarnel::resourcedetectionprocessor::openshift {

namespace {

namespace mp = metadataproviders::openshift;

// The lambda takes an unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Judges the text alone, without a name lookup. "127.0.0.1.example.com" is neither a localhost
// name nor a parsable address, so it is no loopback host.
bool IsLoopbackHost(std::string host) {
  host = Lower(std::move(host));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // For IPv6 only ::1 counts. An empty or malformed host parses as neither family and gives false.
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

class Detector final : public internal::ProviderDetector<ResourceAttributesConfig, mp::Provider> {
 public:
  using ProviderDetector::ProviderDetector;

  Result<internal::Detected> Detect(const Context& ctx) override {
    Result<mp::InfrastructureAPIResponse> infra = provider_->Infrastructure(ctx);
    if (!infra.ok()) {
      // Logged whatever the flag says, since without it the caller sees only an empty result with
      // no schema URL.
      logger_.Error("OpenShift detector metadata retrieval failed", {ErrorField(infra.error())});
      if (fail_on_missing_metadata_) return Errorf("openshift metadata unavailable: {}", infra.error());
      return internal::Detected{};
    }
    internal::Detected out;
    // A handle on the resource inside `out`: what is put through it is part of the returned
    // result.
    const tcommon::Map attrs = out.resource->Attributes();
    const mp::InfrastructureAPIResponse::Status& s = infra->status;
    if (!s.infrastructure_name.empty() && ra_.k8s_cluster_name.enabled) {
      attrs.PutStr("k8s.cluster.name", s.infrastructure_name);
    }
    const mp::InfrastructureAPIResponse::PlatformStatus& p = s.platform_status;
    struct Platform {
      std::string_view type, provider, platform;
      // Points into `infra`, which lives until Detect returns.
      const std::string* region;
    };
    // An empty provider or platform means that the attribute isn't set, so openstack yields a
    // region only. The output spellings follow no common pattern ("azure.openshift" has a dot), so
    // they are listed and not derived from the type.
    const Platform platforms[] = {
        {"aws", "aws", "aws_openshift", &p.aws_region},
        {"azure", "azure", "azure.openshift", &p.azure_cloud_name},
        {"gcp", "gcp", "gcp_openshift", &p.gcp_region},
        {"ibmcloud", "ibm_cloud", "ibm_cloud_openshift", &p.ibmcloud_location},
        {"openstack", "", "", &p.openstack_cloud_name},
    };
    const std::string type = Lower(p.type);
    for (const Platform& pl : platforms) {
      // Both sides are in lower case: "IBMCloud" becomes "ibmcloud" and matches. A type without a
      // row, such as "BareMetal", or an empty one sets no cloud attribute.
      if (pl.type != type) continue;
      if (!pl.provider.empty() && ra_.cloud_provider.enabled) attrs.PutStr("cloud.provider", pl.provider);
      if (!pl.platform.empty() && ra_.cloud_platform.enabled) attrs.PutStr("cloud.platform", pl.platform);
      // Put in lower case, "US-EAST-1" as "us-east-1". For a known type an empty region is set as
      // an empty string.
      if (ra_.cloud_region.enabled) attrs.PutStr("cloud.region", Lower(*pl.region));
    }
    out.schema_url = std::string(internal::kSchemaURL);
    return out;
  }
};

}  // namespace

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("address", &Config::address)
              .Doc("Address of the OpenShift API server; empty takes the in-cluster one."),
          cfgmap::Field("token", &Config::token).Doc("Token for the API server; empty takes the service account's."),
          cfgmap::Field("tls", &Config::tls).Doc("TLS settings of the connection to the API server."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

Error Config::MergeWithDefaults(const k8sclient::Environment& env) {
  if (static_cast<std::string>(token).empty()) {
    token_file = env.service_account_dir + "/token";
    // A trial read whose text is dropped: it makes an unreadable token file fail the creation and
    // not the first detection. Only the path is kept.
    Result<std::string> t = mp::Token{.text = "", .file = token_file}.Current();
    if (!t.ok()) return t.error();
  }
  if (address.empty()) {
    const std::optional<std::string> host = env.getenv("KUBERNETES_SERVICE_HOST");
    if (!host || host->empty()) return Error::New("could not extract openshift api host");
    const std::optional<std::string> port = env.getenv("KUBERNETES_SERVICE_PORT");
    if (!port || port->empty()) return Error::New("could not extract openshift api port");
    const std::string h = host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
    address = "https://" + h + ":" + *port;
  }
  // A CA file that was given is kept, and with `insecure` set none is filled in.
  if (!tls.insecure && tls.config.ca_file.empty()) tls.config.ca_file = env.service_account_dir + "/ca.crt";
  return {};
}

Error CheckAddress(std::string_view address) {
  constexpr std::string_view kHTTP = "http://";
  if (address.size() < kHTTP.size() || Lower(std::string(address.substr(0, kHTTP.size()))) != kHTTP) return {};
  std::string_view rest = address.substr(kHTTP.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host;
  if (rest.starts_with("[")) {
    // For "[::1]:6443" the ']' is at 4, so 3 characters from 1 on give "::1". Without a ']' the
    // host is empty and is refused.
    host = std::string(rest.substr(1, rest.find(']') == std::string_view::npos ? 0 : rest.find(']') - 1));
  } else {
    host = std::string(rest.substr(0, rest.find(':')));
  }
  if (IsLoopbackHost(host)) return {};
  return Error::New("refusing to send the bearer token in plain text to " + Quote(host) + ": use an https address");
}

Result<std::shared_ptr<internal::Detector>> NewDetectorIn(const component::CreateSettings& set, Config cfg,
                                                          bool fail_on_missing_metadata,
                                                          const k8sclient::Environment& env) {
  // Has to come before the check, because it may fill in the address that is checked.
  if (Error err = cfg.MergeWithDefaults(env)) return err;
  if (Error err = CheckAddress(cfg.address)) return err;
  Result<std::shared_ptr<configtls::TLSContext>> tls = cfg.tls.LoadTLSConfig();
  if (!tls.ok()) return tls.error();
  auto provider = mp::NewProvider(cfg.address, mp::Token{.text = std::string(cfg.token), .file = cfg.token_file}, *tls);
  return std::shared_ptr<internal::Detector>(std::make_shared<Detector>(set.telemetry.logger, cfg.resource_attributes,
                                                                        fail_on_missing_metadata, std::move(provider)));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorIn(set, std::move(c), fail_on_missing_metadata, k8sclient::Environment::FromProcess());
}

}  // namespace quarnel::resourcedetectionprocessor::openshift
