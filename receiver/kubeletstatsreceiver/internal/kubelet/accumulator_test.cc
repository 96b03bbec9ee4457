/*
 * Feeds fake kubelet summaries through SummaryDecoder and MetricsData and checks the resource
 * entries that come out, flattened into a map from an entity name such as pod/web-0 to its points.
 * Runner keeps the builders and the CPUUsageCalculator from one scrape to the next, so the order
 * of Scrape calls within a test matters: a scrape-based usage needs a sample from the scrape
 * before. One test drives the calculator directly with its own keys and times, and the last one
 * checks the pod metadata lookups without any summary.
 */
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/points_testing.h"
#include "scraper/scraper.h"

namespace quarnel::kubeletstatsreceiver::kubelet {
namespace {

namespace kt = quarnel::kubelet::kubelettest;
using testing::Entry;
using testing::Flatten;

// Start time the fake summary gives the node, in nanoseconds; the other start times checked below
// are offsets from it. The LL keeps the product in 64 bits even where long has 32.
constexpr int64_t kEpochNanos = 1767225600LL * 1000000000;

// State of one receiver across the scrapes of a test. Changes to mbc have to come before the first
// Scrape, which is when the builders are made from it.
struct Runner {
  metadata::MetricsBuilderConfig mbc = metadata::NewDefaultMetricsBuilderConfig();
  std::shared_ptr<ObserverCore> observed = std::make_shared<ObserverCore>(Level::Debug);
  std::unique_ptr<MetricsBuilders> mbs;
  CPUUsageCalculator calc;
  SummaryDecoder decoder;
  // Read again by each Scrape, for the summary and the pod list alike. Changing it between scrapes
  // adds or removes pods in both, so a pod that is in the summary but not in a fetched list needs
  // a hand-made Metadata.
  kt::NodeShape shape{.pods = 6, .containers_per_pod = 2};

  // The defaults ask for no metadata at all: no extra labels, no pod list, no setter, and an empty
  // node capacity, which counts as not known.
  std::map<std::string, Entry> Scrape(const kt::SampleOptions& s, const AccumulatorOptions& opts = {},
                                      std::vector<std::string> labels = {}, bool with_pods = false,
                                      NodeCapacity cap = {}, PVCLabelsSetter setter = {}) {
    if (mbs == nullptr) {
      scraper::Settings set;
      set.telemetry.logger = Logger(observed);
      mbs = std::make_unique<MetricsBuilders>(
          MetricsBuilders{metadata::MetricsBuilder(mbc, set), metadata::MetricsBuilder(mbc, set),
                          metadata::MetricsBuilder(mbc, set), metadata::MetricsBuilder(mbc, set)});
    }
    Result<Summary> summary = decoder.Decode(kt::SummaryJSON(shape, s));
    EXPECT_TRUE(summary.ok());
    std::optional<PodList> pods;
    // Without with_pods the optional stays empty, meaning that no list was fetched. That differs
    // from a fetched list that lacks a pod: a label that needs the list gives a different error in
    // each case.
    if (with_pods) pods = *DecodePodList(kt::PodListJSON(shape));
    Metadata meta(labels, std::move(pods), cap, std::move(setter));
    // A new batch per scrape, so the returned map shows only what this scrape recorded; an entity
    // that was skipped is missing from it rather than left over from before.
    tmetric::Metrics out = tmetric::NewMetrics();
    MetricsData(Logger(observed), *summary, meta, opts, *mbs, calc, out);
    return Flatten(out);
  }
};

// A missing entity or point is recorded as a non-fatal failure that names it, and -1 is returned
// so that the rest of the test still runs instead of dereferencing end().
double Point(const std::map<std::string, Entry>& e, const std::string& entity, const std::string& key) {
  auto it = e.find(entity);
  if (it == e.end()) {
    ADD_FAILURE() << "no entity " << entity;
    return -1;
  }
  auto p = it->second.points.find(key);
  if (p == it->second.points.end()) {
    ADD_FAILURE() << "no point " << key << " on " << entity;
    return -1;
  }
  return p->second;
}

// False for a missing entity as well as for a missing point. A check that a point is absent
// therefore proves little unless another check shows that the entity itself is there.
bool Has(const std::map<std::string, Entry>& e, const std::string& entity, const std::string& key) {
  auto it = e.find(entity);
  return it != e.end() && it->second.points.count(key) > 0;
}

TEST(KubeletAccumulatorTest, ScrapeBasedCPUUsage) {
  // With the gate off, usage would come from the kubelet's figure even on the first scrape, and
  // none of the sampling below would be exercised.
  ASSERT_TRUE(metadata::CPUUsageScrapeBasedGate().IsEnabled());
  Runner r;
  // First scrape: CPU time, no usage anywhere.
  auto first = r.Scrape({.tick = 0});
  for (const auto& [name, e] : first) {
    for (const auto& [key, v] : e.points) EXPECT_EQ(key.find(".cpu.usage"), std::string::npos) << name << " " << key;
  }
  EXPECT_DOUBLE_EQ(Point(first, "pod/web-0", "k8s.pod.cpu.time"), 20);
  EXPECT_DOUBLE_EQ(Point(first, "container/web-0/app", "container.cpu.time"), 10);
  // 10 s of kubelet time later, 25 more CPU seconds for web-0.
  auto second = r.Scrape({.tick = 1});
  // 20 CPU seconds at tick 0 and 45 at tick 1 give 25 / 10 s = 2.5 cores. Its container app goes
  // from 10 to 22.5, so 12.5 / 10 s = 1.25.
  EXPECT_DOUBLE_EQ(Point(second, "pod/web-0", "k8s.pod.cpu.usage"), 2.5);
  EXPECT_DOUBLE_EQ(Point(second, "pod/web-1", "k8s.pod.cpu.usage"), 2.0);
  EXPECT_DOUBLE_EQ(Point(second, "container/web-0/app", "container.cpu.usage"), 1.25);
  EXPECT_DOUBLE_EQ(Point(second, "node", "k8s.node.cpu.usage"), 4);
  EXPECT_DOUBLE_EQ(Point(second, "container/web-0/app", "container.cpu.time"), 22.5);
  // web-1 misses one scrape: no usage when it comes back.
  auto missing = r.Scrape({.tick = 2, .skip_pod = 1});
  EXPECT_EQ(missing.count("pod/web-1"), 0u);
  auto back = r.Scrape({.tick = 3});
  EXPECT_TRUE(Has(back, "pod/web-1", "k8s.pod.cpu.time"));
  // The sample from tick 1 was dropped when tick 2 ended without web-1. Had it been kept, the
  // result would be an average over 20 s that hides the gap. The cpu.time check above shows that
  // the pod is back.
  EXPECT_FALSE(Has(back, "pod/web-1", "k8s.pod.cpu.usage"));
  EXPECT_DOUBLE_EQ(Point(back, "pod/web-0", "k8s.pod.cpu.usage"), 2.5);
  // Counters reset: no usage that scrape; the next one counts from the new values.
  auto reset = r.Scrape({.tick = 4, .cpu_reset = true});
  // A counter lower than its previous sample gives no usage rather than a negative one.
  EXPECT_FALSE(Has(reset, "pod/web-0", "k8s.pod.cpu.usage"));
  EXPECT_FALSE(Has(reset, "container/web-0/app", "container.cpu.usage"));
  auto after = r.Scrape({.tick = 5});
  // 12.5 cores over 10 s are 125 CPU seconds, counted from the sample taken at the reset. The
  // lower value has to replace the old sample even though it produced no usage itself.
  EXPECT_DOUBLE_EQ(Point(after, "pod/web-0", "k8s.pod.cpu.usage"), 12.5);
  // Samples are kept for the entities of the last scrape only: the node, its 3 system containers, 6 pods and
  // their 12 containers.
  EXPECT_EQ(r.calc.Size(), 22u);
}

// Each key's usage comes from its own previous sample, whatever the order
// of the keys from one scrape to the next (entities come and go, pods move).
TEST(KubeletAccumulatorTest, CPUUsageFollowsKeysNotOrder) {
  struct Step {
    std::vector<std::string> keys;       // in the order the scrape asks
    std::map<std::string, double> want;  // usage per key; absent: none
  };
  // Key k at step t has used (t + 1) * rate(k) CPU seconds by second 10 * t.
  auto rate = [](const std::string& k) { return static_cast<double>(k.size()); };
  // A key's rate is its length, so it gains that many CPU seconds per 10 s: "bb" comes to 0.2
  // cores. Matching by position would show at once: in the second step "ccc" stands where "a"
  // stood, and (6 - 1) / 10 would give 0.5 instead of 0.3. "dddd" is new in the second step and
  // "bb" returns after a gap in the last, so neither has a usage there.
  const std::vector<Step> steps = {
      {{"a", "bb", "ccc"}, {}},
      {{"ccc", "a", "bb", "dddd"}, {{"a", 0.1}, {"bb", 0.2}, {"ccc", 0.3}}},
      {{"a", "dddd", "ccc"}, {{"a", 0.1}, {"dddd", 0.4}, {"ccc", 0.3}}},
      {{"bb", "a", "ccc", "dddd", "ccc"}, {{"a", 0.1}, {"ccc", 0.3}, {"dddd", 0.4}}},
  };
  CPUUsageCalculator calc;
  for (size_t t = 0; t < steps.size(); ++t) {
    SCOPED_TRACE(t);
    calc.StartScrape();
    std::map<std::string, double> got;
    std::set<std::string> asked;
    for (const std::string& k : steps[t].keys) {
      // A key asked twice in one scrape: its second sample is the first's, no time elapsed.
      const bool again = !asked.insert(k).second;
      std::optional<double> u = calc.CalculateUsage(k, static_cast<int64_t>(10 * t) * 1000000000,
                                                    static_cast<double>(t + 1) * rate(k));
      if (again) {
        EXPECT_FALSE(u) << k;
      } else if (u) {
        got[k] = *u;
      }
    }
    calc.EndScrape();
    // Comparing the sizes catches a usage reported for a key that should have none, which the loop
    // below would not visit. A wanted key that is missing reads as 0 from got[k] and fails there.
    ASSERT_EQ(got.size(), steps[t].want.size());
    for (const auto& [k, v] : steps[t].want) EXPECT_DOUBLE_EQ(got[k], v) << k;
    // Keys left out of this step must be gone, and a key asked twice counts once: five requests in
    // the last step leave four samples.
    EXPECT_EQ(calc.Size(), asked.size());
  }
}

TEST(KubeletAccumulatorTest, KubeletUsageWithoutTheGate) {
  (void)metadata::CPUUsageScrapeBasedGate();  // registered
  // Held in an optional so that reset() can end the override right after the scrape, before the
  // checks, instead of at the end of the test.
  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace(metadata::kCPUUsageScrapeBasedGateID, false);
  Runner r;
  // One scrape is enough: a usage on the first one can only be the kubelet's own figure, as the
  // calculator would have no earlier sample.
  auto first = r.Scrape({.tick = 0});
  scoped_gate.reset();
  // usageNanoCores of web-4 is 500000000, of its containers 250000000.
  EXPECT_DOUBLE_EQ(Point(first, "pod/web-4", "k8s.pod.cpu.usage"), 0.5);
  EXPECT_DOUBLE_EQ(Point(first, "container/web-4/app", "container.cpu.usage"), 0.25);
  // The calculator was not asked for any key, so no samples pile up while the gate is off.
  EXPECT_EQ(r.calc.Size(), 0u);
}

TEST(KubeletAccumulatorTest, Utilisations) {
  Runner r;
  metadata::MetricsConfig& m = r.mbc.metrics;
  // Enabled through the reference into r.mbc before any Scrape; once the builders exist it would
  // be too late.
  for (auto* c :
       {&m.k8s_pod_cpu_limit_utilization, &m.k8s_pod_cpu_request_utilization, &m.k8s_container_cpu_limit_utilization,
        &m.k8s_pod_memory_limit_utilization, &m.k8s_container_memory_limit_utilization, &m.k8s_pod_cpu_node_utilization,
        &m.k8s_pod_memory_node_utilization}) {
    c->enabled = true;
  }
  (void)r.Scrape({.tick = 0}, {}, {}, true);
  // The second scrape is the first with a CPU usage, which the CPU ratios need as their numerator.
  // No capacity is passed here, so the ratios to the node have no denominator.
  auto unknown_node = r.Scrape({.tick = 1}, {}, {}, true);
  // Two containers of 500m limit and 250m request each: web-0 (2.5 cores) uses 2.5 of its limit.
  EXPECT_DOUBLE_EQ(Point(unknown_node, "pod/web-0", "k8s.pod.cpu_limit_utilization"), 2.5);
  // 2.5 cores over requests of 2 * 0.25 = 0.5 cores give 5. Ratios are not capped at 1.
  EXPECT_DOUBLE_EQ(Point(unknown_node, "pod/web-0", "k8s.pod.cpu_request_utilization"), 5);
  EXPECT_DOUBLE_EQ(Point(unknown_node, "container/web-0/app", "k8s.container.cpu_limit_utilization"), 2.5);
  EXPECT_DOUBLE_EQ(Point(unknown_node, "pod/web-0", "k8s.pod.memory_limit_utilization"),
                   40000000.0 / (2 * 134217728.0));
  EXPECT_DOUBLE_EQ(Point(unknown_node, "container/web-0/sidecar-1", "k8s.container.memory_limit_utilization"),
                   20000001.0 / 134217728.0);
  // web-2's sidecar sets no limit: no pod limit utilisation, the request one stays.
  EXPECT_FALSE(Has(unknown_node, "pod/web-2", "k8s.pod.cpu_limit_utilization"));
  EXPECT_FALSE(Has(unknown_node, "container/web-2/sidecar-1", "k8s.container.cpu_limit_utilization"));
  EXPECT_TRUE(Has(unknown_node, "container/web-2/app", "k8s.container.cpu_limit_utilization"));
  EXPECT_TRUE(Has(unknown_node, "pod/web-2", "k8s.pod.cpu_request_utilization"));
  // Node capacity not known yet: no node utilisation.
  EXPECT_FALSE(Has(unknown_node, "pod/web-0", "k8s.pod.cpu.node.utilization"));
  EXPECT_FALSE(Has(unknown_node, "pod/web-0", "k8s.pod.memory.node.utilization"));
  // Only the capacity is new: tick 2 adds the same CPU time as tick 1, so the usage is still 2.5
  // cores, and 2.5 / 4 = 0.625 of the node.
  auto known = r.Scrape({.tick = 2}, {}, {}, true, {.cpu = 4, .memory = 8e9});
  EXPECT_DOUBLE_EQ(Point(known, "pod/web-0", "k8s.pod.cpu.node.utilization"), 2.5 / 4);
  EXPECT_DOUBLE_EQ(Point(known, "pod/web-0", "k8s.pod.memory.node.utilization"), 40000000 / 8e9);
}

TEST(KubeletAccumulatorTest, EntitiesAndTheirPoints) {
  Runner r;
  metadata::MetricsConfig& m = r.mbc.metrics;
  for (auto* c : {&m.k8s_node_system_container_cpu_time, &m.k8s_node_system_container_memory_usage,
                  &m.k8s_pod_volume_usage, &m.k8s_node_uptime, &m.k8s_node_pid_limit}) {
    c->enabled = true;
  }
  m.k8s_container_ephemeral_storage_usage.enabled = true;
  // present and absent hold pairs of entity and point key, the key being the metric name with its
  // attributes in braces. An empty present list means that the scrape must yield no entity at all.
  struct Case {
    std::string name;
    AccumulatorOptions opts;
    std::vector<std::pair<std::string, std::string>> present, absent;
  };
  const std::vector<Case> cases = {
      {"default groups, default interface",
       {},
       {{"node", "k8s.node.network.io{direction=receive,interface=eth0}"},
        {"node", "k8s.node.pid.limit"},
        {"node", "k8s.node.memory.working_set"},
        {"system/kubelet", "k8s.node.system_container.cpu.time"},
        {"system/pods", "k8s.node.system_container.memory.usage"},
        {"pod/web-0", "k8s.pod.network.errors{direction=transmit,interface=eth0}"},
        {"pod/web-0", "k8s.pod.filesystem.usage"},
        {"container/web-0/app", "k8s.container.ephemeral_storage.usage{fs.type=rootfs}"},
        {"container/web-0/app", "k8s.container.ephemeral_storage.usage{fs.type=logs}"},
        {"container/web-0/app", "container.filesystem.available"}},
       {{"pod/web-0", "k8s.pod.network.io{direction=receive,interface=eth1}"},
        {"volume/web-0/vol-configMap", "k8s.volume.available"}}},
      {"volumes and every pod interface",
       {.container = false, .pod = true, .node = false, .volume = true, .pod_all_interfaces = true},
       {{"pod/web-0", "k8s.pod.network.io{direction=receive,interface=eth0}"},
        {"pod/web-0", "k8s.pod.network.io{direction=transmit,interface=eth1}"},
        {"pod/web-0", "k8s.pod.network.errors{direction=receive,interface=eth1}"},
        {"volume/web-0/vol-configMap", "k8s.volume.available"},
        {"volume/web-0/vol-configMap", "k8s.pod.volume.usage"},
        {"volume/web-0/kube-api-access", "k8s.volume.inodes.used"}},
       {{"node", "k8s.node.cpu.time"}, {"container/web-0/app", "container.cpu.time"}}},
      {"no group", {.container = false, .pod = false, .node = false}, {}, {{"node", "k8s.node.cpu.time"}}},
  };
  // The cases share one Runner and all scrape tick 0. No time passes between them, so no CPU usage
  // can appear and the cases ask only for other points.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Scrape({.tick = 0}, c.opts);
    for (const auto& [entity, key] : c.present) EXPECT_TRUE(Has(got, entity, key)) << entity << " " << key;
    for (const auto& [entity, key] : c.absent) EXPECT_FALSE(Has(got, entity, key)) << entity << " " << key;
    if (c.present.empty()) {
      EXPECT_TRUE(got.empty());
    }
  }
  auto got = r.Scrape({.tick = 0});
  // The two file systems report different sizes, 1001 and 301, so swapping the fs.type values
  // would fail here.
  EXPECT_DOUBLE_EQ(Point(got, "container/web-0/sidecar-1", "k8s.container.ephemeral_storage.usage{fs.type=rootfs}"),
                   1001);
  EXPECT_DOUBLE_EQ(Point(got, "container/web-0/sidecar-1", "k8s.container.ephemeral_storage.usage{fs.type=logs}"), 301);
  EXPECT_DOUBLE_EQ(Point(got, "node", "k8s.node.memory.working_set"), 2000000000);
  // Whole seconds from the node's start to the scrape.
  const int64_t since_start = (std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               kEpochNanos) /
                              1000000000;
  // Uptime is measured against the real clock, not the fake's tick, so the expected value is
  // worked out at run time. The tolerance of 2 s covers rounding and the time between the scrape
  // and this reading.
  EXPECT_NEAR(Point(got, "node", "k8s.node.uptime"), static_cast<double>(since_start), 2);
  // Each entity keeps its own start time: the node's, each system container's, each pod's.
  EXPECT_EQ(got.at("node").start_times, std::set<uint64_t>{static_cast<uint64_t>(kEpochNanos)});
  EXPECT_EQ(got.at("system/runtime").start_times, std::set<uint64_t>{static_cast<uint64_t>(kEpochNanos + 1000000000)});
  EXPECT_EQ(got.at("pod/web-3").start_times,
            std::set<uint64_t>{static_cast<uint64_t>(kEpochNanos + 63LL * 1000000000)});
  EXPECT_EQ(got.at("system/kubelet").resource.at("k8s.node.name"), "node-1");
  // Metrics within an entity in the table's order.
  const std::vector<std::string>& order = got.at("node").metric_order;
  // Sorted metric names stand for the table's order here, so a metric recorded out of turn is
  // noticed.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << order.front();
  auto vol = r.Scrape({.tick = 0}, {.volume = true});
  // Usage agrees with the two values below: capacity 10000 less available 7000 leaves 3000.
  EXPECT_DOUBLE_EQ(Point(vol, "volume/web-0/vol-configMap", "k8s.pod.volume.usage"), 3000);
  EXPECT_DOUBLE_EQ(Point(vol, "volume/web-0/vol-configMap", "k8s.volume.capacity"), 10000);
  EXPECT_DOUBLE_EQ(Point(vol, "volume/web-0/vol-configMap", "k8s.volume.available"), 7000);
  EXPECT_EQ(vol.at("volume/web-0/vol-configMap").resource.at("k8s.volume.name"), "vol-configMap");
}

TEST(KubeletAccumulatorTest, ExtraMetadataLabels) {
  Runner r;
  int setter_calls = 0;
  // Stands in for the lookup of the volume behind a claim. The key is the pod's UID and the volume
  // name joined by a slash. The counter is captured by reference, so calls made through copies of
  // the function are still counted.
  PVCLabelsSetter setter = [&](metadata::ResourceBuilder& rb, const std::string& key, const std::string& claim,
                               const std::string& ns) -> Error {
    ++setter_calls;
    EXPECT_EQ(key, kt::PodUID(4) + "/vol-persistentVolumeClaim");
    EXPECT_EQ(ns, "shop");
    if (claim == "data-4") {
      SetPersistentVolumeLabels(rb, {.kind = VolumeSource::Kind::kLocal});
      return {};
    }
    return Error::New("not bound");
  };
  auto got = r.Scrape({.tick = 0}, {.volume = true}, {"container.id", "k8s.volume.type"}, true, {}, setter);
  EXPECT_EQ(got.at("container/web-3/sidecar-1").resource.at("container.id"), kt::ContainerHexID(3, 1));
  EXPECT_EQ(got.at("volume/web-0/vol-configMap").resource.at("k8s.volume.type"), "configMap");
  EXPECT_EQ(got.at("volume/web-3/vol-hostPath").resource.at("k8s.volume.type"), "hostPath");
  const Entry& claim = got.at("volume/web-4/vol-persistentVolumeClaim");
  // The type is that of the volume behind the claim, as set by the setter, not the claim itself;
  // the claim's name stays on the resource beside it.
  EXPECT_EQ(claim.resource.at("k8s.volume.type"), "local");
  EXPECT_EQ(claim.resource.at("k8s.persistentvolumeclaim.name"), "data-4");
  // Of the six pods' volumes only the one backed by a claim needs the setter; the others get their
  // type from the pod list.
  EXPECT_EQ(setter_calls, 1);
  // A volume can go without a type label and still be emitted: at() would throw if the entity were
  // missing.
  EXPECT_EQ(got.at("volume/web-0/kube-api-access").resource.count("k8s.volume.type"), 0u);

  // Pods of the summary that the pod list does not have yet: their containers are skipped.
  r.shape.pods = 7;
  // No pod list is passed at all, so every container fails its container.id lookup, while the pod
  // entry, which does not need that label, is still emitted.
  auto partial = r.Scrape({.tick = 1}, {}, {"container.id"}, false);
  EXPECT_EQ(partial.count("container/web-0/app"), 0u);
  EXPECT_EQ(partial.count("pod/web-0"), 1u);
  std::vector<ObserverCore::Logged> warned = r.observed->WithMessage("failed to fetch container metrics");
  ASSERT_FALSE(warned.empty());
  // The observer holds the warnings of all scrapes so far, so the last one is taken.
  EXPECT_EQ(warned.back().Find("error")->AsString(),
            "failed to set extra labels from metadata: pods metadata were not fetched");
  r.shape.pods = 6;
  // Skipping lasts for one scrape only: with a list again, the containers are back on the next
  // one.
  auto listed = r.Scrape({.tick = 2}, {}, {"container.id"}, true);
  EXPECT_EQ(listed.count("container/web-5/app"), 1u);
  r.shape.pods = 7;
  r.observed = std::make_shared<ObserverCore>(Level::Debug);
  {
    // Done by hand because Scrape builds both inputs from one shape, while here the summary has
    // seven pods and the list six. The builders made by the earlier scrapes are reused, so this
    // block cannot run first.
    Result<Summary> s = r.decoder.Decode(kt::SummaryJSON(r.shape, {.tick = 3}));
    ASSERT_TRUE(s.ok());
    kt::NodeShape six{.pods = 6, .containers_per_pod = 2};
    Metadata meta({"container.id", "k8s.volume.type"}, *DecodePodList(kt::PodListJSON(six)), {}, {});
    tmetric::Metrics out = tmetric::NewMetrics();
    MetricsData(Logger(r.observed), *s, meta, {.volume = true}, *r.mbs, r.calc, out);
    auto flat = Flatten(out);
    EXPECT_EQ(flat.count("container/web-6/app"), 0u);
    EXPECT_EQ(flat.count("volume/web-6/vol-configMap"), 0u);
    EXPECT_EQ(flat.count("container/web-5/app"), 1u);
    auto c = r.observed->WithMessage("failed to fetch container metrics");
    // The two containers of web-6 give one warning each. The count is exact because the observer
    // was replaced just before, leaving out the warnings from the scrape without a list.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].Find("error")->AsString(), "failed to set extra labels from metadata: pod \"" + kt::PodUID(6) +
                                                  "\" with container \"app\" not found in the fetched metadata");
    auto v = r.observed->WithMessage("Failed to gather additional volume metadata. Skipping metric collection.");
    // Likewise one warning for each of the two volumes of web-6, in summary order.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].Find("volume")->AsString(), "vol-configMap");
  }
}

TEST(KubeletPodMetadataTest, RequestsLimitsAndIDs) {
  // The gaps in this pod matter: only "one" requests memory, neither container limits CPU, and
  // "two" has a container ID of blanks only.
  Result<PodList> pods = DecodePodList(R"({"items":[{"metadata":{"uid":"a"},"spec":{"containers":[
      {"name":"one","resources":{"requests":{"cpu":"500m","memory":"1Gi"},"limits":{"memory":"128Mi"}}},
      {"name":"two","resources":{"requests":{"cpu":"250m"},"limits":{"memory":"64Mi"}}}]},
    "status":{"containerStatuses":[{"name":"one","containerID":"cri-o://0123abcd"},{"name":"two","containerID":"  "}],
              "initContainerStatuses":[{"name":"init","containerID":"0badcafe"}]}}]})");
  ASSERT_TRUE(pods.ok()) << pods.error().Message();
  Metadata meta({"container.id"}, *pods, {}, {});
  const Resources pod = meta.PodResources("a");
  // 500m and 250m add up to 0.75 cores. Zero in a field means not set, which is also what a sum
  // becomes when one container leaves the value out.
  EXPECT_DOUBLE_EQ(pod.cpu_request, 0.75);
  EXPECT_EQ(pod.memory_request, 0);  // "two" sets none
  EXPECT_EQ(pod.memory_limit, 134217728 + 67108864);
  EXPECT_DOUBLE_EQ(pod.cpu_limit, 0);
  EXPECT_EQ(meta.ContainerResources("a", "one").memory_limit, 134217728);
  EXPECT_DOUBLE_EQ(meta.ContainerResources("a", "one").cpu_request, 0.5);
  // An unknown container yields zero resources, not an error, unlike GetContainerID below.
  EXPECT_EQ(meta.ContainerResources("a", "none").memory_limit, 0);
  struct Case {
    std::string container, want;
  };
  // "init" is found through initContainerStatuses, so those are searched too. "two" is listed but
  // blank and "three" is not listed, and each has its own message.
  for (const Case& c : std::vector<Case>{
           {"one", "0123abcd"},
           {"init", "0badcafe"},
           {"two", "error: pod \"a\" with container \"two\" has an empty containerID"},
           {"three", "error: pod \"a\" with container \"three\" not found in the fetched metadata"},
       }) {
    Result<std::string> id = meta.GetContainerID("a", c.container);
    // An error is turned into text with a prefix, so one table can hold both IDs and failures.
    EXPECT_EQ(id.ok() ? *id : "error: " + id.error().Message(), c.want);
  }
  EXPECT_EQ(StripContainerID("containerd://abc"), "abc");
  EXPECT_EQ(StripContainerID("no-scheme"), "no-scheme");
  // Only a non-empty scheme before "://" is cut off; with nothing in front of it the string is
  // left whole.
  EXPECT_EQ(StripContainerID("://abc"), "://abc");
}

}  // namespace
}  // namespace quarnel::kubeletstatsreceiver::kubelet
