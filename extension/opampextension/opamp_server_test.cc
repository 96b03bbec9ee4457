// The extension with its real transports against the loopback OpAMP server:
// every message the agent sends is recorded and checked there.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "extension/extensionauth/auth.h"
#include "extension/opampextension/factory.h"
#include "extension/opampextension/testing_util.h"
#include "featuregate/testing/gate.h"
#include "internal/opamp/opamptest/server.h"
#include "internal/opamp/wire.h"

namespace quarnel::opampextension {
namespace {

using componentstatus::Status;
using opamptest::Received;

constexpr auto kWait = std::chrono::seconds(60);

class ServerTestHost final : public component::Host, public ModuleInfoHost {
 public:
  component::Extensions GetExtensions() const override { return extensions; }
  ModuleInfos GetModuleInfos() const override { return modules; }
  component::Extensions extensions;
  ModuleInfos modules{.receiver = {{"otlp", "quarnel-agent/receiver/otlp v0.163.0"}},
                      .exporter = {{"otlp_http", "quarnel-agent/exporter/otlp_http v0.163.0"}}};
};

// An authenticator that adds a bearer token.
class BearerAuth final : public extension::Extension, public extensionauth::HTTPClient {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  Result<std::shared_ptr<nethttp::RoundTripper>> RoundTripper(std::shared_ptr<nethttp::RoundTripper> base) override {
    return std::shared_ptr<nethttp::RoundTripper>(std::make_shared<nethttp::RoundTripperFunc>(
        [base](nethttp::Request& req) -> Result<std::unique_ptr<nethttp::Response>> {
          req.header.Set("Authorization", "Bearer from-authenticator-77");
          return base->RoundTrip(req);
        }));
  }
};

struct Hangups {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};

struct Agent {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  std::shared_ptr<Hangups> hangups = std::make_shared<Hangups>();
  std::shared_ptr<OpampAgent> agent;
};

extension::Settings Settings(const std::shared_ptr<ObserverCore>& logs) {
  extension::Settings s;
  s.id = component::MustNewID("opamp");
  s.telemetry.logger = Logger(logs);
  s.build_info.command = "quarnel-agent";
  s.build_info.version = "1.2.3";
  s.telemetry.resource->Attributes().PutStr("service.instance.id", "inst-1");
  return s;
}

Agent MakeAgent(const Config& cfg) {
  Agent a;
  Platform p = DefaultPlatform();
  p.hostname = []() -> Result<std::string> { return std::string("box1"); };
  p.platform_info = []() -> Result<std::pair<std::string, std::string>> {
    return std::pair<std::string, std::string>{"debian", "12"};
  };
  // The restart command ends here instead of in a SIGHUP to the test binary.
  p.send_hangup = [h = a.hangups]() -> Error {
    {
      std::lock_guard lock(h->mu);
      ++h->count;
    }
    h->cv.notify_all();
    return {};
  };
  ClientMaker maker = NewClientMaker(
      {.initial_backoff = std::chrono::milliseconds(20), .max_backoff = std::chrono::milliseconds(200)});
  Result<std::shared_ptr<OpampAgent>> r = NewOpampAgent(cfg, Settings(a.logs), maker, {.platform = p});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (r.ok()) a.agent = *r;
  return a;
}

struct Transport {
  std::string name;
};

class OpampServerTest : public ::testing::TestWithParam<Transport> {
 protected:
  Config MakeConfig(const opamptest::Server& server, std::map<std::string, configopaque::String> headers = {}) const {
    Config cfg = DefaultConfig();
    if (GetParam().name == "ws") {
      cfg.server.ws = configoptional::Optional<CommonFields>::Some(
          CommonFields{.endpoint = server.WSURL(), .headers = std::move(headers)});
    } else {
      cfg.server.http = configoptional::Optional<HTTPFields>::Some(
          HTTPFields{.common = {.endpoint = server.HTTPURL(), .headers = std::move(headers)},
                     .polling_interval = std::chrono::milliseconds(50)});
    }
    cfg.capabilities.accepts_restart_command = true;
    return cfg;
  }
};

template <class P>
int Find(const std::vector<Received>& got, P pred) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (pred(got[i].message)) return static_cast<int>(i);
  }
  return -1;
}

std::shared_ptr<const extensioncapabilities::ConfigSnapshot> SnapshotWithSecrets() {
  using M = cfgmap::Value::Map;
  M headers{{"X-Tenant-Token", "header-value-123"}};
  M exporter{{"endpoint", "https://agent:pa55word-in-url@collector.example.com:4318"}, {"headers", headers}};
  M basic{{"client_auth", M{{"username", "u"}, {"password", "plain-pw-456"}}}};
  M bearer{{"token", "tok-789"}, {"token_file", "/etc/quarnel/token"}};
  M receiver{{"endpoint", "0.0.0.0:4318"}};
  cfgmap::Conf effective = cfgmap::Conf::NewFromStringMap(
      M{{"exporters", M{{"otlp_http", exporter}}},
        {"receivers", M{{"otlp", receiver}}},
        {"extensions", M{{"basicauth", basic}, {"bearertokenauth", bearer}}}});
  cfgmap::Conf raw = cfgmap::Conf::NewFromStringMap(
      M{{"exporters", M{{"otlp_http", M{{"headers", M{{"X-Tenant-Token", "header-value-123"}}}}}}}});
  return extensioncapabilities::NewConfigSnapshot(effective, raw);
}

TEST_P(OpampServerTest, ReportsWhatTheAgentIsAndTakesTheServersMessages) {
  featuregate::testing::ScopedGate gate(RemoteRestartsGate(), true);
  opamptest::Server server;
  Config cfg = MakeConfig(server, {{"Authorization", "Bearer fixed-token-55"}, {"X-Api-Key", "api-key-66"}});
  cfg.reports_raw_config = true;
  Agent a = MakeAgent(cfg);
  ASSERT_NE(a.agent, nullptr);
  auto host = std::make_shared<ServerTestHost>();
  ASSERT_FALSE(a.agent->Start(Context::Background(), host));
  ASSERT_FALSE(a.agent->NotifyConfigSnapshot(Context::Background(), SnapshotWithSecrets()));

  // Identity, description and components.
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, [](const auto& m) { return !m.available_components().components().empty(); }) >= 0 &&
           Find(got, [](const auto& m) { return m.has_effective_config(); }) >= 0;
  }));
  std::vector<Received> got = server.Messages();
  const opamp::UID uid = a.agent->InstanceUID();
  EXPECT_EQ(got[0].message.instance_uid(), std::string(reinterpret_cast<const char*>(uid.data()), uid.size()));
  EXPECT_EQ(got[0].message.capabilities(), cfg.capabilities.ToAgentCapabilities());
  opamp::AgentDescription d = opamp::FromWire(got[0].message.agent_description());
  EXPECT_EQ(d.identifying_attributes,
            (std::vector<opamp::KeyValue>{
                {"service.instance.id", "inst-1"}, {"service.name", "quarnel-agent"}, {"service.version", "1.2.3"}}));
  EXPECT_EQ(d.non_identifying_attributes,
            (std::vector<opamp::KeyValue>{
                {"host.arch", "amd64"}, {"host.name", "box1"}, {"os.description", "Debian 12"}, {"os.type", "linux"}}));
  EXPECT_EQ(got[0].message.available_components().hash(), GenerateAvailableComponentsHash(host->modules));
  // The fixed headers go to a loopback server as configured.
  EXPECT_EQ(got[0].headers.at("authorization"), "Bearer fixed-token-55");
  EXPECT_EQ(got[0].headers.at("x-api-key"), "api-key-66");
  const int full = Find(got, [](const auto& m) { return !m.available_components().components().empty(); });
  opamp::AvailableComponents ac = opamp::FromWire(got[static_cast<size_t>(full)].message.available_components());
  EXPECT_EQ(ac.components.size(), 5u);
  EXPECT_EQ(ac.components.at("receivers").sub_component_map.at("otlp").metadata,
            (std::vector<opamp::KeyValue>{{"code.namespace", "quarnel-agent/receiver/otlp v0.163.0"}}));
  const int eff = Find(got, [](const auto& m) { return m.has_effective_config(); });
  const auto& files = got[static_cast<size_t>(eff)].message.effective_config().config_map().config_map();
  ASSERT_EQ(files.count(""), 1u);
  ASSERT_EQ(files.count("raw"), 1u);
  EXPECT_EQ(files.at("").content_type(), "text/yaml");
  EXPECT_NE(files.at("").body().find("/etc/quarnel/token"), std::string::npos);  // a file name is no secret
  EXPECT_NE(files.at("").body().find("agent:xxxxx@collector.example.com"), std::string::npos);

  // Health.
  ASSERT_FALSE(a.agent->Ready());
  ASSERT_TRUE(server.WaitFor(
      [](const auto& got) { return Find(got, [](const auto& m) { return m.health().healthy(); }) >= 0; }));

  // Custom capabilities both ways.
  Result<std::shared_ptr<CustomCapabilityHandler>> handler = a.agent->Register("io.quarnel.demo");
  ASSERT_TRUE(handler.ok()) << handler.error().Message();
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, [](const auto& m) {
             return m.custom_capabilities().capabilities_size() == 1 &&
                    m.custom_capabilities().capabilities(0) == "io.quarnel.demo";
           }) >= 0;
  }));
  auto [signal, err] = (*handler)->SendMessage("ping", "from-agent");
  ASSERT_FALSE(err);
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, [](const auto& m) { return m.custom_message().data() == "from-agent"; }) >= 0;
  }));
  opamp::wire::ServerToAgent custom;
  custom.mutable_custom_message()->set_capability("io.quarnel.demo");
  custom.mutable_custom_message()->set_type("pong");
  custom.mutable_custom_message()->set_data("from-server");
  server.Push(custom);
  std::optional<std::shared_ptr<const opamp::CustomMessage>> in = (*handler)->Message()->PopFor(kWait);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ((*in)->data, "from-server");

  // A restart command becomes the hang-up of the agent's own process.
  opamp::wire::ServerToAgent restart;
  restart.mutable_command();
  server.Push(restart);
  {
    std::unique_lock lock(a.hangups->mu);
    ASSERT_TRUE(a.hangups->cv.wait_for(lock, kWait, [&] { return a.hangups->count == 1; }));
  }

  // A server error response is logged with its message.
  opamp::wire::ServerToAgent error;
  error.mutable_error_response()->set_error_message("agent quota exceeded");
  server.Push(error);
  for (int i = 0; i < 12000 && a.logs->WithMessage("OpAMP server returned an error response").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a log, not timing it
  }
  auto logged = a.logs->WithMessage("OpAMP server returned an error response");
  ASSERT_EQ(logged.size(), 1u);

  ASSERT_FALSE(a.agent->Shutdown(Context::Background()));
  got = server.Messages();
  EXPECT_TRUE(got.back().message.has_agent_disconnect());
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});

  // No secret, header value or URL password in any message.
  const std::string all = opamptest::AllBytes(got);
  for (const char* secret : {"header-value-123", "pa55word-in-url", "plain-pw-456", "tok-789", "fixed-token-55",
                             "api-key-66", "from-authenticator-77"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(all.find("[REDACTED]"), std::string::npos);
}

TEST_P(OpampServerTest, StatusEventsAfterShutdownAreHarmless) {
  opamptest::Server server;
  Agent a = MakeAgent(MakeConfig(server));
  ASSERT_NE(a.agent, nullptr);
  ASSERT_FALSE(a.agent->Start(Context::Background(), std::make_shared<ServerTestHost>()));
  ASSERT_FALSE(a.agent->Ready());
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  Result<std::shared_ptr<CustomCapabilityHandler>> handler = a.agent->Register("io.quarnel.late");
  ASSERT_TRUE(handler.ok());
  auto recv = componentstatus::NewInstanceID(component::MustNewID("otlp"), component::Kind::Receiver(),
                                             {pipeline::NewID(pipeline::Signal::Logs())});
  // Events race the shutdown from another thread, and keep coming after it.
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 0; i < 200; ++i) {
      a.agent->ComponentStatusChanged(recv,
                                      componentstatus::NewEvent(i % 2 ? Status::StatusOK : Status::StatusStarting));
    }
    done = true;
  });
  ASSERT_FALSE(a.agent->Shutdown(Context::Background()));
  reporter.join();
  const size_t sent = server.Messages().size();
  a.agent->ComponentStatusChanged(recv, componentstatus::NewEvent(Status::StatusStopped));
  EXPECT_FALSE(a.agent->NotReady());
  EXPECT_FALSE(a.agent->Ready());
  EXPECT_FALSE(a.agent->NotifyConfigSnapshot(Context::Background(), SnapshotWithSecrets()));
  auto [signal, err] = (*handler)->SendMessage("t", "late");
  (void)signal;
  (void)err;  // kept or refused; either way nothing is sent
  EXPECT_FALSE(a.agent->Shutdown(Context::Background()));
  EXPECT_TRUE(done.load());
  EXPECT_GE(a.logs->WithMessage("discarding event received after shutdown").size(), 1u);
  std::vector<Received> got = server.Messages();
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(got.back().message.has_agent_disconnect());
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
}

// An agent dropped without a shutdown (a failed service start) stops its
// client first: the client's thread calls into the agent.
TEST_P(OpampServerTest, AgentDroppedWithoutShutdownStopsItsClient) {
  opamptest::Server server;
  Agent a = MakeAgent(MakeConfig(server));
  ASSERT_NE(a.agent, nullptr);
  ASSERT_FALSE(a.agent->Start(Context::Background(), std::make_shared<ServerTestHost>()));
  Result<std::shared_ptr<CustomCapabilityHandler>> handler = a.agent->Register("io.quarnel.kept");
  ASSERT_TRUE(handler.ok());
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  opamp::wire::ServerToAgent custom;
  custom.mutable_custom_message()->set_capability("io.quarnel.kept");
  custom.mutable_custom_message()->set_data("late");
  a.agent.reset();  // the handler still holds the registry, and through it the client
  server.Push(custom);
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return got.back().message.has_agent_disconnect(); }));
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
}

TEST_P(OpampServerTest, ReconnectsAfterTheServerReturns) {
  opamptest::Server server;
  Agent a = MakeAgent(MakeConfig(server));
  ASSERT_NE(a.agent, nullptr);
  ASSERT_FALSE(a.agent->Start(Context::Background(), std::make_shared<ServerTestHost>()));
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  server.Stop();
  for (int i = 0; i < 12000 && a.logs->WithMessage("Failed to connect to the OpAMP server").size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a log, not timing it
  }
  ASSERT_GE(a.logs->WithMessage("Failed to connect to the OpAMP server").size(), 2u);
  const size_t before = server.Messages().size();
  server.Start();
  ASSERT_TRUE(server.WaitFor([&](const auto& got) {
    for (size_t i = before; i < got.size(); ++i) {
      if (got[i].message.has_agent_description()) return true;  // the whole status again
    }
    return false;
  }));
  ASSERT_FALSE(a.agent->Shutdown(Context::Background()));
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Transports, OpampServerTest, ::testing::Values(Transport{"ws"}, Transport{"http"}),
                         [](const auto& info) { return info.param.name; });

// What the agent hands to its client: an Authorization header only where it
// is not readable on the way, or where the configuration allows it.
TEST(OpampAuthorizationTest, NoBearerTokenInPlainTextToRemoteHosts) {
  struct Case {
    std::string endpoint;
    bool allow;
    bool sent;
  } cases[] = {
      {"ws://opamp.example.com/v1/opamp", false, false},   {"http://10.1.2.3:4320/v1/opamp", false, false},
      {"HTTP://opamp.example.com/v1/opamp", false, false}, {"ws://opamp.example.com/v1/opamp", true, true},
      {"wss://opamp.example.com/v1/opamp", false, true},   {"https://opamp.example.com/v1/opamp", false, true},
      {"ws://127.0.0.1:4320/v1/opamp", false, true},       {"ws://localhost:4320/v1/opamp", false, true},
      {"http://[::1]:4320/v1/opamp", false, true},         {"ws://127.example.com/v1/opamp", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto client = std::make_shared<FakeClient>();
    auto logs = std::make_shared<ObserverCore>();
    Config cfg = DefaultConfig();
    const bool ws = c.endpoint.rfind("ws", 0) == 0;
    CommonFields common{.endpoint = c.endpoint,
                        .headers = {{"Authorization", "Bearer t"}, {"X-Other", "o"}},
                        .auth = component::MustNewID("bearer"),
                        .allow_plaintext_authorization = c.allow};
    if (ws) {
      cfg.server.ws = configoptional::Optional<CommonFields>::Some(common);
    } else {
      cfg.server.http = configoptional::Optional<HTTPFields>::Some(HTTPFields{.common = common});
    }
    Platform p = DefaultPlatform();
    p.hostname = []() -> Result<std::string> { return std::string("box1"); };
    auto agent = NewOpampAgent(
        cfg, Settings(logs),
        [client](const OpAMPServer&, const Logger&) { return Result<std::shared_ptr<opamp::Client>>(client); },
        {.platform = p});
    ASSERT_TRUE(agent.ok());
    auto host = std::make_shared<ServerTestHost>();
    host->extensions[component::MustNewID("bearer")] = std::make_shared<BearerAuth>();
    ASSERT_FALSE((*agent)->Start(Context::Background(), host));
    EXPECT_EQ(client->settings.header.Has("Authorization"), c.sent);
    EXPECT_EQ(client->settings.header.Get("X-Other"), "o");
    ASSERT_TRUE(client->settings.header_func);
    nethttp::Header made = client->settings.header_func(client->settings.header);
    EXPECT_EQ(made.Has("Authorization"), c.sent);
    EXPECT_EQ(made.Get("X-Other"), "o");
    const size_t warnings = logs->WithMessage(
                                    "Not sending the Authorization header unencrypted to an OpAMP server that is not "
                                    "on loopback; use wss or https, or set allow_plaintext_authorization")
                                .size();
    EXPECT_EQ(warnings, c.sent ? 0u : 2u);  // the fixed header and the authenticator's
    EXPECT_EQ(logs->WithMessage("Credentials may go to the OpAMP server unencrypted, as "
                                "allow_plaintext_authorization is set")
                  .size(),
              c.allow ? 1u : 0u);
    EXPECT_FALSE((*agent)->Shutdown(Context::Background()));
  }
}

TEST(OpampAuthorizationTest, SettingDecodesAndDefaultsOff) {
  EXPECT_FALSE(CommonFields{}.allow_plaintext_authorization);
  component::ConfigPtr cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf section = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"server", cfgmap::Value::Map{{"http", cfgmap::Value::Map{{"endpoint", "http://opamp.example.com"},
                                                                {"allow_plaintext_authorization", true}}}}}});
  ASSERT_FALSE(section.Unmarshal(cfg.get()));
  const Config* rc = component::RecordOf<Config>(cfg);
  ASSERT_NE(rc, nullptr);
  EXPECT_TRUE(rc->server.GetAllowPlaintextAuthorization());
  EXPECT_FALSE(rc->Validate());
}

TEST(OpampClientMakerTest, TransportByScheme) {
  struct Case {
    std::string endpoint;
    std::string error;  // empty: a client
  } cases[] = {
      {"ws://h/v1/opamp", ""},
      {"WSS://h/v1/opamp", ""},
      {"http://h/v1/opamp", ""},
      {"https://h/v1/opamp", ""},
      {"ftp://h/", "unsupported OpAMP server URL scheme \"ftp\" (accepted: ws, wss, http, https)"},
  };
  ClientMaker maker = NewClientMaker();
  for (const Case& c : cases) {
    OpAMPServer server;
    server.ws = configoptional::Optional<CommonFields>::Some(CommonFields{.endpoint = c.endpoint});
    Result<std::shared_ptr<opamp::Client>> r = maker(server, Logger());
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.endpoint;
      // The transport the scheme picked refuses no URL of its own scheme.
      EXPECT_FALSE((*r)->Start(Context::Background(), {.opamp_server_url = c.endpoint})) << c.endpoint;
      EXPECT_FALSE((*r)->Stop(Context::Background()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace quarnel::opampextension
