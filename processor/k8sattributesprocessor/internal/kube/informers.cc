// The informers of each watched kind, on the cluster client's sources:
// pods in full (reduced by the transform), every other kind in the
// metadata-only form.
#include <chrono>

#include "internal/k8sclient/informer.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

namespace quarnel::k8sattributesprocessor::kube {

namespace {

using k8sclient::Form;
using k8sclient::Resource;

// Resync is cut down to whole milliseconds: 1,500,000 ns becomes 1 ms, and a positive value below
// 1,000,000 ns becomes 0.
InformerPtr Make(std::shared_ptr<k8sclient::Source> source, std::string name, std::chrono::nanoseconds resync,
                 Logger logger) {
  return k8sclient::NewSharedInformer(std::move(source),
                                      {.name = std::move(name),
                                       .logger = std::move(logger),
                                       .resync = std::chrono::duration_cast<std::chrono::milliseconds>(resync)});
}

// Shared path of the kinds whose watch needs no list options. The source asks for metadata only,
// and the transform is set before the informer is handed out, thus before a caller can start it.
InformerPtr Metadata(ClientPtr client, Resource r, const std::string& ns, std::chrono::nanoseconds resync,
                     Logger logger) {
  // Copied first, because r is moved into the source on the next line.
  std::string name = r.resource;
  auto source = k8sclient::ResourceSource(std::move(client), std::move(r), ns, Form::kMetadata);
  auto inf = Make(std::move(source), std::move(name), resync, std::move(logger));
  (void)inf->SetTransform(k8sclient::MetadataTransform);
  return inf;
}

}  // namespace

// Unlike the other factories, this one installs no transform; reducing the pods is left to the
// code that receives the informer.
InformerPtr NewSharedInformer(ClientPtr client, const std::string& ns, const std::string& label_selector,
                              const std::string& field_selector, std::chrono::nanoseconds resync, Logger logger) {
  // Captures copies of the selectors, so the function stays usable if the source keeps it after
  // the caller's strings are gone. Both options are assigned even when a selector is empty.
  auto tweak = [label_selector, field_selector](k8sclient::ListOptions& o) {
    o.label_selector = label_selector;
    o.field_selector = field_selector;
  };
  // The empty group is Kubernetes' core API group, home of pods, namespaces and nodes.
  auto source = k8sclient::ResourceSource(std::move(client), Resource{.group = "", .version = "v1", .resource = "pods"},
                                          ns, Form::kFull, tweak);
  return Make(std::move(source), "pods", resync, std::move(logger));
}

// Narrows the watch to the single namespace object kube-system by a field selector. Metadata takes
// no such option, so its steps are repeated here. The informer's name is "namespaces", the same as
// that of NewNamespaceSharedInformer.
InformerPtr NewKubeSystemSharedInformer(ClientPtr client, std::chrono::nanoseconds resync, Logger logger) {
  auto source = k8sclient::ResourceSource(
      std::move(client), Resource{.group = "", .version = "v1", .resource = "namespaces", .namespaced = false}, "",
      Form::kMetadata, [](k8sclient::ListOptions& o) { o.field_selector = "metadata.name=kube-system"; });
  auto inf = Make(std::move(source), "namespaces", resync, std::move(logger));
  (void)inf->SetTransform(k8sclient::MetadataTransform);
  return inf;
}

// Namespaces are cluster-scoped objects, so namespaced is false and the namespace argument is
// empty.
InformerPtr NewNamespaceSharedInformer(ClientPtr client, std::chrono::nanoseconds resync, Logger logger) {
  return Metadata(std::move(client), {.group = "", .version = "v1", .resource = "namespaces", .namespaced = false}, "",
                  resync, std::move(logger));
}

// Goes through NodeSource, which takes the node name, instead of ResourceSource; the remaining
// steps follow Metadata.
InformerPtr NewNodeSharedInformer(ClientPtr client, const std::string& node_name, std::chrono::nanoseconds resync,
                                  Logger logger) {
  auto inf = Make(k8sclient::NodeSource(std::move(client), node_name, Form::kMetadata), "nodes", resync,
                  std::move(logger));
  (void)inf->SetTransform(k8sclient::MetadataTransform);
  return inf;
}

// Metadata suffices to link a replica set to its deployment, since Kubernetes keeps the owner
// references there.
InformerPtr NewReplicaSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                        Logger logger) {
  return Metadata(std::move(client), {.group = "apps", .version = "v1", .resource = "replicasets"}, ns, resync,
                  std::move(logger));
}

InformerPtr NewDeploymentSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                        Logger logger) {
  return Metadata(std::move(client), {.group = "apps", .version = "v1", .resource = "deployments"}, ns, resync,
                  std::move(logger));
}

InformerPtr NewStatefulSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                         Logger logger) {
  return Metadata(std::move(client), {.group = "apps", .version = "v1", .resource = "statefulsets"}, ns, resync,
                  std::move(logger));
}

InformerPtr NewDaemonSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                       Logger logger) {
  return Metadata(std::move(client), {.group = "apps", .version = "v1", .resource = "daemonsets"}, ns, resync,
                  std::move(logger));
}

// A job started by a cron job names it in its owner references, so the metadata form also carries
// the link from job to cron job.
InformerPtr NewJobSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                 Logger logger) {
  return Metadata(std::move(client), {.group = "batch", .version = "v1", .resource = "jobs"}, ns, resync,
                  std::move(logger));
}

InformerPtr NewCronJobSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                     Logger logger) {
  return Metadata(std::move(client), {.group = "batch", .version = "v1", .resource = "cronjobs"}, ns, resync,
                  std::move(logger));
}

}  // namespace quarnel::k8sattributesprocessor::kube
