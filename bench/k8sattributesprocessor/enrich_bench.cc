// Enriching batches of 1,000 resources from a cache of 10,000 pods on 8
// threads: the processor's path (identifier, cache lookups under the
// shared lock, the attribute puts that fill only absent keys) against a
// direct baseline (a shared_mutex over an unordered_map by IP, then the
// same attribute puts). Both run in one binary, on the same batches; each
// thread times its own pass over a batch (building the batch is not timed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <shared_mutex>
#include <unordered_map>

#include "component/component.h"
#include "internal/k8sclient/client.h"
#include "processor/k8sattributesprocessor/processor.h"
#include "tdata/tcommon/resource.h"
#include "tdata/ttrace/traces.h"

namespace k = quarnel::k8sattributesprocessor;
namespace kube = quarnel::k8sattributesprocessor::kube;
using quarnel::Context;
using quarnel::Error;
using quarnel::Result;

namespace {

// Both benchmarks draw from this one range of pod numbers: Shared caches pods 0 to kPods - 1 and
// Batch reduces its index modulo kPods, so the lookups hit. Raising it past 64,000 would push the
// third octet built by IP above 255.
constexpr int kPods = 10000;
constexpr int kBatch = 1000;

// Gives each pod number its own address, 250 to a block, with the last octet running from 1 to
// 250. For i = 9999, 9999 / 250 = 39 and 9999 % 250 + 1 = 250, so the address is 10.244.39.250.
std::string IP(int i) { return "10.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The default rules.
kube::ExtractionRules DefaultRules() {
  kube::ExtractionRules rules;
  kube::EnableMetadata(rules, k::EnabledAttributes());
  return rules;
}

// Builds one pod as the watch would deliver it. Name, uid, IP and container ID vary with i, while
// the namespace, owner and image are shared and the nodes repeat every 50 pods. The status entry
// bears the same name as the container in the spec, and there is exactly one of each, which the
// baseline counts on when it takes the first container.
std::shared_ptr<kube::PodObject> Pod(int i) {
  auto p = std::make_shared<kube::PodObject>();
  p->ns = "shop";
  p->name = "checkout-7d9f8b6c5d-" + std::to_string(i);
  // The offset keeps the last group of the uid at twelve digits for every i: pod 42 ends in
  // 100000000042.
  p->uid = "0b4e8d2a-6c1f-4a3b-8e7d-" + std::to_string(100000000000 + i);
  p->pod_ip = IP(i);
  p->creation_timestamp = "2026-12-20T08:14:03Z";
  p->start_time = p->creation_timestamp;
  p->node_name = "worker-" + std::to_string(i % 50);
  p->labels = {{"pod-template-hash", "7d9f8b6c5d"}};
  p->owner_references = {{.kind = "ReplicaSet", .name = "checkout-7d9f8b6c5d", .uid = "rs"}};
  p->containers = {{.name = "checkout", .image = "registry.example.com/shop/checkout:2.14.1"}};
  p->container_statuses = {{.name = "checkout", .container_id = "containerd://c0ffee" + std::to_string(i)}};
  return p;
}

// A client whose start and stop do nothing: the cache is filled by hand.
class Filled final : public kube::Client {
 public:
  explicit Filled(std::shared_ptr<kube::WatchClient> c) : c_(std::move(c)) {}
  // The getters forward to the wrapped WatchClient unchanged, so the processor's lookups still run
  // that client's own code and locking, plus one forwarding call.
  std::shared_ptr<const kube::CronJob> GetCronJob(std::string_view u) const override { return c_->GetCronJob(u); }
  std::shared_ptr<const kube::DaemonSet> GetDaemonSet(std::string_view u) const override { return c_->GetDaemonSet(u); }
  std::shared_ptr<const kube::Deployment> GetDeployment(std::string_view u) const override {
    return c_->GetDeployment(u);
  }
  std::shared_ptr<const kube::Job> GetJob(std::string_view u) const override { return c_->GetJob(u); }
  std::shared_ptr<const kube::Namespace> GetNamespace(std::string_view n) const override { return c_->GetNamespace(n); }
  std::shared_ptr<const kube::Node> GetNode(std::string_view n) const override { return c_->GetNode(n); }
  std::shared_ptr<const kube::Pod> GetPod(const kube::PodIdentifier& id) const override { return c_->GetPod(id); }
  std::shared_ptr<const kube::ReplicaSet> GetReplicaSet(std::string_view u) const override {
    return c_->GetReplicaSet(u);
  }
  std::shared_ptr<const kube::StatefulSet> GetStatefulSet(std::string_view u) const override {
    return c_->GetStatefulSet(u);
  }
  // An empty Error means success, so the processor's own Start can go on without an API server
  // being contacted through this wrapper.
  Error Start() override { return {}; }
  void Stop() override {}

 private:
  std::shared_ptr<kube::WatchClient> c_;
};

struct Shared {
  // Declared ahead of the cache because the WatchClient is handed its address; it has to outlive
  // both the cache and the processor.
  quarnel::component::TelemetrySettings set;
  std::shared_ptr<kube::WatchClient> cache;
  std::unique_ptr<k::KubernetesProcessor> processor;
  // The baseline: the same records by IP.
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const kube::Pod>> by_ip;

  Shared() {
    // This WatchClient is never started here, and Filled does not pass Start on to it. Its pods
    // come from the HandlePodAdd calls below, not from the host given to the client maker.
    Result<std::shared_ptr<kube::WatchClient>> c = kube::NewWatchClient(
        {.telemetry = &set, .rules = DefaultRules(), .client_bundle_maker = [](const quarnel::k8sclient::APIConfig&) {
           return quarnel::k8sclient::Client::New({.host = "https://127.0.0.1:1"});
         }});
    cache = *c;
    for (int i = 0; i < kPods; ++i) cache->HandlePodAdd(Pod(i));
    // Fills the baseline's map from the cache itself, after all pods were added. Both sides then
    // share the same Pod records, so the comparison is about lookup and attribute writing and not
    // about different data.
    for (int i = 0; i < kPods; ++i) {
      kube::PodIdentifier id;
      id.slots[0] = kube::PodIdentifierAttributeFromSource({.from = "connection"}, IP(i));
      by_ip.emplace(IP(i), cache->GetPod(id));
    }
    processor = std::make_unique<k::KubernetesProcessor>(set, nullptr);
    // Set before Start, so that a client made while starting is the wrapper around the filled
    // cache. The lambda captures this, so the Shared object must not move or be destroyed while
    // the processor may use it.
    processor->client_maker = [this](const kube::ClientArgs&) -> Result<std::shared_ptr<kube::Client>> {
      return std::shared_ptr<kube::Client>(std::make_shared<Filled>(cache));
    };
    (void)processor->Start(Context::Background(), nullptr);
  }
};

// Built on the first call, before the caller's timed loop. When eight threads arrive together, the
// language lets one build it while the others wait. It is never deleted, so no teardown of the
// cache runs at exit.
Shared& State() {
  static Shared* s = new Shared();
  return *s;
}

// Makes kBatch resources that carry nothing but a pod IP. The factor 13 shares no divisor with
// 10,000, so the pods within one batch are all different, and thread and round shift the starting
// point. With thread 1, round 2 and i = 3 the sum is 1237 + 15838 + 39 = 17114, which gives pod
// 7114 and the address 10.244.28.115.
quarnel::ttrace::Traces Batch(int thread, int round) {
  quarnel::ttrace::Traces t = quarnel::ttrace::NewTraces();
  auto rs = t.ResourceSpans();
  for (int i = 0; i < kBatch; ++i) {
    rs.AppendEmpty().Resource().Attributes().PutStr("k8s.pod.ip", IP((thread * 1237 + round * 7919 + i * 13) % kPods));
  }
  return t;
}

void BM_Enrich(benchmark::State& state) {
  Shared& s = State();
  const Context ctx = Context::Background();
  int round = 0;
  for (auto _ : state) {
    // A fresh batch is needed in each iteration: enriching writes into the resources, and a second
    // pass over the same ones would find the keys already present.
    quarnel::ttrace::Traces t = Batch(state.thread_index(), round++);
    const auto start = std::chrono::steady_clock::now();
    auto rs = t.ResourceSpans();
    for (int i = 0; i < rs.Len(); ++i) s.processor->ProcessResource(ctx, rs.At(i).Resource().Attributes(), "traces");
    benchmark::DoNotOptimize(rs.At(kBatch - 1).Resource().Attributes().Len());
    // Read while the batch is still alive, so freeing it is left out of the time just as building
    // it is.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_EnrichBaseline(benchmark::State& state) {
  Shared& s = State();
  int round = 0;
  for (auto _ : state) {
    quarnel::ttrace::Traces t = Batch(state.thread_index(), round++);
    const auto start = std::chrono::steady_clock::now();
    auto rs = t.ResourceSpans();
    for (int i = 0; i < rs.Len(); ++i) {
      quarnel::tcommon::Map attrs = rs.At(i).Resource().Attributes();
      auto [ip, found] = attrs.Get("k8s.pod.ip");
      if (!found) continue;
      // The pointer is copied under the shared lock and used after it is released. The copy keeps
      // the record alive, and the lock covers the lookup alone, not the attribute writes.
      std::shared_ptr<const kube::Pod> pod;
      {
        std::shared_lock lock(s.mu);
        auto it = s.by_ip.find(std::string(ip.Str()));
        if (it != s.by_ip.end()) pod = it->second;
      }
      if (!pod) continue;
      for (const auto& [key, value] : pod->attributes) attrs.PutStr(key, value);
      // Taken without a check for an empty map, since Pod gives every record one container. A
      // fixture without containers would make this read past the end.
      const kube::Container& c = *pod->containers.by_id.begin()->second;
      attrs.PutStr("container.image.name", c.image_name);
      quarnel::tcommon::Slice tags = attrs.PutEmptySlice("container.image.tags");
      for (const std::string& tag : c.image_tags) tags.AppendEmpty().SetStr(tag);
    }
    benchmark::DoNotOptimize(rs.At(kBatch - 1).Resource().Attributes().Len());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// UseManualTime makes the reported time the one set by SetIterationTime; without it the building
// of batches would count.
BENCHMARK(BM_EnrichBaseline)->Threads(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnrichBaseline)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enrich)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enrich)->Threads(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The same four runs again, so each combination reports two figures in one process and drift
// between them can be seen.
BENCHMARK(BM_EnrichBaseline)->Threads(8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnrichBaseline)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enrich)->Threads(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Enrich)->Threads(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
