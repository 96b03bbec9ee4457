/*
 * Runs the cluster receiver in terms: StartReceiver ends what the previous term left, sets up
 * exporters, client and informers, and starts one collection thread; EndTerm cancels and joins it
 * again. Two flows leave a term. The thread waits for the informer caches to sync and then sends
 * metrics to the metrics consumer at each interval, while the informers' handlers turn object
 * changes into metadata updates and entity events, held back until that sync is done or has timed
 * out. Both flows depend on run_ and the two sync flags, and term_mu_ keeps starts and stops
 * apart. Consumers must be set before a term starts, since the logs consumer also decides which
 * kinds are watched.
 */
#include "receiver/k8sclusterreceiver/k8sclusterreceiver.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "component/componentstatus/status.h"
#include "extension/k8sleaderelector/leaderelection.h"
#include "internal/k8sclient/informer.h"
#include "pkg/experimentalmetricmetadata/entity_events.h"
#include "receiver/k8sclusterreceiver/collector.h"
#include "receiver/k8sclusterreceiver/internal/cronjob/cronjob.h"
#include "receiver/k8sclusterreceiver/internal/daemonset/daemonset.h"
#include "receiver/k8sclusterreceiver/internal/deployment/deployment.h"
#include "receiver/k8sclusterreceiver/internal/hpa/hpa.h"
#include "receiver/k8sclusterreceiver/internal/jobs/jobs.h"
#include "receiver/k8sclusterreceiver/internal/namespace/namespace.h"
#include "receiver/k8sclusterreceiver/internal/node/node.h"
#include "receiver/k8sclusterreceiver/internal/persistentvolume/persistentvolume.h"
#include "receiver/k8sclusterreceiver/internal/persistentvolumeclaim/persistentvolumeclaim.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"
#include "receiver/k8sclusterreceiver/internal/replicaset/replicaset.h"
#include "receiver/k8sclusterreceiver/internal/replicationcontroller/replicationcontroller.h"
#include "receiver/k8sclusterreceiver/internal/service/service.h"
#include "receiver/k8sclusterreceiver/internal/statefulset/statefulset.h"
#include "receiver/k8sclusterreceiver/kinds.h"
#include "receiver/receiverhelper/obsreport.h"
#include "scraper/scraper.h"
#include "service/internal/host/host.h"

namespace quarnel::k8sclusterreceiver {

namespace {

using MetadataConsumer = std::function<Error(const std::vector<metadata::MetadataUpdate>&)>;

// The metadata of an object, by its type; none for kinds without any.
std::optional<metadata::Snapshot> ObjMetadata(const k8sclient::ObjectPtr& obj, const metadata::Store& store,
                                              const Logger& log) {
  // The casts are tried one by one, so a newly watched kind yields no metadata until it gets a
  // branch here. Pods are the one kind whose metadata also needs the store.
  const k8sclient::Object* o = obj.get();
  if (o == nullptr) return std::nullopt;
  if (const auto* p = dynamic_cast<const pod::Pod*>(o)) return pod::GetMetadata(*p, store, log);
  if (const auto* n = dynamic_cast<const node::Node*>(o)) return node::GetMetadata(*n);
  if (const auto* s = dynamic_cast<const service::Service*>(o)) return service::GetMetadata(*s);
  if (const auto* d = dynamic_cast<const deployment::Deployment*>(o)) return deployment::GetMetadata(*d);
  if (const auto* r = dynamic_cast<const replicaset::ReplicaSet*>(o)) return replicaset::GetMetadata(*r);
  if (const auto* d = dynamic_cast<const daemonset::DaemonSet*>(o)) return daemonset::GetMetadata(*d);
  if (const auto* s = dynamic_cast<const statefulset::StatefulSet*>(o)) return statefulset::GetMetadata(*s);
  if (const auto* j = dynamic_cast<const jobs::Job*>(o)) return jobs::GetMetadata(*j);
  if (const auto* c = dynamic_cast<const cronjob::CronJob*>(o)) return cronjob::GetMetadata(*c);
  if (const auto* h = dynamic_cast<const hpa::HorizontalPodAutoscaler*>(o)) return hpa::GetMetadata(*h);
  if (const auto* r = dynamic_cast<const replicationcontroller::ReplicationController*>(o)) {
    return replicationcontroller::GetMetadata(*r);
  }
  if (const auto* n = dynamic_cast<const k8snamespace::Namespace*>(o)) return k8snamespace::GetMetadata(*n);
  if (const auto* v = dynamic_cast<const persistentvolume::PersistentVolume*>(o)) {
    return persistentvolume::GetMetadata(*v);
  }
  if (const auto* c = dynamic_cast<const persistentvolumeclaim::PersistentVolumeClaim*>(o)) {
    return persistentvolumeclaim::GetMetadata(*c);
  }
  return std::nullopt;  // quotas, endpoint slices, a deleted object's placeholder
}

// An informer factory with the key its informers are filed under in the Store: the namespace name,
// or kClusterWideInformerKey when no namespace filter is set.
struct Factory {
  std::string key;
  std::unique_ptr<k8sclient::InformerFactory> factory;
};

// Must be owned by a shared_ptr when a leader elector is used: Start hands out weak_from_this(),
// which is empty for an object without such an owner.
class Receiver final : public KubernetesReceiver, public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(Config cfg, component::CreateSettings set, std::shared_ptr<receiverhelper::ObsReport> obsrecv)
      : cfg_(std::move(cfg)), set_(std::move(set)), log_(set_.telemetry.logger), obsrecv_(std::move(obsrecv)) {}
  // The collection thread works through a raw this, and destroying a joinable std::thread
  // terminates the process, so the destructor ends the term itself. After an explicit Shutdown
  // this call returns at once.
  ~Receiver() override { (void)Shutdown(Context::Background()); }

  void SetMetricsConsumer(consumer::ConsumerPtr<tmetric::Metrics> next) override { metrics_ = std::move(next); }
  void SetLogsConsumer(consumer::ConsumerPtr<tlog::Logs> next) override { logs_ = std::move(next); }

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    if (!cfg_.k8s_leader_elector) {
      log_.Info("Starting k8sClusterReceiver without leader election");
      std::lock_guard lock(term_mu_);
      // The term runs under a background context and ctx only bounds discovery, so a start context
      // cancelled later does not end the collection.
      return StartReceiver(Context::Background(), &ctx, host);
    }
    log_.Info("Starting k8sClusterReceiver with leader election");
    // The checks on the host and the extension come before the registration, so a Start that fails
    // here leaves no callbacks with the elector.
    if (host == nullptr) return Error::New("extension list is empty");
    component::Extensions extensions = host->GetExtensions();
    auto it = extensions.find(*cfg_.k8s_leader_elector);
    if (it == extensions.end()) return Error::New("extension k8s leader elector not found");
    auto* elector = dynamic_cast<k8sleaderelector::LeaderElection*>(it->second.get());
    if (elector == nullptr) return Error::New("referenced extension is not k8s leader elector");
    // Stored before the callbacks are registered, because StartedLeading reads it. It is weak, so
    // waiting for leadership does not keep the host alive.
    host_ = host;
    // Start succeeds without having made a client or asked discovery. Failures of those steps show
    // up in StartedLeading's log entry, not in the result of Start.
    k8sleaderelector::SetCallBackMembers(*elector, weak_from_this(), &Receiver::StartedLeading,
                                         &Receiver::StopReceiver);
    return {};
  }

  Error Shutdown(const Context&) override {
    // The flag goes up before StopReceiver takes term_mu_. A term being started at that moment is
    // completed and then ended, and a term that comes later sees the flag and does nothing. A
    // second Shutdown returns here.
    if (stopped_.exchange(true)) return {};
    StopReceiver();
    return {};
  }

 private:
  // A leadership term: collects under the elector's context until the term
  // is lost; nothing starts once the receiver was shut down.
  void StartedLeading(const Context& ctx) {
    std::lock_guard lock(term_mu_);
    // Has to be read under the lock: checked before it, a Shutdown could pass in between and the
    // term would start after the receiver had stopped.
    if (stopped_) return;
    // With no start context, discovery runs under the term's own context and ends with it. The
    // host may be gone by now; a null host fails the term only if metadata_exporters are
    // configured.
    if (Error err = StartReceiver(ctx, nullptr, host_.lock())) {
      log_.Error("Failed to start receiver", {ErrorField(err)});
    }
  }

  void StopReceiver() {
    log_.Info("Stopping the receiver");
    std::lock_guard lock(term_mu_);
    EndTerm();
  }

  // Ends what the last StartReceiver started: the collection task, the
  // informers and their handlers' tasks (a handler still queued returns at
  // once), before the consumers or this receiver can go. Holds term_mu_.
  void EndTerm() {
    // Cancelling comes first, since it wakes the thread from its sleep or sync wait and lets
    // waiting handlers return; without it the join could last a whole interval or sync time-out.
    // The exchange leaves cancel_ empty, so ending a term twice is harmless.
    if (cancel_) std::exchange(cancel_, {})();
    if (task_.joinable()) task_.join();
    // The thread walks factories_ in Run, so the factories are touched only after the join.
    for (Factory& f : factories_) f.factory->Stop();
    for (auto& [inf, reg] : registrations_) (void)inf->RemoveEventHandler(reg);
    registrations_.clear();
    factories_.clear();
  }

  // Holds term_mu_. A later leadership term starts afresh: the earlier
  // term's informers, caches, discovery answers and exporters are dropped.
  // Discovery runs under start (the component's start, which a stopping
  // agent cancels) when given, else under the running context.
  Error StartReceiver(const Context& parent, const Context* start, const std::shared_ptr<component::Host>& host) {
    // The lines below rewrite members that the thread and the handlers read without a lock, so the
    // earlier term has to be over completely first.
    EndTerm();
    metadata_consumers_.clear();
    discovered_.clear();
    store_ = metadata::Store{};
    collector_.reset();
    // Both flags must be down before Initialize registers handlers, or the new term's handlers
    // would pass the wait in OnChange on the strength of the old term's sync.
    sync_done_ = false;
    sync_timed_out_ = false;
    // Set before the handlers exist, because they sleep on run_. If a step below fails, cancel_
    // and whatever was set up stay in place until the next EndTerm.
    std::tie(run_, cancel_) = parent.WithCancel();
    if (Error err = SetupMetadataExporters(host)) return err;
    if (Error err = Initialize(start != nullptr ? *start : run_)) return err;
    collector_ = std::make_unique<DataCollector>(
        log_, set_.build_info.version, store_, cfg_.node_conditions_to_report, cfg_.allocatable_types_to_report,
        metadata::NewMetricsBuilder(
            cfg_.metrics_builder,
            scraper::Settings{.id = set_.id, .telemetry = set_.telemetry, .build_info = set_.build_info}));
    std::weak_ptr<component::Host> weak_host = host;
    // The thread starts last, as Run uses factories_ and collector_ without taking term_mu_. It
    // gets the host weakly and locks it only to report a fatal status.
    task_ = std::thread([this, weak_host] { Run(weak_host); });
    return {};
  }

  Error SetupMetadataExporters(const std::shared_ptr<component::Host>& host) {
    // Without metadata exporters the host need not expose its exporters at all, and may even be
    // null.
    if (cfg_.metadata_exporters.empty()) return {};
    const auto* exposer = dynamic_cast<const ::quarnel::service::host::hostcapabilities::ExposeExporters*>(host.get());
    if (exposer == nullptr) return Error::New("unable to get exporters");
    const ::quarnel::service::host::ExportersBySignal all = exposer->GetExporters();
    std::map<std::string, std::shared_ptr<component::Component>> by_name;
    // Only the metrics signal is searched, so an exporter listed solely under another signal is
    // reported as not configured.
    if (auto it = all.find("metrics"); it != all.end()) {
      for (const auto& [id, c] : it->second) by_name.emplace(id.String(), c);
    }
    // All names are checked before any exporter is taken. With "a" of an unsuitable type and "b"
    // missing, the error is about "b".
    for (const std::string& name : cfg_.metadata_exporters) {
      if (!by_name.contains(name)) {
        return Errorf("failed to configure metadata_exporters: {} exporter is not in collector config", name);
      }
    }
    // The set drops repeated names, so an exporter configured twice gets each update once.
    const std::set<std::string> wanted(cfg_.metadata_exporters.begin(), cfg_.metadata_exporters.end());
    for (const std::string& name : wanted) {
      auto* me = dynamic_cast<experimentalmetricmetadata::MetadataExporter*>(by_name[name].get());
      if (me == nullptr) return Errorf("{} exporter does not implement MetadataExporter", name);
      // me is a plain pointer into the component, so the closure carries keep as well to hold the
      // exporter alive as long as the consumer list does.
      std::shared_ptr<component::Component> keep = by_name[name];
      metadata_consumers_.push_back([me, keep](const auto& updates) { return me->ConsumeMetadata(updates); });
      log_.Info("Configured Kubernetes MetadataExporter", {{"exporter_name", name}});
    }
    return {};
  }

  Error Initialize(const Context& discovery) {
    // Runs once per term, so make_client, when set, is asked for a new client each time.
    Result<std::shared_ptr<k8sclient::Client>> client = cfg_.make_client ? cfg_.make_client()
                                                                         : k8sclient::MakeClient(cfg_.api_config);
    if (!client.ok()) return Errorf("Failed to create Kubernetes client: {}", client.error());
    client_ = std::move(*client);
    return PrepareSharedInformerFactory(discovery);
  }

  // Common settings of the informer factories: waits after failures lie between 5 and 60 seconds.
  // wait_backoff is assigned only when configured, which leaves the default in place otherwise.
  k8sclient::InformerOptions Options(std::chrono::milliseconds resync) const {
    k8sclient::InformerOptions o{.logger = log_, .resync = resync};
    o.min_backoff = std::chrono::seconds(5);
    o.max_backoff = std::chrono::seconds(60);
    if (cfg_.wait_backoff) o.wait_backoff = cfg_.wait_backoff;
    return o;
  }

  std::vector<Factory> InformerFactories() {
    // The same interval is handed to GetEntityEvents in OnChange, so changing it affects both the
    // informers' resync and the entity events.
    const auto resync = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.metadata_collection_interval);
    std::vector<Factory> out;
    auto make = [&](const std::string& ns, std::string key) {
      auto f = std::make_unique<k8sclient::InformerFactory>(client_, ns, Options(resync));
      // A repeated namespace replaces its earlier factory, because two with one key would clash in
      // the Store. The list a, b, a gives two factories, for a and b.
      for (Factory& existing : out) {
        if (existing.key == key) {
          existing.factory = std::move(f);
          return;
        }
      }
      out.push_back({std::move(key), std::move(f)});
    };
    // A non-empty namespaces list wins over namespace_name. With neither set, one factory with an
    // empty namespace covers the whole cluster.
    if (!cfg_.namespaces.empty()) {
      std::string joined;
      for (const std::string& n : cfg_.namespaces) joined += (joined.empty() ? "" : ",") + n;
      log_.Info("Namespaces filter has been enabled. Nodes and namespaces will not be observed.",
                {{"namespaces", joined}});
      for (const std::string& n : cfg_.namespaces) make(n, n);
    } else if (!cfg_.namespace_name.empty()) {
      log_.Info("Namespace filter has been enabled. Nodes and namespaces will not be observed.",
                {{"namespace", cfg_.namespace_name}});
      make(cfg_.namespace_name, cfg_.namespace_name);
    } else {
      make("", std::string(metadata::kClusterWideInformerKey));
    }
    return out;
  }

  // Decides from the configuration alone, before discovery is asked, so a kind nobody uses costs
  // no request. With only a metrics consumer, no metadata exporters and the persistent volume
  // metrics off, volumes are not watched; adding a logs consumer sets meta and they are.
  bool Watched(const metadata::GVK& gvk) const {
    const metadata::MetricsConfig& m = cfg_.metrics_builder.metrics;
    const bool meta = !cfg_.metadata_exporters.empty() || logs_ != nullptr;
    if (gvk == kinds::kEndpointSlice) return m.k8s_service_endpoint_count.enabled;
    if (gvk == kinds::kPersistentVolume) {
      return m.k8s_persistentvolume_status_phase.enabled || m.k8s_persistentvolume_storage_capacity.enabled || meta;
    }
    if (gvk == kinds::kPersistentVolumeClaim) {
      return m.k8s_persistentvolumeclaim_status_phase.enabled || m.k8s_persistentvolumeclaim_storage_capacity.enabled ||
             m.k8s_persistentvolumeclaim_storage_request.enabled || meta;
    }
    // Cluster resource quotas are refused here because PrepareSharedInformerFactory sets them up
    // separately, with their own factory.
    return gvk != kinds::kClusterResourceQuota;
  }

  Result<bool> IsKindSupported(const Context& discovery, const KindInfo& k) {
    // The core group has an empty name and is asked for by version alone: group apps with version
    // v1 gives apps/v1, an empty group gives v1.
    const std::string gv = k.resource.group.empty() ? k.resource.version : k.resource.group + "/" + k.resource.version;
    // Each group version is asked once per start.
    auto cached = discovered_.find(gv);
    // The whole result is kept, errors included, so kinds of one group version share a single
    // request. StartReceiver clears the map, so the next term asks again.
    if (cached == discovered_.end()) cached = discovered_.emplace(gv, client_->ServerResources(discovery, gv)).first;
    const Result<std::vector<k8sclient::APIResourceInfo>>& served = cached->second;
    if (!served.ok()) {
      // A 404 means the group version does not exist and the kind can be left out. Any other
      // failure, such as a 503, leaves the answer unknown and fails the start, as the kind would
      // otherwise go missing with no more than a warning.
      if (const auto* se = As<k8sclient::StatusError>(served.error()); se != nullptr && se->Code() == 404) {
        log_.Debug("Group version is not supported", {{"group", gv}});
        return false;
      }
      return Errorf("failed to fetch group version details: {}", served.error());
    }
    // A served group version may still lack this kind, hence the search by kind name.
    for (const k8sclient::APIResourceInfo& r : *served) {
      if (r.kind == k.gvk.kind) return true;
    }
    return false;
  }

  void SetupInformer(const KindInfo& k, const std::string& key, const std::shared_ptr<k8sclient::Informer>& inf) {
    // Transform and handlers are set while the factory is still idle; Run starts it later. A
    // failure of either is logged, and the informer is filed in the Store all the same.
    if (Error err = inf->SetTransform(k.transform)) {
      log_.Error("error setting informer transform function", {ErrorField(err)});
    }
    auto self = this;
    // A null object stands for absence: an add has no old object and a delete no new one. OnChange
    // relies on this to build its two snapshots.
    Result<k8sclient::RegistrationPtr> reg = inf->AddEventHandler(
        {.on_add = [self](const k8sclient::ObjectPtr& o, bool) { self->OnChange(nullptr, o); },
         .on_update = [self](const k8sclient::ObjectPtr& a, const k8sclient::ObjectPtr& b) { self->OnChange(a, b); },
         .on_delete = [self](const k8sclient::ObjectPtr& o) { self->OnChange(o, nullptr); }});
    if (!reg.ok()) {
      log_.Error("error adding event handler to informer", {ErrorField(reg.error())});
    } else {
      registrations_.emplace_back(inf, *reg);
    }
    store_.Setup(k.gvk, key, inf);
  }

  Error PrepareSharedInformerFactory(const Context& discovery) {
    // Kept in a local vector until every kind has been set up, so a discovery error drops these
    // factories instead of leaving them in factories_.
    std::vector<Factory> factories = InformerFactories();
    const bool filtered = !cfg_.namespaces.empty() || !cfg_.namespace_name.empty();
    for (const KindInfo& k : AllKinds()) {
      if (!Watched(k.gvk)) continue;
      // Kinds that need a cluster-wide factory are skipped under a namespace filter. The test
      // comes before discovery, so they cause neither a request nor a warning.
      if (k.cluster_factory_only && filtered) continue;
      Result<bool> ok = IsKindSupported(discovery, k);
      if (!ok.ok()) return ok.error();
      if (!*ok) {
        log_.Warn("Server doesn't support any of the group versions defined for the kind", {{"kind", k.gvk.kind}});
        continue;
      }
      // Each factory gets its own informer for the kind: two namespaces give two informers, filed
      // under the same kind with different keys.
      for (Factory& f : factories) SetupInformer(k, f.key, f.factory->ForResource(k.resource, k8sclient::Form::kFull));
    }
    if (cfg_.distribution == kDistributionOpenShift && !filtered) {
      // A cluster without cluster resource quotas would never sync their cache.
      const KindInfo& k = KindOf(kinds::kClusterResourceQuota);
      Result<bool> ok = IsKindSupported(discovery, k);
      if (!ok.ok()) return ok.error();
      if (!*ok) {
        log_.Warn("Server doesn't support any of the group versions defined for the kind", {{"kind", k.gvk.kind}});
      } else {
        // This factory has a resync period of zero in place of the metadata interval. It shares
        // the cluster-wide key with the main factory, which works because the Store files by kind
        // as well. Being pushed first, it is also synced first in Run.
        Factory quota{std::string(metadata::kClusterWideInformerKey),
                      std::make_unique<k8sclient::InformerFactory>(client_, "", Options({}))};
        SetupInformer(k, quota.key, quota.factory->ForResource(k.resource, k8sclient::Form::kFull));
        factories_.push_back(std::move(quota));
      }
    }
    for (Factory& f : factories) factories_.push_back(std::move(f));
    return {};
  }

  void OnChange(const k8sclient::ObjectPtr& old_obj, const k8sclient::ObjectPtr& new_obj) {
    // Pod metadata is worked out with the Store, whose caches may be incomplete until the first
    // sync, so handlers poll here every 100 ms. A time-out also lets them go on; a cancelled term
    // makes Sleep fail and the change is dropped.
    while (!sync_done_.load() && !sync_timed_out_.load()) {
      if (!run_.Sleep(std::chrono::milliseconds(100))) return;
    }
    if (run_.Done()) return;  // shutting down
    if (metadata_consumers_.empty() && logs_ == nullptr) return;
    // A missing object, or a kind without metadata, becomes an empty snapshot. An add is then
    // compared as empty to full and a delete as full to empty.
    const metadata::Snapshot before = old_obj ? ObjMetadata(old_obj, store_, log_).value_or(metadata::Snapshot{})
                                              : metadata::Snapshot{};
    const metadata::Snapshot after = new_obj ? ObjMetadata(new_obj, store_, log_).value_or(metadata::Snapshot{})
                                             : metadata::Snapshot{};
    // Taken after the wait above, so an event held back during the first sync carries the time it
    // is sent.
    const tcommon::Timestamp now = tcommon::Timestamp::FromTime(std::chrono::system_clock::now());
    std::vector<metadata::MetadataUpdate> updates = metadata::GetMetadataUpdate(before, after);
    if (!updates.empty()) {
      // The result is ignored, so one failing exporter does not keep the updates from the next.
      for (const MetadataConsumer& c : metadata_consumers_) (void)c(updates);
    }
    if (logs_ == nullptr) return;
    // Built from the snapshots and not from updates, so entity events can be sent even when no
    // metadata changed.
    experimentalmetricmetadata::EntityEventsSlice events = metadata::GetEntityEvents(before, after, now,
                                                                                     cfg_.metadata_collection_interval);
    tlog::Logs batch = events.ConvertAndMoveToLogs();
    if (batch.LogRecordCount() == 0) return;
    // Sent under a background context, so ending the term does not cancel a batch already on its
    // way.
    if (Error err = logs_->ConsumeLogs(Context::Background(), std::move(batch))) {
      log_.Error("Error sending entity events to the consumer", {ErrorField(err)});
    }
  }

  void Run(const std::weak_ptr<component::Host>& weak_host) {
    log_.Info("Starting shared informers and wait for initial cache sync.");
    // Factories are synced in sequence and each gets the full time-out: three namespaces with 10
    // minutes each may take up to 30.
    for (Factory& f : factories_) {
      f.factory->Start();
      auto [deadline, release] = run_.WithTimeout(cfg_.initial_sync_timeout);
      Error err = f.factory->WaitForCacheSync(deadline);
      // An ending term also makes the wait fail, so the error alone does not prove a time-out;
      // run_ must still be live. The deadline's state is read before release().
      const bool timed_out = err && deadline.Err() == Context::DeadlineExceeded() && !run_.Done();
      release();
      if (run_.Done()) return;
      if (timed_out) {
        // Lets the waiting handlers go on, while the return below leaves this term without any
        // metrics collection.
        sync_timed_out_ = true;
        log_.Error("Timed out waiting for initial cache sync.");
        if (std::shared_ptr<component::Host> host = weak_host.lock()) {
          componentstatus::ReportStatus(host.get(),
                                        componentstatus::NewFatalErrorEvent(Error::New("failed to start receiver")));
        }
        return;
      }
    }
    log_.Info("Completed syncing shared informer caches.");
    // Raised after the last factory, so handlers of the first one wait for all caches. The loop
    // sleeps before it collects: the first metrics come one interval after the sync, and a slow
    // collection pushes the next one back.
    sync_done_ = true;
    while (run_.Sleep(cfg_.collection_interval)) DispatchMetrics();
  }

  // One collection, handed on in parts (each its own receive operation)
  // and the rest.
  void DispatchMetrics() {
    // With only a logs pipeline the thread still wakes at each interval but has nothing to do.
    if (metrics_ == nullptr) return;
    const scraper::EmitMetricsFunc consume = [this](const Context& ctx, tmetric::Metrics batch) {
      Context op = obsrecv_->StartMetricsOp(ctx);
      // Counted before the batch is moved to the consumer, as the receive operation reports the
      // number afterwards.
      const int64_t points = batch.DataPointCount();
      Error err = metrics_->ConsumeMetrics(op, std::move(batch));
      obsrecv_->EndMetricsOp(op, metadata::kType, points, err);
      return err;
    };
    // The consumer's error is recorded by the receive operation, as for
    // each part; nothing is retried.
    (void)consume(run_, collector_->CollectMetricData(tcommon::Timestamp::FromTime(std::chrono::system_clock::now()),
                                                      run_, consume));
  }

  Config cfg_;
  component::CreateSettings set_;
  Logger log_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  // Null unless a metrics pipeline uses this receiver; likewise logs_ for a logs pipeline.
  consumer::ConsumerPtr<tmetric::Metrics> metrics_;
  consumer::ConsumerPtr<tlog::Logs> logs_;
  std::vector<MetadataConsumer> metadata_consumers_;
  std::shared_ptr<k8sclient::Client> client_;
  std::map<std::string, Result<std::vector<k8sclient::APIResourceInfo>>> discovered_;
  metadata::Store store_;
  std::vector<Factory> factories_;
  // Keeps each informer together with the token RemoveEventHandler needs at the end of the term.
  std::vector<std::pair<std::shared_ptr<k8sclient::Informer>, k8sclient::RegistrationPtr>> registrations_;
  std::unique_ptr<DataCollector> collector_;
  std::atomic<bool> sync_done_{false};
  std::atomic<bool> sync_timed_out_{false};
  // Does not go back to false, so no leadership term starts after Shutdown.
  std::atomic<bool> stopped_{false};
  std::weak_ptr<component::Host> host_;  // kept from Start for the leadership terms
  std::mutex term_mu_;                   // one term starts or ends at a time
  // Context of the current term, read without a lock by the thread and the handlers. It is
  // replaced only after EndTerm has stopped both.
  Context run_ = Context::Background();
  // Empty when there is no term to cancel.
  Context::CancelFunc cancel_;
  std::thread task_;
};

}  // namespace

// The consumers are still null in the result; the caller sets those of its pipelines before Start.
// make_shared provides the owner that weak_from_this() needs.
Result<std::shared_ptr<KubernetesReceiver>> NewReceiver(const Config& cfg, const component::CreateSettings& set) {
  auto obsrecv = receiverhelper::ObsReport::New({.receiver_id = set.id, .transport = "http", .receiver_settings = set});
  if (!obsrecv.ok()) return obsrecv.error();
  return std::shared_ptr<KubernetesReceiver>(std::make_shared<Receiver>(cfg, set, std::move(*obsrecv)));
}

}  // namespace quarnel::k8sclusterreceiver
