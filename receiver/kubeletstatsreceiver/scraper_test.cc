#include "receiver/kubeletstatsreceiver/scraper.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/points_testing.h"

namespace quarnel::kubeletstatsreceiver {
namespace {

namespace kt = quarnel::kubelet::kubelettest;
using kubelet::testing::Flatten;
using namespace std::chrono_literals;

struct Rig {
  kt::FakeKubelet kubelet{{.mode = kt::FakeKubelet::Mode::kPlain}};
  kt::NodeShape shape{.pods = 6, .containers_per_pod = 2};
  std::shared_ptr<ObserverCore> observed = std::make_shared<ObserverCore>(Level::Debug);
  metadata::MetricsBuilderConfig mbc = metadata::NewDefaultMetricsBuilderConfig();

  Rig() {
    kubelet.SetSummary(kt::SummaryJSON(shape, {}));
    kubelet.SetPods(kt::PodListJSON(shape));
  }

  std::unique_ptr<KubeletScraper> Scraper(ScraperOptions opts = {}, std::string node = "node-1") {
    quarnel::kubelet::ClientConfig cfg;
    cfg.api_config.auth_type = "none";
    Result<std::unique_ptr<quarnel::kubelet::ClientProvider>> p = quarnel::kubelet::NewClientProvider(
        kubelet.HostPort(), cfg, Logger());
    EXPECT_TRUE(p.ok());
    Result<std::shared_ptr<quarnel::kubelet::Client>> c = (*p)->BuildClient();
    EXPECT_TRUE(c.ok());
    scraper::Settings set;
    set.telemetry.logger = Logger(observed);
    return std::make_unique<KubeletScraper>(kubelet::NewRestClient(*c), set, std::move(opts), mbc, std::move(node));
  }
};

TEST(KubeletScraperTest, PodListOnlyWhenNeeded) {
  Rig s;
  auto plain = s.Scraper();
  scraper::Scraped<tmetric::Metrics> r = plain->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(s.kubelet.Requests(), std::vector<std::string>{"/stats/summary"});
  auto flat = Flatten(r.data);
  EXPECT_EQ(flat.count("pod/web-5"), 1u);
  EXPECT_EQ(flat.count("container/web-5/sidecar-1"), 1u);
  EXPECT_EQ(flat.at("pod/web-5").resource.at("k8s.pod.uid"), kt::PodUID(5));

  s.mbc.metrics.k8s_container_memory_request_utilization.enabled = true;
  auto needs = s.Scraper();
  r = needs->Scrape(Context::Background());
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(s.kubelet.Requests(), (std::vector<std::string>{"/stats/summary", "/stats/summary", "/pods"}));
  EXPECT_DOUBLE_EQ(Flatten(r.data).at("container/web-0/app").points.at("k8s.container.memory_request_utilization"),
                   20000000.0 / 67108864.0);
}

TEST(KubeletScraperTest, FailuresFailOneScrapeOnly) {
  Rig s;
  s.mbc.metrics.k8s_pod_cpu_limit_utilization.enabled = true;  // the pod list is read too
  auto sc = s.Scraper();
  const std::string summary = kt::SummaryJSON(s.shape, {.tick = 1});
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::string log, err;  // the message logged, a part of the scrape's error
  };
  const std::vector<Case> cases = {
      {"kubelet down", [&] { s.kubelet.Stop(); }, "call to /stats/summary endpoint failed", ""},
      {"401",
       [&] {
         s.kubelet.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest&) {
           w.WriteHeader(401);
           (void)w.Write("Unauthorized");
           return true;
         });
       },
       "call to /stats/summary endpoint failed",
       "kubelet request GET " + s.kubelet.URL() +
           "/stats/summary failed - \"401 Unauthorized\", response: "
           "\"Unauthorized\""},
      {"500 on the pod list",
       [&] {
         s.kubelet.SetIntercept([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
           if (r.path != "/pods") return false;
           w.WriteHeader(500);
           (void)w.Write("boom");
           return true;
         });
       },
       "call to /pods endpoint failed",
       "kubelet request GET " + s.kubelet.URL() + "/pods failed - \"500 Internal Server Error\", response: \"boom\""},
      {"truncated summary", [&] { s.kubelet.SetSummary(summary.substr(0, summary.size() - 40)); },
       "call to /stats/summary endpoint failed", "invalid summary: "},
      {"garbage summary", [&] { s.kubelet.SetSummary("\x01garbage"); }, "call to /stats/summary endpoint failed",
       "invalid summary: "},
      {"garbage pod list", [&] { s.kubelet.SetPods("{{{"); }, "call to /pods endpoint failed", "invalid pod list: "},
      {"slow kubelet",
       [&] {
         s.kubelet.SetIntercept([](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
           r.ctx.Sleep(1500ms);
           return true;
         });
       },
       "call to /stats/summary endpoint failed", "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.break_it();
    const size_t logged = s.observed->WithMessage(c.log).size();
    auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
    scraper::Scraped<tmetric::Metrics> bad = sc->Scrape(ctx);
    cancel();
    ASSERT_TRUE(bad.err);
    EXPECT_NE(bad.err.Message().find(c.err), std::string::npos) << bad.err.Message();
    EXPECT_EQ(bad.data.ResourceMetrics().Len(), 0);
    EXPECT_EQ(s.observed->WithMessage(c.log).size(), logged + 1);
    // Mended, the next scrape works.
    s.kubelet.SetIntercept(nullptr);
    s.kubelet.SetSummary(summary);
    s.kubelet.SetPods(kt::PodListJSON(s.shape));
    if (c.name == "kubelet down") {
      ASSERT_FALSE(s.kubelet.Start());
    }
    scraper::Scraped<tmetric::Metrics> good = sc->Scrape(Context::Background());
    ASSERT_FALSE(good.err) << good.err.Message();
    EXPECT_EQ(Flatten(good.data).count("pod/web-0"), 1u);
  }
}

// A scraper given an emit function hands a summary on in parts of a few
// pods; the parts and what the scrape returns carry exactly the entries,
// attributes and points of the same scrape returned whole, first scrape and
// next (CPU usage) alike; a summary bad in its last pod hands nothing on.
TEST(KubeletScraperTest, InPartsCarriesWhatTheWholeBatchCarries) {
  Rig s;
  s.shape.pods = 5;
  s.kubelet.SetPods(kt::PodListJSON(s.shape));
  ScraperOptions opts;
  opts.extra_metadata_labels = {"container.id", "k8s.volume.type"};
  opts.accumulator.volume = true;
  s.mbc.metrics.k8s_container_cpu_limit_utilization.enabled = true;  // the containers' limits read too
  auto whole = s.Scraper(opts);
  auto parted = s.Scraper(opts);
  std::vector<tmetric::Metrics> parts;
  parted->SetEmit([&](const Context&, tmetric::Metrics m) {
    parts.push_back(std::move(m));
    return Error{};
  });
  parted->SetPartsForTesting(2, 0);
  for (int64_t tick : {0, 1}) {
    SCOPED_TRACE(tick);
    const std::string summary = kt::SummaryJSON(s.shape, {.tick = tick});
    s.kubelet.SetSummary(summary);
    parts.clear();
    scraper::Scraped<tmetric::Metrics> w = whole->Scrape(Context::Background());
    scraper::Scraped<tmetric::Metrics> p = parted->Scrape(Context::Background());
    ASSERT_FALSE(w.err) << w.err.Message();
    ASSERT_FALSE(p.err) << p.err.Message();
    // Pods 1-2, 3-4; pod 5 in the batch returned.
    ASSERT_EQ(parts.size(), 2u);
    tmetric::Metrics joined = tmetric::NewMetrics();
    for (tmetric::Metrics& part : parts) {
      size_t pods = 0;
      for (const auto& [name, e] : Flatten(part)) pods += name.rfind("pod/", 0) == 0 ? 1 : 0;
      EXPECT_EQ(pods, 2u);
      part.ResourceMetrics().MoveAndAppendTo(joined.ResourceMetrics());
    }
    EXPECT_EQ(Flatten(p.data).count("pod/web-4"), 1u);
    p.data.ResourceMetrics().MoveAndAppendTo(joined.ResourceMetrics());
    const auto got = Flatten(joined), want = Flatten(w.data);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, e] : want) {
      SCOPED_TRACE(name);
      ASSERT_EQ(got.count(name), 1u);
      const auto& g = got.at(name);
      EXPECT_EQ(g.resource, e.resource);
      EXPECT_EQ(g.points, e.points);
      // A volume's points start at their scrape's time.
      if (name.rfind("volume/", 0) != 0) {
        EXPECT_EQ(g.start_times, e.start_times);
      } else {
        EXPECT_EQ(g.start_times.size(), e.start_times.size());
      }
      EXPECT_EQ(g.metric_order, e.metric_order);
      EXPECT_EQ(g.scope_name, e.scope_name);
    }
    EXPECT_EQ(want.at("container/web-0/app").resource.at("container.id"), kt::ContainerHexID(0, 0));
    if (tick == 1) {
      EXPECT_EQ(want.at("pod/web-0").points.count("k8s.pod.cpu.usage"), 1u);
    }
  }

  std::string broken = kt::SummaryJSON(s.shape, {.tick = 2});
  broken.insert(broken.rfind("{\"podRef\"") + 1, "\"x\":01,");  // a number with a leading zero
  s.kubelet.SetSummary(broken);
  parts.clear();
  scraper::Scraped<tmetric::Metrics> bad = parted->Scrape(Context::Background());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message().rfind("invalid summary: ", 0), 0u) << bad.err.Message();
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(bad.data.ResourceMetrics().Len(), 0);
}

// A summary found bad only in its last pod, after the pods before it were
// turned into metrics: the scrape fails with nothing kept, neither points
// for the next batch nor CPU samples, so the next scrape reads usage
// against the scrape before the failure, as a scraper that never saw it.
TEST(KubeletScraperTest, SummaryBadInItsLastPodLeavesNothingBehind) {
  Rig s;
  auto sc = s.Scraper();
  auto control = s.Scraper();
  const std::string next = kt::SummaryJSON(s.shape, {.tick = 1});
  std::string broken = next;
  broken.insert(broken.rfind("{\"podRef\"") + 1, "\"x\":01,");  // a number with a leading zero
  ASSERT_FALSE(sc->Scrape(Context::Background()).err);
  ASSERT_FALSE(control->Scrape(Context::Background()).err);

  s.kubelet.SetSummary(broken);
  scraper::Scraped<tmetric::Metrics> bad = sc->Scrape(Context::Background());
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message().rfind("invalid summary: ", 0), 0u) << bad.err.Message();
  EXPECT_EQ(bad.data.ResourceMetrics().Len(), 0);

  s.kubelet.SetSummary(next);
  scraper::Scraped<tmetric::Metrics> got = sc->Scrape(Context::Background());
  scraper::Scraped<tmetric::Metrics> want = control->Scrape(Context::Background());
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_FALSE(want.err) << want.err.Message();
  const auto g = Flatten(got.data), w = Flatten(want.data);
  ASSERT_EQ(g.size(), w.size());
  size_t usages = 0;
  for (const auto& [name, entry] : w) {
    SCOPED_TRACE(name);
    ASSERT_EQ(g.count(name), 1u);
    EXPECT_EQ(g.at(name).points.size(), entry.points.size());
    for (const auto& [key, v] : entry.points) {
      if (key.find(".cpu.usage") == std::string::npos) continue;
      ++usages;
      ASSERT_EQ(g.at(name).points.count(key), 1u) << key;
      EXPECT_DOUBLE_EQ(g.at(name).points.at(key), v) << key;
    }
  }
  EXPECT_GT(usages, 0u);
  EXPECT_DOUBLE_EQ(g.at("pod/web-0").points.at("k8s.pod.cpu.usage"), 2.5);
}

TEST(KubeletScraperTest, VolumeClaimsFromTheAPIServer) {
  Rig s;
  k8sclient::k8stest::FakeServer api;
  api.Put(
      "persistentvolumeclaims",
      R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data-4","namespace":"shop"},"spec":{"volumeName":"pv-4"}})");
  api.Put(
      "persistentvolumes",
      R"({"apiVersion":"v1","kind":"PersistentVolume","metadata":{"name":"pv-4"},"spec":{"awsElasticBlockStore":{"volumeID":"vol-9","fsType":"ext4","partition":1}}})");
  api.Put(
      "persistentvolumeclaims",
      R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data-10","namespace":"shop"},"spec":{}})");
  s.mbc.resource_attributes.aws_volume_id.enabled = true;
  s.shape.pods = 11;  // pods 4 and 10 have claims; data-10 is not bound
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {}));
  s.kubelet.SetPods(kt::PodListJSON(s.shape));
  auto sc = s.Scraper({.extra_metadata_labels = {"k8s.volume.type"},
                       .accumulator = {.container = false, .pod = false, .node = false, .volume = true},
                       .k8s_api_client = k8sclient::k8stest::MustClient(api.Config())});
  auto claim_reads = [&] {
    int n = 0;
    for (const std::string& t : api.Requests()) n += t.find("persistentvolumeclaims/data-4") != std::string::npos;
    return n;
  };
  for (int i = 0; i < 2; ++i) {
    scraper::Scraped<tmetric::Metrics> r = sc->Scrape(Context::Background());
    ASSERT_FALSE(r.err) << r.err.Message();
    auto flat = Flatten(r.data);
    const auto& claim = flat.at("volume/web-4/vol-persistentVolumeClaim").resource;
    EXPECT_EQ(claim.at("k8s.volume.type"), "awsElasticBlockStore");
    EXPECT_EQ(claim.at("aws.volume.id"), "vol-9");
    EXPECT_EQ(claim.at("k8s.persistentvolumeclaim.name"), "data-4");
    EXPECT_EQ(flat.count("volume/web-10/vol-persistentVolumeClaim"), 0u);
    EXPECT_EQ(flat.count("volume/web-10/kube-api-access"), 1u);
  }
  EXPECT_EQ(claim_reads(), 1);
  auto unbound = s.observed->WithMessage("Failed to gather additional volume metadata. Skipping metric collection.");
  ASSERT_EQ(unbound.size(), 2u);
  EXPECT_EQ(unbound[0].Find("error")->AsString(),
            "failed to set extra labels from metadata: failed to set labels from volume claim: "
            "PersistentVolumeClaim data-10 does not have a volume name");
  EXPECT_EQ(sc->CachedVolumeSources(), 1u);
  // The pod leaves: its volume's source is forgotten; back, it is read again.
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {.skip_pod = 4}));
  ASSERT_FALSE(sc->Scrape(Context::Background()).err);
  EXPECT_EQ(sc->CachedVolumeSources(), 0u);
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {}));
  ASSERT_FALSE(sc->Scrape(Context::Background()).err);
  EXPECT_EQ(claim_reads(), 2);
  // A slow API server: the claim's read ends with the scrape's context.
  api.SetIntercept([](nethttp::ResponseWriter&, nethttp::ServerRequest& r) {
    r.ctx.Sleep(1500ms);
    return true;
  });
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {.skip_pod = 4}));
  ASSERT_FALSE(sc->Scrape(Context::Background()).err);
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {}));
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  scraper::Scraped<tmetric::Metrics> r = sc->Scrape(ctx);
  cancel();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(Flatten(r.data).count("volume/web-4/vol-persistentVolumeClaim"), 0u);
  std::string why;
  for (const ObserverCore::Logged& l :
       s.observed->WithMessage("Failed to gather additional volume metadata. Skipping metric collection.")) {
    if (l.Find("pod")->AsString() == "web-4") why = l.Find("error")->AsString();
  }
  EXPECT_NE(why.find("context deadline exceeded"), std::string::npos) << why;
}

TEST(KubeletScraperTest, NodeCapacityFromTheWatch) {
  Rig s;
  k8sclient::k8stest::FakeServer api;
  api.Put(
      "nodes",
      R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-1"},"status":{"capacity":{"cpu":"3500m","memory":"8Gi"}}})");
  api.Put(
      "nodes",
      R"({"apiVersion":"v1","kind":"Node","metadata":{"name":"node-2"},"status":{"capacity":{"cpu":"64","memory":"1Ti"}}})");
  s.mbc.metrics.k8s_pod_cpu_node_utilization.enabled = true;
  auto sc = s.Scraper({.k8s_api_client = k8sclient::k8stest::MustClient(api.Config())});
  // Before the node is known: usage, no utilisation.
  ASSERT_FALSE(sc->Scrape(Context::Background()).err);
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {.tick = 1}));
  scraper::Scraped<tmetric::Metrics> before = sc->Scrape(Context::Background());
  EXPECT_EQ(Flatten(before.data).at("pod/web-0").points.count("k8s.pod.cpu.node.utilization"), 0u);
  EXPECT_EQ(Flatten(before.data).at("pod/web-0").points.count("k8s.pod.cpu.usage"), 1u);
  ASSERT_FALSE(sc->Start());
  for (int i = 0; i < 500 && sc->Node().cpu == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_DOUBLE_EQ(sc->Node().cpu, 3.5);
  EXPECT_DOUBLE_EQ(sc->Node().memory, 8.0 * 1024 * 1024 * 1024);
  s.kubelet.SetSummary(kt::SummaryJSON(s.shape, {.tick = 2}));
  scraper::Scraped<tmetric::Metrics> after = sc->Scrape(Context::Background());
  EXPECT_DOUBLE_EQ(Flatten(after.data).at("pod/web-0").points.at("k8s.pod.cpu.node.utilization"), 2.5 / 3.5);
  EXPECT_FALSE(sc->Shutdown());
  EXPECT_FALSE(sc->Shutdown());
  EXPECT_FALSE(s.Scraper()->Shutdown());  // never started
}

}  // namespace
}  // namespace quarnel::kubeletstatsreceiver
