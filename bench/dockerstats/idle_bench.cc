// The client at rest with 500 stats streams open: a fake engine in a child
// process (so that neither its memory nor its CPU is counted) streams a
// sample a second for each of 500 running containers; the client follows
// them all on its one event loop. Counters: the client's CPU time over ten
// seconds as a share of one core, its resident bytes once every stream
// has delivered, and those bytes per stream.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/docker/client.h"
#include "internal/docker/dockertest/fake_engine.h"

namespace docker = quarnel::docker;

namespace {

constexpr int kStreams = 500;

int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The engine in a child: its endpoint comes back through a pipe; writing
// to `done` ends it.
struct ChildEngine {
  pid_t pid = -1;
  int done = -1;
  std::string endpoint;

  ChildEngine() {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) return;
    pid = fork();
    if (pid == 0) {
      {
        docker::dockertest::FakeEngine engine;
        for (int i = 0; i < kStreams; ++i) {
          engine.Add(
              {.id = "c" + std::to_string(100000 + i), .name = "/svc-" + std::to_string(i), .image = "nginx:1.25"});
        }
        const std::string ep = engine.Endpoint() + "\n";
        (void)!write(ready[1], ep.data(), ep.size());
        char c;
        (void)!read(stop[0], &c, 1);
      }
      _exit(0);
    }
    close(ready[1]);
    close(stop[0]);
    done = stop[1];
    char buf[512];
    ssize_t n;
    while (endpoint.find('\n') == std::string::npos && (n = read(ready[0], buf, sizeof buf)) > 0) {
      endpoint.append(buf, static_cast<size_t>(n));
    }
    close(ready[0]);
    if (!endpoint.empty()) endpoint.pop_back();
  }
  ~ChildEngine() {
    if (done >= 0) {
      (void)!write(done, "x", 1);
      close(done);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

void BM_IdleStreams(benchmark::State& state) {
  for (auto _ : state) {
    ChildEngine engine;
    if (engine.pid <= 0 || engine.endpoint.empty()) return state.SkipWithError("fake engine");
    const int64_t rss_before = ResidentBytes();
    docker::Config cfg;
    cfg.endpoint = engine.endpoint;
    cfg.stream_stats = true;
    cfg.timeout = quarnel::cfgmap::Duration(std::chrono::seconds(30));
    quarnel::Result<std::shared_ptr<docker::Client>> c = docker::Client::New(cfg, quarnel::Logger::Nop());
    if (!c.ok()) return state.SkipWithError(c.error().Message().c_str());
    if (quarnel::Error err = (*c)->LoadContainerList(quarnel::Context::Background())) {
      return state.SkipWithError(err.Message().c_str());
    }
    auto all_delivered = [&] {
      int n = 0;
      for (const docker::Container& k : (*c)->Containers()) n += (*c)->LatestContainerStats(k.inspect->id, {}) ? 1 : 0;
      return n == kStreams;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_delivered() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!all_delivered()) return state.SkipWithError("not every stream delivered");
    const int64_t rss = ResidentBytes() - rss_before;
    const double cpu0 = CPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CPUSeconds() - cpu0;
    state.counters["cpu_share_of_one_core"] = cpu / wall;
    state.counters["rss_bytes"] = static_cast<double>(rss);
    state.counters["rss_bytes_per_stream"] = static_cast<double>(rss) / kStreams;
    (void)(*c)->Close();
  }
}
BENCHMARK(BM_IdleStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
