/*
 * Checks server settings in two ways: by decoding YAML and comparing the fields, and by running
 * real servers on loopback and sending them requests. Serve binds a listener, builds the chain
 * around Recorder and starts it; Recorder stores what reached the handler in a Seen record, which
 * the tests compare with the response Perform returns. Server threads write that record while the
 * test thread reads it, so both sides take its mutex. The keep-alive gate and the trace propagator
 * are process-wide and must be set before the decoding or building that reads them.
 */
#include "config/confighttp/server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <mutex>

#include "cfgmap/yaml.h"
#include "client/client.h"
#include "component/telemetry/propagation.h"
#include "featuregate/testing/gate.h"
#include "internal/base/ascii.h"
#include "internal/httpserver/testing/curl_client.h"
#include "tests/config/extension_reference_suite.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::confighttp {
namespace {

using httpserver::testing::CurlRequest;
using httpserver::testing::CurlResponse;
using httpserver::testing::Perform;
using httpserver::testing::Proto;
using namespace std::chrono_literals;

// Decodes over NewDefaultServerConfig, so a key missing from the YAML keeps its default. A parse
// error and an Unmarshal error both come back as the Result's error, which lets tests check the
// message text.
Result<ServerConfig> Decode(std::string_view yaml) {
  ServerConfig cfg = NewDefaultServerConfig();
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  if (!v.ok()) return v.error();
  // A document whose top level is not a map, such as a bare scalar, is decoded as an empty map and
  // gives the plain defaults.
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(v->IsMap() ? v->map() : cfgmap::Value::Map{});
  if (Error err = cfg.Unmarshal(conf)) return err;
  return cfg;
}

// Pins down where the idle time ends up under each gate state. With the gate on, "idle_timeout:
// 10s" gives a keepalive section of 10s, an old field of 0s and one warning. With it off,
// "keepalive: {idle_timeout: 5s}" goes the other way: no section, idle_timeout 5s,
// keep_alives_enabled true and no warning.
TEST(ServerConfigTest, KeepaliveDecoding) {
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
    // Empty means decoding must succeed. When it is set, only the message is compared and the
    // fields below are not read.
    std::string want_err;
    bool want_keepalive;  // the section in effect
    // Compared only when want_keepalive is true, since an absent section has no idle time to read.
    cfgmap::Duration want_keepalive_idle;
    cfgmap::Duration want_idle;
    bool want_keep_alives_enabled;
    std::vector<std::string> want_warnings;
  };
  const std::string w_idle = "'idle_timeout' is deprecated; use 'keepalive::idle_timeout' instead";
  const std::string w_keep =
      "'keep_alives_enabled' is deprecated; set 'keepalive::enabled' to false to disable keep-alives";
  const std::string mixed =
      "confighttp.ServerConfig: cannot use deprecated keepalive fields (idle_timeout, keep_alives_enabled) alongside "
      "the 'keepalive' section; migrate to the 'keepalive' section";
  // With the gate on, the default section is in effect at 60s, and keep_alives_enabled: false adds
  // a warning but leaves that section in place. An explicit idle_timeout of 0s still replaces the
  // 60s, though without a warning. Mixing old keys with the section is an error under both gate
  // states, even when the section is written as an empty map.
  const Case cases[] = {
      {"on: defaults", true, "{}", "", true, 60s, 0s, false, {}},
      {"on: keep_alives_enabled false only warns",
       true,
       "keep_alives_enabled: false",
       "",
       true,
       60s,
       0s,
       false,
       {w_keep}},
      {"on: keepalive disabled", true, "keepalive: {enabled: false}", "", false, 0s, 0s, false, {}},
      {"on: idle_timeout alone moves into keepalive", true, "idle_timeout: 10s", "", true, 10s, 0s, false, {w_idle}},
      {"on: idle_timeout 0 given", true, "idle_timeout: 0s", "", true, 0s, 0s, false, {}},
      {"on: deprecated next to keepalive",
       true,
       "{idle_timeout: 10s, keepalive: {idle_timeout: 5s}}",
       mixed,
       false,
       0s,
       0s,
       false,
       {}},
      {"on: keepalive section", true, "keepalive: {idle_timeout: 5s}", "", true, 5s, 0s, false, {}},
      {"off: defaults", false, "{}", "", false, 0s, 60s, true, {}},
      {"off: keep_alives_enabled false", false, "keep_alives_enabled: false", "", false, 0s, 60s, false, {w_keep}},
      {"off: keepalive idle_timeout", false, "keepalive: {idle_timeout: 5s}", "", false, 0s, 5s, true, {}},
      {"off: keepalive disabled", false, "keepalive: {enabled: false}", "", false, 0s, 60s, false, {}},
      {"off: deprecated next to keepalive",
       false,
       "{keep_alives_enabled: false, keepalive: {}}",
       mixed,
       false,
       0s,
       0s,
       false,
       {}},
      {"unknown keys are ignored", true, "{no_such_key: 1, endpoint: 'localhost:1'}", "", true, 60s, 0s, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The gate has to be set before Decode, because the outcome for the same YAML depends on it:
    // "{}" gives a 60s section when on, and no section with idle_timeout 60s when off.
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), c.gate);
    Result<ServerConfig> cfg = Decode(c.yaml);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    // This must be an ASSERT: the next check dereferences Get(), which needs a section that is
    // present.
    ASSERT_EQ(cfg->keepalive.HasValue(), c.want_keepalive);
    if (c.want_keepalive) {
      EXPECT_EQ(cfg->keepalive.Get()->idle_timeout, c.want_keepalive_idle);
    }
    EXPECT_EQ(cfg->idle_timeout, c.want_idle);
    EXPECT_EQ(cfg->keep_alives_enabled, c.want_keep_alives_enabled);
    EXPECT_EQ(cfg->warnings, c.want_warnings);
  }
}

// A component section holding the server settings.
struct ServerSection {
  // Placing the settings under a key makes the round trip below go through Conf and the field
  // list, as for a component's section, where Decode calls Unmarshal on the record directly.
  ServerConfig http;
  static cfgmap::FieldList<ServerSection> Fields() { return {cfgmap::Field("http", &ServerSection::http)}; }
};

// An encoded record, decoded again over the defaults, keeps connections
// alive the same way, under either gate, and encodes the same again.
TEST(ServerConfigTest, EncodedKeepaliveReadsBackTheSame) {
  // The cases cover both gate states with the section set, switched off or left at its default,
  // and with old keys. The deprecated ones matter because their values have moved by the time the
  // record is encoded: with the gate on, 10s sits in the section, and writing the old key beside
  // it would make the second decoding fail.
  struct Case {
    const char* name;
    bool gate;
    const char* yaml;
  } cases[] = {
      {"on, defaults", true, "endpoint: 'localhost:1'"},
      {"on, section set", true, "keepalive: {idle_timeout: 5s}"},
      {"on, section off", true, "keepalive: {enabled: false}"},
      {"on, deprecated keys", true, "{idle_timeout: 10s, keep_alives_enabled: false}"},
      {"off, defaults", false, "endpoint: 'localhost:1'"},
      {"off, keep-alives off", false, "keep_alives_enabled: false"},
      {"off, zero idle time-out", false, "idle_timeout: 0s"},
      {"off, section off", false, "keepalive: {enabled: false}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), c.gate);
    Result<ServerConfig> cfg = Decode(c.yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    cfgmap::Conf encoded = cfgmap::Conf::New();
    ASSERT_FALSE(encoded.Marshal(ServerSection{*cfg}));
    // Reading starts from fresh defaults under the same gate, so anything the encoding wrongly
    // leaves out shows up as a default value. With the gate on and the section off, for example,
    // an encoding that did not say so would bring back the 60s section.
    ServerSection read{NewDefaultServerConfig()};
    Error err = encoded.Unmarshal(&read);
    ASSERT_FALSE(err) << err.Message();
    const ServerConfig& again = read.http;
    ASSERT_EQ(again.keepalive.HasValue(), cfg->keepalive.HasValue());
    if (cfg->keepalive.HasValue()) {
      EXPECT_EQ(again.keepalive.Get()->idle_timeout, cfg->keepalive.Get()->idle_timeout);
    }
    EXPECT_EQ(again.idle_timeout, cfg->idle_timeout);
    EXPECT_EQ(again.keep_alives_enabled, cfg->keep_alives_enabled);
    // Comparing two encodings also covers the fields not checked one by one above.
    cfgmap::Conf twice = cfgmap::Conf::New();
    ASSERT_FALSE(twice.Marshal(read));
    EXPECT_TRUE(twice.ToStringMap() == encoded.ToStringMap());
  }
}

// Values given in the YAML must replace the defaults, and values not given must survive. The
// transport "tcp" and the 60s read_header_timeout are not in the text, so they show that decoding
// does not reset what it does not find.
TEST(ServerConfigTest, DecodesEverySection) {
  Result<ServerConfig> cfg = Decode(R"(
endpoint: "127.0.0.1:4318"
auth: {authenticator: myauth, request_params: [token]}
compression_algorithms: []
cors: {allowed_origins: ["https://*.example.com"], max_age: 7200}
include_metadata: true
max_request_body_size: 1024
middlewares: [{id: first}, {id: second}]
read_timeout: 5s
response_headers: {X-B: "2", X-A: "1"}
write_timeout: 7s
)");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->net_addr.endpoint, "127.0.0.1:4318");
  EXPECT_EQ(cfg->net_addr.transport.String(), "tcp");
  ASSERT_TRUE(cfg->auth.HasValue());
  EXPECT_EQ(cfg->auth.Get()->authenticator_config.authenticator.String(), "myauth");
  EXPECT_EQ(cfg->auth.Get()->request_params, std::vector<std::string>{"token"});
  // A list given as empty must stay distinct from one never set. The empty list turns decoding
  // off, while nullopt is replaced by the default encodings when the server is built.
  ASSERT_TRUE(cfg->compression_algorithms.has_value());
  EXPECT_TRUE(cfg->compression_algorithms->empty());
  ASSERT_TRUE(cfg->cors.HasValue());
  EXPECT_EQ(cfg->cors.Get()->max_age, 7200);
  EXPECT_TRUE(cfg->include_metadata);
  EXPECT_EQ(cfg->max_request_body_size, 1024);
  ASSERT_EQ(cfg->middlewares.size(), 2u);
  EXPECT_EQ(cfg->middlewares[1].id.String(), "second");
  EXPECT_EQ(cfg->read_timeout, 5s);
  EXPECT_EQ(cfg->read_header_timeout, 60s);
  EXPECT_EQ(cfg->write_timeout, 7s);
  ASSERT_EQ(cfg->response_headers.size(), 2u);
  EXPECT_EQ(cfg->response_headers.Elements()[0].name, "X-A");  // a map becomes a list sorted by name
  EXPECT_FALSE(cfg->tls.HasValue());
}

// ---- serving ----

class Auth : public component::NopExtension, public extensionauth::Server {
 public:
  explicit Auth(bool fail) : fail_(fail) {}
  // The headers are stored before the failure check, so a test can also see what a rejected
  // request carried. Each call replaces the previous map. The lock is needed because server
  // threads call this while the test thread calls Seen.
  Result<Context> Authenticate(const Context& ctx,
                               const std::map<std::string, std::vector<std::string>>& headers) override {
    std::lock_guard lock(mu_);
    seen_ = headers;
    if (fail_) return Error::New("bad credentials");
    return ctx;
  }
  // Returns a copy made under the lock, so the caller can keep and index it while later requests
  // overwrite seen_.
  std::map<std::string, std::vector<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool fail_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> seen_;
};

// A middleware adding its name to "X-Order" on the way in.
class Mark : public component::NopExtension, public extensionmiddleware::HTTPServer {
 public:
  explicit Mark(std::string name) : name_(std::move(name)) {}
  Result<extensionmiddleware::WrapHTTPHandlerFunc> GetHTTPHandler(const Context&) override {
    // The wrapper and the handler capture this copy of the name and no pointer to the extension,
    // so neither depends on how long the extension lives.
    std::string name = name_;
    return extensionmiddleware::WrapHTTPHandlerFunc(
        [name](const Context&, std::shared_ptr<nethttp::Handler> next) -> Result<std::shared_ptr<nethttp::Handler>> {
          return nethttp::MakeHandler([name, next](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
            // The name is added before next runs, so the order of the X-Order values is the order
            // in which the middlewares were entered.
            r.header.Add("X-Order", name);
            next->ServeHTTP(w, r);
          });
        });
  }

 private:
  std::string name_;
};

// What the component's handler saw of its last request.
struct Seen {
  // Guards every field below. A test must release it before sending another request to the same
  // server, because the handler takes it too and the request would otherwise never finish.
  std::mutex mu;
  // Adds up over the server's life, while the other fields hold only the latest request. Zero
  // shows that the chain answered without calling the handler.
  int calls = 0;
  std::string body;
  std::string read_error;
  nethttp::HeaderFields header;
  client::Info info;
  std::optional<telemetry::SpanContext> span_context;  // the handler's current one
};

// Reads the whole body, records it, then answers with its length, so a test can tell from the
// response alone how many bytes arrived after decoding. A failed read is recorded as well and
// answered with 413 and the error's text.
nethttp::HandlerPtr Recorder(std::shared_ptr<Seen> seen) {
  return nethttp::MakeHandler([seen](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> body;
    // The body is read before the lock is taken, so a slow upload does not hold up a test or
    // another request that needs the mutex.
    Error err = ReadAll(*r.body, body);
    {
      // The record is complete and the lock released before any response is written. Once Perform
      // has returned the handler's answer, the test therefore finds this request's data in place.
      std::lock_guard lock(seen->mu);
      ++seen->calls;
      seen->body.assign(body.begin(), body.end());
      seen->read_error = err ? err.Message() : "";
      seen->header = r.header;
      seen->info = client::FromContext(r.ctx);
      // The pointer is null when the request has no span context. The value is copied out, so the
      // record does not refer to the request's context after the request ends.
      const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(r.ctx);
      seen->span_context = sc ? std::optional(*sc) : std::nullopt;
    }
    if (err) return nethttp::PlainError(w, err.Message(), 413);
    (void)w.Write(std::to_string(body.size()));
  });
}

struct Served {
  std::unique_ptr<httpserver::Server> server;
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  int port = 0;
  std::string host = "127.0.0.1";
  std::string Url(std::string_view path, std::string_view scheme = "http") const {
    return fmt::format("{}://{}:{}{}", scheme, host.find(':') != std::string::npos ? "[" + host + "]" : host, port,
                       path);
  }
  // Shutdown runs before any member is destroyed. The server is null when Serve gave up early,
  // since the Served object exists before the listener and the server do.
  ~Served() {
    if (server) server->Shutdown();
  }
};

// Takes the settings by reference because it fills in an endpoint and ToServer writes defaults
// back, which some tests then check. On failure it records a test failure and returns null, so
// callers must assert on the pointer before using it. The handler chain gets its own reference to
// the Seen record.
std::unique_ptr<Served> Serve(ServerConfig& cfg, const component::Extensions* ext = nullptr, ToServerOptions opts = {},
                              std::shared_ptr<telemetry::TracerProvider> tracer_provider = nullptr) {
  auto s = std::make_unique<Served>();
  // Port 0 asks the system for a free port, so tests do not compete for a fixed one. The number
  // actually bound is known only once the listener exists, and is read from it before Serve takes
  // it over.
  if (cfg.net_addr.endpoint.empty()) cfg.net_addr.endpoint = "127.0.0.1:0";
  component::TelemetrySettings set;
  // Log entries go to the observer core kept in Served, where tests can look up the warnings
  // written while the server was built.
  set.logger = Logger::Nop().WithCore(s->logs);
  set.tracer_provider = std::move(tracer_provider);
  Result<httpserver::Listener> l = cfg.ToListener(Context::Background());
  EXPECT_TRUE(l.ok()) << l.error().Message();
  if (!l.ok()) return nullptr;
  s->port = l->Port();
  Result<std::unique_ptr<httpserver::Server>> srv = cfg.ToServer(Context::Background(), ext, set, Recorder(s->seen),
                                                                 std::move(opts));
  EXPECT_TRUE(srv.ok()) << srv.error().Message();
  if (!srv.ok()) return nullptr;
  s->server = std::move(*srv);
  EXPECT_FALSE(s->server->Serve(std::move(*l)));
  return s;
}

// Compresses in a single deflate call, which works only if the output buffer is large enough from
// the start. Window bits of 31 mean zlib's largest window, 15, plus 16 to select the gzip wrapper.
// The 64 spare bytes cover that wrapper, which is longer than the zlib one compressBound allows
// for.
std::string Gzip(std::string_view in) {
  std::string out(compressBound(in.size()) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // Without ZLIB_CONST, zlib declares next_in as a pointer to non-const, hence the cast; deflate
  // only reads the input.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(ServerConfigTest, BodyLimitDefaultsTo20MiB) {
  // Zero and negative limits both count as not configured, so neither means "unlimited" or "no
  // body allowed".
  for (int64_t configured : {int64_t{-1}, int64_t{0}}) {
    SCOPED_TRACE(configured);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.max_request_body_size = configured;
    auto s = Serve(cfg);
    ASSERT_NE(s, nullptr);
    // ToServer wrote the effective limit into the caller's record: 20 * 1024 * 1024 = 20971520.
    // The encodings are filled in the same way, and their empty name is what admits a request
    // without Content-Encoding.
    EXPECT_EQ(cfg.max_request_body_size, 20971520);
    EXPECT_EQ(*cfg.compression_algorithms,
              (std::vector<std::string>{"", "gzip", "zstd", "zlib", "snappy", "deflate", "lz4", "x-snappy-framed"}));
    // The limit is inclusive, so a body of exactly 20971520 bytes passes and one byte more is
    // refused. Both protocols are tried, because their bodies are framed differently on the wire.
    for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
      // 20 MiB uploads: a generous client time limit for a loaded machine.
      CurlResponse at = Perform({.url = s->Url("/"), .proto = proto, .streamed_body_size = 20971520, .timeout_s = 120});
      EXPECT_EQ(at.status, 200) << at.error;
      EXPECT_EQ(at.body, "20971520");
      CurlResponse over = Perform(
          {.url = s->Url("/"), .proto = proto, .streamed_body_size = 20971521, .timeout_s = 120});
      EXPECT_EQ(over.status, 413) << over.error;
      EXPECT_EQ(over.body, "request body too large\n");
    }
  }
}

TEST(ServerConfigTest, ContentEncodings) {
  const std::string text(5000, 'z');
  const std::string gz = Gzip(text);
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> algorithms;
    int64_t limit;
    std::vector<std::string> headers;
    std::string body;
    long want_status;
    // Empty means the response text is not compared, as for the empty gzip body, where only the
    // status is fixed.
    std::string want_response;
    std::string want_seen;  // what the component read, when it was called
  };
  // Encoding names match by exact case, and an absent header counts as the empty name, so a list
  // holding only "gzip" refuses plain bodies. In the over-limit case the 5000 repeated bytes
  // compress to far less than 1000, so the raw body passes and it is the decoded size that breaks
  // the limit.
  const Case cases[] = {
      {"no encoding passes", std::nullopt, 0, {}, "plain", 200, "5", "plain"},
      {"gzip decoded", std::nullopt, 0, {"Content-Encoding: gzip"}, gz, 200, "5000", text},
      {"upper-case name unsupported",
       std::nullopt,
       0,
       {"Content-Encoding: GZIP"},
       gz,
       400,
       "unsupported Content-Encoding: GZIP\n",
       ""},
      {"missing encoding when only gzip",
       std::vector<std::string>{"gzip"},
       0,
       {},
       "plain",
       400,
       "unsupported Content-Encoding: \n",
       ""},
      {"empty list decodes nothing",
       std::vector<std::string>{},
       0,
       {"Content-Encoding: gzip"},
       gz,
       200,
       std::to_string(gz.size()),
       gz},
      {"decoded body over the limit",
       std::nullopt,
       1000,
       {"Content-Encoding: gzip"},
       gz,
       413,
       "request body too large\n",
       ""},
      {"empty gzip body", std::nullopt, 0, {"Content-Encoding: gzip"}, "", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.compression_algorithms = c.algorithms;
    cfg.max_request_body_size = c.limit;
    auto s = Serve(cfg);
    ASSERT_NE(s, nullptr);
    CurlResponse r = Perform({.url = s->Url("/"), .body = c.body, .has_body = true, .headers = c.headers});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, c.want_status);
    if (!c.want_response.empty()) {
      EXPECT_EQ(r.body, c.want_response);
    }
    // Declared after s, so the lock is released before s is destroyed. In the other order, the
    // mutex could be gone by the time it is unlocked.
    std::lock_guard lock(s->seen->mu);
    if (c.want_status == 400) {
      EXPECT_EQ(s->seen->calls, 0);  // the component never sees a request it cannot decode
    } else if (c.want_status == 200) {
      EXPECT_EQ(s->seen->body, c.want_seen);
    }
  }
}

TEST(ServerConfigTest, ResponseHeadersLaterPairWins) {
  ServerConfig cfg = NewDefaultServerConfig();
  // The first two names differ only in case and so are one header; the later value has to replace
  // the earlier one, not join it.
  cfg.response_headers = configopaque::MapList({{"X-Tenant", "first"}, {"x-tenant", "second"}, {"X-Other", "o"}});
  auto s = Serve(cfg);
  ASSERT_NE(s, nullptr);
  CurlResponse r = Perform({.url = s->Url("/")});
  EXPECT_EQ(r.Header("X-Tenant"), "second");
  EXPECT_EQ(r.Header("X-Other"), "o");
  int count = 0;
  // Counts the raw header lines, because looking up a single value would not reveal a second line
  // with the same name. "x-tenant:" is 9 characters long, and substr simply returns less for a
  // shorter line.
  for (const std::string& line : r.header_lines) count += AsciiEqualFold(line.substr(0, 9), "x-tenant:") ? 1 : 0;
  EXPECT_EQ(count, 1);
}

TEST(ServerConfigTest, AuthenticationAndRequestParams) {
  auto ok = std::make_shared<Auth>(false);
  auto bad = std::make_shared<Auth>(true);
  component::Extensions ext = {{component::MustNewID("ok"), ok}, {component::MustNewID("bad"), bad}};
  struct Case {
    const char* name;
    const char* authenticator;
    std::string path;
    std::vector<std::string> headers;
    long want_status;
    std::string want_body;
    std::vector<std::string> want_param;  // what the authenticator saw under "api_key"
  };
  // The query is percent-decoded, so "b%20c" arrives as "b c", and repeated parameters keep their
  // order. When the header is present its value stands alone, with "forged" not even appended. A
  // rejected request gets the authenticator's error text as its 401 body.
  const Case cases[] = {
      {"param given twice", "ok", "/?api_key=a&api_key=b%20c&other=x", {}, 200, "0", {"a", "b c"}},
      {"header wins over the query", "ok", "/?api_key=forged", {"api_key: real"}, 200, "0", {"real"}},
      {"failing authenticator", "bad", "/?api_key=a", {}, 401, "bad credentials\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    AuthConfig a;
    a.authenticator_config.authenticator = component::MustNewID(c.authenticator);
    a.request_params = {"api_key"};
    cfg.auth = configoptional::Optional<AuthConfig>::Some(a);
    auto s = Serve(cfg, &ext);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> headers = c.headers;
    headers.push_back("x-tenant: acme");
    // HTTP/2 sends header names in lower case, so finding "X-Tenant" below shows that the chain
    // restores the canonical form.
    CurlResponse r = Perform({.url = s->Url(c.path), .proto = Proto::kH2C, .headers = headers});
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.body, c.want_body);
    // Converting to std::string compares the text; comparing the two char pointers would test
    // addresses. Both extensions are shared by all cases, but each request overwrites what they
    // saw, so the result belongs to this case.
    auto seen = (std::string(c.authenticator) == "ok" ? ok : bad)->Seen();
    // A configured parameter is found under the spelling in request_params, even when its value
    // came from a header. Indexing a missing name yields an empty list, so the comparison fails
    // cleanly.
    EXPECT_EQ(seen["api_key"], c.want_param);
    EXPECT_EQ(seen["X-Tenant"], std::vector<std::string>{"acme"});  // other names arrive in canonical form
    std::lock_guard lock(s->seen->mu);
    EXPECT_EQ(s->seen->calls, c.want_status == 200 ? 1 : 0);
  }
}

// A null extensions pointer must be refused when the server is built, with a fixed message for
// each feature, so a configured authenticator or middleware is never silently dropped.
TEST(ServerConfigTest, ExtensionsRequired) {
  struct Case {
    const char* name;
    std::function<void(ServerConfig&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"middlewares", [](ServerConfig& c) { c.middlewares = {{.id = component::MustNewID("m")}}; },
       "middlewares were configured but this component or its host does not support extensions"},
      {"auth",
       [](ServerConfig& c) {
         c.auth = configoptional::Optional<AuthConfig>::Some(
             {.authenticator_config = {component::MustNewID("a")}, .request_params = {}});
       },
       "authentication was configured but this component or its host does not support extensions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    c.set(cfg);
    // Calls ToServer directly, as Serve would report the expected error as a test failure.
    Result<std::unique_ptr<httpserver::Server>> srv = cfg.ToServer(Context::Background(), nullptr, {},
                                                                   Recorder(std::make_shared<Seen>()));
    ASSERT_FALSE(srv.ok());
    EXPECT_EQ(srv.error().Message(), c.want);
  }
}

TEST(ServerConfigTest, MiddlewaresSeeRequestsInListOrder) {
  component::Extensions ext = {{component::MustNewID("first"), std::make_shared<Mark>("first")},
                               {component::MustNewID("second"), std::make_shared<Mark>("second")}};
  ServerConfig cfg = NewDefaultServerConfig();
  // The first entry must end up outermost: it adds "first" and then calls the second, which adds
  // its own name after it.
  cfg.middlewares = {{.id = component::MustNewID("first")}, {.id = component::MustNewID("second")}};
  auto s = Serve(cfg, &ext);
  ASSERT_NE(s, nullptr);
  CurlResponse r = Perform({.url = s->Url("/")});
  EXPECT_EQ(r.status, 200);
  std::lock_guard lock(s->seen->mu);
  EXPECT_EQ(s->seen->header.Values("X-Order"), (std::vector<std::string>{"first", "second"}));
}

TEST(ServerConfigTest, Cors) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    std::string method;
    std::vector<std::string> headers;
    long want_status;
    std::string want_allow_origin;
    std::string want_credentials;
    std::string want_max_age;
    std::string want_expose;
  };
  // Max-Age belongs to preflight answers and Expose-Headers to actual requests, so no case expects
  // both. An unlisted origin still gets 204, but without the allow headers, which a browser takes
  // as a refusal. The exposed names are written in canonical form: "x-trace-id" and "X-OTHER"
  // become "X-Trace-Id, X-Other".
  const Case cases[] = {
      {"preflight from a listed origin",
       {"https://app.example.com"},
       "OPTIONS",
       {"Origin: https://app.example.com", "Access-Control-Request-Method: POST"},
       204,
       "https://app.example.com",
       "true",
       "600",
       ""},
      {"preflight matched by a pattern",
       {"https://*.example.com"},
       "OPTIONS",
       {"Origin: https://a.example.com", "Access-Control-Request-Method: POST"},
       204,
       "https://a.example.com",
       "true",
       "600",
       ""},
      {"preflight from an unlisted origin",
       {"https://app.example.com"},
       "OPTIONS",
       {"Origin: https://evil.test", "Access-Control-Request-Method: POST"},
       204,
       "",
       "",
       "",
       ""},
      {"wildcard never echoes with credentials",
       {"*"},
       "POST",
       {"Origin: https://evil.test"},
       200,
       "*",
       "",
       "",
       "X-Trace-Id, X-Other"},
      {"listed origin on a request",
       {"https://app.example.com"},
       "POST",
       {"Origin: https://app.example.com"},
       200,
       "https://app.example.com",
       "true",
       "",
       "X-Trace-Id, X-Other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.cors = configoptional::Optional<CORSConfig>::Some({.allowed_headers = {},
                                                           .allowed_origins = c.origins,
                                                           .exposed_headers = {"x-trace-id", "X-OTHER"},
                                                           .max_age = 600});
    auto s = Serve(cfg);
    ASSERT_NE(s, nullptr);
    CurlResponse r = Perform(
        {.url = s->Url("/"), .method = c.method, .has_body = c.method == "POST", .headers = c.headers});
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), c.want_allow_origin);
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), c.want_credentials);
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), c.want_max_age);
    EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), c.want_expose);
    std::lock_guard lock(s->seen->mu);
    // The CORS layer answers a preflight itself, so the handler runs only for the POST cases.
    EXPECT_EQ(s->seen->calls, c.want_status == 204 ? 0 : 1);
  }
}

TEST(ServerConfigTest, CorsWithoutOriginsIsIgnoredWithAWarning) {
  ServerConfig cfg = NewDefaultServerConfig();
  cfg.cors = configoptional::Optional<CORSConfig>::Some(
      {.allowed_headers = {"X-A"}, .allowed_origins = {}, .exposed_headers = {}, .max_age = 0});
  auto s = Serve(cfg);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->logs
                ->WithMessage("The CORS configuration specifies allowed headers but no allowed origins, and is "
                              "therefore ignored.")
                .size(),
            1u);
  // This request has all the marks of a preflight, so an active CORS layer would have answered it
  // with 204.
  CurlResponse r = Perform({.url = s->Url("/"),
                            .method = "OPTIONS",
                            .headers = {"Origin: https://a.test", "Access-Control-Request-Method: POST"}});
  EXPECT_EQ(r.status, 200);  // reached the component: no CORS layer
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "");
}

TEST(ServerConfigTest, ClientInformation) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool include_metadata;
    std::string want_addr;
  };
  const Case cases[] = {
      {"ipv4 without metadata", "127.0.0.1:0", false, "127.0.0.1"},
      {"ipv6 loopback with metadata", "[::1]:0", true, "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = NewDefaultServerConfig();
    cfg.net_addr.endpoint = c.endpoint;
    cfg.include_metadata = c.include_metadata;
    auto s = Serve(cfg);
    ASSERT_NE(s, nullptr);
    // The URL has to use the address family the listener was bound to, and Served starts out with
    // the IPv4 loopback.
    s->host = c.endpoint.starts_with("[") ? "::1" : "127.0.0.1";
    for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
      CurlResponse r = Perform({.url = s->Url("/"), .proto = proto, .headers = {"X-Tenant: acme"}});
      ASSERT_EQ(r.status, 200) << r.error;
      // Scoped to one loop pass, so the mutex is free again when the next protocol's request
      // reaches the handler.
      std::lock_guard lock(s->seen->mu);
      ASSERT_TRUE(s->seen->info.addr.has_value());
      EXPECT_EQ(s->seen->info.addr->address, c.want_addr);
      if (c.include_metadata) {
        EXPECT_EQ(s->seen->info.metadata.Get("x-tenant"), std::vector<std::string>{"acme"});
        // HTTP/1.1 sends the host as a header and HTTP/2 as the :authority pseudo-header; the
        // metadata must hold it exactly once either way.
        EXPECT_EQ(s->seen->info.metadata.Get("host").size(), 1u);
      } else {
        EXPECT_TRUE(s->seen->info.metadata.Get("x-tenant").empty());
      }
    }
  }
  struct IPCase {
    std::string in;
    std::optional<std::string> want;
  };
  // A bare "::1" must be taken as a whole address, not split at its last colon into host and port.
  // A name is not resolved, and an address with a zone is refused even though it would parse
  // without the zone.
  const IPCase ips[] = {{"[::1]:4318", "::1"},
                        {"10.1.2.3:80", "10.1.2.3"},
                        {"10.1.2.3", "10.1.2.3"},
                        {"::1", "::1"},
                        {"localhost:80", std::nullopt},
                        {"[fe80::1%eth0]:80", std::nullopt},
                        {"/run/agent.sock", std::nullopt},
                        {"", std::nullopt}};
  for (const IPCase& c : ips) EXPECT_EQ(ParseIP(c.in), c.want) << c.in;
}

TEST(ServerConfigTest, SpanNames) {
  struct Case {
    const char* method;
    const char* route;
    const char* want;
  };
  // Known methods match in any letter case and are written in upper case. Other methods share the
  // name "HTTP", so clients cannot create an unlimited set of span names by inventing methods.
  const Case cases[] = {{"GET", "", "GET"},
                        {"post", "", "POST"},
                        {"PROPFIND", "", "HTTP"},
                        {"PATCH", "/v1/logs", "PATCH /v1/logs"},
                        {"OPTIONS", "", "OPTIONS"}};
  for (const Case& c : cases) EXPECT_EQ(SpanName(c.method, c.route), c.want) << c.method;
}

// The trace context a request carries, read by the process-wide propagator
// of the time the server is built, is the parent of the server span; the
// handler runs under the server span, or under the request's context when
// the span does not record.
TEST(ServerConfigTest, IncomingTraceContextIsTheServerSpansParent) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  telemetry::SpanContext remote;
  // Turns the hex text into bytes, two digits at a time: 32 digits fill the 16 bytes of the trace
  // id, the first pair "4b" giving 75. The span id works the same way with 16 digits and 8 bytes.
  for (size_t i = 0; i < 16; ++i)
    remote.trace_id[i] = static_cast<uint8_t>(std::stoi(trace.substr(2 * i, 2), nullptr, 16));
  for (size_t i = 0; i < 8; ++i)
    remote.span_id[i] = static_cast<uint8_t>(std::stoi(span.substr(2 * i, 2), nullptr, 16));
  remote.trace_flags = telemetry::SpanContext::kSampled;
  remote.remote = true;
  telemetry::SpanContext with_state = remote;
  with_state.trace_state = "k=v";
  // Several tracestate lines count as one list, joined by commas in the order received.
  telemetry::SpanContext with_two_states = remote;
  with_two_states.trace_state = "k=v,a=b";

  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::optional<telemetry::SpanContext> parent;
  };
  // W3C Trace Context declares an all-zero trace id and version ff invalid, so those requests must
  // start a new trace, just like one without headers. The trailing "01" of traceparent and the "1"
  // of b3 both set the sampled flag expected in remote.
  const std::vector<Case> cases = {
      {"traceparent", {"traceparent: 00-" + trace + "-" + span + "-01"}, remote},
      {"traceparent and tracestate", {"traceparent: 00-" + trace + "-" + span + "-01", "tracestate: k=v"}, with_state},
      {"tracestate on two lines",
       {"traceparent: 00-" + trace + "-" + span + "-01", "tracestate: k=v", "tracestate: a=b"},
       with_two_states},
      {"b3", {"b3: " + trace + "-" + span + "-1"}, remote},
      {"all-zero trace id", {"traceparent: 00-" + std::string(32, '0') + "-" + span + "-01"}, std::nullopt},
      {"version ff", {"traceparent: ff-" + trace + "-" + span + "-01"}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  telemetry::SetTextMapPropagator(
      telemetry::CompositePropagator({telemetry::TraceContextPropagator(), telemetry::B3Propagator()}));
  auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
  ServerConfig cfg = NewDefaultServerConfig();
  auto s = Serve(cfg, nullptr, {}, tp);
  ServerConfig noop_cfg = NewDefaultServerConfig();
  auto noop = Serve(noop_cfg, nullptr, {}, telemetry::NoopTracerProvider());
  // Both servers must exist by now. Clearing the propagator before the first request shows that
  // requests do not look it up again, and keeps it from reaching later tests.
  telemetry::SetTextMapPropagator(nullptr);  // read when the servers were built
  ASSERT_NE(s, nullptr);
  ASSERT_NE(noop, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The provider collects spans across all cases, so each case checks that exactly one was added
    // and takes the last.
    const size_t before = tp->Spans().size();
    CurlResponse r = Perform({.url = s->Url("/x"), .headers = c.headers});
    ASSERT_EQ(r.status, 200) << r.error;
    const auto spans = tp->Spans();
    ASSERT_EQ(spans.size(), before + 1);
    const auto& server_span = spans.back();
    // The path "/x" stays out of the name because no route is known for it.
    EXPECT_EQ(server_span.name, "GET");
    EXPECT_TRUE(server_span.ended);
    EXPECT_EQ(server_span.parent, c.parent);
    {
      // A block of its own frees this mutex right after the comparison.
      std::lock_guard lock(s->seen->mu);
      EXPECT_EQ(s->seen->span_context, server_span.identity);  // the handler runs under the server span
    }
    // A span that does not record leaves the request's trace context current.
    CurlResponse n = Perform({.url = noop->Url("/x"), .headers = c.headers});
    ASSERT_EQ(n.status, 200) << n.error;
    std::lock_guard lock(noop->seen->mu);
    EXPECT_EQ(noop->seen->span_context, c.parent);
  }
}

TEST(ServerConfigTest, TLSWithALPNAndClientCertificates) {
  httpserver::testing::TestPKI pki;
  ServerConfig cfg = NewDefaultServerConfig();
  configtls::ServerConfig tls;
  tls.config.cert_file = pki.server_cert;
  tls.config.key_file = pki.server_key;
  // With a client CA set, the server demands a client certificate; the third case shows that a
  // client without one gets no response.
  tls.client_ca_file = pki.ca;
  cfg.tls = configoptional::Optional<configtls::ServerConfig>::Some(tls);
  auto s = Serve(cfg);
  ASSERT_NE(s, nullptr);
  struct Case {
    const char* name;
    Proto proto;
    bool client_cert;
    bool want_ok;
    long want_version;
  };
  const Case cases[] = {
      {"h2 with a client certificate", Proto::kH2TLS, true, true, CURL_HTTP_VERSION_2_0},
      {"http/1.1 with a client certificate", Proto::kHTTP1TLS, true, true, CURL_HTTP_VERSION_1_1},
      {"no client certificate", Proto::kH2TLS, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlRequest req{.url = s->Url("/", "https"), .proto = c.proto, .ca_file = pki.ca};
    if (c.client_cert) {
      req.cert_file = pki.client_cert;
      req.key_file = pki.client_key;
    }
    CurlResponse r = Perform(req);
    // The refusal happens at the TLS level, so there is no HTTP status. Which curl error results
    // is left open and only success is ruled out.
    if (!c.want_ok) {
      EXPECT_NE(r.code, CURLE_OK);
      EXPECT_EQ(r.status, 0);
      continue;
    }
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    EXPECT_EQ(r.status, 200);
    // Both versions are served on the same port, so this shows that ALPN settled on the protocol
    // the client asked for.
    EXPECT_EQ(r.http_version, c.want_version);
  }
}

TEST(ServerConfigTest, DeprecationWarningsLoggedAtBuild) {
  featuregate::testing::ScopedGate gate(PrioritizeNewKeepaliveGate(), true);
  // Both old keys may appear together as long as there is no keepalive section, and each yields
  // its own warning.
  Result<ServerConfig> cfg = Decode("{idle_timeout: 10s, keep_alives_enabled: false}");
  ASSERT_TRUE(cfg.ok());
  auto s = Serve(*cfg);
  ASSERT_NE(s, nullptr);
  std::vector<std::string> warned;
  // Only warnings are kept, so messages at other levels do not disturb the comparison. Their order
  // must be the order in which decoding collected them.
  for (const auto& l : s->logs->All()) {
    if (l.entry.level == Level::Warn) warned.push_back(l.entry.message);
  }
  EXPECT_EQ(warned,
            (std::vector<std::string>{
                "'idle_timeout' is deprecated; use 'keepalive::idle_timeout' instead",
                "'keep_alives_enabled' is deprecated; set 'keepalive::enabled' to false to disable keep-alives"}));
}

}  // namespace
}  // namespace quarnel::confighttp
