// What the SQL receivers' agent tests watch while an agent scrapes a
// server: the threads of the agent process, the sessions the server has or
// logged, and whether an ordinary client still gets a connection.
//
//   ThreadWatch threads(agent.Pid());           // the threads there now
//   SessionSampler sampler(
//       [&] { return QueryCount(**monitor, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'watcher'"); },
//       [&] { return TryConnect("postgres", pg->ConnString() + " user=app"); });
//   ASSERT_TRUE(Eventually([&] { threads.Sample(); return exports() >= 20; }));
//   sampler.Stop();
//   EXPECT_LE(sampler.Most(), kBound);
//   EXPECT_TRUE(threads.Started().empty());
//
//   ExpectScrapesReuseSessionsAndThreads(agent, sink, [&] { return CountLines(pg->LogFile(), "..."); });
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/sqldb/sqldb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {

// The ids of a process's threads now (empty once it is gone).
inline std::set<std::string> ThreadIds(pid_t pid) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    ids.insert(e.path().filename().string());
  }
  return ids;
}

// The threads a process starts after the watch was made, as far as the
// samples saw them: a thread that starts and ends between two samples is
// missed, so sample often (in the loop that waits for the scrapes).
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid) : pid_(pid), before_(ThreadIds(pid)) {}
  void Sample() {
    for (const std::string& id : ThreadIds(pid_)) {
      if (before_.count(id) != 0 || seen_.count(id) != 0) continue;
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(pid_) + "/task/" + id + "/comm"), name);
      seen_.emplace(id, name);
    }
  }
  // The threads seen that were not there at the start: "id (name)".
  std::vector<std::string> Started() const {
    std::vector<std::string> started;
    for (const auto& [id, name] : seen_) started.push_back(id + " (" + name + ")");
    return started;
  }

 private:
  pid_t pid_;
  std::set<std::string> before_;
  std::map<std::string, std::string> seen_;  // by id, its name
};

// The lines of a file holding text (a server log's line per session).
inline int CountLines(const std::filesystem::path& file, std::string_view text) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The integer of the first column of sql's first row; 0 when there is
// none or the query fails.
inline int64_t QueryCount(sqldb::DB& db, const std::string& sql) {
  auto rows = db.Query(Context::Background(), sql);
  std::vector<sqldb::Value> row;
  int64_t n = 0;
  if (rows.ok() && (*rows)->Next() && !(*rows)->Scan(row) && !row.empty()) {
    if (const auto* v = std::get_if<int64_t>(&row[0])) n = *v;
  }
  if (rows.ok()) (void)(*rows)->Close();
  return n;
}

// A new connection of a client of its own and a statement on it, within
// 10 s; the error when the server refuses it.
inline Error TryConnect(const std::string& driver, const std::string& source) {
  auto client = sqldb::Open(driver, source);
  if (!client.ok()) return client.error();
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto one = (*client)->Query(ctx, "SELECT 1");
  cancel();
  return one.ok() ? Error{} : one.error();
}

// Until Stop, on a thread of its own every 10 ms: the most sessions count
// gives (the smaller of two reads in a row: a session closed a moment ago
// may still be leaving the server's list in the first, one held is in
// both), and whether connect succeeds each time.
class SessionSampler {
 public:
  SessionSampler(std::function<int64_t()> count, std::function<Error()> connect)
      : count_(std::move(count)), connect_(std::move(connect)), thread_([this] { Loop(); }) {}
  ~SessionSampler() { Stop(); }
  SessionSampler(const SessionSampler&) = delete;
  SessionSampler& operator=(const SessionSampler&) = delete;

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int64_t Most() const { return most_; }
  int Refused() const { return refused_; }
  std::string Refusal() const {
    std::lock_guard lock(mu_);
    return refusal_;
  }

 private:
  void Loop() {
    while (!stop_) {
      const int64_t first = count_();
      most_ = std::max(most_.load(), std::min(first, count_()));
      if (Error err = connect_()) {
        ++refused_;
        std::lock_guard lock(mu_);
        refusal_ = err.Message();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::function<int64_t()> count_;
  std::function<Error()> connect_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> most_{0};
  std::atomic<int> refused_{0};
  mutable std::mutex mu_;
  std::string refusal_;
  std::thread thread_;
};

// The export requests the sink has taken on path ("/v1/metrics").
inline int Exports(const e2e::OTLPSink& sink, std::string_view path) {
  int n = 0;
  for (const e2e::SinkRequest& r : sink.Accepted()) n += r.path == path ? 1 : 0;
  return n;
}

// Scrape after scrape, once the agent has warmed up (five metrics exports
// done, the exporter's threads started): over twenty more exports the
// server's count of the agent's sessions stays where it was, and the agent
// starts no thread.
inline void ExpectScrapesReuseSessionsAndThreads(Background& agent, const e2e::OTLPSink& sink,
                                                 const std::function<int64_t()>& sessions) {
  const auto exports = [&] { return Exports(sink, "/v1/metrics"); };
  ASSERT_TRUE(Eventually([&] { return exports() >= 5; })) << agent.Log();
  const int64_t sessions_before = sessions();
  ThreadWatch threads(agent.Pid());
  const int exports_before = exports();
  ASSERT_TRUE(Eventually([&] {
    threads.Sample();
    return exports() >= exports_before + 20;
  })) << agent.Log();
  EXPECT_GT(sessions_before, 0);
  EXPECT_EQ(sessions(), sessions_before);
  const std::vector<std::string> started = threads.Started();
  EXPECT_TRUE(started.empty()) << started.size() << " threads started while scraping, one of them " << started[0];
}

}  // namespace quarnel::agenttest
