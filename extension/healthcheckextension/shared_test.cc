#include "extension/healthcheckextension/shared.h"

#include <gtest/gtest.h>

#include <thread>

#include "extension/healthcheckextension/testing_util.h"
#include "featuregate/testing/gate.h"

namespace quarnel::healthcheckextension {
namespace {

using namespace std::chrono_literals;
using componentstatus::NewEvent;
using componentstatus::NewInstanceID;
using componentstatus::Status;
using testing::Configure;
using testing::FreePort;
using testing::Get;

componentstatus::InstanceID Receiver(const std::string& pipeline) {
  return NewInstanceID(component::MustNewID("otlp"), component::Kind::Receiver(),
                       {pipeline::ID(pipeline::Signal::Traces(), pipeline)});
}

struct Fixture {
  std::shared_ptr<HealthCheckExtension> ext;
  std::shared_ptr<testing::ReportingHost> host = std::make_shared<testing::ReportingHost>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  std::string base;

  explicit Fixture(const std::string& extra) {
    int port = FreePort();
    featuregate::testing::ScopedGate gate(UseComponentStatusGate(), true);
    Result<Config> cfg = Configure("http:\n  endpoint: 127.0.0.1:" + std::to_string(port) + "\n" + extra);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    extension::Settings set{.id = component::MustNewID("health_check"), .telemetry = {}, .build_info = {}};
    set.telemetry.logger = Logger(logs);
    ext = std::dynamic_pointer_cast<HealthCheckExtension>(CreateExtension(set, *cfg));
    EXPECT_NE(ext, nullptr);
    EXPECT_FALSE(ext->Start(Context::Background(), host));
    base = "http://127.0.0.1:" + std::to_string(port) + "/status";
  }
  ~Fixture() { EXPECT_FALSE(ext->Shutdown(Context::Background())); }
};

TEST(SharedHealthCheckTest, EventsHeldUntilReadyExceptStarting) {
  Fixture f("");
  f.ext->ComponentStatusChanged(Receiver(""), NewEvent(Status::StatusStarting));
  auto [node, found] = f.ext->Aggregator()->GetAggregateStatus("traces", status::kConcise);
  ASSERT_TRUE(found);
  EXPECT_EQ(node->Status(), Status::StatusStarting);
  auto r = Get(f.base);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(R"("healthy":true,"status":"StatusStarting")"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"start_time":")"), std::string::npos) << r.body;

  f.ext->ComponentStatusChanged(Receiver(""), NewEvent(Status::StatusOK));
  EXPECT_EQ(f.ext->Aggregator()->GetAggregateStatus("traces", status::kConcise).first->Status(),
            Status::StatusStarting);
  ASSERT_FALSE(f.ext->Ready());
  EXPECT_EQ(f.ext->Aggregator()->GetAggregateStatus("traces", status::kConcise).first->Status(), Status::StatusOK);

  r = Get(f.base);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("components"), std::string::npos) << r.body;
  r = Get(f.base + "?pipeline=traces&verbose");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("components":{"receiver:otlp":{"healthy":true,"status":"StatusOK")"), std::string::npos)
      << r.body;
  EXPECT_EQ(Get(f.base + "?pipeline=traces&verbose=false").body.find("components"), std::string::npos);
  EXPECT_NE(Get(f.base + "?verbose=0").body.find(R"("components":{"pipeline:traces")"), std::string::npos);
  EXPECT_EQ(Get(f.base + "?pipeline=metrics").status, 404);

  f.ext->ComponentStatusChanged(Receiver(""), componentstatus::NewFatalErrorEvent(Error::New("boom <x>")));
  r = Get(f.base);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(R"("error":"boom \u003cx\u003e")"), std::string::npos) << r.body;

  // Recovered, then stopping and stopped: the status-code table.
  f.ext->ComponentStatusChanged(Receiver(""), NewEvent(Status::StatusOK));
  r = Get(f.base);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"("healthy":true,"status":"StatusOK")"), std::string::npos) << r.body;
  for (Status s : {Status::StatusStopping, Status::StatusStopped}) {
    f.ext->ComponentStatusChanged(Receiver(""), NewEvent(s));
    r = Get(f.base);
    EXPECT_EQ(r.status, 503) << componentstatus::StatusString(s);
    EXPECT_NE(r.body.find(R"("status":")" + std::string(componentstatus::StatusString(s)) + "\""), std::string::npos)
        << r.body;
  }
}

TEST(SharedHealthCheckTest, ComponentHealthRules) {
  struct Case {
    std::string rules;
    componentstatus::Event event;
    int want;
    bool healthy;
  };
  auto old_recoverable = [] { return componentstatus::NewRecoverableErrorEvent(Error::New("flaky")); };
  const std::vector<Case> cases = {
      {"", old_recoverable(), 200, true},
      {"component_health:\n  include_recoverable_errors: true\n  recovery_duration: 5m", old_recoverable(), 200, true},
      {"component_health:\n  include_recoverable_errors: true\n  recovery_duration: 1ns", old_recoverable(), 500,
       false},
      {"component_health:\n  include_permanent_errors: true", componentstatus::NewPermanentErrorEvent(Error::New("p")),
       500, false},
      {"", componentstatus::NewPermanentErrorEvent(Error::New("p")), 200, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.rules);
    f.ext->ComponentStatusChanged(Receiver(""), c.event);
    ASSERT_FALSE(f.ext->Ready());
    std::this_thread::sleep_for(2ms);
    auto r = Get(f.base);
    EXPECT_EQ(r.status, c.want) << c.rules;
    EXPECT_NE(r.body.find(std::string(R"("healthy":)") + (c.healthy ? "true" : "false")), std::string::npos)
        << c.rules << r.body;
  }
}

TEST(SharedHealthCheckTest, ConfigRouteAndLateEvents) {
  Fixture f("  config:\n    enabled: true");
  std::string conf_url = f.base.substr(0, f.base.size() - 7) + "/config";
  EXPECT_EQ(Get(conf_url).status, 503);
  Result<cfgmap::Value> v = cfgmap::ParseYAML("receivers:\n  otlp:\n    endpoint: \"a&b\"\n");
  ASSERT_TRUE(v.ok());
  auto snap = extensioncapabilities::NewConfigSnapshot(cfgmap::Conf::NewFromStringMap(v->map()), std::nullopt);
  ASSERT_FALSE(f.ext->NotifyConfigSnapshot(Context::Background(), snap));
  auto r = Get(conf_url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"receivers":{"otlp":{"endpoint":"a\u0026b"}}})");

  ASSERT_FALSE(f.ext->Shutdown(Context::Background()));
  EXPECT_EQ(f.host->Statuses(), std::vector<Status>{Status::StatusStopped});
  f.ext->ComponentStatusChanged(Receiver(""), NewEvent(Status::StatusOK));  // dropped, no crash
  EXPECT_EQ(f.logs->WithMessage("discarding event received after shutdown").size(), 1u);
}

TEST(SharedHealthCheckTest, AttributesAndExtensionsScope) {
  for (bool include : {false, true}) {
    Fixture f(std::string("  status:\n    include_attributes: ") + (include ? "true" : "false"));
    componentstatus::Event ev = NewEvent(Status::StatusOK);
    ev.Attributes().PutStr("k", "v");
    ev.Attributes().PutInt("n", 3);
    f.ext->ComponentStatusChanged(NewInstanceID(component::MustNewID("health_check"), component::Kind::Extension()),
                                  ev);
    ASSERT_FALSE(f.ext->Ready());
    auto r = Get(f.base + "?pipeline=extensions&verbose");
    EXPECT_EQ(r.status, 200);
    std::string want_attrs = include ? R"("attributes":{"k":"v","n":3})" : R"("attributes":{})";
    EXPECT_NE(r.body.find(R"("components":{"extension:health_check":{"healthy":true,"status":"StatusOK")"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(want_attrs), std::string::npos) << r.body;
  }
}

TEST(SharedHealthCheckTest, GateOnWithLegacyKeysServesStatusAtPath) {
  int port = FreePort();
  featuregate::testing::ScopedGate gate(UseComponentStatusGate(), true);
  Result<Config> cfg = Configure("endpoint: 127.0.0.1:" + std::to_string(port) +
                                 "\npath: /health\nresponse_body:\n  healthy: up");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto logs = std::make_shared<ObserverCore>();
  extension::Settings set{.id = component::MustNewID("health_check"), .telemetry = {}, .build_info = {}};
  set.telemetry.logger = Logger(logs);
  auto ext = std::dynamic_pointer_cast<HealthCheckExtension>(CreateExtension(set, *cfg));
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(logs->All().size(), 1u);
  EXPECT_EQ(logs->All().front().entry.level, Level::Warn);
  ASSERT_FALSE(ext->Start(Context::Background(), nullptr));
  ext->ComponentStatusChanged(Receiver(""), NewEvent(Status::StatusOK));
  ASSERT_FALSE(ext->Ready());
  auto r = Get("http://127.0.0.1:" + std::to_string(port) + "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");  // response_body plays no part
  EXPECT_NE(r.body.find(R"("status":"StatusOK")"), std::string::npos) << r.body;
  EXPECT_FALSE(ext->Shutdown(Context::Background()));
}

class RecordingStream : public grpc::ServerStream {
 public:
  Context GetContext() const override { return Context::Background(); }
  Error SetHeader(const grpc::Metadata&) override { return {}; }
  Error SendHeader(const grpc::Metadata&) override { return {}; }
  void SetTrailer(const grpc::Metadata&) override {}
  Error SendMsg(std::span<const uint8_t> msg) override {
    std::lock_guard l(mu);
    auto st = grpc::DecodeHealthCheckResponse({reinterpret_cast<const char*>(msg.data()), msg.size()});
    sent.push_back(st.value_or(grpc::ServingStatus::Unknown));
    cv.notify_all();
    return {};
  }
  Result<bool> RecvMsg(std::vector<uint8_t>&) override { return false; }

  bool WaitFor(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return sent.size() >= n; });
  }
  std::vector<grpc::ServingStatus> Sent() {
    std::lock_guard l(mu);
    return sent;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<grpc::ServingStatus> sent;
};

TEST(HealthGRPCServerTest, CheckAndWatch) {
  auto agg = std::make_shared<status::Aggregator>(status::ErrorPriority::PermanentFirst);
  ComponentHealthConfig rules{
      .include_permanent_errors = false, .include_recoverable_errors = true, .recovery_duration = 300ms};
  auto srv = std::make_shared<HealthGRPCServer>(DefaultGRPCConfig(), rules, component::TelemetrySettings{}, agg);
  agg->RecordStatus(Receiver("a"), NewEvent(Status::StatusStarting));
  EXPECT_EQ(*srv->Check(""), grpc::ServingStatus::NotServing);
  Result<grpc::ServingStatus> missing = srv->Check("metrics/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "Service not found.");

  RecordingStream out;
  Error watch_end;
  std::thread watcher([&] { watch_end = srv->Watch(Context::Background(), "traces", out); });
  ASSERT_TRUE(out.WaitFor(1));
  EXPECT_EQ(out.Sent(), std::vector<grpc::ServingStatus>{grpc::ServingStatus::ServiceUnknown});
  agg->RecordStatus(Receiver(""), NewEvent(Status::StatusOK));
  ASSERT_TRUE(out.WaitFor(2));
  agg->RecordStatus(Receiver(""), NewEvent(Status::StatusOK));  // same serving status: nothing new
  agg->RecordStatus(Receiver(""), componentstatus::NewRecoverableErrorEvent(Error::New("r")));
  ASSERT_TRUE(out.WaitFor(3));  // NOT_SERVING once the grace period passed
  agg->RecordStatus(Receiver(""), NewEvent(Status::StatusOK));
  ASSERT_TRUE(out.WaitFor(4));
  agg->Close();
  watcher.join();
  EXPECT_EQ(out.Sent(),
            (std::vector<grpc::ServingStatus>{grpc::ServingStatus::ServiceUnknown, grpc::ServingStatus::Serving,
                                              grpc::ServingStatus::NotServing, grpc::ServingStatus::Serving}));
  EXPECT_EQ(watch_end.Message(), "Server shutting down.");
}

}  // namespace
}  // namespace quarnel::healthcheckextension
