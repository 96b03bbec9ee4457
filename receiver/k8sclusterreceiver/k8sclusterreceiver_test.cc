// The receiver against the fake API server: what reaches the metrics and
// logs consumers, discovery of the kinds, the first sync and its time-out,
// and relisting after the server went away.
#include "receiver/k8sclusterreceiver/k8sclusterreceiver.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "component/componentstatus/status.h"
#include "extension/k8sleaderelector/k8sleaderelectortest/elector.h"
#include "featuregate/registry.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "pkg/experimentalmetricmetadata/entity_events.h"
#include "receiver/k8sclusterreceiver/factory.h"
#include "service/internal/host/host.h"

namespace quarnel::k8sclusterreceiver {
namespace {

using namespace std::chrono_literals;
using k8sclient::k8stest::FakeServer;

// Polls every 5 ms and returns on the first success. The call after the loop catches a condition
// that came true during the last sleep. pred runs on the test's thread, so it has to lock whatever
// the receiver's threads write.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Every metric point seen: "<metric>|<resource key=value;...>|<attrs>" -> value of the last batch.
struct MetricSink {
  // Guards batches and points, which the receiver's collection thread writes while the test reads.
  std::mutex mu;
  int batches = 0;
  std::vector<std::map<std::string, double>> points;  // per batch: "<metric> <res-id> <attrs>" -> value
  consumer::ConsumerPtr<tmetric::Metrics> Consumer() {
    // The consumer captures this, so the sink must stay at its address and outlive the receiver;
    // Made sees to both.
    return *consumer::NewMetrics<tmetric::Metrics>([this](const Context&, tmetric::Metrics md) {
      std::map<std::string, double> got;
      for (int i = 0; i < md.ResourceMetrics().Len(); ++i) {
        tmetric::ResourceMetrics rm = md.ResourceMetrics().At(i);
        std::string who;
        // The first listed attribute found names the resource, but a container name replaces it: a
        // resource with both pod and container names is filed under the container. A namespace has
        // none of them, so who stays empty and its key has two spaces, as in "k8s.namespace.phase
        // ".
        for (std::string_view k : {"k8s.pod.name", "k8s.container.name", "k8s.node.name", "k8s.deployment.name",
                                   "k8s.resourcequota.name", "k8s.service.name", "openshift.clusterquota.name"}) {
          auto [v, ok] = rm.Resource().Attributes().Get(k);
          if (ok && who.empty()) who = std::string(k) + "=" + std::string(v.Str());
          if (ok && k == "k8s.container.name") who = std::string(k) + "=" + std::string(v.Str());
        }
        // Only the first scope of a resource is read, and a metric that is not a gauge is taken to
        // be a sum.
        tmetric::MetricSlice ms = rm.ScopeMetrics().At(0).Metrics();
        for (int m = 0; m < ms.Len(); ++m) {
          tmetric::NumberDataPointSlice dps = ms.At(m).Type() == tmetric::MetricTypeGauge
                                                  ? ms.At(m).Gauge().DataPoints()
                                                  : ms.At(m).Sum().DataPoints();
          for (int d = 0; d < dps.Len(); ++d) {
            std::string attrs;
            // Attributes are joined in the order Range yields them, so the expected keys in the
            // tests depend on that order.
            dps.At(d).Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
              attrs += std::string(k) + "=" + v.AsString() + ";";
              return true;
            });
            // Integer points are widened to double so that one map holds both number types.
            const double v = dps.At(d).ValueType() == tmetric::NumberDataPointValueTypeDouble
                                 ? dps.At(d).DoubleValue()
                                 : static_cast<double>(dps.At(d).IntValue());
            // The space before the attributes is there even without any, so the key for a
            // deployment is "k8s.deployment.available k8s.deployment.name=web " with a trailing
            // space.
            got[std::string(ms.At(m).Name()) + " " + who + " " + attrs] = v;
          }
        }
      }
      // Locked only once the batch is converted, so the test sees whole batches and the conversion
      // does not block it.
      std::lock_guard lock(mu);
      ++batches;
      points.push_back(std::move(got));
      return Error();
    });
  }
  // Returns a copy of the newest batch, or an empty map before the first one. Indexing the copy
  // with an absent key gives 0 and leaves the sink as it was.
  std::map<std::string, double> Last() {
    std::lock_guard lock(mu);
    return points.empty() ? std::map<std::string, double>{} : points.back();
  }
  int Batches() {
    std::lock_guard lock(mu);
    return batches;
  }
};

// The entity events seen: (event kind, entity type, id).
struct LogSink {
  // Guards events, which the informers' handlers add to through the consumer.
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::string>> events;
  consumer::ConsumerPtr<tlog::Logs> Consumer() {
    return *consumer::NewLogs<tlog::Logs>([this](const Context&, tlog::Logs ld) {
      std::lock_guard lock(mu);
      // Relies on each batch having one resource with one scope; further ones would go unread.
      tlog::LogRecordSlice recs = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
      for (int i = 0; i < recs.Len(); ++i) {
        tcommon::Map a = recs.At(i).Attributes();
        // The two layouts are told apart by the record's event name: one sets it and uses entity.*
        // attributes, the other leaves it empty and keeps the event kind in an otel.entity.*
        // attribute.
        const bool layout = !recs.At(i).EventName().empty();
        std::string kind = layout ? std::string(recs.At(i).EventName())
                                  : std::string(a.Get("otel.entity.event.type").first.Str());
        std::string type(a.Get(layout ? "entity.type" : "otel.entity.type").first.Str());
        std::string id;
        a.Get(layout ? "entity.id" : "otel.entity.id")
            .first.Map()
            .Range([&](std::string_view, const tcommon::Value& v) {
              // Returning false stops after the first entry, so id holds one value even if the
              // entity had several identifying attributes.
              id = v.AsString();
              return false;
            });
        events.emplace_back(kind, type, id);
      }
      return Error();
    });
  }
  // True if the event was seen at any time, so a state event still counts after the entity was
  // deleted.
  bool Has(std::string_view kind, std::string_view type, std::string_view id) {
    std::lock_guard lock(mu);
    for (const auto& [k, t, i] : events) {
      if (k == kind && t == type && i == id) return true;
    }
    return false;
  }
};

// Plays the parts the receiver looks for in a host: list of extensions, taker of status events
// and, found by a cast, source of exporters. Extensions and exporters must be filled before Start,
// as they are read without a lock.
class TestHost final : public component::Host,
                       public componentstatus::Reporter,
                       public ::quarnel::service::host::hostcapabilities::ExposeExporters {
 public:
  component::Extensions GetExtensions() const override { return extensions; }
  void Report(const componentstatus::Event& ev) override {
    // The fatal status is reported from the receiver's collection thread, not from the test's.
    std::lock_guard lock(mu);
    events.push_back(ev);
  }
  ::quarnel::service::host::ExportersBySignal GetExporters() const override { return exporters; }
  std::vector<componentstatus::Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  ::quarnel::service::host::ExportersBySignal exporters;
  component::Extensions extensions;
  std::mutex mu;
  std::vector<componentstatus::Event> events;
};

std::string Obj(std::string_view json) { return std::string(json); }

void Seed(FakeServer& api) {
  // These two groups must be declared as served, or the receiver leaves out autoscalers and
  // endpoint slices with a warning.
  api.ServeGroup("autoscaling");
  api.ServeGroup("discovery.k8s.io");
  api.Put(
      "nodes",
      Obj(R"({"metadata":{"name":"node-a","uid":"node-uid"},"status":{"conditions":[{"type":"Ready","status":"True"}],
    "allocatable":{"cpu":"2"}}})"));
  api.Put("namespaces", Obj(R"({"metadata":{"name":"shop","uid":"ns-uid"},"status":{"phase":"Active"}})"));
  // MetricsOfEveryWatchedKind expects values from this pod: phase Pending comes out as 1,
  // restartCount 4 as 4, and the CPU request 250m as 0.25.
  api.Put("pods", Obj(R"({"metadata":{"name":"web-0","namespace":"shop","uid":"pod-uid","labels":{"app":"web"}},
    "spec":{"nodeName":"node-a","containers":[{"name":"app","resources":{"requests":{"cpu":"250m"}}}]},
    "status":{"phase":"Pending","containerStatuses":[{"name":"app","image":"app:1","containerID":"containerd://c1",
      "ready":true,"restartCount":4,"state":{"running":{}}}]}})"));
  api.Put("apps/deployments", Obj(R"({"metadata":{"name":"web","namespace":"shop","uid":"dep-uid"},
    "spec":{"replicas":3},"status":{"availableReplicas":2}})"));
  // The same amount is given under two names because they are reported differently: 1500m is 1500
  // for requests.cpu but 2 for cpu, rounded up to whole units. 1Gi becomes 1073741824.
  api.Put("resourcequotas", Obj(R"({"metadata":{"name":"quota","namespace":"shop","uid":"rq-uid"},
    "status":{"hard":{"requests.cpu":"1500m","cpu":"1500m","memory":"1Gi"}}})"));
  api.Put(
      "services",
      Obj(R"({"metadata":{"name":"web","namespace":"shop","uid":"svc-uid"},"spec":{"type":"ClusterIP","selector":{"app":"web"}}})"));
  // The label ties both slices to the service web, and their endpoints are added up. Of the three
  // in zone a, two count as ready and serving; the one with ready false and terminating true
  // counts only as terminating, which gives 2, 2 and 1.
  api.Put("discovery.k8s.io/endpointslices", Obj(R"({"metadata":{"name":"web-1","namespace":"shop","uid":"es1",
    "labels":{"kubernetes.io/service-name":"web"}},"addressType":"IPv4","endpoints":[{"addresses":["10.0.0.1"],"zone":"a"},
    {"addresses":["10.0.0.2"],"zone":"a","conditions":{"ready":false,"terminating":true}}],"ports":[{"port":80}]})"));
  api.Put("discovery.k8s.io/endpointslices", Obj(R"({"metadata":{"name":"web-2","namespace":"shop","uid":"es2",
    "labels":{"kubernetes.io/service-name":"web"}},"addressType":"IPv4","endpoints":[{"addresses":["10.0.0.3"],"zone":"a"}]})"));
}

// Holds a receiver with everything it reports to. The consumers keep pointers to the two sinks, so
// a Made has to stay where it was created.
struct Made {
  std::shared_ptr<component::Component> receiver;
  std::shared_ptr<ObserverCore> log = std::make_shared<ObserverCore>(Level::Debug);
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>();
  MetricSink metrics;
  LogSink logs;
  // Shutting down in the body matters: receiver is declared first and so destroyed last, after the
  // sinks, and a collection still running would write to them.
  ~Made() {
    if (receiver) (void)receiver->Shutdown(Context::Background());
  }
};

Config BaseConfig(const FakeServer& api) {
  Config c = CreateDefaultConfig();
  k8sclient::RestConfig rc = api.Config();
  rc.qps = 1000;  // no waits for the request limiter
  rc.burst = 1000;
  // Captures the connection settings by value, so the function can be called again for each
  // leadership term.
  c.make_client = [rc] { return k8sclient::Client::New(rc); };
  // Short enough for a test to see several batches; ExpectQuiet's pause is measured against it.
  c.collection_interval = 50ms;
  // Without this metric the receiver would not watch endpoint slices at all.
  c.metrics_builder.metrics.k8s_service_endpoint_count.enabled = true;
  return c;
}

// Creates the receiver through the factory for the metrics and/or logs pipelines.
void Make(Made& m, const Config& cfg, bool metrics, bool logs) {
  // Both pipelines are created from the same factory and the same configuration object, which is
  // what makes them share an instance.
  std::shared_ptr<xreceiver::Factory> f = NewFactory();
  component::ConfigPtr rec = component::NewConfig(cfg);
  component::CreateSettings set;
  set.id = component::MustNewID("k8s_cluster");
  set.telemetry.logger = Logger(m.log);
  set.build_info.version = "9.9.9";
  std::shared_ptr<component::Component> a, b;
  if (metrics) {
    auto r = f->CreateMetrics(Context::Background(), set, rec, m.metrics.Consumer());
    // A failed assertion only leaves this helper, not the test, and m.receiver then stays null.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    a = *r;
  }
  if (logs) {
    auto r = f->CreateLogs(Context::Background(), set, rec, m.logs.Consumer());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    b = *r;
  }
  if (a && b) {
    EXPECT_EQ(a, b);  // one instance for both pipelines
  }
  // With both pipelines the two pointers are equal, so either will do.
  m.receiver = a ? a : b;
}

TEST(ClusterReceiverTest, MetricsOfEveryWatchedKind) {
  FakeServer api;
  Seed(api);
  // Declared after the server, so the receiver is shut down while the server still exists.
  Made m;
  Make(m, BaseConfig(api), true, false);
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  // One batch is enough for every kind, since collection begins only after all caches have synced.
  ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
  std::map<std::string, double> got = m.metrics.Last();
  // Keys have the form MetricSink builds: metric, resource and attributes, separated by single
  // spaces.
  const std::pair<std::string_view, double> want[] = {
      {"k8s.pod.phase k8s.pod.name=web-0 ", 1},
      {"k8s.container.restarts k8s.container.name=app ", 4},
      {"k8s.container.cpu_request k8s.container.name=app ", 0.25},
      {"k8s.deployment.available k8s.deployment.name=web ", 2},
      {"k8s.deployment.desired k8s.deployment.name=web ", 3},
      {"k8s.resource_quota.hard_limit k8s.resourcequota.name=quota resource=requests.cpu;", 1500},
      {"k8s.resource_quota.hard_limit k8s.resourcequota.name=quota resource=cpu;", 2},
      {"k8s.resource_quota.hard_limit k8s.resourcequota.name=quota resource=memory;", 1073741824},
      {"k8s.node.condition_ready k8s.node.name=node-a ", 1},
      {"k8s.namespace.phase  ", 1},
      {"k8s.service.endpoint.count k8s.service.name=web k8s.service.endpoint.address_type=IPv4;"
       "k8s.service.endpoint.condition=ready;k8s.service.endpoint.zone=a;",
       2},
      {"k8s.service.endpoint.count k8s.service.name=web k8s.service.endpoint.address_type=IPv4;"
       "k8s.service.endpoint.condition=serving;k8s.service.endpoint.zone=a;",
       2},
      {"k8s.service.endpoint.count k8s.service.name=web k8s.service.endpoint.address_type=IPv4;"
       "k8s.service.endpoint.condition=terminating;k8s.service.endpoint.zone=a;",
       1},
  };
  for (const auto& [key, value] : want) {
    // Uses find because indexing would turn a missing metric into 0 and hide which key was absent.
    auto it = got.find(std::string(key));
    ASSERT_NE(it, got.end()) << key;
    EXPECT_DOUBLE_EQ(it->second, value) << key;
  }
  // A change reaches the next collections.
  api.Put("apps/deployments", Obj(R"({"metadata":{"name":"web","namespace":"shop","uid":"dep-uid"},
    "spec":{"replicas":3},"status":{"availableReplicas":3}})"));
  // The change travels through the watch into the cache and shows up in a later batch, so the test
  // polls until 2 has become 3.
  EXPECT_TRUE(Eventually([&] { return m.metrics.Last()["k8s.deployment.available k8s.deployment.name=web "] == 3; }));
  // The message is logged once per term, and there has been only one term.
  EXPECT_EQ(m.log->WithMessage("Completed syncing shared informer caches.").size(), 1u);
}

TEST(ClusterReceiverTest, EntityEventsWithBothLayouts) {
  const std::string gate(experimentalmetricmetadata::UseEntityEventLayoutGate().ID());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // The gate is global to the process, so it is set before the receiver exists. Set returns an
    // error, hence false means success.
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate, on));
    FakeServer api;
    Seed(api);
    // Seeded here, not in Seed, as this test deletes it again.
    api.Put("apps/replicasets",
            Obj(R"({"metadata":{"name":"web-7f","namespace":"shop","uid":"rs-uid"},"spec":{"replicas":1}})"));
    Made m;
    Make(m, BaseConfig(api), true, true);
    ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
    const std::string state = on ? "entity.state" : "entity_state";
    const std::string del = on ? "entity.delete" : "entity_delete";
    EXPECT_TRUE(Eventually([&] { return m.logs.Has(state, "k8s.replicaset", "rs-uid"); }));
    EXPECT_TRUE(Eventually([&] { return m.logs.Has(state, "k8s.pod", "pod-uid"); }));
    EXPECT_TRUE(Eventually([&] { return m.logs.Has(state, "container", "c1"); }));
    EXPECT_TRUE(Eventually([&] { return m.logs.Has(state, "k8s.namespace", "ns-uid"); }));
    // Deleted only after its state event was seen, so the receiver is known to have had the object
    // and has something to report as gone.
    ASSERT_TRUE(api.Delete("apps/replicasets", "shop", "web-7f"));
    EXPECT_TRUE(Eventually([&] { return m.logs.Has(del, "k8s.replicaset", "rs-uid"); }));
    // Checked after other kinds and a later deletion have come through, which gives a quota event
    // time to have shown up.
    EXPECT_FALSE(m.logs.Has(state, "k8s.resourcequota", "rq-uid"));  // quotas have no entity events
    EXPECT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
    // Ended before the next round switches the gate, so no event of this receiver is built under
    // the other layout.
    ASSERT_TRUE(m.receiver->Shutdown(Context::Background()).ok());
  }
  // Put back because later tests look for the entity_state form.
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate, false));
}

TEST(ClusterReceiverTest, OpenShiftWithAndWithoutClusterQuotas) {
  // Without the group the receiver must leave the quota kind out; with it, the quota's metrics
  // must arrive.
  for (bool served : {false, true}) {
    SCOPED_TRACE(served);
    FakeServer api;
    Seed(api);
    if (served) {
      api.ServeGroup("quota.openshift.io");
      api.Put(
          "quota.openshift.io/clusterresourcequotas",
          Obj(R"({"metadata":{"name":"crq","uid":"crq-uid"},"status":{"total":{"hard":{"pods":"10"},"used":{"pods":"4"}},
        "namespaces":[{"namespace":"a","status":{"hard":{"pods":"5"},"used":{"pods":"1"}}},
                      {"namespace":"b","status":{"hard":{"pods":"5"},"used":{"pods":"3"}}}]}})"));
    }
    Config cfg = BaseConfig(api);
    cfg.distribution = "openshift";
    // If the unserved kind were watched anyway, its cache would not sync. The time-out is kept
    // below the 10 seconds allowed for the first batch, so that case would show up as the logged
    // time-out.
    cfg.initial_sync_timeout = 3s;
    Made m;
    Make(m, cfg, true, false);
    ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
    ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }, 10s));
    EXPECT_TRUE(m.log->WithMessage("Timed out waiting for initial cache sync.").empty());
    std::vector<ObserverCore::Logged> warned = m.log->WithMessage(
        "Server doesn't support any of the group versions defined for the kind");
    std::map<std::string, double> got = m.metrics.Last();
    if (!served) {
      // Exactly one warning, so every other watched kind was found in discovery.
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].Find("kind")->AsString(), "ClusterResourceQuota");
      EXPECT_EQ(warned[0].entry.level, Level::Warn);
    } else {
      EXPECT_TRUE(warned.empty());
      // The limit is the quota's total of 10. The used value below belongs to namespace b alone, 3
      // of the 4 used in total.
      EXPECT_EQ((got["openshift.clusterquota.limit openshift.clusterquota.name=crq resource=pods;"]), 10);
      EXPECT_EQ((got["openshift.appliedclusterquota.used openshift.clusterquota.name=crq "
                     "k8s.namespace.name=b;resource=pods;"]),
                3);
    }
  }
}

TEST(ClusterReceiverTest, UnservedKindAndFailingDiscovery) {
  {
    FakeServer plain;  // autoscaling not served at all: the kind is left out
    plain.Put("pods", Obj(R"({"metadata":{"name":"p","namespace":"a","uid":"u"}})"));
    Made m;
    Make(m, BaseConfig(plain), true, false);
    ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
    ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
    // Other kinds may be unserved here too, such as endpoint slices, so the warnings are searched
    // for this one instead of being counted.
    bool hpa = false;
    for (const auto& l : m.log->WithMessage("Server doesn't support any of the group versions defined for the kind")) {
      hpa = hpa || l.Find("kind")->AsString() == "HorizontalPodAutoscaler";
    }
    EXPECT_TRUE(hpa);
  }
  {
    FakeServer api;
    Seed(api);
    // The counterpart of the case above: a group that answers with something other than 404 fails
    // the start instead of being skipped.
    api.AddUnservedGroup("autoscaling/v2");  // an aggregated API that is down: 503
    Made m;
    Make(m, BaseConfig(api), true, false);
    Error err = m.receiver->Start(Context::Background(), m.host);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("failed to fetch group version details"), std::string::npos) << err.Message();
  }
}

TEST(ClusterReceiverTest, InitialSyncTimesOut) {
  FakeServer api;
  Seed(api);
  // Refusing the pod list keeps that informer from syncing while the other kinds are answered as
  // usual.
  api.Forbid("pods", "");
  Config cfg = BaseConfig(api);
  cfg.initial_sync_timeout = 300ms;
  // Replaces the waits of 5 to 60 seconds so that the informer retries several times within the
  // 300 ms.
  cfg.wait_backoff = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Sleep(10ms); };
  Made m;
  Make(m, cfg, true, true);
  // Start still succeeds: discovery works, and the sync is awaited on the collection thread. The
  // failure therefore has to arrive as a status event.
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  ASSERT_TRUE(Eventually([&] { return !m.log->WithMessage("Timed out waiting for initial cache sync.").empty(); }));
  ASSERT_TRUE(Eventually([&] { return !m.host->Events().empty(); }));
  componentstatus::Event ev = m.host->Events().back();
  EXPECT_EQ(ev.Status(), componentstatus::Status::StatusFatalError);
  EXPECT_EQ(ev.Err().Message(), "failed to start receiver");
  // Four collection intervals, enough for a batch to appear if the thread had gone on after the
  // time-out.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(m.metrics.Batches(), 0);  // no collection after a time-out
  EXPECT_TRUE(m.log->WithMessage("Completed syncing shared informer caches.").empty());
}

TEST(ClusterReceiverTest, RelistsWithBackoffAfterTheServerWentAway) {
  FakeServer api;
  Seed(api);
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;  // the pods informer's
  Config cfg = BaseConfig(api);
  // All informers of the receiver share this callback and call it from their own tasks, so access
  // is locked. Their delays are mixed in waits, which is why the checks below look at counts and
  // extremes and not at the order.
  cfg.wait_backoff = [&](const Context& ctx, std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
    }
    return ctx.Sleep(2ms);  // the fake clock: no real wait
  };
  Made m;
  Make(m, cfg, true, false);
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
  api.Stop();
  // Three waits of 60 seconds show that the delay stays at its upper limit once it gets there.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::count(waits.begin(), waits.end(), 60s) >= 3;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(*std::min_element(waits.begin(), waits.end()), 5s);
    EXPECT_EQ(*std::max_element(waits.begin(), waits.end()), 60s);
    EXPECT_NE(std::find(waits.begin(), waits.end(), 40s), waits.end());  // doubling: 5, 10, 20, 40, 60
  }
  // Added while the server is down, so the receiver can learn of it only by reconnecting.
  api.Put("pods",
          Obj(R"({"metadata":{"name":"web-1","namespace":"shop","uid":"pod-2"},"status":{"phase":"Running"}})"));
  ASSERT_TRUE(api.Start().ok());
  EXPECT_TRUE(Eventually([&] { return m.metrics.Last().contains("k8s.pod.phase k8s.pod.name=web-1 "); }));
  // A restarted server (versions jump, older ones gone): the caches follow its new state.
  api.Restart();
  ASSERT_TRUE(api.Delete("pods", "shop", "web-1"));
  api.Put("pods", Obj(R"({"metadata":{"name":"web-2","namespace":"shop","uid":"pod-3"},"status":{"phase":"Failed"}})"));
  EXPECT_TRUE(Eventually([&] {
    std::map<std::string, double> last = m.metrics.Last();
    // Both conditions are judged on one copy of a batch: the new pod is there with phase Failed,
    // reported as 4, and the deleted one is gone from the same collection.
    return last["k8s.pod.phase k8s.pod.name=web-2 "] == 4 && !last.contains("k8s.pod.phase k8s.pod.name=web-1 ");
  }));
}

TEST(ClusterReceiverTest, StartFailures) {
  FakeServer api;
  Seed(api);
  // One broken setting together with the exact text Start must return.
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](Config& c) { c.metadata_exporters = {"otlp_http"}; },
       "failed to configure metadata_exporters: otlp_http exporter is not in collector config"},
      {[](Config& c) { c.k8s_leader_elector = component::MustNewID("k8s_leader_elector"); },
       "extension k8s leader elector not found"},
      {[](Config& c) { c.make_client = [] { return Result<std::shared_ptr<k8sclient::Client>>(Error::New("no")); }; },
       "Failed to create Kubernetes client: no"},
  };
  for (const Case& tc : cases) {
    // Every case starts from a new configuration, so one change does not carry over to the next.
    Config cfg = BaseConfig(api);
    tc.change(cfg);
    Made m;
    Make(m, cfg, true, false);
    Error err = m.receiver->Start(Context::Background(), m.host);
    // Compared in full, so the cause added by the client case is checked as well.
    EXPECT_EQ(err.Message(), tc.want);
  }
  // The server down at start: discovery fails the start (the service stops the agent).
  {
    FakeServer down({.start = false});
    Made m;
    Make(m, BaseConfig(down), true, false);
    Error err = m.receiver->Start(Context::Background(), m.host);
    // Only the prefix is compared, as the rest is the connection error.
    EXPECT_TRUE(err.Message().starts_with("failed to fetch group version details: ")) << err.Message();
  }
  // An exporter of the metrics pipelines that does not take metadata.
  Config cfg = BaseConfig(api);
  cfg.metadata_exporters = {"otlp_http"};
  Made m;
  struct Plain final : component::Component {
    Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
    Error Shutdown(const Context&) override { return {}; }
  };
  // Registered under metrics, the signal the receiver searches. The exporter is then found by name
  // and fails at the cast to MetadataExporter.
  m.host->exporters["metrics"][component::MustNewID("otlp_http")] = std::make_shared<Plain>();
  Make(m, cfg, true, false);
  EXPECT_EQ(m.receiver->Start(Context::Background(), m.host).Message(),
            "otlp_http exporter does not implement MetadataExporter");
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver

namespace quarnel::k8sclusterreceiver {
namespace {

// Looks for a list request containing part; requests that mention watch are passed over.
bool Requested(const FakeServer& api, std::string_view part) {
  for (const std::string& r : api.Requests()) {
    if (r.find(part) != std::string::npos && r.find("watch") == std::string::npos) return true;
  }
  return false;
}

TEST(ClusterReceiverTest, WatchedKindsFollowConfigurationAndPipelines) {
  // Which request paths must and must not occur for a configuration. The question mark in a path
  // such as "/api/v1/namespaces?" ends it there, so a list of namespaces is not confused with
  // "/api/v1/namespaces/shop/pods".
  struct Case {
    std::string name;
    std::vector<std::string> namespaces;
    bool endpoint_count, logs;
    std::vector<std::string> listed, not_listed;
  };
  const Case cases[] = {
      {"defaults, metrics only",
       {},
       false,
       false,
       {"/api/v1/pods?", "/api/v1/nodes", "/api/v1/namespaces?"},
       {"endpointslices", "persistentvolumes", "persistentvolumeclaims"}},
      {"with a logs pipeline",
       {},
       false,
       true,
       {"/api/v1/persistentvolumes", "/api/v1/persistentvolumeclaims"},
       {"endpointslices"}},
      {"two namespaces",
       {"shop", "other"},
       true,
       false,
       {"/api/v1/namespaces/shop/pods", "/api/v1/namespaces/other/pods", "/namespaces/shop/endpointslices"},
       {"/api/v1/nodes", "/api/v1/namespaces?", "/api/v1/pods?"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer api;
    Seed(api);
    Config cfg = BaseConfig(api);
    cfg.namespaces = tc.namespaces;
    // Overrides BaseConfig, which turns the metric on; endpoint slices are listed only if it is
    // enabled.
    cfg.metrics_builder.metrics.k8s_service_endpoint_count.enabled = tc.endpoint_count;
    Made m;
    // A logs consumer alone is enough to have persistent volumes and their claims watched, though
    // their metrics are not requested.
    Make(m, cfg, true, tc.logs);
    ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
    // A batch means the first sync is over, so the lists of all watched kinds have been requested
    // and the negative checks below are meaningful.
    ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
    for (const std::string& part : tc.listed) EXPECT_TRUE(Requested(api, part)) << part;
    for (const std::string& part : tc.not_listed) EXPECT_FALSE(Requested(api, part)) << part;
    std::map<std::string, double> got = m.metrics.Last();
    EXPECT_TRUE(got.contains("k8s.pod.phase k8s.pod.name=web-0 "));
    // Nodes are cluster-wide and are left out under a namespace filter, whereas the pod above lies
    // in shop and is seen in every case.
    EXPECT_EQ(got.contains("k8s.node.condition_ready k8s.node.name=node-a "), tc.namespaces.empty());
  }
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver

namespace quarnel::k8sclusterreceiver {
namespace {

TEST(ClusterReceiverTest, ShutdownDuringTheFirstSync) {
  FakeServer api;
  Seed(api);
  // Keeps the first sync from completing, so the shutdown falls into the wait.
  api.Forbid("pods", "");
  Config cfg = BaseConfig(api);
  cfg.wait_backoff = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Sleep(10ms); };
  Made m;
  Make(m, cfg, false, true);  // a logs pipeline only
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  ASSERT_TRUE(Eventually(
      [&] { return !m.log->WithMessage("Starting shared informers and wait for initial cache sync.").empty(); }));
  // Gives the kinds that can be listed time to reach their handlers, which then wait for a sync
  // that does not come.
  std::this_thread::sleep_for(100ms);
  const auto before = std::chrono::steady_clock::now();
  // Has to wake both the thread in its sync wait and the handlers held back in OnChange, and
  // return after they have ended.
  ASSERT_TRUE(m.receiver->Shutdown(Context::Background()).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // the ten-minute wait ends with the receiver
  EXPECT_TRUE(m.host->Events().empty());                     // no fatal status
  EXPECT_TRUE(m.log->WithMessage("Timed out waiting for initial cache sync.").empty());
  {
    // The field is read directly and not through Has, so the test takes the lock itself.
    std::lock_guard lock(m.logs.mu);
    EXPECT_TRUE(m.logs.events.empty());  // nothing leaves before the first sync
  }
}

TEST(ClusterReceiverTest, LogsPipelineOnly) {
  FakeServer api;
  Seed(api);
  Made m;
  Make(m, BaseConfig(api), false, true);
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  // These come from the informers' handlers alone: without a metrics consumer the collection
  // thread does nothing after the sync.
  EXPECT_TRUE(Eventually([&] { return m.logs.Has("entity_state", "k8s.deployment", "dep-uid"); }));
  EXPECT_TRUE(Eventually([&] { return m.logs.Has("entity_state", "k8s.node", "node-uid"); }));
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver

// With a leader elector: the receiver collects only between a started- and
// a stopped-leading call, and starts afresh in each term.
namespace quarnel::k8sclusterreceiver {
namespace {

using k8sleaderelector::k8sleaderelectortest::Elector;

// Used both as the configured ID and as the key in the host's extensions; the receiver finds the
// elector by their match.
const component::ID kElectorID = component::MustNewID("k8s_leader_elector");

// Has to be called before Make, which takes the configuration, and before Start, which looks the
// extension up.
std::shared_ptr<Elector> WithElector(Made& m, Config& cfg) {
  cfg.k8s_leader_elector = kElectorID;
  auto elector = std::make_shared<Elector>();
  m.host->extensions[kElectorID] = elector;
  return elector;
}

// The server ends the watches still open (those of informers gone unnoticed
// until then); an informer still running would watch again.
void CutWatches(FakeServer& api) {
  api.CutWatches();
  // Waits until the server has seen the connections close, so that a new watch afterwards can only
  // come from an informer still running.
  EXPECT_TRUE(Eventually([&] { return api.OpenWatches() == 0; }));
}

// No batch and no request to the API server for a while.
void ExpectQuiet(Made& m, const FakeServer& api) {
  // Counts are compared with those at entry, so traffic from before does not matter. Called after
  // CutWatches, it also reveals an informer that reconnects, by its extra request.
  const int batches = m.metrics.Batches();
  const size_t requests = api.Requests().size();
  std::this_thread::sleep_for(250ms);  // five collection intervals
  EXPECT_EQ(m.metrics.Batches(), batches);
  EXPECT_EQ(api.Requests().size(), requests);
}

TEST(ClusterReceiverLeaderTest, CollectsOnlyWhileLeading) {
  FakeServer api;
  Seed(api);
  Made m;
  Config cfg = BaseConfig(api);
  std::shared_ptr<Elector> elector = WithElector(m, cfg);
  Make(m, cfg, true, true);
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  // Start registers exactly once; Lead and Lose then drive the receiver through that registration.
  EXPECT_EQ(elector->Registrations(), 1);
  EXPECT_EQ(m.log->WithMessage("Starting k8sClusterReceiver with leader election").size(), 1u);
  ExpectQuiet(m, api);
  EXPECT_TRUE(api.Requests().empty());  // not even discovery before leading

  // First term: caches sync, metrics and entity events flow.
  ASSERT_TRUE(elector->Lead());
  ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
  EXPECT_EQ(m.metrics.Last()["k8s.deployment.available k8s.deployment.name=web "], 2);
  EXPECT_TRUE(Eventually([&] { return m.logs.Has("entity_state", "k8s.deployment", "dep-uid"); }));
  // Makes sure the first term really has watches open, so the check for leftovers after Lose means
  // something.
  ASSERT_TRUE(Eventually([&] { return api.OpenWatches() > 0; }));

  // Lost: the collection task and the informers have ended on return.
  ASSERT_TRUE(elector->Lose());
  EXPECT_EQ(m.log->WithMessage("Stopping the receiver").size(), 1u);
  CutWatches(api);
  // Changed while no term is running: the available count goes from 2 to 3 and a replica set
  // appears. Neither may be noticed until the next term lists anew.
  api.Put("apps/deployments", Obj(R"({"metadata":{"name":"web","namespace":"shop","uid":"dep-uid"},
    "spec":{"replicas":3},"status":{"availableReplicas":3}})"));
  api.Put("apps/replicasets",
          Obj(R"({"metadata":{"name":"web-7f","namespace":"shop","uid":"rs-uid"},"spec":{"replicas":1}})"));
  ExpectQuiet(m, api);
  EXPECT_FALSE(m.logs.Has("entity_state", "k8s.replicaset", "rs-uid"));

  // Second term: discovery, informers and caches anew, with what changed meanwhile.
  ASSERT_TRUE(elector->Lead());
  // The sink still holds the first term's last batch with 2, so 3 proves that a new collection
  // from a new cache took place.
  EXPECT_TRUE(Eventually([&] { return m.metrics.Last()["k8s.deployment.available k8s.deployment.name=web "] == 3; }));
  EXPECT_TRUE(Eventually([&] { return m.logs.Has("entity_state", "k8s.replicaset", "rs-uid"); }));
  // One message for each of the two terms.
  EXPECT_EQ(m.log->WithMessage("Completed syncing shared informer caches.").size(), 2u);
  // One informer per kind again, not the first term's besides.
  EXPECT_TRUE(Eventually([&] { return m.metrics.Batches() > 0 && api.OpenWatches() > 0; }));
  // Lets the watches that follow the lists all open before they are counted.
  std::this_thread::sleep_for(100ms);
  const int watches = api.OpenWatches();
  ASSERT_TRUE(elector->Lose());
  CutWatches(api);
  ASSERT_TRUE(elector->Lead());
  // Waits for the third term's message, as Batches() is already above zero from the earlier terms.
  ASSERT_TRUE(Eventually([&] { return m.log->WithMessage("Completed syncing shared informer caches.").size() == 3; }));
  std::this_thread::sleep_for(100ms);
  // An informer left over from an earlier term would hold a watch of its own and raise the number.
  EXPECT_EQ(api.OpenWatches(), watches);
  EXPECT_TRUE(m.log->WithMessage("Failed to start receiver").empty());
}

TEST(ClusterReceiverLeaderTest, ShutdownInEveryTermState) {
  // leads and losses say how often the elector calls the receiver before the shutdown, which
  // covers no term, a running term and an ended one.
  struct Case {
    std::string name;
    int leads, losses;
  };
  const Case cases[] = {{"never leading", 0, 0}, {"while leading", 1, 0}, {"after losing", 1, 1}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeServer api;
    Seed(api);
    Made m;
    Config cfg = BaseConfig(api);
    std::shared_ptr<Elector> elector = WithElector(m, cfg);
    Make(m, cfg, true, false);
    ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
    for (int i = 0; i < tc.leads; ++i) {
      ASSERT_TRUE(elector->Lead());
      ASSERT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
    }
    for (int i = 0; i < tc.losses; ++i) ASSERT_TRUE(elector->Lose());
    ASSERT_TRUE(m.receiver->Shutdown(Context::Background()).ok());
    // Any informer that survived the shutdown would now open its watch again and be counted by
    // ExpectQuiet.
    CutWatches(api);
    ExpectQuiet(m, api);
    // A term the elector begins after the shutdown starts nothing.
    ASSERT_TRUE(elector->Lead());
    ExpectQuiet(m, api);
    // One completed sync per term before the shutdown, so 0 or 1, and none added by the late term.
    EXPECT_EQ(m.log->WithMessage("Completed syncing shared informer caches.").size(), static_cast<size_t>(tc.leads));
    ASSERT_TRUE(elector->Lose());
    // The elector outliving the receiver: its callbacks find nothing.
    m.receiver.reset();
    EXPECT_TRUE(elector->Lead());
    EXPECT_TRUE(elector->Lose());
  }
}

TEST(ClusterReceiverLeaderTest, FailuresOfTheElectorAndOfATerm) {
  FakeServer api;
  Seed(api);
  {  // The named extension is no leader elector; no host at all.
    // A valid component that lacks the elector interface, so the lookup by ID succeeds and the
    // cast is what fails.
    struct Plain final : component::Component {
      Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
      Error Shutdown(const Context&) override { return {}; }
    };
    Made m;
    Config cfg = BaseConfig(api);
    cfg.k8s_leader_elector = kElectorID;
    m.host->extensions[kElectorID] = std::make_shared<Plain>();
    Make(m, cfg, true, false);
    EXPECT_EQ(m.receiver->Start(Context::Background(), m.host).Message(),
              "referenced extension is not k8s leader elector");
    // Separate from m so that the null host is tried on a receiver that has not been started
    // before.
    Made none;
    Make(none, cfg, true, false);
    EXPECT_EQ(none.receiver->Start(Context::Background(), nullptr).Message(), "extension list is empty");
  }
  // A term whose start fails: logged, nothing collected, the next term still starts.
  Made m;
  Config cfg = BaseConfig(api);
  std::shared_ptr<Elector> elector = WithElector(m, cfg);
  // Shared with the configuration's function, which is copied into the receiver, so the test can
  // still change the outcome later. It is atomic because the elector's calls may run on another
  // thread.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  k8sclient::RestConfig rc = api.Config();
  // Called once per term, so clearing the flag is enough for the next term to get a client.
  cfg.make_client = [rc, fail]() -> Result<std::shared_ptr<k8sclient::Client>> {
    if (*fail) return Error::New("no");
    return k8sclient::Client::New(rc);
  };
  Make(m, cfg, true, false);
  // Succeeds although no client can be made yet: with an elector that step waits for the first
  // term.
  ASSERT_TRUE(m.receiver->Start(Context::Background(), m.host).ok());
  ASSERT_TRUE(elector->Lead());
  // Read straight after Lead without polling, which relies on Lead returning only after the
  // callback has run.
  std::vector<ObserverCore::Logged> failed = m.log->WithMessage("Failed to start receiver");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].entry.level, Level::Error);
  ASSERT_NE(failed[0].Find("error"), nullptr);
  EXPECT_EQ(failed[0].Find("error")->AsString(), "Failed to create Kubernetes client: no");
  // The term failed before discovery, so there is nothing that could send a request or a batch.
  ExpectQuiet(m, api);
  // The failed term is ended like any other, which clears what it had set up.
  ASSERT_TRUE(elector->Lose());
  *fail = false;
  ASSERT_TRUE(elector->Lead());
  EXPECT_TRUE(Eventually([&] { return m.metrics.Batches() > 0; }));
  // Still the one entry from the first term, so the second start went through without an error.
  EXPECT_EQ(m.log->WithMessage("Failed to start receiver").size(), 1u);
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver
