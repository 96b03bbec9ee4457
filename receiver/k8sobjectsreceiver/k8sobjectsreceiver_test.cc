/*
 * Runs receivers made by NewReceiver against a fake cluster API and checks three things: the
 * requests the server saw, the lines logged and the records handed to the consumer. Most cases
 * build a Config with BaseConfig, create the receiver with Make and gather its output in a Sink.
 * Work goes on after Start returns, so expected effects are awaited through Sink::WaitFor or
 * Eventually, while fixed sleeps serve to show that nothing more happens. The server and the Sink
 * are declared before the receiver that uses them, so they are destroyed after it. The later cases
 * hand control to an Elector, whose Lead and Lose calls begin and end the terms in which the
 * receiver collects.
 */
#include "receiver/k8sobjectsreceiver/k8sobjectsreceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "component/componentstatus/status.h"
#include "extension/k8sleaderelector/k8sleaderelectortest/elector.h"
#include "extension/storage/filestorage/testing_host.h"
#include "extension/storage/filestorage/testing_util.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "receiver/k8sobjectsreceiver/factory.h"

namespace quarnel::k8sobjectsreceiver {
namespace {

using namespace std::chrono_literals;
using k8sclient::k8stest::FakeServer;

// The names are pasted into the JSON text without escaping, so they must hold no quotes,
// backslashes or control characters.
std::string Event(std::string_view ns, std::string_view name) {
  return std::string(R"({"apiVersion":"v1","kind":"Event","metadata":{"name":")") + std::string(name) +
         R"(","namespace":")" + std::string(ns) + R"("},"reason":"Started","message":"m","type":"Normal"})";
}
std::string Namespace(std::string_view name) {
  return std::string(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":")") + std::string(name) + "\"}}";
}

// The records the receiver passed on: per record its namespace and object name.
struct Sink {
  // Guards records and batches against the consumer callback. Cases that read records without it
  // do so after Shutdown has returned; during a run they go through WaitFor, Has or Records.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> records;
  int batches = 0;
  // The callback keeps a pointer to this Sink, so the Sink must stay in place and outlive the
  // receiver that got the consumer.
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs<tlog::Logs>([this](const Context&, tlog::Logs ld) {
      std::lock_guard lock(mu);
      ++batches;
      for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
        tlog::ResourceLogs rl = ld.ResourceLogs().At(i);
        std::string ns(rl.Resource().Attributes().Get("k8s.namespace.name").first.Str());
        // The conversion writes one scope entry per resource entry, so index 0 covers all records
        // of the namespace.
        tlog::LogRecordSlice recs = rl.ScopeLogs().At(0).LogRecords();
        for (int j = 0; j < recs.Len(); ++j) {
          tcommon::Map body = recs.At(j).Body().Map();
          // A pulled object is the body itself, while a watch event wraps it as {"type": ...,
          // "object": {...}}. The presence of "object" tells the two apart, so both modes yield
          // the same pair.
          auto [obj, watched] = body.Get("object");
          tcommon::Map m = watched ? obj.Map() : body;
          records.emplace_back(ns, std::string(m.Get("metadata").first.Map().Get("name").first.Str()));
        }
      }
      cv.notify_all();
      return Error();
    });
  }
  // Waits for at least n records and gives up with false after 20 seconds. It counts records and
  // not batches, because how objects are spread over batches depends on timing; a case that needs
  // an exact number must check it separately.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return records.size() >= n; });
  }
  bool Has(std::string_view name) {
    std::lock_guard lock(mu);
    return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.second == name; });
  }
};

// Polls every 5 ms for up to 20 seconds. The predicate runs on the calling thread without any lock
// held here, so it must do its own locking.
bool Eventually(const std::function<bool()>& pred) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try, so that a condition that came true during the final sleep still counts.
  return pred();
}

Config BaseConfig(const FakeServer& api) {
  Config c = CreateDefaultConfig();
  k8sclient::RestConfig rc = api.Config();
  // The closure holds its own copy of the connection settings, so it does not refer to the
  // FakeServer object; the server must still be running when the receiver makes its client.
  c.make_client = [rc] { return k8sclient::Client::New(rc); };
  return c;
}

struct Made {
  std::shared_ptr<component::Component> receiver;
  // Records from Debug up, so that cases can count lines of any level, and can also show that a
  // line was not logged.
  std::shared_ptr<ObserverCore> log = std::make_shared<ObserverCore>(Level::Debug);
};

Made Make(const Config& cfg, Sink& sink, component::ID id = component::MustNewID("k8s_objects")) {
  Made m;
  component::CreateSettings set;
  set.id = id;
  set.telemetry.logger = Logger(m.log);
  set.build_info.version = "9.9.9";
  // Short delays keep the cases quick, and the sleeps further down are measured against them: 200
  // ms is twenty restart delays of 10 ms.
  auto r = NewReceiver(cfg, set, sink.Consumer(), {.min_restart_delay = 10ms, .flush_interval = 20ms});
  // gtest's ASSERT macros need a function returning void, so a refused configuration is thrown
  // instead and fails the test that called.
  if (!r.ok()) throw std::runtime_error(r.error().Message());
  m.receiver = *r;
  return m;
}

// Matches any part of the request, query included. "/events" therefore finds cluster-wide and
// per-namespace requests alike, and "watch=" finds watches of any resource.
std::vector<std::string> RequestsFor(const FakeServer& api, std::string_view part) {
  std::vector<std::string> out;
  for (const std::string& r : api.Requests()) {
    if (r.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

// One entry names a kind the server does not serve, the other one it does. "propagate" makes Start
// fail, "ignore" logs one info line and goes on, and "silent" goes on without that line.
TEST(K8sObjectsReceiverTest, UnservedKindsByErrorMode) {
  struct Case {
    std::string mode;
    bool fails;
    size_t info_lines;
  };
  for (const Case& c : std::vector<Case>{{"propagate", true, 0}, {"ignore", false, 1}, {"silent", false, 0}}) {
    SCOPED_TRACE(c.mode);
    FakeServer api;
    api.Put("events", Event("default", "e1"));
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.error_mode = c.mode;
    cfg.objects = {{.name = "nonesuch", .mode = "pull", .interval = 1h},
                   {.name = "events", .mode = "pull", .interval = 1h}};
    Made m = Make(cfg, sink);
    Error err = m.receiver->Start(Context::Background(), nullptr);
    // Compared as a prefix, since the list that follows depends on what the fake server offers.
    std::string not_found = "resource not found: nonesuch. Available resources in cluster: [";
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message().rfind(not_found, 0), 0u) << err.Message();
      // The spaces on both sides make this match a whole list element and not the tail or head of
      // a longer name.
      EXPECT_NE(err.Message().find(" events "), std::string::npos) << err.Message();
    } else {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_TRUE(sink.WaitFor(1));
    }
    ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
    size_t info = 0;
    // The comparison yields 0 or 1, so the sum counts the lines that have both the prefix and the
    // Info level.
    for (const auto& l : m.log->All()) info += l.entry.message.rfind(not_found, 0) == 0 && l.entry.level == Level::Info;
    EXPECT_EQ(info, c.info_lines);
    // With an interval of one hour a running entry lists once within the test, hence exactly 1.
    // Under "propagate" the served entry must not have been started either, hence 0.
    EXPECT_EQ(RequestsFor(api, "/events").size(), c.fails ? 0u : 1u);
  }
}

TEST(K8sObjectsReceiverTest, NothingToWatch) {
  FakeServer api;
  Sink sink;
  // No entries at all, and entries that all drop out under "ignore", must end in the same error.
  for (std::vector<K8sObjectsConfig> objects :
       {std::vector<K8sObjectsConfig>{}, std::vector<K8sObjectsConfig>{{.name = "nonesuch", .mode = "watch"}}}) {
    Config cfg = BaseConfig(api);
    cfg.error_mode = "ignore";
    cfg.objects = objects;
    Made m = Make(cfg, sink);
    Error err = m.receiver->Start(Context::Background(), nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "no valid Kubernetes objects found to watch");
    // Shutdown has to succeed after a Start that failed as well.
    EXPECT_FALSE(m.receiver->Shutdown(Context::Background()));
  }
}

// Discovery: every group serving a name is kept in order, the entry's group
// is preferred, and a group whose discovery fails leaves the others served.
TEST(K8sObjectsReceiverTest, GroupsAndPartialDiscovery) {
  FakeServer api;
  api.ServeGroup("events.k8s.io");
  api.AddUnservedGroup("metrics.k8s.io/v1beta1");
  auto client = k8sclient::k8stest::MustClient(api.Config());
  ServedResources served = GetValidObjects(Context::Background(), *client);
  // The order matters beyond this check: an entry whose group matches nothing takes the first
  // element, which is the core group with the empty name.
  ASSERT_EQ(served["events"].size(), 2u);
  EXPECT_EQ(served["events"][0].group, "");
  EXPECT_EQ(served["events"][1].group, "events.k8s.io");
  EXPECT_EQ(served["events"][1].version, "v1");
  EXPECT_TRUE(served["namespaces"][0].namespaced == false);
  EXPECT_TRUE(served.contains("deployments"));

  struct Case {
    std::string group;
    std::string path;
  };
  // A group that serves the name selects its own path. An unknown group and an empty one both fall
  // back to the core path /api/v1/events.
  for (const Case& c : std::vector<Case>{{"events.k8s.io", "/apis/events.k8s.io/v1/events"},
                                         {"no.such.group", "/api/v1/events"},
                                         {"", "/api/v1/events"}}) {
    SCOPED_TRACE(c.group);
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.objects = {{.name = "events", .group = c.group, .mode = "pull", .interval = 1h}};
    auto lists = [&] {
      size_t n = 0;
      // Accepts the bare path or the path followed by a query, so requests for longer paths that
      // merely start the same way are not counted.
      for (const std::string& r : api.Requests()) n += r == c.path || r.rfind(c.path + "?", 0) == 0;
      return n;
    };
    // The server is shared by the three cases and the last two use the same path, so a list counts
    // only if it raises the number seen before this receiver started.
    size_t before = lists();
    Made m = Make(cfg, sink);
    ASSERT_FALSE(m.receiver->Start(Context::Background(), nullptr));
    EXPECT_TRUE(Eventually([&] { return lists() > before; }));
    ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
  }
}

TEST(K8sObjectsReceiverTest, ExcludedNamespaces) {
  struct Case {
    const char* name;
    std::vector<NamespaceFilter> filters;
    std::vector<std::string> collected;
  };
  // Patterns match anywhere in the name: "pub" removes kube-public, while "^kube-" is anchored and
  // removes both kube- namespaces. A strict filter removes the one equal name. The expected lists
  // are sorted because the results are sorted before comparing.
  const std::vector<Case> cases = {
      {"regexp", {{.regexp = "^kube-"}}, {"default"}},
      {"strict", {{.strict = "default"}}, {"kube-public", "kube-system"}},
      {"regexp found anywhere", {{.regexp = "pub"}}, {"default", "kube-system"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer api;
    for (const char* ns : {"default", "kube-public", "kube-system"}) {
      api.Put("namespaces", Namespace(ns));
      // One event per namespace, so the number of records equals the number of namespaces
      // collected and a namespace listed twice would show up as a duplicate.
      api.Put("events", Event(ns, std::string("in-") + ns));
    }
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.objects = {{.name = "events", .exclude_namespaces = c.filters, .mode = "pull", .interval = 1h}};
    Made m = Make(cfg, sink);
    ASSERT_FALSE(m.receiver->Start(Context::Background(), nullptr));
    ASSERT_TRUE(sink.WaitFor(c.collected.size()));
    ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
    std::vector<std::string> got;
    for (const auto& [ns, name] : sink.records) got.push_back(ns);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.collected);
    // The remaining namespaces are listed one by one, under paths such as
    // /api/v1/namespaces/default/events. This text would match only a list across the whole
    // cluster.
    EXPECT_TRUE(RequestsFor(api, "/api/v1/events?").empty()) << "never cluster-wide";
  }
}

// Every namespace excluded: nothing is collected (an empty list would mean
// the whole cluster), with a warning.
TEST(K8sObjectsReceiverTest, ExcludingEveryNamespaceCollectsNothing) {
  FakeServer api;
  for (const char* ns : {"kube-public", "kube-system"}) {
    api.Put("namespaces", Namespace(ns));
    api.Put("events", Event(ns, "secret-ish"));
  }
  Sink sink;
  Config cfg = BaseConfig(api);
  // The pods entry is there as a sign of life: once its request has been seen, the receiver is
  // known to be collecting, and the absence of event requests says something.
  cfg.objects = {{.name = "events", .exclude_namespaces = {{.regexp = "^kube-"}}, .mode = "watch"},
                 {.name = "pods", .mode = "pull", .interval = 1h}};
  Made m = Make(cfg, sink);
  ASSERT_FALSE(m.receiver->Start(Context::Background(), nullptr));
  EXPECT_TRUE(Eventually([&] { return !RequestsFor(api, "/pods").empty(); }));
  ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
  EXPECT_TRUE(RequestsFor(api, "/events").empty());
  EXPECT_EQ(m.log->WithMessage("exclude_namespaces leaves no namespace to collect from; nothing is collected").size(),
            1u);
  EXPECT_EQ(sink.records.size(), 0u);
}

// The warning is tied to the configured resource and is expected once for the single entry, at
// Warn level.
TEST(K8sObjectsReceiverTest, SecretsWarnAtStart) {
  FakeServer api;
  api.Put("secrets", R"({"kind":"Secret","metadata":{"name":"db","namespace":"shop"},"data":{"pw":"eA=="}})");
  Sink sink;
  Config cfg = BaseConfig(api);
  cfg.objects = {{.name = "secrets", .mode = "pull", .interval = 1h}};
  Made m = Make(cfg, sink);
  ASSERT_FALSE(m.receiver->Start(Context::Background(), nullptr));
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
  auto warned = m.log->WithMessage(
      "secrets are collected with every value under data and stringData sent as [REDACTED]");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, Level::Warn);
}

// Watches in three namespaces with storage: each namespace's checkpoint
// under its own key, in the storage of the alias-free type.
TEST(K8sObjectsReceiverTest, WatchWithStorage) {
  FakeServer api;
  filestorage::testing::TempDir dir;
  auto host = std::make_shared<filestorage::testing::StorageHost>(dir.Path());
  Sink sink;
  Config cfg = BaseConfig(api);
  cfg.storage = component::MustNewID("file_storage");
  cfg.objects = {{.name = "events", .namespaces = {"default", "shop", "ops"}, .mode = "watch"}};
  // The receiver runs under the type k8s_objects, but its stored state is looked up below under
  // k8sobjects with the same name, "cluster". Changing either the type used for storage or the
  // name would cut existing checkpoints off.
  Made m = Make(cfg, sink, component::MustNewIDWithName("k8s_objects", "cluster"));
  ASSERT_FALSE(m.receiver->Start(Context::Background(), host));
  // All three watches must be open before the events are put, so that each event reaches a watch
  // already running.
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 3; }));
  int64_t last = 0;
  // The order fixes the arithmetic at the end: default comes first of four. The namespace nobody
  // watches comes last, and its event must not be delivered.
  for (const char* ns : {"default", "shop", "ops", "elsewhere"})
    last = api.Put("events", Event(ns, std::string("e-") + ns));
  ASSERT_TRUE(sink.WaitFor(3));
  // The checkpoint is read after Shutdown, when the watches have ended and no longer write to it.
  ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
  EXPECT_FALSE(sink.Has("e-elsewhere"));
  auto ext = host->GetExtensions().begin()->second;
  auto client = dynamic_cast<storage::Extension*>(ext.get())->GetClient(
      Context::Background(), component::Kind::Receiver(), component::MustNewIDWithName("k8sobjects", "cluster"), "");
  ASSERT_TRUE(client.ok());
  // The key is made of the resource and the namespace, "events" and "default", so watches of the
  // same resource do not overwrite one another.
  Result<std::string> v = (*client)->Get(Context::Background(), "latestResourceVersion/events.default");
  ASSERT_TRUE(v.ok());
  // Each Put takes the next resource version. If the fourth returned 14, the event in default got
  // 11, which is 14 - 3, and that is the version its watch must have stored.
  EXPECT_EQ(*v, std::to_string(last - 3));
  (void)(*client)->Close(Context::Background());
}

TEST(K8sObjectsReceiverTest, StartFailures) {
  FakeServer api;
  filestorage::testing::TempDir dir;
  auto host = std::make_shared<filestorage::testing::StorageHost>(dir.Path());
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string err;
  };
  // The host offers one storage extension and no elector. The first two cases name an extension
  // that does not exist; the third names the storage where an elector is wanted, so the lookup
  // succeeds and the type check fails.
  const std::vector<Case> cases = {
      {"storage absent", [](Config& c) { c.storage = component::MustNewIDWithName("file_storage", "other"); },
       "failed to get storage client: storage extension 'file_storage/other' not found"},
      {"leader elector absent", [](Config& c) { c.k8s_leader_elector = component::MustNewID("k8s_leader_elector"); },
       "unknown k8s leader elector \"k8s_leader_elector\""},
      {"leader elector of another kind", [](Config& c) { c.k8s_leader_elector = component::MustNewID("file_storage"); },
       "the extension quarnel::filestorage::testing::DirectoryStorage is not implement "
       "k8sleaderelector.LeaderElection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.objects = {{.name = "events", .mode = "watch"}};
    c.edit(cfg);
    Made m = Make(cfg, sink);
    Error err = m.receiver->Start(Context::Background(), host);
    // A Start that succeeds gives the empty text here and so fails the comparison instead of being
    // dereferenced.
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_FALSE(m.receiver->Shutdown(Context::Background()));
  }
}

// A host that keeps the status events reported through it.
class ReportingHost final : public component::Host, public componentstatus::Reporter {
 public:
  // Offers no extensions, so it suits configurations without storage or an elector.
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& event) override {
    std::lock_guard lock(mu_);
    // Keeps the message of the latest fatal event and drops other statuses. The lock is needed
    // because the report can come while the test thread polls Fatal.
    if (event.Status() == componentstatus::Status::StatusFatalError) fatal_ = event.Err().Message();
  }
  std::string Fatal() {
    std::lock_guard lock(mu_);
    return fatal_;
  }

 private:
  std::mutex mu_;
  std::string fatal_;
};

// A discovery answer later than Start waits for: Start returns at once, and
// the answer, when it comes, starts the entries or stops the agent with its
// failure.
TEST(K8sObjectsReceiverTest, DiscoveryAnsweredAfterStartReturned) {
  struct Case {
    const char* name;
    int code;  // of the late answer to /api; 0: the server's own answer
    std::string fatal;
  };
  const Case cases[] = {
      {"late answer", 0, ""},
      {"late failure", 503, "failed to discover the resources the cluster serves: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer api;
    api.Put("events", Event("default", "late-1"));
    auto release = std::make_shared<std::atomic<bool>>(false);
    api.SetIntercept([release, code = c.code](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
      // Holds back just the first discovery path. Requests below it, such as /api/v1/events, are
      // answered as usual.
      if (r.path != "/api") return false;
      while (!release->load()) std::this_thread::sleep_for(5ms);
      // Returning false leaves the request to the server's own handling; returning true means the
      // response has been written here.
      if (code == 0) return false;
      w.WriteHeader(code);
      (void)w.Write("unavailable");
      return true;
    });
    // A failed ASSERT leaves the case early. Being declared after api, this object is destroyed
    // before it, so the flag is set before the server is torn down and the waiting handler can
    // return.
    struct Released {  // however the case ends, the server's handler ends
      std::shared_ptr<std::atomic<bool>> flag;
      ~Released() { flag->store(true); }
    } released{release};
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.objects = {{.name = "events", .mode = "pull", .interval = 1h}};
    // Far shorter than the held answer, so Start stops waiting while discovery is still open.
    cfg.discovery_wait = 20ms;
    Made m = Make(cfg, sink);
    auto host = std::make_shared<ReportingHost>();
    // Start succeeds in both cases, because the outcome is not known yet. A later failure can
    // therefore reach the agent only through the host's status report.
    ASSERT_FALSE(m.receiver->Start(Context::Background(), host));
    EXPECT_EQ(
        m.log->WithMessage("The cluster API has not answered discovery yet; objects are collected once it does").size(),
        1u);
    release->store(true);
    if (c.fatal.empty()) {
      EXPECT_TRUE(sink.WaitFor(1));
      EXPECT_TRUE(sink.Has("late-1"));
    } else {
      ASSERT_TRUE(Eventually([&] { return !host->Fatal().empty(); }));
      EXPECT_EQ(host->Fatal().rfind(c.fatal, 0), 0u) << host->Fatal();
      EXPECT_NE(host->Fatal().find("503"), std::string::npos) << host->Fatal();
      // Without a discovery result no entry may start.
      EXPECT_TRUE(RequestsFor(api, "/events").empty());
    }
    EXPECT_FALSE(m.receiver->Shutdown(Context::Background()));
  }
}

TEST(K8sObjectsReceiverTest, InitialDelayAndShutdownWithoutStart) {
  FakeServer api;
  Sink sink;
  Config cfg = BaseConfig(api);
  // The delay is long enough that Shutdown arrives while the entry is still waiting to make its
  // first request.
  cfg.objects = {{.name = "events", .mode = "pull", .interval = 1h, .initial_delay = 10s}};
  Made m = Make(cfg, sink);
  ASSERT_FALSE(m.receiver->Start(Context::Background(), nullptr));
  ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));  // at once, not after the delay
  EXPECT_TRUE(RequestsFor(api, "/events").empty());

  // A receiver that was never started must shut down without error too, and logs the same closing
  // line.
  Made idle = Make(cfg, sink);
  EXPECT_FALSE(idle.receiver->Shutdown(Context::Background()));
  EXPECT_EQ(idle.log->WithMessage("Object Receiver stopped").size(), 1u);
}

TEST(K8sObjectsReceiverTest, FactoryDefaultsAndAlias) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "k8s_objects");
  component::ConfigPtr cfg = f->CreateDefaultConfig();
  const Config* c = component::RecordOf<Config>(cfg);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->api_config.kube_api_qps, 5);
  EXPECT_EQ(c->error_mode, "propagate");
}

}  // namespace
}  // namespace quarnel::k8sobjectsreceiver

// With a leader elector: observers run only between a started- and a
// stopped-leading call; each term ends as a shutdown does.
namespace quarnel::k8sobjectsreceiver {
namespace {

using k8sleaderelector::k8sleaderelectortest::Elector;

// LeaderHost registers its elector under this ID, and the leader cases put the same ID in the
// configuration; the two must agree for Start to find it.
const component::ID kElectorID = component::MustNewID("k8s_leader_elector");

// The elector and, with a directory, a "file_storage" extension.
class LeaderHost final : public component::Host {
 public:
  explicit LeaderHost(const std::string& dir = "") {
    // Both members are initialized before the constructor body runs, so elector is already set
    // although it is declared further down.
    exts_[kElectorID] = elector;
    if (!dir.empty())
      exts_[component::MustNewID("file_storage")] = std::make_shared<filestorage::testing::DirectoryStorage>(dir,
                                                                                                             false);
  }
  component::Extensions GetExtensions() const override { return exts_; }
  // The same instance is registered as the extension, so calling Lead or Lose on it drives the
  // callbacks the receiver registered.
  std::shared_ptr<Elector> elector = std::make_shared<Elector>();

 private:
  component::Extensions exts_;
};

// The server ends the watches still open (those of observers gone
// unnoticed until then); a watch observer still running would watch again.
void ExpectNoWatchAfterCut(FakeServer& api) {
  api.CutWatches();
  EXPECT_TRUE(Eventually([&] { return api.OpenWatches() == 0; }));
  // Counted once no watch is open. An observer still alive would watch again after its restart
  // delay and raise this number.
  const size_t watches = RequestsFor(api, "watch=").size();
  std::this_thread::sleep_for(200ms);  // twenty restart delays
  EXPECT_EQ(RequestsFor(api, "watch=").size(), watches);
}

size_t Records(Sink& sink) {
  std::lock_guard lock(sink.mu);
  return sink.records.size();
}

// Watches resume in each term from the checkpoint the last one stored: the
// events put between two terms arrive with the next one.
TEST(K8sObjectsReceiverLeaderTest, WatchesOnlyWhileLeading) {
  FakeServer api;
  filestorage::testing::TempDir dir;
  auto host = std::make_shared<LeaderHost>(dir.Path());
  Sink sink;
  Config cfg = BaseConfig(api);
  cfg.k8s_leader_elector = kElectorID;
  cfg.storage = component::MustNewID("file_storage");
  cfg.objects = {{.name = "events", .mode = "watch"}};
  Made m = Make(cfg, sink);
  ASSERT_FALSE(m.receiver->Start(Context::Background(), host));
  EXPECT_EQ(host->elector->Registrations(), 1);
  EXPECT_EQ(m.log->WithMessage("registering the receiver in leader election").size(), 1u);
  // Put before the first term, when no checkpoint exists yet. The check near the end shows that it
  // is not delivered: a first watch does not replay earlier events.
  api.Put("events", Event("default", "before"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(RequestsFor(api, "/events").empty());
  EXPECT_EQ(Records(sink), 0u);

  ASSERT_TRUE(host->elector->Lead());
  EXPECT_EQ(m.log->WithMessage("Object Receiver started as leader").size(), 1u);
  // The watch must be open before "first" is put, or the event could fall before its starting
  // point as "before" does.
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() == 1; }));
  api.Put("events", Event("default", "first"));
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_TRUE(sink.Has("first"));

  // Lost: the watch has ended (its checkpoint stored) when the call returns.
  ASSERT_TRUE(host->elector->Lose());
  // Counted without waiting, because Lose returns after the term has been brought to an end.
  EXPECT_EQ(m.log->WithMessage("no longer leader, stopping").size(), 1u);
  EXPECT_EQ(m.log->WithMessage("Object Receiver stopped").size(), 1u);
  ExpectNoWatchAfterCut(api);
  api.Put("events", Event("default", "between"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(sink.Has("between"));

  ASSERT_TRUE(host->elector->Lead());
  // The second record is "between", put while nobody was watching. It can arrive only because the
  // new term continues from the stored checkpoint.
  EXPECT_TRUE(sink.WaitFor(2));
  EXPECT_TRUE(sink.Has("between"));
  api.Put("events", Event("default", "second"));
  EXPECT_TRUE(Eventually([&] { return sink.Has("second"); }));
  EXPECT_FALSE(sink.Has("before"));
  // One watch and not two: the first term must not have left one behind.
  EXPECT_EQ(api.OpenWatches(), 1);
  // The log spans both terms, so the count adds up to 2.
  EXPECT_EQ(m.log->WithMessage("Object Receiver started as leader").size(), 2u);
  EXPECT_TRUE(m.log->WithMessage("Could not start receiver for object type").empty());
  EXPECT_TRUE(m.log->WithMessage("failed to get storage client").empty());
  ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
  ExpectNoWatchAfterCut(api);
}

TEST(K8sObjectsReceiverLeaderTest, ShutdownInEveryTermState) {
  struct Case {
    std::string name;
    int leads, losses;
  };
  const Case cases[] = {{"never leading", 0, 0}, {"while leading", 1, 0}, {"after losing", 1, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer api;
    auto host = std::make_shared<LeaderHost>();
    Sink sink;
    Config cfg = BaseConfig(api);
    cfg.k8s_leader_elector = kElectorID;
    // A short interval makes a pull loop that is still running visible within the sleeps below.
    cfg.objects = {{.name = "events", .mode = "pull", .interval = 20ms}};
    api.Put("events", Event("default", "e1"));
    Made m = Make(cfg, sink);
    ASSERT_FALSE(m.receiver->Start(Context::Background(), host));
    for (int i = 0; i < tc.leads; ++i) {
      ASSERT_TRUE(host->elector->Lead());
      // Waiting for a record proves that a list was made during the term, which the comparison of
      // lists with leads relies on.
      ASSERT_TRUE(sink.WaitFor(1));
    }
    for (int i = 0; i < tc.losses; ++i) ASSERT_TRUE(host->elector->Lose());
    ASSERT_FALSE(m.receiver->Shutdown(Context::Background()));
    // Nothing lists any more, nor after a term the elector begins after the
    // shutdown. A list the shutdown cut short may still reach the fake
    // server's count after Shutdown returned: counted after five intervals.
    std::this_thread::sleep_for(100ms);
    const size_t records = Records(sink);
    const size_t lists = RequestsFor(api, "/events").size();
    // The elector may still begin a term after the shutdown. The call itself succeeds, but the
    // receiver must ignore it, so the counts taken just before may not change.
    ASSERT_TRUE(host->elector->Lead());
    std::this_thread::sleep_for(200ms);  // ten intervals
    EXPECT_EQ(Records(sink), records);
    EXPECT_EQ(RequestsFor(api, "/events").size(), lists);
    EXPECT_EQ(lists == 0, tc.leads == 0);
    // Equal to the terms begun before the shutdown; the later Lead must not log a start.
    EXPECT_EQ(m.log->WithMessage("Object Receiver started as leader").size(), static_cast<size_t>(tc.leads));
    ASSERT_TRUE(host->elector->Lose());
    // The elector outliving the receiver: its callbacks find nothing.
    m.receiver.reset();
    EXPECT_TRUE(host->elector->Lead());
    EXPECT_TRUE(host->elector->Lose());
  }
}

// An entry that fails to start in a term is logged; the others run.
TEST(K8sObjectsReceiverLeaderTest, FailingEntryInATerm) {
  FakeServer api;
  // Excluding namespaces requires listing them first, so this makes the pods entry fail to start.
  // The events entry excludes nothing and needs no such list.
  api.Forbid("namespaces", "");
  api.Put("events", Event("default", "e1"));
  auto host = std::make_shared<LeaderHost>();
  Sink sink;
  Config cfg = BaseConfig(api);
  cfg.k8s_leader_elector = kElectorID;
  // The failing entry comes first, which shows that the ones after it are still started.
  cfg.objects = {{.name = "pods", .exclude_namespaces = {{.strict = "kube-system"}}, .mode = "pull", .interval = 1h},
                 {.name = "events", .mode = "pull", .interval = 1h}};
  Made m = Make(cfg, sink);
  ASSERT_FALSE(m.receiver->Start(Context::Background(), host));
  ASSERT_TRUE(host->elector->Lead());
  std::vector<ObserverCore::Logged> failed = m.log->WithMessage("Could not start receiver for object type");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].entry.level, Level::Error);
  ASSERT_NE(failed[0].Find("object"), nullptr);
  EXPECT_EQ(failed[0].Find("object")->AsString(), "pods");
  // The term counts as started although one of its entries failed.
  EXPECT_EQ(m.log->WithMessage("Object Receiver started as leader").size(), 1u);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_TRUE(sink.Has("e1"));
  ASSERT_TRUE(host->elector->Lose());
  // Ending the term must cope with the entry that did not start and report no error for it.
  EXPECT_TRUE(m.log->WithMessage("shutdown receiver error:").empty());
}

}  // namespace
}  // namespace quarnel::k8sobjectsreceiver
