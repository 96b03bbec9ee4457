// The watch client: keeps the metadata cache in step with the cluster
// through one informer per watched kind, and answers the processor's
// lookups (kube.h).
//
//   Result<std::shared_ptr<Client>> c = New({.telemetry = set, .api_config = api, .rules = rules, ...});
//   if (Error err = (*c)->Start()) ...   // "failed to wait for caches to sync"
//   ...
//   (*c)->Stop();
//
// Pods are watched always; every other kind only when a rule needs data
// that only its objects carry. Pod events start once the other kinds have
// synced, or 5 seconds after Start. A deleted pod stays in the cache for
// the grace period; a pass every 30 seconds removes it. The entries of
// ignored pods are removed the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/k8sclient/informer.h"
#include "internal/k8sclient/object.h"
#include "processor/k8sattributesprocessor/internal/kube/kube.h"
#include "processor/k8sattributesprocessor/internal/kube/pod.h"
#include "processor/k8sattributesprocessor/internal/kube/read_mostly_mutex.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

namespace quarnel::component {
struct TelemetrySettings;
}

namespace quarnel::k8sattributesprocessor::kube {

using ClientPtr = std::shared_ptr<k8sclient::Client>;
using InformerPtr = std::shared_ptr<k8sclient::Informer>;

// One client serves full and metadata-only requests alike.
using ClientBundleMaker = std::function<Result<ClientPtr>(const k8sclient::APIConfig&)>;
using PodInformerMaker = std::function<InformerPtr(ClientPtr, const std::string& ns, const std::string& label_selector,
                                                   const std::string& field_selector)>;
using NamespaceInformerMaker = std::function<InformerPtr(ClientPtr)>;
using ReplicaSetInformerMaker = std::function<InformerPtr(ClientPtr, const std::string& ns)>;

struct ClientArgs {
  const component::TelemetrySettings* telemetry = nullptr;  // required
  k8sclient::APIConfig api_config{};
  ExtractionRules rules{};
  Filters filters{};
  std::vector<Association> associations{};
  Excludes exclude{};
  ClientBundleMaker client_bundle_maker{};
  PodInformerMaker pod_informer_maker{};
  NamespaceInformerMaker namespace_informer_maker{};
  ReplicaSetInformerMaker replica_set_informer_maker{};
  bool wait_for_metadata = false;
  std::chrono::nanoseconds wait_for_metadata_timeout{};
  std::chrono::nanoseconds watch_sync_period{};
  std::chrono::nanoseconds pod_delete_grace_period{};
};

using ClientMaker = std::function<Result<std::shared_ptr<Client>>(const ClientArgs&)>;

class WatchClient;
// Builds the client; nothing lists or watches until Start.
Result<std::shared_ptr<WatchClient>> NewWatchClient(const ClientArgs& args);
Result<std::shared_ptr<Client>> New(const ClientArgs& args);

// The pod selectors of the filters: label selector, field selector (node
// name last, as "spec.nodeName=<node>").
// "label filters don't support operator: '<op>'", "field filters don't support operator: '<op>'".
Result<std::pair<std::string, std::string>> SelectorsFromFilters(const Filters& filters);

// The informers of each kind, on the client's sources.
InformerPtr NewSharedInformer(ClientPtr client, const std::string& ns, const std::string& label_selector,
                              const std::string& field_selector, std::chrono::nanoseconds resync, Logger logger = {});
InformerPtr NewKubeSystemSharedInformer(ClientPtr client, std::chrono::nanoseconds resync, Logger logger = {});
InformerPtr NewNamespaceSharedInformer(ClientPtr client, std::chrono::nanoseconds resync, Logger logger = {});
InformerPtr NewNodeSharedInformer(ClientPtr client, const std::string& node_name, std::chrono::nanoseconds resync,
                                  Logger logger = {});
InformerPtr NewReplicaSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                        Logger logger = {});
InformerPtr NewDeploymentSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                        Logger logger = {});
InformerPtr NewStatefulSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                         Logger logger = {});
InformerPtr NewDaemonSetSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                       Logger logger = {});
InformerPtr NewJobSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                 Logger logger = {});
InformerPtr NewCronJobSharedInformer(ClientPtr client, const std::string& ns, std::chrono::nanoseconds resync,
                                     Logger logger = {});

// The form in which the pod map keeps an identifier: its twelve texts in
// one block after its length, each text after its length, the texts of
// association sources ("resource_attribute", "k8s.pod.uid", ...) as one
// byte, and the empty texts at the end left out. Lookups hash and compare
// a PodIdentifier against it directly, without building one.
class PackedIdentifier {
 public:
  explicit PackedIdentifier(const PodIdentifier& id);
  PackedIdentifier(const PackedIdentifier& other);
  PackedIdentifier& operator=(const PackedIdentifier& other);
  PackedIdentifier(PackedIdentifier&&) noexcept = default;
  PackedIdentifier& operator=(PackedIdentifier&&) noexcept = default;
  std::string_view Bytes() const;

 private:
  std::unique_ptr<char[]> block_;  // four bytes of length, then the bytes
};

// Not noexcept on purpose: the hash tables then keep each entry's hash.
struct PodKeyHash {
  using is_transparent = void;
  size_t operator()(const PodIdentifier& id) const;
  size_t operator()(const PackedIdentifier& id) const;
};
struct PodKeyEqual {
  using is_transparent = void;
  bool operator()(const PackedIdentifier& a, const PackedIdentifier& b) const { return a.Bytes() == b.Bytes(); }
  bool operator()(const PodIdentifier& a, const PackedIdentifier& b) const;
  bool operator()(const PackedIdentifier& a, const PodIdentifier& b) const { return (*this)(b, a); }
};

// What the pod informer stores: the cache record itself, built once by the
// informer's transform (so that each pod is held once, by the store and
// the pod map together), with the object's key fields, in one allocation:
// the pod map's references to the record share this object's ownership.
struct CachedPod : k8sclient::Object {
  Pod record{};
};

class WatchClient final : public Client {
 public:
  ~WatchClient() override;

  std::shared_ptr<const CronJob> GetCronJob(std::string_view uid) const override;
  std::shared_ptr<const DaemonSet> GetDaemonSet(std::string_view uid) const override;
  std::shared_ptr<const Deployment> GetDeployment(std::string_view uid) const override;
  std::shared_ptr<const Job> GetJob(std::string_view uid) const override;
  std::shared_ptr<const Namespace> GetNamespace(std::string_view name) const override;
  std::shared_ptr<const Node> GetNode(std::string_view name) const override;
  std::shared_ptr<const Pod> GetPod(const PodIdentifier& id) const override;
  std::shared_ptr<const ReplicaSet> GetReplicaSet(std::string_view uid) const override;
  std::shared_ptr<const StatefulSet> GetStatefulSet(std::string_view uid) const override;
  // Starts the tasks; with wait_for_metadata, returns once the pod cache
  // has synced or fails after the timeout.
  Error Start() override;
  // Fires the stop signal; the tasks end on it (joined when the client goes).
  void Stop() override;

  // Event handlers (one informer's deliveries, one at a time).
  void HandlePodAdd(const k8sclient::ObjectPtr& obj);
  void HandlePodUpdate(const k8sclient::ObjectPtr& old_obj, const k8sclient::ObjectPtr& new_obj);
  void HandlePodDelete(const k8sclient::ObjectPtr& obj);
  // The other kinds, by kind.
  void HandleAdd(metadata::Kind kind, const k8sclient::ObjectPtr& obj);
  void HandleUpdate(metadata::Kind kind, const k8sclient::ObjectPtr& old_obj, const k8sclient::ObjectPtr& new_obj);
  void HandleDelete(metadata::Kind kind, const k8sclient::ObjectPtr& obj);

  // One pass of the delete loop.
  void DeleteLoopProcessing(std::chrono::nanoseconds grace_period);

  // Pod records and identifiers (pure but for owner lookups in the cache).
  std::shared_ptr<const Pod> PodFromAPI(const PodObject& pod) const;
  void FillPodRecord(const PodObject& pod, Pod& p) const;
  // The stored form of a reduced pod: its record and key fields.
  k8sclient::ObjectPtr CachedPodFrom(const PodObject& pod) const;
  // The record of a delivered pod: the stored one, or one built from a
  // reduced pod; null for any other object.
  std::shared_ptr<const Pod> RecordOf(const k8sclient::ObjectPtr& obj) const;
  Attributes ExtractPodAttributes(const PodObject& pod) const;
  std::string ExtractCronJobNameFromJobOwner(const PodObject& pod, const k8sclient::OwnerReference& job) const;
  std::vector<PodIdentifier> GetIdentifiersFromAssoc(const Pod& pod) const;
  PodContainers ExtractPodContainersAttributes(const PodObject& pod) const;
  Attributes ExtractAttributes(std::string_view kind, const k8sclient::ObjectMeta& obj) const;
  bool ShouldIgnorePod(const PodObject& pod) const;

  size_t PodCount() const;
  size_t DeleteQueueSize() const;
  const ExtractionRules& Rules() const { return rules_; }
  // The informers made (null when not needed).
  const InformerPtr& PodInformer() const { return informer_; }
  InformerPtr InformerOf(metadata::Kind kind) const;

 private:
  friend Result<std::shared_ptr<WatchClient>> NewWatchClient(const ClientArgs& args);
  WatchClient() { transform_target_->client = this; }

  struct DeleteRequest {
    PodIdentifier id;
    std::shared_ptr<const Pod> pod;
    std::chrono::steady_clock::time_point ts;
  };

  // The one record of this content: pods of one workload share their
  // container records (under the default rules they differ in nothing).
  std::shared_ptr<const Container> InternContainer(std::shared_ptr<const Container> c) const;
  void AddOrUpdatePod(std::shared_ptr<const Pod> pod);
  void ForgetPod(const Pod& pod);
  std::vector<DeleteRequest> StaleIdentifierDeleteRequestsLocked(const Pod& previous,
                                                                 const std::vector<PodIdentifier>& ids) const;
  void AppendDeleteQueue(std::shared_ptr<const Pod> pod, const PodIdentifier& id);
  void DeleteLoop(std::stop_token stop, std::chrono::nanoseconds interval, std::chrono::nanoseconds grace);
  void RecordPodCacheSize();
  void RunInformerWithDependencies(std::stop_token stop, const InformerPtr& informer,
                                   const std::vector<k8sclient::RegistrationPtr>& deps);

  using PodMap = std::unordered_map<PackedIdentifier, std::shared_ptr<const Pod>, PodKeyHash, PodKeyEqual>;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
  };
  template <class R>
  using ByKey = std::unordered_map<std::string, std::shared_ptr<const R>, TextHash, std::equal_to<>>;

  mutable ReadMostlyMutex m_;
  mutable std::mutex delete_mut_;
  Logger logger_;
  ClientPtr kc_;
  InformerPtr informer_;
  std::array<InformerPtr, metadata::kKinds> informers_{};  // by kind; the pod slot stays empty
  std::deque<DeleteRequest> delete_queue_;                 // guarded by delete_mut_
  std::stop_source stop_;
  bool wait_for_metadata_ = false;
  std::chrono::nanoseconds wait_for_metadata_timeout_{};
  std::chrono::nanoseconds watch_sync_period_{};
  std::chrono::nanoseconds pod_delete_grace_period_{};
  PodMap pods_;  // guarded by m_, as are the maps below
  ExtractionRules rules_;
  Filters filters_;
  std::vector<Association> associations_;
  Excludes exclude_;
  ByKey<Namespace> namespaces_;
  ByKey<Node> nodes_;
  ByKey<Deployment> deployments_;
  ByKey<StatefulSet> stateful_sets_;
  ByKey<DaemonSet> daemon_sets_;
  ByKey<Job> jobs_;
  ByKey<CronJob> cron_jobs_;
  ByKey<ReplicaSet> replica_sets_;
  std::atomic<uint32_t> filled_{0};  // kinds that had an entry, by bit
  // Container records by content hash; expired ones are swept when the
  // pool has doubled since the last sweep.
  mutable std::mutex containers_mut_;
  mutable std::unordered_multimap<size_t, std::weak_ptr<const Container>> containers_;
  mutable size_t containers_swept_ = 0;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry_;
  std::vector<std::pair<InformerPtr, k8sclient::RegistrationPtr>> registrations_;
  // How the pod transform reaches the client without owning it: the
  // client's tasks and callbacks hold no reference to it, so it always
  // goes on its owner's thread, which joins them.
  struct TransformTarget {
    std::shared_mutex mu;
    const WatchClient* client = nullptr;  // null once the client is going
  };
  std::shared_ptr<TransformTarget> transform_target_ = std::make_shared<TransformTarget>();
  std::vector<std::jthread> tasks_;
};

}  // namespace quarnel::k8sattributesprocessor::kube
