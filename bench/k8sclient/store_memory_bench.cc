// Memory of an informer's store: 10,000 pods (the ~8 KB fixture, managed
// fields and statuses included) listed from the fake API server into a
// reduced form of ten fields. The server runs in a child process, so that
// its own memory is not counted. Counters: resident bytes per pod once the
// store has synced, the peak growth per pod during the first listing, and
// the heap bytes in use per pod (RSS also holds pages the allocator kept
// after the list pages were freed).
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/k8sclient/child_server.h"
#include "internal/k8sclient/informer.h"
#include "internal/k8sclient/k8stest/fake_server.h"

namespace k8s = quarnel::k8sclient;

namespace {

constexpr int kPods = 10000;

struct PodRecord : k8s::Object {
  std::string ip, node, phase, start_time, owner_uid;
  bool host_network = false;
};

k8s::ObjectPtr Reduce(const k8s::ObjectView& v) {
  auto p = std::make_shared<PodRecord>();
  k8s::FillObject(v, *p);
  p->ip = v.String({"status", "podIP"});
  p->node = v.String({"spec", "nodeName"});
  p->phase = v.String({"status", "phase"});
  p->start_time = v.String({"status", "startTime"});
  p->host_network = v.Bool({"spec", "hostNetwork"}).value_or(false);
  v.ForEachItem({"metadata", "ownerReferences"}, [&](const k8s::ObjectView& o) {
    if (o.Bool({"controller"}).value_or(false)) p->owner_uid = o.String({"uid"});
  });
  return p;
}

void BM_StoreMemoryPerPod(benchmark::State& state) {
  using k8s::k8stest::ProcStatusBytes;
  for (auto _ : state) {
    k8s::k8stest::ChildServer api([](k8s::k8stest::FakeServer& s) {
      for (int i = 0; i < kPods; ++i) s.Put("pods", k8s::k8stest::PodFixture({.name = "pod-" + std::to_string(i)}));
    });
    if (!api.ok()) return state.SkipWithError("fake server");
    int64_t before = ProcStatusBytes("VmRSS:");
    const int64_t heap_before = k8s::k8stest::HeapBytesInUse();
    {
      auto client = *k8s::Client::New(api.Config());
      auto inf = k8s::NewSharedInformer(k8s::ResourceSource(client, {.resource = "pods"}, "", k8s::Form::kFull),
                                        {.name = "pods"});
      (void)inf->SetTransform(Reduce);
      std::jthread run([inf](std::stop_token st) { inf->Run(st); });
      while (!inf->HasSynced()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (inf->List().size() != kPods) state.SkipWithError("store incomplete");
      int64_t after = ProcStatusBytes("VmRSS:");
      int64_t peak = ProcStatusBytes("VmHWM:");
      const int64_t heap_after = k8s::k8stest::HeapBytesInUse();
      // The store itself, without pages freed but kept by the allocator.
      state.counters["heap_bytes_per_pod"] = static_cast<double>(heap_after - heap_before) / kPods;
      state.counters["rss_bytes_per_pod"] = static_cast<double>(after - before) / kPods;
      state.counters["peak_bytes_per_pod"] = static_cast<double>(peak - before) / kPods;
      run.request_stop();
    }
  }
}
BENCHMARK(BM_StoreMemoryPerPod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
