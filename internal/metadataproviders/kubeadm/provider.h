// What the kubeadm installer wrote about the cluster: its name, from the
// cluster configuration (YAML under "ClusterConfiguration" of the
// configuration map "kubeadm-config" in "kube-system"), and the cluster's
// UID (the UID of the "kube-system" namespace). Non-empty answers are kept
// for the provider's life; an empty one is asked for again next time.
//
// Texts: "failed to fetch ConfigMap with name %s and namespace %s from K8s
// API: %w", "ClusterConfiguration key not found in ConfigMap %s", "failed
// to parse ClusterConfiguration YAML: %w", "failed to fetch Namespace %s
// from K8s API: %w".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/k8sclient/config.h"

namespace quarnel::k8sclient {
class Client;
}  // namespace quarnel::k8sclient

namespace quarnel::metadataproviders::kubeadm {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> ClusterName(const Context& ctx) = 0;
  virtual Result<std::string> ClusterUID(const Context& ctx) = 0;
};

inline constexpr std::string_view kConfigMapName = "kubeadm-config";
inline constexpr std::string_view kKubeSystemNamespace = "kube-system";

Result<std::unique_ptr<Provider>> NewProvider(
    std::string config_map_name, std::string kube_system_namespace, const k8sclient::APIConfig& cfg,
    const k8sclient::Environment& env = k8sclient::Environment::FromProcess());
std::unique_ptr<Provider> NewProviderWithClient(std::string config_map_name, std::string kube_system_namespace,
                                                std::shared_ptr<k8sclient::Client> client);

// `clusterName` of a cluster configuration text ("" when absent). Fails
// when the text is not YAML, is not a mapping, holds `clusterName` twice
// or as something other than a scalar.
Result<std::string> ParseClusterName(std::string_view yaml);

}  // namespace quarnel::metadataproviders::kubeadm
