// Log inputs read faster than the exporter can send: a file, or a journal,
// read from the start into an OTLP/HTTP exporter whose sending queue holds
// one request and whose peer answers slowly. The queue is full most of the
// time; the reading must wait for it, and every line must arrive. (Lines per
// file: QUARNEL_BACKPRESSURE_LINES, 50,000 by default.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

// A sink that takes `delay` to answer each request and keeps the numbers
// of the "line N" records it was sent (the body or the journal's MESSAGE).
class SlowSink {
 public:
  explicit SlowSink(std::chrono::milliseconds delay)
      : sink_({.responder =
                   [this, delay](const e2e::SinkRequest& r) {
                     tally_.Note(r.body);
                     std::this_thread::sleep_for(delay);
                     return e2e::SinkReply{};
                   },
               .workers = 2}) {}
  const std::string& Base() const { return sink_.Base(); }
  size_t Delivered() { return tally_.Delivered(); }
  size_t Repeats() { return tally_.Repeats(); }

 private:
  LineTally tally_;
  e2e::OTLPSink sink_;
};

int Lines(int fallback) {
  const char* n = std::getenv("QUARNEL_BACKPRESSURE_LINES");
  return n != nullptr ? std::atoi(n) : fallback;
}

std::string Line(int i) { return "line " + std::to_string(i) + " " + std::string(90, 'x'); }

// A queue of one request and one consumer.
constexpr const char* kQueueOfOne = "      queue_size: 1\n      num_consumers: 1\n";

// The exporter and service sections, with the sending queue's keys given.
std::string Rest(const std::string& endpoint, const std::string& receiver, bool batch,
                 const std::string& queue = kQueueOfOne) {
  return std::string(batch ? "processors:\n  batch: {}\n" : "") +
         "exporters:\n"
         "  otlp_http:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "    sending_queue:\n" +
         queue + LogsService(receiver, batch ? "batch" : "");
}

// Runs the agent on the configuration until `want` lines arrived or nothing
// arrived for 30 s, stops it and checks that every line arrived.
void RunUntilDelivered(const std::filesystem::path& dir, const std::string& config, SlowSink& sink, int want) {
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_BACKPRESSURE_TEST=1", dir / "agent.log");
  ASSERT_TRUE(agent.Started());
  size_t last = 0;
  auto progress = std::chrono::steady_clock::now();
  while (sink.Delivered() < static_cast<size_t>(want) && agent.Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t now = sink.Delivered();
    if (now != last) {
      last = now;
      progress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - progress > std::chrono::seconds(30)) {
      break;
    }
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  const std::string log = agent.Log();
  EXPECT_EQ(sink.Delivered(), static_cast<size_t>(want));
  EXPECT_EQ(log.find("Dropping data"), std::string::npos) << log.substr(0, 4000);
  std::printf("%zu of %d lines delivered, %zu repeated\n", sink.Delivered(), want, sink.Repeats());
}

struct Case {
  std::string name;
  bool batch;
  std::chrono::milliseconds delay;  // per request at the sink
  std::string queue = kQueueOfOne;  // the sending queue's keys
};

// The file log receiver: with the exporter straight after it, its batches
// of about a hundred lines fill the queue of one; with the batch processor
// in between, batches of 8,192 lines do. A queue of a thousand requests
// bounded to fewer unencoded bytes than one batch holds takes a batch only
// once the one before it is encoded.
TEST(AgentBackPressureTest, EveryLineOfAFileReadFromTheStartArrives) {
  const std::vector<Case> cases = {
      {"file_log to otlp_http", false, std::chrono::milliseconds(2)},
      {"file_log, batch, otlp_http", true, std::chrono::milliseconds(50)},
      {"file_log, batch, otlp_http bounded in unencoded bytes", true, std::chrono::milliseconds(50),
       "      queue_size: 1000\n      num_consumers: 1\n      max_unencoded_bytes: 65536\n"}};
  const int lines = Lines(50000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_backpressure_file");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    const std::string log = (dir / "app.log").string();
    {
      std::ofstream out(log);
      for (int i = 0; i < lines; ++i) out << Line(i) << '\n';
    }
    SlowSink sink(c.delay);
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  file_log:\n    include: [" << log << "]\n    start_at: beginning\n"
                          << Rest(sink.Base(), "file_log", c.batch, c.queue);
    RunUntilDelivered(dir, config, sink, lines);
  }
}

// Journal files made by systemd-journal-remote from the export format.
bool WriteJournal(const std::filesystem::path& file, int entries) {
  const std::string src = file.string() + ".export";
  {
    std::ofstream out(src);
    for (int64_t i = 0, t = 1700000000000000; i < entries; ++i, ++t) {
      out << "__REALTIME_TIMESTAMP=" << t << "\n__MONOTONIC_TIMESTAMP=" << t
          << "\n_BOOT_ID=0123456789abcdef0123456789abcdef\nMESSAGE=" << Line(static_cast<int>(i)) << "\nPRIORITY=6\n\n";
    }
  }
  const std::string cmd = "/lib/systemd/systemd-journal-remote -o " + file.string() + " " + src + " 2>/dev/null";
  const int st = std::system(cmd.c_str());
  std::filesystem::remove(src);
  return st == 0;
}

// The journald receiver reading a journal directory from the start.
TEST(AgentBackPressureTest, EveryJournalEntryReadFromTheStartArrives) {
  if (::access("/lib/systemd/systemd-journal-remote", X_OK) != 0 || ::access("/usr/bin/journalctl", X_OK) != 0) {
    GTEST_SKIP() << "needs journalctl and systemd-journal-remote";
  }
  const std::vector<Case> cases = {{"journald to otlp_http", false, std::chrono::milliseconds(2)},
                                   {"journald, batch, otlp_http", true, std::chrono::milliseconds(50)}};
  const int entries = Lines(50000) / 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarnel::fstest::TempDir tmp("agent_backpressure_journal");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    std::filesystem::create_directories(dir / "journal");
    ASSERT_TRUE(WriteJournal(dir / "journal" / "a.journal", entries));
    SlowSink sink(c.delay);
    ASSERT_FALSE(sink.Base().empty());
    const std::string config = (dir / "config.yaml").string();
    std::ofstream(config) << "receivers:\n  journald:\n    directory: " << (dir / "journal").string()
                          << "\n    start_at: beginning\n"
                          << Rest(sink.Base(), "journald", c.batch);
    RunUntilDelivered(dir, config, sink, entries);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
