// Shared informers: a store of one kind of object kept in step with the
// cluster by a list followed by a watch, re-listing when the watch cannot
// go on, with add/update/delete handlers.
//
//   auto inf = NewSharedInformer(ResourceSource(client, kPods, "", Form::kFull), {.name = "pods", .logger = log});
//   (void)inf->SetTransform(reduce_pod);                 // before Run
//   Result<RegistrationPtr> reg = inf->AddEventHandler({.on_add = ..., .on_update = ..., .on_delete = ...});
//   std::jthread t([inf](std::stop_token st) { inf->Run(st); });
//   if (Error err = WaitForCacheSync(ctx, {*reg})) ...   // "failed to wait for caches to sync"
//
// Each registration has a queue and a task of its own: the store keeps
// filling while one handler blocks, and a handler sees its kind's events
// one at a time, in order. A registration has synced once every object of
// the first full listing has been handed to its handler (a registration
// added later first gets the store's objects as adds).
//
// Deletes: the handler gets the deleted object, or, for an object that a
// relist found gone (its delete event was missed), a
// DeletedFinalStateUnknown holding the last state the store knew.
//
// Resync: every `resync` period, each stored object is handed again as an
// update of itself.
//
// Failures (a list or watch that fails, an answer too large, too deep or
// not decodable, a handler that throws) are logged; the informer then
// lists again after a back-off. A watch refused with 410 Gone (its version
// too old) lists again after the same back-off. The back-off doubles at
// each relist up to max_backoff and starts again from min_backoff once a
// watch has worked (delivered an event or ran to its end). Nothing stops
// the informer but the stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/object.h"

namespace quarnel::k8sclient {

struct ResourceEventHandler {
  std::function<void(const ObjectPtr& obj, bool is_initial_list)> on_add{};
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> on_update{};
  std::function<void(const ObjectPtr& obj)> on_delete{};  // the object, or a DeletedFinalStateUnknown
};

// A sync check.
class Registration {
 public:
  virtual ~Registration() = default;
  virtual bool HasSynced() const = 0;
};
using RegistrationPtr = std::shared_ptr<Registration>;

// A named signal that a sync check has completed.
class DoneChecker {
 public:
  virtual ~DoneChecker() = default;
  virtual std::string Name() const = 0;
  virtual bool Done() const = 0;
};

class Informer {
 public:
  virtual ~Informer() = default;
  virtual Result<RegistrationPtr> AddEventHandler(ResourceEventHandler handler) = 0;
  virtual Error RemoveEventHandler(const RegistrationPtr& reg) = 0;
  // Applied to every object before it is stored or handed on; fails once running.
  virtual Error SetTransform(Transform transform) = 0;
  virtual bool HasSynced() const = 0;
  virtual std::shared_ptr<DoneChecker> HasSyncedChecker() const = 0;
  virtual bool IsStopped() const = 0;
  virtual std::string LastSyncResourceVersion() const = 0;
  // Runs until stop is requested (the no-op informer returns at once).
  virtual void Run(std::stop_token stop) = 0;
  // The store.
  virtual std::vector<ObjectPtr> List() const = 0;
  virtual ObjectPtr GetByKey(std::string_view key) const = 0;
};

// Where an informer lists and watches.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<ListResult> List(const Context& ctx, const ListOptions& opts, const Transform& transform) = 0;
  virtual Result<std::unique_ptr<Watcher>> Watch(const Context& ctx, const ListOptions& opts,
                                                 const Transform& transform) = 0;
};

// One resource of one namespace ("" all, or a cluster-wide kind) through a
// client; `tweak` changes the options of every list and watch (selectors).
std::shared_ptr<Source> ResourceSource(std::shared_ptr<Client> client, Resource resource, std::string ns, Form form,
                                       std::function<void(ListOptions&)> tweak = {});

// Nodes through a client, all of them or (node_name not empty) only that
// one: every list and watch then carries the field selector
// "metadata.name=<node_name>" in place of any other.
std::shared_ptr<Source> NodeSource(std::shared_ptr<Client> client, std::string node_name, Form form);

struct InformerOptions {
  std::string name{};  // for log lines ("pods")
  Logger logger{};
  std::chrono::milliseconds resync{0};  // 0: none
  int64_t page_size = 500;
  std::chrono::milliseconds min_backoff{800};
  std::chrono::milliseconds max_backoff{30000};
  int watch_timeout_seconds = 0;  // 0: between 5 and 10 minutes, chosen per watch
  // Waits out one back-off before listing again; false once ctx ended.
  // Empty: ctx.Sleep (tests follow the schedule with their own).
  std::function<bool(const Context& ctx, std::chrono::milliseconds delay)> wait_backoff{};
};

std::shared_ptr<Informer> NewSharedInformer(std::shared_ptr<Source> source, InformerOptions opts);

// Waits until every check has synced: polls until then or until ctx ends,
// which fails with "failed to wait for caches to sync".
Error WaitForCacheSync(const Context& ctx, const std::vector<RegistrationPtr>& checks);

// An informer that lists and watches nothing: handlers are never called,
// it has synced at once, and it is stopped once the stop signal given to
// Run has fired.
class NoOpController {
 public:
  ~NoOpController();
  bool HasSynced() const { return true; }
  std::shared_ptr<DoneChecker> HasSyncedChecker() const;
  bool IsStopped() const;
  std::string LastSyncResourceVersion() const { return {}; }
  // Returns at once; the controller is stopped from the moment stop fires.
  void Run(std::stop_token stop);

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> callbacks_;
};

class NoOpInformer final : public Informer, public Registration, public std::enable_shared_from_this<NoOpInformer> {
 public:
  Result<RegistrationPtr> AddEventHandler(ResourceEventHandler) override { return RegistrationPtr(shared_from_this()); }
  Error RemoveEventHandler(const RegistrationPtr&) override { return {}; }
  Error SetTransform(Transform) override { return {}; }
  bool HasSynced() const override { return controller_.HasSynced(); }
  std::shared_ptr<DoneChecker> HasSyncedChecker() const override { return controller_.HasSyncedChecker(); }
  bool IsStopped() const override { return controller_.IsStopped(); }
  std::string LastSyncResourceVersion() const override { return controller_.LastSyncResourceVersion(); }
  void Run(std::stop_token stop) override { controller_.Run(std::move(stop)); }
  std::vector<ObjectPtr> List() const override { return {}; }
  ObjectPtr GetByKey(std::string_view) const override { return nullptr; }
  NoOpController& GetController() { return controller_; }

 private:
  NoOpController controller_;
};
std::shared_ptr<NoOpInformer> NewNoOpInformer();

// Informers of one namespace ("" all) sharing one client: one informer per
// resource and form, started together.
class InformerFactory {
 public:
  InformerFactory(std::shared_ptr<Client> client, std::string ns, InformerOptions defaults,
                  std::function<void(ListOptions&)> tweak = {});
  ~InformerFactory();  // stops and joins the informers' tasks
  InformerFactory(const InformerFactory&) = delete;
  InformerFactory& operator=(const InformerFactory&) = delete;

  std::shared_ptr<Informer> ForResource(const Resource& r, Form form);
  // Starts every informer not yet running, each on a task of its own.
  void Start();
  void Stop();
  // Every informer's own sync (the store filled by its first listing).
  Error WaitForCacheSync(const Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::k8sclient
