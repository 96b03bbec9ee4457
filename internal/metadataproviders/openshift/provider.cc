#include "internal/metadataproviders/openshift/provider.h"

#include <nlohmann/json.hpp>

#include "config/confighttp/client_transport.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::openshift {

namespace {

using nlohmann::json;

constexpr std::string_view kConfigAPIGroup = "config.openshift.io";

// Copies the text at key of obj into out; absent and null keys leave it.
Error Text(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Errorf("json: {} is {}, not a string", key, it->type_name());
  out = it->get<std::string>();
  return {};
}

// The object at key of obj, or null when absent or null.
Result<const json*> Object(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return Errorf("json: {} is {}, not an object", key, it->type_name());
  return &*it;
}

Result<json> Parse(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("json: not a valid JSON text");
  if (!doc.is_object()) return Errorf("json: the answer is {}, not an object", doc.type_name());
  return doc;
}

Error DecodeInto(std::string_view body, InfrastructureAPIResponse& out) {
  Result<json> doc = Parse(body);
  if (!doc.ok()) return doc.error();
  Result<const json*> status = Object(*doc, "status");
  if (!status.ok() || *status == nullptr) return status.ok() ? Error() : status.error();
  InfrastructureAPIResponse::Status& s = out.status;
  if (Error e = Text(**status, "controlPlaneTopology", s.control_plane_topology)) return e;
  if (Error e = Text(**status, "infrastructureName", s.infrastructure_name)) return e;
  if (Error e = Text(**status, "infrastructureTopology", s.infrastructure_topology)) return e;
  Result<const json*> platform = Object(**status, "platformStatus");
  if (!platform.ok() || *platform == nullptr) return platform.ok() ? Error() : platform.error();
  InfrastructureAPIResponse::PlatformStatus& p = s.platform_status;
  if (Error e = Text(**platform, "type", p.type)) return e;
  struct Section {
    const char* name;
    const char* key;
    std::string* out;
  };
  const Section sections[] = {{"aws", "region", &p.aws_region},
                              {"azure", "cloudName", &p.azure_cloud_name},
                              {"gcp", "region", &p.gcp_region},
                              {"ibmcloud", "location", &p.ibmcloud_location},
                              {"openstack", "cloudName", &p.openstack_cloud_name},
                              {"baremetal", nullptr, nullptr},
                              {"ovirt", nullptr, nullptr},
                              {"vsphere", nullptr, nullptr}};
  for (const Section& sec : sections) {
    Result<const json*> o = Object(**platform, sec.name);
    if (!o.ok()) return o.error();
    if (*o == nullptr || sec.key == nullptr) continue;
    if (Error e = Text(**o, sec.key, *sec.out)) return e;
  }
  return {};
}

class OpenShiftProvider final : public Provider {
 public:
  OpenShiftProvider(std::string address, Token token, std::shared_ptr<configtls::TLSContext> tls)
      : address_(std::move(address)),
        token_(std::move(token)),
        transport_(std::make_shared<confighttp::Transport>(confighttp::TransportOptions{.tls = std::move(tls)})) {}

  Result<InfrastructureAPIResponse> Infrastructure(const Context& ctx) override {
    Result<metadatahttp::Reply> a = Get(ctx, ConfigPath("infrastructures", "cluster"));
    if (!a.ok()) return a.error();
    if (a->status != 200) return Error::New("OpenShift API returned status " + metadatahttp::StatusText(a->status));
    InfrastructureAPIResponse out;
    if (Error err = DecodeInto(a->body, out)) {
      return Errorf("unable to unmarshal response, err: {}, response: {}", err, metadatahttp::Excerpt(a->body));
    }
    return out;
  }

  Result<std::string> OpenShiftClusterVersion(const Context& ctx) override {
    Result<metadatahttp::Reply> a = Get(ctx, ConfigPath("clusterversions", "version"));
    if (!a.ok()) return a.error();
    if (a->status != 200) return Error::New("OpenShift API returned status " + metadatahttp::StatusText(a->status));
    Result<json> doc = Parse(a->body);
    if (!doc.ok()) return doc.error();
    std::string version;
    Result<const json*> status = Object(*doc, "status");
    if (!status.ok()) return status.error();
    if (*status == nullptr) return version;
    Result<const json*> desired = Object(**status, "desired");
    if (!desired.ok()) return desired.error();
    if (*desired != nullptr) {
      if (Error e = Text(**desired, "version", version)) return e;
    }
    return version;
  }

  Result<std::string> K8SClusterVersion(const Context& ctx) override {
    Result<metadatahttp::Reply> a = Get(ctx, "/version");
    if (!a.ok()) return a.error();
    if (a->status != 200) return Error::New("Kubernetes API returned status " + metadatahttp::StatusText(a->status));
    Result<json> doc = Parse(a->body);
    if (!doc.ok()) return doc.error();
    std::string version;
    if (Error e = Text(*doc, "gitVersion", version)) return e;
    return version.substr(0, version.find('+'));
  }

 private:
  static std::string ConfigPath(std::string_view resource, std::string_view object) {
    return "/apis/" + std::string(kConfigAPIGroup) + "/v1/" + std::string(resource) + "/" + std::string(object) +
           "/status";
  }

  Result<metadatahttp::Reply> Get(const Context& ctx, const std::string& path) {
    Result<std::string> token = token_.Current();
    if (!token.ok()) return token.error();
    return metadatahttp::Get(*transport_, ctx, address_ + path, {{"Authorization", "Bearer " + *token}});
  }

  std::string address_;
  Token token_;
  std::shared_ptr<confighttp::Transport> transport_;
};

}  // namespace

Result<InfrastructureAPIResponse> DecodeInfrastructure(std::string_view body) {
  InfrastructureAPIResponse out;
  if (Error err = DecodeInto(body, out)) return err;
  return out;
}

Result<std::string> Token::Current() const {
  if (text.empty()) return metadatahttp::ReadSecretFile(file);
  if (!metadatahttp::IsHeaderSafe(text)) return Error::New("the bearer token holds control characters");
  return text;
}

std::unique_ptr<Provider> NewProvider(std::string address, Token token, std::shared_ptr<configtls::TLSContext> tls) {
  return std::make_unique<OpenShiftProvider>(std::move(address), std::move(token), std::move(tls));
}

}  // namespace quarnel::metadataproviders::openshift
