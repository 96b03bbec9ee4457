// A file tailed while the agent reloads its configuration (SIGHUP), and a
// multiline file rotated away while it is tailed: every line and every
// event reaches the sink exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The bodies the sink accepted that begin with `prefix`, by the number that
// follows it, each with every body it came with (more than one: repeated).
std::map<int, std::vector<std::string>> Bodies(const e2e::OTLPSink& sink, const std::string& prefix) {
  std::map<int, std::vector<std::string>> out;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          const std::string& body = lr.body().string_value();
          if (body.rfind(prefix, 0) != 0) continue;
          out[std::atoi(body.c_str() + prefix.size())].push_back(body);
        }
      }
    }
  }
  return out;
}

quarnel::fstest::TempDir FreshDir(const std::string& name) {
  quarnel::fstest::TempDir dir(name);
  dir.KeepWhen(::testing::Test::HasFailure);
  return dir;
}

// What changes between the configuration the agent starts with and the one
// it reloads.
enum class Change {
  None,      // the file is written again as it was
  Exporter,  // the exporter's timeout: the whole service restarts
  Receiver,  // another receiver's include: with the partial gate, only it restarts
};

struct ReloadCase {
  std::string name;
  std::string start_at;
  bool storage = false;
  Change change = Change::None;
  bool partial_gate = false;
};

std::string ReloadConfig(const ReloadCase& c, const std::filesystem::path& dir, const std::string& sink, bool second) {
  const bool exporter_changed = second && c.change == Change::Exporter;
  const bool receiver_changed = second && c.change == Change::Receiver;
  std::string out =
      "receivers:\n"
      "  file_log:\n"
      "    include: [" +
      (dir / "app.log").string() +
      "]\n"
      "    start_at: " +
      c.start_at + "\n" + (c.storage ? "    storage: file_storage\n" : "") +
      "  file_log/other:\n"
      "    include: [" +
      (dir / (receiver_changed ? "other-b.log" : "other-a.log")).string() +
      "]\n"
      "exporters:\n"
      "  otlp_http:\n"
      "    endpoint: " +
      sink +
      "\n"
      "    timeout: " +
      (exporter_changed ? "11s" : "10s") + "\n";
  if (c.storage) {
    out += "extensions:\n  file_storage:\n    directory: " + (dir / "storage").string() + "\n";
  }
  out += "service:\n";
  if (c.storage) out += "  extensions: [file_storage]\n";
  out +=
      "  telemetry:\n"
      "    metrics:\n"
      "      level: none\n"
      "  pipelines:\n"
      "    logs:\n"
      "      receivers: [file_log, file_log/other]\n"
      "      exporters: [otlp_http]\n";
  return out;
}

// The agent tails a file written at about 100 lines a second and is sent
// SIGHUP once lines arrive; after the reload the writer goes on for about
// a second more of lines. Every line from the first that can arrive (the
// first line, from the beginning; the first one delivered, from the end)
// to the last one written arrives exactly once.
void LinesArriveOnceAcrossAReload(const ReloadCase& c) {
  SCOPED_TRACE(c.name);
  const auto tmp = FreshDir("agent_reload");
  const std::filesystem::path dir = tmp.Path();
  std::filesystem::create_directories(dir / "storage");
  const std::string log = (dir / "app.log").string();
  std::ofstream(log).close();
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::filesystem::path config = dir / "config.yaml";
  std::ofstream(config) << ReloadConfig(c, dir, sink.Base(), false);

  std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config.string()};
  if (c.partial_gate) args.push_back("--feature-gates=service.partialReload");
  Background agent(args, "QUARNEL_RELOAD_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; })) << agent.Log();

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    for (int i = 0; !stop.load(); ++i) {
      const std::string line = "line " + std::to_string(i) + "\n";
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
      written.store(i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } join{stop, writer};

  ASSERT_TRUE(Eventually([&] { return !Bodies(sink, "line ").empty(); })) << agent.Log();
  std::ofstream(config) << ReloadConfig(c, dir, sink.Base(), true);
  agent.Signal(SIGHUP);
  auto reloaded = [&] {
    const std::string l = agent.Log();
    return Occurrences(l, "Everything is ready.") >= 2 || l.find("Config unchanged") != std::string::npos ||
           l.find("Partial receiver reload completed") != std::string::npos;
  };
  ASSERT_TRUE(Eventually(reloaded)) << agent.Log();
  const int after = written.load() + 100;
  ASSERT_TRUE(Eventually([&] { return written.load() >= after; }));
  stop.store(true);
  writer.join();
  const int total = written.load();

  const int first = c.start_at == "beginning" ? 0 : Bodies(sink, "line ").begin()->first;
  auto complete = [&] {
    auto got = Bodies(sink, "line ");
    for (int i = first; i < total; ++i) {
      if (got.count(i) == 0) return false;
    }
    return true;
  };
  const bool all = Eventually(complete);
  auto got = Bodies(sink, "line ");
  int lost = 0;
  int repeated = 0;
  std::string missing;
  for (int i = first; i < total; ++i) {
    auto it = got.find(i);
    if (it == got.end()) {
      ++lost;
      if (missing.size() < 200) missing += " " + std::to_string(i);
    } else if (it->second.size() > 1) {
      repeated += static_cast<int>(it->second.size()) - 1;
    }
  }
  std::printf("%s: %d lines written from line %d, %d lost, %d repeated\n", c.name.c_str(), total - first, first, lost,
              repeated);
  EXPECT_TRUE(all) << "lost:" << missing;
  EXPECT_EQ(lost, 0) << "lost:" << missing;
  EXPECT_EQ(repeated, 0);

  const std::string l = agent.Log();
  if (c.change == Change::None) {
    EXPECT_NE(l.find("Config unchanged, keeping the running service"), std::string::npos) << l;
    EXPECT_EQ(l.find("Config updated, restart service"), std::string::npos) << l;
    EXPECT_EQ(Occurrences(l, "Starting lumbra receiver"), 2u) << l;  // file_log and file_log/other, once
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
}

TEST(ReloadAgentTest, UnchangedConfigurationRestartsNothingAndLosesNoLine) {
  for (const ReloadCase& c : {
           ReloadCase{.name = "unchanged, from the end", .start_at = "end"},
           ReloadCase{.name = "unchanged, from the beginning", .start_at = "beginning"},
           ReloadCase{.name = "unchanged, from the end, storage", .start_at = "end", .storage = true},
           ReloadCase{.name = "unchanged, from the end, partial gate", .start_at = "end", .partial_gate = true},
       }) {
    LinesArriveOnceAcrossAReload(c);
  }
}

TEST(ReloadAgentTest, ChangedConfigurationCarriesReadPositionsOver) {
  for (const ReloadCase& c : {
           ReloadCase{.name = "exporter changed, from the end", .start_at = "end", .change = Change::Exporter},
           ReloadCase{
               .name = "exporter changed, from the beginning", .start_at = "beginning", .change = Change::Exporter},
           ReloadCase{.name = "exporter changed, from the end, storage",
           .start_at = "end",
           .storage = true,
           .change = Change::Exporter},
           ReloadCase{.name = "exporter changed, from the beginning, storage",
           .start_at = "beginning",
           .storage = true,
           .change = Change::Exporter},
           ReloadCase{.name = "other receiver changed, from the end, partial gate",
           .start_at = "end",
           .change = Change::Receiver,
           .partial_gate = true},
       }) {
    LinesArriveOnceAcrossAReload(c);
  }
}

// 100 three-line events, then the file is moved away, deleted, or copied
// and truncated (the copy matched too), and 10 more go into the file under
// its name, followed by the first line of one more: events 0 to 109 arrive
// exactly once and whole, event 99, the last of the old file, too.
TEST(ReloadAgentTest, MultilineEventsSurviveARotation) {
  enum class Rotation { kMove, kDelete, kCopyTruncate };
  struct Case {
    std::string name;
    Rotation rotation;
    std::string flush_period;
  };
  for (const Case& c :
       {Case{"moved", Rotation::kMove, "500ms"}, Case{"deleted", Rotation::kDelete, "500ms"},
        Case{"moved, no forced flush", Rotation::kMove, "0s"}, Case{"moved, long flush", Rotation::kMove, "1h"},
        Case{"copied and truncated", Rotation::kCopyTruncate, "500ms"},
        Case{"copied and truncated, no forced flush", Rotation::kCopyTruncate, "0s"}}) {
    SCOPED_TRACE(c.name);
    const auto tmp = FreshDir("agent_multiline_rotation");
    const std::filesystem::path dir = tmp.Path();
    const std::string log = (dir / "app.log").string();
    std::ofstream(log).close();
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::filesystem::path config = dir / "config.yaml";
    std::ofstream(config) << "receivers:\n"
                             "  file_log:\n"
                             "    include: ["
                          << log << (c.rotation == Rotation::kCopyTruncate ? "*" : "")
                          << "]\n"
                             "    start_at: beginning\n"
                             "    force_flush_period: "
                          << c.flush_period
                          << "\n"
                             "    multiline:\n"
                             "      line_start_pattern: '^event '\n"
                          << ExportToSink(sink.Base(), "file_log", {"logs"});
    Background agent({AGENT_BIN, "--config=file:" + config.string()}, "QUARNEL_RELOAD_TEST=1", dir / "agent.log");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] { return agent.Log().find("Everything is ready.") != std::string::npos; }))
        << agent.Log();

    auto event = [](int i) {
      return "event " + std::to_string(i) + "\n  at step.a(" + std::to_string(i) + ")\n  at step.b(" +
             std::to_string(i) + ")";
    };
    auto append = [&](int from, int to) {
      std::ofstream out(log, std::ios::app);
      for (int i = from; i < to; ++i) out << event(i) << "\n";
    };
    append(0, 100);
    ASSERT_TRUE(Eventually([&] { return Bodies(sink, "event ").count(98) != 0; })) << agent.Log();
    if (c.rotation == Rotation::kDelete) {
      std::filesystem::remove(log);
    } else if (c.rotation == Rotation::kMove) {
      std::filesystem::rename(log, dir / "app.log.1");
    } else {
      std::filesystem::copy_file(log, dir / "app.log.1");
      std::filesystem::resize_file(log, 0);
    }
    append(100, 110);
    std::ofstream(log, std::ios::app) << "event 110\n";

    auto complete = [&] {
      auto got = Bodies(sink, "event ");
      for (int i = 0; i < 110; ++i) {
        if (got.count(i) == 0) return false;
      }
      return true;
    };
    EXPECT_TRUE(Eventually(complete)) << agent.Log();
    // A second copy of an event would come from a forced flush or a later
    // poll: time for both.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto got = Bodies(sink, "event ");
    int arrived = 0;
    for (int i = 0; i < 110; ++i) {
      auto it = got.find(i);
      if (it == got.end()) continue;
      ++arrived;
      ASSERT_EQ(it->second.size(), 1u) << "event " << i << " repeated";
      EXPECT_EQ(it->second[0], event(i));
    }
    std::printf("%s: %d of 110 events arrived, event 99 %s\n", c.name.c_str(), arrived,
                got.count(99) != 0 ? "arrived" : "missing");
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
