#include "internal/metadataproviders/k8snode/provider.h"

namespace quarnel::metadataproviders::k8snode {

namespace {

const k8sclient::Resource kNodes{.resource = "nodes", .namespaced = false};
const k8sclient::Resource kNamespaces{.resource = "namespaces", .namespaced = false};

k8sclient::ObjectPtr MetadataOnly(const k8sclient::ObjectView& v) {
  auto o = std::make_shared<k8sclient::Object>();
  k8sclient::FillObject(v, *o);
  return o;
}

class NodeProvider final : public Provider {
 public:
  NodeProvider(std::shared_ptr<k8sclient::Client> client, std::string node_name)
      : client_(std::move(client)), node_name_(std::move(node_name)) {}

  Result<std::string> ClusterUID(const Context& ctx) override {
    Result<k8sclient::ObjectPtr> ns = client_->Get(ctx, kNamespaces, "", "kube-system", k8sclient::Form::kFull,
                                                   MetadataOnly);
    if (!ns.ok()) return Errorf("failed to fetch kube-system namespace from K8s API: {}", ns.error());
    if ((*ns)->uid.empty()) return Error::New("kube-system namespace UID is empty");
    return (*ns)->uid;
  }
  Result<std::string> NodeName(const Context& ctx) override {
    Result<k8sclient::ObjectPtr> node = Node(ctx);
    if (!node.ok()) return node.error();
    return (*node)->name;
  }
  Result<std::string> NodeUID(const Context& ctx) override {
    Result<k8sclient::ObjectPtr> node = Node(ctx);
    if (!node.ok()) return node.error();
    return (*node)->uid;
  }

 private:
  Result<k8sclient::ObjectPtr> Node(const Context& ctx) {
    Result<k8sclient::ObjectPtr> node = client_->Get(ctx, kNodes, "", node_name_, k8sclient::Form::kFull, MetadataOnly);
    if (!node.ok()) return Errorf("failed to fetch node with name {} from K8s API: {}", node_name_, node.error());
    return node;
  }

  std::shared_ptr<k8sclient::Client> client_;
  std::string node_name_;
};

}  // namespace

k8sclient::ClientOptions BoundedClientOptions() {
  k8sclient::ClientOptions opts;
  opts.limits.max_page_bytes = kMaxAnswerBytes;
  opts.limits.max_object_bytes = kMaxAnswerBytes;
  return opts;
}

Result<std::shared_ptr<k8sclient::Client>> MakeBoundedClient(const k8sclient::APIConfig& cfg,
                                                             const k8sclient::Environment& env) {
  if (Error err = cfg.Validate()) return err;
  Result<k8sclient::RestConfig> rc = k8sclient::CreateRestConfig(cfg, env);
  if (!rc.ok()) return rc.error();
  return k8sclient::Client::New(*rc, BoundedClientOptions());
}

Result<std::unique_ptr<Provider>> NewProvider(const std::string& node_name, const k8sclient::APIConfig& cfg,
                                              const k8sclient::Environment& env) {
  if (node_name.empty()) return Error::New("nodeName can't be empty");
  Result<std::shared_ptr<k8sclient::Client>> client = MakeBoundedClient(cfg, env);
  if (!client.ok()) return Errorf("failed to create K8s API client: {}", client.error());
  return NewProviderWithClient(node_name, std::move(*client));
}

Result<std::unique_ptr<Provider>> NewProviderWithClient(const std::string& node_name,
                                                        std::shared_ptr<k8sclient::Client> client) {
  if (node_name.empty()) return Error::New("nodeName can't be empty");
  return std::unique_ptr<Provider>(std::make_unique<NodeProvider>(std::move(client), node_name));
}

}  // namespace quarnel::metadataproviders::k8snode
