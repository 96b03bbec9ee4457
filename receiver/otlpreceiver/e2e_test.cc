// End to end: clients nobody here wrote send every signal over gRPC
// (libgrpc++) and HTTP (libcurl; protobuf and JSON bodies made by
// libprotobuf) through the receiver and a processor into a recording
// consumer; what arrives is compared with what was sent by libprotobuf.
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/grpc/interop/grpcpp_unary.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/sharedcomponent/sharedcomponent.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/otlpreceiver/otlp.h"
#include "tests/components/passthrough/factory.h"

namespace quarnel::otlpreceiver {
namespace {

namespace pb_logs = opentelemetry::proto::collector::logs::v1;
namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;
namespace pb_profiles = opentelemetry::proto::collector::profiles::v1development;
using google::protobuf::util::MessageDifferencer;
using httpserver::testing::Perform;
using httpserver::testing::Proto;

// A host without extensions, enough for components that ask for none.
class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// The export requests the end of the pipeline received, per signal, in our
// encoding (read back with libprotobuf).
struct Sink {
  // Guards got: the consumers run while the servers handle requests, and the test reads the map
  // from its own thread.
  std::mutex mu;
  // Keyed by signal name, with one serialized request for each batch that arrived, in order of
  // arrival.
  std::map<std::string, std::vector<std::string>> got;

  // Makes the consumer at the end of one signal's pipeline. It captures this, so the Sink must
  // outlive the pipeline.
  template <class Sig>
  consumer::ConsumerPtr<typename Sig::Batch> Consumer(std::string signal) {
    return *consumer::NewConsumer<typename Sig::Batch>([this, signal](const Context&, typename Sig::Batch b) {
      std::vector<uint8_t> bytes;
      // Sig::Batch is a different type for each signal, so the choice is made at compile time; a
      // plain if would have to compile all four calls for every batch type.
      if constexpr (std::is_same_v<Sig, LogsSignal>) bytes = *tlogotlp::NewExportRequestFromLogs(b).MarshalProto();
      if constexpr (std::is_same_v<Sig, TracesSignal>)
        bytes = *ttraceotlp::NewExportRequestFromTraces(b).MarshalProto();
      if constexpr (std::is_same_v<Sig, MetricsSignal>) {
        bytes = *tmetricotlp::NewExportRequestFromMetrics(b).MarshalProto();
      }
      if constexpr (std::is_same_v<Sig, ProfilesSignal>) {
        bytes = *tprofileotlp::NewExportRequestFromProfiles(b).MarshalProto();
      }
      // Taken only after the encoding, so signals that arrive together wait for no more than the
      // append.
      std::lock_guard lock(mu);
      got[signal].emplace_back(bytes.begin(), bytes.end());
      return Error{};
    });
  }
};

pb_trace::ExportTraceServiceRequest Traces() {
  pb_trace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* a = rs->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("cart");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("http");
  for (int i = 0; i < 3; ++i) {
    auto* s = ss->add_spans();
    // OTLP trace ids are 16 bytes and span ids 8. Starting at 1 and 7 gives each span its own ids
    // and keeps clear of all-zero ones, which OTLP treats as invalid.
    s->set_trace_id(std::string(16, static_cast<char>(i + 1)));
    s->set_span_id(std::string(8, static_cast<char>(i + 7)));
    s->set_name("GET /items/" + std::to_string(i));
    s->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    s->set_start_time_unix_nano(1700000000000000000ULL);
    // The spans last 1000, 2000 and 3000 ns, so mixed-up spans would show in the comparison.
    s->set_end_time_unix_nano(1700000000000000000ULL + 1000 * (i + 1));
  }
  return req;
}

// Two metrics of different kinds: a monotonic cumulative sum with the integer points 40 and 41,
// and a gauge with one double. Both number forms thus make the trip.
pb_metrics::ExportMetricsServiceRequest Metrics() {
  pb_metrics::ExportMetricsServiceRequest req;
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  auto* m = sm->add_metrics();
  m->set_name("requests");
  m->set_unit("1");
  auto* sum = m->mutable_sum();
  sum->set_is_monotonic(true);
  sum->set_aggregation_temporality(opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
  for (int i = 0; i < 2; ++i) {
    auto* dp = sum->add_data_points();
    dp->set_time_unix_nano(1700000000000000000ULL + i);
    dp->set_as_int(40 + i);
  }
  auto* g = sm->add_metrics();
  g->set_name("temperature");
  g->mutable_gauge()->add_data_points()->set_as_double(21.5);
  return req;
}

pb_logs::ExportLogsServiceRequest Logs() {
  pb_logs::ExportLogsServiceRequest req;
  auto* sl = req.add_resource_logs()->add_scope_logs();
  for (int i = 0; i < 4; ++i) {
    auto* lr = sl->add_log_records();
    // The records differ in time, body and attribute, so a lost, doubled or reordered one is
    // noticed.
    lr->set_time_unix_nano(1700000000000000000ULL + i);
    lr->set_severity_text("INFO");
    lr->mutable_body()->set_string_value("user " + std::to_string(i) + " logged in");
    auto* kv = lr->add_attributes();
    kv->set_key("n");
    kv->mutable_value()->set_int_value(i);
  }
  return req;
}

pb_profiles::ExportProfilesServiceRequest Profiles() {
  pb_profiles::ExportProfilesServiceRequest req;
  auto* d = req.mutable_dictionary();
  d->add_string_table("");
  d->add_string_table("cpu");
  // The OTLP profiles format reserves entry 0 of the dictionary tables for a null entry, so each
  // table gets one here.
  d->add_mapping_table();
  d->add_location_table();
  d->add_function_table();
  d->add_link_table();
  d->add_attribute_table();
  d->add_stack_table();
  auto* p = req.add_resource_profiles()->add_scope_profiles()->add_profiles();
  p->set_time_unix_nano(1700000000000000000ULL);
  // Two samples with one value each, 10 and 11.
  for (int i = 0; i < 2; ++i) p->add_samples()->add_values(10 + i);
  return req;
}

std::string JSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  // OTLP's JSON form wants enums as numbers, while libprotobuf writes their names by default. The
  // cumulative temporality, for example, has to go out as 2.
  o.always_print_enums_as_ints = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

::grpc::Status GRPCExport(::grpc::GenericStub& stub, const std::string& method, const std::string& req) {
  ::grpc::ClientContext ctx;
  // Bounds the call, so a server that does not answer fails the test instead of hanging it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  return grpc::interop::UnaryCall(stub, ctx, method, req);
}

// Builds four pipelines on one receiver configuration, sends each signal over each transport, and
// compares what the sink recorded with the message sent.
TEST(OTLPReceiverEndToEndTest, EverySignalOverEveryTransportArrivesUnchanged) {
  Config rc = DefaultConfig();
  // GetOrInsertDefault puts the section in force with its defaults; without it neither server
  // would start. Port 0 lets the system pick a free port, so the real addresses can be read only
  // after Start.
  rc.protocols.grpc.GetOrInsertDefault().net_addr.endpoint = "127.0.0.1:0";
  rc.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = "127.0.0.1:0";
  component::ConfigPtr cfg = component::NewConfig(std::move(rc));
  component::CreateSettings set{.id = component::ID(ComponentType()), .telemetry = {}, .build_info = {}};
  component::CreateSettings pset{.id = component::ID(passthrough::ComponentType()), .telemetry = {}, .build_info = {}};
  auto pf = passthrough::NewFactory();
  component::ConfigPtr pcfg = pf->CreateDefaultConfig();
  auto rf = NewFactory();
  Sink sink;
  Context bg = Context::Background();

  // receiver → passthrough processor → sink, one pipeline per signal.
  auto pt = *pf->CreateTraces(bg, pset, pcfg, sink.Consumer<TracesSignal>("traces"));
  auto pm = *pf->CreateMetrics(bg, pset, pcfg, sink.Consumer<MetricsSignal>("metrics"));
  auto pl = *pf->CreateLogs(bg, pset, pcfg, sink.Consumer<LogsSignal>("logs"));
  auto pp = *pf->CreateProfiles(bg, pset, pcfg, sink.Consumer<ProfilesSignal>("profiles"));
  // All four are created from the same cfg, and the test relies on their sharing one receiver: the
  // addresses taken from the first are used for every signal.
  std::vector<std::shared_ptr<component::Component>> receivers = {
      *rf->CreateTraces(bg, set, cfg, pt), *rf->CreateMetrics(bg, set, cfg, pm), *rf->CreateLogs(bg, set, cfg, pl),
      *rf->CreateProfiles(bg, set, cfg, pp)};
  auto host = std::make_shared<NoHost>();
  // The processors start before the receivers, so that no request can reach a processor that is
  // not running yet.
  for (auto* c : std::initializer_list<component::Component*>{pt.get(), pm.get(), pl.get(), pp.get()}) {
    ASSERT_FALSE(c->Start(bg, host));
  }
  for (auto& r : receivers) ASSERT_FALSE(r->Start(bg, host));
  // The factory hands out plain components, so the cast is needed to get at the shared receiver
  // and ask it for its addresses.
  auto* shared = dynamic_cast<sharedcomponent::Component<OtlpReceiver>*>(receivers[0].get());
  ASSERT_NE(shared, nullptr);
  const std::string http = "http://" + shared->Unwrap()->HTTPAddr();
  std::string grpc_port = shared->Unwrap()->GRPCAddr().substr(shared->Unwrap()->GRPCAddr().rfind(':') + 1);
  auto channel = ::grpc::CreateChannel("localhost:" + grpc_port, ::grpc::InsecureChannelCredentials());
  // Waits for the connection first, so a server that cannot be reached shows up here and not as a
  // failed export.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  ::grpc::GenericStub stub(channel);

  struct Signal {
    std::string name;
    // A reference, so the four messages made below must outlive the array.
    const google::protobuf::Message& sent;
    std::string grpc_method;
    std::string path;
    bool json;  // OTLP JSON writes ids in hex, which libprotobuf's JSON does not
  };
  auto traces = Traces();
  auto metrics = Metrics();
  auto logs = Logs();
  auto profiles = Profiles();
  const Signal signals[] = {
      {"traces", traces, "/opentelemetry.proto.collector.trace.v1.TraceService/Export", "/v1/traces", false},
      {"metrics", metrics, "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", "/v1/metrics", true},
      {"logs", logs, "/opentelemetry.proto.collector.logs.v1.LogsService/Export", "/v1/logs", true},
      {"profiles", profiles, "/opentelemetry.proto.collector.profiles.v1development.ProfilesService/Export",
       "/v1development/profiles", false},
  };
  // One gRPC call first, then the same bytes by HTTP/1 and by HTTP/2 without TLS, then JSON where
  // the signal allows it. Each request carries the whole message.
  for (const Signal& s : signals) {
    SCOPED_TRACE(s.name);
    ::grpc::Status st = GRPCExport(stub, s.grpc_method, s.sent.SerializeAsString());
    EXPECT_TRUE(st.ok()) << st.error_message();
    for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
      auto r = Perform({.url = http + s.path,
                        .proto = proto,
                        .method = "POST",
                        .body = s.sent.SerializeAsString(),
                        .has_body = true,
                        .headers = {"Content-Type: application/x-protobuf"}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    // One batch each from gRPC, HTTP/1 and h2c, and a fourth for metrics and logs, which also go
    // as JSON.
    size_t expected = 3;
    if (s.json) {
      auto r = Perform({.url = http + s.path,
                        .method = "POST",
                        .body = JSON(s.sent),
                        .has_body = true,
                        .headers = {"Content-Type: application/json"}});
      EXPECT_EQ(r.status, 200) << r.body;
      ++expected;
    }
    // There is no wait before this check: it relies on a batch having reached the sink by the time
    // the client has its reply. The lock is released at the end of each turn, before the next
    // signal is sent, or the consumers would block on it.
    std::lock_guard lock(sink.mu);
    ASSERT_EQ(sink.got[s.name].size(), expected);
    for (const std::string& bytes : sink.got[s.name]) {
      // New() makes an empty message of the same concrete type as the one sent and leaves
      // ownership to the caller.
      std::unique_ptr<google::protobuf::Message> got(s.sent.New());
      ASSERT_TRUE(got->ParseFromString(bytes));
      std::string diff;
      MessageDifferencer d;
      d.ReportDifferencesToString(&diff);
      // Messages are compared field by field, not as bytes, because two encoders may order the
      // same fields differently. Compare fills diff, so a failure names the fields that differ.
      EXPECT_TRUE(d.Compare(s.sent, *got)) << diff;
    }
  }
  // The reverse of the start: the receivers stop first, so nothing new enters the processors while
  // these shut down.
  for (auto& r : receivers) EXPECT_FALSE(r->Shutdown(bg));
  for (auto* c : std::initializer_list<component::Component*>{pt.get(), pm.get(), pl.get(), pp.get()}) {
    EXPECT_FALSE(c->Shutdown(bg));
  }
}

}  // namespace
}  // namespace quarnel::otlpreceiver
