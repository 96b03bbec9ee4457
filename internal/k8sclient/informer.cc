/*
 * Keeps a local store of one kind of Kubernetes object in step with the API server by a list and
 * the watches that follow it, and hands the changes to handlers. The task in Run fetches through a
 * Source; Replace and Apply then change the store and push notifications under one mutex, so a
 * handler's queue holds changes in the order the store took them. Handlers run on their listeners'
 * tasks, outside that mutex. A marker queued behind the first listing's adds tells when a handler
 * has caught up. The factory shares informers by resource and form and owns their threads.
 */
#include "internal/k8sclient/informer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/thread.h"
#include "internal/k8sclient/selector.h"

namespace quarnel::k8sclient {
namespace {

class ClientSource final : public Source {
 public:
  ClientSource(std::shared_ptr<Client> c, Resource r, std::string ns, Form f, std::function<void(ListOptions&)> tweak)
      : client_(std::move(c)), resource_(std::move(r)), ns_(std::move(ns)), form_(f), tweak_(std::move(tweak)) {}
  Result<ListResult> List(const Context& ctx, const ListOptions& opts, const Transform& transform) override {
    // The caller's options are const, so a copy is changed. The tweak runs last and so wins over
    // what the caller set in the same field.
    ListOptions o = opts;
    if (tweak_) tweak_(o);
    return client_->List(ctx, resource_, ns_, o, form_, transform);
  }
  Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const ListOptions& opts,
                                         const Transform& transform) override {
    ListOptions o = opts;
    if (tweak_) tweak_(o);
    return client_->Watch(ctx, resource_, ns_, o, form_, transform);
  }

 private:
  std::shared_ptr<Client> client_;
  Resource resource_;
  std::string ns_;
  Form form_;
  std::function<void(ListOptions&)> tweak_;
};

// What a listener's queue carries. old_obj is set for updates, initial matters for adds, and
// kSynced has no object: it marks the place in the queue where the first listing ends.
struct Notification {
  enum class Kind { kAdd, kUpdate, kDelete, kSynced };
  Kind kind;
  ObjectPtr old_obj, obj;
  bool initial = false;
};

// One registered handler with its queue and task. The task holds the
// listener until it ends: a handler may release the last other reference
// (to its registration or to the informer), and the listener then goes at
// the end of its own task, which it leaves to end on its own.
class Listener final : public Registration, public std::enable_shared_from_this<Listener> {
 public:
  Listener(ResourceEventHandler h, Logger log, std::string name)
      : handler_(std::move(h)), log_(std::move(log)), name_(std::move(name)) {}
  ~Listener() override {
    Close();
    // Close does not join when it runs on the listener's own task. The thread must then be
    // detached, because the jthread destructor would try to join the very thread it runs on.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  }

  // Needs a shared_ptr owner already in place, as shared_from_this does. The captured self is the
  // reference that keeps the listener alive until Loop returns.
  void Start() {
    thread_ = std::jthread([self = shared_from_this()] {
      NameThisThread("k8s-handler");
      self->Loop();
    });
  }
  void Push(Notification n) {
    {
      std::lock_guard lock(mu_);
      // After Close nothing more is queued, so Loop is sure to reach an empty queue and end.
      if (closed_) return;
      queue_.push_back(std::move(n));
    }
    cv_.notify_one();
  }
  // Loop leaves only once the queue is empty, so a Close from another thread blocks until the
  // handler has been given what was already queued. Called from the handler itself it returns at
  // once, and the rest of the queue follows after the handler returns.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  bool HasSynced() const override { return synced_.load(std::memory_order_acquire); }

 private:
  void Loop() {
    for (;;) {
      Notification n;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        // Woken with an empty queue means closed. With entries left, a closed listener still hands
        // them out first.
        if (queue_.empty()) return;
        n = std::move(queue_.front());
        queue_.pop_front();
      }
      // The lock is released by now, so a slow handler does not hold up Push, and with it the
      // informer's mutex.
      try {
        switch (n.kind) {
          case Notification::Kind::kAdd:
            if (handler_.on_add) handler_.on_add(n.obj, n.initial);
            break;
          case Notification::Kind::kUpdate:
            if (handler_.on_update) handler_.on_update(n.old_obj, n.obj);
            break;
          case Notification::Kind::kDelete:
            if (handler_.on_delete) handler_.on_delete(n.obj);
            break;
          // The flag is set from within the queue, so it turns true after the adds pushed ahead of
          // the marker have been handled, including one whose handler threw.
          case Notification::Kind::kSynced: synced_.store(true, std::memory_order_release); break;
        }
      } catch (const std::exception& e) {
        log_.Error("Event handler failed", {{"informer", name_}, {"error", std::string(e.what())}});
      }
    }
  }

  ResourceEventHandler handler_;
  Logger log_;
  std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notification> queue_;
  bool closed_ = false;
  std::atomic<bool> synced_{false};
  std::jthread thread_;
};

class Checker final : public DoneChecker {
 public:
  Checker(std::string name, std::function<bool()> done) : name_(std::move(name)), done_(std::move(done)) {}
  std::string Name() const override { return name_; }
  bool Done() const override { return done_(); }

 private:
  std::string name_;
  std::function<bool()> done_;
};

// The store: objects by their key ("namespace/name"), found from the
// object's own fields, so that no copy of the key is kept beside each one.
struct StoreKey {
  // Views into a string or object owned elsewhere: a StoreKey must not outlive what it was made
  // from.
  std::string_view ns, name;
  // "namespace/name", or the name alone (names hold no "/").
  static StoreKey Parse(std::string_view key) {
    // "shop/web-0" gives namespace "shop" and name "web-0"; "worker-3" has no slash and gives an
    // empty namespace, which is how cluster-wide objects are found.
    const size_t slash = key.find('/');
    if (slash == std::string_view::npos) return {{}, key};
    return {key.substr(0, slash), key.substr(slash + 1)};
  }
  static StoreKey Of(const ObjectPtr& o) { return {o->ns, o->name}; }
};
struct StoreKeyHash {
  using is_transparent = void;
  size_t operator()(const StoreKey& k) const {
    // The multiplication makes the two halves count differently. A bare XOR would give "a/b" and
    // "b/a" the same hash, and 0 whenever namespace and name are equal.
    return std::hash<std::string_view>()(k.ns) * 1000003u ^ std::hash<std::string_view>()(k.name);
  }
  size_t operator()(const ObjectPtr& o) const { return (*this)(StoreKey::Of(o)); }
};
// Together with the hash's is_transparent this lets find take a StoreKey directly, without
// building an object to search for. Two different pointers are equal here when namespace and name
// match.
struct StoreKeyEqual {
  using is_transparent = void;
  static StoreKey K(const StoreKey& k) { return k; }
  static StoreKey K(const ObjectPtr& o) { return StoreKey::Of(o); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    const StoreKey x = K(a), y = K(b);
    return x.ns == y.ns && x.name == y.name;
  }
};
using ObjectStore = std::unordered_set<ObjectPtr, StoreKeyHash, StoreKeyEqual>;

// mu_ guards the store, the listeners, the transform, the version and the two plain flags. Lists
// and watches run without it, so readers do not wait for the network.
class SharedInformer final : public Informer, public std::enable_shared_from_this<SharedInformer> {
 public:
  SharedInformer(std::shared_ptr<Source> source, InformerOptions opts)
      : source_(std::move(source)), opts_(std::move(opts)) {}
  ~SharedInformer() override {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      std::lock_guard lock(mu_);
      ls.swap(listeners_);
    }
    for (auto& l : ls) l->Close();
  }

  // The snapshot and the registration happen under one hold of mu_, so a change lands either in
  // the replayed store or in a later notification, without a gap or a repeat. Before the first
  // listing the store is still empty, and the new listener gets its adds and marker from Replace.
  Result<RegistrationPtr> AddEventHandler(ResourceEventHandler handler) override {
    auto l = std::make_shared<Listener>(std::move(handler), opts_.logger, opts_.name);
    std::lock_guard lock(mu_);
    if (synced_) {
      for (const ObjectPtr& obj : store_) l->Push({Notification::Kind::kAdd, nullptr, obj, true});
      l->Push({Notification::Kind::kSynced, nullptr, nullptr});
    }
    listeners_.push_back(l);
    l->Start();
    return RegistrationPtr(l);
  }

  Error RemoveEventHandler(const RegistrationPtr& reg) override {
    std::shared_ptr<Listener> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        // The registration is matched by identity, so removing the same one twice fails the second
        // time.
        if (it->get() == reg.get()) {
          found = *it;
          listeners_.erase(it);
          break;
        }
      }
    }
    if (found == nullptr) return Error::New("no such event handler registration");
    // Closed after mu_ is released: Close may wait for a running handler, and that handler may
    // itself be waiting for mu_ in a call such as GetByKey.
    found->Close();
    return {};
  }

  Error SetTransform(Transform transform) override {
    std::lock_guard lock(mu_);
    if (started_) return Error::New("informer has already started");
    transform_ = std::move(transform);
    return {};
  }

  bool HasSynced() const override {
    std::lock_guard lock(mu_);
    return synced_;
  }
  std::shared_ptr<DoneChecker> HasSyncedChecker() const override {
    // A weak reference, so that holding a checker does not keep the informer alive. Once the
    // informer is gone the checker reports not done.
    std::weak_ptr<const SharedInformer> self = shared_from_this();
    return std::make_shared<Checker>(opts_.name, [self] {
      auto s = self.lock();
      return s != nullptr && s->HasSynced();
    });
  }
  bool IsStopped() const override { return stopped_.load(); }
  std::string LastSyncResourceVersion() const override {
    std::lock_guard lock(mu_);
    return last_rv_;
  }

  std::vector<ObjectPtr> List() const override {
    std::lock_guard lock(mu_);
    std::vector<ObjectPtr> out;
    out.reserve(store_.size());
    for (const ObjectPtr& obj : store_) out.push_back(obj);
    return out;
  }
  ObjectPtr GetByKey(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = store_.find(StoreKey::Parse(key));
    return it == store_.end() ? nullptr : *it;
  }

  void Run(std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      // started_ is never reset: an informer runs once, and a further Run returns at once, even
      // after the first has ended.
      if (started_) return;
      started_ = true;
    }
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Turns the stop signal into a cancelled ctx, which the list, the watch and the sleeps take.
    // If stop was requested already, the callback runs right here and the loop below is not
    // entered.
    std::stop_callback on_stop(stop, cancel);
    std::jthread resync;
    if (opts_.resync.count() > 0) {
      // The task uses this without owning it, which holds because Run joins it before returning.
      resync = std::jthread([this, ctx = ctx] {
        NameThisThread("k8s-resync");
        while (ctx.Sleep(opts_.resync)) Resync();
      });
    }
    auto backoff = opts_.min_backoff;
    while (!ctx.Done()) {
      bool watched = false;
      Error err = ListAndWatch(ctx, watched);
      // After a stop, the error is most likely the cancelled call itself, so it is not logged.
      if (ctx.Done()) break;
      // Reset before the wait, so the pause after a watch that worked is already the shortest one.
      if (watched) backoff = opts_.min_backoff;
      if (err) {
        opts_.logger.Error("Failed to list and watch; listing again", {{"informer", opts_.name}, ErrorField(err)});
      }
      // A failure or a 410 alike: a server that keeps refusing is asked
      // again less and less often.
      const bool waited = opts_.wait_backoff ? opts_.wait_backoff(ctx, backoff) : ctx.Sleep(backoff);
      if (!waited) break;
      // With the default options the waits are 800, 1600, 3200, 6400, 12800 and 25600 ms, then
      // 30000 ms, since 51200 is over the limit.
      backoff = std::min(backoff * 2, opts_.max_backoff);
    }
    // The loop can also end because wait_backoff returned false while ctx is still live. Without
    // this cancel the resync task would sleep on and the join would not return.
    cancel();
    if (resync.joinable()) resync.join();
    stopped_.store(true);
  }

 private:
  // The caller holds mu_, which guards the listener list and fixes the order of the notifications.
  void PushAll(const Notification& n) {
    for (auto& l : listeners_) l->Push(n);
  }

  void Resync() {
    std::lock_guard lock(mu_);
    // Old and new are the same pointer, by which a handler can tell a resync from a change.
    for (const ObjectPtr& obj : store_) PushAll({Notification::Kind::kUpdate, obj, obj});
  }

  // The store becomes the listing: updates for objects kept, adds for new
  // ones, tombstones for objects the listing no longer has.
  void Replace(std::vector<ObjectPtr> items, std::string rv) {
    // The new set is built before taking mu_, so readers wait only for the comparison and not for
    // the hashing of a large listing.
    ObjectStore next;
    next.reserve(items.size());
    for (ObjectPtr& obj : items) {
      // A key listed twice: the later object, as a map's assignment would.
      if (auto it = next.find(obj); it != next.end()) next.erase(it);
      next.insert(std::move(obj));
    }
    std::lock_guard lock(mu_);
    // With a and b stored and b and c listed, c is pushed as an add, b as an update from the old
    // to the new object, and a as a tombstone in the loop after this one.
    for (const ObjectPtr& obj : next) {
      auto it = store_.find(obj);
      if (it == store_.end()) {
        // synced_ is still false during the first listing, so its adds are flagged as initial;
        // those of a later relist are not.
        PushAll({Notification::Kind::kAdd, nullptr, obj, !synced_});
      } else {
        PushAll({Notification::Kind::kUpdate, *it, obj});
      }
    }
    for (const ObjectPtr& obj : store_) {
      if (next.count(obj) != 0) continue;
      auto tomb = std::make_shared<DeletedFinalStateUnknown>();
      tomb->key = obj->Key();
      tomb->ns = obj->ns;
      tomb->name = obj->name;
      tomb->uid = obj->uid;
      tomb->obj = obj;
      PushAll({Notification::Kind::kDelete, nullptr, tomb});
    }
    // Replaced after both loops, which still need the old objects for updates and tombstones.
    store_ = std::move(next);
    last_rv_ = std::move(rv);
    if (!synced_) {
      synced_ = true;
      // Pushed once, behind the adds above and under the same lock, so that no watch event can
      // slip in ahead of it.
      PushAll({Notification::Kind::kSynced, nullptr, nullptr});
    }
  }

  // Applies one event; false for an ERROR event (its error in err).
  bool Apply(const WatchEvent& ev, Error& err) {
    std::lock_guard lock(mu_);
    switch (ev.type) {
      case WatchEvent::Type::kAdded:
      case WatchEvent::Type::kModified: {
        if (ev.object != nullptr) {
          auto it = store_.find(ev.object);
          // The store decides, not the event's type: a MODIFIED for an unknown object goes out as
          // an add, and an ADDED for a known one as an update.
          if (it == store_.end()) {
            PushAll({Notification::Kind::kAdd, nullptr, ev.object});
            store_.insert(ev.object);
          } else {
            // The old object is read from the set here, before its node is overwritten below.
            PushAll({Notification::Kind::kUpdate, *it, ev.object});
            // Elements of a set are const in place. Taking the node out allows the pointer to be
            // swapped, and putting it back reuses its allocation.
            auto node = store_.extract(it);
            node.value() = ev.object;  // the same key
            store_.insert(std::move(node));
          }
        }
        break;
      }
      case WatchEvent::Type::kDeleted:
        if (ev.object != nullptr) {
          if (auto it = store_.find(ev.object); it != store_.end()) store_.erase(it);
          // Passed on even if the store did not hold the object.
          PushAll({Notification::Kind::kDelete, nullptr, ev.object});
        }
        break;
      // A bookmark carries no change; what counts is its version, taken over below the switch,
      // which lets the next watch start from a newer point.
      case WatchEvent::Type::kBookmark: break;
      // Returns before the version is touched, so an error event does not move the point to resume
      // from.
      case WatchEvent::Type::kError: err = Error::Make<StatusError>(ev.code, "", ev.message); return false;
    }
    if (!ev.resource_version.empty()) last_rv_ = ev.resource_version;
    return true;
  }

  int WatchTimeout() {
    if (opts_.watch_timeout_seconds > 0) return opts_.watch_timeout_seconds;
    thread_local std::minstd_rand rng(std::random_device{}());
    // The remainder is 0 to 299, so the timeout is 300 to 599 seconds. The spread keeps watches
    // opened together from all ending together.
    return 300 + static_cast<int>(rng() % 300);
  }

  // One list, then watches from its version until one cannot go on. Gone
  // (410) ends it without an error: the caller lists again after its
  // back-off. watched: some watch delivered an event or ran to its end.
  Error ListAndWatch(const Context& ctx, bool& watched) {
    Transform transform;
    {
      std::lock_guard lock(mu_);
      transform = transform_;
    }
    Result<ListResult> list = source_->List(ctx, {.limit = opts_.page_size}, transform);
    if (!list.ok()) return Errorf("failed to list {}: {}", opts_.name, list.error());
    Replace(std::move(list->items), std::move(list->resource_version));
    bool cut_once = false;
    while (!ctx.Done()) {
      // The version is read afresh for each watch, since Apply has moved it on since the listing.
      ListOptions wo{.resource_version = LastSyncResourceVersion(),
                     .timeout_seconds = WatchTimeout(),
                     .allow_watch_bookmarks = true};
      Result<std::unique_ptr<Watcher>> w = source_->Watch(ctx, wo, transform);
      if (!w.ok()) {
        if (IsGone(w.error())) return Gone();
        return Errorf("failed to watch {}: {}", opts_.name, w.error());
      }
      WatchEvent ev;
      Error failed;
      for (;;) {
        Result<bool> more = (*w)->Next(ev);
        if (!more.ok()) {
          failed = more.error();
          break;
        }
        // The server ended the stream in the normal way, for instance at its timeout: no error,
        // and the outer loop opens the next watch.
        if (!*more) {
          watched = true;
          break;
        }
        Error ev_err;
        if (!Apply(ev, ev_err)) {
          if (IsGone(ev_err)) return Gone();
          return Errorf("watch of {} ended with an error event: {}", opts_.name, ev_err);
        }
        watched = true;
        // An applied event earns another retry. Cut, event, cut is watched again both times; cut
        // and cut again with no event between returns an error.
        cut_once = false;
      }
      // A stream that broke off because of the stop is not reported as a failure.
      if (ctx.Done()) return {};
      if (failed) {
        // A cut stream is watched again from the last version once; an
        // answer that cannot be decoded, or a second cut in a row, lists again.
        bool cut = Is(failed, kErrWatchCut);
        if (!cut || cut_once) return Errorf("watch of {} failed: {}", opts_.name, failed);
        cut_once = true;
        opts_.logger.Warn("Watch cut; watching again", {{"informer", opts_.name}, ErrorField(failed)});
      }
    }
    return {};
  }

  // Returns an empty error on purpose: Run then lists again after its back-off but logs no
  // failure.
  Error Gone() {
    opts_.logger.Info("Watch version too old; listing again", {{"informer", opts_.name}});
    return {};
  }

  std::shared_ptr<Source> source_;
  InformerOptions opts_;
  mutable std::mutex mu_;
  ObjectStore store_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  Transform transform_;
  std::string last_rv_;
  bool synced_ = false;
  bool started_ = false;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Source> ResourceSource(std::shared_ptr<Client> client, Resource resource, std::string ns, Form form,
                                       std::function<void(ListOptions&)> tweak) {
  return std::make_shared<ClientSource>(std::move(client), std::move(resource), std::move(ns), form, std::move(tweak));
}

std::shared_ptr<Source> NodeSource(std::shared_ptr<Client> client, std::string node_name, Form form) {
  std::function<void(ListOptions&)> tweak;
  // With no node name the tweak stays empty, and the caller's own field selector passes through.
  if (!node_name.empty()) {
    // A comma separates terms in a field selector, so the value is escaped to stay one term.
    std::string selector = "metadata.name=" + EscapeFieldValue(node_name);
    tweak = [selector](ListOptions& o) { o.field_selector = selector; };
  }
  return ResourceSource(std::move(client), Resource{.resource = "nodes", .namespaced = false}, "", form,
                        std::move(tweak));
}

std::shared_ptr<Informer> NewSharedInformer(std::shared_ptr<Source> source, InformerOptions opts) {
  return std::make_shared<SharedInformer>(std::move(source), std::move(opts));
}

// An empty list of checks succeeds at once. The checks are read before ctx is, so completed ones
// succeed even under a ctx that has ended.
Error WaitForCacheSync(const Context& ctx, const std::vector<RegistrationPtr>& checks) {
  for (;;) {
    bool all = true;
    for (const RegistrationPtr& c : checks) all = all && c->HasSynced();
    if (all) return {};
    if (!ctx.Sleep(std::chrono::milliseconds(20))) return Error::New("failed to wait for caches to sync");
  }
}

NoOpController::~NoOpController() = default;

std::shared_ptr<DoneChecker> NoOpController::HasSyncedChecker() const {
  return std::make_shared<Checker>("fakeInformer", [] { return true; });
}

bool NoOpController::IsStopped() const { return stopped_->load(); }

void NoOpController::Run(std::stop_token stop) {
  std::shared_ptr<std::atomic<bool>> stopped = stopped_;
  // The callback object is kept because destroying it would deregister it. It shares the flag
  // rather than pointing at the controller, and it fires during construction if stop was already
  // requested.
  callbacks_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
      stop, std::function<void()>([stopped] { stopped->store(true); })));
}

std::shared_ptr<NoOpInformer> NewNoOpInformer() { return std::make_shared<NoOpInformer>(); }

struct InformerFactory::Impl {
  std::shared_ptr<Client> client;
  std::string ns;
  InformerOptions defaults;
  std::function<void(ListOptions&)> tweak;
  std::mutex mu;
  std::map<std::tuple<std::string, std::string, std::string, int>, std::shared_ptr<Informer>> informers;
  std::map<Informer*, std::jthread> running;
};

InformerFactory::InformerFactory(std::shared_ptr<Client> client, std::string ns, InformerOptions defaults,
                                 std::function<void(ListOptions&)> tweak)
    : impl_(std::make_unique<Impl>()) {
  impl_->client = std::move(client);
  impl_->ns = std::move(ns);
  impl_->defaults = std::move(defaults);
  impl_->tweak = std::move(tweak);
}

InformerFactory::~InformerFactory() { Stop(); }

std::shared_ptr<Informer> InformerFactory::ForResource(const Resource& r, Form form) {
  std::lock_guard lock(impl_->mu);
  // The form is part of the key: the same resource in full and in metadata form gets two informers
  // with separate stores.
  auto key = std::make_tuple(r.group, r.version, r.resource, static_cast<int>(form));
  auto it = impl_->informers.find(key);
  if (it != impl_->informers.end()) return it->second;
  InformerOptions opts = impl_->defaults;
  // For example "replicasets.apps", or plain "pods" for the core group.
  if (opts.name.empty()) opts.name = r.group.empty() ? r.resource : r.resource + "." + r.group;
  auto inf = NewSharedInformer(
      ResourceSource(impl_->client, r, r.namespaced ? impl_->ns : std::string(), form, impl_->tweak), opts);
  impl_->informers.emplace(key, inf);
  return inf;
}

void InformerFactory::Start() {
  std::lock_guard lock(impl_->mu);
  for (auto& [key, inf] : impl_->informers) {
    // Start may be called again after more ForResource calls: running informers are skipped and
    // the new ones started.
    if (impl_->running.count(inf.get()) != 0) continue;
    impl_->running.emplace(inf.get(), std::jthread([inf = inf](std::stop_token st) {
                             NameThisThread("k8s-informer");
                             inf->Run(st);
                           }));
  }
}

void InformerFactory::Stop() {
  std::map<Informer*, std::jthread> running;
  {
    std::lock_guard lock(impl_->mu);
    running.swap(impl_->running);
  }
  // All are told to stop before the first join, so they wind down side by side. The joins come
  // from clear, outside the mutex, where ForResource can still get in.
  for (auto& [inf, t] : running) t.request_stop();
  running.clear();
}

Error InformerFactory::WaitForCacheSync(const Context& ctx) {
  // A snapshot: informers created later are not waited for, while one in it that was never started
  // keeps this waiting until ctx ends.
  std::vector<std::shared_ptr<Informer>> infs;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& [key, inf] : impl_->informers) infs.push_back(inf);
  }
  for (;;) {
    bool all = true;
    for (auto& inf : infs) all = all && inf->HasSynced();
    if (all) return {};
    if (!ctx.Sleep(std::chrono::milliseconds(20))) return Error::New("failed to wait for caches to sync");
  }
}

}  // namespace quarnel::k8sclient
