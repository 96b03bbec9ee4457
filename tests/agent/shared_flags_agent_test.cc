// The shared flags (--config, --set, --feature-gates) count wherever they
// stand on the command line, before the sub-command or after it; given in
// both places the root's come first. The launcher, which puts its --config
// flags before the sub-command it is given, thus has `validate` and
// `print-config` check exactly what the service runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/tempdir.h"
#include "tests/agent/agent_process.h"

namespace quarnel::agenttest {
namespace {

const std::string kFlagsIn = "receivers:\n  otlp:\n    protocols:\n      http:\n        endpoint: 127.0.0.1:0\n";

// A whole configuration whose exporter sends to `port`.
std::string ExportingTo(int port) {
  return kFlagsIn + "exporters:\n  otlp_http:\n    endpoint: http://localhost:" + std::to_string(port) +
         "\nservice:\n  telemetry:\n    metrics:\n      level: none\n  pipelines:\n    logs:\n"
         "      receivers: [otlp]\n      exporters: [otlp_http]\n";
}

// Only the exporter's endpoint, for a file merged over a whole one.
std::string EndpointOnly(int port) {
  return "exporters:\n  otlp_http:\n    endpoint: http://localhost:" + std::to_string(port) + "\n";
}

std::string SetEndpoint(int port) {
  return "--set=exporters.otlp_http.endpoint=http://localhost:" + std::to_string(port);
}

// The endpoint the configuration printed in the clear names; empty when it
// names none.
std::string PrintedEndpoint(const std::string& printed) {
  const std::string key = "endpoint: http://localhost:";
  const size_t at = printed.find(key);
  if (at == std::string::npos) return "";
  return printed.substr(at + key.size(), 5);
}

TEST(SharedFlagsAgent, FlagsCountBeforeAndAfterTheSubCommand) {
  fstest::TempDir dir("shared-flags");
  const std::string a = "--config=file:" + WriteConfig(dir, "a.yaml", ExportingTo(14318));
  const std::string b = "--config=file:" + WriteConfig(dir, "b.yaml", EndpointOnly(24318));
  const std::string bad = "--config=file:" + WriteConfig(dir, "bad.yaml", "exporters:\n  otlp_http:\n    endpont: x\n");

  struct ValidateCase {
    std::string args;
    int status;
    std::string wanted;
  };
  const ValidateCase validations[] = {
      {a + " validate", 0, "The configuration is valid."},
      {"validate " + a, 0, "The configuration is valid."},
      {a + " validate " + bad, 1, "endpont"},
      {bad + " validate " + a, 1, "endpont"},
  };
  for (const ValidateCase& c : validations) {
    SCOPED_TRACE(c.args);
    const CommandRun run = RunCommand(c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.wanted), std::string::npos) << run.output;
  }

  // The merge order: the root's --config flags, the sub-command's, then the
  // root's --set flags, the sub-command's; a later source wins.
  struct PrintCase {
    std::string args;
    std::string endpoint;
  };
  const PrintCase prints[] = {
      {a + " print-config --mode=unredacted", "14318"},
      {"print-config --mode=unredacted " + a, "14318"},
      {a + " print-config --mode=unredacted " + b, "24318"},
      {a + " " + b + " print-config --mode=unredacted", "24318"},
      {b + " print-config --mode=unredacted " + a, "14318"},
      {SetEndpoint(34318) + " print-config --mode=unredacted " + a, "34318"},
      {a + " " + SetEndpoint(34318) + " print-config --mode=unredacted " + SetEndpoint(44318), "44318"},
      {SetEndpoint(34318) + " " + a + " print-config --mode=unredacted " + b, "34318"},
  };
  for (const PrintCase& c : prints) {
    SCOPED_TRACE(c.args);
    const CommandRun run = RunCommand(c.args);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(PrintedEndpoint(run.output), c.endpoint) << run.output;
  }

  // A gate switched on before the sub-command holds for it.
  const std::string extensions_only =
      "--config=file:" +
      WriteConfig(dir, "extensions.yaml",
                  "extensions:\n  health_check:\n    endpoint: 127.0.0.1:0\nservice:\n  extensions: [health_check]\n");
  const CommandRun refused = RunCommand(extensions_only + " validate");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("no receiver configuration specified in config"), std::string::npos) << refused.output;
  const CommandRun gated = RunCommand("--feature-gates=service.AllowNoPipelines " + extensions_only + " validate");
  EXPECT_EQ(gated.status, 0) << gated.output;
}

// The launcher run to its end with these arguments on the configuration
// folder `conf_dir`, the agent of this build behind it.
CommandRun Launch(const std::string& conf_dir, const std::string& args) {
  const std::string cmd = "env -u QUARNEL_PROFILES -u QUARNEL_FLEET QUARNEL_CONF_DIR=" + conf_dir +
                          " QUARNEL_AGENT_BIN=" + std::string(AGENT_BIN) + " " + std::string(LAUNCHER_BIN) + " " +
                          args + " 2>&1";
  return RunShell(cmd);
}

TEST(SharedFlagsAgent, LauncherChecksWhatTheServiceRuns) {
  fstest::TempDir good("shared-flags-good");
  fstest::TempDir bad("shared-flags-bad");
  WriteConfig(good, "10-base.yaml", ExportingTo(14318));
  WriteConfig(good, "20-endpoint.yaml", EndpointOnly(24318));
  WriteConfig(bad, "10-base.yaml", ExportingTo(14318));
  WriteConfig(bad, "20-logs.yaml", "service:\n  telemetry:\n    logs:\n      encoding: jsn\n");

  const CommandRun valid = Launch(good.Path(), "validate");
  EXPECT_EQ(valid.status, 0) << valid.output;
  EXPECT_NE(valid.output.find("The configuration is valid."), std::string::npos) << valid.output;

  // Both files, in the order the service reads them: the later one's
  // endpoint.
  const CommandRun printed = Launch(good.Path(), "print-config --mode=unredacted");
  ASSERT_EQ(printed.status, 0) << printed.output;
  EXPECT_EQ(PrintedEndpoint(printed.output), "24318") << printed.output;

  const CommandRun refused = Launch(bad.Path(), "validate");
  EXPECT_EQ(refused.status, 1) << refused.output;
  EXPECT_NE(refused.output.find("20-logs.yaml: service::telemetry::logs::encoding: "), std::string::npos)
      << refused.output;
}

}  // namespace
}  // namespace quarnel::agenttest
