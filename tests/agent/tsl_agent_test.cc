// Statements of the transform processor run by the program: a merge of a
// JSON body of 100,000 keys into the attributes, and a statement nested too
// deeply for the evaluator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;

// The agent run on `config` until the sink holds a log record meeting
// `done` or `limit` passed; stopped with SIGTERM. Its log.
std::string RunUntil(const std::filesystem::path& dir, const std::string& config, std::chrono::seconds limit,
                     const std::function<bool()>& done) {
  Background agent({AGENT_BIN, "--config=file:" + config}, "QUARNEL_TSL_TEST=1", dir / "agent.log");
  EXPECT_TRUE(agent.Started());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && agent.Running() && !done()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  return agent.Log();
}

// A file_log receiver reading `log` from its start, the transform processor
// with one log statement, and otlp_http to the sink.
std::string ConfigOf(const std::string& log, const std::string& statement, const std::string& sink) {
  return "receivers:\n  file_log:\n    include: [" + log +
         "]\n    start_at: beginning\n    max_log_size: 16MiB\n"
         "processors:\n  transform:\n    log_statements:\n      - '" +
         statement + "'\nexporters:\n  otlp_http:\n    endpoint: " + sink + "\n" + LogsService("file_log", "transform");
}

// The largest attribute count of a log record the sink was sent, and
// whether those attributes are exactly "k0".."k<n-1>" with k<i> = i.
struct Seen {
  int attributes = 0;
  bool exact = false;
};

Seen LargestRecord(const e2e::OTLPSink& sink, int n) {
  Seen best;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          if (lr.attributes_size() <= best.attributes) continue;
          best.attributes = lr.attributes_size();
          std::vector<bool> seen(n);
          int right = 0;
          for (const auto& kv : lr.attributes()) {
            if (kv.key().rfind('k', 0) != 0) continue;
            const int i = std::atoi(kv.key().c_str() + 1);
            if (i < 0 || i >= n || seen[i] || kv.value().double_value() != i) continue;
            seen[i] = true;
            ++right;
          }
          best.exact = right == n;
        }
      }
    }
  }
  return best;
}

// merge_maps once wrote each key after a scan of the map: 100,000 keys took
// about 38 s. The record must reach the sink with every key within 20 s
// (it takes well under a second now).
TEST(AgentStatementsTest, MergeOfAJsonBodyOfManyKeysArrivesWhole) {
  constexpr int kKeys = 100000;
  quarnel::fstest::TempDir tmp("agent_tsl_merge");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::string log = (dir / "app.log").string();
  {
    std::ofstream out(log);
    out << '{';
    for (int i = 0; i < kKeys; ++i) out << (i == 0 ? "" : ",") << "\"k" << i << "\":" << i;
    out << "}\n";
  }
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << ConfigOf(log, "merge_maps(log.attributes, ParseJSON(log.body), \"upsert\")", sink.Base());
  Seen seen;
  const std::string agent_log = RunUntil(dir, config, std::chrono::seconds(20), [&] {
    seen = LargestRecord(sink, kKeys);
    return seen.attributes >= kKeys;
  });
  EXPECT_GE(seen.attributes, kKeys) << agent_log.substr(0, 4000);
  EXPECT_TRUE(seen.exact);
}

// The attribute "n" of the first log record that has one, -1 if none.
int64_t IntAttributeN(const e2e::OTLPSink& sink) {
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    logspb::ExportLogsServiceRequest req;
    if (!req.ParseFromString(r.body)) continue;
    for (const auto& rl : req.resource_logs()) {
      for (const auto& sl : rl.scope_logs()) {
        for (const auto& lr : sl.log_records()) {
          for (const auto& kv : lr.attributes()) {
            if (kv.key() == "n") return kv.value().int_value();
          }
        }
      }
    }
  }
  return -1;
}

// `1 + 1 + ... + 1` of 60,000 terms once passed validation and then ran the
// evaluator out of stack on the first record (a tree of 60,000 operations).
TEST(AgentStatementsTest, ALongArithmeticChainIsComputed) {
#if defined(QUARNEL_ADDRESS_SANITIZER)
  // A third of the terms under the sanitizers (thirty times slower here,
  // with larger frames); the optimised build keeps the 60,000 that once
  // overflowed.
  constexpr int kTerms = 20000;
#else
  constexpr int kTerms = 60000;
#endif
  quarnel::fstest::TempDir tmp("agent_tsl_chain");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  const std::string log = (dir / "app.log").string();
  std::ofstream(log) << "one line\n";
  std::string sum = "1";
  for (int i = 1; i < kTerms; ++i) sum += " + 1";
  e2e::OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  const std::string config = (dir / "config.yaml").string();
  std::ofstream(config) << ConfigOf(log, "set(log.attributes[\"n\"], " + sum + ")", sink.Base());

  const std::string validate = std::string(AGENT_BIN) + " validate --config=file:" + config + " >/dev/null 2>&1";
  const int st = std::system(validate.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;

  const std::string agent_log = RunUntil(dir, config, std::chrono::seconds(30),
                                         [&] { return IntAttributeN(sink) != -1; });
  EXPECT_EQ(IntAttributeN(sink), kTerms) << agent_log.substr(0, 4000);
}

}  // namespace
}  // namespace quarnel::agenttest
