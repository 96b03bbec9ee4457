// Memory of the processor's cache: 10,000 pods (the ~8 KB fixture, with
// managed fields, owners and statuses) listed from the fake API server by
// a watch client with the default rules. The server runs in a child
// process, so that its own memory is not counted. Counters: resident
// bytes per pod once the pod cache has synced, the peak growth per pod
// during the first listing, and the heap bytes in use per pod (the
// informer's reduced objects and the cache's records together).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <string>

#include "component/component.h"
#include "internal/k8sclient/k8stest/fake_server.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

namespace k8s = quarnel::k8sclient;
namespace kube = quarnel::k8sattributesprocessor::kube;

namespace {

constexpr int kPods = 10000;

int64_t Status(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key) + 1)) * 1024;
  }
  return 0;
}

std::string IP(int i) { return "10.244." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

void BM_CacheMemoryPerPod(benchmark::State& state) {
  for (auto _ : state) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return state.SkipWithError("pipe");
    pid_t pid = fork();
    if (pid == 0) {
      {
        k8s::k8stest::FakeServer api;
        for (int i = 0; i < kPods; ++i) {
          api.Put("pods", k8s::k8stest::PodFixture({.name = "pod-" + std::to_string(i), .ip = IP(i)}));
        }
        std::string info = api.URL() + "\n" + api.CAFile() + "\n";
        (void)!write(ready[1], info.data(), info.size());
        char c;
        (void)!read(done[0], &c, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    std::string info;
    char buf[512];
    ssize_t n;
    while (info.find('\n', info.find('\n') + 1) == std::string::npos && (n = read(ready[0], buf, sizeof buf)) > 0) {
      info.append(buf, static_cast<size_t>(n));
    }
    k8s::RestConfig rc;
    rc.host = info.substr(0, info.find('\n'));
    rc.ca_file = info.substr(info.find('\n') + 1, info.rfind('\n') - info.find('\n') - 1);
    rc.bearer_token = "test-token";
    rc.qps = 1000;
    rc.burst = 1000;
    quarnel::component::TelemetrySettings set;
    int64_t before = Status("VmRSS:");
    struct mallinfo2 heap_before = mallinfo2();
    {
      kube::ExtractionRules rules;
      kube::EnableMetadata(rules, quarnel::k8sattributesprocessor::EnabledAttributes());  // the default rules
      auto c = kube::NewWatchClient({.telemetry = &set,
                                     .rules = rules,
                                     .client_bundle_maker = [&](const k8s::APIConfig&) { return k8s::Client::New(rc); },
                                     .wait_for_metadata = true,
                                     .wait_for_metadata_timeout = std::chrono::seconds(120),
                                     .watch_sync_period = std::chrono::minutes(5),
                                     .pod_delete_grace_period = std::chrono::minutes(2)});
      if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
      if (quarnel::Error err = (*c)->Start()) return state.SkipWithError(err.Message().c_str());
      if ((*c)->PodCount() != 3 * kPods) state.SkipWithError("cache incomplete");
      int64_t after = Status("VmRSS:");
      int64_t peak = Status("VmHWM:");
      struct mallinfo2 heap_after = mallinfo2();
      state.counters["heap_bytes_per_pod"] = static_cast<double>((heap_after.uordblks + heap_after.hblkhd) -
                                                                 (heap_before.uordblks + heap_before.hblkhd)) /
                                             kPods;
      state.counters["rss_bytes_per_pod"] = static_cast<double>(after - before) / kPods;
      state.counters["peak_bytes_per_pod"] = static_cast<double>(peak - before) / kPods;
      (*c)->Stop();
    }
    (void)!write(done[1], "x", 1);
    close(done[1]);
    close(ready[0]);
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_CacheMemoryPerPod)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
