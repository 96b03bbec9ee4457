#include "config/confighttp/client.h"
#include "cfgmap/testing/conf.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/yaml.h"
#include "component/telemetry/propagation.h"
#include "config/confighttp/client_test_server.h"
#include "config/confighttp/compression.h"
#include "featuregate/testing/gate.h"
#include "internal/base/log.h"
#include "internal/base/shared_bytes.h"
#include "internal/base/testing/close_wait.h"
#include "internal/httpserver/server.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::confighttp {
namespace {

using cfgmap::Conf;
using cfgmap::Value;
using nethttp::Request;
using nethttp::Response;
using nethttp::RoundTripper;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorded;
using testing::Reply;
using testing::TestCerts;
using testing::TestServer;
using namespace std::chrono_literals;

Conf FromYAML(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

// Sets (or, with nullopt, removes) environment variables for one scope.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// No proxy from the test machine's environment.
EnvScope NoProxyEnv() {
  return EnvScope({{"HTTP_PROXY", std::nullopt},
                   {"http_proxy", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt},
                   {"https_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt}});
}

std::unique_ptr<Client> MustClient(ClientConfig& cfg, const component::Extensions* exts = nullptr,
                                   const component::TelemetrySettings& set = {}) {
  Result<std::unique_ptr<Client>> c = cfg.ToClient(Context::Background(), exts, set);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
  return c.ok() ? std::move(*c) : nullptr;
}

// Sends one request and reads the whole answer; the body text or the error text.
struct Sent {
  int status = 0;
  std::string body;
  Error err;
  nethttp::Header header;
};

Sent Send(const Client& c, Request req) {
  Sent s;
  Result<std::unique_ptr<Response>> r = c.Do(req);
  if (!r.ok()) {
    s.err = r.error();
    return s;
  }
  s.status = (*r)->status_code;
  s.header = (*r)->header;
  std::vector<uint8_t> out;
  s.err = ReadAll(*(*r)->body, out);
  s.body.assign(out.begin(), out.end());
  return s;
}

Request Post(const std::string& url, std::string body) {
  Request req{.method = "POST", .url = url};
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
  return req;
}

// ---- configuration ----------------------------------------------------------------------

TEST(ClientConfigTest, DefaultsFollowTheGate) {
  {
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), true);
    ClientConfig c = NewDefaultClientConfig();
    EXPECT_TRUE(c.force_attempt_http2);
    ASSERT_TRUE(c.keepalive.HasValue());
    EXPECT_EQ(*c.keepalive.Get(), (KeepaliveClientConfig{.idle_conn_timeout = 90s, .max_idle_conns = 100}));
    EXPECT_EQ(c.idle_conn_timeout, 0s);
    EXPECT_EQ(c.max_idle_conns, 0);
  }
  {
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), false);
    ClientConfig c = NewDefaultClientConfig();
    EXPECT_TRUE(c.force_attempt_http2);
    EXPECT_FALSE(c.keepalive.HasValue());
    EXPECT_EQ(c.idle_conn_timeout, 90s);
    EXPECT_EQ(c.max_idle_conns, 100);
  }
  EXPECT_EQ(PrioritizeNewKeepaliveGate().GetStage(), featuregate::Stage::Beta);
  EXPECT_EQ(PrioritizeNewKeepaliveGate().Description(),
            "When enabled, the Keepalive configuration is prioritized over the deprecated configuration fields.");
}

TEST(ClientConfigTest, KeepaliveDecoding) {
  const std::string kMixed =
      "confighttp.ClientConfig: cannot use deprecated keepalive fields (idle_conn_timeout, max_idle_conns, "
      "max_idle_conns_per_host, disable_keep_alives) alongside the 'keepalive' section; migrate to the "
      "'keepalive' section";
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
    std::string err;
    std::optional<KeepaliveClientConfig> keepalive;  // nullopt: absent
    cfgmap::Duration idle_conn_timeout;
    int max_idle_conns;
    bool disable_keep_alives;
    std::vector<std::string> warnings;
  };
  const KeepaliveClientConfig kDefault{.idle_conn_timeout = 90s, .max_idle_conns = 100};
  const std::vector<Case> cases = {
      {"on, nothing", true, "endpoint: x", "", kDefault, 0s, 0, false, {}},
      {"on, section switched off", true, "keepalive: {enabled: false}", "", std::nullopt, 0s, 0, true, {}},
      {"on, empty section keeps defaults", true, "keepalive: {}", "", kDefault, 0s, 0, false, {}},
      {"on, section values",
       true,
       "keepalive: {idle_conn_timeout: 5s, max_idle_conns: 7}",
       "",
       KeepaliveClientConfig{.idle_conn_timeout = 5s, .max_idle_conns = 7},
       0s,
       0,
       false,
       {}},
      {"on, deprecated idle time-out moves",
       true,
       "idle_conn_timeout: 30s",
       "",
       KeepaliveClientConfig{.idle_conn_timeout = 30s, .max_idle_conns = 100},
       0s,
       0,
       false,
       {"'idle_conn_timeout' is deprecated; use 'keepalive::idle_conn_timeout' instead"}},
      {"on, explicit zero moves without warning",
       true,
       "idle_conn_timeout: 0s",
       "",
       KeepaliveClientConfig{.idle_conn_timeout = 0s, .max_idle_conns = 100},
       0s,
       0,
       false,
       {}},
      {"on, all deprecated, in order",
       true,
       "max_idle_conns_per_host: 3\nmax_idle_conns: 4\nidle_conn_timeout: 1s",
       "",
       KeepaliveClientConfig{.idle_conn_timeout = 1s, .max_idle_conns = 4, .max_idle_conns_per_host = 3},
       0s,
       0,
       false,
       {"'idle_conn_timeout' is deprecated; use 'keepalive::idle_conn_timeout' instead",
        "'max_idle_conns' is deprecated; use 'keepalive::max_idle_conns' instead",
        "'max_idle_conns_per_host' is deprecated; use 'keepalive::max_idle_conns_per_host' instead"}},
      {"on, disable_keep_alives",
       true,
       "disable_keep_alives: true",
       "",
       std::nullopt,
       0s,
       0,
       true,
       {"'disable_keep_alives' is deprecated; set 'keepalive::enabled' to false to disable keep-alives"}},
      {"on, mixed", true, "keepalive: {}\nmax_idle_conns: 5", kMixed, std::nullopt, 0s, 0, false, {}},
      {"on, null section with deprecated key",
       true,
       "keepalive: null\nmax_idle_conns: 5",
       "",
       KeepaliveClientConfig{.idle_conn_timeout = 90s, .max_idle_conns = 5},
       0s,
       0,
       false,
       {"'max_idle_conns' is deprecated; use 'keepalive::max_idle_conns' instead"}},
      {"off, nothing", false, "endpoint: x", "", std::nullopt, 90s, 100, false, {}},
      {"off, section values move to the old keys",
       false,
       "keepalive: {idle_conn_timeout: 10s}",
       "",
       std::nullopt,
       10s,
       100,
       false,
       {}},
      {"off, section switched off", false, "keepalive: {enabled: false}", "", std::nullopt, 90s, 100, true, {}},
      {"off, deprecated keys warn",
       false,
       "max_idle_conns: 9",
       "",
       std::nullopt,
       90s,
       9,
       false,
       {"'max_idle_conns' is deprecated; use 'keepalive::max_idle_conns' instead"}},
      {"off, mixed",
       false,
       "keepalive: {max_idle_conns: 1}\nmax_idle_conns: 5",
       kMixed,
       std::nullopt,
       0s,
       0,
       false,
       {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), tc.gate);
    ClientConfig c = NewDefaultClientConfig();
    Error err = FromYAML(tc.yaml).Unmarshal(&c);
    if (!tc.err.empty()) {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.Message(), HasSubstr(tc.err));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(c.keepalive.HasValue(), tc.keepalive.has_value());
    if (tc.keepalive) {
      EXPECT_EQ(*c.keepalive.Get(), *tc.keepalive);
    }
    EXPECT_EQ(c.idle_conn_timeout, tc.idle_conn_timeout);
    EXPECT_EQ(c.max_idle_conns, tc.max_idle_conns);
    EXPECT_EQ(c.disable_keep_alives, tc.disable_keep_alives);
    EXPECT_EQ(c.deprecation_warnings, tc.warnings);
  }
}

// A component section with the client settings at its level.
struct ClientSection {
  ClientConfig client;
  static cfgmap::FieldList<ClientSection> Fields() {
    return {cfgmap::Field(",squash", &ClientSection::client, "ClientConfig")};
  }
};

// An encoded record, decoded again over the defaults, describes the same
// connection reuse, under either gate, and encodes the same again.
TEST(ClientConfigTest, EncodedKeepaliveReadsBackTheSame) {
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
  } cases[] = {
      {"on, defaults", true, "endpoint: x"},
      {"on, section set", true, "keepalive: {idle_conn_timeout: 10s, max_idle_conns: 0}"},
      {"on, section off", true, "keepalive: {enabled: false}"},
      {"on, deprecated key", true, "idle_conn_timeout: 30s"},
      {"on, deprecated switch", true, "disable_keep_alives: true"},
      {"off, defaults", false, "endpoint: x"},
      {"off, zero limits", false, "max_idle_conns: 0\nidle_conn_timeout: 0s"},
      {"off, section off", false, "keepalive: {enabled: false}"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), tc.gate);
    ClientConfig c = NewDefaultClientConfig();
    ASSERT_FALSE(FromYAML(tc.yaml).Unmarshal(&c));
    Conf encoded = Conf::New();
    ASSERT_FALSE(encoded.Marshal(ClientSection{c}, {.opaque_unredacted = true}));
    ClientSection read{NewDefaultClientConfig()};
    Error err = encoded.Unmarshal(&read);
    ASSERT_FALSE(err) << err.Message();
    const ClientConfig& again = read.client;
    ASSERT_EQ(again.keepalive.HasValue(), c.keepalive.HasValue());
    if (c.keepalive.HasValue()) {
      EXPECT_EQ(*again.keepalive.Get(), *c.keepalive.Get());
    }
    EXPECT_EQ(again.idle_conn_timeout, c.idle_conn_timeout);
    EXPECT_EQ(again.max_idle_conns, c.max_idle_conns);
    EXPECT_EQ(again.max_idle_conns_per_host, c.max_idle_conns_per_host);
    EXPECT_EQ(again.disable_keep_alives, c.disable_keep_alives);
    Conf twice = Conf::New();
    ASSERT_FALSE(twice.Marshal(read, {.opaque_unredacted = true}));
    EXPECT_TRUE(twice.ToStringMap() == encoded.ToStringMap());
  }
}

// The record is squashed into component sections: its keys decode at the
// section's level, and the section's own keys are left to the section.
struct SquashingSection {
  ClientConfig client;
  std::string own;
  static cfgmap::FieldList<SquashingSection> Fields() {
    return {cfgmap::Field(",squash", &SquashingSection::client, "ClientConfig"),
            cfgmap::Field("own", &SquashingSection::own)};
  }
};

TEST(ClientConfigTest, DecodesSquashedAndPrintsHeadersRedacted) {
  featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), true);
  SquashingSection s{.client = NewDefaultClientConfig(), .own = ""};
  ASSERT_FALSE(FromYAML(R"(
own: mine
endpoint: https://collector:4318
idle_conn_timeout: 3s
headers: {X-Api-Key: hunter2}
compression: zstd
)")
                   .Unmarshal(&s));
  EXPECT_EQ(s.own, "mine");
  EXPECT_EQ(s.client.endpoint, "https://collector:4318");
  EXPECT_EQ(s.client.keepalive.Get()->idle_conn_timeout, 3s);
  EXPECT_EQ(s.client.deprecation_warnings,
            std::vector<std::string>{"'idle_conn_timeout' is deprecated; use 'keepalive::idle_conn_timeout' instead"});

  Conf out = Conf::New();
  ASSERT_FALSE(out.Marshal(s.client));
  std::string dump = cfgmap::DefaultString(Value(out.ToStringMap()));
  EXPECT_THAT(dump, Not(HasSubstr("hunter2")));
  EXPECT_EQ(out.Get("headers"), Value(Value::List{Value::Map{{"name", "X-Api-Key"}, {"value", "[REDACTED]"}}}));
  // Keys left at their defaults are written too, so print-config shows every default.
  EXPECT_EQ(out.Get("proxy_url"), Value(""));
  EXPECT_EQ(cfgmap::DefaultString(out.Get("read_buffer_size")), "0");
}

TEST(ClientConfigTest, ValidatesCompressionLevels) {
  struct Case {
    const char* compression;
    int level;
    std::string err;
  };
  for (const Case& tc : std::vector<Case>{
           {"gzip", 9, ""},
           {"gzip", -2, ""},
           {"gzip", 10, "unsupported parameters {Level:10} for compression type \"gzip\""},
           {"zlib", -3, "unsupported parameters {Level:-3} for compression type \"zlib\""},
           {"zstd", 22, ""},
           {"snappy", 0, ""},
           {"snappy", 1, "unsupported parameters {Level:1} for compression type \"snappy\""},
           {"none", 5, ""},
           {"", 5, ""},
       }) {
    SCOPED_TRACE(std::string(tc.compression) + " " + std::to_string(tc.level));
    ClientConfig c;
    c.compression = configcompression::Type(std::string(tc.compression));
    c.compression_params.level = tc.level;
    Error err = c.Validate();
    EXPECT_EQ(err ? err.Message() : "", tc.err);
  }
}

// ---- building the client ----------------------------------------------------------------

TEST(ToClientTest, Failures) {
  auto env = NoProxyEnv();
  const component::Extensions none_registered;
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> set;
    bool with_extensions;
    std::string err;
  };
  for (const Case& tc : std::vector<Case>{
           {"middlewares without extensions",
            [](ClientConfig& c) { c.middlewares = {{.id = component::MustNewID("mw")}}; }, false,
            "middlewares were configured but this component or its host does not support extensions"},
           {"auth without extensions",
            [](ClientConfig& c) {
              c.auth = configoptional::Optional<configauth::Config>::Some({.authenticator = component::MustNewID("a")});
            },
            false, "authentication was configured but this component or its host does not support extensions"},
           {"middleware not found", [](ClientConfig& c) { c.middlewares = {{.id = component::MustNewID("mw")}}; }, true,
            "failed to resolve middleware \"mw\": middleware not found"},
           {"authenticator not found",
            [](ClientConfig& c) {
              c.auth = configoptional::Optional<configauth::Config>::Some({.authenticator = component::MustNewID("a")});
            },
            true, "failed to resolve authenticator \"a\": authenticator not found"},
           {"proxy_url not absolute", [](ClientConfig& c) { c.proxy_url = "://user:secret@proxy"; }, false,
            "parse \"://user:xxxxx@proxy\": "},
           {"TLS file missing", [](ClientConfig& c) { c.tls.config.ca_file = "/nonexistent/ca.pem"; }, false,
            "failed to load TLS config: "},
       }) {
    SCOPED_TRACE(tc.name);
    ClientConfig c = NewDefaultClientConfig();
    tc.set(c);
    Result<std::unique_ptr<Client>> r = c.ToClient(Context::Background(),
                                                   tc.with_extensions ? &none_registered : nullptr, {});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr(tc.err));
    EXPECT_THAT(r.error().Message(), Not(HasSubstr("secret")));
  }
}

TEST(ToClientTest, LogsDeprecationWarningsOnEveryCallAndNoSecrets) {
  auto env = NoProxyEnv();
  featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), true);
  TestServer proxy;
  ClientConfig c = NewDefaultClientConfig();
  ASSERT_FALSE(FromYAML("idle_conn_timeout: 30s\ndisable_keep_alives: true\nheaders: {Authorization: Bearer hunter2}")
                   .Unmarshal(&c));
  c.proxy_url = "http://user:hunter3@127.0.0.1:" + std::to_string(proxy.Port());
  auto core = std::make_shared<ObserverCore>();
  component::TelemetrySettings set;
  set.logger = Logger(core);
  MustClient(c, nullptr, set);
  auto client = MustClient(c, nullptr, set);
  ASSERT_FALSE(Send(*client, Request{.url = "http://example.invalid/"}).err);
  ASSERT_EQ(proxy.Requests().size(), 1U);
  EXPECT_EQ(proxy.Requests()[0].header.Get("Authorization"), "Bearer hunter2");
  std::vector<std::string> messages;
  for (const auto& l : core->All()) {
    EXPECT_EQ(l.entry.level, Level::Warn);
    EXPECT_TRUE(l.fields.empty());
    EXPECT_THAT(l.entry.message, Not(HasSubstr("hunter")));
    messages.push_back(l.entry.message);
  }
  const std::string a = "'idle_conn_timeout' is deprecated; use 'keepalive::idle_conn_timeout' instead";
  const std::string b = "'disable_keep_alives' is deprecated; set 'keepalive::enabled' to false to disable keep-alives";
  EXPECT_EQ(messages, (std::vector<std::string>{a, b, a, b}));
}

TEST(ToClientTest, TransportSettings) {
  auto env = NoProxyEnv();
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
    bool disable_keep_alives;
    int max_idle_conns;
    cfgmap::Duration idle_conn_timeout;
  };
  for (const Case& tc : std::vector<Case>{
           {"gate on, defaults", true, "{}", false, 100, 90s},
           {"gate on, section", true, "keepalive: {max_idle_conns: 3, idle_conn_timeout: 4s}", false, 3, 4s},
           {"gate on, section off", true, "keepalive: {enabled: false}", true, 0, 0s},
           {"gate on, deprecated idle time-out", true, "idle_conn_timeout: 30s", false, 100, 30s},
           {"gate off, defaults", false, "{}", false, 100, 90s},
           {"gate off, section idle time-out", false, "keepalive: {idle_conn_timeout: 10s}", false, 100, 10s},
           {"gate off, disable_keep_alives", false, "disable_keep_alives: true", true, 100, 90s},
       }) {
    SCOPED_TRACE(tc.name);
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), tc.gate);
    ClientConfig c = NewDefaultClientConfig();
    ASSERT_FALSE(FromYAML(tc.yaml).Unmarshal(&c));
    auto client = MustClient(c);
    ASSERT_NE(client, nullptr);
    const TransportOptions& o = client->GetTransport()->Options();
    EXPECT_EQ(o.disable_keep_alives, tc.disable_keep_alives);
    if (!tc.disable_keep_alives || !tc.gate) {
      EXPECT_EQ(o.max_idle_conns, tc.max_idle_conns);
      EXPECT_EQ(o.idle_conn_timeout, tc.idle_conn_timeout);
    }
  }
  ClientConfig c = NewDefaultClientConfig();
  ASSERT_FALSE(FromYAML(R"(
max_conns_per_host: 7
force_attempt_http2: false
read_buffer_size: 4096
write_buffer_size: 8192
proxy_url: http://proxy.example:3128
http2_ping_timeout: 5s
)")
                   .Unmarshal(&c));
  auto client = MustClient(c);
  const TransportOptions& o = client->GetTransport()->Options();
  EXPECT_EQ(o.max_conns_per_host, 7);
  EXPECT_FALSE(o.force_attempt_http2);
  EXPECT_EQ(o.read_buffer_size, 4096);
  EXPECT_EQ(o.write_buffer_size, 8192);
  EXPECT_EQ(o.proxy_url, "http://proxy.example:3128");
  EXPECT_EQ(o.connect_timeout, 30s);
  EXPECT_EQ(o.tcp_keepalive, 30s);
}

// ---- requests against a loopback server -------------------------------------------------

TEST(ClientTest, ConnectionReuse) {
  auto env = NoProxyEnv();
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
    int connections;  // for three requests in a row
    bool connection_close;
  };
  for (const Case& tc : std::vector<Case>{
           {"defaults", true, "{}", 1, false},
           {"section switched off", true, "keepalive: {enabled: false}", 3, true},
           {"deprecated disable_keep_alives", true, "disable_keep_alives: true", 3, true},
           {"gate off, deprecated disable_keep_alives", false, "disable_keep_alives: true", 3, true},
           {"gate off, section settings", false, "keepalive: {max_idle_conns: 5}", 1, false},
       }) {
    SCOPED_TRACE(tc.name);
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), tc.gate);
    TestServer server;
    ClientConfig c = NewDefaultClientConfig();
    ASSERT_FALSE(FromYAML(tc.yaml).Unmarshal(&c));
    auto client = MustClient(c);
    ASSERT_NE(client, nullptr);
    for (int i = 0; i < 3; ++i) {
      Sent s = Send(*client, Request{.url = server.URL("/r")});
      ASSERT_FALSE(s.err) << s.err.Message();
      EXPECT_EQ(s.status, 200);
    }
    EXPECT_EQ(server.Connections(), tc.connections);
    for (const Recorded& r : server.Requests()) {
      EXPECT_EQ(r.header.Get("Connection") == "close", tc.connection_close);
    }
  }
}

TEST(ClientTest, ConnectionsPerHostLimit) {
  auto env = NoProxyEnv();
  for (int limit : {0, 1}) {
    SCOPED_TRACE(limit);
    TestServer server({.handler = [](const Recorded&) { return Reply{.delay = 300ms}; }});
    ClientConfig c = NewDefaultClientConfig();
    c.max_conns_per_host = limit;
    auto client = MustClient(c);
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        if (!Send(*client, Request{.url = server.URL()}).err) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(server.Connections(), limit == 0 ? 3 : 1);
  }
}

TEST(ClientTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  auto env = NoProxyEnv();
  TestServer server;
  ClientConfig c = NewDefaultClientConfig();
  c.keepalive.Get()->idle_conn_timeout = 1s;
  auto client = MustClient(c);
  ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
  ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
  EXPECT_EQ(server.Connections(), 1);
  std::this_thread::sleep_for(2100ms);  // idle times are compared in whole seconds
  ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
  EXPECT_EQ(server.Connections(), 2);
}

// Connections the peer closed while they waited in the client's pool (a
// backend that went away) are closed at the next request, whatever it goes
// to, instead of staying in CLOSE-WAIT for as long as they wait.
TEST(ClientTest, PooledConnectionsThePeerClosedAreClosedAtTheNextRequest) {
  auto env = NoProxyEnv();
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  ASSERT_NE(client, nullptr);
  int gone_port = 0;
  {
    // Three requests at once: three connections, each kept by the handle
    // that drove it.
    TestServer gone({.handler = [](const Recorded&) { return Reply{.delay = 300ms}; }});
    gone_port = gone.Port();
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        if (!Send(*client, Request{.url = gone.URL()}).err) ++ok;
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 3);
    ASSERT_EQ(gone.Connections(), 3);
  }
  // The server closed its ends: the client's wait in CLOSE-WAIT.
  for (auto end = std::chrono::steady_clock::now() + 30s;
       nettest::CloseWaitTo(gone_port) < 3 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(nettest::CloseWaitTo(gone_port), 3);
  TestServer other;
  ASSERT_FALSE(Send(*client, Request{.url = other.URL()}).err);
  EXPECT_EQ(nettest::CloseWaitTo(gone_port), 0);
}

// The voluntary context switches, summed, of this process's threads named
// "http-client" (the transports' loops).
// `threads`, when given, gets how many there are.
long LoopWakeUps(int* threads = nullptr) {
  long sum = 0;
  if (threads != nullptr) *threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    bool loop = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Name:")) loop = line.find("http-client") != std::string::npos;
      if (loop && line.starts_with("voluntary_ctxt_switches:")) {
        sum += std::stol(line.substr(24));
        if (threads != nullptr) ++*threads;
      }
    }
  }
  return sum;
}

// A client with nothing to send sleeps: its loop, and the connection it
// keeps for the next request, wake nothing until a request comes.
TEST(ClientTest, IdleLoopSleepsUntilTheNextRequest) {
  auto env = NoProxyEnv();
  TestServer server;
  ClientConfig c = NewDefaultClientConfig();
  c.max_conns_per_host = 1;  // requests go through the transport's loop thread
  int loops_before = 0;
  (void)LoopWakeUps(&loops_before);
  auto client = MustClient(c);
  ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
  std::this_thread::sleep_for(100ms);  // the loop back in its wait
  int loops = 0;
  const long before = LoopWakeUps(&loops);
  ASSERT_GT(loops, loops_before) << "the request did not go through a loop thread";
  std::this_thread::sleep_for(3500ms);
  const long woke = LoopWakeUps() - before;
  EXPECT_LE(woke, 1) << "the loop woke " << woke << " times in 3.5 s";
  // And it still serves the next request, on the connection it kept.
  ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
  EXPECT_EQ(server.Connections(), 1);
}

// A request that needs no connection shared with others runs on the thread
// that sends it (its connection is dialled there) and keeps its connection
// for the next request, from that thread or another; a per-host limit,
// cookies or HTTP/2 offered over TLS keep requests on the transport's own
// thread.
TEST(ClientTest, RequestsOfTheirOwnConnectionRunOnTheCallingThread) {
  auto env = NoProxyEnv();
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    const char* name;
    int max_conns_per_host;
    bool cookies;
    bool tls;
    bool http2;
    bool on_caller;
  };
  for (const Case& tc : std::vector<Case>{
           {"plain HTTP/1.1", 0, false, false, true, true},
           {"HTTPS, HTTP/1.1 only", 0, false, true, false, true},
           {"HTTPS offering HTTP/2", 0, false, true, true, false},
           {"per-host limit", 1, false, false, true, false},
           {"cookies", 0, true, false, true, false},
       }) {
    SCOPED_TRACE(tc.name);
    TestServer server(TestServer::Options{.tls = tc.tls ? certs.ServerContext(false) : nullptr});
    std::mutex mu;
    std::vector<std::thread::id> dialled_on;
    confignet::AddrConfig addr{.dialer_config = {},
                               .endpoint = "127.0.0.1:" + std::to_string(server.Port()),
                               .transport = confignet::TransportType("tcp")};
    TransportOptions opts{
        .max_conns_per_host = tc.max_conns_per_host, .force_attempt_http2 = tc.http2, .cookies = tc.cookies};
    if (tc.tls) {
      configtls::ClientConfig tls;
      tls.config.ca_file = certs.CAFile();
      tls.server_name = "localhost";
      Result<std::shared_ptr<configtls::TLSContext>> ctx = tls.LoadTLSConfig();
      ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
      opts.tls = *ctx;
    }
    opts.dial = [&, addr](const Context& ctx) {
      std::lock_guard lock(mu);
      dialled_on.push_back(std::this_thread::get_id());
      return addr.Dial(ctx);
    };
    auto transport = std::make_shared<Transport>(std::move(opts));
    Client client(transport, transport, cfgmap::Duration(std::chrono::seconds(10)));
    for (int i = 0; i < 3; ++i) {
      Sent s = Send(client, i == 1 ? Post(server.URL("/p"), "body") : Request{.url = server.URL("/g")});
      ASSERT_FALSE(s.err) << s.err.Message();
      EXPECT_EQ(s.status, 200);
    }
    std::thread other([&] {
      Sent s = Send(client, Request{.url = server.URL("/other-thread")});
      EXPECT_FALSE(s.err) << s.err.Message();
    });
    other.join();
    EXPECT_EQ(server.Connections(), 1);
    ASSERT_EQ(server.Requests().size(), 4U);
    EXPECT_EQ(server.Requests()[1].body, "body");
    std::lock_guard lock(mu);
    ASSERT_EQ(dialled_on.size(), 1U);
    EXPECT_EQ(dialled_on[0] == std::this_thread::get_id(), tc.on_caller);
  }
}

// A server that answers every request with `head` and then says nothing
// more, holding the connection open until it stops.
class StallingServer {
 public:
  explicit StallingServer(std::string head) : head_(std::move(head)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StallingServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void Serve() {
    std::vector<int> conns;
    while (!stop_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) break;
      conns.push_back(fd);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL);
    }
    for (int fd : conns) ::close(fd);
  }

  std::string head_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A body that stops coming: a read waiting for it ends as soon as its
// context is cancelled, or when its deadline passes, and the client serves
// the next request.
TEST(ClientTest, ReadOfABodyThatStopsEndsWithItsContext) {
  auto env = NoProxyEnv();
  StallingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  TestServer healthy;
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  ASSERT_NE(client, nullptr);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto [ctx, stop] = cancel ? Context::Background().WithCancel() : Context::Background().WithTimeout(300ms);
    Request req{.ctx = ctx, .url = server.URL()};
    Result<std::unique_ptr<Response>> r = client->Do(req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->status_code, 200);
    uint8_t buf[16];
    Result<size_t> first = (*r)->body->Read(buf);
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *first), "abc");
    std::thread canceller;
    if (cancel) {
      canceller = std::thread([stop = stop] {
        std::this_thread::sleep_for(100ms);
        stop();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    Result<size_t> next = (*r)->body->Read(buf);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(Is(next.error(), cancel ? Context::Canceled() : Context::DeadlineExceeded())) << next.error().Message();
    EXPECT_LT(waited, 2500ms) << "the wait outlived its context";  // a wait unwoken lasts 5 s
    EXPECT_FALSE((*r)->body->Close());
    stop();
    Sent after = Send(*client, Request{.url = healthy.URL()});
    EXPECT_FALSE(after.err) << after.err.Message();
  }
}

TEST(ClientTest, ConfiguredHeaders) {
  auto env = NoProxyEnv();
  struct Case {
    const char* name;
    configopaque::MapList headers;
    std::vector<std::pair<std::string, std::string>> request_headers;
    std::string want_host;  // "" → the URL's host and port
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const Case& tc : std::vector<Case>{
           {"canonical names",
            {{{.name = "x-api-key", .value = "k1"}, {.name = "X-SCOPE", .value = "s"}}},
            {},
            "",
            {{"X-Api-Key", "k1"}, {"X-Scope", "s"}}},
           {"replaces what the request carries",
            {{{.name = "Content-Type", .value = "application/json"}}},
            {{"Content-Type", "text/plain"}},
            "",
            {{"Content-Type", "application/json"}}},
           {"Host sets the request's host",
            {{{.name = "Host", .value = "virtual.example"}}},
            {},
            "virtual.example",
            {}},
           {"empty Host keeps the URL's", {{{.name = "Host", .value = ""}}}, {}, "", {}},
           {"only the exact name Host", {{{.name = "host", .value = "lower.example"}}}, {}, "", {}},
       }) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    ClientConfig c = NewDefaultClientConfig();
    c.headers = tc.headers;
    auto client = MustClient(c);
    Request req{.url = server.URL("/h")};
    for (const auto& [k, v] : tc.request_headers) req.header.Set(k, v);
    Sent s = Send(*client, std::move(req));
    ASSERT_FALSE(s.err) << s.err.Message();
    ASSERT_EQ(server.Requests().size(), 1U);
    Recorded r = server.Requests()[0];
    std::string default_host = "127.0.0.1:" + std::to_string(server.Port());
    const std::vector<std::string>* hosts = r.header.Values("Host");
    ASSERT_NE(hosts, nullptr);
    // A header entry named Host never reaches the wire itself; only the request's host does.
    EXPECT_EQ(*hosts, std::vector<std::string>{tc.want_host.empty() ? default_host : tc.want_host});
    for (const auto& [k, v] : tc.want) {
      ASSERT_NE(r.header.Values(k), nullptr) << k;
      EXPECT_EQ(*r.header.Values(k), std::vector<std::string>{v}) << k;
    }
  }
}

// The process-wide propagator of the time the client is built writes the
// client span's trace context into the request, or the caller's when the
// span does not record.
TEST(ClientTest, WritesTheTraceContextIntoTheRequest) {
  auto env = NoProxyEnv();
  telemetry::SpanContext caller;
  caller.trace_id[0] = 0xab;
  caller.span_id[7] = 0x07;
  caller.trace_flags = telemetry::SpanContext::kSampled;
  caller.trace_state = "k=v";
  const std::string caller_trace = "ab" + std::string(30, '0');

  struct Case {
    const char* name;
    bool recording;
    bool with_caller;
    std::optional<std::string> want;  // traceparent; nothing: none sent
  };
  const std::vector<Case> cases = {
      {"the client span, child of the caller's", true, true, "00-" + caller_trace + "-0000000000000001-01"},
      {"the client span, a new trace", true, false, "00-" + std::string(31, '0') + "1-0000000000000001-01"},
      {"the caller's when the span does not record", false, true, "00-" + caller_trace + "-0000000000000007-01"},
      {"nothing without either", false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
    component::TelemetrySettings set;
    set.tracer_provider = c.recording ? std::shared_ptr<telemetry::TracerProvider>(tp)
                                      : telemetry::NoopTracerProvider();
    set.meter_provider = telemetry::NoopMeterProvider();
    telemetry::SetTextMapPropagator(telemetry::TraceContextPropagator());
    ClientConfig cfg = NewDefaultClientConfig();
    auto client = MustClient(cfg, nullptr, set);
    telemetry::SetTextMapPropagator(nullptr);  // read when the client was built
    ASSERT_NE(client, nullptr);
    Request req{.url = server.URL("/t")};
    if (c.with_caller) req.ctx = telemetry::ContextWithSpanContext(req.ctx, caller);
    Sent sent = Send(*client, std::move(req));
    ASSERT_FALSE(sent.err) << sent.err.Message();
    ASSERT_EQ(server.Requests().size(), 1U);
    const nethttp::Header h = server.Requests()[0].header;
    if (!c.want) {
      EXPECT_FALSE(h.Has("traceparent"));
      continue;
    }
    EXPECT_EQ(h.Get("traceparent"), *c.want);
    EXPECT_EQ(h.Get("tracestate"), c.with_caller ? "k=v" : "");
    if (c.recording) {
      ASSERT_EQ(tp->Spans().size(), 1u);
      EXPECT_EQ(tp->Spans()[0].parent.has_value(), c.with_caller);
    }
  }
}

TEST(ClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  auto env = NoProxyEnv();
  TestServer server;
  ClientConfig c = NewDefaultClientConfig();
  c.headers = configopaque::MapList(
      std::vector<configopaque::Pair>{{.name = "X-Token", .value = "secret\r\nX-Injected: 1"}});
  auto client = MustClient(c);
  Sent s = Send(*client, Request{.url = server.URL()});
  ASSERT_TRUE(s.err);
  EXPECT_THAT(s.err.Message(), HasSubstr("invalid header field value for \"X-Token\""));
  EXPECT_THAT(s.err.Message(), Not(HasSubstr("secret")));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(ClientTest, CompressesRequestBodies) {
  auto env = NoProxyEnv();
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload += "line " + std::to_string(i) + " of the body\n";
  Decompressor decoder(64 << 20, {"", "gzip", "zstd", "zlib", "deflate", "snappy", "x-snappy-framed", "lz4"});
  for (const char* type : {"gzip", "zlib", "deflate", "zstd", "snappy", "x-snappy-framed", "lz4"}) {
    SCOPED_TRACE(type);
    TestServer server;
    ClientConfig c = NewDefaultClientConfig();
    c.compression = configcompression::Type(std::string(type));
    auto client = MustClient(c);
    EXPECT_EQ(c.compression_params.level, -1);  // level 0 stands for the codec's default
    // A streamed body and one held in memory (encoded in one pass).
    Request in_memory = Post(server.URL("/v1/logs"), "");
    in_memory.content_length = static_cast<int64_t>(payload.size());
    in_memory.body = std::make_unique<MemoryBody>(std::vector<uint8_t>(payload.begin(), payload.end()));
    std::vector<Request> requests;
    requests.push_back(Post(server.URL("/v1/logs"), payload));
    requests.push_back(std::move(in_memory));
    for (Request& req : requests) {
      Sent s = Send(*client, std::move(req));
      ASSERT_FALSE(s.err) << s.err.Message();
    }
    ASSERT_EQ(server.Requests().size(), 2U);
    for (const Recorded& r : server.Requests()) {
      EXPECT_EQ(r.header.Get("Content-Encoding"), type);
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
      EXPECT_LT(r.body.size(), payload.size());
      std::unique_ptr<ReadCloser> body = std::make_unique<BytesReader>(
          std::vector<uint8_t>(r.body.begin(), r.body.end()));
      Result<bool> replaced = decoder.DecodeBody(r.header.Get("Content-Encoding"), body);
      ASSERT_TRUE(replaced.ok() && *replaced);
      std::vector<uint8_t> decoded;
      ASSERT_FALSE(ReadAll(*body, decoded));
      EXPECT_EQ(std::string(decoded.begin(), decoded.end()), payload);
    }
  }
}

TEST(ClientTest, CompressionLeavesSomeRequestsAlone) {
  auto env = NoProxyEnv();
  struct Case {
    const char* name;
    const char* compression;
    const char* content_encoding;  // already on the request
    bool with_body;
    std::string want_encoding;
    std::string want_body;  // what the server receives, "" to skip the check
  };
  for (const Case& tc : std::vector<Case>{
           {"none", "none", "", true, "", "plain"},
           {"empty", "", "", true, "", "plain"},
           {"already encoded", "gzip", "br", true, "br", "plain"},
           {"no body is an empty compressed body", "gzip", "", false, "gzip", ""},
       }) {
    SCOPED_TRACE(tc.name);
    TestServer server;
    ClientConfig c = NewDefaultClientConfig();
    c.compression = configcompression::Type(std::string(tc.compression));
    auto client = MustClient(c);
    Request req = tc.with_body ? Post(server.URL(), "plain") : Request{.method = "POST", .url = server.URL()};
    if (*tc.content_encoding != '\0') req.header.Set("Content-Encoding", tc.content_encoding);
    ASSERT_FALSE(Send(*client, std::move(req)).err);
    ASSERT_EQ(server.Requests().size(), 1U);
    Recorded r = server.Requests()[0];
    EXPECT_EQ(r.header.Get("Content-Encoding"), tc.want_encoding);
    if (!tc.want_body.empty()) {
      EXPECT_EQ(r.body, tc.want_body);
    }
    if (!tc.with_body) {
      std::unique_ptr<ReadCloser> body = std::make_unique<BytesReader>(
          std::vector<uint8_t>(r.body.begin(), r.body.end()));
      Decompressor decoder(1 << 20, {"gzip"});
      ASSERT_TRUE(*decoder.DecodeBody("gzip", body));
      std::vector<uint8_t> decoded;
      EXPECT_FALSE(ReadAll(*body, decoded));
      EXPECT_TRUE(decoded.empty());
      EXPECT_FALSE(r.body.empty());
    }
  }
}

// A stage made by an extension that notes what it sees and forwards.
class RecordingStage final : public RoundTripper {
 public:
  RecordingStage(std::string name, std::shared_ptr<RoundTripper> next, std::vector<std::string>* seen)
      : name_(std::move(name)), next_(std::move(next)), seen_(seen) {}
  Result<std::unique_ptr<Response>> RoundTrip(Request& req) override {
    seen_->push_back(name_ + (req.header.Has("X-Configured") ? " +header" : "") +
                     (req.header.Has("Content-Encoding") ? " +encoded" : ""));
    req.header.Add("X-Stage", name_);
    return next_->RoundTrip(req);
  }

 private:
  std::string name_;
  std::shared_ptr<RoundTripper> next_;
  std::vector<std::string>* seen_;
};

class MiddlewareExtension final : public component::Component, public extensionmiddleware::HTTPClient {
 public:
  MiddlewareExtension(std::string name, std::vector<std::string>* seen) : name_(std::move(name)), seen_(seen) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  Result<extensionmiddleware::WrapHTTPRoundTripperFunc> GetHTTPRoundTripper(const Context&) override {
    std::string name = name_;
    std::vector<std::string>* seen = seen_;
    return extensionmiddleware::WrapHTTPRoundTripperFunc(
        [name, seen](const Context&, std::shared_ptr<RoundTripper> next) -> Result<std::shared_ptr<RoundTripper>> {
          return std::shared_ptr<RoundTripper>(std::make_shared<RecordingStage>(name, std::move(next), seen));
        });
  }

 private:
  std::string name_;
  std::vector<std::string>* seen_;
};

class AuthExtension final : public component::Component, public extensionauth::HTTPClient {
 public:
  explicit AuthExtension(std::vector<std::string>* seen) : seen_(seen) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  Result<std::shared_ptr<nethttp::RoundTripper>> RoundTripper(std::shared_ptr<nethttp::RoundTripper> base) override {
    return std::shared_ptr<nethttp::RoundTripper>(std::make_shared<RecordingStage>("auth", std::move(base), seen_));
  }

 private:
  std::vector<std::string>* seen_;
};

TEST(ClientTest, StagesRunInOrder) {
  auto env = NoProxyEnv();
  TestServer server;
  std::vector<std::string> seen;
  component::Extensions exts = {
      {component::MustNewID("a"), std::make_shared<MiddlewareExtension>("a", &seen)},
      {component::MustNewID("b"), std::make_shared<MiddlewareExtension>("b", &seen)},
      {component::MustNewID("auth"), std::make_shared<AuthExtension>(&seen)},
  };
  ClientConfig c = NewDefaultClientConfig();
  c.middlewares = {{.id = component::MustNewID("a")}, {.id = component::MustNewID("b")}};
  c.auth = configoptional::Optional<configauth::Config>::Some({.authenticator = component::MustNewID("auth")});
  c.headers = configopaque::MapList(std::vector<configopaque::Pair>{{.name = "X-Configured", .value = "1"}});
  c.compression = "gzip";
  auto client = MustClient(c, &exts);
  ASSERT_FALSE(Send(*client, Post(server.URL(), "body")).err);
  EXPECT_EQ(seen, (std::vector<std::string>{"auth +header +encoded", "a +header +encoded", "b +header +encoded"}));
  ASSERT_EQ(server.Requests().size(), 1U);
  EXPECT_EQ(*server.Requests()[0].header.Values("X-Stage"), (std::vector<std::string>{"auth", "a", "b"}));
}

TEST(ClientTest, TimeoutsAndCancellation) {
  auto env = NoProxyEnv();
  TestServer server({.handler = [](const Recorded& r) {
    return Reply{.body = "late", .delay = r.target == "/slow" ? 3000ms : 0ms};
  }});
  {
    ClientConfig c = NewDefaultClientConfig();
    c.timeout = 200ms;
    auto client = MustClient(c);
    Sent s = Send(*client, Request{.url = server.URL("/slow")});
    ASSERT_TRUE(s.err);
    EXPECT_TRUE(Is(s.err, Context::DeadlineExceeded())) << s.err.Message();
    EXPECT_THAT(s.err.Message(), HasSubstr("GET \"" + server.URL("/slow") + "\""));
    Sent fast = Send(*client, Request{.url = server.URL("/fast")});
    EXPECT_FALSE(fast.err);
    EXPECT_EQ(fast.body, "late");
  }
  {
    ClientConfig c = NewDefaultClientConfig();
    auto client = MustClient(c);
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    Sent s = Send(*client, Request{.ctx = ctx, .url = server.URL("/slow")});
    canceller.join();
    ASSERT_TRUE(s.err);
    EXPECT_TRUE(Is(s.err, Context::Canceled())) << s.err.Message();
  }
}

// A body over shared bytes holds a reference of its own: the bytes stay
// while the transfer may read them (the caller's copy may be gone, as after
// a time-out), reach the server intact and are freed once the transfer let
// the body go.
TEST(ClientTest, SharedBytesBodyKeepsItsBytesUntilTheTransferEnds) {
  auto env = NoProxyEnv();
  TestServer server;
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  std::string payload;
  for (int i = 0; i < 200000; ++i) payload += std::to_string(i) + ",";
  auto freed = std::make_shared<std::atomic<bool>>(false);
  Request req = Post(server.URL("/v1/logs"), "");
  {
    std::shared_ptr<const std::vector<uint8_t>> held(new std::vector<uint8_t>(payload.begin(), payload.end()),
                                                     [freed](const std::vector<uint8_t>* v) {
                                                       freed->store(true);
                                                       delete v;
                                                     });
    SharedBytes bytes(held, std::span<const uint8_t>(*held));
    req.content_length = static_cast<int64_t>(bytes.size());
    req.body = std::make_unique<MemoryBody>(bytes);
  }
  EXPECT_FALSE(freed->load()) << "the body alone keeps the bytes";
  Sent s = Send(*client, std::move(req));
  ASSERT_FALSE(s.err) << s.err.Message();
  ASSERT_EQ(server.Requests().size(), 1U);
  EXPECT_TRUE(server.Requests()[0].body == payload) << "the bytes arrive as they were";
  // The transport's thread drops the body when the transfer ends.
  for (int i = 0; i < 1000 && !freed->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(freed->load()) << "freed once the transfer let the body go";
}

// The handle of a request that ended serves the next one: nothing of the
// one before (method, body, headers, Host, time-out, target) reaches the
// request after it, through one client, in turn on two servers.
TEST(ClientTest, RequestsInARowCarryNothingOfTheOneBefore) {
  auto env = NoProxyEnv();
  auto handler = [](const Recorded& r) {
    return Reply{.body = r.target == "/head" ? "" : "answer", .delay = r.target == "/slow" ? 400ms : 0ms};
  };
  TestServer a({.handler = handler});
  TestServer b({.handler = handler});
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  struct Step {
    const char* name;
    std::function<Request()> make;
    TestServer* server;  // where it must arrive
    std::string method, target, host, body;
    bool fails = false;  // on its context's deadline
  };
  const std::string host_a = "127.0.0.1:" + std::to_string(a.Port());
  const std::string host_b = "127.0.0.1:" + std::to_string(b.Port());
  Context::CancelFunc cancel_short;
  std::vector<Step> steps{
      {"PUT with a body, a header of its own and another Host",
       [&] {
         Request r = Post(a.URL("/put"), "abc");
         r.method = "PUT";
         r.host = "other.example";
         r.header.Set("X-One", "1");
         return r;
       },
       &a, "PUT", "/put", "other.example", "abc"},
      {"plain GET", [&] { return Request{.url = a.URL("/get")}; }, &a, "GET", "/get", host_a, ""},
      {"HEAD", [&] { return Request{.method = "HEAD", .url = a.URL("/head")}; }, &a, "HEAD", "/head", host_a, ""},
      {"GET on another server", [&] { return Request{.url = b.URL("/other")}; }, &b, "GET", "/other", host_b, ""},
      {"GET that outlives its deadline",
       [&] {
         auto [ctx, cancel] = Context::Background().WithTimeout(100ms);
         cancel_short = cancel;
         return Request{.ctx = ctx, .url = a.URL("/slow")};
       },
       &a, "GET", "/slow", host_a, "", true},
      {"slow GET without a deadline", [&] { return Request{.url = a.URL("/slow")}; }, &a, "GET", "/slow", host_a, ""},
      {"POST on the other server", [&] { return Post(b.URL("/post"), "xyz"); }, &b, "POST", "/post", host_b, "xyz"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t seen_a = a.Requests().size(), seen_b = b.Requests().size();
    Sent s = Send(*client, step.make());
    if (step.fails) {
      EXPECT_TRUE(Is(s.err, Context::DeadlineExceeded())) << s.err.Message();
      std::this_thread::sleep_for(500ms);  // the server's answer comes and goes
    } else {
      ASSERT_FALSE(s.err) << s.err.Message();
      EXPECT_EQ(s.status, 200);
      EXPECT_EQ(s.body, step.method == "HEAD" ? "" : "answer");
    }
    ASSERT_EQ(a.Requests().size() - seen_a, step.server == &a ? 1u : 0u);
    ASSERT_EQ(b.Requests().size() - seen_b, step.server == &b ? 1u : 0u);
    const Recorded r = step.server->Requests().back();
    EXPECT_EQ(r.method, step.method);
    EXPECT_EQ(r.target, step.target);
    EXPECT_EQ(r.header.Get("Host"), step.host);
    EXPECT_EQ(r.body, step.body);
    EXPECT_EQ(r.header.Has("X-One"), std::string_view(step.name).starts_with("PUT"));
  }
  Sent bad = Send(*client, Request{.url = "ftp://127.0.0.1/x"});
  EXPECT_THAT(bad.err.Message(), HasSubstr("unsupported protocol scheme"));
  Sent again = Send(*client, Request{.url = a.URL("/get")});
  EXPECT_FALSE(again.err) << again.err.Message();
}

TEST(ClientTest, StreamsLargeAnswers) {
  auto env = NoProxyEnv();
  std::string big(3 * kResponseBuffer + 123, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server({.handler = [&big](const Recorded&) { return Reply{.body = big}; }});
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  Request req{.url = server.URL()};
  Result<std::unique_ptr<Response>> r = client->Do(req);
  ASSERT_TRUE(r.ok());
  std::this_thread::sleep_for(200ms);  // let the transfer fill the buffer and pause
  std::vector<uint8_t> out;
  ASSERT_FALSE(ReadAll(*(*r)->body, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), big);
  EXPECT_FALSE((*r)->body->Close());
}

TEST(ClientTest, KeepsCookiesWhenAsked) {
  auto env = NoProxyEnv();
  for (bool cookies : {true, false}) {
    SCOPED_TRACE(cookies);
    TestServer server({.handler = [](const Recorded&) {
      return Reply{.headers = {{"Set-Cookie", "session=abc; Path=/"}}};
    }});
    ClientConfig c = NewDefaultClientConfig();
    if (cookies) c.cookies = configoptional::Optional<CookiesConfig>::Some({});
    auto client = MustClient(c);
    ASSERT_FALSE(Send(*client, Request{.url = server.URL("/one")}).err);
    ASSERT_FALSE(Send(*client, Request{.url = server.URL("/two")}).err);
    ASSERT_EQ(server.Requests().size(), 2U);
    EXPECT_EQ(server.Requests()[0].header.Get("Cookie"), "");
    EXPECT_EQ(server.Requests()[1].header.Get("Cookie"), cookies ? "session=abc" : "");
  }
}

// ---- proxies ----------------------------------------------------------------------------

TEST(ProxyTest, EnvironmentSelection) {
  const ProxyEnvironment env{.http_proxy = "proxy:3128", .https_proxy = "https://secure:443", .no_proxy = ""};
  struct Case {
    const char* no_proxy;
    const char* scheme;
    const char* host;
    int port;
    std::string want;
  };
  for (const Case& tc : std::vector<Case>{
           {"", "http", "example.com", 80, "http://proxy:3128"},
           {"", "https", "example.com", 443, "https://secure:443"},
           {"", "http", "localhost", 80, ""},
           {"", "http", "127.0.0.5", 80, ""},
           {"", "http", "[::1]", 80, ""},
           {"example.com", "http", "example.com", 80, ""},
           {"example.com", "http", "api.example.com", 80, ""},
           {"example.com", "http", "notexample.com", 80, "http://proxy:3128"},
           {".example.com", "http", "example.com", 80, "http://proxy:3128"},
           {"*.example.com", "http", "a.example.com", 80, ""},
           {"other.org, EXAMPLE.com:8080", "http", "example.com", 80, "http://proxy:3128"},
           {"other.org, EXAMPLE.com:8080", "http", "example.com", 8080, ""},
           {"10.0.0.0/8", "http", "10.1.2.3", 80, ""},
           {"10.0.0.0/8", "http", "11.1.2.3", 80, "http://proxy:3128"},
           {"2001:db8::/32", "http", "[2001:db8::1]", 80, ""},
           {"192.168.1.1", "http", "192.168.1.1", 80, ""},
           {"*", "https", "anything", 443, ""},
       }) {
    SCOPED_TRACE(std::string(tc.no_proxy) + " " + tc.host + ":" + std::to_string(tc.port));
    ProxyEnvironment e = env;
    e.no_proxy = tc.no_proxy;
    EXPECT_EQ(ProxyFor(e, tc.scheme, tc.host, tc.port), tc.want);
  }
  EXPECT_EQ(ProxyFor({}, "http", "example.com", 80), "");
}

TEST(ProxyTest, RequestsGoThroughTheProxy) {
  TestServer proxy;
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.Port());
  struct Case {
    const char* name;
    std::optional<std::string> http_proxy_env;
    std::optional<std::string> no_proxy_env;
    std::string proxy_url;
    bool via_proxy;
    std::string proxy_auth;  // expected Proxy-Authorization
  };
  for (const Case& tc : std::vector<Case>{
           {"environment", "http://" + proxy_addr, std::nullopt, "", true, ""},
           {"environment without scheme", proxy_addr, std::nullopt, "", true, ""},
           {"NO_PROXY", "http://" + proxy_addr, "example.invalid", "", false, ""},
           {"proxy_url replaces the environment", "http://127.0.0.1:1", std::nullopt, "http://user:pa55@" + proxy_addr,
            true, "Basic dXNlcjpwYTU1"},
           {"proxy_url ignores NO_PROXY", std::nullopt, "example.invalid", "http://" + proxy_addr, true, ""},
       }) {
    SCOPED_TRACE(tc.name);
    size_t before = proxy.Requests().size();
    EnvScope env({{"HTTP_PROXY", tc.http_proxy_env},
                  {"http_proxy", std::nullopt},
                  {"NO_PROXY", tc.no_proxy_env},
                  {"no_proxy", std::nullopt}});
    ClientConfig c = NewDefaultClientConfig();
    c.proxy_url = tc.proxy_url;
    auto client = MustClient(c);
    Sent s = Send(*client, Request{.url = "http://example.invalid/v1/traces"});
    std::vector<Recorded> got = proxy.Requests();
    if (!tc.via_proxy) {
      EXPECT_TRUE(s.err);  // the name does not resolve without the proxy
      EXPECT_EQ(got.size(), before);
      continue;
    }
    ASSERT_FALSE(s.err) << s.err.Message();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().target, "http://example.invalid/v1/traces");
    EXPECT_EQ(got.back().header.Get("Host"), "example.invalid");
    EXPECT_EQ(got.back().header.Get("Proxy-Authorization"), tc.proxy_auth);
  }
}

TEST(ProxyTest, ErrorsMaskProxyPasswords) {
  EnvScope env({{"HTTP_PROXY", "http://user:hunter2@127.0.0.1:1"}, {"NO_PROXY", std::nullopt}});
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  Sent s = Send(*client, Request{.url = "http://user:hunter3@example.invalid/x"});
  ASSERT_TRUE(s.err);
  EXPECT_THAT(s.err.Message(), HasSubstr("http://user:xxxxx@example.invalid/x"));
  EXPECT_THAT(s.err.Message(), Not(HasSubstr("hunter")));
  EXPECT_EQ(RedactURL("https://u:p@h:1/p?q=a:b@c"), "https://u:xxxxx@h:1/p?q=a:b@c");
  EXPECT_EQ(RedactURL("https://u@h/p"), "https://u@h/p");
}

// ---- dialled connections ----------------------------------------------------------------

// With a dial function every connection is the socket it returns: the URL's
// host (".invalid" never resolves) is only the Host header and the TLS name,
// no proxy applies, and a failing dial is the request's error.
TEST(ClientDialTest, EveryConnectionIsTheDialledSocket) {
  EnvScope env(
      {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}, {"NO_PROXY", std::nullopt}});
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestServer server(TestServer::Options{.tls = tls ? certs.ServerContext(false) : nullptr});
    TransportOptions opts;
    if (tls) {
      configtls::ClientConfig tc;
      tc.config.ca_file = certs.CAFile();
      tc.server_name = "localhost";
      Result<std::shared_ptr<configtls::TLSContext>> ctx = tc.LoadTLSConfig();
      ASSERT_TRUE(ctx.ok()) << ctx.error().Message();
      opts.tls = *ctx;
    }
    std::atomic<int> dials{0};
    confignet::AddrConfig addr{.dialer_config = {},
                               .endpoint = "127.0.0.1:" + std::to_string(server.Port()),
                               .transport = confignet::TransportType("tcp")};
    opts.dial = [&dials, addr](const Context& ctx) {
      ++dials;
      return addr.Dial(ctx);
    };
    auto transport = std::make_shared<Transport>(std::move(opts));
    Client client(transport, transport, cfgmap::Duration(std::chrono::seconds(10)));
    const std::string url = std::string(tls ? "https" : "http") + "://example.invalid:8443/v1/logs";
    Sent s = Send(client, Post(url, "through the socket"));
    ASSERT_FALSE(s.err) << s.err.Message();
    EXPECT_EQ(s.status, 200);
    ASSERT_EQ(server.Requests().size(), 1U);
    EXPECT_EQ(server.Requests()[0].target, "/v1/logs");
    EXPECT_EQ(server.Requests()[0].header.Get("Host"), "example.invalid:8443");
    EXPECT_EQ(server.Requests()[0].body, "through the socket");
    EXPECT_GE(dials.load(), 1);
  }

  TransportOptions failing;
  failing.dial = [](const Context&) -> Result<confignet::Socket> { return Error::New("no such socket"); };
  auto transport = std::make_shared<Transport>(std::move(failing));
  Client client(transport, transport, cfgmap::Duration(std::chrono::seconds(10)));
  Sent s = Send(client, Post("http://example.invalid/x", "never sent"));
  ASSERT_TRUE(s.err);
  EXPECT_THAT(s.err.Message(), HasSubstr("dial: no such socket"));
}

// A transport that looks names up itself hands libcurl the addresses it
// found: the request goes there with the name in its Host header, and the
// lookup's error fails it. Addresses, localhost and proxied requests are not
// looked up.
TEST(ClientResolveTest, NamesGoToTheAddressesTheTransportFound) {
  auto env = NoProxyEnv();
  TestServer server;
  const std::string port = std::to_string(server.Port());
  std::mutex mu;
  std::vector<std::string> asked;
  const auto resolve = [&](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu);
    asked.push_back(host);
    if (host == "refused.test") return Error::New("lookup refused.test: no such host");
    // The IPv6 loopback first (refused, the server listens on IPv4 only):
    // libcurl tries the next address.
    return std::vector<std::string>{"::1", "127.0.0.1"};
  };
  const auto asked_now = [&] {
    std::lock_guard lock(mu);
    return std::exchange(asked, {});
  };
  TransportOptions opts;
  opts.resolve = resolve;
  auto transport = std::make_shared<Transport>(std::move(opts));
  Client client(transport, transport, cfgmap::Duration(std::chrono::seconds(10)));

  Sent named = Send(client, Post("http://Named.Test:" + port + "/v1/logs", "by name"));
  ASSERT_FALSE(named.err) << named.err.Message();
  EXPECT_EQ(named.status, 200);
  ASSERT_EQ(server.Requests().size(), 1U);
  EXPECT_EQ(server.Requests()[0].header.Get("Host"), "Named.Test:" + port);
  EXPECT_EQ(server.Requests()[0].body, "by name");
  EXPECT_EQ(asked_now(), std::vector<std::string>{"Named.Test"});

  Sent refused = Send(client, Post("http://refused.test:" + port + "/v1/logs", "never sent"));
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.Message(), HasSubstr("lookup refused.test: no such host"));
  EXPECT_EQ(server.Requests().size(), 1U);
  EXPECT_EQ(asked_now(), std::vector<std::string>{"refused.test"});

  for (const std::string host : {"127.0.0.1", "localhost"}) {
    Sent direct = Send(client, Post("http://" + host + ":" + port + "/v1/logs", "direct"));
    ASSERT_FALSE(direct.err) << host << ": " << direct.err.Message();
    EXPECT_EQ(direct.status, 200) << host;
  }
  EXPECT_EQ(asked_now(), std::vector<std::string>{});

  TransportOptions proxied;
  proxied.resolve = resolve;
  proxied.proxy_url = "http://127.0.0.1:" + port;
  auto through = std::make_shared<Transport>(std::move(proxied));
  Client via_proxy(through, through, cfgmap::Duration(std::chrono::seconds(10)));
  Sent s = Send(via_proxy, Post("http://behind.proxy.test/v1/logs", "through the proxy"));
  ASSERT_FALSE(s.err) << s.err.Message();
  EXPECT_EQ(server.Requests().back().target, "http://behind.proxy.test/v1/logs");
  EXPECT_EQ(asked_now(), std::vector<std::string>{});
}

// ---- TLS --------------------------------------------------------------------------------

TEST(ClientTLSTest, Handshakes) {
  auto env = NoProxyEnv();
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  struct Case {
    const char* name;
    std::function<void(configtls::ClientConfig&)> tls;
    bool require_client_cert;
    bool ok;
  };
  for (const Case& tc : std::vector<Case>{
           {"trusted CA", [&](configtls::ClientConfig& t) { t.config.ca_file = certs.CAFile(); }, false, true},
           {"unknown CA", [](configtls::ClientConfig&) {}, false, false},
           {"unknown CA, verification skipped", [](configtls::ClientConfig& t) { t.insecure_skip_verify = true; },
            false, true},
           {"name override not in the certificate",
            [&](configtls::ClientConfig& t) {
              t.config.ca_file = certs.CAFile();
              t.server_name = "other.example";
            },
            false, false},
           {"name override in the certificate",
            [&](configtls::ClientConfig& t) {
              t.config.ca_file = certs.CAFile();
              t.server_name = "localhost";
            },
            false, true},
           {"client certificate required and given",
            [&](configtls::ClientConfig& t) {
              t.config.ca_file = certs.CAFile();
              t.config.cert_file = certs.ClientCertFile();
              t.config.key_file = certs.ClientKeyFile();
            },
            true, true},
           {"client certificate required, none given",
            [&](configtls::ClientConfig& t) { t.config.ca_file = certs.CAFile(); }, true, false},
           {"TLS 1.3 minimum",
            [&](configtls::ClientConfig& t) {
              t.config.ca_file = certs.CAFile();
              t.config.min_version = "1.3";
            },
            false, true},
       }) {
    SCOPED_TRACE(tc.name);
    TestServer server({.tls = certs.ServerContext(tc.require_client_cert)});
    ClientConfig c = NewDefaultClientConfig();
    tc.tls(c.tls);
    auto client = MustClient(c);
    Sent s = Send(*client, Post(server.URL("/secure"), "over tls"));
    EXPECT_EQ(!s.err, tc.ok) << (s.err ? s.err.Message() : "succeeded");
    if (tc.ok) {
      ASSERT_EQ(server.Requests().size(), 1U);
      EXPECT_EQ(server.Requests()[0].body, "over tls");
      EXPECT_EQ(server.Requests()[0].client_certificate, tc.require_client_cert);
    } else {
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

// TLS settings left at their defaults are loaded by the first request that
// needs TLS, so an idle or plain-HTTP client has no OpenSSL context; that
// request still verifies the server. A loader that fails fails that request
// and every later one that needs TLS, and no plain one.
TEST(ClientTLSTest, DefaultSettingsLoadWithTheFirstRequest) {
  auto env = NoProxyEnv();
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  TestServer server({.tls = certs.ServerContext(false)});
  TestServer plain;
  ClientConfig c = NewDefaultClientConfig();
  auto client = MustClient(c);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->GetTransport()->Options().tls, nullptr);
  EXPECT_FALSE(Send(*client, Post(plain.URL("/plain"), "x")).err);
  EXPECT_EQ(client->GetTransport()->Options().tls, nullptr);
  EXPECT_TRUE(Send(*client, Post(server.URL("/secure"), "x")).err) << "the test CA is not trusted by default";
  EXPECT_NE(client->GetTransport()->Options().tls, nullptr);
  EXPECT_TRUE(server.Requests().empty());

  ClientConfig trusting = NewDefaultClientConfig();
  trusting.tls.config.ca_file = certs.CAFile();
  auto eager = MustClient(trusting);
  ASSERT_NE(eager, nullptr);
  EXPECT_NE(eager->GetTransport()->Options().tls, nullptr);

  Transport failing(TransportOptions{
      .tls_loader = [] { return Result<std::shared_ptr<configtls::TLSContext>>(Error::New("no roots here")); }});
  for (int i = 0; i < 2; ++i) {
    Request req = Post(server.URL("/secure"), "x");
    Result<std::unique_ptr<Response>> r = failing.RoundTrip(req);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Message(), HasSubstr("no roots here"));
  }
  Request over_plain = Post(plain.URL("/plain"), "x");
  Result<std::unique_ptr<Response>> r = failing.RoundTrip(over_plain);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->status_code, 200);
  (void)(*r)->body->Close();
}

TEST(ClientTLSTest, HTTP2IsOfferedAsConfigured) {
  auto env = NoProxyEnv();
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  for (bool force : {true, false}) {
    SCOPED_TRACE(force);
    TestServer server({.tls = certs.ServerContext()});
    ClientConfig c = NewDefaultClientConfig();
    c.tls.config.ca_file = certs.CAFile();
    c.force_attempt_http2 = force;
    auto client = MustClient(c);
    ASSERT_FALSE(Send(*client, Request{.url = server.URL()}).err);
    ASSERT_EQ(server.Requests().size(), 1U);
    EXPECT_EQ(server.Requests()[0].alpn_offered, force ? "h2,http/1.1" : "http/1.1");
  }
}

// Against the agent's own server core over TLS: with HTTP/2 offered the
// exchange is HTTP/2, bodies larger than the flow-control windows go both
// ways intact, and several requests at once share the client.
TEST(ClientTLSTest, SpeaksHTTP2WithTheServerCore) {
  auto env = NoProxyEnv();
  TestCerts certs;
  ASSERT_TRUE(certs.ok());
  auto handler = nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    if (Error err = ReadAll(*r.body, body)) return nethttp::PlainError(w, err.Message(), 500);
    std::string answer = r.proto + " " + std::to_string(body.size()) + " ";
    // The request body, reversed and repeated: an answer over the windows too.
    std::string tail(body.rbegin(), body.rend());
    w.Headers().Set("Content-Type", "application/octet-stream");
    (void)w.Write(answer + tail + tail);
  });
  for (bool force : {true, false}) {
    SCOPED_TRACE(force);
    SSL_CTX* ctx = certs.ServerContext();
    httpserver::SetServerALPN(ctx);
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int port = l->Port();
    l->SetTLS(ctx, std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); }));
    auto server = httpserver::Server::New({.handler = handler, .io_threads = 2, .workers = 8});
    ASSERT_FALSE(server->Serve(std::move(*l)));

    ClientConfig c = NewDefaultClientConfig();
    c.tls.config.ca_file = certs.CAFile();
    c.force_attempt_http2 = force;
    auto client = MustClient(c);
    std::string url = "https://localhost:" + std::to_string(port) + "/v1/logs";
    const std::string want_proto = force ? "HTTP/2.0" : "HTTP/1.1";
    std::vector<std::thread> senders;
    std::vector<Sent> got(4);
    std::vector<std::string> bodies(4);
    for (size_t i = 0; i < got.size(); ++i) {
      bodies[i].resize(300000 + i * 77777);
      for (size_t k = 0; k < bodies[i].size(); ++k) bodies[i][k] = static_cast<char>('a' + (k * (i + 3)) % 26);
      senders.emplace_back([&, i] { got[i] = Send(*client, Post(url, bodies[i])); });
    }
    for (auto& t : senders) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_FALSE(got[i].err) << got[i].err.Message();
      EXPECT_EQ(got[i].status, 200);
      std::string tail(bodies[i].rbegin(), bodies[i].rend());
      EXPECT_EQ(got[i].body, want_proto + " " + std::to_string(bodies[i].size()) + " " + tail + tail)
          << "request " << i << ": " << got[i].body.substr(0, 40);
    }
    server->Shutdown();
  }
}

// A chain of redirects through a scripted transport: where each request
// went, whether it carried the credentials, and how the chain ended.
TEST(FollowRedirectsTest, ChainsLimitsAndCredentials) {
  struct Hop {
    int status;
    std::string location;
  };
  const struct {
    std::string name;
    std::string method;
    std::vector<Hop> hops;          // the answers, in order
    std::vector<std::string> urls;  // the URLs asked, in order
    std::vector<bool> credentials;  // Authorization and Cookie sent, per request
    std::string error;              // empty: the last answer comes back
  } cases[] = {
      {"relative then absolute on the same origin",
       "GET",
       {{302, "b"}, {307, "https://api.example:443/c?x=1"}, {200, ""}},
       {"https://api.example/a/q", "https://api.example/a/b", "https://api.example:443/c?x=1"},
       {true, true, true},
       ""},
      {"another port loses them for good",
       "GET",
       {{301, "http://h:81/x"}, {308, "http://h:80/y"}, {200, ""}},
       {"http://h/start", "http://h:81/x", "http://h:80/y"},
       {true, false, false},
       ""},
      {"https to http on the same host loses them",
       "GET",
       {{303, "http://api.example/plain"}, {200, ""}},
       {"https://api.example/a/q", "http://api.example/plain"},
       {true, false},
       ""},
      {"a redirect without a Location is the answer", "GET", {{302, ""}}, {"http://h/start"}, {true}, ""},
      {"a POST is not redirected", "POST", {{307, "/other"}}, {"http://h/start"}, {true}, ""},
      {"eleven redirects are too many",
       "GET",
       std::vector<Hop>(11, Hop{302, "/again"}),
       {"http://h/start", "http://h/again", "http://h/again", "http://h/again", "http://h/again", "http://h/again",
        "http://h/again", "http://h/again", "http://h/again", "http://h/again", "http://h/again"},
       std::vector<bool>(11, true),
       "Get \"http://h/again\": stopped after 10 redirects"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> urls;
    std::vector<bool> credentials;
    size_t hop = 0;
    nethttp::RoundTripperFunc rt([&](Request& req) -> Result<std::unique_ptr<Response>> {
      urls.push_back(req.url);
      credentials.push_back(req.header.Has("Authorization") && req.header.Has("Cookie"));
      const Hop& h = tc.hops.at(hop++);
      auto r = std::make_unique<Response>();
      r->status_code = h.status;
      if (!h.location.empty()) r->header.Set("Location", h.location);
      r->body = std::make_unique<BytesReader>(std::vector<uint8_t>{});
      return r;
    });
    Request req{.method = tc.method, .url = tc.urls.front()};
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("Cookie", "session=1");
    Result<std::unique_ptr<Response>> r = FollowRedirects(rt, req);
    EXPECT_EQ(urls, tc.urls);
    EXPECT_EQ(credentials, tc.credentials);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ((*r)->status_code, tc.hops.back().status);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace quarnel::confighttp
