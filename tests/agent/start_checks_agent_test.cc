// What `validate`, the start and a reload refuse before anything is built,
// from the configuration alone: an extension that a component's settings
// name (a storage extension, an authenticator) and that is not configured,
// not listed in service::extensions, or of another kind; a listen address
// that no listener can bind for its form. Each is refused with one line
// that names the key and the value, the same at `validate` and at the
// start; a reload with one keeps the running service. What stays valid
// still starts.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {
namespace {

const std::string kDeadEndExporter = "exporters:\n  otlp_http:\n    endpoint: http://127.0.0.1:1\n";

// The OTLP receiver over HTTP on `endpoint`, `http` more lines of its http
// section, `grpc` its gRPC section's lines when not empty.
std::string OTLPReceiverOn(const std::string& endpoint, const std::string& http = "", const std::string& grpc = "") {
  return "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: \"" + endpoint + "\"\n" + http +
         (grpc.empty() ? "" : "      grpc:\n" + grpc);
}

// The service section: a logs pipeline from `receiver` to otlp_http, the
// agent's own metrics off, the extensions `listed` when not empty.
std::string LogsPipeline(const std::string& receiver, const std::string& listed = "") {
  return "service:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    logs:\n      receivers: [" +
         receiver + "]\n      exporters: [otlp_http]\n" + (listed.empty() ? "" : "  extensions: [" + listed + "]\n");
}

// The line of the output that starts with "Error: ", empty when none does.
std::string RefusalLine(const std::string& output) {
  size_t at = output.rfind("\nError: ");
  if (at != std::string::npos) {
    ++at;
  } else if (output.rfind("Error: ", 0) == 0) {
    at = 0;
  } else {
    return "";
  }
  return output.substr(at, output.find('\n', at) - at);
}

// The agent started on the configuration at `path`, in the background,
// until it is ready or ends: whether it became ready, and its log, after a
// SIGTERM that must end it with status 0.
bool BecomesReadyAndStops(const fstest::TempDir& dir, const std::string& path, std::string& log) {
  static int started = 0;  // a log file each, so that none reads an earlier run's
  Background agent({AGENT_BIN, "--config=file:" + path}, "QUARNEL_TEST=1",
                   dir / ("agent-" + std::to_string(++started) + ".log"));
  if (!agent.Started()) return false;
  const bool ready = Eventually([&] {
                       return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
                     }) &&
                     agent.Running();
  agent.Signal(SIGTERM);
  const int status = agent.Wait();
  log = agent.Log();
  return ready && status == 0;
}

struct StartCheckFault {
  const char* name;
  std::string config;
  std::string line;  // found in the error line of both
};

// The refusals: the file storage directory is `dir`.
std::vector<StartCheckFault> StartChecksFaults(const std::string& dir) {
  const std::string in = OTLPReceiverOn("127.0.0.1:0");
  const std::string storage = "extensions:\n  file_storage:\n    directory: " + dir + "\n";
  const std::string health = "extensions:\n  health_check:\n    endpoint: 127.0.0.1:0\n";
  const std::string queue_on = "    sending_queue:\n      storage: ";
  const std::string file_log = "receivers:\n  file_log:\n    include: [" + dir + "/*.log]\n    storage: ";
  const std::string no_storage_listed = "(accepted: none is listed; a storage extension is of type file_storage)";
  const std::string no_server_auth = "(accepted: none: no extension type of this agent is a server authenticator)";
  return {
      {"queue storage not configured", in + kDeadEndExporter + queue_on + "file_storage\n" + LogsPipeline("otlp"),
       ": exporters::otlp_http::sending_queue::storage: storage extension \"file_storage\" is not configured " +
           no_storage_listed},
      {"queue storage configured, not listed",
       storage + in + kDeadEndExporter + queue_on + "file_storage\n" + LogsPipeline("otlp"),
       ": exporters::otlp_http::sending_queue::storage: storage extension \"file_storage\" is configured but not "
       "listed in service::extensions " +
           no_storage_listed},
      {"queue storage of another kind",
       health + in + kDeadEndExporter + queue_on + "health_check\n" + LogsPipeline("otlp", "health_check"),
       ": exporters::otlp_http::sending_queue::storage: extension \"health_check\" is not a storage extension " +
           no_storage_listed},
      {"file_log storage not listed, another is",
       storage + "  file_storage/logs:\n    directory: " + dir + "\n" + file_log + "file_storage/logs\n" +
           kDeadEndExporter + LogsPipeline("file_log", "file_storage"),
       ": receivers::file_log::storage: storage extension \"file_storage/logs\" is configured but not listed in "
       "service::extensions (accepted: file_storage)"},
      {"file_log storage not configured", file_log + "file_storage\n" + kDeadEndExporter + LogsPipeline("file_log"),
       ": receivers::file_log::storage: storage extension \"file_storage\" is not configured " + no_storage_listed},
      {"HTTP receiver's authenticator not configured",
       OTLPReceiverOn("127.0.0.1:0", "        auth:\n          authenticator: basicauth\n") + kDeadEndExporter +
           LogsPipeline("otlp"),
       ": receivers::otlp::protocols::http::auth::authenticator: server authenticator \"basicauth\" is not "
       "configured " +
           no_server_auth},
      {"gRPC receiver's authenticator of another kind",
       health +
           OTLPReceiverOn("127.0.0.1:0", "",
                          "        endpoint: 127.0.0.1:0\n        auth:\n          authenticator: "
                          "health_check\n") +
           kDeadEndExporter + LogsPipeline("otlp", "health_check"),
       ": receivers::otlp::protocols::grpc::auth::authenticator: extension \"health_check\" is not a server "
       "authenticator " +
           no_server_auth},
      {"exporter's authenticator not configured",
       in + kDeadEndExporter + "    auth:\n      authenticator: oauth2client\n" + LogsPipeline("otlp"),
       ": exporters::otlp_http::auth::authenticator: HTTP client authenticator \"oauth2client\" is not configured "
       "(accepted: none: no extension type of this agent is an HTTP client authenticator)"},
      {"OpAMP's authenticator of another kind",
       health + "  opamp:\n    server:\n      ws:\n        endpoint: ws://127.0.0.1:1/v1/opamp\n" +
           "        auth: health_check\n" + in + kDeadEndExporter + LogsPipeline("otlp", "health_check, opamp"),
       ": extensions::opamp::server::ws::auth: extension \"health_check\" is not an HTTP client authenticator "
       "(accepted: none: no extension type of this agent is an HTTP client authenticator)"},
      {"health_check endpoint without a port",
       "extensions:\n  health_check:\n    endpoint: 127.0.0.1\n" + in + kDeadEndExporter +
           LogsPipeline("otlp", "health_check"),
       ": extensions::health_check::endpoint: address \"127.0.0.1\" has no port (accepted: host:port, [IPv6]:port or "
       ":port)"},
      {"health_check port not a number",
       "extensions:\n  health_check:\n    endpoint: \":notaport\"\n" + in + kDeadEndExporter +
           LogsPipeline("otlp", "health_check"),
       ": extensions::health_check::endpoint: port \"notaport\" of address \":notaport\" is not a number (accepted: 0 "
       "to 65535)"},
      {"HTTP receiver endpoint without a port", OTLPReceiverOn("localhost") + kDeadEndExporter + LogsPipeline("otlp"),
       ": receivers::otlp::protocols::http::endpoint: address \"localhost\" has no port (accepted: host:port, "
       "[IPv6]:port or :port)"},
      {"gRPC receiver port out of range",
       OTLPReceiverOn("127.0.0.1:0", "", "        endpoint: 127.0.0.1:70000\n") + kDeadEndExporter +
           LogsPipeline("otlp"),
       ": receivers::otlp::protocols::grpc::endpoint: port \"70000\" of address \"127.0.0.1:70000\" is out of range "
       "(accepted: 0 to 65535)"},
  };
}

// Each refusal through `validate` and through the start: status 1 from
// both, and the same error line, naming the key and the ID or address.
TEST(StartChecksAgent, ValidateAndStartRefuseWithTheSameLine) {
  fstest::TempDir dir("start-checks");
  for (const StartCheckFault& c : StartChecksFaults(dir.Path())) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(dir, "config.yaml", c.config);
    const CommandRun validate = RunCommand("validate --config=file:" + path);
    const CommandRun start = RunShell("timeout -s KILL 20 " + std::string(AGENT_BIN) + " --config=file:" + path +
                                      " 2>&1");
    EXPECT_EQ(validate.status, 1) << validate.output;
    EXPECT_EQ(start.status, 1) << start.output;
    const std::string line = RefusalLine(validate.output);
    EXPECT_NE(line.find(c.line), std::string::npos) << c.line << "\n---\n" << validate.output;
    EXPECT_EQ(RefusalLine(start.output), line) << start.output;
  }
}

// What stays valid passes `validate` and starts: storage and references
// configured and listed, every listen form a listener binds, a reference
// in a component no pipeline uses (never looked up).
TEST(StartChecksAgent, WhatBindsAndResolvesStaysValid) {
  fstest::TempDir dir("start-checks");
  const std::string d = dir.Path();
  const std::string storage = "extensions:\n  file_storage:\n    directory: " + d + "\n";
  struct Valid {
    const char* name;
    std::string config;
  };
  const Valid cases[] = {
      {"queue and file_log on a listed storage", storage + "  file_storage/logs:\n    directory: " + d + "\n" +
                                                     "receivers:\n  file_log:\n    include: [" + d +
                                                     "/*.log]\n    storage: file_storage/logs\n" + kDeadEndExporter +
                                                     "    sending_queue:\n      storage: file_storage\n" +
                                                     LogsPipeline("file_log", "file_storage, file_storage/logs")},
      {"any address, port 0; IPv6 loopback for gRPC",
       OTLPReceiverOn(":0", "", "        endpoint: \"[::1]:0\"\n") + kDeadEndExporter + LogsPipeline("otlp")},
      {"a name, an empty port; health_check on every address",
       "extensions:\n  health_check:\n    endpoint: 0.0.0.0:0\n" +
           OTLPReceiverOn("localhost:", "", "        endpoint: 127.0.0.1:00000\n") + kDeadEndExporter +
           LogsPipeline("otlp", "health_check")},
      {"missing storage and authenticator in an exporter no pipeline uses",
       OTLPReceiverOn("127.0.0.1:0") + kDeadEndExporter + "  otlp_http/unused:\n    endpoint: http://127.0.0.1:1\n" +
           "    sending_queue:\n      storage: file_storage\n    auth:\n      authenticator: oauth2client\n" +
           LogsPipeline("otlp")},
  };
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteConfig(dir, "config.yaml", c.config);
    const CommandRun validate = RunCommand("validate --config=file:" + path);
    EXPECT_EQ(validate.status, 0) << validate.output;
    EXPECT_NE(validate.output.find("The configuration is valid."), std::string::npos) << validate.output;
    std::string log;
    EXPECT_TRUE(BecomesReadyAndStops(dir, path, log)) << log;
  }
  // Forms on fixed ports, which only `validate` is asked about: the start
  // binds them only where they are free.
  for (const std::string endpoint : {":4318", "localhost:4318", "[::1]:4318", "::1:4318", "127.0.0.1:65535"}) {
    SCOPED_TRACE(endpoint);
    const std::string path = WriteConfig(dir, "config.yaml",
                                         OTLPReceiverOn(endpoint) + kDeadEndExporter + LogsPipeline("otlp"));
    const CommandRun validate = RunCommand("validate --config=file:" + path);
    EXPECT_EQ(validate.status, 0) << validate.output;
  }
}

// A SIGHUP onto a configuration with one of the refusals keeps the running
// service and logs the refusal with the line `validate` prints; the agent
// still stops cleanly.
TEST(StartChecksAgent, ReloadWithARefusalKeepsTheRunningService) {
  fstest::TempDir dir("start-checks");
  const std::string path = dir / "config.yaml";
  int run = 0;  // a log file each, so that none reads an earlier run's
  for (const StartCheckFault& c : StartChecksFaults(dir.Path())) {
    const std::string name = c.name;
    if (name != "queue storage configured, not listed" && name != "HTTP receiver's authenticator not configured" &&
        name != "health_check endpoint without a port") {
      continue;
    }
    SCOPED_TRACE(c.name);
    WriteConfig(dir, "config.yaml", OTLPReceiverOn("127.0.0.1:0") + kDeadEndExporter + LogsPipeline("otlp"));
    Background agent({AGENT_BIN, "--config=file:" + path}, "QUARNEL_TEST=1",
                     dir / ("agent-" + std::to_string(++run) + ".log"));
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(Eventually([&] {
      return agent.Log().find("Everything is ready.") != std::string::npos || !agent.Running();
    })) << agent.Log();
    ASSERT_TRUE(agent.Running()) << agent.Log();

    WriteConfig(dir, "config.yaml", c.config);
    const std::string line = RefusalLine(RunCommand("validate --config=file:" + path).output);
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    agent.Signal(SIGHUP);
    // The refusal as the log writes an error field: its quotes escaped.
    std::string logged = c.line.substr(2);
    for (size_t at = logged.find('"'); at != std::string::npos; at = logged.find('"', at + 2)) logged.insert(at, "\\");
    EXPECT_TRUE(Eventually([&] {
      const std::string log = agent.Log();
      return log.find("Config reload failed, keeping the running configuration") != std::string::npos &&
             log.find(logged) != std::string::npos;
    })) << logged
        << "\n---\n"
        << agent.Log();
    EXPECT_TRUE(agent.Running()) << agent.Log();
    EXPECT_EQ(agent.Log().find("Config updated, restart service"), std::string::npos) << agent.Log();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0) << agent.Log();
  }
}

}  // namespace
}  // namespace quarnel::agenttest
