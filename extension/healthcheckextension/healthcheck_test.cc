/*
 * Checks the gate-off health check from the inside out: its time formatting, its ready state and
 * JSON body, the decoding and validation of its configuration, and the running extension over
 * loopback HTTP. Configurations enter as YAML text through Configure, and the server tests hand
 * the result to an extension listening on a port taken from FreePort. Some tests also switch the
 * feature gate on, to cover the sections of the newer configuration and a warning that both
 * implementations give.
 */
#include "extension/healthcheckextension/healthcheck.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "cfgmap/notes.h"
#include "extension/healthcheckextension/testing_util.h"
#include "featuregate/testing/gate.h"

namespace quarnel::healthcheckextension {
namespace {

using namespace std::chrono_literals;
using testing::Configure;
using testing::FreePort;
using testing::Get;

TEST(HealthCheckFormatTest, ElapsedTimes) {
  // Below one second a single unit with a fraction is expected, from there on hours, minutes and
  // seconds. 3723500 ms is 3600 s + 120 s + 3.5 s, hence "1h2m3.5s"; the last case shows that a
  // single nanosecond is not rounded away.
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},    {500ns, "500ns"}, {1500ns, "1.5\u00b5s"},  {1500us, "1.5ms"},
      {90s, "1m30s"}, {1h, "1h0m0s"},   {3723500ms, "1h2m3.5s"}, {1s + 1ns, "1.000000001s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatElapsed(d), want) << d.count();
}

TEST(HealthCheckFormatTest, TimesInLocalZone) {
  const char* old = getenv("TZ");
  // The value is copied because the setenv calls below may invalidate the pointer that getenv
  // returned; afterwards old only tells whether TZ was set at all.
  std::string saved = old ? old : "";
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
  TimePoint t = TimePoint(std::chrono::duration_cast<TimePoint::duration>(1700000000s + 120ms));
  setenv("TZ", "UTC", 1);
  // tzset makes the C library read TZ again, so it follows each change, the final restore
  // included.
  tzset();
  EXPECT_EQ(FormatTime(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatTime(TimePoint(std::chrono::duration_cast<TimePoint::duration>(1700000000s))),
            "2023-11-14T22:13:20Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  // 22:13:20 UTC plus 5 h 30 min is 03:43:20 on the next day, so the date has to move along with
  // the offset.
  EXPECT_EQ(FormatTime(t), "2023-11-15T03:43:20.12+05:30");
  // The checks above are EXPECTs, so a failed one still reaches this restore and later tests in
  // the process see the zone they would have had.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(HealthCheckStateTest, UpSinceKeptWhileReadyAndClearedAfter) {
  HealthCheck hc;
  EXPECT_EQ(hc.Get(), Status::Unavailable);
  hc.Ready();
  auto first = hc.GetState().up_since;
  ASSERT_TRUE(first.has_value());
  // A second Ready must not restart the uptime, so the time stored by the first one has to survive
  // it.
  hc.Set(Status::Ready);
  EXPECT_EQ(hc.GetState().up_since, first);
  hc.Set(Status::Unavailable);
  EXPECT_FALSE(hc.GetState().up_since.has_value());
  EXPECT_EQ(HealthCheck::CreateRespBody(hc.GetState(), TimePoint()),
            R"({"status":"Server not available","upSince":"0001-01-01T00:00:00Z","uptime":""})");
  HealthCheck::State ready{.status = Status::Ready, .up_since = *first};
  // Passing now explicitly makes the uptime exact: 90 s after the stored time must read "1m30s",
  // without waiting or reading a clock.
  std::string body = HealthCheck::CreateRespBody(ready, *first + 90s);
  EXPECT_EQ(body, R"({"status":"Server available","upSince":")" + FormatTime(*first) + R"(","uptime":"1m30s"})");
}

TEST(HealthCheckConfigTest, Validation) {
  // Each pair holds YAML and a part of the expected error; an empty second half means the
  // configuration must be accepted. The bare "http:" case shows that the key alone, without a
  // value, is enough to be refused while the gate is off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"endpoint: \"\"", "http endpoint required"},
      {"path: health", "path must start with /"},
      {"path: \"\"", "path must start with /"},
      {"http:",
       "v2 healthcheck configuration (http/grpc fields) detected but feature gate is disabled. Either "
       "remove the v2 config fields or enable the feature gate with: "
       "--feature-gates=+extension.healthcheck.useComponentStatus"},
  };
  for (const auto& [yaml, want] : cases) {
    Result<Config> cfg = Configure(yaml);
    if (want.empty()) {
      EXPECT_TRUE(cfg.ok()) << yaml << ": " << cfg.error().Message();
    } else {
      // ASSERT ends the test here, because the next line reads error(), which needs a failed
      // result.
      ASSERT_FALSE(cfg.ok()) << yaml;
      EXPECT_NE(cfg.error().Message().find(want), std::string::npos) << yaml << ": " << cfg.error().Message();
    }
  }
}

TEST(HealthCheckConfigTest, SectionsWithGateOn) {
  featuregate::testing::ScopedGate gate(UseComponentStatusGate(), true);
  // The last case shows that a grpc key without a value satisfies the rule that one protocol must
  // be present.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"use_v2: true", "must specify at least one protocol"},
      {"use_v2: true\nhttp:\n  endpoint: \"\"", "http endpoint required"},
      {"use_v2: true\nhttp:\n  status:\n    enabled: true\n    path: s", "path must start with /"},
      {"use_v2: true\nhttp:\n  config:\n    enabled: true\n    path: c", "path must start with /"},
      {"use_v2: true\ngrpc:\n  endpoint: \"\"", "grpc endpoint required"},
      {"use_v2: true\ngrpc:", ""},
  };
  for (const auto& [yaml, want] : cases) {
    Result<Config> cfg = Configure(yaml);
    if (want.empty()) {
      EXPECT_TRUE(cfg.ok()) << yaml << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok()) << yaml;
      EXPECT_NE(cfg.error().Message().find(want), std::string::npos) << yaml << ": " << cfg.error().Message();
    }
  }
  // A bare http key gets the section's defaults; grpc stays absent.
  Result<Config> cfg = Configure("http:");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const HTTPConfig* http = cfg->shared.http.Get();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->server_config.net_addr.endpoint, "localhost:13133");
  EXPECT_TRUE(http->status.enabled);
  EXPECT_EQ(http->status.path, "/status");
  EXPECT_FALSE(http->config.enabled);
  EXPECT_EQ(http->config.path, "/config");
  EXPECT_EQ(cfg->shared.grpc.Get(), nullptr);
}

struct Served {
  std::shared_ptr<PipelineHealthCheckExtension> ext;
  std::string base;
};

// Starts the gate-off extension on a free loopback port, with yaml appended below the endpoint
// line. It uses EXPECT because a fatal ASSERT needs a function that returns void.
Served StartLegacy(const std::string& yaml) {
  int port = FreePort();
  Result<Config> cfg = Configure("endpoint: 127.0.0.1:" + std::to_string(port) + "\n" + yaml);
  EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
  extension::Settings set{.id = component::MustNewID("health_check"), .telemetry = {}, .build_info = {}};
  auto ext = std::dynamic_pointer_cast<PipelineHealthCheckExtension>(CreateExtension(set, *cfg));
  EXPECT_NE(ext, nullptr);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means success,
  // here and in the tests below.
  EXPECT_FALSE(ext->Start(Context::Background(), std::make_shared<testing::ReportingHost>()));
  return {ext, "http://127.0.0.1:" + std::to_string(port)};
}

TEST(HealthCheckServerTest, JSONAnswersOnEveryPathAndMethod) {
  Served s = StartLegacy("");
  // No path is configured here, so the default route has to answer below "/" whatever the path or
  // method.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = Get(s.base + "/any/where", method);
    EXPECT_EQ(r.status, 503) << method;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"status":"Server not available","upSince":"0001-01-01T00:00:00Z","uptime":""})");
  }
  ASSERT_FALSE(s.ext->Ready());
  auto r = Get(s.base + "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"({"status":"Server available","upSince":")"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find(R"("uptime":"")"), std::string::npos) << r.body;
  ASSERT_FALSE(s.ext->NotReady());
  EXPECT_EQ(Get(s.base + "/").status, 503);
  EXPECT_FALSE(s.ext->Shutdown(Context::Background()));
  EXPECT_NE(Get(s.base + "/").code, 0);  // nothing listens any more
}

TEST(HealthCheckServerTest, ExactPathAndPlainBodies) {
  // The path has no trailing slash and so matches only itself: "/health" answers, "/health/x" gets
  // 404. With response_body set, the configured texts replace the JSON body and its content type,
  // while the status codes stay the same.
  Served s = StartLegacy("path: /health\nresponse_body:\n  healthy: up\n  unhealthy: down");
  auto r = Get(s.base + "/health");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "down");
  EXPECT_NE(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(Get(s.base + "/health/x").status, 404);
  ASSERT_FALSE(s.ext->Ready());
  r = Get(s.base + "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "up");
  EXPECT_FALSE(s.ext->Shutdown(Context::Background()));
}

// The exporter failure check of old configurations is read by nothing: with
// it enabled its decoding says so once, naming the key (a decoding warning,
// which a start logs and `validate` prints), in both implementations.
TEST(HealthCheckConfigTest, EnabledPipelineCheckWarnsThatItHasNoEffect) {
  for (bool gate_on : {false, true}) {
    featuregate::testing::ScopedGate gate(UseComponentStatusGate(), gate_on);
    for (bool enabled : {false, true}) {
      std::string yaml = "endpoint: 127.0.0.1:" + std::to_string(FreePort()) +
                         "\ncheck_collector_pipeline:\n  enabled: " + (enabled ? "true" : "false");
      // The collector is not passed to Configure, so it has to exist before the call for the
      // decoding warnings to reach it.
      cfgmap::DecodeWarnings warnings;
      Result<Config> cfg = Configure(yaml);
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      std::vector<cfgmap::DecodeWarning> warned;
      // Other decoding warnings are passed over, so the count below covers this one message.
      for (cfgmap::DecodeWarning& w : warnings.Take()) {
        if (w.message ==
            "check_collector_pipeline is enabled but has no effect: exporter failures do not "
            "change the health answer") {
          warned.push_back(std::move(w));
        }
      }
      ASSERT_EQ(warned.size(), enabled ? 1u : 0u) << "gate " << gate_on << ", enabled " << enabled;
      if (enabled) {
        ASSERT_EQ(warned[0].fields.size(), 1u);
        EXPECT_EQ(warned[0].fields[0].key, "key");
        EXPECT_EQ(warned[0].fields[0].value.AsString(), "check_collector_pipeline::enabled");
      }
    }
  }
}

TEST(HealthCheckServerTest, StartAndShutdownFailures) {
  int port = FreePort();
  Result<Config> cfg = Configure("endpoint: 127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(cfg.ok());
  // Shutdown has to succeed on an extension that never opened a server.
  PipelineHealthCheckExtension never_started(*cfg, {});
  EXPECT_FALSE(never_started.Shutdown(Context::Background()));

  auto first = std::make_shared<PipelineHealthCheckExtension>(*cfg, component::TelemetrySettings{});
  // This extension keeps the port bound while the second one tries to take it, which forces the
  // bind failure.
  ASSERT_FALSE(first->Start(Context::Background(), nullptr));
  PipelineHealthCheckExtension second(*cfg, {});
  Error err = second.Start(Context::Background(), nullptr);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix test; the cause after
  // the last colon is left open.
  EXPECT_EQ(err.Message().rfind("failed to bind to address 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << err.Message();
  EXPECT_FALSE(second.Shutdown(Context::Background()));
  EXPECT_FALSE(first->Shutdown(Context::Background()));
}

}  // namespace
}  // namespace quarnel::healthcheckextension
