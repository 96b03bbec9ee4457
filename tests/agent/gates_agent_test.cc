// The feature gates of the program: every gate the sources define is known
// to its command line before any component is made, --feature-gates sets
// each one by its stage's rules, and a gate set there switches what the
// running agent does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "components/testing/gate_sources.h"
#include "internal/base/testing/tempdir.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "tests/agent/agent_process.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {
namespace {

namespace logspb = opentelemetry::proto::collector::logs::v1;
namespace metricspb = opentelemetry::proto::collector::metrics::v1;

std::string Joined(const std::set<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += "  " + id + "\n";
  return out;
}

// `featuregate` without an argument lists exactly the gates the sources
// define: one left out of the start-up registration is missing here, and
// one the scan cannot see is extra.
TEST(GatesAgentTest, FeaturegateListsEveryGateTheSourcesDefine) {
  const char* source = std::getenv("QUARNEL_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QUARNEL_SOURCE_DIR is not set (ctest sets it)";
  const gatesources::Found found = gatesources::GateIDsInSources(source);
  ASSERT_FALSE(found.ids.empty());
  const CommandRun r = RunCommand("featuregate");
  ASSERT_EQ(r.status, 0) << r.output;
  std::set<std::string> listed;
  std::istringstream lines(r.output);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("ID ")) << line;
  while (std::getline(lines, line)) listed.insert(line.substr(0, line.find(' ')));
  std::set<std::string> missing, extra;
  std::ranges::set_difference(found.ids, listed, std::inserter(missing, missing.end()));
  std::ranges::set_difference(listed, found.ids, std::inserter(extra, extra.end()));
  EXPECT_TRUE(missing.empty()) << "defined in the sources but unknown to the command line:\n" << Joined(missing);
  EXPECT_TRUE(extra.empty()) << "listed but not found in the sources:\n" << Joined(extra);
}

// Each gate of the components is set from the command line by its stage's
// rules: an alpha gate is switched on, a beta gate off, a stable gate only
// on (with the notice) and never off.
TEST(GatesAgentTest, ComponentGatesAreSetByTheirStage) {
  struct Case {
    std::string id;
    std::string stage;
    std::string removed_in;  // stable gates
  };
  const std::vector<Case> cases = {
      {"processor.filter.defaultErrorModeIgnore", "Stable", "0.159.0"},
      {"filter.filterlog.useTSLBridge", "Alpha", ""},
      {"filter.filtermetric.useTSLBridge", "Alpha", ""},
      {"filter.filterspan.useTSLBridge", "Alpha", ""},
      {"hostmetrics.process.bootTimeCache", "Beta", ""},
      {"receiver.hostmetrics.DontEmitV0SystemConventions", "Alpha", ""},
      {"receiver.hostmetrics.EmitV1SystemConventions", "Alpha", ""},
      {"receiver.hostmetricsreceiver.UseLinuxMemAvailable", "Beta", ""},
      {"scraper.process.DontEmitV0SystemConventions", "Alpha", ""},
      {"scraper.process.EmitV1SystemConventions", "Alpha", ""},
      {"processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions", "Alpha", ""},
      {"processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions", "Alpha", ""},
      {"processor.resourcedetection.consul.prefixMetaAttributes", "Alpha", ""},
      {"receiver.prometheusreceiver.EnableCreatedTimestampZeroIngestion", "Alpha", ""},
      {"receiver.prometheusreceiver.IgnoreScopeInfoMetric", "Stable", "0.164.0"},
      {"pkg.translator.prometheus.PermissiveLabelSanitization", "Beta", ""},
      {"pkg.experimentalmetricmetadata.useEntityEventsSpecification", "Alpha", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const bool by_default = c.stage != "Alpha";
    const CommandRun plain = RunCommand("featuregate " + c.id);
    ASSERT_EQ(plain.status, 0) << plain.output;
    EXPECT_EQ(
        plain.output.rfind(
            "Feature: " + c.id + "\nEnabled: " + (by_default ? "true" : "false") + "\nStage: " + c.stage + "\n", 0),
        0u)
        << plain.output;
    if (c.stage == "Alpha") {
      const CommandRun on = RunCommand("--feature-gates=" + c.id + " featuregate " + c.id);
      EXPECT_EQ(on.status, 0) << on.output;
      EXPECT_NE(on.output.find("Enabled: true\n"), std::string::npos) << on.output;
    } else if (c.stage == "Beta") {
      const CommandRun off = RunCommand("--feature-gates=-" + c.id + " featuregate " + c.id);
      EXPECT_EQ(off.status, 0) << off.output;
      EXPECT_NE(off.output.find("Enabled: false\n"), std::string::npos) << off.output;
    } else {
      const CommandRun on = RunCommand("--feature-gates=" + c.id + " featuregate " + c.id);
      EXPECT_EQ(on.status, 0) << on.output;
      EXPECT_EQ(on.output.rfind("Feature gate \"" + c.id +
                                    "\" is stable and already enabled. It will be removed in "
                                    "version " +
                                    c.removed_in + " and continued use of the gate after version " + c.removed_in +
                                    " will result in an error.\nFeature: " + c.id + "\nEnabled: true\n",
                                0),
                0u)
          << on.output;
      const CommandRun off = RunCommand("--feature-gates=-" + c.id + " featuregate " + c.id);
      EXPECT_EQ(off.status, 1) << off.output;
      EXPECT_NE(off.output.find("feature gate \"" + c.id + "\" is stable, can not be disabled"), std::string::npos)
          << off.output;
    }
  }
}

// The agent scraping its own process (thread count on) through resource
// detection (elastic_beanstalk) and a filter processor, and sending the
// host's entity event, to an OTLP/HTTP sink.
std::string AgentConfig(const std::string& endpoint) {
  return "receivers:\n"
         "  host_metrics:\n"
         "    collection_interval: 100ms\n"
         "    initial_delay: 0s\n"
         "    scrapers:\n"
         "      process:\n"
         "        include: {names: [quarnel-agent], match_type: strict}\n"
         "        mute_process_all_errors: true\n"
         "        metrics:\n"
         "          process.threads: {enabled: true}\n"
         "processors:\n"
         "  resource_detection:\n"
         "    detectors: [elastic_beanstalk]\n"
         "  filter:\n"
         "    metrics:\n"
         "      metric: ['name == \"process.memory.usage\"']\n"
         "exporters:\n"
         "  otlp_http:\n"
         "    endpoint: " +
         endpoint +
         "\n"
         "service:\n"
         "  telemetry:\n"
         "    metrics:\n"
         "      level: none\n"
         "  pipelines:\n"
         "    metrics:\n"
         "      receivers: [host_metrics]\n"
         "      processors: [resource_detection, filter]\n"
         "      exporters: [otlp_http]\n"
         "    logs:\n"
         "      receivers: [host_metrics]\n"
         "      exporters: [otlp_http]\n";
}

// What the sink was sent.
struct Sent {
  std::set<std::string> metrics;         // names
  std::vector<std::string> event_names;  // of the log records
  std::set<std::string> log_attributes;  // keys of the log records' attributes
  bool Arrived() const { return metrics.contains("process.threads") && !event_names.empty(); }
};

Sent SentTo(const e2e::OTLPSink& sink) {
  Sent out;
  for (const e2e::SinkRequest& r : sink.Accepted()) {
    if (r.path.ends_with("/v1/metrics")) {
      metricspb::ExportMetricsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rm : req.resource_metrics()) {
        for (const auto& sm : rm.scope_metrics()) {
          for (const auto& m : sm.metrics()) out.metrics.insert(m.name());
        }
      }
    } else if (r.path.ends_with("/v1/logs")) {
      logspb::ExportLogsServiceRequest req;
      if (!req.ParseFromString(r.body)) continue;
      for (const auto& rl : req.resource_logs()) {
        for (const auto& sl : rl.scope_logs()) {
          for (const auto& lr : sl.log_records()) {
            out.event_names.push_back(lr.event_name());
            for (const auto& kv : lr.attributes()) out.log_attributes.insert(kv.key());
          }
        }
      }
    }
  }
  return out;
}

struct AgentRun {
  int status = -1;   // -1: still running after 30 s, or ended by a signal
  bool ran = false;  // it sent the thread count and the entity event
  std::string log;
  Sent sent;
};

// Runs the agent on AgentConfig with the extra arguments until it sent the
// thread count and the entity event, then stops it; or until it ended.
AgentRun RunAgent(const std::string& name, const std::vector<std::string>& extra) {
  const fstest::TempDir dir("gates_agent");
  e2e::OTLPSink sink;
  EXPECT_FALSE(sink.Base().empty());
  const std::string config = dir / "config.yaml";
  std::ofstream(config) << AgentConfig(sink.Base());
  std::vector<std::string> args = {AGENT_BIN, "--config=file:" + config};
  args.insert(args.end(), extra.begin(), extra.end());
  Background agent(args, "QUARNEL_GATES_TEST=" + name, dir / "agent.log");
  AgentRun out;
  if (!agent.Started()) return out;
  (void)Eventually([&] { return !agent.Running() || SentTo(sink).Arrived(); });
  if (agent.Running()) {
    out.ran = true;
    agent.Signal(SIGTERM);
  }
  out.status = agent.Wait();
  out.log = agent.Log();
  out.sent = SentTo(sink);
  return out;
}

// The stable filter gate may be named: the notice, and the agent runs (the
// filter drops process.memory.usage); naming it disabled stops the agent at
// the command line.
TEST(GatesAgentTest, StableFilterGateEnabledRunsAndDisabledFails) {
  const AgentRun on = RunAgent("stable", {"--feature-gates=processor.filter.defaultErrorModeIgnore"});
  EXPECT_TRUE(on.ran) << on.log;
  EXPECT_EQ(on.status, 0) << on.log;
  EXPECT_NE(on.log.find("Feature gate \"processor.filter.defaultErrorModeIgnore\" is stable and already enabled."),
            std::string::npos)
      << on.log;
  EXPECT_TRUE(on.sent.metrics.contains("process.threads"));
  EXPECT_FALSE(on.sent.metrics.contains("process.memory.usage"));

  const AgentRun off = RunAgent("stable-off", {"--feature-gates=-processor.filter.defaultErrorModeIgnore"});
  EXPECT_FALSE(off.ran) << off.log;
  EXPECT_EQ(off.status, 1) << off.log;
  EXPECT_NE(off.log.find("feature gate \"processor.filter.defaultErrorModeIgnore\" is stable, can not be disabled"),
            std::string::npos)
      << off.log;
  EXPECT_EQ(off.log.find("Everything is ready"), std::string::npos) << off.log;
}

// Alpha gates of the components named on the command line switch what the
// running agent does. Without them: the legacy thread count alone, the
// entity event in its attribute layout.
TEST(GatesAgentTest, AlphaGatesSwitchTheRunningAgent) {
  const AgentRun plain = RunAgent("plain", {});
  EXPECT_TRUE(plain.ran) << plain.log;
  EXPECT_EQ(plain.status, 0) << plain.log;
  EXPECT_TRUE(plain.sent.metrics.contains("process.threads"));
  EXPECT_FALSE(plain.sent.metrics.contains("process.thread.count"));
  EXPECT_EQ(plain.log.find("receiver-level gate enabled"), std::string::npos) << plain.log;
  EXPECT_EQ(plain.sent.event_names, std::vector<std::string>{""});
  EXPECT_TRUE(plain.sent.log_attributes.contains("otel.entity.event.type"));

  // The receiver-level gate switches the process scraper's for the whole
  // process: the latest conventions' thread count joins the legacy one.
  const AgentRun v1 = RunAgent("v1", {"--feature-gates=receiver.hostmetrics.EmitV1SystemConventions"});
  EXPECT_TRUE(v1.ran) << v1.log;
  EXPECT_TRUE(v1.sent.metrics.contains("process.threads"));
  EXPECT_TRUE(v1.sent.metrics.contains("process.thread.count"));
  EXPECT_NE(v1.log.find("receiver-level gate enabled, enabling process scraper gate for the entire collector process"),
            std::string::npos)
      << v1.log;
  EXPECT_NE(v1.log.find("scraper.process.EmitV1SystemConventions"), std::string::npos) << v1.log;

  // The entity event in its newer layout: an event name.
  const AgentRun entity = RunAgent("entity",
                                   {"--feature-gates=pkg.experimentalmetricmetadata.useEntityEventsSpecification"});
  EXPECT_TRUE(entity.ran) << entity.log;
  EXPECT_EQ(entity.sent.event_names, std::vector<std::string>{"entity.state"});
  EXPECT_FALSE(entity.sent.log_attributes.contains("otel.entity.event.type"));
  EXPECT_TRUE(entity.sent.log_attributes.contains("entity.type"));

  // The elastic_beanstalk detector refuses the v0 gate without the v1 one
  // when the pipelines are built, and runs with both.
  const AgentRun v0_only = RunAgent(
      "beanstalk-v0", {"--feature-gates=processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions"});
  EXPECT_FALSE(v0_only.ran) << v0_only.log;
  EXPECT_EQ(v0_only.status, 1) << v0_only.log;
  EXPECT_NE(v0_only.log.find("processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions requires "
                             "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions to be enabled"),
            std::string::npos)
      << v0_only.log;
  const AgentRun both = RunAgent(
      "beanstalk-both", {"--feature-gates=processor.resourcedetection.elasticbeanstalk.DontEmitV0DeploymentConventions,"
                         "processor.resourcedetection.elasticbeanstalk.EmitV1DeploymentConventions"});
  EXPECT_TRUE(both.ran) << both.log;
  EXPECT_EQ(both.status, 0) << both.log;
}

}  // namespace
}  // namespace quarnel::agenttest
