// What every kind of the cluster receiver shares: the reduced object
// metadata kept in the caches, the flat metadata of an observed entity and
// its comparison (metadata updates, entity events), and the Store through
// which one kind's code reaches the caches of another.
//
//   Snapshot before = pod::GetMetadata(old_pod, store, log);
//   Snapshot after = pod::GetMetadata(new_pod, store, log);
//   std::vector<MetadataUpdate> updates = GetMetadataUpdate(before, after);
//   EntityEventsSlice events = GetEntityEvents(before, after, now, interval);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/k8sclient/informer.h"
#include "internal/k8sclient/object.h"
#include "internal/k8sclient/quantity.h"
#include "pkg/experimentalmetricmetadata/entity_events.h"
#include "tdata/tcommon/ids.h"

namespace quarnel::k8sclusterreceiver::metadata {

// The scope key of the caches of the factory that watches every namespace.
inline constexpr std::string_view kClusterWideInformerKey = "<cluster-wide-informer-key>";

using Labels = std::map<std::string, std::string, std::less<>>;

// Object metadata as the caches keep it: name, namespace, uid, creation
// time, labels and owners (kind, name, uid); annotations only where a
// kind keeps them.
using Meta = k8sclient::ObjectMeta;
void TransformObjectMeta(const k8sclient::ObjectView& v, Meta& out);

// "k8s.<kind>.name", "k8s.<kind>.uid" (kind as given).
std::string GetOTelNameFromKind(std::string_view kind);
std::string GetOTelUIDFromKind(std::string_view kind);
std::string Lower(std::string_view s);

struct KubernetesMetadata {
  std::string entity_type{};      // "k8s.pod", "container"
  std::string resource_id_key{};  // "k8s.pod.uid", "container.id"
  std::string resource_id{};
  std::map<std::string, std::string> metadata{};
};
using KubernetesMetadataPtr = std::shared_ptr<const KubernetesMetadata>;
// By resource id.
using Snapshot = std::map<std::string, KubernetesMetadataPtr>;

// The metadata of a workload object of the given kind ("Deployment", "HPA").
KubernetesMetadata GetGenericMetadata(const Meta& m, std::string_view kind);
Snapshot OneEntry(KubernetesMetadata md);
// Every entry of every snapshot; a later one wins on an equal id.
Snapshot MergeKubernetesMetadataMaps(std::initializer_list<const Snapshot*> maps);

using experimentalmetricmetadata::MetadataUpdate;
std::vector<MetadataUpdate> GetMetadataUpdate(const Snapshot& old_md, const Snapshot& new_md);
// Delete events for the entries old has and new lacks, then a state event
// per entry of new; interval 0 leaves the report interval unset.
experimentalmetricmetadata::EntityEventsSlice GetEntityEvents(const Snapshot& old_md, const Snapshot& new_md,
                                                              tcommon::Timestamp ts, std::chrono::nanoseconds interval);

// Group, version and kind of a cache.
struct GVK {
  std::string group{};
  std::string version{};
  std::string kind{};
  friend auto operator<=>(const GVK&, const GVK&) = default;
};
inline const GVK kServiceGVK{"", "v1", "Service"};
inline const GVK kJobGVK{"batch", "v1", "Job"};
inline const GVK kReplicaSetGVK{"apps", "v1", "ReplicaSet"};

using Caches = std::map<std::string, std::shared_ptr<k8sclient::Informer>, std::less<>>;

// Filled before any informer runs, only read afterwards: no lock.
class Store {
 public:
  void Setup(const GVK& gvk, std::string_view key, std::shared_ptr<k8sclient::Informer> cache);
  // The caches of a kind by scope key; null when none was set up.
  const Caches* Get(const GVK& gvk) const;
  void ForEach(const GVK& gvk, const std::function<void(const k8sclient::ObjectPtr&)>& fn) const;

 private:
  std::map<GVK, Caches> stores_;
};

// The object of "namespace/name" in the cluster-wide cache, else in the
// namespace's; null when neither has it.
k8sclient::ObjectPtr GetObjectFromStore(std::string_view ns, std::string_view name, const Caches& caches);

}  // namespace quarnel::k8sclusterreceiver::metadata

namespace quarnel::k8sclusterreceiver::metadata {

// A resource list ("cpu": 250m ...); entries that are no quantity are left out.
using ResourceList = std::map<std::string, k8sclient::Quantity, std::less<>>;
ResourceList ReadResourceList(const k8sclient::ObjectView& v, k8sclient::ObjectView::Path path);
// A quantity in whole units, or in thousandths for names ending in ".cpu".
int64_t QuotaValue(std::string_view resource, const k8sclient::Quantity& q);

}  // namespace quarnel::k8sclusterreceiver::metadata
