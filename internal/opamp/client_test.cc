// The two transports against the loopback test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "internal/httpserver/testing/curl_client.h"
#include "internal/opamp/opamptest/server.h"
#include "internal/opamp/transport.h"
#include "internal/opamp/wire.h"

namespace quarnel::opamp {
namespace {

using opamptest::Received;
using std::chrono::milliseconds;

// What the test clients announce. The restart bit is needed for Process to hand a command to
// on_command; the heartbeat bit is left out, and tests that want heartbeats add it.
constexpr uint64_t kCapabilities = 1 | 4 | kAgentAcceptsRestartCommand | 2048 | 16384;
// An upper limit, not a delay: waits return as soon as their condition holds, so a generous value
// costs time only when a test fails.
constexpr auto kWait = std::chrono::seconds(60);

// What the callbacks saw.
struct Recorder {
  // Guards the fields below. The callbacks change them through Note; a test reading them directly
  // while the client runs takes this lock first.
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, restarts = 0;
  std::vector<std::string> failures, errors;
  std::vector<MessageData> messages;

  // The callbacks capture this recorder by pointer, so it has to outlive the client. The tests
  // declare it before the client, which is therefore destroyed first.
  Callbacks Make(std::function<std::optional<EffectiveConfig>()> effective = {}) {
    Callbacks cb;
    cb.on_connect = [this](const Context&) { Note([&] { ++connects; }); };
    cb.on_connect_failed = [this](const Context&, const Error& e) { Note([&] { failures.push_back(e.Message()); }); };
    cb.on_error = [this](const Context&, const ServerErrorResponse& r) {
      Note([&] { errors.push_back(r.error_message); });
    };
    cb.on_message = [this](const Context&, const MessageData& m) { Note([&] { messages.push_back(m); }); };
    cb.on_command = [this](const Context&, const ServerToAgentCommand& c) -> Error {
      if (c.type == CommandType::Restart) Note([&] { ++restarts; });
      return {};
    };
    // Without a config function the callback stays unset, and Next then leaves effective_config
    // out of its messages.
    if (effective) cb.get_effective_config = [effective](const Context&) { return effective(); };
    return cb;
  }
  template <class F>
  void Note(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    // Notifying after the unlock loses no wake-up, because the change was made under mu and Wait
    // checks its condition under the same lock.
    cv.notify_all();
  }
  template <class P>
  bool Wait(P pred) {
    std::unique_lock lock(mu);
    // The condition runs with mu held, so it may read the fields but must not lock mu again. The
    // result is false if it still does not hold after kWait.
    return cv.wait_for(lock, kWait, pred);
  }
};

struct Transport {
  std::string name;  // "ws" or "http"
};

// Each TEST_P of this suite runs once per transport. Where the two differ in what the server sees,
// the test branches on WebSocket().
class OpampTransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  bool WebSocket() const { return GetParam().name == "ws"; }

  // Short times keep the retries quick: the back-off bases run 20, 40, 80, 160, then 200 ms, each
  // with its jitter, and the HTTP client polls every 50 ms.
  std::shared_ptr<Client> MakeClient() const {
    ClientOptions o{.initial_backoff = milliseconds(20),
                    .max_backoff = milliseconds(200),
                    .polling_interval = milliseconds(50),
                    .request_timeout = std::chrono::seconds(30)};
    return WebSocket() ? NewWebSocketClient(o) : NewHTTPClient(o);
  }
  StartSettings Settings(const opamptest::Server& server, Callbacks cb) const {
    StartSettings s{.opamp_server_url = WebSocket() ? server.WSURL() : server.HTTPURL(),
                    .instance_uid = UID{0x01, 0x90, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x01},
                    .callbacks = std::move(cb)};
    s.header.Set("X-Fixed", "f");
    // Copies its input before adding to it. Since the returned set replaces the fixed one,
    // starting from an empty set would lose X-Fixed, which the first test looks for.
    s.header_func = [](const nethttp::Header& in) {
      nethttp::Header out = in;
      out.Set("X-Made", "m");
      return out;
    };
    return s;
  }
  // The same raw conversion that ClientState::Header uses, so the result compares directly with
  // the instance_uid field of a message.
  static std::string Bytes(const UID& id) { return std::string(reinterpret_cast<const char*>(id.data()), id.size()); }
};

AgentDescription Description() {
  return {.identifying_attributes = {{"service.name", "quarnel-agent"}},
          .non_identifying_attributes = {{"host.name", "box"}, {"os.type", "linux"}}};
}

// Holds both a hash and a component map, which lets a test tell a hash-only report from a full
// one.
AvailableComponents Components() {
  return {.hash = std::string(32, '\x5a'),
          .components = {{"receivers", {.sub_component_map = {{"otlp", {.metadata = {{"code.namespace", "R"}}}}}}}}};
}

// Index of the first message at or after `from` that satisfies pred, or -1.
template <class P>
int Find(const std::vector<Received>& got, size_t from, P pred) {
  // The result is an index into the whole list, not an offset from `from`, so callers can use it
  // on `got` directly.
  for (size_t i = from; i < got.size(); ++i) {
    if (pred(got[i].message)) return static_cast<int>(i);
  }
  return -1;
}

TEST_P(OpampTransportTest, FullStatusFirstThenOnlyChanges) {
  opamptest::Server server;
  Recorder rec;
  // Atomic because the config callback reads it while the client builds a message, and the test
  // changes it while the client runs.
  std::atomic<int> config_version{1};
  auto client = MakeClient();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded. The values set before Start are only stored, and the first message then carries
  // them together.
  ASSERT_FALSE(client->SetAgentDescription(Description()));
  ASSERT_FALSE(client->SetCapabilities(kCapabilities));
  ASSERT_FALSE(client->SetHealth({.healthy = false}));
  ASSERT_FALSE(client->SetAvailableComponents(Components()));
  ASSERT_FALSE(client->SetCustomCapabilities({.capabilities = {"io.quarnel.demo"}}));
  StartSettings settings = Settings(server, rec.Make([&]() -> std::optional<EffectiveConfig> {
    return EffectiveConfig{
        .config_map = {
            {"", {.body = "v: " + std::to_string(config_version.load()) + "\n", .content_type = "text/yaml"}}}};
  }));
  // Copied now because settings is moved into Start on the next line.
  const UID uid = settings.instance_uid;
  ASSERT_FALSE(client->Start(Context::Background(), std::move(settings)));

  // The server asks for the components once it has seen their hash.
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, 0, [](const auto& m) { return !m.available_components().components().empty(); }) >= 0;
  }));
  std::vector<Received> got = server.Messages();
  const wire::AgentToServer& first = got[0].message;
  EXPECT_EQ(got[0].transport, GetParam().name);
  EXPECT_EQ(first.instance_uid(), Bytes(uid));
  // Header increments the counter after using it, so numbering starts at 0.
  EXPECT_EQ(first.sequence_num(), 0u);
  EXPECT_EQ(first.capabilities(), kCapabilities);
  EXPECT_EQ(FromWire(first.agent_description()).non_identifying_attributes, Description().non_identifying_attributes);
  EXPECT_TRUE(first.has_health());
  EXPECT_FALSE(first.health().healthy());
  EXPECT_EQ(first.effective_config().config_map().config_map().at("").body(), "v: 1\n");
  EXPECT_EQ(first.available_components().hash(), Components().hash);
  // A full status contains the components as a hash only: kAll includes kComponentsHash but not
  // kComponentsFull.
  EXPECT_TRUE(first.available_components().components().empty());
  EXPECT_EQ(FromWire(first.custom_capabilities()).capabilities, std::vector<std::string>{"io.quarnel.demo"});
  EXPECT_EQ(got[0].headers.at("x-fixed"), "f");
  EXPECT_EQ(got[0].headers.at("x-made"), "m");
  // The wait above has seen such a message and message 0 holds only the hash, so a match exists
  // from index 1 on and the cast of `full` below is valid.
  const int full = Find(got, 1, [](const auto& m) { return !m.available_components().components().empty(); });
  const wire::AgentToServer& components = got[static_cast<size_t>(full)].message;
  EXPECT_EQ(FromWire(components.available_components()).components.at("receivers").sub_component_map.count("otlp"), 1u);
  // The server's request for components sets only kComponentsFull, so the reply does not repeat
  // the rest of the status.
  EXPECT_FALSE(components.has_agent_description() || components.has_health() || components.has_effective_config());

  // Each change goes out alone; setting the same health again is no change.
  // (Changes made before the client sends coalesce: it keeps the newest.)
  ASSERT_FALSE(client->SetHealth({.healthy = true, .status = "StatusOK"}));
  // Without this wait the next SetHealth could overwrite "StatusOK" before it is sent, and the
  // list of statuses checked at the end would be one short.
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, 0, [](const auto& m) { return m.health().status() == "StatusOK"; }) >= 0;
  }));
  // Equal to the stored health, so SetHealth returns before Mark. A report sent for it would
  // appear as a second "StatusOK" in the list below.
  ASSERT_FALSE(client->SetHealth({.healthy = true, .status = "StatusOK"}));
  ASSERT_FALSE(client->SetHealth({.healthy = false, .last_error = "e1", .status = "StatusRecoverableError"}));
  // Changed before the call below, because the config is read whenever the client builds its
  // message, which may be at once.
  config_version = 2;
  ASSERT_FALSE(client->UpdateEffectiveConfig(Context::Background()));
  // The health and config changes may travel in one message or in two, so each is searched for
  // separately.
  ASSERT_TRUE(server.WaitFor([](const auto& got) {
    return Find(got, 0, [](const auto& m) { return m.health().last_error() == "e1"; }) >= 0 &&
           Find(got, 0, [](const auto& m) {
             return m.has_effective_config() &&
                    m.effective_config().config_map().config_map().at("").body() == "v: 2\n";
           }) >= 0;
  }));
  // Stopping before the list is fetched puts the disconnect message into it and ensures that
  // nothing is added afterwards.
  ASSERT_FALSE(client->Stop(Context::Background()));
  got = server.Messages();
  std::vector<std::string> statuses;
  for (size_t i = 0; i < got.size(); ++i) {
    const wire::AgentToServer& m = got[i].message;
    // Every message takes the next number, HTTP polls and the disconnect included, so number and
    // index must agree throughout.
    EXPECT_EQ(m.sequence_num(), i) << "message " << i;  // none lost, none repeated
    EXPECT_EQ(m.capabilities(), kCapabilities);
    if (i > 0) {
      EXPECT_FALSE(m.has_agent_description()) << "message " << i;
    }
    if (m.has_health()) statuses.push_back(m.health().status());
  }
  // The first (unhealthy, no status), then the two changes.
  EXPECT_EQ(statuses, (std::vector<std::string>{"", "StatusOK", "StatusRecoverableError"}));
  EXPECT_TRUE(got.back().message.has_agent_disconnect());
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
  EXPECT_EQ(server.SequenceGaps(), 0);
  std::lock_guard lock(rec.mu);
  // Holds for HTTP too: polls after the first success do not count as new connections.
  EXPECT_EQ(rec.connects, 1);
}

TEST_P(OpampTransportTest, ServerMessagesReachTheCallbacks) {
  opamptest::Server server;
  Recorder rec;
  auto client = MakeClient();
  ASSERT_FALSE(client->SetCapabilities(kCapabilities));
  ASSERT_FALSE(client->SetCustomCapabilities({.capabilities = {"io.quarnel.demo"}}));
  // Queued before the start: the second waits for the first to go out.
  auto [no_signal, sent] = client->SendCustomMessage({.capability = "io.quarnel.demo", .type = "ping", .data = "p1"});
  ASSERT_FALSE(sent);
  // Refused, not queued: "p2" is dropped here and has to be sent again once the signal closes.
  auto [signal, pending] = client->SendCustomMessage({.capability = "io.quarnel.demo", .type = "ping", .data = "p2"});
  ASSERT_TRUE(Is(pending, ErrCustomMessagePending()));
  // The capability check comes before the check for a waiting message, so this error names the
  // capability even though "p1" is still pending.
  auto [unset_signal, unset] = client->SendCustomMessage({.capability = "io.other", .type = "t"});
  EXPECT_EQ(unset.Message(), "custom capability \"io.other\" is not set");
  ASSERT_FALSE(client->Start(Context::Background(), Settings(server, rec.Make())));
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  // The queue is closed without an element, so PopFor gives no value. It would do the same on a
  // timeout, which is why Closed is checked next.
  EXPECT_FALSE(signal->PopFor(kWait).has_value());
  ASSERT_TRUE(signal->Closed());
  // Cannot meet "p1" any more, because Next empties the slot before it closes the signal.
  auto [later_signal,
        resent] = client->SendCustomMessage({.capability = "io.quarnel.demo", .type = "ping", .data = "p2"});
  ASSERT_FALSE(resent);

  wire::ServerToAgent custom;
  custom.mutable_custom_message()->set_capability("io.quarnel.demo");
  custom.mutable_custom_message()->set_type("pong");
  // The explicit length keeps the zero byte, at which a plain C string would end. Together with
  // 0xff it checks that the data passes through as bytes, not as text.
  custom.mutable_custom_message()->set_data(std::string("\0\xff", 2));
  server.Push(custom);
  ASSERT_TRUE(rec.Wait([&] { return !rec.messages.empty(); }));
  {
    std::lock_guard lock(rec.mu);
    ASSERT_NE(rec.messages[0].custom_message, nullptr);
    EXPECT_EQ(rec.messages[0].custom_message->type, "pong");
    EXPECT_EQ(rec.messages[0].custom_message->data, std::string("\0\xff", 2));
  }

  wire::ServerToAgent ident;
  // Sixteen bytes, the size of a UID, so that the client adopts it as its own identity.
  const std::string new_uid(16, '\x22');
  ident.mutable_agent_identification()->set_new_instance_uid(new_uid);
  server.Push(ident);
  // Enough to know that the new identity is in use: Process stores it before it calls on_message,
  // so the health report sent next must carry it.
  ASSERT_TRUE(rec.Wait([&] { return rec.messages.size() >= 2; }));
  ASSERT_FALSE(client->SetHealth({.healthy = true, .status = "after new uid"}));
  ASSERT_TRUE(server.WaitFor([&](const auto& got) {
    return Find(got, 0, [&](const auto& m) { return m.health().status() == "after new uid"; }) >= 0;
  }));

  wire::ServerToAgent restart;
  // Creates the command with its type left at the default, which the callback sees as Restart.
  restart.mutable_command();
  server.Push(restart);
  ASSERT_TRUE(rec.Wait([&] { return rec.restarts == 1; }));

  wire::ServerToAgent error;
  // Any type but Unavailable leaves the reaction empty, so the client reports the error through
  // on_error without a wait being asked for.
  error.mutable_error_response()->set_type(wire::ServerErrorResponseType_BadRequest);
  error.mutable_error_response()->set_error_message("quota exceeded");
  server.Push(error);
  ASSERT_TRUE(rec.Wait([&] { return !rec.errors.empty(); }));
  ASSERT_FALSE(client->Stop(Context::Background()));

  std::vector<Received> got = server.Messages();
  std::vector<std::string> data;
  for (const Received& r : got) {
    if (r.message.has_custom_message()) data.push_back(r.message.custom_message().data());
    if (r.message.health().status() == "after new uid") {
      EXPECT_EQ(r.message.instance_uid(), new_uid);
    }
  }
  // Each payload arrives exactly once and in order, so the refused "p2" was not kept and sent in
  // addition to the resent one.
  EXPECT_EQ(data, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(got.back().message.instance_uid(), new_uid);
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
  std::lock_guard lock(rec.mu);
  EXPECT_EQ(rec.errors, std::vector<std::string>{"quota exceeded"});
}

TEST_P(OpampTransportTest, ReconnectsWithTheFullStatusAfterTheServerReturns) {
  auto server = std::make_unique<opamptest::Server>();
  // The client keeps the URL it was started with, so the server is reachable again only if it
  // returns on the same port.
  const uint16_t port = server->Port();
  Recorder rec;
  auto client = MakeClient();
  ASSERT_FALSE(client->SetAgentDescription(Description()));
  ASSERT_FALSE(client->SetCapabilities(kCapabilities));
  ASSERT_FALSE(client->Start(Context::Background(), Settings(*server, rec.Make())));
  ASSERT_TRUE(server->WaitFor([](const auto& got) { return !got.empty(); }));

  server->Stop();
  ASSERT_TRUE(rec.Wait([&] { return rec.failures.size() >= 2; }));  // retried while away
  // The server keeps its messages over a stop. Searching from this index finds only what came
  // after the return, where a description shows that the status was sent in full again.
  const size_t before = server->Messages().size();
  server->Start();
  EXPECT_EQ(server->Port(), port);
  ASSERT_TRUE(server->WaitFor([&](const auto& got) {
    return Find(got, before, [](const auto& m) { return m.has_agent_description(); }) >= 0;
  }));
  ASSERT_TRUE(rec.Wait([&] { return rec.connects >= 2; }));
  ASSERT_FALSE(client->Stop(Context::Background()));
  if (WebSocket()) {
    // One connection before the stop and one after it. HTTP clients are not counted here, as they
    // hold no WebSocket connection.
    EXPECT_EQ(server->WebSocketConnections(), 2);
  }
  EXPECT_EQ(server->Violations(), std::vector<std::string>{});
}

TEST_P(OpampTransportTest, RefusalsAndUnavailableAreWaitedOut) {
  opamptest::Server server;
  Recorder rec;
  auto client = MakeClient();
  ASSERT_FALSE(client->SetCapabilities(kCapabilities));
  // Set before Start, so that even the first attempt is refused and counted as a failed
  // connection.
  server.Refuse(503, 0);
  ASSERT_FALSE(client->Start(Context::Background(), Settings(server, rec.Make())));
  ASSERT_TRUE(rec.Wait([&] { return rec.failures.size() >= 2; }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_NE(rec.failures[0].find("503"), std::string::npos) << rec.failures[0];
  }
  server.Refuse(0, 0);

  // An "unavailable" answer to the first message: the WebSocket client
  // leaves and comes back after the server's retry-after; the HTTP one
  // polls again after it.
  std::atomic<int> answered{0};
  server.SetResponder([&](const wire::AgentToServer&, wire::ServerToAgent& reply) {
    // Only the first reply is altered; from the second on, the server's own reply goes out
    // unchanged.
    if (answered++ != 0) return;
    reply.Clear();
    reply.mutable_error_response()->set_type(wire::ServerErrorResponseType_Unavailable);
    reply.mutable_error_response()->set_error_message("try later");
    // 20 ms in nanoseconds. Process passes it on as retry_after, next to the unavailable flag.
    reply.mutable_error_response()->mutable_retry_info()->set_retry_after_nanoseconds(20'000'000);
  });
  // Over WebSocket the second message is the disconnect and the third comes from the new
  // connection; over HTTP the second is already the next poll.
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return got.size() >= 2; }));
  ASSERT_TRUE(rec.Wait([&] { return rec.errors.size() == 1; }));
  std::vector<Received> got = server.Messages();
  if (WebSocket()) {
    EXPECT_TRUE(got[1].message.has_agent_disconnect());
    ASSERT_TRUE(server.WaitFor([](const auto& got) { return got.size() >= 3; }));
    EXPECT_EQ(server.WebSocketConnections(), 2);
  }
  ASSERT_FALSE(client->Stop(Context::Background()));
  // At least the two that the recorder saw as failures; another attempt may have been refused
  // before the refusals ended.
  EXPECT_GE(server.Refusals(), 2);
  EXPECT_EQ(server.Violations(), std::vector<std::string>{});
}

// With a dial function, every connection is the one it makes: the URL's
// host is never looked up (".invalid" does not resolve).
TEST_P(OpampTransportTest, DialledSocketReplacesTheURLsHost) {
  opamptest::Server server;
  Recorder rec;
  auto client = MakeClient();
  ASSERT_FALSE(client->SetAgentDescription(Description()));
  ASSERT_FALSE(client->SetCapabilities(kCapabilities));
  StartSettings settings = Settings(server, rec.Make());
  const std::string port = std::to_string(server.Port());
  settings.opamp_server_url = (WebSocket() ? "ws" : "http") + std::string("://opamp.invalid:") + port + "/v1/opamp";
  std::atomic<int> dials{0};
  confignet::AddrConfig addr{
      .dialer_config = {}, .endpoint = "127.0.0.1:" + port, .transport = confignet::TransportType("tcp")};
  // The address is copied into the function, while the counter is shared by reference and atomic,
  // since dialling happens while the test goes on.
  settings.dial = [&dials, addr](const Context& ctx) {
    ++dials;
    return addr.Dial(ctx);
  };
  ASSERT_FALSE(client->Start(Context::Background(), std::move(settings)));
  ASSERT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  EXPECT_GE(dials.load(), 1);
  EXPECT_EQ(server.Messages()[0].transport, GetParam().name);
  EXPECT_FALSE(client->Stop(Context::Background()));
  // The text after << is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(server.Violations().empty()) << server.Violations().front();
}

// A dial function that fails: nothing is sent, the failure is what the
// connection attempt reports, and the client keeps trying.
TEST_P(OpampTransportTest, FailingDialIsReportedAndRetried) {
  opamptest::Server server;
  Recorder rec;
  auto client = MakeClient();
  ASSERT_FALSE(client->SetAgentDescription(Description()));
  StartSettings settings = Settings(server, rec.Make());
  std::atomic<int> dials{0};
  settings.dial = [&dials](const Context&) -> Result<confignet::Socket> {
    ++dials;
    return Error::New("no such socket");
  };
  ASSERT_FALSE(client->Start(Context::Background(), std::move(settings)));
  // Polls the counter, because the dial function does not notify the recorder. It gives up after
  // 500 steps of 10 ms, about 5 s, and the check below then fails.
  for (int i = 0; i < 500 && dials.load() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_GE(dials.load(), 2);
  // The server is running and the URL points to it, so an empty list shows that the client did not
  // fall back to connecting by itself.
  EXPECT_TRUE(server.Messages().empty());
  EXPECT_FALSE(client->Stop(Context::Background()));
}

// The last argument names the instances after the transport, so that a failure shows "ws" or
// "http" instead of an index.
INSTANTIATE_TEST_SUITE_P(Transports, OpampTransportTest, ::testing::Values(Transport{"ws"}, Transport{"http"}),
                         [](const auto& info) { return info.param.name; });

// A message that carries only the identity, its sequence number and the
// capabilities: what an idle WebSocket client sends as a heartbeat.
bool IsHeartbeat(const wire::AgentToServer& m) {
  // The same shape as ClientState::Poll produces. Any status field, custom message or disconnect
  // rules a message out.
  return m.instance_uid().size() == 16 && m.capabilities() != 0 && !m.has_agent_description() && !m.has_health() &&
         !m.has_effective_config() && !m.has_available_components() && !m.has_custom_capabilities() &&
         !m.has_custom_message() && !m.has_agent_disconnect();
}

// Counts from index `from` on, which lets a caller leave out messages that came before a certain
// event.
size_t Heartbeats(const std::vector<Received>& got, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < got.size(); ++i) n += IsHeartbeat(got[i].message) ? 1 : 0;
  return n;
}

// One WebSocket client, started against its own server, with its first
// (full) status message received.
struct Idle {
  // Declared before the client, so the server and the recorder are destroyed after it and stay
  // valid for as long as it may use them.
  opamptest::Server server;
  Recorder rec;
  std::shared_ptr<Client> client;

  // Uses EXPECT throughout, as the ASSERT macros contain a return statement that constructors and
  // destructors do not allow.
  Idle(uint64_t capabilities, std::optional<std::chrono::nanoseconds> heartbeat) {
    client = NewWebSocketClient({.initial_backoff = milliseconds(20), .max_backoff = milliseconds(200)});
    EXPECT_FALSE(client->SetCapabilities(capabilities));
    EXPECT_FALSE(client->SetAgentDescription(Description()));
    EXPECT_FALSE(client->Start(Context::Background(),
                               {.opamp_server_url = server.WSURL(),
                                .instance_uid = UID{0x01, 0x90, 0, 0, 0, 0, 0x70, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x02},
                                .callbacks = rec.Make(),
                                .heartbeat_interval = heartbeat}));
    EXPECT_TRUE(server.WaitFor([](const auto& got) { return !got.empty(); }));
  }
  // Stops the client first, then checks what the server recorded. Leaving the scope is therefore
  // part of the test.
  ~Idle() {
    EXPECT_FALSE(client->Stop(Context::Background()));
    EXPECT_EQ(server.Violations(), std::vector<std::string>{});
    EXPECT_EQ(server.SequenceGaps(), 0);
  }
  // Waits for n more heartbeats after message `from`.
  bool WaitHeartbeats(size_t n, size_t from = 0) {
    return server.WaitFor([&](const auto& got) { return Heartbeats(got, from) >= n; });
  }
};

TEST(OpampHeartbeatTest, IdleWebSocketSendsHeartbeatsOnlyWhileReportingThem) {
  // Both idle with the same interval; only the one announcing the capability
  // sends heartbeats. The silent one started first, so it has been idle for
  // longer than the other took for its heartbeats.
  Idle silent(kCapabilities, milliseconds(20));
  Idle beating(kCapabilities | kAgentReportsHeartbeat, milliseconds(20));
  ASSERT_TRUE(beating.WaitHeartbeats(5));
  const std::vector<Received> got = beating.server.Messages();
  EXPECT_FALSE(IsHeartbeat(got[0].message));  // the full status comes first
  for (const Received& r : got) {
    if (!IsHeartbeat(r.message)) continue;
    EXPECT_EQ(r.transport, "ws");
    EXPECT_EQ(r.message.instance_uid(), got[0].message.instance_uid());
    EXPECT_EQ(r.message.capabilities(), kCapabilities | kAgentReportsHeartbeat);
  }
  EXPECT_EQ(Heartbeats(silent.server.Messages()), 0u);
  // One connection each: the silent client stayed connected the whole time, so its lack of
  // heartbeats is not the result of a lost connection.
  EXPECT_EQ(silent.server.WebSocketConnections(), 1);
  EXPECT_EQ(beating.server.WebSocketConnections(), 1);
}

TEST(OpampHeartbeatTest, ServerConnectionSettingsReplaceTheInterval) {
  // With full_state set, one message carries both the interval and a request whose answer can be
  // seen at the server.
  auto offer = [](uint64_t seconds, bool full_state) {
    wire::ServerToAgent m;
    m.mutable_connection_settings()->mutable_opamp()->set_heartbeat_interval_seconds(seconds);
    if (full_state) m.set_flags(kServerToAgentReportFullState);
    return m;
  };
  // Its own interval is off: the server's offer of 1 s starts heartbeats.
  {
    // A zero interval means no heartbeats. The surrounding block stops this client before the
    // second part begins.
    Idle agent(kCapabilities | kAgentReportsHeartbeat, std::chrono::nanoseconds::zero());
    const size_t before = agent.server.Messages().size();
    agent.server.Push(offer(1, false));
    ASSERT_TRUE(agent.WaitHeartbeats(2, before));
  }
  // Beating every 20 ms: the server's 0 stops them. The full-state request
  // that comes with the offer shows when the client has read it.
  Idle agent(kCapabilities | kAgentReportsHeartbeat, milliseconds(20));
  ASSERT_TRUE(agent.WaitHeartbeats(2));
  // Process returns the interval and marks the full status from the same message, so the status
  // that follows proves that the offer was read.
  agent.server.Push(offer(0, true));
  ASSERT_TRUE(agent.server.WaitFor([](const auto& got) {
    // Skips message 0, the opening status, which has a description as well and would satisfy the
    // wait at once.
    return std::any_of(got.begin() + 1, got.end(), [](const Received& r) { return r.message.has_agent_description(); });
  }));
  const std::vector<Received> at_offer = agent.server.Messages();
  // Finds the answer to the request. The loop ends because the wait above has already seen such a
  // message at index 1 or later.
  size_t read_at = 1;
  while (!at_offer[read_at].message.has_agent_description()) ++read_at;
  // As long as a client beating every 20 ms takes for five heartbeats.
  {
    // A second client serves as the clock instead of a fixed sleep, so on a slow machine the
    // observation time stretches along with the heartbeats.
    Idle reference(kCapabilities | kAgentReportsHeartbeat, milliseconds(20));
    ASSERT_TRUE(reference.WaitHeartbeats(5));
  }
  // Starts after the full status, since heartbeats before it may still belong to the old 20 ms
  // interval.
  EXPECT_EQ(Heartbeats(agent.server.Messages(), read_at + 1), 0u);
}

TEST(OpampHeartbeatTest, HTTPPollsAtTheServersHeartbeatInterval) {
  // Polling once an hour: only the server's offer of 1 s brings more polls,
  // and only to a client that reports heartbeats.
  for (bool reports : {true, false}) {
    SCOPED_TRACE(reports ? "reports heartbeats" : "does not report heartbeats");
    opamptest::Server server;
    Recorder rec;
    auto client = NewHTTPClient({.initial_backoff = milliseconds(20),
                                 .max_backoff = milliseconds(200),
                                 .polling_interval = std::chrono::hours(1)});
    ASSERT_FALSE(client->SetCapabilities(reports ? kCapabilities | kAgentReportsHeartbeat : kCapabilities));
    wire::ServerToAgent offer;
    offer.mutable_connection_settings()->mutable_opamp()->set_heartbeat_interval_seconds(1);
    server.Push(offer);  // goes with the first answer
    ASSERT_FALSE(client->Start(Context::Background(), {.opamp_server_url = server.HTTPURL(), .callbacks = rec.Make()}));
    if (reports) {
      // The first message and two polls about a second apart; with the hourly interval alone, only
      // the first would arrive in this time.
      EXPECT_TRUE(server.WaitFor([](const auto& got) { return got.size() >= 3; }));
    } else {
      // The other client, offered the same, polls every second meanwhile.
      opamptest::Server other;
      auto beating = NewHTTPClient({.polling_interval = std::chrono::hours(1)});
      ASSERT_FALSE(beating->SetCapabilities(kCapabilities | kAgentReportsHeartbeat));
      other.Push(offer);
      ASSERT_FALSE(beating->Start(Context::Background(), {.opamp_server_url = other.HTTPURL()}));
      // Three messages here take about two seconds, time enough for the client under test to have
      // polled again if it had followed the offer.
      EXPECT_TRUE(other.WaitFor([](const auto& got) { return got.size() >= 3; }));
      ASSERT_FALSE(beating->Stop(Context::Background()));
      // Checked before the client is stopped, because Stop adds a disconnect message to the list.
      EXPECT_EQ(server.Messages().size(), 1u);
    }
    ASSERT_FALSE(client->Stop(Context::Background()));
    EXPECT_EQ(server.Violations(), std::vector<std::string>{});
  }
}

TEST(OpampTransportTLSTest, SecureSchemesUseTheTLSContext) {
  httpserver::testing::TestPKI pki;
  opamptest::Server server({.cert_file = pki.server_cert, .key_file = pki.server_key});
  configtls::ClientConfig trusting;
  trusting.config.ca_file = pki.ca;
  Result<std::shared_ptr<configtls::TLSContext>> tls = trusting.LoadTLSConfig();
  ASSERT_TRUE(tls.ok()) << tls.error().Message();
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "wss" : "https");
    Recorder rec;
    ClientOptions o{.initial_backoff = milliseconds(20), .max_backoff = milliseconds(200)};
    auto client = websocket ? NewWebSocketClient(o) : NewHTTPClient(o);
    ASSERT_FALSE(client->SetCapabilities(kCapabilities));
    const std::string url = websocket ? server.WSURL() : server.HTTPURL();
    EXPECT_EQ(url.substr(0, url.find(':')), websocket ? "wss" : "https");
    const std::string transport = websocket ? "ws" : "http";
    // Both passes use the same server, so each looks only at the messages that arrive after this
    // count.
    const size_t before = server.Messages().size();
    ASSERT_FALSE(
        client->Start(Context::Background(), {.opamp_server_url = url, .tls_config = *tls, .callbacks = rec.Make()}));
    ASSERT_TRUE(server.WaitFor([&](const auto& got) { return got.size() > before; }));
    ASSERT_FALSE(client->Stop(Context::Background()));
    EXPECT_EQ(server.Messages()[before].transport, transport);
    EXPECT_EQ(server.Violations(), std::vector<std::string>{});
  }
  // A server the context does not trust is never reached: the client
  // refuses the handshake.
  for (bool websocket : {true, false}) {
    SCOPED_TRACE(websocket ? "wss, untrusted" : "https, untrusted");
    ClientOptions o{.initial_backoff = milliseconds(20), .max_backoff = milliseconds(200)};
    const std::string url = websocket ? server.WSURL() : server.HTTPURL();
    configtls::ClientConfig other;
    other.config.ca_file = pki.client_cert;  // a certificate that signed nothing the server holds
    Result<std::shared_ptr<configtls::TLSContext>> wrong = other.LoadTLSConfig();
    // Loading must succeed here, so that the failure tested below is that of the handshake and not
    // of the configuration.
    ASSERT_TRUE(wrong.ok()) << wrong.error().Message();
    Recorder refused;
    auto untrusting = websocket ? NewWebSocketClient(o) : NewHTTPClient(o);
    ASSERT_FALSE(untrusting->SetCapabilities(kCapabilities));
    const size_t seen = server.Messages().size();
    // Each refused handshake adds an entry, so the count is compared with its earlier value. For
    // the same reason this loop has to follow the one that expects no violations.
    const size_t violations_before = server.Violations().size();
    ASSERT_FALSE(untrusting->Start(Context::Background(),
                                   {.opamp_server_url = url, .tls_config = *wrong, .callbacks = refused.Make()}));
    ASSERT_TRUE(refused.Wait([&] { return !refused.failures.empty(); }));
    ASSERT_FALSE(untrusting->Stop(Context::Background()));
    EXPECT_EQ(server.Messages().size(), seen);
    // The server may record the failed handshake later than the client reports it, hence a wait.
    // rfind with position 0 tests for a prefix.
    ASSERT_TRUE(server.WaitForViolation([&](const auto& v) { return v.size() > violations_before; }));
    EXPECT_EQ(server.Violations().back().rfind("tls: handshake failed", 0), 0u) << server.Violations().back();
  }
}

TEST(OpampTransportLifecycleTest, StartAndStopErrors) {
  // Each pair of client type and URL makes Start itself fail, before any connection attempt, with
  // the exact text given.
  struct Case {
    bool websocket;
    std::string url;
    std::string error;
  } cases[] = {
      {true, "http://127.0.0.1:1/", "unsupported scheme \"http\" for a WebSocket client"},
      {false, "ws://127.0.0.1:1/", "unsupported scheme \"ws\" for an HTTP client"},
      {true, "ws:///v1/opamp", "server URL has no host"},
      {false, "http://%zz/", "parse server URL: invalid URL escape \"%zz\""},
  };
  for (const Case& c : cases) {
    auto client = c.websocket ? NewWebSocketClient({}) : NewHTTPClient({});
    EXPECT_EQ(client->Start(Context::Background(), {.opamp_server_url = c.url}).Message(), c.error) << c.url;
    // A failed Start leaves the client not started, so Stop answers as if Start had never been
    // called.
    EXPECT_EQ(client->Stop(Context::Background()).Message(), "cannot stop because not started");
  }

  // Started against nothing: a second start fails, stopping twice is fine.
  for (bool websocket : {true, false}) {
    auto client = websocket ? NewWebSocketClient({}) : NewHTTPClient({});
    const std::string url = websocket ? "ws://127.0.0.1:1/v1/opamp" : "http://127.0.0.1:1/v1/opamp";
    // Succeeds although no connection is made: Start checks the settings, and failed attempts are
    // left to the retries.
    ASSERT_FALSE(client->Start(Context::Background(), {.opamp_server_url = url}));
    EXPECT_EQ(client->Start(Context::Background(), {.opamp_server_url = url}).Message(), "already started");
    EXPECT_FALSE(client->Stop(Context::Background()));
    EXPECT_FALSE(client->Stop(Context::Background()));
    EXPECT_FALSE(client->SetHealth({.healthy = true}));  // after the stop: kept, never sent
  }
}

}  // namespace
}  // namespace quarnel::opamp
