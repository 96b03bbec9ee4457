// What the cluster API says about the node the agent runs on: the node
// object's name and UID, and the cluster's UID (the UID of the
// "kube-system" namespace). Every call asks the server.
//
// Texts: "nodeName can't be empty", "failed to create K8s API client: %w",
// "failed to fetch node with name %s from K8s API: %w", "failed to fetch
// kube-system namespace from K8s API: %w", "kube-system namespace UID is
// empty".
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/config.h"

namespace quarnel::metadataproviders::k8snode {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::string> ClusterUID(const Context& ctx) = 0;
  virtual Result<std::string> NodeName(const Context& ctx) = 0;
  virtual Result<std::string> NodeUID(const Context& ctx) = 0;
};

// Answers of the cluster API are read up to this size.
inline constexpr size_t kMaxAnswerBytes = 1u << 20;

// Client options reading answers up to kMaxAnswerBytes.
k8sclient::ClientOptions BoundedClientOptions();

// The client of a component's connection settings, with those options.
Result<std::shared_ptr<k8sclient::Client>> MakeBoundedClient(
    const k8sclient::APIConfig& cfg, const k8sclient::Environment& env = k8sclient::Environment::FromProcess());

Result<std::unique_ptr<Provider>> NewProvider(
    const std::string& node_name, const k8sclient::APIConfig& cfg,
    const k8sclient::Environment& env = k8sclient::Environment::FromProcess());
Result<std::unique_ptr<Provider>> NewProviderWithClient(const std::string& node_name,
                                                        std::shared_ptr<k8sclient::Client> client);

}  // namespace quarnel::metadataproviders::k8snode
