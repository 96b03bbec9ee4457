#include "extension/opampextension/opamp_agent.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <thread>

#include "cfgmap/yaml.h"
#include "extension/opampextension/testing_util.h"

namespace quarnel::opampextension {
namespace {

using componentstatus::Status;

class TestHost final : public component::Host, public componentstatus::Reporter, public ModuleInfoHost {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  ModuleInfos GetModuleInfos() const override { return modules; }
  std::vector<componentstatus::Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<componentstatus::Event> events;
  ModuleInfos modules;
};

struct Fixture {
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  extension::Settings set = [this] {
    extension::Settings s;
    s.id = component::MustNewID("opamp");
    s.telemetry.logger = Logger(logs);
    s.build_info.command = "quarnel-agent";
    s.build_info.version = "1.2.3";
    return s;
  }();
  Platform platform = [] {
    Platform p = DefaultPlatform();
    p.hostname = []() -> Result<std::string> { return std::string("box1"); };
    p.platform_info = []() -> Result<std::pair<std::string, std::string>> {
      return std::pair<std::string, std::string>{"debian", "12"};
    };
    return p;
  }();

  Result<std::shared_ptr<OpampAgent>> Make(Config cfg) {
    auto c = client;
    return NewOpampAgent(cfg, set,
                         [c](const OpAMPServer&, const Logger&) { return Result<std::shared_ptr<opamp::Client>>(c); },
                         {.platform = platform});
  }
};

Config WSConfig() {
  Config cfg = DefaultConfig();
  cfg.server.ws = configoptional::Optional<CommonFields>::Some(CommonFields{.endpoint = "ws://127.0.0.1:1/v1/opamp"});
  return cfg;
}

// Waits (without a time assertion) until cond holds or a generous bound passes.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<opamp::KeyValue>& kvs) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& kv : kvs) out.emplace_back(kv.key, kv.value);
  return out;
}

TEST(OpampAgentTest, IdentityFromResourceAndConfiguration) {
  Fixture f;
  f.set.telemetry.resource->Attributes().PutInt("service.name", 5);
  f.set.telemetry.resource->Attributes().PutInt("service.instance.id", 7);
  f.set.telemetry.resource->Attributes().PutStr("host.name", "from-resource");
  Config cfg = WSConfig();
  cfg.agent_description.non_identifying_attributes = {{"os.type", "custom"}};
  cfg.agent_description.include_resource_attributes = true;
  auto agent = f.Make(cfg);
  ASSERT_TRUE(agent.ok()) << agent.error().Message();
  auto host = std::make_shared<TestHost>();
  ASSERT_FALSE((*agent)->Start(Context::Background(), host));
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Pairs(f.client->description.identifying_attributes),
            (P{{"service.instance.id", ""}, {"service.name", "5"}, {"service.version", "1.2.3"}}));
  EXPECT_EQ(Pairs(f.client->description.non_identifying_attributes), (P{{"host.arch", "amd64"},
                                                                        {"host.name", "from-resource"},
                                                                        {"os.description", "Debian 12"},
                                                                        {"os.type", "custom"}}));
  EXPECT_FALSE((*agent)->Shutdown(Context::Background()));

  // Without a configured UID each agent gets a new version 7 UID.
  auto a = f.Make(WSConfig());
  auto b = f.Make(WSConfig());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->InstanceUID(), (*b)->InstanceUID());
  EXPECT_EQ((*a)->InstanceUID()[6] >> 4, 7);

  Config ulid = WSConfig();
  ulid.instance_uid = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto c = f.Make(ulid);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(opamp::UUIDString((*c)->InstanceUID()), "01563e3a-b5d3-d676-4c61-efb99302bd5b");
  Config bad = WSConfig();
  bad.instance_uid = "8ZZZZZZZZZZZZZZZZZZZZZZZZZ";
  auto d = f.Make(bad);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message().rfind("could not parse configured instance id: ", 0), 0u);
}

TEST(OpampAgentTest, StartHandsSettingsToTheClient) {
  Fixture f;
  Config cfg = WSConfig();
  cfg.server.ws.Get()->headers = {{"x-api-KEY", "s3cret"}};
  auto agent = f.Make(cfg);
  ASSERT_TRUE(agent.ok());
  auto host = std::make_shared<TestHost>();
  host->modules.receiver = {{"otlp", "R"}};
  ASSERT_FALSE((*agent)->Start(Context::Background(), host));
  EXPECT_TRUE(f.client->started);
  EXPECT_EQ(f.client->settings.opamp_server_url, "ws://127.0.0.1:1/v1/opamp");
  EXPECT_EQ(f.client->settings.header.Get("X-Api-Key"), "s3cret");
  EXPECT_EQ(f.client->settings.header.Items().begin()->first, "X-Api-Key");
  EXPECT_EQ(f.client->settings.instance_uid, (*agent)->InstanceUID());
  EXPECT_EQ(f.client->settings.tls_config, nullptr);
  EXPECT_FALSE(f.client->settings.header_func);
  EXPECT_FALSE(f.client->settings.dial);
  EXPECT_EQ(f.client->capabilities, 18437u);
  ASSERT_TRUE(f.client->components.has_value());
  std::string text = "receiver:otlp=R;processor:exporter:extension:connector:";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  EXPECT_EQ(f.client->components->hash, std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
  EXPECT_EQ(f.client->components->components.size(), 5u);
  const auto& otlp = f.client->components->components.at("receivers").sub_component_map.at("otlp");
  EXPECT_EQ(Pairs(otlp.metadata), (std::vector<std::pair<std::string, std::string>>{{"code.namespace", "R"}}));
  EXPECT_FALSE((*agent)->Shutdown(Context::Background()));

  // The auth extension must be among the host's extensions.
  Config with_auth = WSConfig();
  with_auth.server.ws.Get()->auth = component::MustNewIDWithName("oauth2client", "a");
  auto authed = f.Make(with_auth);
  ASSERT_TRUE(authed.ok());
  EXPECT_EQ((*authed)->Dependencies(), std::vector<component::ID>{with_auth.server.ws.Get()->auth});
  Error err = (*authed)->Start(Context::Background(), host);
  EXPECT_EQ(err.Message(), "could not find auth extension \"oauth2client/a\"");
  EXPECT_FALSE((*authed)->Shutdown(Context::Background()));  // "not started" is ignored
}

TEST(OpampAgentTest, OrphanedAgentReportsFatalError) {
  Fixture f;
  Config cfg = WSConfig();
  cfg.ppid = 4'000'000;
  f.platform.process_exists = [](int32_t) -> Result<bool> { return false; };
  auto agent = f.Make(cfg);
  ASSERT_TRUE(agent.ok());
  auto host = std::make_shared<TestHost>();
  ASSERT_FALSE((*agent)->Start(Context::Background(), host));
  ASSERT_TRUE(Eventually([&] { return !host->Events().empty(); }));
  componentstatus::Event e = host->Events()[0];
  EXPECT_EQ(e.Status(), Status::StatusFatalError);
  EXPECT_EQ(e.Err().Message(), "collector was orphaned, process with pid 4000000 does not exist");
  EXPECT_FALSE((*agent)->Shutdown(Context::Background()));
}

TEST(OpampAgentTest, HealthHeldUntilReadyAndDeduplicated) {
  Fixture f;
  auto agent = f.Make(WSConfig());
  ASSERT_TRUE(agent.ok());
  auto recv = componentstatus::NewInstanceID(component::MustNewID("otlp"), component::Kind::Receiver(),
                                             {pipeline::NewID(pipeline::Signal::Traces())});
  ASSERT_EQ(f.client->Health().size(), 1u);  // the unhealthy report at creation
  EXPECT_FALSE(f.client->Health()[0].healthy);

  (*agent)->ComponentStatusChanged(recv, componentstatus::NewEvent(Status::StatusStarting));
  ASSERT_TRUE(Eventually([&] { return f.client->Health().size() == 2; }));
  EXPECT_EQ(f.client->Health()[1].status, "StatusStarting");

  (*agent)->ComponentStatusChanged(recv, componentstatus::NewEvent(Status::StatusOK));  // held
  ASSERT_FALSE((*agent)->Ready());
  ASSERT_TRUE(Eventually([&] { return f.client->Health().size() == 4; }));
  auto h = f.client->Health();
  EXPECT_TRUE(h[2].healthy);  // Ready's own report
  EXPECT_EQ(h[3].status, "StatusOK");
  EXPECT_TRUE(h[3].healthy);
  EXPECT_EQ(h[3].start_time_unix_nano, h[3].status_time_unix_nano);
  ASSERT_EQ(h[3].component_health_map.count("pipeline:traces"), 1u);
  EXPECT_EQ(h[3].component_health_map.at("pipeline:traces").component_health_map.count("receiver:otlp"), 1u);

  // Same status and error text: skipped; a new error text: sent. (The
  // subscription keeps only the newest state, so each report is awaited.)
  (*agent)->ComponentStatusChanged(recv, componentstatus::NewEvent(Status::StatusOK));
  (*agent)->ComponentStatusChanged(recv, componentstatus::NewRecoverableErrorEvent(Error::New("e1")));
  ASSERT_TRUE(Eventually([&] { return f.client->Health().size() >= 5; }));
  (*agent)->ComponentStatusChanged(recv, componentstatus::NewRecoverableErrorEvent(Error::New("e2")));
  ASSERT_TRUE(Eventually([&] { return f.client->Health().size() >= 6; }));
  (*agent)->ComponentStatusChanged(recv, componentstatus::NewRecoverableErrorEvent(Error::New("e2")));
  ASSERT_FALSE((*agent)->Shutdown(Context::Background()));
  h = f.client->Health();
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(h[4].last_error, "e1");
  EXPECT_EQ(h[5].last_error, "e2");
  EXPECT_EQ(h[5].start_time_unix_nano, 0u);

  (*agent)->ComponentStatusChanged(recv, componentstatus::NewEvent(Status::StatusStopped));
  EXPECT_EQ(f.logs->WithMessage("discarding event received after shutdown").size(), 1u);
}

TEST(OpampAgentTest, WithoutHealthReportingNothingIsSent) {
  Fixture f;
  Config cfg = WSConfig();
  cfg.capabilities.reports_health = false;
  auto agent = f.Make(cfg);
  ASSERT_TRUE(agent.ok());
  (*agent)->ComponentStatusChanged(
      componentstatus::NewInstanceID(component::MustNewID("opamp"), component::Kind::Extension()),
      componentstatus::NewEvent(Status::StatusOK));
  ASSERT_FALSE((*agent)->Ready());
  EXPECT_TRUE(f.client->Health().empty());
}

TEST(OpampAgentTest, EffectiveConfiguration) {
  cfgmap::Conf effective = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"receivers", cfgmap::Value::Map{{"otlp", cfgmap::Value::Map{{"endpoint", "0.0.0.0:4317"}}}}}, {"a", true}});
  cfgmap::Conf raw = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"receivers", "${env:R}"}});
  auto snapshot = extensioncapabilities::NewConfigSnapshot(effective, raw);
  struct Case {
    bool effective, raw;
    std::vector<std::string> names;  // empty: no EffectiveConfig
  } cases[] = {{true, false, {""}}, {true, true, {"", "raw"}}, {false, false, {}}};
  for (const Case& c : cases) {
    Fixture f;
    Config cfg = WSConfig();
    cfg.capabilities.reports_effective_config = c.effective;
    cfg.reports_raw_config = c.raw;
    auto agent = f.Make(cfg);
    ASSERT_TRUE(agent.ok());
    EXPECT_FALSE((*agent)->ComposeEffectiveConfig().has_value());
    ASSERT_FALSE((*agent)->NotifyConfigSnapshot(Context::Background(), snapshot));
    EXPECT_EQ(f.client->effective_updates, c.effective ? 1 : 0);
    auto composed = (*agent)->ComposeEffectiveConfig();
    ASSERT_EQ(composed.has_value(), !c.names.empty());
    if (!composed) continue;
    std::vector<std::string> names;
    for (const auto& [name, file] : composed->config_map) {
      names.push_back(name);
      EXPECT_EQ(file.content_type, "text/yaml");
    }
    EXPECT_EQ(names, c.names);
    const std::string& body = composed->config_map.at("").body;
    EXPECT_EQ(body, "a: true\nreceivers:\n    otlp:\n        endpoint: \"0.0.0.0:4317\"\n");
    Result<cfgmap::Value> back = cfgmap::ParseYAML(body);
    ASSERT_TRUE(back.ok());
    if (c.raw) {
      Result<cfgmap::Value> raw_back = cfgmap::ParseYAML(composed->config_map.at("raw").body);
      ASSERT_TRUE(raw_back.ok());
      EXPECT_EQ(ToJson(cfgmap::Conf::NewFromStringMap(raw_back->map()).ToStringMap()), ToJson(raw.ToStringMap()));
    }
    ASSERT_FALSE((*agent)->Shutdown(Context::Background()));
  }
}

TEST(OpampAgentTest, MessagesAndCommands) {
  Fixture f;
  int hangups = 0;
  f.platform.send_hangup = [&]() -> Error {
    ++hangups;
    return {};
  };
  auto agent = f.Make(WSConfig());
  ASSERT_TRUE(agent.ok());
  opamp::UID before = (*agent)->InstanceUID();
  (*agent)->OnMessage(Context::Background(), {.new_instance_uid = std::string(15, 'x')});
  EXPECT_EQ((*agent)->InstanceUID(), before);
  EXPECT_EQ(f.logs->WithMessage("Invalid agent ID provided as new instance UID").size(), 1u);
  (*agent)->OnMessage(Context::Background(), {.new_instance_uid = std::string(16, '\x11')});
  EXPECT_EQ(opamp::UUIDString((*agent)->InstanceUID()), "11111111-1111-1111-1111-111111111111");
  EXPECT_EQ(f.logs->WithMessage("OpAMP agent identity is being changed").size(), 1u);

  EXPECT_FALSE((*agent)->OnCommand(Context::Background(), {.type = opamp::CommandType::Restart}));
  EXPECT_EQ(hangups, 0);
  EXPECT_TRUE(f.logs->WithMessage("received restart command, sending SIGHUP to reload").empty());
  EXPECT_FALSE((*agent)->OnCommand(Context::Background(), {.type = static_cast<opamp::CommandType>(7)}));
  EXPECT_EQ(f.logs->WithMessage("ignoring non-restart command").size(), 1u);

  Config restart = WSConfig();
  restart.capabilities.accepts_restart_command = true;
  auto r = f.Make(restart);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->OnCommand(Context::Background(), {.type = opamp::CommandType::Restart}));
  EXPECT_EQ(hangups, 1);

  // Custom messages reach the registrations made through the agent.
  auto handler = (*agent)->Register("io.x");
  ASSERT_TRUE(handler.ok());
  (*agent)->OnMessage(Context::Background(),
                      {.custom_message = std::make_shared<opamp::CustomMessage>(
                           opamp::CustomMessage{.capability = "io.x", .type = "t", .data = "d"})});
  auto got = (*handler)->Message()->TryPop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->data, "d");
  ASSERT_FALSE((*agent)->Shutdown(Context::Background()));
  ASSERT_FALSE((*r)->Shutdown(Context::Background()));
}

TEST(OpampAgentTest, AvailableComponentsHashOfEmptyBuild) {
  std::string text = "receiver:processor:exporter:extension:connector:";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  EXPECT_EQ(GenerateAvailableComponentsHash({}), std::string(reinterpret_cast<char*>(digest), sizeof(digest)));
  ModuleInfos a{.receiver = {{"b", "2"}, {"a", "1"}}};
  ModuleInfos b{.receiver = {{"a", "1"}, {"b", "2"}}};
  EXPECT_EQ(GenerateAvailableComponentsHash(a), GenerateAvailableComponentsHash(b));
  EXPECT_NE(GenerateAvailableComponentsHash(a), GenerateAvailableComponentsHash({}));
}

}  // namespace
}  // namespace quarnel::opampextension

namespace quarnel::opampextension {
namespace {

TEST(OpampAgentTest, RedactForServer) {
  struct Case {
    Plain in;
    Plain want;
  } cases[] = {
      {Plain::Map{{"headers", Plain::Map{{"X-Key", "v"}, {"nested", Plain::List{"a", 1}}}}},
       Plain::Map{
           {"headers", Plain::Map{{"X-Key", "[REDACTED]"}, {"nested", Plain::List{"[REDACTED]", "[REDACTED]"}}}}}},
      {Plain::Map{{"Password", "p"}, {"client_secret", "s"}, {"api_key", 5}, {"token_file", "/t"}, {"key_path", "/k"}},
       Plain::Map{{"Password", "[REDACTED]"},
                  {"client_secret", "[REDACTED]"},
                  {"api_key", "[REDACTED]"},
                  {"token_file", "/t"},
                  {"key_path", "/k"}}},
      // Empty and absent values stay as they are: they hide nothing.
      {Plain::Map{{"password", ""}, {"token", Plain()}}, Plain::Map{{"password", ""}, {"token", Plain()}}},
      // A section named like a credential is walked, not blanked.
      {Plain::Map{{"bearertokenauth", Plain::Map{{"scheme", "Bearer"}, {"token", "t"}}}},
       Plain::Map{{"bearertokenauth", Plain::Map{{"scheme", "Bearer"}, {"token", "[REDACTED]"}}}}},
      {Plain::Map{{"endpoints", Plain::List{"https://u:pw@h:1/p", "https://h/p", "user:pw@not-a-url"}}},
       Plain::Map{{"endpoints", Plain::List{"https://u:xxxxx@h:1/p", "https://h/p", "user:pw@not-a-url"}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJson(RedactForServer(c.in)), ToJson(c.want)) << ToJson(c.in);
}

}  // namespace
}  // namespace quarnel::opampextension
