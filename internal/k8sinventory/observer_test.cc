/*
 * Runs both observers against a fake API server: objects put there travel through list and watch
 * requests to a Delivered, which records them under a lock. In the watch tests a FakeClock usually
 * replaces the back-off's wait, so that minutes pass in milliseconds, and StorageDir holds the
 * checkpoints that outlive an observer. A typical watch test starts the observer, waits until the
 * server reports an open watch, puts objects, waits for their delivery and calls Stop. Stop joins
 * the tasks, so the checks after it can read the recorded fields without the lock and find the
 * checkpoints flushed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "extension/storage/filestorage/testing_host.h"
#include "extension/storage/filestorage/testing_util.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/k8sinventory/checkpoint.h"
#include "internal/k8sinventory/pull.h"
#include "internal/k8sinventory/watch.h"

namespace quarnel::k8sinventory {
namespace {

using namespace std::chrono_literals;

// Group and version keep their defaults, which the client turns into the /api/v1/ path checked in
// the first watch test.
const k8sclient::Resource kEvents{.resource = "events"};

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. Putting
// the same namespace and name a second time changes the object instead of adding one, which the
// test of excluded types uses.
std::string EventJson(std::string_view ns, std::string_view name, std::string_view reason = "Started") {
  return std::string(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":")") + std::string(name) +
         R"(","namespace":")" + std::string(ns) + R"("},"involvedObject":{"kind":"Pod","name":"web-1","namespace":")" +
         std::string(ns) + R"("},"reason":")" + std::string(reason) + R"(","message":"m","type":"Normal","count":1})";
}

// What an observer delivered, waited for without a timed assertion.
struct Delivered {
  // Guards the three vectors below while observer tasks run. Several tasks, one for each
  // namespace, may deliver at the same time.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<size_t> page_sizes;
  std::vector<std::string> names;  // of every delivered object

  // The returned function keeps a pointer to this Delivered, so the Delivered must outlive the
  // observer; the tests declare it first for that reason.
  WatchFunc Watch() {
    return [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      names.push_back(e.name);
      cv.notify_all();
    };
  }
  // Keeps the size of each page and the names in it, so a test can check both how a list was cut
  // up and what it held.
  PullFunc Pull() {
    return [this](const std::vector<k8sclient::ObjectPtr>& objs) {
      std::lock_guard lock(mu);
      page_sizes.push_back(objs.size());
      for (const auto& o : objs) names.push_back(o->name);
      cv.notify_all();
    };
  }
  // The predicate runs with mu held: it reads the fields directly or through Has and must not lock
  // mu itself. The 20 s are a ceiling for a failing test; a passing one returns as soon as a
  // delivery makes the predicate true.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, pred);
  }
  // Takes no lock: call it inside a WaitFor predicate, which holds mu, or after Stop.
  bool Has(std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }
};

// Polls for conditions that nothing signals, such as the server's number of open watches or the
// log's entries.
bool Eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a change that came during the final sleep.
  return pred();
}

// A fake clock for the back-off: records each wait and returns at once
// (unless the context ended), after a short real pause.
struct FakeClock {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;
  // Runs on the observer's task and is read without the lock, so it has to be set before Start.
  std::function<void(size_t)> on_wait;  // called with the number of waits so far
  // Stands in for the back-off's wait only. The pause between two watches and the flush interval
  // sleep on the context directly and stay real.
  SleepFunc Sleep() {
    return [this](const Context& ctx, std::chrono::nanoseconds d) {
      size_t n;
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
        n = waits.size();
      }
      // Called after mu is released, so that the callback may call Count, which locks mu again.
      if (on_wait) on_wait(n);
      // The short pause keeps a retry loop from spinning, and its result carries the end of the
      // context to the caller, as SleepFunc requires.
      return ctx.Sleep(2ms);
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return waits.size();
  }
};

// A fixed random value makes the waits exact: with 0 they are the plain steps 5 s, 10 s and so on.
// The two short real delays let reopened watches and periodic flushes happen within a test's run.
WatchTiming FastTiming(FakeClock& clock, double random = 0) {
  return {
      .sleep = clock.Sleep(), .random = [random] { return random; }, .min_restart_delay = 10ms, .flush_interval = 20ms};
}

std::shared_ptr<ObserverCore> NewObserved() { return std::make_shared<ObserverCore>(Level::Debug); }

// A file storage client, shared by the observer and the test's reads.
struct StorageDir {
  // Must stay ahead of ext, whose initializer reads the directory's path.
  filestorage::testing::TempDir dir;
  filestorage::testing::DirectoryStorage ext{dir.Path(), false};
  std::shared_ptr<storage::Client> client;
  StorageDir() { Reopen(); }
  // Closes the client while ext and dir still exist; members are destroyed after this body.
  ~StorageDir() { (void)client->Close(Context::Background()); }
  // As after a restart of the agent.
  void Reopen() {
    // The old client is closed before a new one is opened on the same directory. An observer that
    // got the old one from Open must be gone by then, since it would go on using a closed client.
    if (client) (void)client->Close(Context::Background());
    auto c = ext.GetClient(Context::Background(), component::Kind::Receiver(), component::MustNewID("k8sobjects"), "");
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    client = *c;
  }
  std::shared_ptr<storage::Client> Open() { return client; }
};

// Returns an error's message in angle brackets, so that a failed read shows up in the comparison
// instead of passing for a value. A key that was never written reads as an empty text.
std::string Stored(StorageDir& s, std::string_view key) {
  Result<std::string> v = s.client->Get(Context::Background(), key);
  return v.ok() ? *v : "<" + v.error().Message() + ">";
}

// With neither a checkpoint nor a configured version, GetResourceVersion has to list. It stores
// and flushes the list's version before the watch opens, which is why the key can be checked as
// soon as a watch is open.
TEST(WatchObserverTest, StorageWithoutCheckpointStartsFromAListAndKeepsTheLastVersion) {
  k8sclient::k8stest::FakeServer api;
  api.Put("events", EventJson("default", "before"));
  StorageDir dir;
  Delivered got;
  FakeClock clock;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger::Nop(), dir.Open(), got.Watch(),
                              {.selection = {.gvr = kEvents, .namespaces = {"default"}}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  // Needed before the next Put: an object added ahead of the list would be covered by the list's
  // version and not be delivered.
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  // The start version was written at once, before any event.
  EXPECT_EQ(Stored(dir, "latestResourceVersion/events.default"), std::to_string(api.ResourceVersion()));
  // The list serves to learn the version, so it must ask for a single object and not fetch the
  // whole collection.
  bool limit_one = false;
  for (const std::string& r : api.Requests()) limit_one |= r == "/api/v1/namespaces/default/events?limit=1";
  EXPECT_TRUE(limit_one);
  api.Put("events", EventJson("default", "e1"));
  int64_t last = api.Put("events", EventJson("default", "e2"));
  ASSERT_TRUE(got.WaitFor([&] { return got.events.size() == 2; }));
  // Joins the watch task, whose last step is a flush; the version of e2 is in the storage from
  // here on, whatever the flush interval.
  obs->Stop();
  EXPECT_FALSE(got.Has("before")) << "a watch from the list's version sends no older object";
  EXPECT_EQ(got.events[0].type, "ADDED");
  EXPECT_NE(got.events[0].object_json.find("\"reason\":\"Started\""), std::string::npos);
  EXPECT_EQ(Stored(dir, "latestResourceVersion/events.default"), std::to_string(last));
}

// Killed and started again: every event is delivered, those after the last
// flush possibly twice, none lost.
TEST(WatchObserverTest, ResumesFromTheStoredVersion) {
  k8sclient::k8stest::FakeServer api;
  StorageDir dir;
  FakeClock clock;
  Delivered first;
  {
    // The inner block destroys the first observer before the storage is reopened, as a real
    // restart would.
    auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger::Nop(), dir.Open(), first.Watch(),
                                {.selection = {.gvr = kEvents}}, FastTiming(clock));
    ASSERT_FALSE(obs->Start(Context::Background()));
    ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
    api.Put("events", EventJson("a", "e1"));
    ASSERT_TRUE(first.WaitFor([&] { return first.events.size() == 1; }));
    obs->Stop();
  }
  dir.Reopen();
  // Both objects are newer than the stored version of e1, so the server replays them once the
  // second observer opens its watch there. A start from a fresh list would skip them.
  api.Put("events", EventJson("b", "e2"));  // while the agent is down
  api.Put("events", EventJson("c", "e3"));
  Delivered second;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger::Nop(), dir.Open(), second.Watch(),
                              {.selection = {.gvr = kEvents}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(second.WaitFor([&] { return second.events.size() >= 2; }));
  obs->Stop();
  // e1 is absent because the orderly Stop flushed its version.
  EXPECT_EQ(second.names, (std::vector<std::string>{"e2", "e3"}));
}

// The first watch asks for the configured version and gets a 410. The observer then has to forget
// that version, list, and watch from the list's version; otherwise it would ask for the expired
// one again after each 410.
TEST(WatchObserverTest, ExpiredVersionStartsOverAndNeverReusesTheConfiguredOne) {
  k8sclient::k8stest::FakeServer api;
  api.Put("events", EventJson("default", "old"));
  std::string configured = std::to_string(api.ResourceVersion());
  api.Put("events", EventJson("default", "e1"));
  api.Compact();  // the configured version is gone
  auto log = NewObserved();
  Delivered got;
  FakeClock clock;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                              {.selection = {.gvr = kEvents, .resource_version = configured}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  // The object e1 was already part of the fresh list, so e2 is the first one this test can wait
  // for.
  api.Put("events", EventJson("default", "e2"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("e2"); }));
  // A second expiry: the fresh start comes from a list again, not from the configured version.
  auto watches = [&] {
    int n = 0;
    for (const std::string& r : api.Requests()) n += r.find("watch=") != std::string::npos;
    return n;
  };
  // Taken before the restart, so that the wait below can tell the new watch from the one that was
  // open until now.
  const int watches_before = watches();
  api.Restart();
  // The first of the two messages came from the compacted version at the start, the second comes
  // from the restart.
  ASSERT_TRUE(
      Eventually([&] { return log->WithMessage("received a 410, grabbing new resource version").size() >= 2; }));
  // e3 goes in once the new watch is open: put between the new list and the
  // watch, it would be part of the list, which a watch does not deliver.
  ASSERT_TRUE(Eventually([&] { return watches() > watches_before && api.OpenWatches() == 1; }));
  api.Put("events", EventJson("default", "e3"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("e3"); }));
  obs->Stop();
  int from_configured = 0;
  // The trailing & ends the match, so that a configured version 3 is not found in
  // resourceVersion=31.
  for (const std::string& r : api.Requests())
    from_configured += r.find("resourceVersion=" + configured + "&") != std::string::npos;
  EXPECT_EQ(from_configured, 1) << "only the first watch starts from the configured version";
}

// A stored version that has expired must be removed, or GetResourceVersion would load it again
// after each 410 and the observer would never get a watch open.
TEST(WatchObserverTest, ExpiryDeletesTheCheckpoint) {
  k8sclient::k8stest::FakeServer api;
  StorageDir dir;
  // Written straight to the storage under the key the observer uses for this resource and
  // namespace, as if left by an earlier run.
  ASSERT_FALSE(dir.client->Set(Context::Background(), "latestResourceVersion/events.default", "5"));  // compacted
  api.Put("events", EventJson("default", "e0"));
  api.Compact();
  auto log = NewObserved();
  Delivered got;
  FakeClock clock;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), dir.Open(), got.Watch(),
                              {.selection = {.gvr = kEvents, .namespaces = {"default"}}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  // Exactly one deletion: the second attempt starts from a list's version, which the server
  // accepts.
  EXPECT_EQ(log->WithMessage("Checkpoint deleted with key: latestResourceVersion/events.default").size(), 1u);
  int64_t v = api.Put("events", EventJson("default", "e1"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("e1"); }));
  obs->Stop();
  // The key is in use again after its deletion, now with the version of the delivered event.
  EXPECT_EQ(Stored(dir, "latestResourceVersion/events.default"), std::to_string(v));
}

// The API server down at start: the start version is asked for again after
// 5, 10, 20, 40, 60, 60 s, each wait lengthened by at most a fifth.
TEST(WatchObserverTest, BackOffWhileTheServerIsDown) {
  struct Case {
    double random;
    std::vector<std::chrono::seconds> waits;  // in whole seconds
  };
  // With a random value of 0.5 each wait grows by a tenth: 5.5 s, 11 s, 22 s, 44 s and twice 66 s.
  // The first reads as 5 s because the comparison below cuts to whole seconds. The doubling works
  // on the steps without the addition, so it stays 5, 10, 20, 40, and stops at 60.
  const std::vector<Case> cases = {{0.0, {5s, 10s, 20s, 40s, 60s, 60s}}, {0.5, {5s, 11s, 22s, 44s, 66s, 66s}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.random);
    k8sclient::k8stest::FakeServer api({.start = false});
    auto log = NewObserved();
    Delivered got;
    FakeClock clock;
    std::atomic<bool> started{false};
    // The server comes up during the last expected wait. The attempt after it succeeds, so no
    // further wait is recorded and the two lists can be compared in full.
    clock.on_wait = [&](size_t n) {
      if (n == c.waits.size() && !started.exchange(true)) {
        ASSERT_FALSE(api.Start());
      }
    };
    WatchTiming t = FastTiming(clock, c.random);
    auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                                {.selection = {.gvr = kEvents}}, t);
    ASSERT_FALSE(obs->Start(Context::Background()));
    ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
    api.Put("events", EventJson("default", "after"));
    ASSERT_TRUE(got.WaitFor([&] { return got.Has("after"); }));
    obs->Stop();
    std::vector<std::chrono::seconds> seen;
    // Read without the clock's lock, as Stop has ended the task that writes it.
    for (auto w : clock.waits) seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(w));
    EXPECT_EQ(seen, c.waits);
    // One warning for each failed attempt, and one wait after each warning.
    EXPECT_EQ(log->WithMessage("could not retrieve a resourceVersion, will retry").size(), c.waits.size());
  }
}

// Checks that the end of the context cuts a real wait short; with the fake clock there would be
// nothing to interrupt.
TEST(WatchObserverTest, StopDuringTheBackOffEndsTheTask) {
  k8sclient::k8stest::FakeServer api({.start = false});
  auto log = NewObserved();
  Delivered got;
  // No random source is set, so the thread's own is used, and the first wait lasts between 60 and
  // 72 minutes.
  WatchTiming t{.sleep = RealSleep, .first_backoff = 1h};
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                              {.selection = {.gvr = kEvents}}, t);
  ASSERT_FALSE(obs->Start(Context::Background()));
  // The warning is logged just before the wait begins. Whether Stop comes shortly before the wait
  // or in the middle of it, the wait must return false.
  ASSERT_TRUE(
      Eventually([&] { return !log->WithMessage("could not retrieve a resourceVersion, will retry").empty(); }));
  obs->Stop();  // returns although the wait is an hour
  // This is the final error of the watch loop, logged once as it gives up, and not the retry
  // warning that begins with the same words.
  EXPECT_EQ(log->WithMessage("could not retrieve a resourceVersion").size(), 1u);
}

// A refused watch is logged as an error and retried with the back-off; once
// allowed, it goes on from the last version seen, so nothing is lost.
TEST(WatchObserverTest, RefusedWatchIsRetried) {
  k8sclient::k8stest::FakeServer api;
  // The list that gives the start version is still allowed; the watch alone is refused with a 403.
  api.Forbid("events", "web", /*watch_only=*/true);
  auto log = NewObserved();
  Delivered got;
  FakeClock clock;
  // The object is added while the watch is still refused, on the third wait. It arrives only if
  // the next watch starts from the version kept from before; a new list at that point would
  // already include it, and it would be lost.
  clock.on_wait = [&](size_t n) {
    if (n == 3) {
      api.Put("events", EventJson("web", "while-refused"));
      api.ClearForbidden();
    }
  };
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                              {.selection = {.gvr = kEvents, .namespaces = {"web"}}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("while-refused"); }));
  obs->Stop();
  auto refused = log->WithMessage("watch refused, retrying with back-off");
  // At least three, because the server allows the watch during the third wait, which follows the
  // third refusal.
  ASSERT_GE(refused.size(), 3u);
  EXPECT_EQ(refused[0].entry.level, Level::Error);
  // The waits grow because no event was delivered between the refusals; a delivery would set the
  // back-off to its first step again.
  EXPECT_EQ(clock.waits[0], 5s);
  EXPECT_EQ(clock.waits[1], 10s);
}

// An error event from the server is delivered, the stream counts as closed
// unexpectedly, and the watch is opened again after the back-off.
TEST(WatchObserverTest, ErrorEventClosesTheStreamAndIsRetried) {
  k8sclient::k8stest::FakeServer api;
  std::atomic<int> watches{0};
  // Returning false passes the request on to the server's normal handling, returning true means it
  // was answered here.
  api.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    // The order of the two conditions matters: list requests leave by the first one and do not
    // raise the counter, so the first watch gets the error and later ones are served normally.
    if (r.target.find("watch=true") == std::string::npos || watches++ > 0) return false;
    w.WriteHeader(200);
    (void)w.Write(R"({"type":"ERROR","object":{"kind":"Status","code":500,"message":"etcd is sad"}})"
                  "\n");
    return true;
  });
  auto log = NewObserved();
  Delivered got;
  FakeClock clock;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                              {.selection = {.gvr = kEvents}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  api.Put("events", EventJson("default", "later"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("later"); }));
  obs->Stop();
  // The error event comes first in the delivery order, ahead of the object seen through the second
  // watch.
  ASSERT_EQ(got.events[0].type, "ERROR");
  // The server's message survives into the status object that is built anew for the delivery.
  EXPECT_NE(got.events[0].object_json.find("etcd is sad"), std::string::npos);
  EXPECT_EQ(log->WithMessage("Watch channel closed unexpectedly").size(), 1u);
}

// Garbage and events past the size limit are dropped with a log, and the
// watch goes on from the last good version.
TEST(WatchObserverTest, GarbageAndHugeEventsAreDropped) {
  struct Case {
    const char* name;
    std::string frame;
  };
  // Four ways for a frame to fail: no JSON at all, valid JSON with a type that does not exist, an
  // object with a text of 5 MiB (5 << 20 bytes), and 200 nested arrays.
  const std::vector<Case> cases = {
      {"not json", "}}}garbage{{{\n"},
      {"unknown type", R"({"type":"SURPRISE","object":{}})"
                       "\n"},
      {"huge",
       R"({"type":"ADDED","object":{"metadata":{"name":"huge"},"blob":")" + std::string(5u << 20, 'x') + "\"}}\n"},
      {"too deep", R"({"type":"ADDED","object":)" + std::string(200, '[') + std::string(200, ']') + "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    k8sclient::k8stest::FakeServer api;
    int64_t good = api.Put("events", EventJson("default", "good"));
    std::atomic<int> watches{0};
    // Answers the first watch with one valid event and then the bad frame, so the observer has a
    // known good version to return to.
    api.SetIntercept([&, good](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      if (r.target.find("watch=true") == std::string::npos || watches++ > 0) return false;
      w.WriteHeader(200);
      (void)w.Write(R"({"type":"ADDED","object":{"apiVersion":"v1","kind":"Event","metadata":{"name":"good",)"
                    R"("namespace":"default","resourceVersion":")" +
                    std::to_string(good) + "\"}}}\n");
      (void)w.Write(c.frame);
      return true;
    });
    auto log = NewObserved();
    Delivered got;
    FakeClock clock;
    auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                                {.selection = {.gvr = kEvents, .resource_version = std::to_string(good - 1)}},
                                FastTiming(clock));
    ASSERT_FALSE(obs->Start(Context::Background()));
    // The observer opens the second watch by itself after the short restart delay; a frame that
    // cannot be decoded does not lead to the back-off.
    ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
    api.Put("events", EventJson("default", "next"));
    ASSERT_TRUE(got.WaitFor([&] { return got.Has("next"); }));
    obs->Stop();
    // A restart from an older version would bring good a second time, and one from a new list
    // might miss objects in between.
    EXPECT_EQ(got.names, (std::vector<std::string>{"good", "next"})) << "the second watch resumed after good";
    EXPECT_EQ(log->WithMessage("dropping a watch event that cannot be decoded").size(), 1u);
  }
}

// After the restart the server no longer accepts the version of the last event. The observer, here
// without storage or configured version, has to take the 410, list again and watch from there.
TEST(WatchObserverTest, ServerRestartedWithNewVersions) {
  k8sclient::k8stest::FakeServer api;
  Delivered got;
  FakeClock clock;
  auto log = NewObserved();
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger(log), nullptr, got.Watch(),
                              {.selection = {.gvr = kEvents}}, FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  api.Put("events", EventJson("default", "before"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("before"); }));
  api.Restart();
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  api.Put("events", EventJson("default", "after"));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("after"); }));
  obs->Stop();
  EXPECT_FALSE(log->WithMessage("received a 410, grabbing new resource version").empty());
}

// Each namespace has its own task, start version and checkpoint key, so three namespaces with
// different histories run side by side here. The fourth, other, is not configured, and nothing
// from it may show up.
TEST(WatchObserverTest, ThreeNamespacesExcludedTypesAndInitialState) {
  k8sclient::k8stest::FakeServer api;
  StorageDir dir;
  for (const char* ns : {"a", "b", "c", "other"}) api.Put("events", EventJson(ns, std::string("init-") + ns));
  // With a checkpoint in b past its first object, that object is not sent again.
  int64_t b_seen = api.Put("events", EventJson("b", "init-b2"));
  ASSERT_FALSE(dir.client->Set(Context::Background(), "latestResourceVersion/events.b", std::to_string(b_seen)));
  Delivered got;
  FakeClock clock;
  auto obs = NewWatchObserver(k8sclient::k8stest::MustClient(api.Config()), Logger::Nop(), dir.Open(), got.Watch(),
                              {.selection = {.gvr = kEvents, .namespaces = {"a", "b", "c"}},
                               .include_initial_state = true,
                               .exclude = {"MODIFIED"}},
                              FastTiming(clock));
  ASSERT_FALSE(obs->Start(Context::Background()));
  // One watch for each configured namespace, opened after that namespace's initial state was sent.
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 3; }));
  int64_t a_before = api.ResourceVersion();
  api.Put("events", EventJson("a", "init-a", "Changed"));  // MODIFIED: dropped, not recorded
  // Delivery of new-a also shows that the change to init-a was passed over, since it came earlier
  // on the same watch.
  for (const char* ns : {"a", "b", "c", "other"}) api.Put("events", EventJson(ns, std::string("new-") + ns));
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("new-a") && got.Has("new-b") && got.Has("new-c"); }));
  obs->Stop();
  std::vector<std::string> names = got.names;
  // The three tasks deliver in no fixed order between them, so the names are compared sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"init-a", "init-c", "new-a", "new-b", "new-c"}));
  for (const Event& e : got.events) EXPECT_EQ(e.type, "ADDED");
  // The stored version has moved past the start of the watch, to that of new-a.
  EXPECT_GT(std::stoll(Stored(dir, "latestResourceVersion/events.a")), a_before);
  EXPECT_EQ(Stored(dir, "latestResourceVersion/events.other"), "");
}

// Seven objects in pages of three make 3, 3 and 1. With an interval of an hour these can only come
// from the first list, so it must run at once and not after the first wait.
TEST(PullObserverTest, PagesAreDeliveredOneByOneFirstListAtOnce) {
  k8sclient::k8stest::FakeServer api;
  for (int i = 0; i < 7; ++i) api.Put("events", EventJson("default", "e" + std::to_string(i)));
  Delivered got;
  auto obs = NewPullObserver(k8sclient::k8stest::MustClient(api.Config()), Logger::Nop(), got.Pull(),
                             {.selection = {.gvr = kEvents}, .interval = 1h, .page_size = 3});
  ASSERT_FALSE(obs->Start(Context::Background()));
  ASSERT_TRUE(got.WaitFor([&] { return got.page_sizes.size() == 3; })) << testing::PrintToString(api.Requests());
  obs->Stop();
  EXPECT_EQ(got.page_sizes, (std::vector<size_t>{3, 3, 1}));
  EXPECT_EQ(got.names.size(), 7u);
}

// Covers three namespaces at once: one that works, one that is refused at first and one without
// objects. A refusal in b must not hold up the others.
TEST(PullObserverTest, NamespacesVersionsAndFailures) {
  k8sclient::k8stest::FakeServer api;
  api.Put("events", EventJson("a", "in-a"));
  api.Put("events", EventJson("b", "in-b"));
  api.Forbid("events", "b");
  auto log = NewObserved();
  Delivered got;
  auto obs = NewPullObserver(
      k8sclient::k8stest::MustClient(api.Config()), Logger(log), got.Pull(),
      {.selection = {.gvr = kEvents, .namespaces = {"a", "b", "empty"}, .resource_version = "7"}, .interval = 20ms});
  ASSERT_FALSE(obs->Start(Context::Background()));
  // Two errors show that a failed list is tried again at the next interval and does not end the
  // task.
  ASSERT_TRUE(Eventually([&] { return log->WithMessage("error in pulling object").size() >= 2; }));
  api.ClearForbidden();
  // Each namespace is pulled by a task of its own: a loaded machine may
  // start the one of "a" late.
  ASSERT_TRUE(got.WaitFor([&] { return got.Has("in-b") && got.Has("in-a"); }));
  obs->Stop();
  // Each list finds at most one object, so a page of another size would mean an empty delivery or
  // mixed namespaces.
  for (size_t n : got.page_sizes) EXPECT_EQ(n, 1u) << "the empty namespace delivers nothing";
  for (const std::string& r : api.Requests()) {
    // Requests for other paths carry no version and are left out of the check.
    if (r.find("/events") == std::string::npos) continue;
    EXPECT_NE(r.find("resourceVersion=7&resourceVersionMatch=Exact"), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace quarnel::k8sinventory
