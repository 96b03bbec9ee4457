// The service's configuration folder as README.md's "Run as a service" and
// docs/durable.md lay it out: configs/default.yaml copied into conf.d, the
// durable set-up's configuration saved beside it as the page names it, and
// the launcher started with the page's drop-in's argument. Merged, the two
// files keep default.yaml's OTLP pipelines taking logs, metrics and traces,
// and run the file's pipeline as the page describes it (file_log straight to
// the stored queue, no batch processor); the file's endpoint is the one used
// for all of them, whatever QUARNEL_EXPORT_ENDPOINT says, as long as the
// file sorts after default.yaml, and its stored queue holds the OTLP data
// too (the OTLP logs in one queue with the file's lines; a full queue
// answers OTLP clients 503). `quarnel-agent-launch print-config` shows both
// files' pipelines.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/durable_page.h"
#include "tests/agent/line_tally.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {
namespace confdtest {

const std::string kGate = "--feature-gates=lumbra.synchronousLogEmitter";
// The name docs/durable.md gives the file in conf.d.
const std::string kPageFile = "durable.yaml";

// The page's configuration with only what a test must move replaced: the
// file it tails, its storage directory and the backend.
std::string PageFile(const std::string& page, const std::filesystem::path& dir, const std::string& endpoint) {
  std::string text = ReplaceOnce(page, "/var/log/app/*.log", (dir / "app.log").string());
  text = ReplaceOnce(text, "/var/lib/quarnel-agent/storage", (dir / "storage").string());
  return ReplaceOnce(text, "https://collector.example.com:4318", endpoint);
}

// conf.d in `dir`: default.yaml copied from the source tree, as README.md
// copies the installed one, and the page's file under `name`; its path.
std::string ConfDir(const std::filesystem::path& dir, const std::string& page_file, const std::string& name) {
  const std::filesystem::path conf_dir = dir / "conf.d";
  std::filesystem::create_directories(conf_dir);
  std::filesystem::copy_file(std::filesystem::path(std::getenv("QUARNEL_SOURCE_DIR")) / "configs/default.yaml",
                             conf_dir / "default.yaml", std::filesystem::copy_options::overwrite_existing);
  std::ofstream(conf_dir / name) << page_file;
  return conf_dir.string();
}

// The launcher's command line with the environment the test gives it: the
// configuration folder, this build's agent, QUARNEL_EXPORT_ENDPOINT as
// /etc/default/quarnel-agent would set it, no profiles, no fleet.
std::vector<std::string> LaunchArgs(const std::string& conf_dir, const std::string& export_endpoint) {
  return {"/usr/bin/env",
          "-u",
          "QUARNEL_PROFILES",
          "-u",
          "QUARNEL_FLEET",
          "QUARNEL_CONF_DIR=" + conf_dir,
          std::string("QUARNEL_AGENT_BIN=") + AGENT_BIN,
          "QUARNEL_EXPORT_ENDPOINT=" + export_endpoint,
          LAUNCHER_BIN,
          kGate};
}

// The launcher's arguments with the OTLP receivers and the agent's own
// metrics moved to free loopback ports.
std::vector<std::string> OnPorts(std::vector<std::string> args, int grpc_port, int http_port, int metrics_port) {
  args.push_back("--set=receivers::otlp::protocols::grpc::endpoint=127.0.0.1:" + std::to_string(grpc_port));
  args.push_back("--set=receivers::otlp::protocols::http::endpoint=127.0.0.1:" + std::to_string(http_port));
  args.push_back(
      "--config=yaml:service::telemetry::metrics::readers: [{pull: {exporter: {prometheus: {host: 127.0.0.1, port: " +
      std::to_string(metrics_port) + "}}}}]");
  return args;
}

// The agent the launcher started is ready, and still runs.
bool Ready(Background& agent) {
  return agent.Started() && Eventually([&] {
           return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
         }) &&
         agent.Running();
}

std::string ShellLine(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "'" : " '") + a + "'";
  return out;
}

// The pipelines of a configuration print-config printed (four spaces a
// level): each pipeline's lists (receivers, processors, exporters) by name.
using Pipelines = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
Pipelines PrintedPipelines(const std::string& printed) {
  Pipelines out;
  const size_t service = printed.find("\nservice:\n");
  if (service == std::string::npos) return out;
  const size_t start = printed.find("\n    pipelines:\n", service);
  if (start == std::string::npos) return out;
  std::string pipeline, list;
  size_t at = start + std::string("\n    pipelines:\n").size();
  while (at < printed.size()) {
    const size_t end = std::min(printed.find('\n', at), printed.size());
    const std::string line = printed.substr(at, end - at);
    at = end + 1;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || indent < 8) break;
    const std::string text = line.substr(indent);
    if (indent == 8) {
      pipeline = text.substr(0, text.find(':'));
      out[pipeline];
    } else if (indent == 12) {
      list = text.substr(0, text.find(':'));
      out[pipeline][list];
    } else if (indent == 16 && text.rfind("- ", 0) == 0) {
      out[pipeline][list].push_back(text.substr(2));
    }
  }
  return out;
}

// The value print-config printed for the exporter's endpoint.
std::string PrintedEndpoint(const std::string& printed) {
  const std::string key = "\n        endpoint: ";
  const size_t exporters = printed.find("\nexporters:\n    otlp_http:\n");
  const size_t at = exporters == std::string::npos ? exporters : printed.find(key, exporters);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return printed.substr(from, printed.find('\n', from) - from);
}

// One request of each signal, OTLP/JSON, each holding `tag` as a name or a
// body so that the backend's bodies show where it went.
struct SignalPost {
  std::string signal;
  std::string tag;
  std::string body;
};
std::vector<SignalPost> SignalPosts() {
  return {
      {"logs", "confd-otlp-log",
       R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"confd-otlp-log"}}]}]}]})"},
      {"metrics", "confd-otlp-metric",
       R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[{"name":"confd-otlp-metric",)"
       R"("gauge":{"dataPoints":[{"asDouble":1}]}}]}]}]})"},
      {"traces", "confd-otlp-span",
       R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0102030405060708090a0b0c0d0e0f10",)"
       R"("spanId":"0102030405060708","name":"confd-otlp-span"}]}]}]})"},
  };
}

// Whether the backend took a request on /v1/<signal> whose body holds `tag`.
bool Delivered(const e2e::OTLPSink& backend, const std::string& signal, const std::string& tag) {
  for (const e2e::SinkRequest& r : backend.Accepted()) {
    if (r.path == "/v1/" + signal && r.body.find(tag) != std::string::npos) return true;
  }
  return false;
}

// print-config through the launcher, as README.md has users check what the
// service runs: both files' pipelines, the page's without batch, and the
// endpoint of the file that sorts later.
TEST(ConfDirDurableAgent, PrintConfigShowsBothFilesPipelines) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  const std::string page_endpoint = "http://127.0.0.1:24318";
  const std::string env_endpoint = "http://127.0.0.1:34318";
  struct Case {
    std::string name;      // the page's file in conf.d
    std::string endpoint;  // the one the merge keeps
  };
  const Case cases[] = {
      {kPageFile, page_endpoint},         // after default.yaml: its endpoint wins
      {"00-durable.yaml", env_endpoint},  // before it: default.yaml's ${env:QUARNEL_EXPORT_ENDPOINT...}
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fstest::TempDir tmp("confd_durable_print");
    const std::string conf_dir = ConfDir(tmp.Path(), PageFile(page, tmp.Path(), page_endpoint), c.name);
    std::vector<std::string> args = LaunchArgs(conf_dir, env_endpoint);
    args.push_back("print-config");
    const CommandRun printed = RunShell(ShellLine(args) + " 2>&1");
    ASSERT_EQ(printed.status, 0) << printed.output;

    const Pipelines pipelines = PrintedPipelines(printed.output);
    using List = std::vector<std::string>;
    for (const char* signal : {"logs", "metrics", "traces"}) {
      SCOPED_TRACE(signal);
      ASSERT_EQ(pipelines.count(signal), 1u) << printed.output;
      EXPECT_EQ(pipelines.at(signal).at("receivers"), List{"otlp"});
      EXPECT_EQ(pipelines.at(signal).at("processors"), (List{"memory_limiter", "batch"}));
      EXPECT_EQ(pipelines.at(signal).at("exporters"), List{"otlp_http"});
    }
    std::vector<std::string> file_pipelines;
    for (const auto& [name, lists] : pipelines) {
      const auto receivers = lists.find("receivers");
      if (receivers == lists.end() || receivers->second != List{"file_log"}) continue;
      file_pipelines.push_back(name);
      const auto processors = lists.find("processors");
      EXPECT_TRUE(processors == lists.end() || processors->second.empty())
          << name << " has processors: " << printed.output;
      EXPECT_EQ(lists.at("exporters"), List{"otlp_http"}) << name;
    }
    EXPECT_EQ(file_pipelines.size(), 1u) << "no pipeline of its own reads the file: " << printed.output;
    EXPECT_EQ(PrintedEndpoint(printed.output), c.endpoint) << printed.output;
  }
}

// The service as README.md and the page set it up, run: OTLP/HTTP of each
// signal answered 200 and delivered, every line of the file delivered once,
// all to the page file's endpoint while QUARNEL_EXPORT_ENDPOINT names a port
// nothing listens on.
TEST(ConfDirDurableAgent, OTLPPipelinesAndTheFilePipelineAllDeliver) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  fstest::TempDir tmp("confd_durable_run");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  LineTally tally;
  e2e::OTLPSink backend({.responder = [&tally](const e2e::SinkRequest& r) {
    if (r.path == "/v1/logs") tally.Note(r.body);
    return e2e::SinkReply{};
  }});
  ASSERT_FALSE(backend.Base().empty());
  const int grpc_port = FreePort(), http_port = FreePort(), metrics_port = FreePort(), unused_port = FreePort();
  ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0 && unused_port != 0);

  // Lines written before the start and while it runs.
  constexpr int kBefore = 3000, kAfter = 1000;
  {
    std::ofstream file(dir / "app.log");
    for (int n = 1; n <= kBefore; ++n) file << "line " << n << "\n";
  }
  const std::string conf_dir = ConfDir(dir, PageFile(page, dir, backend.Base()), kPageFile);
  Background agent(OnPorts(LaunchArgs(conf_dir, "http://127.0.0.1:" + std::to_string(unused_port)), grpc_port,
                           http_port, metrics_port),
                   "", dir / "agent.log");
  ASSERT_TRUE(Ready(agent)) << agent.Log();

  struct Row {
    std::string signal;
    long status = 0;
    bool delivered = false;
  };
  std::vector<Row> rows;
  for (const SignalPost& post : SignalPosts()) {
    const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
        {.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/" + post.signal,
         .body = post.body,
         .has_body = true,
         .headers = {"Content-Type: application/json"}});
    rows.push_back({.signal = post.signal, .status = r.status});
  }
  {
    std::ofstream file(dir / "app.log", std::ios::app);
    for (int n = kBefore + 1; n <= kBefore + kAfter; ++n) file << "line " << n << "\n";
  }
  const int written = kBefore + kAfter;
  Eventually([&] {
    for (Row& row : rows) {
      for (const SignalPost& post : SignalPosts()) {
        if (post.signal == row.signal) row.delivered = row.status == 200 && Delivered(backend, post.signal, post.tag);
      }
    }
    bool all = static_cast<int>(tally.Delivered()) >= written;
    for (const Row& row : rows) all = all && (row.status != 200 || row.delivered);
    return all;
  });
  agent.Signal(SIGTERM);
  const int exit_status = agent.Wait();

  std::printf("| signal | POST status | delivered |\n|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| OTLP %s | %ld | %s |\n", row.signal.c_str(), row.status, row.delivered ? "yes" : "no");
  }
  std::printf("| file lines | - | %zu of %d, %zu twice |\n", tally.Delivered(), written, tally.Repeats());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signal);
    EXPECT_EQ(row.status, 200);
    EXPECT_TRUE(row.delivered) << LogTail(agent.Log());
  }
  EXPECT_EQ(tally.Delivered(), static_cast<size_t>(written)) << LogTail(agent.Log());
  EXPECT_EQ(tally.Repeats(), 0u);
  EXPECT_EQ(exit_status, 0) << LogTail(agent.Log());
}

// The stored queue holds for default.yaml's OTLP pipelines too, and the
// OTLP logs share the logs queue with the file's lines: with the backend
// down and queues of two requests, once the file's lines hold a place in
// the logs queue, each signal's OTLP/HTTP client is answered 200 while its
// queue has room (metrics and traces two requests, logs fewer), then 503
// "sending queue is full".
TEST(ConfDirDurableAgent, OTLPLogsShareTheFileLinesQueueAndAFullQueueAnswers503) {
  const std::string page = DurablePageConfig();
  ASSERT_FALSE(page.empty()) << "docs/durable.md has no yaml block (QUARNEL_SOURCE_DIR set?)";
  fstest::TempDir tmp("confd_durable_full");
  tmp.KeepWhen(::testing::Test::HasFailure);
  const std::filesystem::path dir = tmp.Path();
  OutageBackend backend;
  ASSERT_FALSE(backend.Base().empty());
  backend.Down(true);
  {
    std::ofstream file(dir / "app.log");
    for (int n = 1; n <= 300; ++n) file << "line " << n << "\n";
  }
  const int grpc_port = FreePort(), http_port = FreePort(), metrics_port = FreePort();
  ASSERT_TRUE(grpc_port != 0 && http_port != 0 && metrics_port != 0);
  constexpr int kQueueSize = 2;
  const std::string file = ReplaceOnce(PageFile(page, dir, backend.Base()), "    sending_queue:\n",
                                       "    sending_queue:\n      queue_size: " + std::to_string(kQueueSize) + "\n");
  Background agent(
      OnPorts(LaunchArgs(ConfDir(dir, file, kPageFile), backend.Base()), grpc_port, http_port, metrics_port), "",
      dir / "agent.log");
  ASSERT_TRUE(Ready(agent)) << agent.Log();
  // The file's lines were stored and their first send refused.
  ASSERT_TRUE(Eventually([&] { return backend.Requests() > 0; })) << LogTail(agent.Log());

  for (const SignalPost& post : SignalPosts()) {
    SCOPED_TRACE(post.signal);
    int taken = 0;
    httpserver::testing::CurlResponse refused;
    for (int i = 0; i < 20; ++i) {
      const httpserver::testing::CurlResponse r = httpserver::testing::Perform(
          {.url = "http://127.0.0.1:" + std::to_string(http_port) + "/v1/" + post.signal,
           .body = post.body,
           .has_body = true,
           .headers = {"Content-Type: application/json"}});
      if (r.status != 200) {
        refused = r;
        break;
      }
      ++taken;
    }
    std::printf("OTLP %s, backend down, queues of %d: %d answered 200, then %ld %s\n", post.signal.c_str(), kQueueSize,
                taken, refused.status, refused.body.c_str());
    if (post.signal == "logs") {
      EXPECT_LT(taken, kQueueSize) << "the file's lines hold no place in the OTLP logs' queue";
    } else {
      EXPECT_EQ(taken, kQueueSize);
    }
    EXPECT_EQ(refused.status, 503) << LogTail(agent.Log());
    EXPECT_NE(refused.body.find("sending queue is full"), std::string::npos) << refused.body;
  }
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << LogTail(agent.Log());
}

}  // namespace confdtest
}  // namespace
}  // namespace quarnel::agenttest
