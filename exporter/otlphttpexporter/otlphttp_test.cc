// The otlp_http exporter against a loopback server on the HTTP core. What
// the server receives is decompressed with zlib/libzstd and decoded with
// libprotobuf (never with our own codecs); status and partial-success
// answers are built with libprotobuf too.

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfgmap/yaml.h"
#include "consumer/consumererror/consumererror.h"
#include "exporter/exporterhelper/sender.h"
#include "exporter/otlphttpexporter/exporter.h"
#include "exporter/otlphttpexporter/factory.h"
#include "google/rpc/status.pb.h"
#include "internal/base/io.h"
#include "internal/base/testing/ports.h"
#include "internal/base/testing/rude_listener.h"
#include "internal/compress/testing/reference_codecs.h"
#include "internal/httpserver/server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "service/internal/testutil/configure.h"

namespace quarnel::otlphttpexporter {
namespace {

using namespace std::chrono_literals;
namespace collogs = opentelemetry::proto::collector::logs::v1;
namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace colmetrics = opentelemetry::proto::collector::metrics::v1;
namespace colprofiles = opentelemetry::proto::collector::profiles::v1development;

// ---- the loopback sink ----------------------------------------------------------------

struct Received {
  std::string path;
  std::string content_type;
  std::string content_encoding;
  std::string user_agent;
  std::vector<std::string> profiles_version;
  std::string body;  // decompressed
  std::string raw;   // as sent
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

class Sink {
 public:
  explicit Sink(std::function<Reply(const Received&)> reply = {}) : reply_(std::move(reply)) {
    server_ = httpserver::Server::New(
        {.handler = nethttp::MakeHandler(
             [this](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) { Serve(w, r); }),
         .io_threads = 1,
         .workers = 4});
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    port_ = l->Port();
    EXPECT_FALSE(server_->Serve(std::move(*l)));
  }
  ~Sink() { server_->Shutdown(); }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    std::vector<uint8_t> raw;
    EXPECT_FALSE(ReadAll(*r.body, raw));
    Received rec{.path = r.target,
                 .content_type = std::string(r.header.Get("Content-Type")),
                 .content_encoding = std::string(r.header.Get("Content-Encoding")),
                 .user_agent = std::string(r.header.Get("User-Agent")),
                 .profiles_version = r.header.Values(kProfilesVersionHeader),
                 .body = {},
                 .raw = {}};
    std::string bytes(raw.begin(), raw.end());
    rec.raw = bytes;
    if (rec.content_encoding == "gzip") {
      rec.body = compress::testing::GunzipOr(bytes);
    } else if (rec.content_encoding == "zstd") {
      rec.body = compress::testing::UnzstdOr(bytes);
    } else {
      rec.body = bytes;
    }
    Reply reply = reply_ ? reply_(rec) : Reply{};
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(rec));
    }
    for (const auto& [k, v] : reply.headers) w.Headers().Add(k, v);
    w.WriteHeader(reply.status);
    if (!reply.body.empty()) (void)w.Write(reply.body);
  }

  std::function<Reply(const Received&)> reply_;
  std::unique_ptr<httpserver::Server> server_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// A port nothing listens on.
int ClosedPort() { return nettest::FreeLoopbackPort(); }

// ---- helpers ----------------------------------------------------------------------------

class NoExtensionsHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

struct Env {
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>();
  component::CreateSettings set;
  std::shared_ptr<component::Host> host = std::make_shared<NoExtensionsHost>();
  Env() {
    set.id = component::MustNewID("otlp_http");
    set.telemetry.logger = Logger(logs);
    set.build_info = {.command = "quarnel-test", .description = "Quarnel Test", .version = "1.2.3"};
  }
};

// The configuration as the service makes it.
Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

// A configuration for direct sends: no retry, no queue.
Config Direct(const std::string& endpoint) {
  Config cfg = NewDefaultConfig();
  cfg.client.endpoint = endpoint;
  cfg.retry_on_failure.enabled = false;
  cfg.sending_queue = configoptional::Optional<queuebatch::Config>::None();
  return cfg;
}

std::shared_ptr<BaseExporter> StartedExporter(Env& env, Config cfg, const std::string& url) {
  Result<std::shared_ptr<BaseExporter>> be = BaseExporter::New(std::make_shared<Config>(std::move(cfg)), env.set);
  EXPECT_TRUE(be.ok()) << be.error().Message();
  (*be)->SetURL(url);
  EXPECT_FALSE((*be)->Start(Context::Background(), env.host));
  return *be;
}

tlog::Logs MakeLogs(std::vector<std::string> bodies) {
  tlog::Logs logs = tlog::NewLogs();
  auto records = logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  for (const std::string& b : bodies) records.AppendEmpty().Body().SetStr(b);
  return logs;
}

std::vector<std::string> LogBodies(const collogs::ExportLogsServiceRequest& req) {
  std::vector<std::string> out;
  for (const auto& rl : req.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) {
      for (const auto& lr : sl.log_records()) out.push_back(lr.body().string_value());
    }
  }
  return out;
}

std::string StatusBody(int code, const std::string& message, bool with_detail = false) {
  google::rpc::Status st;
  st.set_code(code);
  st.set_message(message);
  if (with_detail) {
    auto* d = st.add_details();
    d->set_type_url("type.googleapis.com/quarnel.Hint");
    d->set_value("v");
  }
  return st.SerializeAsString();
}

std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

grpc::Code CodeOf(const Error& err) {
  const auto* st = As<grpc::StatusError>(err);
  return st == nullptr ? grpc::Code::OK : st->GetStatus().code;
}

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// ---- configuration and factory ---------------------------------------------------------

TEST(OTLPHTTPConfigTest, DefaultsDecodingAndValidation) {
  std::shared_ptr<xexporter::Factory> f = NewFactory();
  EXPECT_EQ(f->Type().String(), "otlp_http");
  EXPECT_EQ(f->DeprecatedAlias().String(), "otlphttp");
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Stable);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Alpha);

  component::ConfigPtr def = f->CreateDefaultConfig();
  const Config* d = component::RecordOf<Config>(def);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->client.timeout, 30s);
  EXPECT_EQ(d->client.compression, configcompression::Type("gzip"));
  EXPECT_EQ(d->client.write_buffer_size, 524288);
  ASSERT_TRUE(d->sending_queue.HasValue());
  EXPECT_EQ(d->sending_queue.Get()->queue_size, 1000);
  EXPECT_EQ(d->sending_queue.Get()->num_consumers, 10);
  EXPECT_TRUE(d->retry_on_failure.enabled);
  EXPECT_EQ(d->retry_on_failure.initial_interval, 5s);
  EXPECT_EQ(d->retry_on_failure.max_interval, 30s);
  EXPECT_EQ(d->retry_on_failure.max_elapsed_time, 300s);
  EXPECT_EQ(d->retry_on_failure.multiplier, 1.5);
  EXPECT_EQ(d->retry_on_failure.randomization_factor, 0.5);
  EXPECT_EQ(d->encoding, EncodingType::Proto());

  struct Case {
    const char* yaml;
    std::string want_err;  // substring; empty: success
  };
  const std::vector<Case> cases = {
      {"{}", "at least one endpoint must be specified"},
      {"endpoint: http://localhost:4318", ""},
      {"logs_endpoint: http://localhost:4318/v1/logs", ""},
      {"{endpoint: http://h, encoding: json}", ""},
      {"{endpoint: http://h, encoding: JSON}", "invalid encoding type: JSON"},
      {"{endpoint: http://h, encoding: protobuf}", "invalid encoding type: protobuf"},
      {"{endpoint: http://h, compression: zstd, timeout: 5s, headers: {x-a: b}}", ""},
      {"{endpoint: http://h, retry_on_failure: {initial_interval: 10m}}",
       "'max_elapsed_time' must not be less than 'initial_interval'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Result<component::ConfigPtr> cfg = Configure(c.yaml);
    if (c.want_err.empty()) {
      EXPECT_TRUE(cfg.ok()) << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_NE(cfg.error().Message().find(c.want_err), std::string::npos) << cfg.error().Message();
    }
  }

  // Decoded values land in the record; the queue section can be switched off.
  Result<component::ConfigPtr> cfg = Configure(
      "{endpoint: http://h, encoding: json, compression: zstd, sending_queue: {enabled: false}}");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const Config* r = component::RecordOf<Config>(*cfg);
  EXPECT_EQ(r->encoding, EncodingType::JSON());
  EXPECT_EQ(r->client.compression, configcompression::Type("zstd"));
  EXPECT_FALSE(r->sending_queue.HasValue());
}

TEST(OTLPHTTPConfigTest, SignalURLs) {
  struct Case {
    std::string endpoint, own, signal, version;
    std::string want;  // URL text, or the error text
    bool ok = true;
  };
  const std::vector<Case> cases = {
      {"http://localhost:4318", "", "traces", "v1", "http://localhost:4318/v1/traces"},
      {"http://localhost:4318/", "", "traces", "v1", "http://localhost:4318/v1/traces"},
      {"http://localhost:4318", "", "profiles", "v1development", "http://localhost:4318/v1development/profiles"},
      {"https://localhost:4318/ingest", "", "logs", "v1", "https://localhost:4318/ingest/v1/logs"},
      {"http://localhost:4318", "http://127.0.0.1:9000/custom", "traces", "v1", "http://127.0.0.1:9000/custom"},
      {"", "http://127.0.0.1:9000/custom", "metrics", "v1", "http://127.0.0.1:9000/custom"},
      {"", "", "metrics", "v1", "either endpoint or metrics_endpoint must be specified", false},
      {"http://localhost:4318", "://no-scheme", "logs", "v1", "logs_endpoint must be a valid URL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + " | " + c.own + " | " + c.signal);
    Config cfg = NewDefaultConfig();
    cfg.client.endpoint = c.endpoint;
    Result<parseutils::URL> u = ComposeSignalURL(cfg, c.own, c.signal, c.version);
    if (c.ok) {
      ASSERT_TRUE(u.ok()) << u.error().Message();
      EXPECT_EQ(u->String(), c.want);
    } else {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().Message(), c.want);
    }
  }
}

TEST(OTLPHTTPConfigTest, EndpointAttributes) {
  struct Case {
    std::string url;
    std::vector<telemetry::KeyValue> want;
  };
  const std::vector<Case> cases = {
      {"http://localhost:4318/v1/traces",
       {{"server.address", std::string("localhost")},
        {"url.path", std::string("/v1/traces")},
        {"server.port", int64_t{4318}}}},
      {"https://localhost", {{"server.address", std::string("localhost")}}},
      {"http://[::1]:9000", {{"server.address", std::string("::1")}, {"server.port", int64_t{9000}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<parseutils::URL> u = parseutils::ParseURL(c.url);
    ASSERT_TRUE(u.ok());
    EXPECT_EQ(EndpointAttributes(*u), c.want);
  }
}

TEST(OTLPHTTPFactoryTest, CreationFailures) {
  Env env;
  std::shared_ptr<xexporter::Factory> f = NewFactory();
  struct Case {
    std::string name;
    std::function<void(Config&)> set;
    std::string signal;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"endpoint not a URL (checked before any signal URL)",
       [](Config& c) {
         c.client.endpoint = "://bad";
         c.logs_endpoint = "://also-bad";
       },
       "logs", "endpoint must be a valid URL"},
      {"only logs_endpoint, metrics pipeline", [](Config& c) { c.logs_endpoint = "http://h/v1/logs"; }, "metrics",
       "either endpoint or metrics_endpoint must be specified"},
      {"only logs_endpoint, profiles pipeline", [](Config& c) { c.logs_endpoint = "http://h/v1/logs"; }, "profiles",
       "either endpoint or profiles_endpoint must be specified"},
      {"traces_endpoint not a URL", [](Config& c) { c.traces_endpoint = "://x"; }, "traces",
       "traces_endpoint must be a valid URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config rec = NewDefaultConfig();
    c.set(rec);
    component::ConfigPtr cfg = component::NewConfig(rec);
    Error err;
    if (c.signal == "logs") err = f->CreateLogs(Context::Background(), env.set, cfg).error();
    if (c.signal == "metrics") err = f->CreateMetrics(Context::Background(), env.set, cfg).error();
    if (c.signal == "traces") err = f->CreateTraces(Context::Background(), env.set, cfg).error();
    if (c.signal == "profiles") err = f->CreateProfiles(Context::Background(), env.set, cfg).error();
    EXPECT_EQ(err.Message(), c.want);
  }
  // The logs exporter of the same configuration is created.
  Config rec = NewDefaultConfig();
  rec.logs_endpoint = "http://h/v1/logs";
  component::ConfigPtr cfg = component::NewConfig(rec);
  EXPECT_TRUE(f->CreateLogs(Context::Background(), env.set, cfg).ok());
}

// ---- sending ----------------------------------------------------------------------------

TEST(OTLPHTTPSendTest, BodiesEncodingsAndCompression) {
  Sink sink;
  struct Case {
    std::string compression;
    std::string encoding;
    std::string want_content_encoding;
  };
  const std::vector<Case> cases = {
      {"gzip", "proto", "gzip"},
      {"zstd", "json", "zstd"},
      {"", "proto", ""},
      {"gzip", "json", "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression + "/" + c.encoding);
    Env env;
    Config cfg = Direct(sink.Base());
    cfg.client.compression = configcompression::Type(c.compression);
    cfg.encoding = EncodingType(c.encoding);
    auto be = StartedExporter(env, cfg, sink.Base() + "/v1/logs");
    const size_t before = sink.Requests().size();
    ASSERT_FALSE(be->PushLogs(Context::Background(), MakeLogs({"first", "sécond", std::string(3000, 'x')})));
    std::vector<Received> got = sink.Requests();
    ASSERT_EQ(got.size(), before + 1);
    const Received& r = got.back();
    EXPECT_EQ(r.path, "/v1/logs");
    EXPECT_EQ(r.content_encoding, c.want_content_encoding);
    EXPECT_EQ(r.user_agent, "Quarnel Test/1.2.3 (linux/amd64)");
    collogs::ExportLogsServiceRequest req;
    if (c.encoding == "proto") {
      EXPECT_EQ(r.content_type, "application/x-protobuf");
      ASSERT_TRUE(req.ParseFromString(r.body));
    } else {
      EXPECT_EQ(r.content_type, "application/json");
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(r.body, &req).ok()) << r.body;
    }
    EXPECT_EQ(LogBodies(req), (std::vector<std::string>{"first", "sécond", std::string(3000, 'x')}));
  }
}

TEST(OTLPHTTPSendTest, StatusOutcomes) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    Reply reply;
    bool ok = false;
    bool permanent = false;
    std::optional<std::chrono::seconds> throttle{};  // expected delay (±5 s)
    grpc::Code code = grpc::Code::OK;
    std::string want_desc;  // after "request to <url> responded with HTTP Status Code "
  };
  const std::string status_pb = "application/x-protobuf";
  const std::vector<Case> cases = {
      {"200 without body", {.status = 200}, true, false, {}, grpc::Code::OK, ""},
      {"204", {.status = 204}, true, false, {}, grpc::Code::OK, ""},
      {"400 with a status",
       {.status = 400, .body = StatusBody(3, "bad field")},
       false,
       true,
       {},
       grpc::Code::InvalidArgument,
       "400, Message=bad field, Details=[]"},
      {"400 with a status and a detail",
       {.status = 400, .body = StatusBody(3, "bad", true)},
       false,
       true,
       {},
       grpc::Code::InvalidArgument,
       "400, Message=bad, Details=[type_url:\"type.googleapis.com/quarnel.Hint\" value:\"v\"]"},
      {"401", {.status = 401}, false, true, {}, grpc::Code::Unauthenticated, "401, Message=, Details=[]"},
      {"403", {.status = 403}, false, true, {}, grpc::Code::PermissionDenied, "403, Message=, Details=[]"},
      {"404 with a body that is no status",
       {.status = 404, .body = "\xff\xff\xff not a status"},
       false,
       true,
       {},
       grpc::Code::Unimplemented,
       "404"},
      {"418",
       {.status = 418, .body = StatusBody(0, "teapot")},
       false,
       true,
       {},
       grpc::Code::Unknown,
       "418, Message=teapot, Details=[]"},
      {"500 empty", {.status = 500}, false, true, {}, grpc::Code::Unknown, "500, Message=, Details=[]"},
      {"301 is not followed",
       {.status = 301, .headers = {{"Location", "/elsewhere"}}},
       false,
       true,
       {},
       grpc::Code::Unknown,
       "301"},
      {"429 without Retry-After",
       {.status = 429},
       false,
       false,
       {},
       grpc::Code::ResourceExhausted,
       "429, Message=, Details=[]"},
      {"429 with a date 2 minutes ahead",
       {.status = 429, .headers = {{"Retry-After", HTTPDate(now + 120s)}}},
       false,
       false,
       120s,
       grpc::Code::ResourceExhausted,
       "429, Message=, Details=[]"},
      {"503 Retry-After 30",
       {.status = 503, .headers = {{"Retry-After", "30"}}},
       false,
       false,
       30s,
       grpc::Code::Unavailable,
       "503, Message=, Details=[]"},
      {"503 Retry-After neither number nor date",
       {.status = 503, .headers = {{"Retry-After", "soon"}}},
       false,
       false,
       {},
       grpc::Code::Unavailable,
       "503, Message=, Details=[]"},
      {"503 Retry-After negative",
       {.status = 503, .headers = {{"Retry-After", "-5"}}},
       false,
       false,
       {},
       grpc::Code::Unavailable,
       "503, Message=, Details=[]"},
      {"503 Retry-After past date",
       {.status = 503, .headers = {{"Retry-After", HTTPDate(now - 3600s)}}},
       false,
       false,
       {},
       grpc::Code::Unavailable,
       "503, Message=, Details=[]"},
      {"503 Retry-After overflowing",
       {.status = 503, .headers = {{"Retry-After", "99999999999999999999"}}},
       false,
       false,
       {},
       grpc::Code::Unavailable,
       "503, Message=, Details=[]"},
      {"502 ignores Retry-After",
       {.status = 502, .headers = {{"Retry-After", "30"}}},
       false,
       false,
       {},
       grpc::Code::Unavailable,
       "502, Message=, Details=[]"},
      {"504", {.status = 504}, false, false, {}, grpc::Code::Unavailable, "504, Message=, Details=[]"},
  };
  const Case* current = nullptr;
  Sink sink([&](const Received&) { return current->reply; });
  Env env;
  auto be = StartedExporter(env, Direct(sink.Base()), sink.Base() + "/v1/logs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    Error err = be->PushLogs(Context::Background(), MakeLogs({"r"}));
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(consumererror::IsPermanent(err), c.permanent) << err.Message();
    EXPECT_EQ(CodeOf(err), c.code) << err.Message();
    const auto* throttle = As<exporterhelper::ThrottleRetry>(err);
    EXPECT_EQ(throttle != nullptr, c.throttle.has_value()) << err.Message();
    if (throttle != nullptr && c.throttle) {
      EXPECT_LE(throttle->Delay(), *c.throttle + 1s);
      EXPECT_GE(throttle->Delay(), *c.throttle - 5s);
    }
    const auto* st = As<grpc::StatusError>(err);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->Message(), "rpc error: code = " +
                                 std::string(c.code == grpc::Code::InvalidArgument     ? "InvalidArgument"
                                             : c.code == grpc::Code::Unauthenticated   ? "Unauthenticated"
                                             : c.code == grpc::Code::PermissionDenied  ? "PermissionDenied"
                                             : c.code == grpc::Code::Unimplemented     ? "Unimplemented"
                                             : c.code == grpc::Code::ResourceExhausted ? "ResourceExhausted"
                                             : c.code == grpc::Code::Unavailable       ? "Unavailable"
                                                                                       : "Unknown") +
                                 " desc = error exporting items, request to " + sink.Base() +
                                 "/v1/logs responded with HTTP Status Code " + c.want_desc);
  }
}

TEST(OTLPHTTPSendTest, RetryAfterIsBoundedByTheRetryWindow) {
  Sink sink([](const Received&) { return Reply{.status = 429, .headers = {{"Retry-After", "86400"}}}; });
  Env env;
  Config cfg = Direct(sink.Base());
  cfg.retry_on_failure.enabled = true;
  cfg.retry_on_failure.max_elapsed_time = 40s;
  auto be = StartedExporter(env, cfg, sink.Base() + "/v1/logs");
  Error err = be->PushLogs(Context::Background(), MakeLogs({"r"}));
  const auto* throttle = As<exporterhelper::ThrottleRetry>(err);
  ASSERT_NE(throttle, nullptr) << err.Message();
  EXPECT_EQ(throttle->Delay(), 40s);
}

TEST(OTLPHTTPSendTest, ParseRetryAfter) {
  const auto now = std::chrono::system_clock::from_time_t(1'700'000'000);  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string value;
    std::optional<std::chrono::nanoseconds> want;
  };
  const std::vector<Case> cases = {
      {"30", 30s},
      {"+30", 30s},
      {"0", 0s},
      {"-1", std::nullopt},
      {"9223372036854775807", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"Tue, 14 Nov 2023 22:15:20 GMT", 120s},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0s},
      {"Tue, 14 Nov 2023 22:13:19 GMT", std::nullopt},
      {"Tuesday, 14-Nov-23 22:15:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:15:20", std::nullopt},
      {"Tue, 31 Feb 2023 22:15:20 GMT", std::nullopt},
      {"3 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

TEST(OTLPHTTPSendTest, PartialSuccessAnswers) {
  collogs::ExportLogsServiceResponse quota;
  quota.mutable_partial_success()->set_rejected_log_records(5);
  quota.mutable_partial_success()->set_error_message("quota");
  collogs::ExportLogsServiceResponse long_answer;
  long_answer.mutable_partial_success()->set_error_message(std::string(1 << 20, 'q'));  // 1 MiB
  long_answer.mutable_partial_success()->set_rejected_log_records(1);

  struct Case {
    std::string name;
    Reply reply;
    std::string want_err;  // substring; empty: success
    bool warns = false;
  };
  const std::vector<Case> cases = {
      {"no body, protobuf", {.headers = {{"Content-Type", "application/x-protobuf"}}}, ""},
      {"text/plain is not decoded", {.headers = {{"Content-Type", "text/plain"}}, .body = "{not json"}, ""},
      {"json with a charset is not decoded",
       {.headers = {{"Content-Type", "application/json; charset=utf-8"}}, .body = "{not json"},
       ""},
      {"json that does not parse",
       {.headers = {{"Content-Type", "application/json"}}, .body = "{not json"},
       "error parsing json response: "},
      {"protobuf that does not parse",
       {.headers = {{"Content-Type", "application/x-protobuf"}}, .body = "\xff\xff\xff"},
       "error parsing protobuf response: "},
      {"protobuf partial success",
       {.headers = {{"Content-Type", "application/x-protobuf"}}, .body = quota.SerializeAsString()},
       "",
       true},
      {"json partial success",
       {.headers = {{"Content-Type", "application/json"}},
        .body = R"({"partialSuccess":{"rejectedLogRecords":"5","errorMessage":"quota"}})"},
       "",
       true},
      {"empty partial success is not logged",
       {.headers = {{"Content-Type", "application/x-protobuf"}},
        .body = collogs::ExportLogsServiceResponse().SerializeAsString()},
       ""},
      // An answer cut at the 64 KiB read limit cannot be decoded; the
      // export was still accepted.
      {"protobuf answer longer than the read limit",
       {.headers = {{"Content-Type", "application/x-protobuf"}}, .body = long_answer.SerializeAsString()},
       ""},
  };
  const Case* current = nullptr;
  Sink sink([&](const Received&) { return current->reply; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    Env env;
    auto be = StartedExporter(env, Direct(sink.Base()), sink.Base() + "/v1/logs");
    Error err = be->PushLogs(Context::Background(), MakeLogs({"r"}));
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(consumererror::IsPermanent(err));
      EXPECT_NE(err.Message().find(c.want_err), std::string::npos) << err.Message();
    }
    auto warned = env.logs->WithMessage("Partial success response");
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].entry.level, Level::Warn);
      ASSERT_NE(warned[0].Find("message"), nullptr);
      EXPECT_EQ(*warned[0].Find("message"), Plain("quota"));
      ASSERT_NE(warned[0].Find("dropped_log_records"), nullptr);
      EXPECT_EQ(*warned[0].Find("dropped_log_records"), Plain(int64_t{5}));
    }
  }
}

// A body reader that fails after its bytes.
class FailingReader final : public ReadCloser {
 public:
  explicit FailingReader(size_t n) : left_(n) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return Error::New("connection reset");
    size_t n = std::min(left_, buf.size());
    std::fill_n(buf.data(), n, 'a');
    left_ -= n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  size_t left_;
};

TEST(OTLPHTTPSendTest, ResponseBodyReadLimits) {
  struct Case {
    std::string name;
    std::string content_length;  // "" : not declared
    size_t body = 0;
    bool fails = false;  // the reader fails after `body` bytes
    size_t want = 0;
    bool truncated = false;
    bool want_err = false;
  };
  const std::vector<Case> cases = {
      {"declared empty", "0", 100, false, 0},
      {"declared shorter than sent", "10", 20, false, 10},
      {"undeclared 1 MiB", "", 1 << 20, false, 65536, true},
      {"undeclared exactly the limit", "", 65536, false, 65536, false},
      {"declared 2 MiB", "2097152", 2 << 20, false, 65536, true},
      {"undeclared small", "", 300, false, 300},
      {"read failure", "", 100, true, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nethttp::Response resp;
    resp.status_code = 200;
    if (!c.content_length.empty()) resp.header.Set("Content-Length", c.content_length);
    if (c.fails) {
      resp.body = std::make_unique<FailingReader>(c.body);
    } else {
      resp.body = std::make_unique<BytesReader>(std::vector<uint8_t>(c.body, 'a'));
    }
    Result<ResponseBody> got = ReadResponseBody(resp);
    ASSERT_EQ(!got.ok(), c.want_err);
    if (c.want_err) continue;
    EXPECT_EQ(got->bytes.size(), c.want);
    EXPECT_EQ(got->truncated, c.truncated);
  }
  // Statuses outside 400 to 599 are not read as a status.
  nethttp::Response ok;
  ok.status_code = 200;
  ok.body = std::make_unique<BytesReader>(std::vector<uint8_t>());
  EXPECT_FALSE(ReadResponseStatus(ok).has_value());
}

TEST(OTLPHTTPSendTest, PartialSuccessCountFieldPerSignal) {
  Env env;
  auto be = StartedExporter(env, Direct("http://127.0.0.1:1"), "http://127.0.0.1:1/v1/x");
  coltrace::ExportTraceServiceResponse tr;
  tr.mutable_partial_success()->set_rejected_spans(3);
  colmetrics::ExportMetricsServiceResponse mr;
  mr.mutable_partial_success()->set_rejected_data_points(4);
  collogs::ExportLogsServiceResponse lr;
  lr.mutable_partial_success()->set_rejected_log_records(5);
  colprofiles::ExportProfilesServiceResponse pr;
  pr.mutable_partial_success()->set_rejected_profiles(6);
  auto bytes = [](const google::protobuf::Message& m) {
    std::string s = m.SerializeAsString();
    return ResponseBody{.bytes = std::vector<uint8_t>(s.begin(), s.end())};
  };
  const std::string pb = "application/x-protobuf";
  EXPECT_FALSE(be->TracesPartialSuccessHandler(bytes(tr), pb));
  EXPECT_FALSE(be->MetricsPartialSuccessHandler(bytes(mr), pb));
  EXPECT_FALSE(be->LogsPartialSuccessHandler(bytes(lr), pb));
  EXPECT_FALSE(be->ProfilesPartialSuccessHandler(bytes(pr), pb));
  auto warned = env.logs->WithMessage("Partial success response");
  ASSERT_EQ(warned.size(), 4u);
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"dropped_spans", 3}, {"dropped_data_points", 4}, {"dropped_log_records", 5}, {"dropped_samples", 6}};
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_NE(warned[i].Find(want[i].first), nullptr) << want[i].first;
    EXPECT_EQ(*warned[i].Find(want[i].first), Plain(want[i].second));
  }
}

TEST(OTLPHTTPSendTest, ConfiguredHeadersReplaceUserAgent) {
  Sink sink;
  Env env;
  Config cfg = Direct(sink.Base());
  cfg.client.headers = configopaque::MapList({{"User-Agent", configopaque::String("custom-agent/9")}});
  auto be = StartedExporter(env, cfg, sink.Base() + "/v1/logs");
  ASSERT_FALSE(be->PushLogs(Context::Background(), MakeLogs({"r"})));
  ASSERT_EQ(sink.Requests().size(), 1u);
  EXPECT_EQ(sink.Requests()[0].user_agent, "custom-agent/9");
}

// ---- redaction ----------------------------------------------------------------------------

TEST(OTLPHTTPRedactTest, RedactURL) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"https://user:s3cret@host:4318/v1/logs", "https://user:xxxxx@host:4318/v1/logs"},
      {"https://user@host/v1/logs", "https://user@host/v1/logs"},
      {"https://host/v1/logs?token=abc&region=eu", "https://host/v1/logs?token=xxxxx&region=eu"},
      {"https://host/p?X-Amz-Signature=abc&X-Amz-Date=20240101",
       "https://host/p?X-Amz-Signature=xxxxx&X-Amz-Date=20240101"},
      {"https://host/p?api_key=k&sig=s&monkey=banana&keyboard=q",
       "https://host/p?api_key=xxxxx&sig=xxxxx&monkey=banana&keyboard=q"},
      {"https://host/p?accessToken=t&PASSWORD=p&client_secret=c",
       "https://host/p?accessToken=xxxxx&PASSWORD=xxxxx&client_secret=xxxxx"},
      {"https://u:p@host/p?secret=s#frag", "https://u:xxxxx@host/p?secret=xxxxx#frag"},
      {"https://host/p?token=&key", "https://host/p?token=&key"},
      {"http://localhost:4318/v1/traces", "http://localhost:4318/v1/traces"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(OTLPHTTPRedactTest, SecretsNeverReachLogsOrErrors) {
  Sink sink([](const Received&) { return Reply{.status = 500}; });
  const std::string password = "hunter2pw";
  const std::string token = "t0ken-value";
  const std::string up = "http://ann:" + password + "@127.0.0.1:";
  const std::string query = "/v1/logs?token=" + token;

  std::vector<std::string> texts;
  {
    Env env;
    auto be = StartedExporter(env, Direct(""), up + std::to_string(sink.Port()) + query);
    Error err = be->PushLogs(Context::Background(), MakeLogs({"r"}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(consumererror::IsPermanent(err));
    texts.push_back(err.Message());
    auto debug = env.logs->WithMessage("Preparing to make HTTP request");
    ASSERT_EQ(debug.size(), 1u);
    ASSERT_NE(debug[0].Find("url"), nullptr);
    EXPECT_EQ(*debug[0].Find("url"),
              Plain("http://ann:xxxxx@127.0.0.1:" + std::to_string(sink.Port()) + "/v1/logs?token=xxxxx"));
  }
  {
    // Nothing listens: the transport's failure, retryable.
    Env env;
    auto be = StartedExporter(env, Direct(""), up + std::to_string(ClosedPort()) + query);
    Error err = be->PushLogs(Context::Background(), MakeLogs({"r"}));
    ASSERT_TRUE(err);
    EXPECT_FALSE(consumererror::IsPermanent(err));
    EXPECT_EQ(err.Message().rfind("failed to make an HTTP request: ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find("token=xxxxx"), std::string::npos) << err.Message();
    texts.push_back(err.Message());
  }
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find(password), std::string::npos) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
  }
}

// A send that cannot reach the server says why, in libcurl's words.
TEST(OTLPHTTPSendTest, TransportFailureNamesItsCause) {
  Sink plain;                                         // speaks HTTP, not TLS
  nettest::RudeListener silent({.keep_open = true});  // connects, never answers
  ASSERT_NE(silent.Port(), 0);
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // in the error text
    // Failures that come at once get a deadline a loaded machine cannot
    // reach (the first send also loads libcurl and OpenSSL).
    std::chrono::milliseconds deadline = 20s;
  };
  const std::vector<Case> cases = {
      {"refused", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/logs", "connection refused"},
      {"name not resolved", "http://collector.invalid:4318/v1/logs", "Could not resolve host: collector.invalid"},
      {"no answer in time", "http://127.0.0.1:" + std::to_string(silent.Port()) + "/v1/logs", "deadline exceeded",
       500ms},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/v1/logs", "SSL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto be = StartedExporter(env, Direct(""), c.url);
    auto [ctx, cancel] = Context::Background().WithTimeout(c.deadline);
    Error err = be->PushLogs(ctx, MakeLogs({"r"}));
    cancel();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind("failed to make an HTTP request: POST ", 0), 0u) << err.Message();
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    EXPECT_FALSE(consumererror::IsPermanent(err)) << err.Message();
  }
}

// ---- through the framework ---------------------------------------------------------------

TEST(OTLPHTTPFactoryTest, ProfilesVersionHeaderOnlyOnProfiles) {
  Sink sink;
  Env env;
  std::shared_ptr<xexporter::Factory> f = NewFactory();
  Config rec = Direct(sink.Base());
  rec.client.headers = configopaque::MapList({{"OTLP-Profiles-Development-Version", configopaque::String("2")}});
  component::ConfigPtr cfg = component::NewConfig(rec);

  auto traces = f->CreateTraces(Context::Background(), env.set, cfg);
  auto profiles = f->CreateProfiles(Context::Background(), env.set, cfg);
  ASSERT_TRUE(traces.ok()) << traces.error().Message();
  ASSERT_TRUE(profiles.ok()) << profiles.error().Message();
  EXPECT_FALSE((*traces)->Capabilities().mutates_data);
  EXPECT_TRUE((*profiles)->Capabilities().mutates_data);
  ASSERT_FALSE((*traces)->Start(Context::Background(), env.host));
  ASSERT_FALSE((*profiles)->Start(Context::Background(), env.host));

  ttrace::Traces td = ttrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("span-a");
  tprofile::Profiles pd = tprofile::NewProfiles();
  auto prof = pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty();
  prof.Samples().AppendEmpty();
  prof.Samples().AppendEmpty();
  ASSERT_FALSE((*traces)->Consume(Context::Background(), td));
  ASSERT_FALSE((*profiles)->Consume(Context::Background(), pd));
  EXPECT_FALSE((*traces)->Shutdown(Context::Background()));
  EXPECT_FALSE((*profiles)->Shutdown(Context::Background()));

  std::vector<Received> got = sink.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/v1/traces");
  EXPECT_EQ(got[0].profiles_version, std::vector<std::string>{"2"});
  coltrace::ExportTraceServiceRequest treq;
  ASSERT_TRUE(treq.ParseFromString(got[0].body));
  EXPECT_EQ(treq.resource_spans(0).scope_spans(0).spans(0).name(), "span-a");

  EXPECT_EQ(got[1].path, "/v1development/profiles");
  EXPECT_EQ(got[1].profiles_version, std::vector<std::string>{"1"});
  colprofiles::ExportProfilesServiceRequest preq;
  ASSERT_TRUE(preq.ParseFromString(got[1].body));
  EXPECT_EQ(preq.resource_profiles(0).scope_profiles(0).profiles(0).samples_size(), 2);

  // The shared record keeps its configured header.
  const Config* after = component::RecordOf<Config>(cfg);
  EXPECT_EQ(after->client.headers.Elements().size(), 1u);
  EXPECT_EQ(static_cast<std::string>(after->client.headers.Elements()[0].value), "2");
}

TEST(OTLPHTTPFactoryTest, MetricsThroughTheQueueAndRetryHint) {
  std::atomic<int> status{200};
  Sink sink([&](const Received&) { return Reply{.status = status.load()}; });
  std::shared_ptr<xexporter::Factory> f = NewFactory();
  for (bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "retry on" : "retry off");
    Env env;
    status = 200;
    Result<component::ConfigPtr> cfg = Configure(
        "{endpoint: " + sink.Base() + ", retry_on_failure: {enabled: " + (retry ? "true" : "false") +
        ", initial_interval: 10ms, max_interval: 10ms, max_elapsed_time: 50ms}}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto exp = f->CreateMetrics(Context::Background(), env.set, *cfg);
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE((*exp)->Start(Context::Background(), env.host));

    tmetric::Metrics md = tmetric::NewMetrics();
    auto m = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
    m.SetName("requests");
    m.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(7);
    const size_t before = sink.Requests().size();
    ASSERT_FALSE((*exp)->Consume(Context::Background(), md));
    ASSERT_TRUE(Eventually([&] { return sink.Requests().size() == before + 1; }));
    colmetrics::ExportMetricsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(sink.Requests().back().body));
    EXPECT_EQ(req.resource_metrics(0).scope_metrics(0).metrics(0).name(), "requests");
    EXPECT_EQ(req.resource_metrics(0).scope_metrics(0).metrics(0).gauge().data_points(0).as_int(), 7);

    // A failing export: the queue consumer logs the drop, with the hint
    // only when retrying is off.
    status = 500;
    ASSERT_FALSE((*exp)->Consume(Context::Background(), md));
    const std::string hint = " Try enabling retry_on_failure config option to retry on retryable errors.";
    ASSERT_TRUE(Eventually([&] {
      return !env.logs->All().empty() && [&] {
        for (const auto& l : env.logs->All()) {
          if (l.entry.message.rfind("Exporting failed. Dropping data.", 0) == 0) return true;
        }
        return false;
      }();
    }));
    for (const auto& l : env.logs->All()) {
      if (l.entry.message.rfind("Exporting failed. Dropping data.", 0) != 0) continue;
      EXPECT_EQ(l.entry.message.ends_with(hint), !retry) << l.entry.message;
    }
    EXPECT_FALSE((*exp)->Shutdown(Context::Background()));
  }
}

// Through the factory's exporter and its queue: a batch is encoded and
// compressed once, and the retries after two 503 answers send the very
// bytes of the first attempt, which decode to the batch.
TEST(OTLPHTTPFactoryTest, RetriesSendTheFirstAttemptsBody) {
  std::atomic<int> answered{0};
  Sink sink([&](const Received&) { return Reply{.status = answered.fetch_add(1) < 2 ? 503 : 200}; });
  std::shared_ptr<xexporter::Factory> f = NewFactory();
  const std::vector<std::string> small = {"one", std::string(5000, 'y'), "three"};
  // Over a MiB encoded: the body kept is then the encoder's own buffer.
  const std::vector<std::string> large = {"one", std::string(size_t{3} << 20, 'y'), "three"};
  struct Case {
    std::string compression;
    const std::vector<std::string>& bodies;
  };
  for (const Case& c :
       {Case{"gzip", small}, Case{"zstd", small}, Case{"none", small}, Case{"none", large}, Case{"gzip", large}}) {
    const std::string& compression = c.compression;
    SCOPED_TRACE(compression + (&c.bodies == &large ? " large" : " small"));
    Env env;
    answered = 0;
    Result<component::ConfigPtr> cfg = Configure(
        "{endpoint: " + sink.Base() + ", compression: " + compression +
        ", retry_on_failure: {initial_interval: 5ms, max_interval: 5ms, max_elapsed_time: 10s}}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto exp = f->CreateLogs(Context::Background(), env.set, *cfg);
    ASSERT_TRUE(exp.ok()) << exp.error().Message();
    ASSERT_FALSE((*exp)->Start(Context::Background(), env.host));
    const size_t before = sink.Requests().size();
    ASSERT_FALSE((*exp)->Consume(Context::Background(), MakeLogs(c.bodies)));
    ASSERT_TRUE(Eventually([&] { return sink.Requests().size() == before + 3; }));
    EXPECT_FALSE((*exp)->Shutdown(Context::Background()));
    std::vector<Received> got = sink.Requests();
    ASSERT_EQ(got.size(), before + 3);
    for (size_t i = before; i < got.size(); ++i) {
      EXPECT_EQ(got[i].content_encoding, compression == "none" ? "" : compression);
      EXPECT_EQ(got[i].raw, got[before].raw) << "attempt " << i - before;
    }
    collogs::ExportLogsServiceRequest req;
    ASSERT_TRUE(req.ParseFromString(got.back().body));
    EXPECT_TRUE(LogBodies(req) == c.bodies);
  }
}

}  // namespace
}  // namespace quarnel::otlphttpexporter
