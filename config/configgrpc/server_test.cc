// gRPC server settings: decoding over the defaults, validation, and the
// server ToServer builds, exercised with in-memory calls.

#include "config/configgrpc/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "client/client.h"
#include "component/telemetry/propagation.h"
#include "extension/extensionauth/auth.h"
#include "extension/extensionmiddleware/middleware.h"
#include "tests/config/extension_reference_suite.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::configgrpc {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Decodes over the default settings, so a key the YAML leaves out keeps its default; an empty text
// gives the plain defaults without parsing. Parse and decode failures mark the test as failed but
// still return a config, because a fatal ASSERT can't be used in a function that returns a value.
// Nothing is validated here, which lets tests build from values that validation refuses.
ServerConfig Decode(std::string_view yaml) {
  ServerConfig cfg = NewDefaultServerConfig();
  if (yaml.empty()) return cfg;
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  EXPECT_TRUE(v.ok()) << v.error().Message();
  if (!v.ok()) return cfg;
  Error err = cfgmap::Conf::NewFromStringMap(v->map()).Unmarshal(&cfg);
  EXPECT_FALSE(err) << err.Message();
  return cfg;
}

// Puts the gRPC message prefix before the bytes: one compression flag byte, left 0 for
// uncompressed, then the length as four big-endian bytes. For "x" the shifts are 24, 16, 8 and 0,
// so the result is 00 00 00 00 01 followed by 78.
std::vector<uint8_t> Frame(std::string_view msg) {
  std::string out(5, '\0');
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(msg.size() >> (24 - 8 * i));
  out.append(msg);
  return {out.begin(), out.end()};
}

// The path names the service demo.S and the method M that the tests register, so a change here
// must be made there too. Extra fields go after the fixed ones, in the order given.
grpc::HeaderList Request(grpc::HeaderList extra = {}) {
  grpc::HeaderList h{{":method", "POST"}, {":path", "/demo.S/M"}, {"content-type", "application/grpc"}};
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

// A value an authenticator puts into the context.
struct Marker {
  std::string who;
};

// The outcome is chosen by the test through `fail`: an empty Error lets the call through, any
// other is returned as the refusal. The headers themselves are not checked, so a request without
// credentials passes as well.
class Authenticator : public component::NopExtension, public extensionauth::Server {
 public:
  Error fail;
  std::map<std::string, std::vector<std::string>> seen;
  Result<Context> Authenticate(const Context& ctx,
                               const std::map<std::string, std::vector<std::string>>& headers) override {
    // Recorded before the refusal, so `seen` holds the headers of the latest call whether it was
    // let through or not.
    seen = headers;
    if (fail) return fail;
    // Derived from the incoming context, not from a new one, so values placed earlier, such as the
    // client information, stay visible to the handler next to the marker.
    return ctx.WithValue(Marker{"alice"});
  }
};

// Hands out one server option, or `fail` when the test has set it. The option writes an odd limit
// of 77 bytes that no MiB setting can produce, so a test can tell which source wrote the field
// last.
class Middleware : public component::NopExtension, public extensionmiddleware::GRPCServer {
 public:
  Error fail;
  Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> GetGRPCServerOptions(const Context&) override {
    if (fail) return fail;
    return std::vector<std::shared_ptr<netgrpc::ServerOption>>{
        netgrpc::NewServerOption([](grpc::ServerOptions& o) { o.max_recv_msg_size = 77; })};
  }
};

TEST(ServerConfigTest, Defaults) {
  ServerConfig cfg = NewDefaultServerConfig();
  EXPECT_EQ(cfg.net_addr.transport, confignet::TransportType("tcp"));
  EXPECT_EQ(cfg.net_addr.endpoint, "");
  const KeepaliveServerConfig* ka = cfg.keepalive.Get();
  ASSERT_NE(ka, nullptr);
  // The fatal checks come before the pointers are followed: a section that is not set gives null
  // from Get(), and the test must stop there instead of dereferencing it.
  ASSERT_NE(ka->enforcement_policy.Get(), nullptr);
  ASSERT_NE(ka->server_parameters.Get(), nullptr);
  // Zero here means the setting is left open, not that pings are off: the server built from these
  // defaults ends up with the two hours checked in DefaultsLeaveTheServerDefaults.
  EXPECT_EQ(ka->server_parameters.Get()->time, 0ns);
  EXPECT_FALSE(cfg.auth.HasValue());
  EXPECT_FALSE(cfg.tls.HasValue());
  EXPECT_FALSE(cfgmap::Validate(cfg));

  // Every key decodes at this level, the address keys squashed in.
  ServerConfig full = Decode(
      "endpoint: 0.0.0.0:4317\ntransport: tcp\ndialer: {timeout: 2s}\nauth: {authenticator: basicauth/in}\n"
      "include_metadata: true\nmax_concurrent_streams: 16\nmax_recv_msg_size_mib: 32\n"
      "middlewares: [{id: mw}]\nread_buffer_size: 1024\nwrite_buffer_size: 2048\n"
      "keepalive: {server_parameters: {max_connection_idle: 11s, max_connection_age: 12s, "
      "max_connection_age_grace: 13s, time: 14s, timeout: 15s}, "
      "enforcement_policy: {min_time: 16s, permit_without_stream: true}}");
  EXPECT_EQ(full.net_addr.endpoint, "0.0.0.0:4317");
  EXPECT_EQ(full.net_addr.dialer_config.timeout, 2s);
  ASSERT_TRUE(full.auth.HasValue());
  // The text "basicauth/in" is split at the slash into a type and a name; an entry without a
  // slash, such as "mw" below, is a type alone.
  EXPECT_EQ(full.auth.Get()->authenticator, component::MustNewIDWithName("basicauth", "in"));
  EXPECT_TRUE(full.include_metadata);
  EXPECT_EQ(full.max_concurrent_streams, 16u);
  EXPECT_EQ(full.max_recv_msg_size_mib, 32);
  ASSERT_EQ(full.middlewares.size(), 1u);
  EXPECT_EQ(full.middlewares[0].id, component::MustNewID("mw"));
  EXPECT_EQ(full.read_buffer_size, 1024);
  EXPECT_EQ(full.write_buffer_size, 2048);
  // Only one of the five durations is looked at here; SettingsReachTheServer follows all of them
  // into the built server.
  EXPECT_EQ(full.keepalive.Get()->server_parameters.Get()->max_connection_age_grace, 13s);
  EXPECT_TRUE(full.keepalive.Get()->enforcement_policy.Get()->permit_without_stream);
}

TEST(ServerConfigTest, Validate) {
  // The upper bound 8796093022207 is 2^43 - 1: times 1048576 bytes it still fits a signed 64-bit
  // integer, while one more gives exactly 2^63, which does not. Zero passes. Several bad values
  // are reported together, one per line in a fixed order, but a bad address is reported without
  // the others, as the 70000 case shows with its negative write buffer.
  struct Case {
    const char* yaml;
    const char* err;  // "" for none
  } cases[] = {
      {"max_recv_msg_size_mib: 0", ""},
      {"max_recv_msg_size_mib: 1", ""},
      {"max_recv_msg_size_mib: 8796093022207", ""},
      {"max_recv_msg_size_mib: 8796093022208",
       "invalid max_recv_msg_size_mib value, must be between 1 and 8796093022207: 8796093022208"},
      {"max_recv_msg_size_mib: -1", "invalid max_recv_msg_size_mib value, must be between 1 and 8796093022207: -1"},
      {"read_buffer_size: -1", "read_buffer_size value must be greater than or equal to 0"},
      {"read_buffer_size: -1\nwrite_buffer_size: -1",
       "read_buffer_size value must be greater than or equal to 0\n"
       "write_buffer_size value must be greater than or equal to 0"},
      {"max_recv_msg_size_mib: -5\nwrite_buffer_size: -1",
       "invalid max_recv_msg_size_mib value, must be between 1 and 8796093022207: -5\n"
       "write_buffer_size value must be greater than or equal to 0"},
      // A TCP address no listener binds is refused on its own; a path of a
      // unix socket is no host and port.
      {"endpoint: localhost:4317", ""},
      {"endpoint: 127.0.0.1:70000\nwrite_buffer_size: -1",
       "port \"70000\" of address \"127.0.0.1:70000\" is out of range (accepted: 0 to 65535)"},
      {"endpoint: /run/agent.sock\ntransport: unix", ""},
  };
  // Relies on an Error that holds no failure having an empty message, so the same comparison
  // covers accepted and refused settings.
  for (const Case& c : cases) EXPECT_EQ(Decode(c.yaml).Validate().Message(), c.err) << c.yaml;
}

// Shared ground for the tests that build a server: they fill `extensions_` first, build, run a
// call in memory, and then read from `seen_` what the handler was given.
class ToServerTest : public ::testing::Test {
 protected:
  // Uses the extensions registered at the moment of the call, so a test must add its own before
  // building. The settings are not validated on the way, and the telemetry settings are the
  // default ones.
  Result<std::unique_ptr<grpc::Server>> Build(const ServerConfig& cfg, const std::vector<ToServerOption>& extra = {}) {
    return cfg.ToServer(Context::Background(), extensions_, component::TelemetrySettings{}, extra);
  }

  // Builds the server and serves one call of a method recording its context
  // (unary) or its stream (streaming).
  grpc::MemoryStream Serve(const ServerConfig& cfg, grpc::HeaderList headers, bool streaming = false) {
    // Meant for settings that build; tests of build failures call Build directly and look at its
    // error. The server lives only for this one call, so the handlers may capture the fixture.
    Result<std::unique_ptr<grpc::Server>> srv = Build(cfg);
    EXPECT_TRUE(srv.ok()) << srv.error().Message();
    grpc::ServiceDesc d{.service_name = "demo.S", .methods = {}, .streams = {}};
    if (streaming) {
      // The context is copied out because the stream ends with the call. The dynamic type of the
      // stream tells whether an interceptor replaced it with a wrapper. Returning the error of
      // RecvMsg makes a failed read the outcome of the call, and a good read ends it with status
      // 0.
      d.streams.push_back({.stream_name = "M", .handler = [this](grpc::ServerStream& s) -> Error {
                             seen_ = s.GetContext();
                             seen_wrapped_ = dynamic_cast<WrappedServerStream*>(&s) != nullptr;
                             std::vector<uint8_t> req;
                             return s.RecvMsg(req).error();
                           }});
    } else {
      // An empty result is still a successful answer with a message of zero bytes, so the call
      // ends with status 0. This handler leaves `seen_wrapped_` alone, as a unary call has no
      // stream to wrap.
      d.methods.push_back({"M", [this](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                             seen_ = ctx;
                             return std::vector<uint8_t>{};
                           }});
    }
    (*srv)->RegisterService(std::move(d));
    // The stream carries one whole request and a made-up peer address, which ClientInformation
    // expects to find again in the context. HandleStream has run the handler by the time it
    // returns, so the callers can read `seen_` and the returned stream's status fields straight
    // away.
    grpc::MemoryStream s(std::move(headers), Frame("x"), Context::Background(),
                         {.network = "tcp", .address = "10.1.2.3:5555"});
    (*srv)->HandleStream(s);
    return s;
  }

  component::Extensions extensions_;
  // Empty until a handler has run. Serve does not clear it, so a test that makes several calls
  // resets it in between; otherwise a value from an earlier call could pass for the current one.
  std::optional<Context> seen_;
  bool seen_wrapped_ = false;
};

TEST_F(ToServerTest, DefaultsLeaveTheServerDefaults) {
  // Three ways of giving no keepalive values: nothing written, the whole section switched off, and
  // both of its parts switched off one by one. Each must lead to the same server as the others.
  for (const char* yaml : {"", "keepalive: {enabled: false}",
                           "keepalive: {server_parameters: {enabled: false}, enforcement_policy: {enabled: false}}"}) {
    Result<std::unique_ptr<grpc::Server>> srv = Build(Decode(yaml));
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    const grpc::ServerOptions& o = (*srv)->Options();
    grpc::TransportOptions want;
    EXPECT_EQ(o.max_recv_msg_size, 4194304) << yaml;
    // 4294967295 is the largest 32-bit value, in effect no limit. It is not handed on as a number:
    // the HTTP/2 options below keep the core's own bound instead.
    EXPECT_EQ(o.transport.max_concurrent_streams, 4294967295u) << yaml;
    EXPECT_EQ(o.transport.read_buffer_size, 32768) << yaml;
    EXPECT_EQ(o.transport.write_buffer_size, 32768) << yaml;
    EXPECT_EQ(o.transport.keepalive_params.time, 2h) << yaml;
    EXPECT_EQ(o.transport.keepalive_params.timeout, 20s) << yaml;
    EXPECT_EQ(o.transport.keepalive_params.max_connection_idle, grpc::KeepaliveParams::kInfinity) << yaml;
    EXPECT_EQ(o.transport.keepalive_params.max_connection_age, grpc::KeepaliveParams::kInfinity) << yaml;
    EXPECT_EQ(o.transport.keepalive_params.max_connection_age_grace, grpc::KeepaliveParams::kInfinity) << yaml;
    EXPECT_EQ(o.transport.keepalive_policy.min_time, 5min) << yaml;
    EXPECT_FALSE(o.transport.keepalive_policy.permit_without_stream) << yaml;
    EXPECT_EQ(o.transport.tls, nullptr) << yaml;
    EXPECT_EQ(o.unary_interceptors.size(), 1u) << yaml << ": client information only";
    EXPECT_EQ(o.stream_interceptors.size(), 1u) << yaml;
    EXPECT_EQ(o.stats_handlers.size(), 1u) << yaml;
    EXPECT_THAT(o.compressors.names, ::testing::Contains("gzip")) << yaml;

    // What the HTTP/2 core is given: its own bounds where the settings
    // leave a value open, the library's keepalive defaults.
    httpserver::Options core = (*srv)->HTTPOptions(nullptr);
    httpserver::Options core_defaults;
    // Compared with a default-constructed Options and not with literals, so the core may change
    // its bounds without touching this test. The 32768-byte buffers seen above do not alter the
    // windows.
    EXPECT_EQ(core.max_streams_per_connection, core_defaults.max_streams_per_connection) << yaml;
    EXPECT_EQ(core.body_window, core_defaults.body_window) << yaml;
    EXPECT_EQ(core.response_window, core_defaults.response_window) << yaml;
    // The two layers write "no limit" differently: kInfinity in the gRPC parameters becomes a zero
    // duration in the core's options. Passing the infinite value through unchanged would break
    // these three checks.
    EXPECT_EQ(core.h2_keepalive.max_idle.count(), 0) << yaml;
    EXPECT_EQ(core.h2_keepalive.max_age.count(), 0) << yaml;
    EXPECT_EQ(core.h2_keepalive.max_age_grace.count(), 0) << yaml;
    EXPECT_EQ(core.h2_keepalive.ping_time, 2h) << yaml;
    EXPECT_EQ(core.h2_keepalive.ping_timeout, 20s) << yaml;
    EXPECT_EQ(core.h2_keepalive.min_ping_interval, 5min) << yaml;
    EXPECT_FALSE(core.h2_keepalive.permit_ping_without_stream) << yaml;
  }
}

TEST_F(ToServerTest, SettingsReachTheServer) {
  // The six durations run from 11s to 16s without a repeat, and the two buffer sizes differ as
  // well, so a value copied into the wrong field shows up in the checks below.
  Result<std::unique_ptr<grpc::Server>> srv = Build(
      Decode("max_concurrent_streams: 16\nmax_recv_msg_size_mib: 1\nread_buffer_size: 1024\nwrite_buffer_size: 2048\n"
             "keepalive: {server_parameters: {max_connection_idle: 11s, max_connection_age: 12s, "
             "max_connection_age_grace: 13s, time: 14s, timeout: 15s}, "
             "enforcement_policy: {min_time: 16s, permit_without_stream: true}}"));
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  const grpc::ServerOptions& o = (*srv)->Options();
  // The setting counts MiB and the option bytes: 1 becomes 1 * 1048576.
  EXPECT_EQ(o.max_recv_msg_size, 1048576);
  EXPECT_EQ(o.transport.max_concurrent_streams, 16u);
  EXPECT_EQ(o.transport.read_buffer_size, 1024);
  EXPECT_EQ(o.transport.write_buffer_size, 2048);
  const grpc::KeepaliveParams& k = o.transport.keepalive_params;
  EXPECT_EQ(k.max_connection_idle, 11s);
  EXPECT_EQ(k.max_connection_age, 12s);
  EXPECT_EQ(k.max_connection_age_grace, 13s);
  EXPECT_EQ(k.time, 14s);
  EXPECT_EQ(k.timeout, 15s);
  EXPECT_EQ(o.transport.keepalive_policy.min_time, 16s);
  EXPECT_TRUE(o.transport.keepalive_policy.permit_without_stream);

  // The same values are checked a second time one layer down, because HTTPOptions translates the
  // gRPC options into differently named fields; a value could arrive in the first and be lost on
  // the way to the second.
  httpserver::Options core = (*srv)->HTTPOptions(nullptr);
  EXPECT_EQ(core.max_streams_per_connection, 16u);
  EXPECT_EQ(core.h2_keepalive.max_idle, 11s);
  EXPECT_EQ(core.h2_keepalive.max_age, 12s);
  EXPECT_EQ(core.h2_keepalive.max_age_grace, 13s);
  EXPECT_EQ(core.h2_keepalive.ping_time, 14s);
  EXPECT_EQ(core.h2_keepalive.ping_timeout, 15s);
  EXPECT_EQ(core.h2_keepalive.min_ping_interval, 16s);
  EXPECT_TRUE(core.h2_keepalive.permit_ping_without_stream);
  // Buffers above the core's defaults widen the per-call windows.
  Result<std::unique_ptr<grpc::Server>> wide = Build(
      Decode("read_buffer_size: 524288\nwrite_buffer_size: 1048576\nmax_concurrent_streams: 1"));
  ASSERT_TRUE(wide.ok());
  httpserver::Options wide_core = (*wide)->HTTPOptions(nullptr);
  // Each buffer feeds its own direction: the read buffer sets the window for request bodies, the
  // write buffer the one for responses. The sizes differ by a factor of two so that a mix-up is
  // noticed.
  EXPECT_EQ(wide_core.body_window, 524288u);
  EXPECT_EQ(wide_core.response_window, 1048576u);
  EXPECT_EQ(wide_core.max_streams_per_connection, 1u);

  // Negative sizes (refused by validation) set nothing if built anyway.
  ServerConfig neg = Decode("read_buffer_size: -5\nmax_recv_msg_size_mib: -3");
  // Neither Decode nor Build validates, so -5 and -3 really reach ToServer. They are treated like
  // values that were not set, which leaves 32768 and 4194304 in place.
  Result<std::unique_ptr<grpc::Server>> n = Build(neg);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ((*n)->Options().transport.read_buffer_size, 32768);
  EXPECT_EQ((*n)->Options().max_recv_msg_size, 4194304);
}

TEST_F(ToServerTest, MiddlewaresThenExtraOptionsInOrder) {
  // The test keeps its own pointer to the object in the extension map, so setting `fail` further
  // down changes what the next Build meets without registering anything again.
  auto mw = std::make_shared<Middleware>();
  extensions_[component::MustNewID("mw")] = mw;
  extensions_[component::MustNewID("plain")] = std::make_shared<component::NopExtension>();

  ServerConfig cfg = Decode("max_recv_msg_size_mib: 2\nmiddlewares: [{id: mw}]");
  // The options are applied one after another and the last writer wins. The setting alone would
  // give 2 * 1048576 = 2097152; the middleware then overwrites that with 77.
  Result<std::unique_ptr<grpc::Server>> srv = Build(cfg);
  ASSERT_TRUE(srv.ok()) << srv.error().Message();
  EXPECT_EQ((*srv)->Options().max_recv_msg_size, 77) << "middleware options come after the settings";

  auto extra = WithGrpcServerOption(netgrpc::NewServerOption([](grpc::ServerOptions& o) { o.max_recv_msg_size = 99; }));
  // The null option stands last on purpose: it must be skipped, neither failing the build nor
  // disturbing the 99 written just before it.
  srv = Build(cfg, {extra, WithGrpcServerOption(nullptr)});
  ASSERT_TRUE(srv.ok());
  EXPECT_EQ((*srv)->Options().max_recv_msg_size, 99) << "extra options come last";

  struct Case {
    const char* yaml;
    const char* err;
  } cases[] = {
      {"middlewares: [{id: plain}]",
       "failed to get gRPC server options from middleware: requested extension is not a gRPC server middleware"},
      {"middlewares: [{id: absent}]",
       "failed to get gRPC server options from middleware: failed to resolve middleware \"absent\": middleware not "
       "found"},
  };
  // Two distinct failures share one prefix: an extension that exists but does not implement the
  // middleware interface, and an ID that is not registered at all. The messages are compared in
  // full, so a change of wording has to be made here too.
  for (const Case& c : cases) {
    Result<std::unique_ptr<grpc::Server>> bad = Build(Decode(c.yaml));
    ASSERT_FALSE(bad.ok()) << c.yaml;
    EXPECT_EQ(bad.error().Message(), c.err);
  }
  mw->fail = Error::New("mw down");
  Result<std::unique_ptr<grpc::Server>> down = Build(cfg);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(), "failed to get gRPC server options from middleware: mw down");
}

// Authenticators and certificate files are resolved while the server is built, so a wrong name or
// a missing file is reported by ToServer and not by the first connection.
TEST_F(ToServerTest, BuildErrorsReturnNoServer) {
  extensions_[component::MustNewID("plain")] = std::make_shared<component::NopExtension>();
  struct Case {
    const char* yaml;
    const char* err;
  } cases[] = {
      {"auth: {authenticator: missing}", "failed to resolve authenticator \"missing\": authenticator not found"},
      {"auth: {authenticator: plain}", "requested authenticator is not a server authenticator"},
      {"tls: {cert_file: /nonexistent/cert.pem, key_file: /nonexistent/key.pem}", "/nonexistent/cert.pem"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<grpc::Server>> srv = Build(Decode(c.yaml));
    ASSERT_FALSE(srv.ok()) << c.yaml;
    // A substring is enough here: for the certificate case only the path is given, since the text
    // around it comes from the failed file read.
    EXPECT_THAT(srv.error().Message(), HasSubstr(c.err)) << c.yaml;
  }
}

TEST_F(ToServerTest, ClientInformation) {
  // Without metadata: the peer only.
  grpc::MemoryStream s = Serve(Decode(""), Request({{":authority", "api:4317"}, {"x-tenant", "t"}}));
  EXPECT_EQ(s.Find("grpc-status"), "0");
  ASSERT_TRUE(seen_);
  client::Info info = client::FromContext(*seen_);
  ASSERT_TRUE(info.addr);
  EXPECT_EQ(info.addr->address, "10.1.2.3:5555");
  // The request did carry x-tenant. Metadata is copied into the client information only when
  // include_metadata is on, while the peer address is filled in regardless.
  EXPECT_TRUE(info.metadata.Keys().empty());

  // With metadata, for unary and streaming calls alike.
  for (bool streaming : {false, true}) {
    // Without this, the context left by the call before could satisfy the check even if this
    // call's handler did not run.
    seen_.reset();
    grpc::MemoryStream m = Serve(Decode("include_metadata: true"),
                                 Request({{":authority", "api:4317"}, {"x-tenant", "t"}}), streaming);
    EXPECT_EQ(m.Find("grpc-status"), "0") << m.Find("grpc-message");
    ASSERT_TRUE(seen_);
    client::Info with = client::FromContext(*seen_);
    EXPECT_THAT(with.metadata.Get("x-tenant"), ElementsAre("t")) << streaming;
    EXPECT_THAT(with.metadata.Get("host"), ElementsAre("api:4317")) << ":authority also under Host";
    EXPECT_THAT(with.metadata.Get(":authority"), ElementsAre("api:4317"));
    ASSERT_TRUE(with.addr);
    EXPECT_EQ(with.addr->address, "10.1.2.3:5555");
  }

  // A given host header wins over :authority.
  grpc::MemoryStream h = Serve(Decode("include_metadata: true"), Request({{":authority", "api:4317"}, {"host", "h1"}}));
  // Exactly one value is expected: the :authority value is neither added to a host header that is
  // already there nor put in its place.
  EXPECT_THAT(client::FromContext(*seen_).metadata.Get("host"), ElementsAre("h1"));
}

TEST_F(ToServerTest, Authentication) {
  auto auth = std::make_shared<Authenticator>();
  extensions_[component::MustNewID("authx")] = auth;
  ServerConfig cfg = Decode("include_metadata: true\nauth: {authenticator: authx}");

  for (bool streaming : {false, true}) {
    // The refusal cases at the end of the loop body leave their last error in the shared
    // authenticator, so the streaming round has to start by clearing it.
    auth->fail = Error();
    seen_.reset();
    seen_wrapped_ = false;
    grpc::MemoryStream ok = Serve(cfg, Request({{"authorization", "Bearer x"}}), streaming);
    EXPECT_EQ(ok.Find("grpc-status"), "0") << ok.Find("grpc-message");
    EXPECT_THAT(auth->seen["authorization"], ElementsAre("Bearer x"));
    ASSERT_TRUE(seen_);
    ASSERT_NE(seen_->Value<Marker>(), nullptr) << "the handler runs with the authenticator's context";
    EXPECT_EQ(seen_->Value<Marker>()->who, "alice");
    EXPECT_THAT(client::FromContext(*seen_).metadata.Get("authorization"), ElementsAre("Bearer x"))
        << "client information is in place before authentication";
    // Only the streaming handler writes this flag, so it stays false for a unary call, whose
    // handler takes the context as an argument.
    EXPECT_EQ(seen_wrapped_, streaming) << "a stream handler gets the wrapper carrying the context";

    // How a refusal becomes a status: a plain error turns into 16 (Unauthenticated), while an
    // error that holds a gRPC status keeps that code. Wrapping does not hide the code: "checking:
    // quota" still ends as 8, with the outer text kept in the message.
    struct Case {
      Error err;
      const char* status;
      const char* message;
    } cases[] = {
        {Error::New("bad token"), "16", "bad token"},
        {grpc::StatusErrorOf(grpc::Code::PermissionDenied, "no"), "7", "no"},
        {Errorf("checking: {}", grpc::StatusErrorOf(grpc::Code::ResourceExhausted, "quota")), "8", "checking: quota"},
    };
    for (Case& c : cases) {
      auth->fail = c.err;
      seen_.reset();
      grpc::MemoryStream s = Serve(cfg, Request(), streaming);
      EXPECT_EQ(s.Find("grpc-status"), c.status) << c.message;
      EXPECT_EQ(s.Find("grpc-message"), c.message);
      EXPECT_FALSE(seen_) << "the handler did not run";
    }
  }
}

TEST_F(ToServerTest, AuthenticationWithoutMetadata) {
  // Its `fail` is empty, so it would let the call through; the error expected below therefore
  // comes from the interceptor itself.
  auto auth = std::make_shared<Authenticator>();
  // A context that is not a call's carries no metadata.
  Result<std::vector<uint8_t>> r = AuthUnaryInterceptor(auth)(
      Context::Background(), {}, {.full_method = "/a.B/C"},
      [](const Context&, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>{}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no request metadata found");
  // This error carries no gRPC status and is not turned into Unauthenticated, unlike a plain error
  // returned by the authenticator, so it maps to Unknown.
  EXPECT_EQ(grpc::StatusFromError(r.error()).code, grpc::Code::Unknown);
}

// Records the spans of the calls.
class RecordingTracer : public telemetry::TracerProvider, public telemetry::Tracer {
 public:
  // Inside this class the name means the recorder, which hides telemetry::Span; that is why Start
  // spells out the namespace in its return type.
  struct Span : telemetry::SpanImpl {
    std::string name;
    telemetry::AttributeSet attrs;
    std::string error;
    bool ended = false;
    // Attributes may arrive in several calls, so the set is rebuilt from the old items followed by
    // the new ones; assigning `a` alone would drop what was set before.
    void SetAttributes(const telemetry::AttributeSet& a) override {
      std::vector<telemetry::KeyValue> all = attrs.Items();
      all.insert(all.end(), a.Items().begin(), a.Items().end());
      attrs = telemetry::AttributeSet(all);
    }
    void RecordError(const Error&) override {}
    void SetError(std::string_view d) override { error = d; }
    void End() override { ended = true; }
  };
  // Shares ownership with the handles given out by Start, so a span can still be read after the
  // call has ended and let go of its handle.
  std::vector<std::shared_ptr<Span>> spans;
  std::shared_ptr<telemetry::Tracer> GetTracer(std::string_view, telemetry::ScopeOptions) override {
    // The aliasing constructor on an empty shared_ptr gives a pointer to this object that owns
    // nothing. It avoids a second owner that would delete the object again, but the provider must
    // outlive every tracer taken from it.
    return std::shared_ptr<telemetry::Tracer>(std::shared_ptr<telemetry::Tracer>(), this);
  }
  telemetry::Span Start(const Context&, std::string_view name) override {
    auto s = std::make_shared<Span>();
    s->name = name;
    spans.push_back(s);
    return telemetry::Span(s);
  }
};

TEST_F(ToServerTest, TracesEveryCall) {
  auto tracer = std::make_shared<RecordingTracer>();
  component::TelemetrySettings set;
  set.tracer_provider = tracer;
  // Goes past Build, which passes default telemetry settings, so that the recording provider is
  // the one the server uses.
  Result<std::unique_ptr<grpc::Server>> srv = Decode("").ToServer(Context::Background(), extensions_, set);
  ASSERT_TRUE(srv.ok());
  (*srv)->RegisterService({.service_name = "demo.S", .methods = {}, .streams = {}});
  // The service is registered without methods, so the call fails with 12 (Unimplemented) before
  // any handler could run. A span is expected even so, named after the path without its leading
  // slash.
  grpc::MemoryStream s(Request(), Frame("x"));
  (*srv)->HandleStream(s);
  EXPECT_EQ(s.Find("grpc-status"), "12");
  ASSERT_EQ(tracer->spans.size(), 1u);
  const RecordingTracer::Span& span = *tracer->spans[0];
  EXPECT_EQ(span.name, "demo.S/M");
  EXPECT_TRUE(span.ended);
  EXPECT_EQ(span.error, "unknown method M for service demo.S");
  ASSERT_NE(span.attrs.Find("rpc.grpc.status_code"), nullptr);
  // std::get throws if the attribute holds another type, so this also checks that the code is
  // stored as an integer and not as text.
  EXPECT_EQ(std::get<int64_t>(*span.attrs.Find("rpc.grpc.status_code")), 12);
  EXPECT_EQ(std::get<std::string>(*span.attrs.Find("rpc.method")), "M");
  EXPECT_EQ(std::get<std::string>(*span.attrs.Find("rpc.service")), "demo.S");
}

// The trace context a call carries in its metadata, read by the
// process-wide propagator of the time the server is built, is the parent of
// the call's span; the handler runs under that span, or under the incoming
// context when the span does not record.
TEST_F(ToServerTest, IncomingTraceContextIsTheCallSpansParent) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  telemetry::SpanContext remote;
  for (size_t i = 0; i < 16; ++i) {
    // Two hex digits make one byte: for i = 0 the text "4b" gives 75. The 32 digits fill the 16
    // bytes of the trace ID, and the 16 digits below the 8 bytes of the span ID.
    remote.trace_id[i] = static_cast<uint8_t>(std::stoi(trace.substr(2 * i, 2), nullptr, 16));
  }
  for (size_t i = 0; i < 8; ++i)
    remote.span_id[i] = static_cast<uint8_t>(std::stoi(span.substr(2 * i, 2), nullptr, 16));
  remote.trace_flags = telemetry::SpanContext::kSampled;
  // A context read from a request is marked as coming from another process; the expected value
  // needs the mark too in order to compare equal to the extracted one.
  remote.remote = true;
  telemetry::SpanContext not_sampled = remote;
  not_sampled.trace_flags = 0;
  telemetry::SpanContext with_states = remote;
  // Repeated tracestate lines are expected to be joined with a comma in the order they arrive, so
  // "k=v" and "a=b" become this one string.
  with_states.trace_state = "k=v,a=b";

  struct Case {
    const char* name;
    grpc::HeaderList headers;
    std::optional<telemetry::SpanContext> parent;
  };
  // The W3C and B3 spellings of the same IDs must give the same parent. Version ff is not allowed
  // by the W3C format, so that header is ignored and the call starts a trace of its own, just as
  // with no header.
  const std::vector<Case> cases = {
      {"traceparent", {{"traceparent", "00-" + trace + "-" + span + "-01"}}, remote},
      {"not sampled", {{"traceparent", "00-" + trace + "-" + span + "-00"}}, not_sampled},
      {"tracestate on two lines",
       {{"traceparent", "00-" + trace + "-" + span + "-01"}, {"tracestate", "k=v"}, {"tracestate", "a=b"}},
       with_states},
      {"b3", {{"b3", trace + "-" + span + "-1"}}, remote},
      {"b3 multiple headers", {{"x-b3-traceid", trace}, {"x-b3-spanid", span}, {"x-b3-sampled", "1"}}, remote},
      {"version ff", {{"traceparent", "ff-" + trace + "-" + span + "-01"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  // This is process-wide state, so it has to be set before the two ToServer calls. Clearing it
  // before the first call is served shows that the servers hold on to the propagator they were
  // built with, and keeps it from leaking into other tests.
  telemetry::SetTextMapPropagator(
      telemetry::CompositePropagator({telemetry::TraceContextPropagator(), telemetry::B3Propagator()}));
  auto tp = std::make_shared<telemetry::RecordingTracerProvider>();
  component::TelemetrySettings recording, noop;
  recording.tracer_provider = tp;
  noop.tracer_provider = telemetry::NoopTracerProvider();
  Result<std::unique_ptr<grpc::Server>> srv = Decode("").ToServer(Context::Background(), extensions_, recording);
  Result<std::unique_ptr<grpc::Server>> noop_srv = Decode("").ToServer(Context::Background(), extensions_, noop);
  telemetry::SetTextMapPropagator(nullptr);  // read when the servers were built
  ASSERT_TRUE(srv.ok());
  ASSERT_TRUE(noop_srv.ok());
  std::optional<telemetry::SpanContext> seen;
  for (auto* s : {srv->get(), noop_srv->get()}) {
    s->RegisterService(
        {.service_name = "demo.S",
         .methods = {{"M",
                      [&seen](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                        const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(ctx);
                        // A null pointer means the context carries no span context, which is kept
                        // apart from one with empty IDs.
                        seen = sc ? std::optional(*sc) : std::nullopt;
                        return std::vector<uint8_t>{};
                      }}},
         .streams = {}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.reset();
    grpc::MemoryStream m(Request(c.headers), Frame("x"));
    (*srv)->HandleStream(m);
    ASSERT_EQ(m.Find("grpc-status"), "0");
    // The provider gathers spans across all the cases, so the last one belongs to the call just
    // made.
    const auto spans = tp->Spans();
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.back().name, "demo.S/M");
    EXPECT_TRUE(spans.back().ended);
    EXPECT_EQ(spans.back().parent, c.parent);
    EXPECT_EQ(seen, spans.back().identity) << "the handler runs under the call's span";

    seen.reset();
    grpc::MemoryStream n(Request(c.headers), Frame("x"));
    (*noop_srv)->HandleStream(n);
    ASSERT_EQ(n.Find("grpc-status"), "0");
    // With no parent in the request this expects an empty value: a span that does not record must
    // not put an identity of its own into the context.
    EXPECT_EQ(seen, c.parent) << "a span that does not record leaves the incoming context current";
  }
}

TEST(WrapServerStreamTest, WrapsOnce) {
  // A minimal handler-side stream to wrap.
  struct Inner : grpc::ServerStream {
    // The background context has no marker, so a marker read through the wrapper can only come
    // from the context given to WrapServerStream. The distinct error of SendMsg below likewise
    // shows that a call got through to this object.
    Context GetContext() const override { return Context::Background(); }
    Error SetHeader(const grpc::Metadata&) override { return {}; }
    Error SendHeader(const grpc::Metadata&) override { return {}; }
    void SetTrailer(const grpc::Metadata&) override {}
    Error SendMsg(std::span<const uint8_t>) override { return Error::New("inner send"); }
    Result<bool> RecvMsg(std::vector<uint8_t>&) override { return false; }
  } inner;
  Context a = Context::Background().WithValue(Marker{"a"});
  Context b = Context::Background().WithValue(Marker{"b"});
  // The caller supplies the room for a wrapper, and the returned reference may point into it, so
  // these must live as long as the references are used.
  std::optional<WrappedServerStream> s1, s2;
  grpc::ServerStream& first = WrapServerStream(a, inner, s1);
  ASSERT_TRUE(s1);
  EXPECT_EQ(first.GetContext().Value<Marker>()->who, "a");
  // Passing in an already wrapped stream must not build a second layer: `s2` stays empty, and the
  // context seen through `first` changes from "a" to "b". Code holding the earlier reference
  // therefore sees the new context as well.
  grpc::ServerStream& second = WrapServerStream(b, first, s2);
  EXPECT_EQ(&second, &first) << "a wrapper gets its context replaced in place";
  EXPECT_FALSE(s2);
  EXPECT_EQ(first.GetContext().Value<Marker>()->who, "b");
  EXPECT_EQ(second.SendMsg({}).Message(), "inner send") << "other operations reach the wrapped stream";
}

}  // namespace
}  // namespace quarnel::configgrpc
