// Lines of 1 MB through the agent's file_log path: the time from a file of
// 100 such lines appearing to the agent's exporter having sent them
// (tessark_exporter_sent_log_records), per file, and the heap the memory
// limiter reads (tessark_process_runtime_heap_alloc_bytes) 2 s after the
// last file. The agent runs as a child process against a loopback sink
// that drops what it takes; every setting at its default except those
// named (batch, otlp_http with gzip).
//
//   large_lines/<agent>/raw:  no parser, one attribute configured on the
//                             receiver (so the lines become entries).
//   large_lines/<agent>/json: json_parser on JSON objects with one long
//                             member.
//
// <agent> is "this" (the quarnel-agent of this build) and, when
// QUARNEL_BENCH_AGENT_BEFORE names another binary, "before": the two run in
// the same benchmark run, to be compared side by side (README.md).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/testing/ports.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/e2e/otlp_sink.h"

extern char** environ;

namespace quarnel::logpaths {
namespace {

constexpr int kLines = 100;
constexpr size_t kLineBytes = 1'000'000;

// The sum of the samples of a family on the agent's metrics page; -1 when
// it is not served.
double Sample(int port, const std::string& name) {
  const auto got = httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  if (got.status != 200) return -1;
  double sum = -1;
  for (size_t at = got.body.find(name); at != std::string::npos; at = got.body.find(name, at + 1)) {
    if (at != 0 && got.body[at - 1] != '\n') continue;
    size_t value = at + name.size();
    if (value < got.body.size() && got.body[value] == '{') value = got.body.find("} ", value) + 1;
    if (value == 0 || value >= got.body.size() || got.body[value] != ' ') continue;
    sum = (sum < 0 ? 0 : sum) + std::strtod(got.body.c_str() + value + 1, nullptr);
  }
  return sum;
}

// The lines of file `n`: they begin with its number, so that the agent
// does not take the file for one it read (its first bytes tell files apart).
void WriteLines(const std::filesystem::path& file, int n, bool json) {
  std::ofstream out(file);
  for (int i = 0; i < kLines; ++i) {
    const std::string head = "file " + std::to_string(n) + " line " + std::to_string(i) + " ";
    if (json) {
      out << R"({"msg":")" << head << std::string(kLineBytes - 40, 'x') << R"(","level":"info","n":)" << i << "}\n";
    } else {
      out << head << std::string(kLineBytes - head.size(), 'x') << '\n';
    }
  }
}

void BM_LargeLines(benchmark::State& state, std::string agent, bool json) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("large_lines_bench." + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  e2e::OTLPSink sink({.keep = false, .retain = false});
  const int metrics = nettest::FreeLoopbackPort();
  std::ofstream(dir / "agent.yaml")
      << "receivers:\n  file_log:\n    include: [" << (dir / "*.log").string() << "]\n    start_at: beginning\n"
      << (json ? "    operators:\n      - type: json_parser\n" : "    attributes: {source: bench}\n")
      << "processors:\n  batch: {}\n"
         "exporters:\n  otlp_http:\n    endpoint: "
      << sink.Base()
      << "\nservice:\n  telemetry:\n    metrics:\n      level: normal\n      readers:\n"
         "        - pull:\n            exporter:\n              prometheus:\n"
         "                host: 127.0.0.1\n                port: "
      << metrics
      << "\n  pipelines:\n    logs:\n      receivers: [file_log]\n      processors: [batch]\n"
         "      exporters: [otlp_http]\n";
  const std::string config = "--config=file:" + (dir / "agent.yaml").string();
  char* argv[] = {agent.data(), const_cast<char*>(config.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir / "agent.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, agent.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  auto stop = [&] {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (spawned == 0 && Sample(metrics, "tessark_process_runtime_heap_alloc_bytes") < 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (spawned != 0 || Sample(metrics, "tessark_process_runtime_heap_alloc_bytes") < 0) {
    state.SkipWithError("the agent did not start");
    stop();
    return;
  }
  double sent = 0;
  int files = 0;
  for (auto _ : state) {
    const std::filesystem::path file = dir / (std::to_string(files) + ".log");
    WriteLines(dir / "next.part", files, json);
    ++files;
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::rename(dir / "next.part", file);
    while ((sent = Sample(metrics, "tessark_exporter_sent_log_records")) < files * kLines &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (sent < files * kLines) {
      state.SkipWithError("the lines were not delivered");
      break;
    }
    std::filesystem::remove(file);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  state.counters["heap_MiB_after"] = Sample(metrics, "tessark_process_runtime_heap_alloc_bytes") / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(files) * kLines * static_cast<int64_t>(kLineBytes));
  stop();
}

const bool kRegistered = [] {
  std::vector<std::pair<std::string, std::string>> agents = {{"this", AGENT_BIN}};
  if (const char* before = std::getenv("QUARNEL_BENCH_AGENT_BEFORE")) agents.emplace_back("before", before);
  for (const auto& [label, path] : agents) {
    for (const bool json : {false, true}) {
      benchmark::RegisterBenchmark(("large_lines/" + label + (json ? "/json" : "/raw")).c_str(), BM_LargeLines, path,
                                   json)
          ->UseManualTime()
          ->Iterations(5)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
}  // namespace quarnel::logpaths
