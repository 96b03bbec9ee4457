/*
 * Runs informers against a fake API server and checks that the store and the handlers end up with
 * what the server holds. Truth reads the server's side, Store the informer's and Mirror a
 * handler's, all as maps from key to resource version, so a single comparison covers missing,
 * stale and surplus objects. Running gives an informer its thread, and Eventually polls, since
 * events arrive on other threads. The tests go from the plain path through cuts, 410 answers,
 * missed deletes and bad answers to the no-op informer and the factory.
 */
#include "internal/k8sclient/informer.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/k8sclient/k8stest/fake_server.h"

namespace quarnel::k8sclient {
namespace {

using namespace std::chrono_literals;

const Resource kPodsResource{.resource = "pods"};

std::string PodWithIP(std::string_view ns, std::string_view name, std::string_view ip = "10.0.0.1") {
  return k8stest::PodFixture({.ns = std::string(ns), .name = std::string(name), .ip = std::string(ip)});
}

// The reduced pod: its address beside the common fields.
struct PodIP : Object {
  std::string ip;
};
// Used as a transform. FillObject supplies the common fields, and the store needs namespace and
// name among them, since it derives its keys from the object itself.
ObjectPtr ReduceToPodIP(const ObjectView& v) {
  auto p = std::make_shared<PodIP>();
  FillObject(v, *p);
  p->ip = v.String({"status", "podIP"});
  return p;
}

// Keys and resource versions of the server's pods.
std::map<std::string, std::string> Truth(const k8stest::FakeServer& api) {
  std::map<std::string, std::string> out;
  for (const std::string& text : api.Objects("pods")) {
    // The search starts at the metadata so that a "name" earlier in the text is not taken for the
    // pod's own.
    auto meta_at = text.find("\"metadata\"");
    auto field = [&](std::string_view key) {
      size_t at = text.find("\"" + std::string(key) + "\":\"", meta_at);
      // Skips the key, its two quotes, the colon and the value's opening quote: 8 characters for
      // "name". This relies on the server's text having no space after the colon.
      at += key.size() + 4;
      return text.substr(at, text.find('"', at) - at);
    };
    out[field("namespace") + "/" + field("name")] = field("resourceVersion");
  }
  return out;
}

// What differs between the informer's view and the server's, for failures.
std::string Diff(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  // The first loop finds missing and stale keys, the second surplus ones; equal maps give an empty
  // string. A store at version 5 against a server at 7 reads " stale shop/web-0@5 (server 7)".
  std::string out;
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) out += " missing " + k + "@" + v;
    else if (it->second != v) out += " stale " + k + "@" + it->second + " (server " + v + ")";
  }
  for (const auto& [k, v] : got) {
    if (want.count(k) == 0) out += " extra " + k + "@" + v;
  }
  return out;
}

std::map<std::string, std::string> Store(const Informer& inf) {
  std::map<std::string, std::string> out;
  for (const ObjectPtr& o : inf.List()) out[o->Key()] = o->resource_version;
  return out;
}

// What a handler saw, as a map kept by its own events.
class Mirror {
 public:
  // The handlers point back at this Mirror, so it has to stay alive and in place for as long as
  // events can reach them.
  ResourceEventHandler Handler() {
    return {.on_add = [this](const ObjectPtr& o, bool) { Set(o); },
            .on_update = [this](const ObjectPtr&, const ObjectPtr& o) { Set(o); },
            .on_delete =
                [this](const ObjectPtr& o) {
                  std::lock_guard lock(mu_);
                  // A tombstone is recognised by its type and erased by the key it carries. Both
                  // kinds of delete thus leave the map the same, and only the count differs.
                  if (auto* t = dynamic_cast<const DeletedFinalStateUnknown*>(o.get())) {
                    ++tombstones_;
                    map_.erase(t->key);
                  } else {
                    map_.erase(o->Key());
                  }
                }};
  }
  std::map<std::string, std::string> Map() const {
    std::lock_guard lock(mu_);
    return map_;
  }
  int Tombstones() const {
    std::lock_guard lock(mu_);
    return tombstones_;
  }

 private:
  void Set(const ObjectPtr& o) {
    std::lock_guard lock(mu_);
    map_[o->Key()] = o->resource_version;
  }
  // Handlers write on the listener's task while the test reads from its own.
  mutable std::mutex mu_;
  std::map<std::string, std::string> map_;
  int tombstones_ = 0;
};

// Tries every 10 ms until the limit, then once more, so a condition that came true during the last
// sleep still counts.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

using k8stest::MustClient;

// Runs an informer on its own thread for the length of a scope. The informer member must stay
// declared before the thread, whose lambda copies it during construction.
struct Running {
  std::shared_ptr<Informer> informer;
  std::jthread thread;
  explicit Running(std::shared_ptr<Informer> inf)
      : informer(std::move(inf)), thread([i = informer](std::stop_token st) { i->Run(st); }) {}
  ~Running() {
    // Once the join is through, Run has returned and the informer pushes no more watch or resync
    // events; its store can still be read.
    thread.request_stop();
    thread.join();
  }
};

// Values that bring rare paths into a short test: a page smaller than most listings here,
// back-offs of 20, 40, 80, 160 and then 200 ms, and watches that ask to end after 2 seconds.
InformerOptions FastOptions(std::shared_ptr<ObserverCore> core = nullptr) {
  return {.name = "pods",
          .logger = core ? Logger(core) : Logger(),
          .page_size = 3,
          .min_backoff = 20ms,
          .max_backoff = 200ms,
          .watch_timeout_seconds = 2};
}

// Follows one informer through its life: first listing, watch events, a cut, a late handler and a
// removed one.
TEST(InformerTest, ListsThenWatchesIntoStoreAndHandlers) {
  k8stest::FakeServer api;
  // Seven pods do not fit one page of 3, so the listing has to be put together from several.
  for (int i = 0; i < 7; ++i) api.Put("pods", PodWithIP("shop", "web-" + std::to_string(i)));
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), FastOptions());
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here and in the tests
  // below.
  ASSERT_FALSE(inf->SetTransform(ReduceToPodIP));
  Mirror seen;
  std::atomic<int> initial{0};
  Result<RegistrationPtr> reg = inf->AddEventHandler(seen.Handler());
  Result<RegistrationPtr> counting = inf->AddEventHandler(
      {.on_add = [&](const ObjectPtr&, bool is_initial) { initial += is_initial ? 1 : 0; }});
  ASSERT_TRUE(reg.ok() && counting.ok());
  // Nothing runs yet, and the marker that completes a registration is pushed with the first
  // listing.
  EXPECT_FALSE((*reg)->HasSynced());
  Running run(inf);
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  // Waiting on the registrations, not on the informer, is what makes the exact checks below
  // possible: the handlers have by then been given all seven adds.
  ASSERT_FALSE(WaitForCacheSync(ctx, {*reg, *counting}));
  EXPECT_EQ(initial.load(), 7);
  EXPECT_EQ(seen.Map(), Truth(api));
  EXPECT_EQ(inf->SetTransform(ReduceToPodIP).Message(), "informer has already started");
  EXPECT_EQ(inf->LastSyncResourceVersion(), std::to_string(api.ResourceVersion()));

  // An update, a delete and an add, so that each way a watch event can change the store is taken.
  api.Put("pods", PodWithIP("shop", "web-0", "10.9.9.9"));
  api.Delete("pods", "shop", "web-1");
  api.Put("pods", PodWithIP("other", "new"));
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api) && Store(*inf) == Truth(api); }));
  auto* p = dynamic_cast<const PodIP*>(inf->GetByKey("shop/web-0").get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ip, "10.9.9.9");
  // The pod "new" was an add as well, but from the watch, so it does not count as initial.
  EXPECT_EQ(initial.load(), 7);

  // A cut watch is resumed from its last version: no list again.
  auto lists = [&] {
    std::vector<std::string> reqs = api.Requests();
    return std::count_if(reqs.begin(), reqs.end(),
                         [](const std::string& t) { return t.find("watch=") == std::string::npos; });
  };
  long lists_before = lists();
  api.CutWatches();
  // This event can only come through a watch opened after the cut or one resumed past it; the
  // unchanged list count below shows that no relist brought it.
  api.Put("pods", PodWithIP("shop", "after-cut"));
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api); }));
  EXPECT_EQ(lists(), lists_before);

  // A handler added once synced gets the store first and syncs after it.
  Mirror late;
  Result<RegistrationPtr> late_reg = inf->AddEventHandler(late.Handler());
  ASSERT_FALSE(WaitForCacheSync(ctx, {*late_reg}));
  EXPECT_EQ(late.Map(), Truth(api));
  ASSERT_FALSE(inf->RemoveEventHandler(*late_reg));
  // The first removal took the registration off the list, so the second finds no match and fails.
  EXPECT_FALSE(inf->RemoveEventHandler(*late_reg).ok());
  api.Put("pods", PodWithIP("shop", "after-removal"));
  // Waiting for the remaining handler shows that the event has gone through the informer, which
  // gives the check on the removed one its meaning.
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api); }));
  EXPECT_EQ(late.Map().count("shop/after-removal"), 0u);
}

// One handler blocks on its first add while the store and a second handler must keep up.
TEST(InformerTest, BlockedHandlerHoldsBackNeitherStoreNorOthers) {
  k8stest::FakeServer api;
  for (int i = 0; i < 5; ++i) api.Put("pods", PodWithIP("shop", "web-" + std::to_string(i)));
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), FastOptions());
  std::latch release(1);
  std::atomic<int> slow_calls{0};
  Result<RegistrationPtr> slow = inf->AddEventHandler({.on_add = [&](const ObjectPtr&, bool) {
    ++slow_calls;
    release.wait();
  }});
  Mirror fast;
  Result<RegistrationPtr> quick = inf->AddEventHandler(fast.Handler());
  Running run(inf);
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  // Waits for the quick handler alone; including the slow one would run into the timeout.
  ASSERT_FALSE(WaitForCacheSync(ctx, {*quick}));
  api.Put("pods", PodWithIP("shop", "web-5"));
  ASSERT_TRUE(Eventually([&] { return Store(*inf) == Truth(api) && fast.Map() == Truth(api); }));
  // The informer counts as synced once its store is filled, a registration only when its own queue
  // has got past the marker.
  EXPECT_TRUE(inf->HasSynced());
  EXPECT_FALSE((*slow)->HasSynced());
  // Events reach a handler one at a time, so the blocked first call holds back the rest of its
  // queue.
  EXPECT_EQ(slow_calls.load(), 1);
  // One check that cannot complete makes the whole wait fail, even though the other one has
  // synced.
  auto [short_ctx, short_cancel] = Context::Background().WithTimeout(100ms);
  EXPECT_EQ(WaitForCacheSync(short_ctx, {*quick, *slow}).Message(), "failed to wait for caches to sync");
  release.count_down();
  ASSERT_FALSE(WaitForCacheSync(ctx, {*slow}));
  // The slow queue holds five initial adds, the marker, then the add of web-5. The registration
  // syncs after five, so the sixth call may still be on its way and has to be polled for.
  ASSERT_TRUE(Eventually([&] { return slow_calls.load() == 6; }));
}

// An exception from a handler must cost that one event and nothing else: the registration still
// syncs and later events arrive.
TEST(InformerTest, HandlerThatThrowsIsLoggedAndKeepsItsEvents) {
  k8stest::FakeServer api;
  api.Put("pods", PodWithIP("shop", "web-0"));
  auto core = std::make_shared<ObserverCore>();
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull),
                               FastOptions(core));
  std::atomic<int> adds{0};
  Result<RegistrationPtr> reg = inf->AddEventHandler({.on_add = [&](const ObjectPtr& o, bool) {
    // Counted before the throw, so the failed call is part of the two expected below.
    ++adds;
    if (o->name == "web-0") throw std::runtime_error("handler broke on " + o->name);
  }});
  Running run(inf);
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  ASSERT_FALSE(WaitForCacheSync(ctx, {*reg}));
  api.Put("pods", PodWithIP("shop", "web-1"));
  ASSERT_TRUE(Eventually([&] { return adds.load() == 2; }));
  std::vector<ObserverCore::Logged> logged = core->WithMessage("Event handler failed");
  // Both pods are handled on the same task, so the line for web-0 was written before web-1 was
  // counted, and no waiting is needed here.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Error);
  EXPECT_EQ(logged[0].Find("error")->AsString(), "handler broke on web-0");
  EXPECT_EQ(logged[0].Find("informer")->AsString(), "pods");
}

// Nothing changes on the server after the start, so repeated updates have to come from the resync
// timer.
TEST(InformerTest, ResyncHandsEveryObjectAgain) {
  k8stest::FakeServer api;
  api.Put("pods", PodWithIP("shop", "web-0"));
  api.Put("pods", PodWithIP("shop", "web-1"));
  InformerOptions opts = FastOptions();
  opts.resync = 50ms;
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), opts);
  std::mutex mu;
  std::map<std::string, int> same;
  (void)inf->AddEventHandler({.on_update = [&](const ObjectPtr& a, const ObjectPtr& b) {
    std::lock_guard lock(mu);
    // Compares pointers, not contents. A resync passes the stored object as both old and new,
    // whereas a relist would pass a newly decoded one.
    if (a == b) ++same[b->Key()];
  }});
  Running run(inf);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    // Two rounds for each pod show that the resync repeats. Reading a key not seen yet simply
    // creates a zero.
    return same["shop/web-0"] >= 2 && same["shop/web-1"] >= 2;
  }));
}

TEST(InformerTest, DeletesMissedAcrossARelistBecomeTombstones) {
  k8stest::FakeServer api;
  for (int i = 0; i < 4; ++i) api.Put("pods", PodWithIP("shop", "web-" + std::to_string(i)));
  auto core = std::make_shared<ObserverCore>();
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull),
                               FastOptions(core));
  std::mutex mu;
  std::vector<std::shared_ptr<const DeletedFinalStateUnknown>> tombs;
  Mirror seen;
  (void)inf->AddEventHandler(seen.Handler());
  (void)inf->AddEventHandler({.on_delete = [&](const ObjectPtr& o) {
    std::lock_guard lock(mu);
    // Ordinary deletes fail the cast and are left out, so only deletes found by a relist are
    // collected.
    if (auto t = std::dynamic_pointer_cast<const DeletedFinalStateUnknown>(o)) tombs.push_back(t);
  }});
  Running run(inf);
  // The pod must be in the store before it vanishes; otherwise the relist would have nothing to
  // miss and no tombstone would be made.
  ASSERT_TRUE(Eventually([&] { return inf->HasSynced(); }));
  // Gone without an event, and the history compacted: the watch gets 410.
  api.DeleteSilently("pods", "shop", "web-2");
  api.Put("pods", PodWithIP("shop", "web-3", "10.1.1.1"));
  api.Compact();
  // An open watch would not notice the compaction. The cut forces a new one, which asks for a
  // version the server no longer has.
  api.CutWatches();
  // Each handler hears the events on its own: the tombstone may reach its
  // handler after the mirror is in step.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return seen.Map() == Truth(api) && Store(*inf) == Truth(api) && !tombs.empty();
  }));
  std::lock_guard lock(mu);
  // Exactly one: the relist replaced the store, so another relist would no longer find web-2
  // missing.
  ASSERT_EQ(tombs.size(), 1u);
  EXPECT_EQ(tombs[0]->key, "shop/web-2");
  // The tombstone carries the last object the store held, so a handler can still look at its
  // fields.
  ASSERT_NE(tombs[0]->obj, nullptr);
  EXPECT_EQ(tombs[0]->obj->name, "web-2");
  EXPECT_FALSE(core->WithMessage("Watch version too old; listing again").empty());
}

// A watch refused with 410 (as an ERROR event or as the answer's status)
// lists again only after a back-off, the same that other failures wait: it
// doubles up to the longest, and starts over once a watch has worked. The
// waits are recorded, not slept, so the schedule is followed exactly.
TEST(InformerTest, GoneWatchesRelistAfterAGrowingBackoff) {
  // The second part has its own raw string delimiter because the message contains a closing
  // bracket followed by a quote, which would end a plain raw string early.
  const std::string status = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                             R"j("message":"too old resource version: 1 (9)","reason":"Expired","code":410})j";
  for (bool as_event : {true, false}) {
    SCOPED_TRACE(as_event ? "ERROR event" : "410 answer");
    k8stest::FakeServer api;
    api.Put("pods", PodWithIP("shop", "web-0"));
    // Atomic because the fake server's side reads it while both the informer's thread and the test
    // write it.
    std::atomic<bool> refuse{true};
    api.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      // Returning false leaves the request to the fake server, so lists keep working and only
      // watches are refused.
      if (!refuse || r.raw_query.find("watch=") == std::string::npos) return false;
      w.Headers().Set("Content-Type", "application/json");
      // The same refusal in two shapes: a stream that opens with 200 and delivers an ERROR event,
      // or a plain 410 answer. The informer meets the first in Apply and the second when opening
      // the watch.
      w.WriteHeader(as_event ? 200 : 410);
      (void)w.Write(as_event ? R"({"type":"ERROR","object":)" + status + "}\n" : status);
      return true;
    });
    std::mutex mu;
    std::vector<std::chrono::milliseconds> waits;
    InformerOptions opts = FastOptions();
    opts.min_backoff = 100ms;
    opts.max_backoff = 1600ms;
    // Stands in for the sleep: it records the delay and returns at once. Returning false on the
    // seventh call makes Run leave its loop, which sets IsStopped.
    opts.wait_backoff = [&](const Context&, std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      if (waits.size() == 6) refuse = false;  // the next watch works
      return waits.size() < 7;                // the seventh wait ends the run
    };
    auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), opts);
    Running run(inf);
    auto lists = [&] {
      std::vector<std::string> reqs = api.Requests();
      return std::count_if(reqs.begin(), reqs.end(),
                           [](const std::string& t) { return t.find("watch=") == std::string::npos; });
    };
    // Relisting without a back-off would pass 20 lists within seconds.
    ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1 || lists() > 20; }));
    // Once six refusals have been waited out, a watch is open; the count printed on failure shows
    // a relist loop running without pauses.
    ASSERT_EQ(api.OpenWatches(), 1) << lists() << " lists";
    // The watch works: an event, then 410 again after a cut.
    api.Put("pods", PodWithIP("shop", "web-1"));
    ASSERT_TRUE(Eventually([&] { return Store(*inf) == Truth(api); }));
    // Set before the cut, so the retry that follows the cut is certain to be refused.
    refuse = true;
    api.CutWatches();
    ASSERT_TRUE(Eventually([&] { return inf->IsStopped(); }));
    std::lock_guard lock(mu);
    // 100 ms doubles to 1600 and stays there, as 3200 is over the limit. The watch that delivered
    // web-1 has worked, so the wait after the final 410 is back at 100.
    EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 1600ms, 100ms}));
    // One list ahead of each of the seven waits; the retry after the cut went straight to a watch.
    EXPECT_EQ(lists(), 7);
  }
}

// A handler may let go of the last reference to its informer, or to its own
// registration once removed: the handler's task must then not join itself.
TEST(InformerTest, HandlerReleasingTheLastReferenceOnItsOwnTask) {
  for (bool informer : {true, false}) {
    SCOPED_TRACE(informer ? "the informer" : "the registration");
    k8stest::FakeServer api;
    api.Put("pods", PodWithIP("shop", "web-0"));
    auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull),
                                 FastOptions());
    {
      // Runs just long enough to fill the store. When the scope ends the thread and its reference
      // to the informer are gone, and held_inf below can become the last one.
      Running run(inf);
      ASSERT_TRUE(Eventually([&] { return inf->HasSynced(); }));
    }
    std::weak_ptr<Informer> weak_inf = inf;
    std::weak_ptr<Registration> weak_reg;
    std::mutex mu;
    std::shared_ptr<Informer> held_inf = std::move(inf);
    RegistrationPtr held_reg;
    std::latch registered(1);
    std::atomic<bool> released{false};
    // Added once synced: the store's pod comes at once, on the handler's task.
    Result<RegistrationPtr> reg = held_inf->AddEventHandler({.on_add = [&](const ObjectPtr&, bool) {
      // The added pod is replayed at once, perhaps before the test has stored the registration, so
      // the handler waits for that.
      registered.wait();
      // Declared outside the lock's scope, so the last reference is dropped after mu has been
      // released, at the end of this handler call and on the handler's own task.
      std::shared_ptr<Informer> last_inf;
      RegistrationPtr last_reg;
      {
        std::lock_guard lock(mu);
        if (informer) {
          last_inf = std::move(held_inf);
        } else if (held_reg != nullptr) {
          (void)held_inf->RemoveEventHandler(held_reg);
          last_reg = std::move(held_reg);
        }
      }
      released = true;
    }});
    ASSERT_TRUE(reg.ok());
    weak_reg = *reg;
    {
      std::lock_guard lock(mu);
      // Moved out of the result, which would otherwise keep a reference of its own and stop the
      // registration from ever expiring.
      held_reg = std::move(*reg);
      if (informer) held_reg.reset();  // only the informer holds it
    }
    registered.count_down();
    ASSERT_TRUE(Eventually([&] { return released.load(); }));
    // Polled, because released is set before the handler's locals go, and the task itself holds
    // the listener until its loop has ended.
    EXPECT_TRUE(Eventually([&] { return weak_reg.expired(); }));
    // In the second round only the registration was let go, so the informer must still be there.
    EXPECT_EQ(weak_inf.expired(), informer);
  }
}

// An informer started before its server must keep trying and recover without help.
TEST(InformerTest, ServerDownAtStartThenUp) {
  k8stest::FakeServer api({.start = false});
  api.Put("pods", PodWithIP("shop", "web-0"));
  auto core = std::make_shared<ObserverCore>();
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull),
                               FastOptions(core));
  // A handler without any callbacks still has a queue and a marker, so it can be waited on like
  // any other.
  Result<RegistrationPtr> reg = inf->AddEventHandler({});
  Running run(inf);
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  EXPECT_EQ(WaitForCacheSync(ctx, {*reg}).Message(), "failed to wait for caches to sync");
  // Two failures show that it goes on trying; with waits of 20 and 40 ms they come quickly.
  ASSERT_TRUE(Eventually([&] { return core->WithMessage("Failed to list and watch; listing again").size() >= 2; }));
  std::vector<ObserverCore::Logged> failures = core->WithMessage("Failed to list and watch; listing again");
  const Plain* err = failures[0].Find("error");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->AsString().rfind("failed to list pods: ", 0), 0u) << err->AsString();
  ASSERT_FALSE(api.Start());
  // The first context has run out by now, so the second wait needs a fresh one.
  auto [long_ctx, long_cancel] = Context::Background().WithTimeout(20s);
  ASSERT_FALSE(WaitForCacheSync(long_ctx, {*reg}));
  EXPECT_EQ(Store(*inf), Truth(api));
}

// Bad answers of several kinds must each end in a log line and another listing, never in a store
// filled by half.
TEST(InformerTest, GarbageSlowAndHugeAnswersAreLoggedAndRelisted) {
  k8stest::FakeServer api;
  for (int i = 0; i < 3; ++i) api.Put("pods", PodWithIP("shop", "web-" + std::to_string(i)));
  std::string huge = PodWithIP("shop", "huge");
  // The offset 16 is the length of the searched text, so the new entry lands just behind the
  // opening brace. Its value of 307200 bytes exceeds the client's limit of 262144 set below.
  huge.insert(huge.find("\"annotations\": {") + 16, "\"big\": \"" + std::string(300 << 10, 'x') + "\",");
  api.Put("pods", huge);
  std::atomic<int> lists{0};
  api.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.raw_query.find("watch=") != std::string::npos) return false;
    // Counts list requests. The first is answered with something that is not JSON, the second late
    // and with a page that breaks off, and later ones by the fake server itself.
    int n = ++lists;
    if (n == 1) {
      (void)w.Write(std::string_view("<html>not json</html>"));
      return true;
    }
    if (n == 2) {
      std::this_thread::sleep_for(300ms);  // slow, then a truncated page
      (void)w.Write(std::string_view(R"({"kind":"PodList","items":[{"metadata":)"));
      return true;
    }
    return false;
  });
  auto core = std::make_shared<ObserverCore>();
  auto client = MustClient(api.Config(), {.limits = {.max_object_bytes = 256 << 10}});
  auto inf = NewSharedInformer(ResourceSource(client, kPodsResource, "", Form::kFull), FastOptions(core));
  Running run(inf);
  // The huge pod fails every list until it is gone.
  ASSERT_TRUE(Eventually([&] { return core->WithMessage("Failed to list and watch; listing again").size() >= 4; }));
  // A failed listing does not reach Replace, so not even the small pods are stored.
  EXPECT_FALSE(inf->HasSynced());
  api.Delete("pods", "shop", "huge");
  ASSERT_TRUE(Eventually([&] { return inf->HasSynced() && Store(*inf) == Truth(api); }));
  std::vector<std::string> errors;
  for (const auto& l : core->WithMessage("Failed to list and watch; listing again")) {
    errors.push_back(l.Find("error")->AsString());
  }
  auto any = [&](std::string_view part) {
    return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) { return e.find(part) != e.npos; });
  };
  EXPECT_TRUE(any("invalid list: malformed JSON near byte 0"));
  EXPECT_TRUE(any("invalid list: malformed JSON near byte"));
  EXPECT_TRUE(any("list item of"));
  // A huge object arriving on the watch: the watch fails, the list then skips nothing silently.
  api.Put("pods", huge);
  // Such a failure is no cut, so ListAndWatch returns it straight away rather than watching again
  // from the same version.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : core->WithMessage("Failed to list and watch; listing again")) {
      if (l.Find("error")->AsString().find("watch of pods failed") != std::string::npos) return true;
    }
    return false;
  }));
  EXPECT_EQ(inf->GetByKey("shop/huge"), nullptr);
}

// A stress test that mixes changes, cuts, compactions and silent deletes, and looks only at the
// end state, since the order of events differs from run to run.
TEST(InformerTest, ChurnWithCutsGoneAndMissedDeletesConverges) {
  k8stest::FakeServer api({.bookmark_interval_ms = 100});
  for (int i = 0; i < 30; ++i) api.Put("pods", PodWithIP("ns" + std::to_string(i % 3), "p" + std::to_string(i)));
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), FastOptions());
  (void)inf->SetTransform(ReduceToPodIP);
  Mirror seen;
  (void)inf->AddEventHandler(seen.Handler());
  Running run(inf);
  ASSERT_TRUE(Eventually([&] { return inf->HasSynced(); }));
  // A fixed seed gives the same sequence of changes on each run; only the timing varies.
  std::mt19937 rng(45);
  // About 200 changes a second for two seconds, with cuts, 410s and
  // deletes that no watch sees.
  for (int step = 0; step < 400; ++step) {
    // Half of the 60 numbers exist at the start, so puts create as well as update. Taking the
    // namespace from n % 3, as the setup does, keeps p4 in ns1 throughout.
    int n = static_cast<int>(rng() % 60);
    std::string ns = "ns" + std::to_string(n % 3), name = "p" + std::to_string(n);
    // One step in four deletes and two in four put. The remaining quarter deletes silently, but
    // only on steps divisible by five, and otherwise does nothing.
    switch (rng() % 4) {
      case 0: api.Delete("pods", ns, name); break;
      case 1:
        if (step % 5 == 0) api.DeleteSilently("pods", ns, name);
        break;
      default:
        api.Put("pods", PodWithIP(ns, name, "10.0." + std::to_string(step / 250) + "." + std::to_string(step % 250)));
    }
    // Cuts fall on steps 0, 97, 194, 291 and 388, compactions on 0, 151 and 302, so step 0 has
    // both at once.
    if (step % 97 == 0) api.CutWatches();
    if (step % 151 == 0) api.Compact();
    std::this_thread::sleep_for(5ms);
  }
  // A final silent delete only a relist can find.
  api.Compact();
  api.CutWatches();
  ASSERT_TRUE(Eventually([&] { return Store(*inf) == Truth(api) && seen.Map() == Truth(api); }))
      << Diff(Store(*inf), Truth(api));
}

// After a restart the versions the informer remembers mean nothing to the server, and it has to
// find its way back through a new listing.
TEST(InformerTest, RestartedServerWithNewVersions) {
  k8stest::FakeServer api;
  for (int i = 0; i < 5; ++i) api.Put("pods", PodWithIP("shop", "web-" + std::to_string(i)));
  auto inf = NewSharedInformer(ResourceSource(MustClient(api.Config()), kPodsResource, "", Form::kFull), FastOptions());
  Mirror seen;
  (void)inf->AddEventHandler(seen.Handler());
  Running run(inf);
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api); }));
  auto before = Truth(api);
  api.Restart();
  api.DeleteSilently("pods", "shop", "web-4");
  api.Put("pods", PodWithIP("shop", "web-9"));
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api) && Store(*inf) == Truth(api); }));
  // web-0 was not edited, yet its version differs, so the handler was given the object again after
  // the restart.
  EXPECT_NE(seen.Map().at("shop/web-0"), before.at("shop/web-0"));
}

// The client must pick up a new token from its file while the informer is running.
TEST(InformerTest, TokenRotatedMidRun) {
  k8stest::FakeServer api;
  api.Put("pods", PodWithIP("shop", "web-0"));
  char tmpl[] = "/tmp/k8srotate_XXXXXX";
  // mkdtemp writes the final name into its argument, which is why tmpl is an array and not a
  // string literal.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/token";
  std::ofstream(file) << "test-token";
  RestConfig rc = api.Config();
  // Cleared so that the file is the one place the token can come from.
  rc.bearer_token.clear();
  rc.bearer_token_file = file;
  auto inf = NewSharedInformer(ResourceSource(MustClient(rc), kPodsResource, "", Form::kFull), FastOptions());
  Mirror seen;
  (void)inf->AddEventHandler(seen.Handler());
  Running run(inf);
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api); }));
  { std::ofstream(file + ".new") << "second-token"; }
  // The new token is written under another name and moved into place, so a reader sees either the
  // old file or the whole new one.
  std::filesystem::rename(file + ".new", file);
  api.SetToken("second-token");
  // The open watch was accepted with the old token. The cut forces a new request, which has to
  // carry the new one before web-1 can arrive.
  api.CutWatches();
  api.Put("pods", PodWithIP("shop", "web-1"));
  ASSERT_TRUE(Eventually([&] { return seen.Map() == Truth(api); }));
  std::filesystem::remove_all(tmpl);
}

TEST(InformerTest, NodeSourceNamesOneNodeInPlaceOfOtherFieldSelectors) {
  k8stest::FakeServer api;
  std::string node = k8stest::ReadTestdata("node.json");
  api.Put("nodes", node);
  std::string other = node;
  // 18 is the length of the replaced text. The second node is the first under another name, and
  // the next line drops its uid so that the two do not share one.
  other.replace(other.find("\"name\": \"worker-3\""), 18, "\"name\": \"worker-1\"");
  other.replace(other.find("\"uid\": \"9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a\","), 47, "");
  api.Put("nodes", other);
  auto client = MustClient(api.Config());
  // The name given to NodeSource and the nodes that must come back. An empty name leaves the
  // caller's selector for worker-3 in force; the name with a comma must be taken as one value and
  // match no node.
  struct Case {
    std::string node;
    std::vector<std::string> want;
  } cases[] = {{"worker-1", {"worker-1"}},
               {"", {"worker-3"}},  // the caller's options as they are
               {"worker-1,x", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    auto source = NodeSource(client, c.node, Form::kMetadata);
    // The caller asks for worker-3, so getting worker-1 in the first case proves that the selector
    // was replaced and not added to.
    Result<ListResult> r = source->List(Context::Background(), {.field_selector = "metadata.name=worker-3"}, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::vector<std::string> names;
    for (const ObjectPtr& o : r->items) names.push_back(o->name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.want);
  }
  // The first request belongs to the first case. The equals sign inside the selector is
  // percent-encoded, the one after the parameter's name is not.
  EXPECT_EQ(api.Requests()[0], "/api/v1/nodes?fieldSelector=metadata.name%3Dworker-1");
}

// Goes through the whole interface of the informer that does nothing, including the moment it
// turns to stopped.
TEST(InformerTest, NoOpInformer) {
  auto inf = NewNoOpInformer();
  EXPECT_TRUE(inf->HasSynced());
  bool called = false;
  Result<RegistrationPtr> reg = inf->AddEventHandler({.on_add = [&](const ObjectPtr&, bool) { called = true; }});
  ASSERT_TRUE(reg.ok());
  // The informer is its own registration. The cast is needed because it has two interface bases,
  // whose addresses need not be the same.
  EXPECT_EQ(reg->get(), static_cast<Registration*>(inf.get()));
  EXPECT_TRUE((*reg)->HasSynced());
  EXPECT_FALSE(inf->SetTransform(ReduceToPodIP));
  EXPECT_FALSE(inf->RemoveEventHandler(*reg));
  EXPECT_TRUE(inf->List().empty());
  EXPECT_EQ(inf->LastSyncResourceVersion(), "");
  std::shared_ptr<DoneChecker> checker = inf->HasSyncedChecker();
  EXPECT_EQ(checker->Name(), "fakeInformer");
  EXPECT_TRUE(checker->Done());
  std::stop_source stop;
  inf->Run(stop.get_token());  // returns at once
  // Run has returned, but that is not what stops this informer; the signal has not fired yet.
  EXPECT_FALSE(inf->IsStopped());
  EXPECT_FALSE(inf->GetController().IsStopped());
  // Stop callbacks run inside request_stop on the calling thread, so the next check needs no
  // polling.
  stop.request_stop();
  EXPECT_TRUE(inf->IsStopped());
  EXPECT_FALSE(called);
}

// Checks which requests two factories send, one bound to a namespace and a label selector and one
// cluster-wide, and that equal requests for an informer share it.
TEST(InformerTest, FactoryScopesAndSharesInformers) {
  k8stest::FakeServer api;
  api.Put("pods", PodWithIP("shop", "web-0"));
  api.Put("pods", PodWithIP("other", "db-0"));
  api.Put("nodes", k8stest::ReadTestdata("node.json"));
  api.Put("apps/replicasets", k8stest::ReadTestdata("replicaset.json"));
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // target, Accept
  // Only records: returning false leaves the answer to the fake server.
  api.SetIntercept([&](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
    std::lock_guard lock(mu);
    seen.emplace_back(r.target, std::string(r.header.Get("Accept")));
    return false;
  });
  // Pods and replica sets of one namespace under a selector; nodes from a
  // cluster-wide factory.
  InformerFactory factory(MustClient(api.Config()), "shop", FastOptions(),
                          [](ListOptions& o) { o.label_selector = "app.kubernetes.io/name=checkout"; });
  InformerFactory cluster(MustClient(api.Config()), "", FastOptions());
  const Resource nodes{.resource = "nodes", .namespaced = false};
  const Resource rs{.group = "apps", .resource = "replicasets"};
  auto pods = factory.ForResource(kPodsResource, Form::kFull);
  EXPECT_EQ(factory.ForResource(kPodsResource, Form::kFull), pods);
  // A different form is a different key. This call also leaves a second pods informer in the
  // factory, which is started and waited for with the others.
  EXPECT_NE(factory.ForResource(kPodsResource, Form::kMetadata), pods);
  auto rs_inf = factory.ForResource(rs, Form::kMetadata);
  auto node_inf = cluster.ForResource(nodes, Form::kMetadata);
  cluster.Start();
  factory.Start();
  auto [ctx, cancel] = Context::Background().WithTimeout(20s);
  ASSERT_FALSE(factory.WaitForCacheSync(ctx));
  ASSERT_FALSE(cluster.WaitForCacheSync(ctx));
  // db-0 lives in another namespace and must not show up, although it is on the same server.
  EXPECT_EQ(Store(*pods), (std::map<std::string, std::string>{{"shop/web-0", Truth(api).at("shop/web-0")}}));
  EXPECT_EQ(node_inf->List().size(), 1u);
  // Cluster-wide objects are keyed by name alone; a namespace does not find them.
  ASSERT_NE(node_inf->GetByKey("worker-3"), nullptr);
  EXPECT_EQ(node_inf->GetByKey("worker-3")->name, "worker-3");
  EXPECT_EQ(node_inf->GetByKey("shop/worker-3"), nullptr);
  // A key without a slash means an empty namespace, so a namespaced pod is not found by its bare
  // name.
  EXPECT_EQ(pods->GetByKey("web-0"), nullptr);
  EXPECT_EQ(pods->GetByKey("other/web-0"), nullptr);
  auto* rs_meta = dynamic_cast<const ObjectMeta*>(rs_inf->GetByKey("shop/checkout-7d9f8b6c5d").get());
  ASSERT_NE(rs_meta, nullptr);
  EXPECT_EQ(rs_meta->owner_references.at(0).kind, "Deployment");
  // Watches are still running, so requests may be recorded while the list is read.
  std::lock_guard lock(mu);
  bool node_list = false, rs_meta_list = false;
  for (const auto& [target, accept] : seen) {
    if (target.rfind("/api/v1/nodes?", 0) == 0 && target.find("watch") == std::string::npos) {
      node_list = accept.find("as=PartialObjectMetadataList") != std::string::npos;
    }
    // The factory's namespace and the resource's group both have to appear in the path.
    if (target.rfind("/apis/apps/v1/namespaces/shop/replicasets?", 0) == 0) rs_meta_list = true;
    if (target.find("/pods") != std::string::npos) {
      // Holds for lists and watches alike, since the factory's tweak is applied to both; the
      // selector's slash and equals sign are percent-encoded.
      EXPECT_EQ(target.rfind("/api/v1/namespaces/shop/pods?", 0), 0u) << target;
      EXPECT_NE(target.find("labelSelector=app.kubernetes.io%2Fname%3Dcheckout"), std::string::npos) << target;
    }
  }
  EXPECT_TRUE(node_list);
  EXPECT_TRUE(rs_meta_list);
}

}  // namespace
}  // namespace quarnel::k8sclient
