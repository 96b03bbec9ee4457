// What the agent's log says, checked against the pages that say it.
//
// docs/durable.md's "What the log says" table names the lines of retries,
// of back-pressure and of loss with their levels and fields: the page's
// set-up run through an outage that fills its stored queue writes the
// back-pressure lines at the table's levels and no loss line, and every
// line arrives; a run that loses lines writes the loss line, whose
// dropped_items add up to what the backend never got. The table is read
// from the page, so a page that no longer matches the agent fails here.
//
// The TCP inputs' max_log_size: a record longer than it ends its
// connection, the lines before it delivered, it and what follows on the
// connection not, "Scanner error" logged once; a new connection delivers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest::loglines {
namespace {

using namespace std::chrono_literals;

const std::string kGate = "--feature-gates=lumbra.synchronousLogEmitter";

// A row of the page's table of log lines.
struct PageLine {
  std::string when;
  std::string level;
  std::string message;
  std::vector<std::string> fields;  // the names in backticks
  std::vector<std::string> texts;   // the values in double quotes
  bool lost = false;
};

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(' ');
  const size_t e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::vector<std::string> Matches(const std::string& text, const std::regex& re) {
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1].str());
  return out;
}

// The table of the section "What the log says" of docs/durable.md (empty
// when the page or the section is not there).
std::vector<PageLine> PageLogTable() {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  if (source == nullptr) return {};
  const std::string page = ReadFile(std::filesystem::path(source) / "docs/durable.md");
  const size_t section = page.find("\n## What the log says\n");
  if (section == std::string::npos) return {};
  const size_t next = page.find("\n## ", section + 1);
  std::istringstream in(page.substr(section, next == std::string::npos ? std::string::npos : next - section));
  std::vector<PageLine> rows;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("|---", 0) == 0) {  // the rule under the header
      header = false;
      continue;
    }
    if (line.rfind("| ", 0) != 0) {
      if (!rows.empty()) break;  // the first table only
      continue;
    }
    if (header) continue;
    std::vector<std::string> cells;
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|');) cells.push_back(Trim(cell));
    if (cells.size() < 5) continue;
    PageLine row{.when = cells[0], .level = cells[1], .message = cells[2], .fields = {}, .texts = {}, .lost = false};
    if (row.message.size() >= 2 && row.message.front() == '"' && row.message.back() == '"') {
      row.message = row.message.substr(1, row.message.size() - 2);
    }
    row.fields = Matches(cells[3], std::regex("`([a-z_]+)`"));
    row.texts = Matches(cells[3], std::regex("\"([^\"]+)\""));
    row.lost = cells[4] == "yes";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The row whose message is `message`; fails the test when there is none.
PageLine Row(const std::vector<PageLine>& rows, const std::string& message) {
  for (const PageLine& r : rows) {
    if (r.message == message) return r;
  }
  ADD_FAILURE() << "the page's table has no line \"" << message << "\"";
  return {};
}

// A line of the agent's log: time, level, caller, message, fields.
struct LogLine {
  std::string level;
  std::string message;
  std::string fields;
};

std::vector<LogLine> LogLines(const std::string& log) {
  std::vector<LogLine> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> parts;
    std::stringstream cut(line);
    for (std::string part; std::getline(cut, part, '\t');) parts.push_back(part);
    if (parts.size() < 4) continue;
    out.push_back({.level = parts[1], .message = parts[3], .fields = parts.size() > 4 ? parts[4] : ""});
  }
  return out;
}

// The log's lines of a row: those whose message begins with the row's (a
// summary of a burst adds to it).
std::vector<LogLine> LinesOf(const std::vector<LogLine>& log, const PageLine& row) {
  std::vector<LogLine> out;
  for (const LogLine& l : log) {
    if (!row.message.empty() && l.message.rfind(row.message, 0) == 0) out.push_back(l);
  }
  return out;
}

// The row's lines are in the log, each at the row's level, and the fields
// and texts the row names are on them.
void ExpectWritten(const std::vector<LogLine>& log, const PageLine& row) {
  SCOPED_TRACE(row.message);
  const std::vector<LogLine> lines = LinesOf(log, row);
  ASSERT_FALSE(lines.empty()) << "not in the log";
  size_t other_level = 0;
  for (const LogLine& l : lines) other_level += l.level != row.level ? 1 : 0;
  EXPECT_EQ(other_level, 0u) << "of " << lines.size() << " lines not at " << row.level << "; the first at "
                             << lines.front().level;
  for (const std::string& field : row.fields) {
    EXPECT_NE(lines.front().fields.find("\"" + field + "\":"), std::string::npos)
        << "no field " << field << ": " << lines.front().fields;
  }
  for (const std::string& text : row.texts) {
    EXPECT_NE(lines.front().fields.find(text), std::string::npos) << "no " << text << ": " << lines.front().fields;
  }
}

// A backend that answers `status` to every request while it is not 0, and
// tallies the numbered lines it takes.
class Backend {
 public:
  Backend()
      : sink_({.responder = [this](const e2e::SinkRequest& r) {
          if (const int s = status_.load(); s != 0) return e2e::SinkReply{.status = s};
          if (r.path == "/v1/logs") tally_.Note(r.body);
          return e2e::SinkReply{};
        }}) {}
  const std::string& Base() const { return sink_.Base(); }
  void Answer(int status) { status_.store(status); }
  LineTally& Tally() { return tally_; }

 private:
  std::atomic<int> status_{0};
  LineTally tally_;
  e2e::OTLPSink sink_;
};

// The page's configuration with its paths and endpoint replaced.
std::string PageRun(const std::filesystem::path& dir, const Backend& backend) {
  const std::string page = DurablePageConfig();
  EXPECT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  std::string text = ReplaceOnce(page, "/var/log/app/*.log", (dir / "app.log").string());
  text = ReplaceOnce(text, "/var/lib/quarnel-agent/storage", (dir / "storage").string());
  return ReplaceOnce(text, "https://collector.example.com:4318", backend.Base());
}

// The command line: the page's gate, a stored queue of five requests,
// retries every 100 ms to 1 s, `more` settings, the agent's own metrics
// off.
std::vector<std::string> PageArgs(const std::string& config, const std::vector<std::string>& more) {
  std::vector<std::string> args{AGENT_BIN,
                                "--config=file:" + config,
                                kGate,
                                "--set=exporters.otlp_http.sending_queue.queue_size=5",
                                "--set=exporters.otlp_http.retry_on_failure.initial_interval=100ms",
                                "--set=exporters.otlp_http.retry_on_failure.max_interval=1s",
                                "--set=service.telemetry.metrics.level=none"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

bool Ready(Background& agent) {
  return Eventually(
             [&] { return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running(); }) &&
         agent.Running();
}

// The page's set-up, lines written at 200 a second, the backend down
// (503) for 6 s: five stored requests of about 100 lines fill the queue
// within 3 s, the queue refuses file_log's batches, and they are sent once
// the backend is back. The retry, the full queue's and file_log's lines
// are written as the table says, no loss line, and every line arrives.
TEST(AgentLogLinesTest, AnOutageThatFillsTheStoredQueueLogsBackPressureAndNoLoss) {
  const std::vector<PageLine> table = PageLogTable();
  ASSERT_FALSE(table.empty()) << "docs/durable.md has no table of log lines";
  fstest::TempDir tmp("log_lines_outage");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  Backend backend;
  std::ofstream(dir / "app.log").close();
  const std::string config = WriteConfig(tmp, "config.yaml", PageRun(dir, backend));
  Background agent(PageArgs(config, {}), "", dir / "agent.log");
  ASSERT_TRUE(Ready(agent)) << agent.Log();
  LineWriter writer((dir / "app.log").string(), 200);
  std::this_thread::sleep_for(1s);
  backend.Answer(503);
  const std::string kFull = "Exporting failed. Rejecting data.";
  const bool filled = Eventually([&] { return agent.Log().find(kFull) != std::string::npos; });
  std::this_thread::sleep_for(3s);  // the queue stays full a while
  backend.Answer(0);
  std::this_thread::sleep_for(1s);
  const int written = writer.Stop();
  const bool all = Eventually([&] { return static_cast<int>(backend.Tally().Delivered()) >= written; });
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string text = agent.Log();
  const std::vector<LogLine> log = LogLines(text);
  EXPECT_TRUE(filled) << "the queue never filled: " << LogTail(text);
  EXPECT_TRUE(all) << LogTail(text);
  EXPECT_EQ(backend.Tally().Delivered(), static_cast<size_t>(written));
  for (const char* message :
       {"Exporting failed. Will retry the request after interval.", "Exporting failed. Rejecting data.",
        "ConsumeLogs() refused. Reading waits until the next consumer takes the data."}) {
    const PageLine row = Row(table, message);
    EXPECT_FALSE(row.lost) << message;
    ExpectWritten(log, row);
  }
  for (const PageLine& row : table) {
    if (row.lost) {
      EXPECT_TRUE(LinesOf(log, row).empty()) << "a loss line: " << row.message;
    }
  }
  std::printf(
      "outage with a full stored queue: %d lines written, %zu delivered; lines: %zu retry, %zu refused, %zu "
      "file_log waits\n",
      written, backend.Tally().Delivered(),
      LinesOf(log, Row(table, "Exporting failed. Will retry the request after interval.")).size(),
      LinesOf(log, Row(table, kFull)).size(),
      LinesOf(log, Row(table, "ConsumeLogs() refused. Reading waits until the next consumer takes the data.")).size());
}

// Runs that lose lines: the backend answers 400 (not worth retrying) for
// 3 s, or 503 for 6 s past a give-up time of 2 s. The table's loss line is
// written at its level, and its dropped_items add up to the lines the
// backend never got.
TEST(AgentLogLinesTest, ALossIsLoggedWithTheCountOfWhatTheBackendNeverGot) {
  const std::vector<PageLine> table = PageLogTable();
  ASSERT_FALSE(table.empty()) << "docs/durable.md has no table of log lines";
  const PageLine loss = Row(table, "Exporting failed. Dropping data.");
  EXPECT_TRUE(loss.lost);
  struct Case {
    std::string name;
    int status;
    std::chrono::seconds outage;
    std::vector<std::string> settings;
    std::string error;  // in the loss line's error
  };
  const std::vector<Case> cases = {
      {"a 400 answer", 400, 3s, {}, "not retryable error"},
      {"503 past max_elapsed_time: 2s",
       503,
       6s,
       {"--set=exporters.otlp_http.retry_on_failure.max_elapsed_time=2s"},
       "no more retries left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::TempDir tmp("log_lines_loss");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    Backend backend;
    std::ofstream(dir / "app.log").close();
    const std::string config = WriteConfig(tmp, "config.yaml", PageRun(dir, backend));
    Background agent(PageArgs(config, c.settings), "", dir / "agent.log");
    ASSERT_TRUE(Ready(agent)) << agent.Log();
    LineWriter writer((dir / "app.log").string(), 200);
    std::this_thread::sleep_for(1s);
    backend.Answer(c.status);
    std::this_thread::sleep_for(c.outage);
    backend.Answer(0);
    std::this_thread::sleep_for(1s);
    const int written = writer.Stop();
    // Every line either arrives or is counted as dropped.
    const bool settled = Eventually([&] {
      return static_cast<long>(backend.Tally().Delivered()) +
                 RecordsWith(agent.Log(), loss.message, "dropped_items").total >=
             written;
    });
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    const std::string text = agent.Log();
    const std::vector<LogLine> log = LogLines(text);
    const long delivered = static_cast<long>(backend.Tally().Delivered());
    const long dropped = RecordsWith(text, loss.message, "dropped_items").total;
    std::printf("%s: %d lines written, %ld delivered, %ld never got, %ld dropped_items in %zu lines\n", c.name.c_str(),
                written, delivered, written - delivered, dropped, LinesOf(log, loss).size());
    EXPECT_TRUE(settled) << LogTail(text);
    EXPECT_GT(written - delivered, 0) << "nothing was lost";
    EXPECT_EQ(dropped, written - delivered);
    // The page's alert: every line with dropped_items, whatever its message.
    EXPECT_EQ(RecordsWith(text, "", "dropped_items").total, written - delivered);
    ExpectWritten(log, loss);
    EXPECT_NE(text.find(c.error), std::string::npos);
  }
}

// A sink that keeps every logs request body it takes.
class BodySink {
 public:
  BodySink()
      : sink_({.responder = [this](const e2e::SinkRequest& r) {
          std::lock_guard lock(mu_);
          if (r.path == "/v1/logs") bodies_ += r.body;
          return e2e::SinkReply{};
        }}) {}
  const std::string& Base() const { return sink_.Base(); }
  bool Holds(const std::string& text) {
    std::lock_guard lock(mu_);
    return bodies_.find(text) != std::string::npos;
  }

 private:
  std::mutex mu_;
  std::string bodies_;
  e2e::OTLPSink sink_;
};

// A stop while the backend refuses everything and the memory queue is
// full, for inputs that cannot read a refused batch again (tcp_log,
// syslog over TCP): every line the agent read is lost, and the lines that
// carry dropped_items (the exporter's for what it held, the receiver's
// "ConsumeLogs() failed" for the batch whose wait the stop ended) add up
// to all of them, as the page's alert on dropped_items needs.
TEST(AgentLogLinesTest, AStopThatEndsATCPInputsWaitCountsItsBatchAsDropped) {
  const std::vector<PageLine> table = PageLogTable();
  ASSERT_FALSE(table.empty()) << "docs/durable.md has no table of log lines";
  const PageLine cut = Row(table, "ConsumeLogs() failed");
  EXPECT_TRUE(cut.lost);
  struct Case {
    std::string receiver;
    std::string settings;  // the receiver's keys, with {port}
    std::string head;      // what each line begins with
  };
  const std::vector<Case> cases = {
      {"tcp_log", "    listen_address: 127.0.0.1:{port}\n", ""},
      {"syslog", "    protocol: rfc5424\n    tcp:\n      listen_address: 127.0.0.1:{port}\n",
       "<14>1 2027-01-02T00:00:00Z host app - - - "},
  };
  const std::string kWaits = "ConsumeLogs() refused. Reading waits until the next consumer takes the data.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    fstest::TempDir tmp("log_lines_tcp_stop");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    Backend backend;
    backend.Answer(503);
    const int port = FreePort();
    const std::string settings = std::regex_replace(c.settings, std::regex("\\{port\\}"), std::to_string(port));
    const std::string config = WriteConfig(
        tmp, "config.yaml",
        "receivers:\n  " + c.receiver + ":\n" + settings +
            ExportToSink(backend.Base(), c.receiver, {"logs"},
                         "    sending_queue:\n      queue_size: 1\n"
                         "    retry_on_failure:\n      initial_interval: 100ms\n      max_interval: 200ms\n"
                         "      max_elapsed_time: 0\n"));
    Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
    ASSERT_TRUE(Ready(agent)) << agent.Log();
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // Groups of 10 lines, each read as a batch of its own: one export
    // retried, one queued, then a batch refused for room, whose wait the
    // stop ends. No line is sent once the input waits, so every line sent
    // was read.
    int sent = 0;
    bool waits = false;
    for (int group = 0; group < 20 && !waits; ++group) {
      std::string lines;
      for (int i = 0; i < 10; ++i) lines += c.head + "line " + std::to_string(++sent) + "\n";
      ASSERT_EQ(::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
      std::this_thread::sleep_for(500ms);
      waits = agent.Log().find(kWaits) != std::string::npos;
    }
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    ::close(fd);
    const std::string text = agent.Log();
    EXPECT_TRUE(waits) << "the input never waited: " << LogTail(text);
    EXPECT_EQ(backend.Tally().Delivered(), 0u);
    const RecordSum dropped = RecordsWith(text, "", "dropped_items");
    const RecordSum cut_lines = RecordsWith(text, cut.message, "dropped_items");
    std::printf("%s: %d lines read, %ld dropped_items in %d lines, %ld of them in \"%s\"\n", c.receiver.c_str(), sent,
                dropped.total, dropped.lines, cut_lines.total, cut.message.c_str());
    EXPECT_EQ(dropped.total, sent) << LogTail(text);
    EXPECT_GT(cut_lines.total, 0) << "the batch the stop cut was not counted as dropped";
    ExpectWritten(LogLines(text), cut);
  }
}

// A record longer than max_log_size (64 KiB here) on a connection of
// tcp_log and of syslog's tcp: the two lines before it arrive, then the
// connection is ended with one "Scanner error" ("bufio.Scanner: token too
// long"); neither the long record nor the line after it arrives; a new
// connection's line does.
TEST(AgentLogLinesTest, ARecordLongerThanMaxLogSizeEndsItsTCPConnection) {
  struct Case {
    std::string receiver;
    std::string settings;  // the receiver's keys, with {port}
  };
  const std::vector<Case> cases = {
      {"tcp_log", "    listen_address: 127.0.0.1:{port}\n    max_log_size: 64KiB\n"},
      {"syslog",
       "    protocol: rfc5424\n    tcp:\n      listen_address: 127.0.0.1:{port}\n      max_log_size: 64KiB\n"},
  };
  // Lines that both receivers take (syslog's format).
  const std::string head = "<14>1 2027-01-02T00:00:00Z host app - - - ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.receiver);
    fstest::TempDir tmp("log_lines_tcp");
    tmp.KeepWhen(::testing::Test::HasFailure);
    const std::filesystem::path dir = tmp.Path();
    BodySink sink;
    const int port = FreePort();
    const std::string settings = std::regex_replace(c.settings, std::regex("\\{port\\}"), std::to_string(port));
    const std::string config = WriteConfig(
        tmp, "config.yaml",
        "receivers:\n  " + c.receiver + ":\n" + settings + ExportToSink(sink.Base(), c.receiver, {"logs"}));
    Background agent({AGENT_BIN, "--config=file:" + config}, "", dir / "agent.log");
    ASSERT_TRUE(Ready(agent)) << agent.Log();
    const int fd = ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string stream = head + "first before\n" + head + "second before\n" + head + "long-record" +
                               std::string(100 * 1024, 'x') + "\n" + head + "next after\n";
    // The agent may end the connection before it took all: a failed send
    // is what the peer sees then.
    (void)::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL);
    const bool ended = Eventually([&] { return agent.Log().find("Scanner error") != std::string::npos; });
    char byte;
    const bool closed = Eventually([&] {
      const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    });
    ::close(fd);
    const bool before = Eventually([&] { return sink.Holds("first before") && sink.Holds("second before"); });
    ASSERT_TRUE(SendTCP(port, head + "new connection\n"));
    const bool again = Eventually([&] { return sink.Holds("new connection"); });
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    const std::string text = agent.Log();
    EXPECT_TRUE(ended) << LogTail(text);
    EXPECT_TRUE(closed) << "the connection was not ended";
    EXPECT_TRUE(before) << "the lines before the long record did not arrive";
    EXPECT_TRUE(again) << "a new connection's line did not arrive";
    EXPECT_FALSE(sink.Holds("long-record"));
    EXPECT_FALSE(sink.Holds("next after"));
    EXPECT_EQ(Occurrences(text, "Scanner error"), 1u) << LogTail(text);
    const std::vector<LogLine> log = LogLines(text);
    const auto scanner = std::find_if(log.begin(), log.end(),
                                      [](const LogLine& l) { return l.message == "Scanner error"; });
    ASSERT_NE(scanner, log.end());
    EXPECT_EQ(scanner->level, "error");
    EXPECT_NE(scanner->fields.find("bufio.Scanner: token too long"), std::string::npos) << scanner->fields;
  }
}

}  // namespace
}  // namespace quarnel::agenttest::loglines
