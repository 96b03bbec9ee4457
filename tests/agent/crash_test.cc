// The whole agent killed with SIGKILL again and again while data comes in
// (a file that keeps growing, or OTLP requests) and goes out through a queue
// kept in the file storage extension to a sink that refuses some requests:
// everything the agent took must arrive at the sink at least once. (Runs per
// test: QUARNEL_AGENT_KILLS, else 8, 20 behind the batch processor.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The line numbers in the bodies of the requests the sink accepted, and how
// many records came more than once.
struct Delivered {
  std::set<int> lines;
  int repeats = 0;
};

Delivered Read(const e2e::OTLPSink& sink) {
  Delivered d;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& body = lr.body().string_value();
          if (body.rfind("line ", 0) != 0) continue;
          if (!d.lines.insert(std::atoi(body.c_str() + 5)).second) ++d.repeats;
        }
      }
    }
  }
  return d;
}

// A sink that refuses one request in four as overloaded, so that requests
// wait in the queue and are retried while the agent is killed.
class RefusingSink {
 public:
  RefusingSink()
      : sink_({.responder = [this](const e2e::SinkRequest&) {
          std::lock_guard<std::mutex> lock(mu_);
          return rng_() % 4 == 0 ? e2e::SinkReply{.status = 503} : e2e::SinkReply{};
        }}) {}
  const e2e::OTLPSink& Sink() const { return sink_; }

 private:
  std::mutex mu_;
  std::mt19937 rng_{7};
  e2e::OTLPSink sink_;
};

// The exporter and service sections every run shares: the sink as the
// endpoint, a queue kept in the file storage extension, retries without end;
// `processors` is the pipeline's list (its section comes with the receivers).
std::string ExportSections(const std::filesystem::path& dir, const std::string& endpoint, const std::string& receiver,
                           const std::string& processors = "") {
  return "extensions:\n"
         "  file_storage:\n"
         "    directory: " +
         (dir / "storage").string() +
         "\n"
         "exporters:\n"
         "  otlp_http:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "    retry_on_failure:\n"
         "      initial_interval: 10ms\n"
         "      max_interval: 100ms\n"
         "      max_elapsed_time: 0s\n"
         "    sending_queue:\n"
         "      storage: file_storage\n" +
         LogsService(receiver, processors, "file_storage");
}

int Kills(int fallback = 8) {
  const char* n = std::getenv("QUARNEL_AGENT_KILLS");
  return n != nullptr ? std::atoi(n) : fallback;
}

// Starts the agent `kills` times and kills each run with SIGKILL at a
// random moment (at first while it starts, later mostly while it runs),
// then stops the producer and starts a last run that is given up to 90 s
// to deliver `want()` records before it is stopped with SIGTERM. Checks
// that every record of want() arrived and returns what arrived.
Delivered KillAndRecover(const std::vector<std::string>& args, const std::filesystem::path& dir,
                         const e2e::OTLPSink& sink, int kills, const std::function<void()>& stop_producer,
                         const std::function<std::set<int>()>& want) {
  std::mt19937 pause(11);
  int killed_ready = 0;
  for (int run = 0; run < kills; ++run) {
    Background agent(args, "QUARNEL_CRASH_RUN=" + std::to_string(run), dir / ("agent." + std::to_string(run)));
    EXPECT_TRUE(agent.Started());
    // Every other run is let start first (a slow build, under the
    // sanitizers say, might else never get there); the others are killed
    // at any moment, during start-up too.
    if (run % 2 == 1) {
      EXPECT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
          << agent.Log();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + pause() % 600));
    if (agent.Log().find("Everything is ready.") != std::string::npos) ++killed_ready;
    EXPECT_TRUE(agent.Running()) << agent.Log();
    agent.Signal(SIGKILL);
    EXPECT_EQ(agent.Wait(), -1);
  }
  stop_producer();
  const std::set<int> wanted = want();
  EXPECT_FALSE(wanted.empty());

  Background agent(args, "QUARNEL_CRASH_RUN=final", dir / "agent.final");
  EXPECT_TRUE(agent.Started());
  EXPECT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();
  auto complete = [&](const Delivered& d) {
    return std::includes(d.lines.begin(), d.lines.end(), wanted.begin(), wanted.end());
  };
  Delivered d;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < until) {
    d = Read(sink);
    if (complete(d) || !agent.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  d = Read(sink);

  EXPECT_GT(killed_ready, 0) << "no run was killed after it had started";
  // The missing records as ranges, for the failure message.
  std::string missing;
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    if (d.lines.count(*it) != 0) continue;
    int first = *it;
    int last = first;
    while (std::next(it) != wanted.end() && *std::next(it) == last + 1 && d.lines.count(last + 1) == 0) {
      ++it;
      ++last;
    }
    missing += " " + std::to_string(first) + (last > first ? "-" + std::to_string(last) : "");
  }
  EXPECT_TRUE(missing.empty()) << "lost:" << missing << " of " << wanted.size();
  std::printf("%zu records to deliver, %zu delivered, %d repeated, %d of %d runs killed after start\n", wanted.size(),
              d.lines.size(), d.repeats, killed_ready, kills);
  return d;
}

// A run's directory, left in place when the test fails.
quarnel::fstest::TempDir FreshDir(const std::string& name) {
  quarnel::fstest::TempDir dir(name);
  dir.KeepWhen(::testing::Test::HasFailure);
  std::filesystem::create_directories(dir / "storage");
  return dir;
}

// The file log receiver keeps its checkpoints, and the exporter its queue,
// in the file storage extension: every line written reaches the sink.
// `processors` come before the exporter (their sections are
// `processor_sections`).
void TailedFileLinesArriveAcrossKills(const std::string& name, const std::string& processor_sections,
                                      const std::string& processors, int kills) {
  const auto tmp = FreshDir(name);
  const std::filesystem::path dir = tmp.Path();
  const std::string log = (dir / "app.log").string();
  std::ofstream(log).close();
  RefusingSink sink;
  ASSERT_FALSE(sink.Sink().Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  file_log:\n"
                           "    include: ["
                        << log
                        << "]\n"
                           "    start_at: beginning\n"
                           "    storage: file_storage\n"
                        << processor_sections << ExportSections(dir, sink.Sink().Base(), "file_log", processors);

  // Whole lines, one write per group (a half-written line read at a kill is
  // not what this test is about).
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buf;
    for (int i = 0; !stop.load();) {
      buf.clear();
      for (int k = 0; k < 20; ++k, ++i) buf += "line " + std::to_string(i) + " " + std::string(100, 'x') + "\n";
      ASSERT_EQ(::write(fd, buf.data(), buf.size()), static_cast<ssize_t>(buf.size()));
      written.store(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  });
  // The synchronous emitter: with the batching one, entries it holds when
  // the agent is killed are lost, as its gate says, since the file
  // checkpoint has moved past them.
  const std::vector<std::string> args = {AGENT_BIN, "--feature-gates=lumbra.synchronousLogEmitter",
                                         "--config=file:" + config};
  KillAndRecover(
      args, dir, sink.Sink(), kills,
      [&] {
        stop.store(true);
        writer.join();
      },
      [&] {
        std::set<int> all;
        for (int i = 0; i < written.load(); ++i) all.insert(i);
        return all;
      });
}

TEST(AgentCrashTest, EveryLineOfATailedFileArrivesAcrossKills) {
  TailedFileLinesArriveAcrossKills("agent_crash_file", "", "", Kills());
}

// The batch processor sends what the lone reader of the file waits for at
// once (it can add nothing more meanwhile); the checkpoint moves past lines
// only once they are in the stored queue. The timeout is longer than a
// run, so a line the processor held at a kill is one it had not answered
// for.
TEST(AgentCrashTest, EveryLineOfATailedFileArrivesAcrossKillsBehindTheBatchProcessor) {
  TailedFileLinesArriveAcrossKills("agent_crash_file_batch", "processors:\n  batch:\n    timeout: 10s\n", "batch",
                                   Kills());
}

// The OTLP receiver answers 200 once the exporter's queue on file storage
// holds the records: every record of every request answered 200 reaches
// the sink, whatever moment the agent was killed at. `processors` come
// before the exporter (their sections are `processor_sections`); `clients`
// post at the same time.
void AcceptedOTLPRecordsArriveAcrossKills(const std::string& name, const std::string& processor_sections,
                                          const std::string& processors, int kills, int clients) {
  const auto tmp = FreshDir(name);
  const std::filesystem::path dir = tmp.Path();
  RefusingSink sink;
  ASSERT_FALSE(sink.Sink().Base().empty());
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << "receivers:\n"
                           "  otlp:\n"
                           "    protocols:\n"
                           "      http:\n"
                           "        endpoint: 127.0.0.1:"
                        << port << "\n"
                        << processor_sections << ExportSections(dir, sink.Sink().Base(), "otlp", processors);

  // Requests of ten records, numbered (each client from its own million);
  // posted again and again while the agent is down, kept only once answered
  // 200.
  constexpr int kPerRequest = 10;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int> accepted;
  std::atomic<int> refused{0};
  auto client = [&](int first) {
    for (int next = first; !stop.load();) {
      logspb::ExportLogsServiceRequest req;
      auto* sl = req.add_resource_logs()->add_scope_logs();
      for (int k = 0; k < kPerRequest; ++k) {
        sl->add_log_records()->mutable_body()->set_string_value("line " + std::to_string(next + k));
      }
      auto r = httpserver::testing::Perform({.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs",
                                             .body = req.SerializeAsString(),
                                             .has_body = true,
                                             .headers = {"Content-Type: application/x-protobuf"},
                                             .timeout_s = 5});
      if (r.code == 0 && r.status == 200) {
        std::lock_guard<std::mutex> lock(mu);
        for (int k = 0; k < kPerRequest; ++k) accepted.insert(next + k);
        next += kPerRequest;
      } else {
        ++refused;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  };
  std::vector<std::thread> posting;
  for (int c = 0; c < clients; ++c) posting.emplace_back(client, c * 1000000);
  const std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config};
  KillAndRecover(
      args, dir, sink.Sink(), kills,
      [&] {
        stop.store(true);
        for (std::thread& t : posting) t.join();
      },
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return accepted;
      });
  std::printf("%d posts not answered 200\n", refused.load());
}

TEST(AgentCrashTest, EveryAcceptedOTLPRecordArrivesAcrossKills) {
  AcceptedOTLPRecordsArriveAcrossKills("agent_crash_otlp", "", "", Kills(), 1);
}

// The batch processor holds records for up to its timeout (here the default
// 200 ms) before it hands them on; with the persistent queue after it, the
// receiver's answer waits for that hand-off, so nothing it held is lost.
// Eight clients, so that the processor holds several requests at a kill.
TEST(AgentCrashTest, EveryAcceptedOTLPRecordArrivesAcrossKillsBehindTheBatchProcessor) {
  AcceptedOTLPRecordsArriveAcrossKills("agent_crash_otlp_batch", "processors:\n  batch: {}\n", "batch", Kills(20), 8);
}

}  // namespace
}  // namespace quarnel::agenttest
