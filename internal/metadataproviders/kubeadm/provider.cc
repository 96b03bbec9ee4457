#include "internal/metadataproviders/kubeadm/provider.h"

#include <yaml-cpp/yaml.h>

#include "internal/k8sclient/client.h"
#include "internal/metadataproviders/k8snode/provider.h"

namespace quarnel::metadataproviders::kubeadm {

namespace {

const k8sclient::Resource kConfigMaps{.resource = "configmaps"};
const k8sclient::Resource kNamespaces{.resource = "namespaces", .namespaced = false};

struct ClusterConfigurationEntry : k8sclient::Object {
  bool present = false;
  std::string text{};
};

k8sclient::ObjectPtr ConfigMapTransform(const k8sclient::ObjectView& v) {
  auto o = std::make_shared<ClusterConfigurationEntry>();
  k8sclient::FillObject(v, *o);
  const k8sclient::ObjectView entry = v.At({"data", "ClusterConfiguration"});
  o->present = static_cast<bool>(entry);
  o->text = std::string(entry.String());
  return o;
}

k8sclient::ObjectPtr MetadataOnly(const k8sclient::ObjectView& v) {
  auto o = std::make_shared<k8sclient::Object>();
  k8sclient::FillObject(v, *o);
  return o;
}

class KubeadmProvider final : public Provider {
 public:
  KubeadmProvider(std::shared_ptr<k8sclient::Client> client, std::string map_name, std::string ns)
      : client_(std::move(client)), config_map_name_(std::move(map_name)), kube_system_namespace_(std::move(ns)) {}

  Result<std::string> ClusterName(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cluster_name_.empty()) return cluster_name_;
    }
    Result<k8sclient::ObjectPtr> cm = client_->Get(ctx, kConfigMaps, kube_system_namespace_, config_map_name_,
                                                   k8sclient::Form::kFull, ConfigMapTransform);
    if (!cm.ok()) {
      return Errorf("failed to fetch ConfigMap with name {} and namespace {} from K8s API: {}", config_map_name_,
                    kube_system_namespace_, cm.error());
    }
    const auto& entry = static_cast<const ClusterConfigurationEntry&>(**cm);
    if (!entry.present) return Errorf("ClusterConfiguration key not found in ConfigMap {}", config_map_name_);
    Result<std::string> name = ParseClusterName(entry.text);
    if (!name.ok()) return Errorf("failed to parse ClusterConfiguration YAML: {}", name.error());
    std::lock_guard<std::mutex> lock(mu_);
    cluster_name_ = *name;
    return cluster_name_;
  }

  Result<std::string> ClusterUID(const Context& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cluster_uid_.empty()) return cluster_uid_;
    }
    Result<k8sclient::ObjectPtr> ns = client_->Get(ctx, kNamespaces, "", kube_system_namespace_, k8sclient::Form::kFull,
                                                   MetadataOnly);
    if (!ns.ok()) return Errorf("failed to fetch Namespace {} from K8s API: {}", kube_system_namespace_, ns.error());
    std::lock_guard<std::mutex> lock(mu_);
    cluster_uid_ = (*ns)->uid;
    return cluster_uid_;
  }

 private:
  std::shared_ptr<k8sclient::Client> client_;
  std::string config_map_name_;
  std::string kube_system_namespace_;
  std::mutex mu_;
  std::string cluster_name_;  // guarded by mu_
  std::string cluster_uid_;   // guarded by mu_
};

}  // namespace

Result<std::string> ParseClusterName(std::string_view yaml) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Error::New(std::string("yaml: ") + e.what());
  }
  if (!doc || doc.IsNull()) return std::string();
  if (!doc.IsMap()) return Error::New("yaml: the cluster configuration is not a mapping");
  std::string name;
  bool seen = false;
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "clusterName") continue;
    if (seen) return Error::New("yaml: mapping key \"clusterName\" already defined");
    seen = true;
    if (kv.second.IsNull()) continue;
    if (!kv.second.IsScalar()) return Error::New("yaml: clusterName is not a text");
    name = kv.second.Scalar();
  }
  return name;
}

Result<std::unique_ptr<Provider>> NewProvider(std::string config_map_name, std::string kube_system_namespace,
                                              const k8sclient::APIConfig& cfg, const k8sclient::Environment& env) {
  Result<std::shared_ptr<k8sclient::Client>> client = k8snode::MakeBoundedClient(cfg, env);
  if (!client.ok()) return Errorf("failed to create K8s API client: {}", client.error());
  return NewProviderWithClient(std::move(config_map_name), std::move(kube_system_namespace), std::move(*client));
}

std::unique_ptr<Provider> NewProviderWithClient(std::string config_map_name, std::string kube_system_namespace,
                                                std::shared_ptr<k8sclient::Client> client) {
  return std::make_unique<KubeadmProvider>(std::move(client), std::move(config_map_name),
                                           std::move(kube_system_namespace));
}

}  // namespace quarnel::metadataproviders::kubeadm
