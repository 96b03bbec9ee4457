// Memory of the processor's cache: 10,000 pods (the ~8 KB fixture, with
// managed fields, owners and statuses) listed from the fake API server by
// a watch client with the default rules. The server runs in a child
// process, so that its own memory is not counted. Counters: resident
// bytes per pod once the pod cache has synced, the peak growth per pod
// during the first listing, and the heap bytes in use per pod (the
// informer's reduced objects and the cache's records together); and the
// resident bytes per pod counted from after a first request of another
// client (one namespace listed), which leaves out the code and tables of
// the TLS and HTTP libraries that any first connection pages in; and the
// private anonymous bytes per pod (RssAnon: the heap and the threads'
// stacks and arenas, no code or files), counted from the start and from
// after that first request. Rule sets: 0 the default rules; 1 those and
// every label and annotation of the pod (as "k8s.pod.labels.<key>" and
// "k8s.pod.annotations.<key>") and the container IDs. Each rule set must
// run in a process of its own (--benchmark_filter='CacheMemory.*/0/'): a
// second one in the same process reuses the memory the first freed.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <string>

#include "bench/k8sclient/child_server.h"
#include "component/component.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

namespace k8s = quarnel::k8sclient;
namespace kube = quarnel::k8sattributesprocessor::kube;

namespace {

constexpr int kServedPods = 10000;

std::string PodIP(int i) { return "10.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

kube::ExtractionRules RulesOf(int64_t set) {
  kube::ExtractionRules rules;
  kube::EnableMetadata(rules, quarnel::k8sattributesprocessor::EnabledAttributes());  // the default rules
  if (set == 1) {
    rules.container_id = true;
    auto all = std::make_shared<const re2::RE2>("^(?:(.*))$");
    rules.labels.push_back({.name = "k8s.pod.labels.$1", .key_regex = all, .has_key_regex_reference = true});
    rules.annotations.push_back({.name = "k8s.pod.annotations.$1", .key_regex = all, .has_key_regex_reference = true});
  }
  return rules;
}

void BM_CacheMemoryPerPod(benchmark::State& state) {
  using k8s::k8stest::ProcStatusBytes;
  for (auto _ : state) {
    k8s::k8stest::ChildServer api([](k8s::k8stest::FakeServer& s) {
      for (int i = 0; i < kServedPods; ++i) {
        s.Put("pods", k8s::k8stest::PodFixture({.name = "pod-" + std::to_string(i), .ip = PodIP(i)}));
      }
    });
    if (!api.ok()) return state.SkipWithError("fake server");
    const k8s::RestConfig rc = api.Config();
    quarnel::component::TelemetrySettings set;
    int64_t before = ProcStatusBytes("VmRSS:");
    const int64_t anon_before = ProcStatusBytes("RssAnon:");
    const int64_t heap_before = k8s::k8stest::HeapBytesInUse();
    int64_t connected = 0;
    int64_t anon_connected = 0;
    {
      auto first = k8s::Client::New(rc);
      if (!first.ok()) return state.SkipWithError(first.error().Message().c_str());
      auto ns = (*first)->List(quarnel::Context::Background(),
                               {.group = "", .version = "v1", .resource = "namespaces", .namespaced = false}, "",
                               {.limit = 1}, k8s::Form::kMetadata, k8s::MetadataTransform);
      if (!ns.ok()) return state.SkipWithError(ns.error().Message().c_str());
      connected = ProcStatusBytes("VmRSS:");
      anon_connected = ProcStatusBytes("RssAnon:");
    }
    {
      const kube::ExtractionRules rules = RulesOf(state.range(0));
      auto c = kube::NewWatchClient({.telemetry = &set,
                                     .rules = rules,
                                     .client_bundle_maker = [&](const k8s::APIConfig&) { return k8s::Client::New(rc); },
                                     .wait_for_metadata = true,
                                     .wait_for_metadata_timeout = std::chrono::seconds(120),
                                     .watch_sync_period = std::chrono::minutes(5),
                                     .pod_delete_grace_period = std::chrono::minutes(2)});
      if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
      if (quarnel::Error err = (*c)->Start()) return state.SkipWithError(err.Message().c_str());
      if ((*c)->PodCount() != 3 * kServedPods) state.SkipWithError("cache incomplete");
      int64_t after = ProcStatusBytes("VmRSS:");
      const int64_t anon_after = ProcStatusBytes("RssAnon:");
      int64_t peak = ProcStatusBytes("VmHWM:");
      const int64_t heap_after = k8s::k8stest::HeapBytesInUse();
      state.counters["heap_bytes_per_pod"] = static_cast<double>(heap_after - heap_before) / kServedPods;
      state.counters["rss_bytes_per_pod"] = static_cast<double>(after - before) / kServedPods;
      state.counters["peak_bytes_per_pod"] = static_cast<double>(peak - before) / kServedPods;
      state.counters["rss_bytes_per_pod_past_first_request"] = static_cast<double>(after - connected) / kServedPods;
      state.counters["anon_bytes_per_pod"] = static_cast<double>(anon_after - anon_before) / kServedPods;
      state.counters["anon_bytes_per_pod_past_first_request"] = static_cast<double>(anon_after - anon_connected) /
                                                                kServedPods;
      (*c)->Stop();
    }
  }
}
BENCHMARK(BM_CacheMemoryPerPod)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
