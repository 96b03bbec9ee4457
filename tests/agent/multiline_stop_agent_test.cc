// A multiline event pending in `recombine`, or in the container parser's
// joining of CRI partial lines, when the agent stops: file_log with storage
// reads two files, each stopped with the first lines of an event read and
// the rest not yet written; the rest is written while the agent is down.
// After the restart every event arrives in one record, no line twice, none
// lost: the pending event is read again whole, from the position saved
// before its first line.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

enum class Joiner { kRecombine, kContainer };

struct PendingCase {
  Joiner joiner;
  bool gate;  // the synchronous emitter
  std::string Name() const {
    return std::string(joiner == Joiner::kRecombine ? "recombine" : "container (CRI partial lines)") +
           (gate ? ", synchronous emitter" : ", batching emitter");
  }
};

// The lines of each record the sink accepted, in order: a record's body
// split at its separators ("\n" of recombine, "|" ending each CRI line).
std::vector<std::vector<std::string>> JoinedRecords(const e2e::OTLPSink& sink) {
  std::vector<std::vector<std::string>> out;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          std::vector<std::string> lines;
          std::string line;
          for (char ch : lr.body().string_value()) {
            if (ch == '\n' || ch == '|') {
              if (!line.empty()) lines.push_back(line);
              line.clear();
            } else {
              line += ch;
            }
          }
          if (!line.empty()) lines.push_back(line);
          out.push_back(std::move(lines));
        }
      }
    }
  }
  return out;
}

// Line `k` of event `n` of file `f` ("a3.1"), as the file holds it (a CRI
// partial line, tagged "P", but for the last); `last`: the event's last.
std::string EventLine(Joiner j, char f, int n, int k, bool last) {
  const std::string line = std::string(1, f) + std::to_string(n) + "." + std::to_string(k);
  if (j == Joiner::kRecombine) return line + "\n";
  return "2027-01-02T10:00:00.000000000Z stdout " + std::string(last ? "F " : "P ") + line + "|\n";
}

constexpr int kEventLines = 3;

TEST(MultilineStopAgentTest, AnEventPendingAtAStopArrivesWholeAfterTheRestart) {
  const std::vector<PendingCase> cases{
      {Joiner::kRecombine, false}, {Joiner::kRecombine, true}, {Joiner::kContainer, false}, {Joiner::kContainer, true}};
  for (const PendingCase& c : cases) {
    SCOPED_TRACE(c.Name());
    fstest::TempDir tmp("multiline_stop");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    std::filesystem::create_directories(dir / "storage");
    e2e::OTLPSink sink;
    ASSERT_FALSE(sink.Base().empty());
    const std::string joiner = c.joiner == Joiner::kRecombine
                                   ? "      - type: recombine\n"
                                     "        combine_field: body\n"
                                     "        is_first_entry: 'body matches \"^[ab][0-9]+\\\\.0$\"'\n"
                                     // Not forced out before the stop on a slow machine.
                                     "        force_flush_period: 1m\n"
                                   : "      - type: container\n"
                                     "        format: crio\n"
                                     "        add_metadata_from_filepath: false\n";
    const std::string config = WriteConfig(tmp, "config.yaml",
                                           "extensions:\n"
                                           "  file_storage:\n"
                                           "    directory: " +
                                               (dir / "storage").string() +
                                               "\n"
                                               "receivers:\n"
                                               "  file_log:\n"
                                               "    include: [" +
                                               (dir / "*.log").string() +
                                               "]\n"
                                               "    start_at: beginning\n"
                                               "    include_file_path: true\n"
                                               "    storage: file_storage\n"
                                               "    operators:\n" +
                                               joiner +
                                               ReplaceOnce(ExportToSink(sink.Base(), "file_log", {"logs"}),
                                                           "service:\n", "service:\n  extensions: [file_storage]\n"));
    std::vector<std::string> args{AGENT_BIN, "--config=file:" + config};
    if (c.gate) args.push_back("--feature-gates=lumbra.synchronousLogEmitter");

    auto write = [&](char f, int n, int from, int to) {
      std::ofstream out(dir / (std::string(1, f) + ".log"), std::ios::app);
      for (int k = from; k < to; ++k) out << EventLine(c.joiner, f, n, k, k == kEventLines - 1);
    };
    // The lines that arrived, by their text, and the records of each event.
    auto tally = [&] {
      std::map<std::string, int> seen;
      std::map<std::string, std::vector<std::vector<std::string>>> events;
      for (const auto& rec : JoinedRecords(sink)) {
        for (const auto& p : rec) ++seen[p];
        if (!rec.empty()) events[rec[0].substr(0, rec[0].find('.'))].push_back(rec);
      }
      return std::make_pair(seen, events);
    };
    auto arrived = [&](const std::string& event) { return tally().second.count(event) != 0; };

    // First run: event 0 whole, event 1's first two lines.
    for (char f : {'a', 'b'}) {
      write(f, 0, 0, kEventLines);
      write(f, 1, 0, kEventLines - 1);
    }
    {
      Background agent(args, "", dir / "agent.1.log");
      ASSERT_TRUE(agent.Started());
      // recombine emits event 0 when event 1's first line comes: both read.
      ASSERT_TRUE(Eventually([&] { return arrived("a0") && arrived("b0"); })) << agent.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // event 1 waits, its lines read
      agent.Signal(SIGTERM);
      ASSERT_EQ(agent.Wait(), 0) << agent.Log();
    }
    // While it is down: the rest of event 1, event 2 whole, and (recombine)
    // the first line of a last event, which ends event 2.
    for (char f : {'a', 'b'}) {
      write(f, 1, kEventLines - 1, kEventLines);
      write(f, 2, 0, kEventLines);
      if (c.joiner == Joiner::kRecombine) write(f, 3, 0, 1);
    }
    {
      Background agent(args, "", dir / "agent.2.log");
      ASSERT_TRUE(agent.Started());
      EXPECT_TRUE(Eventually([&] { return arrived("a2") && arrived("b2"); })) << agent.Log();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // time for a second copy
      agent.Signal(SIGTERM);
      EXPECT_EQ(agent.Wait(), 0) << agent.Log();
    }

    auto [seen, events] = tally();
    int twice = 0;
    int lost = 0;
    for (char f : {'a', 'b'}) {
      for (int n = 0; n < 3; ++n) {
        const std::string event = std::string(1, f) + std::to_string(n);
        std::vector<std::string> whole;
        for (int k = 0; k < kEventLines; ++k) {
          const std::string line = event + "." + std::to_string(k);
          whole.push_back(line);
          if (seen[line] == 0) ++lost;
          if (seen[line] > 1) twice += seen[line] - 1;
        }
        EXPECT_EQ(events[event], std::vector<std::vector<std::string>>{whole}) << "event " << event;
      }
    }
    std::printf("%s: event 1 in %zu and %zu records (a, b), %d lines twice, %d lines lost\n", c.Name().c_str(),
                events["a1"].size(), events["b1"].size(), twice, lost);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(lost, 0);
  }
}

}  // namespace
}  // namespace quarnel::agenttest
