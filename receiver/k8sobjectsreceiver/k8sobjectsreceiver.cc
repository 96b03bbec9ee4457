/*
 * Collects Kubernetes objects as logs: it finds out what the cluster serves, matches the
 * configured entries to it and runs one observer per started entry. Start opens the client and
 * storage and launches discovery; Resolve then either starts the entries or registers with the
 * leader elector, whose callbacks start and stop them by term. Observers call DeliverPull or
 * DeliverWatch, which convert the objects and pass them through Send to the next consumer.
 * term_mu_ serialises starts and stops, and mu_, taken inside it, guards the list of running
 * observers. The discovery task must be joined before term_mu_ is taken for shutdown.
 */
#include "receiver/k8sobjectsreceiver/k8sobjectsreceiver.h"

#include <cxxabi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include "component/componentstatus/status.h"
#include "component/filter/filter.h"
#include "extension/k8sleaderelector/leaderelection.h"
#include "extension/storage/storage.h"
#include "internal/base/thread.h"
#include "internal/k8sinventory/pull.h"
#include "lumbra/adapter/receiver.h"
#include "receiver/k8sobjectsreceiver/logdata.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::k8sobjectsreceiver {

// Asks for the group versions first and then for the resources of one version per group. The
// result is keyed by resource name, so one name may map to several groups. A failure of the first
// request goes to *failure; a failure for a single group only leaves that group out.
ServedResources GetValidObjects(const Context& ctx, k8sclient::Client& client, Error* failure) {
  ServedResources out;
  Result<std::vector<std::string>> gvs = client.ServerGroupVersions(ctx);
  if (!gvs.ok()) {  // nothing came back: every kind is then not found
    if (failure != nullptr) *failure = gvs.error();
    return out;
  }
  std::set<std::string, std::less<>> groups;
  for (const std::string& gv : *gvs) {
    // "apps/v1" splits into group "apps" and version "v1"; the core API's "v1" has no slash and
    // gives an empty group with version "v1".
    size_t slash = gv.find('/');
    std::string group = slash == std::string::npos ? std::string() : gv.substr(0, slash);
    std::string version = slash == std::string::npos ? gv : gv.substr(slash + 1);
    // With "apps/v1" listed before "apps/v1beta1", the second finds "apps" already in the set and
    // is skipped. The group is marked before its resources are requested, so a failed request does
    // not fall back to another version.
    if (!groups.insert(group).second) continue;  // the preferred version is listed first
    Result<std::vector<k8sclient::APIResourceInfo>> resources = client.ServerResources(ctx, gv);
    if (!resources.ok()) continue;  // this group alone failed: the others are served
    for (const k8sclient::APIResourceInfo& r : *resources) {
      // A name such as "pods/log" is a part of another resource and not a kind to list or watch by
      // itself.
      if (r.name.find('/') != std::string::npos) continue;  // subresources
      // Appending keeps discovery order, which Resolve relies on when it takes the first group as
      // its fallback. A name in the map therefore has at least one resource.
      out[r.name].push_back({.group = group, .version = version, .resource = r.name, .namespaced = r.namespaced});
    }
  }
  return out;
}

namespace {

// The demangler allocates its result with malloc, so it is copied and released with free, which
// accepts null. If demangling fails, the raw type name is returned.
std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : t.name();
  std::free(name);
  return out;
}

// Must be owned by a shared_ptr, as NewReceiver arranges, because registration with the elector
// hands out weak_from_this().
class Receiver final : public component::Component, public std::enable_shared_from_this<Receiver> {
 public:
  Receiver(Config cfg, component::CreateSettings set, consumer::ConsumerPtr<tlog::Logs> next,
           std::shared_ptr<receiverhelper::ObsReport> obsrecv, k8sinventory::WatchTiming timing)
      : cfg_(std::move(cfg)),
        entries_(EntriesWithDefaults(cfg_)),
        set_(std::move(set)),
        log_(set_.telemetry.logger),
        next_(std::move(next)),
        obsrecv_(std::move(obsrecv)),
        timing_(std::move(timing)) {}
  // The tasks and observer callbacks hold a plain pointer to this object, and destroying a
  // joinable std::thread would terminate the process. Shutdown ends and joins them first; after an
  // earlier Shutdown it finds nothing left to do.
  ~Receiver() override { (void)Shutdown(Context::Background()); }

  // Returns in one of three ways: with the result of Resolve when the answer came in time, with an
  // error when ctx ended first, or with success while the task carries on alone.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    Result<std::shared_ptr<k8sclient::Client>> client = cfg_.make_client ? cfg_.make_client()
                                                                         : k8sclient::MakeClient(cfg_.api_config);
    if (!client.ok()) return client.error();
    client_ = std::move(*client);
    if (cfg_.storage) {
      // The alias and the type find the same checkpoints (the type without "_").
      auto sc = adapter::GetStorageClient(ctx, host, cfg_.storage, set_.id);
      if (!sc.ok()) return Errorf("failed to get storage client: {}", sc.error());
      storage_ = std::move(*sc);
    }
    // Discovery runs on a task of its own under the receiver's life, so that
    // a cluster slow to answer holds neither the agent's start (the other
    // components start meanwhile) nor its stop. An answer within
    // discovery_wait is handled here, its failures returned; a later one
    // on the task, its failures reported as a fatal error.
    std::tie(life_, end_life_) = Context::Background().WithCancel();
    // Shared ownership, because the task still uses this state after Start has returned without an
    // answer.
    auto d = std::make_shared<Discovery>();
    // A weak pointer, so that a long wait for the cluster does not keep the host alive.
    std::weak_ptr<component::Host> weak_host = host;
    discovery_ = std::thread([this, d, weak_host, life = life_] {
      NameThisThread("k8sobjects-disc");
      Error failure;
      // The requests run without the lock, so Start can time out and set detached in the meantime.
      ServedResources served = GetValidObjects(life, *client_, &failure);
      std::unique_lock lock(d->mu);
      d->done = true;
      d->served = std::move(served);
      d->failure = std::move(failure);
      d->cv.notify_all();
      // done and detached are written and read under the same mutex, so exactly one side handles
      // the answer. If Start is still waiting, the task leaves Resolve to it.
      if (!d->detached) return;
      lock.unlock();
      std::shared_ptr<component::Host> h = weak_host.lock();
      // An error that arrives once the receiver's life has ended is a result of the shutdown and
      // must not be reported as fatal.
      if (Error err = Resolve(d->served, d->failure, h); err && !life.Done()) {
        log_.Error("Could not start the receiver after discovery", {ErrorField(err)});
        if (h) componentstatus::ReportStatus(h.get(), componentstatus::NewFatalErrorEvent(err));
      }
    });
    std::unique_lock lock(d->mu);
    auto [wait, release] = ctx.WithTimeout(cfg_.discovery_wait);
    // Ends when the answer is there, when discovery_wait has passed or when ctx is done. The
    // checks below tell these apart by looking at done and at ctx itself, not at the derived
    // context.
    wait.Wait(d->cv, lock, [&] { return d->done; });
    release();
    if (!d->done && ctx.Done()) {
      // The task needs this mutex to publish its answer, so joining it with the lock held would
      // deadlock.
      lock.unlock();
      EndDiscovery();
      return Errorf("discovery of the cluster's resources: {}", ctx.Err());
    }
    if (!d->done) {
      d->detached = true;
      log_.Info("The cluster API has not answered discovery yet; objects are collected once it does");
      return {};
    }
    lock.unlock();
    // The task saw detached as false and is about to return, so this join is short. Afterwards
    // nothing else touches the answer, and Resolve can read it without the lock.
    if (discovery_.joinable()) discovery_.join();
    return Resolve(d->served, d->failure, host);
  }

  // Discovery is ended before term_mu_ is taken: a detached task may be inside Resolve, which
  // takes that mutex, and joining it while holding the lock would deadlock. Later calls find
  // shut_down_ set and return without stopping twice.
  Error Shutdown(const Context& ctx) override {
    EndDiscovery();
    std::lock_guard lock(term_mu_);
    if (shut_down_) return {};
    shut_down_ = true;
    return Stop(ctx);
  }

 private:
  // One started entry. The delay thread uses the observer through a raw pointer, so it is declared
  // last: members are destroyed in reverse order, and the jthread joins before the observer goes.
  struct Running {
    std::unique_ptr<k8sinventory::Observer> observer;
    std::jthread delay;
  };

  // The discovery answer, shared by Start and the discovery task.
  struct Discovery {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    bool detached = false;  // Start returned without the answer: the task goes on alone
    ServedResources served;
    Error failure;
  };

  // Ends the receiver's life (a discovery still waiting, the requests of
  // the running entries) and waits for the discovery task.
  void EndDiscovery() {
    // Cancelling comes first, since the join would otherwise last as long as the cluster takes to
    // answer.
    if (end_life_) end_life_();
    if (discovery_.joinable()) discovery_.join();
  }

  // Resolves the configured kinds against the discovery answer and starts
  // the kept entries (or registers with the leader elector).
  Error Resolve(const ServedResources& served, const Error& failure, const std::shared_ptr<component::Host>& host) {
    if (failure) return Errorf("failed to discover the resources the cluster serves: {}", failure);
    std::unique_lock lock(term_mu_);
    // A shutdown that came first wins: nothing is started and no error is given.
    if (shut_down_) return {};
    kept_.clear();
    for (const K8sObjectsConfig& e : entries_) {
      auto it = served.find(e.name);
      if (it == served.end()) {
        std::string names;
        for (const auto& [name, _] : served) names += (names.empty() ? "" : " ") + name;
        Error err = Errorf("resource not found: {}. Available resources in cluster: [{}]", e.name, names);
        // With propagate the first missing kind ends the start. Ignore logs it and silent says
        // nothing; both drop the entry and go on, and only an empty result fails below.
        if (cfg_.error_mode == kErrorModePropagate) return err;
        if (cfg_.error_mode == kErrorModeIgnore) log_.Info(err.Message());
        continue;
      }
      const std::vector<k8sclient::Resource>& gvrs = it->second;
      // The entry's group is compared exactly, so an empty group selects the core API where it
      // serves the name. If "events" is served by "" and "events.k8s.io", an entry naming the
      // latter gets it; a group that does not serve the name falls back to the first one
      // discovered.
      auto match = std::find_if(gvrs.begin(), gvrs.end(), [&](const auto& r) { return r.group == e.group; });
      kept_.emplace_back(e, match != gvrs.end() ? *match : gvrs.front());
    }
    if (kept_.empty()) return Error::New("no valid Kubernetes objects found to watch");
    if (cfg_.k8s_leader_elector) {
      lock.unlock();  // a term may begin at once, and takes the lock
      return RegisterInLeaderElection(host);
    }
    // A child of life_, so EndDiscovery also cancels requests made while entries are being started
    // here under term_mu_, and Shutdown need not wait for them to finish.
    std::tie(run_, cancel_) = life_.WithCancel();
    for (auto& [entry, gvr] : kept_) {
      // Unlike in a leadership term, the first entry that fails to start ends the whole start with
      // its error.
      if (Error err = StartEntry(entry, gvr)) return err;
    }
    return {};
  }

  Error RegisterInLeaderElection(const std::shared_ptr<component::Host>& host) {
    // Without a host the map is empty, and the lookup reports the elector as unknown.
    component::Extensions extensions = host ? host->GetExtensions() : component::Extensions{};
    auto it = extensions.find(*cfg_.k8s_leader_elector);
    if (it == extensions.end()) {
      return Errorf("unknown k8s leader elector {}", Quote(cfg_.k8s_leader_elector->String()));
    }
    log_.Info("registering the receiver in leader election");
    auto* elector = dynamic_cast<k8sleaderelector::LeaderElection*>(it->second.get());
    if (elector == nullptr) {
      const component::Component& ext = *it->second;
      return Errorf("the extension {} is not implement k8sleaderelector.LeaderElection", TypeName(typeid(ext)));
    }
    // Set before registering, because a term may begin at once and StartedLeading reads host_ to
    // reopen the storage client.
    host_ = host;
    k8sleaderelector::SetCallBackMembers(*elector, weak_from_this(), &Receiver::StartedLeading,
                                         &Receiver::StoppedLeading);
    return {};
  }

  // A leadership term starts every kept entry under the elector's context;
  // a failing entry leaves the others running. Nothing starts once the
  // receiver was shut down.
  void StartedLeading(const Context& ctx) {
    std::lock_guard lock(term_mu_);
    if (shut_down_) return;
    if (cancel_) StopTerm();  // an earlier term the elector did not end
    // The first term still has the client that Start opened. A null one with storage configured
    // means that StopTerm has run since.
    if (cfg_.storage && storage_ == nullptr) {
      // The end of the earlier term closed the client: the checkpoints it
      // stored are read again through a new one.
      auto sc = adapter::GetStorageClient(ctx, host_.lock(), cfg_.storage, set_.id);
      if (!sc.ok()) {
        log_.Error("failed to get storage client", {ErrorField(sc.error())});
        return;
      }
      storage_ = std::move(*sc);
    }
    std::tie(run_, cancel_) = ctx.WithCancel();
    for (auto& [entry, gvr] : kept_) {
      if (Error err = StartEntry(entry, gvr)) {
        log_.Error("Could not start receiver for object type", {{"object", entry.name}, ErrorField(err)});
      }
    }
    log_.Info("Object Receiver started as leader");
  }

  // Leaves shut_down_ unset, so the receiver can start again when it regains leadership.
  void StoppedLeading() {
    log_.Info("no longer leader, stopping");
    std::lock_guard lock(term_mu_);
    if (Error err = Stop(Context::Background())) log_.Error("shutdown receiver error:", {ErrorField(err)});
  }

  // What Shutdown does, also at the end of each leadership term. Holds term_mu_.
  Error Stop(const Context&) {
    log_.Info("Object Receiver stopped");
    StopTerm();
    return {};
  }

  // Cancels the running context, stops every observer and waits for their
  // tasks, then closes the storage client. Holds term_mu_.
  void StopTerm() {
    // Cancelled before any join, so a delay still sleeping wakes up instead of running its full
    // time. The exchange leaves cancel_ empty, which is how StartedLeading knows that no term is
    // active.
    if (cancel_) std::exchange(cancel_, {})();
    std::vector<Running> running;
    {
      // The list is taken out under mu_, but the waiting below happens without it.
      std::lock_guard lock(mu_);
      running.swap(running_);
    }
    for (Running& r : running) {
      // The delay thread is joined before Stop; otherwise it could start the observer after it had
      // been stopped.
      if (r.delay.joinable()) r.delay.join();
      r.observer->Stop();
    }
    // Closed last, because the watch observers were given this client and must have ended before
    // it goes.
    if (storage_) {
      if (Error err = storage_->Close(Context::Background())) {
        log_.Error("failed to close storage client", {ErrorField(err)});
      }
      storage_.reset();
    }
  }

  // Works out the namespaces, builds a pull or watch observer and starts it now or after a delay.
  // It reads run_ and storage_, so the caller holds term_mu_ and has set up the term. An entry
  // whose observer fails to start is not added to running_.
  Error StartEntry(const K8sObjectsConfig& e, const k8sclient::Resource& gvr) {
    std::vector<std::string> namespaces = e.namespaces;
    if (!e.exclude_namespaces.empty()) {
      // Namespaces are listed as metadata only, since just their names are needed. With default
      // and kube-system in the cluster and the pattern ^kube-, only default remains. The list is
      // read once per start of the entry.
      Result<k8sclient::ListResult> list = client_->List(run_, {.resource = "namespaces", .namespaced = false}, "", {},
                                                         k8sclient::Form::kMetadata, k8sclient::MetadataTransform);
      if (!list.ok()) {
        log_.Error("failed to list namespaces", {ErrorField(list.error())});
        return list.error();
      }
      std::vector<filter::Config> rules;
      for (const NamespaceFilter& f : e.exclude_namespaces) rules.push_back({.strict = f.strict, .regex = f.regexp});
      std::shared_ptr<const filter::Filter> excluded = filter::CreateFilter(rules);
      for (const k8sclient::ObjectPtr& ns : list->items) {
        if (!excluded->Matches(Plain(ns->name))) namespaces.push_back(ns->name);
      }
      if (namespaces.empty()) {
        // An empty list would mean the whole cluster, excluded namespaces included.
        log_.Warn("exclude_namespaces leaves no namespace to collect from; nothing is collected", {{"object", e.name}});
        return {};
      }
      log_.Info("Collecting from namespaces", {{"namespaces", k8sinventory::StringList(namespaces)}});
    }
    if (gvr.resource == "secrets") {
      log_.Warn("secrets are collected with every value under data and stringData sent as [REDACTED]",
                {{"object", e.name}});
    }
    k8sinventory::Config selection{.gvr = gvr,
                                   .namespaces = namespaces,
                                   .label_selector = e.label_selector,
                                   .field_selector = e.field_selector,
                                   .resource_version = e.resource_version};
    LogSettings ls{.resource = gvr.resource, .version = set_.build_info.version};
    Running r;
    // Any mode other than pull takes the watch branch, which relies on Validate having refused
    // unknown modes.
    if (e.mode == k8sinventory::kModePull) {
      // The callback copies ls, because it outlives this call, but holds the receiver by plain
      // pointer. That pointer stays good because StopTerm stops the observer before the receiver
      // is destroyed.
      r.observer = k8sinventory::NewPullObserver(
          client_, log_, [this, ls](const std::vector<k8sclient::ObjectPtr>& objs) { DeliverPull(objs, ls); },
          {.selection = selection, .interval = e.interval});
    } else {
      k8sinventory::WatchConfig wc{.selection = selection, .include_initial_state = cfg_.include_initial_state};
      wc.exclude.insert(e.exclude_watch_type.begin(), e.exclude_watch_type.end());
      r.observer = k8sinventory::NewWatchObserver(
          client_, log_, storage_, [this, ls](const k8sinventory::Event& ev) { DeliverWatch(ev, ls); }, wc, timing_);
    }
    // A zero or negative initial_delay starts the observer at once; validation accepts -5s, for
    // example.
    if (e.mode == k8sinventory::kModePull && e.initial_delay.count() > 0) {
      // Moving r into running_ moves the unique_ptr but not the observer it points to, so this
      // address stays valid for the thread.
      k8sinventory::Observer* obs = r.observer.get();
      r.delay = std::jthread([this, obs, delay = e.initial_delay, name = e.name, run = run_] {
        NameThisThread("k8sobjects-delay");
        // A sleep cut short by the end of the term returns false, and the observer is then not
        // started.
        if (!run.Sleep(delay)) return;
        // StartEntry has already returned by now, so a failure can only be logged; the other
        // entries are unaffected.
        if (Error err = obs->Start(run)) {
          log_.Error("failed to start observer after initial delay", {{"object", name}, ErrorField(err)});
        }
      });
    } else if (Error err = r.observer->Start(run_)) {
      return err;
    }
    std::lock_guard lock(mu_);
    running_.push_back(std::move(r));
    return {};
  }

  void Send(tlog::Logs logs) {
    // Counted before the batch is moved into the consumer, as the count is still needed for the
    // report afterwards.
    const int64_t count = logs.LogRecordCount();
    Context op = obsrecv_->StartLogsOp(run_);
    // A consumer error goes into the receiver's own metrics through EndLogsOp. It is not handed
    // back to the observer, and the batch is not sent again from here.
    Error err = next_->ConsumeLogs(op, std::move(logs));
    obsrecv_->EndLogsOp(op, "k8s_objects", count, err);
  }

  void DeliverPull(const std::vector<k8sclient::ObjectPtr>& objs, const LogSettings& ls) {
    // One timestamp is taken for the whole page. If the conversion fails, the page is logged as an
    // error and nothing of it is sent.
    Result<tlog::Logs> logs = PullObjectsToLogData(objs,
                                                   tcommon::NewTimestampFromTime(std::chrono::system_clock::now()), ls);
    if (!logs.ok()) {
      log_.Error("error converting objects to log data", {ErrorField(logs.error())});
      return;
    }
    Send(std::move(*logs));
  }

  void DeliverWatch(const k8sinventory::Event& ev, const LogSettings& ls) {
    Result<tlog::Logs> logs = WatchObjectsToLogData(ev, tcommon::NewTimestampFromTime(std::chrono::system_clock::now()),
                                                    ls);
    if (!logs.ok()) {
      log_.Error("error converting objects to log data", {ErrorField(logs.error())});
      return;
    }
    Send(std::move(*logs));
  }

  Config cfg_;
  // Filled from cfg_ and therefore declared after it, since members are initialised in declaration
  // order; log_ depends on set_ in the same way.
  std::vector<K8sObjectsConfig> entries_;
  component::CreateSettings set_;
  Logger log_;
  consumer::ConsumerPtr<tlog::Logs> next_;
  std::shared_ptr<receiverhelper::ObsReport> obsrecv_;
  k8sinventory::WatchTiming timing_;
  std::shared_ptr<k8sclient::Client> client_;
  std::shared_ptr<storage::Client> storage_;
  // The context of the current start or term. Observers and sends use it, and StopTerm cancels it
  // through cancel_.
  Context run_ = Context::Background();
  Context::CancelFunc cancel_;
  // Guards running_ only. Where both locks are needed, term_mu_ is taken first.
  std::mutex mu_;
  std::vector<Running> running_;
  std::vector<std::pair<K8sObjectsConfig, k8sclient::Resource>> kept_;  // the entries the cluster serves
  std::weak_ptr<component::Host> host_;                                 // kept from Start for the leadership terms
  std::mutex term_mu_;                                                  // one start or stop at a time
  Context life_ = Context::Background();                                // from Start to Shutdown
  Context::CancelFunc end_life_;
  std::thread discovery_;
  bool shut_down_ = false;  // the agent's shutdown: no further term
};

}  // namespace

// Creates the metrics reporter and the receiver but contacts nothing: the cluster client and
// storage are opened in Start. A failure to create the reporter is returned in place of a
// receiver.
Result<std::shared_ptr<component::Component>> NewReceiver(const Config& cfg, const component::CreateSettings& set,
                                                          consumer::ConsumerPtr<tlog::Logs> next,
                                                          k8sinventory::WatchTiming timing) {
  auto obsrecv = receiverhelper::ObsReport::New({.receiver_id = set.id, .transport = "http", .receiver_settings = set});
  if (!obsrecv.ok()) return obsrecv.error();
  return std::shared_ptr<component::Component>(
      std::make_shared<Receiver>(cfg, set, std::move(next), std::move(*obsrecv), std::move(timing)));
}

}  // namespace quarnel::k8sobjectsreceiver
