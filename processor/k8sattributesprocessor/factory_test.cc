/*
 * Runs processors built by the public factory against a fake cluster API, then checks the batches
 * that reach the next consumer, the requests the server saw, the association counters and the log.
 * Env ties this together: it points KUBECONFIG at the server, creates the processors and collects
 * what they forward. A test puts pods on the server, creates and starts processors, consumes
 * batches and shuts down; tests that depend on a gate set it before they create a processor.
 * Configurations wait for metadata unless a test turns that off, so a batch can be consumed as
 * soon as Start returns.
 */
#include "processor/k8sattributesprocessor/factory.h"

#include <gtest/gtest.h>

#include "featuregate/testing/gate.h"
#include "processor/k8sattributesprocessor/internal/kube/kubetest.h"

#include <cstdlib>
#include <thread>

#include "client/client.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"
#include "processor/k8sattributesprocessor/internal/metadata/test_meter.h"

namespace quarnel::k8sattributesprocessor {
namespace {

using kube::WithPeer;

using kube::WaitUntil;

using namespace std::chrono_literals;
using featuregate::testing::ScopedGate;
using k8sclient::k8stest::FakeServer;
using k8sclient::k8stest::FakeServerOptions;
using k8sclient::k8stest::PodFixture;

// A processor environment reaching the fake server through a kubeconfig.
struct Env {
  // Held by reference, so the server has to outlive the Env.
  FakeServer& api;
  std::shared_ptr<metadata::TestMeterProvider> meter = std::make_shared<metadata::TestMeterProvider>();
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>();
  // Passed to both create helpers, so the processors of one Env carry the same component ID.
  component::CreateSettings set;
  std::shared_ptr<xprocessor::Factory> factory = NewFactory();
  // Forwarded batches in order of arrival; the sinks below append to them.
  std::vector<ttrace::Traces> traces;
  std::vector<tmetric::Metrics> metrics;

  // The environment variable is process-wide, so a second Env alive at the same time would
  // redirect the first one's later reads of it.
  explicit Env(FakeServer& s) : api(s) {
    ::setenv("KUBECONFIG", api.WriteKubeconfig().c_str(), 1);
    set.id = component::MustNewID("k8s_attributes");
    set.telemetry.meter_provider = meter;
    set.telemetry.logger = Logger(core);
  }
  ~Env() { ::unsetenv("KUBECONFIG"); }

  // The edit runs last, so a test can override the defaults set here, as the tests on waiting do.
  // Each call builds a new config object, which matters to the sharing test.
  static component::ConfigPtr Cfg(const std::function<void(Config&)>& edit = {}) {
    Config c = CreateDefaultConfig();
    c.api_config.auth_type = "kubeConfig";
    c.wait_for_metadata = true;
    if (edit) edit(c);
    return component::NewConfig(c);
  }
  // The sink keeps a raw pointer to this Env, so the Env must stay in place while the processor
  // can still forward. Creation errors are thrown because gtest's ASSERT macros do not work in a
  // function that returns a value.
  std::shared_ptr<processor::Traces> Traces(const component::ConfigPtr& cfg) {
    auto next = consumer::NewConsumer<ttrace::Traces>([this](const Context&, ttrace::Traces t) {
                  traces.push_back(std::move(t));
                  return Error();
                }).value();
    auto p = factory->CreateTraces(Context::Background(), set, cfg, next);
    if (!p.ok()) throw std::runtime_error(p.error().Message());
    return *p;
  }
  std::shared_ptr<processor::Metrics> Metrics(const component::ConfigPtr& cfg) {
    auto next = consumer::NewConsumer<tmetric::Metrics>([this](const Context&, tmetric::Metrics m) {
                  metrics.push_back(std::move(m));
                  return Error();
                }).value();
    auto p = factory->CreateMetrics(Context::Background(), set, cfg, next);
    if (!p.ok()) throw std::runtime_error(p.error().Message());
    return *p;
  }
  // Counts pod list requests and leaves out the watches, which use the same path with a watch
  // parameter. The server's log covers its whole life, so tests compare the count with one taken
  // earlier.
  int PodLists() const {
    int n = 0;
    for (const std::string& r : api.Requests())
      n += r.rfind("/api/v1/pods?", 0) == 0 && r.find("watch") == std::string::npos;
    return n;
  }
};

// Offers no extensions; the processors in these tests start without one.
struct NopHost final : component::Host {
  component::Extensions GetExtensions() const override { return {}; }
};
const std::shared_ptr<component::Host> kHost = std::make_shared<NopHost>();

TEST(FactoryTest, TypeAliasAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "k8s_attributes");
  EXPECT_EQ(f->DeprecatedAlias().String(), "k8sattributes");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);
  component::ConfigPtr def = f->CreateDefaultConfig();
  const Config* c = component::RecordOf<Config>(*def);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->api_config.auth_type, "serviceAccount");
  EXPECT_EQ(c->extract.metadata.size(), 8u);
}

TEST(FactoryTest, EnrichesByConnectionAndByResourceAttribute) {
  FakeServer api;
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.4.0.1"}));
  Env env(api);
  auto cfg = Env::Cfg([](Config& c) {
    // The second resource below could match either rule, since the peer address is sent as well;
    // the counters at the end show that the rule listed first takes it.
    c.association = {{.sources = {{.from = "resource_attribute", .name = "k8s.pod.name"},
                                  {.from = "resource_attribute", .name = "k8s.namespace.name"}}},
                     {.sources = {{.from = "connection"}}}};
  });
  auto p = env.Traces(cfg);
  ASSERT_FALSE(p->Start(Context::Background(), kHost));
  ttrace::Traces batch = ttrace::NewTraces();
  // The first resource carries no attributes, so only the peer address can identify it.
  batch.ResourceSpans().AppendEmpty();
  auto by_attrs = batch.ResourceSpans().AppendEmpty().Resource().Attributes();
  by_attrs.PutStr("k8s.pod.name", "web-0");
  by_attrs.PutStr("k8s.namespace.name", "shop");
  batch.ResourceSpans().AppendEmpty().Resource().Attributes().PutStr("k8s.pod.name", "unknown");
  ASSERT_FALSE(p->Consume(WithPeer("10.4.0.1:5555"), batch));
  ASSERT_EQ(env.traces.size(), 1u);
  auto rs = env.traces[0].ResourceSpans();
  // These two resources are found by different rules and must end up with the same pod's
  // attributes.
  for (int i = 0; i < 2; ++i) {
    auto attrs = rs.At(i).Resource().Attributes();
    EXPECT_EQ(attrs.Get("k8s.deployment.name").first.Str(), "checkout") << i;
    EXPECT_EQ(attrs.Get("k8s.node.name").first.Str(), "worker-3") << i;
    EXPECT_EQ(attrs.Get("container.image.name").first.Str(), "") << i;  // two containers, no hint
    EXPECT_EQ(attrs.Get("k8s.pod.start_time").first.Str().empty(), false) << i;
  }
  // The third resource lacks the namespace: the connection rule matches it.
  EXPECT_EQ(rs.At(2).Resource().Attributes().Get("k8s.node.name").first.Str(), "worker-3");
  // Without a peer nothing identifies it.
  ttrace::Traces lone = ttrace::NewTraces();
  // The first rule needs both the name and the namespace, so the name alone does not match,
  // although web-0 exists.
  lone.ResourceSpans().AppendEmpty().Resource().Attributes().PutStr("k8s.pod.name", "web-0");
  ASSERT_FALSE(p->Consume(Context::Background(), lone));
  EXPECT_FALSE(env.traces[1].ResourceSpans().At(0).Resource().Attributes().Get("k8s.node.name").second);
  auto count = [&](const std::string& status, const std::string& id) {
    return env.meter->Value(
        "tessark.k8s.pod.association",
        telemetry::AttributeSet{{"pod_identifier", id}, {"status", status}, {"tessark.signal", std::string("traces")}});
  };
  // Resources 0 and 2 of the first batch count under the connection and resource 1 under the
  // joined sources of its rule. The lone resource counts as an error with an empty identifier.
  EXPECT_EQ(count("success", "connection"), 2);
  EXPECT_EQ(count("success", "resource_attribute/k8s.pod.name+resource_attribute/k8s.namespace.name"), 1);
  EXPECT_EQ(count("error", ""), 1);
  EXPECT_EQ(count("error", "connection"), -1);
  EXPECT_FALSE(p->Shutdown(Context::Background()));
}

TEST(FactoryTest, SharingFollowsTheGate) {
  FakeServer api;
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.5.0.1"}));
  for (bool shared : {false, true}) {
    ScopedGate gate(metadata::ShareProcessorBetweenPipelinesGate(), shared);
    Env env(api);
    // The server is shared by both rounds, so the lists of the first round are already in its log
    // when the second begins.
    const int before = env.PodLists();
    auto cfg = Env::Cfg();
    auto t = env.Traces(cfg);
    auto m = env.Metrics(cfg);
    ASSERT_FALSE(t->Start(Context::Background(), kHost));
    ASSERT_FALSE(m->Start(Context::Background(), kHost));
    // Each watch client lists the pods once at start, so the number of lists tells how many
    // clients were started: two without sharing, one with it.
    EXPECT_EQ(env.PodLists() - before, shared ? 1 : 2) << "shared=" << shared;
    EXPECT_FALSE(t->Shutdown(Context::Background()));
    EXPECT_FALSE(m->Shutdown(Context::Background()));
  }
  // Two processor IDs with equal settings do not share.
  ScopedGate gate(metadata::ShareProcessorBetweenPipelinesGate(), true);
  Env env(api);
  const int before = env.PodLists();
  // Both processors take their ID from the same settings; what differs is the config object, since
  // Cfg is called twice. With the gate on this still gives two clients, hence two lists.
  auto a = env.Traces(Env::Cfg());
  auto b = env.Metrics(Env::Cfg());
  ASSERT_FALSE(a->Start(Context::Background(), kHost));
  ASSERT_FALSE(b->Start(Context::Background(), kHost));
  EXPECT_EQ(env.PodLists() - before, 2);
  EXPECT_FALSE(a->Shutdown(Context::Background()));
  EXPECT_FALSE(b->Shutdown(Context::Background()));
}

TEST(FactoryTest, SharedStartFailureReachesEveryCaller) {
  FakeServerOptions opts;
  // The server is not running, so the caches cannot fill and Start gives up after the 200ms set
  // below.
  opts.start = false;
  FakeServer api(opts);
  ScopedGate gate(metadata::ShareProcessorBetweenPipelinesGate(), true);
  Env env(api);
  auto cfg = Env::Cfg([](Config& c) { c.wait_for_metadata_timeout = 200ms; });
  auto t = env.Traces(cfg);
  auto m = env.Metrics(cfg);
  EXPECT_EQ(t->Start(Context::Background(), kHost).Message(), "failed to wait for caches to sync");
  // The second Start must return the first one's error, not success on the ground that the shared
  // instance was already started.
  EXPECT_EQ(m->Start(Context::Background(), kHost).Message(), "failed to wait for caches to sync");
  // Shutdown has to succeed after a failed Start too, once for each pipeline.
  EXPECT_FALSE(t->Shutdown(Context::Background()));
  EXPECT_FALSE(m->Shutdown(Context::Background()));
}

TEST(FactoryTest, WithoutWaitStartReturnsAtOnceAndTheCacheFillsLater) {
  FakeServerOptions opts;
  opts.start = false;
  FakeServer api(opts);
  api.Put("pods", PodFixture({.name = "web-0", .ip = "10.6.0.1"}));
  Env env(api);
  auto p = env.Traces(Env::Cfg([](Config& c) { c.wait_for_metadata = false; }));
  // With waiting off, Start reports no error even though nothing answers at the server's address
  // yet.
  ASSERT_FALSE(p->Start(Context::Background(), kHost));
  ASSERT_FALSE(api.Start());
  // Each poll sends a fresh batch and looks at the newest one forwarded, because a batch sent
  // before the cache filled stays without the pod's name. No association is configured here, so
  // the pod is found by its k8s.pod.ip attribute.
  auto enriched = [&] {
    ttrace::Traces batch = ttrace::NewTraces();
    batch.ResourceSpans().AppendEmpty().Resource().Attributes().PutStr("k8s.pod.ip", "10.6.0.1");
    (void)p->Consume(Context::Background(), batch);
    return env.traces.back().ResourceSpans().At(0).Resource().Attributes().Get("k8s.pod.name").second;
  };
  EXPECT_TRUE(WaitUntil(enriched, 20s));
  EXPECT_FALSE(p->Shutdown(Context::Background()));
}

TEST(FactoryTest, StartWarnsAboutLegacyLabelsEveryTime) {
  FakeServer api;
  Env env(api);
  // Legacy label keys are emitted while this gate is off, which is what the warning is about.
  ScopedGate legacy(metadata::DontEmitV0K8sConventionsGate(), false);
  auto cfg = Env::Cfg([](Config& c) { c.extract.labels = {{.key = "app"}}; });
  // A new processor in each round shows that the warning is not limited to once per process.
  for (int i = 0; i < 2; ++i) {
    auto p = env.Traces(cfg);
    ASSERT_FALSE(p->Start(Context::Background(), kHost));
    EXPECT_FALSE(p->Shutdown(Context::Background()));
  }
  size_t warnings = 0;
  for (const auto& l : env.core->All()) {
    // A match at position 0 means the message starts with this text; the comparison adds 1 or 0.
    warnings += l.entry.message.rfind("[WARNING] Pod label extraction attributes are being renamed", 0) == 0;
  }
  EXPECT_EQ(warnings, 2u);
}

// Checks the ID and the default state of each gate. The defaults only show while no other test has
// left a gate changed.
TEST(GatesTest, RegisteredWithTheirStages) {
  metadata::RegisterGates();
  struct Case {
    const featuregate::Gate& gate;
    std::string id;
    bool on;
  };
  const std::vector<Case> cases = {
      {metadata::DontEmitV0K8sConventionsGate(), "processor.k8sattributes.DontEmitV0K8sConventions", true},
      {metadata::EmitV1K8sConventionsGate(), "processor.k8sattributes.EmitV1K8sConventions", true},
      {metadata::ShareProcessorBetweenPipelinesGate(), "processor.k8sattributes.ShareProcessorBetweenPipelines", false},
      {metadata::DisableOldFormatMetricsGate(), "processor.k8sattributes.telemetry.disableOldFormatMetrics", true},
      {metadata::EnableNewFormatMetricsGate(), "processor.k8sattributes.telemetry.enableNewFormatMetrics", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gate.ID(), c.id);
    EXPECT_EQ(c.gate.IsEnabled(), c.on) << c.id;
  }
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor
