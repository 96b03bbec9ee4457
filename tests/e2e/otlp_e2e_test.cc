// The agent's main road end to end: clients nobody here wrote (libgrpc++,
// python3-grpcio, libcurl with bodies made by libprotobuf) send all four
// signals to the OTLP receiver; logs, metrics and traces pass the batch
// processor (profiles go straight on, the batch processor has none), and
// the real OTLP/HTTP exporter posts them, gzip- or zstd-compressed, to a
// loopback sink. The sink's bodies are decoded with libprotobuf and every
// sent record must arrive exactly once, with its resource, scope and
// content unchanged.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exporter/otlphttpexporter/config.h"
#include "exporter/otlphttpexporter/factory.h"
#include "internal/grpc/interop/grpcpp_unary.h"
#include "internal/httpserver/testing/curl_client.h"
#include "internal/sharedcomponent/sharedcomponent.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "processor/batchprocessor/factory.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/otlpreceiver/otlp.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::e2e {
namespace {

using namespace std::chrono_literals;
namespace pb_logs = opentelemetry::proto::collector::logs::v1;
namespace pb_trace = opentelemetry::proto::collector::trace::v1;
namespace pb_metrics = opentelemetry::proto::collector::metrics::v1;
namespace pb_profiles = opentelemetry::proto::collector::profiles::v1development;
using httpserver::testing::Perform;
using httpserver::testing::Proto;

// The host every component is started with; it offers no extensions, so the configurations used
// here must not refer to any.
class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// ---- what is sent ------------------------------------------------------------------------
//
// Every request carries its tag in each record, so records from different
// clients differ and a duplicate or a loss shows in the comparison.

pb_logs::ExportLogsServiceRequest Logs(const std::string& tag) {
  // Two resources with four records each, so one request flattens to 8 entries. The records of
  // both resources are identical; only host.name, node-0 or node-1, tells them apart in the
  // comparison.
  pb_logs::ExportLogsServiceRequest req;
  for (int r = 0; r < 2; ++r) {
    auto* rl = req.add_resource_logs();
    auto* a = rl->mutable_resource()->add_attributes();
    a->set_key("host.name");
    a->mutable_value()->set_string_value("node-" + std::to_string(r));
    auto* sl = rl->add_scope_logs();
    sl->mutable_scope()->set_name("auth");
    sl->mutable_scope()->set_version("1.0");
    for (int i = 0; i < 4; ++i) {
      auto* lr = sl->add_log_records();
      lr->set_time_unix_nano(1700000000000000000ULL + i);
      lr->set_severity_number(opentelemetry::proto::logs::v1::SEVERITY_NUMBER_INFO);
      lr->set_severity_text("INFO");
      lr->mutable_body()->set_string_value(tag + " user " + std::to_string(i) + " logged in");
      auto* kv = lr->add_attributes();
      kv->set_key("attempt");
      kv->mutable_value()->set_int_value(i);
      auto* list = lr->add_attributes();
      list->set_key("roles");
      list->mutable_value()->mutable_array_value()->add_values()->set_string_value("admin");
    }
  }
  return req;
}

pb_trace::ExportTraceServiceRequest Traces(const std::string& tag) {
  pb_trace::ExportTraceServiceRequest req;
  auto* rs = req.add_resource_spans();
  auto* a = rs->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("cart");
  auto* ss = rs->add_scope_spans();
  ss->mutable_scope()->set_name("http");
  for (int i = 0; i < 3; ++i) {
    auto* s = ss->add_spans();
    // OTLP ids are 16 bytes for a trace and 8 for a span, and must not be all zero, hence the
    // offsets: span 0 gets sixteen bytes of 1 and eight of 7. The ids repeat from client to
    // client; the tag in the span's name keeps the entries distinct.
    s->set_trace_id(std::string(16, static_cast<char>(i + 1)));
    s->set_span_id(std::string(8, static_cast<char>(i + 7)));
    s->set_name(tag + " GET /items/" + std::to_string(i));
    s->set_kind(opentelemetry::proto::trace::v1::Span::SPAN_KIND_SERVER);
    s->set_start_time_unix_nano(1700000000000000000ULL);
    s->set_end_time_unix_nano(1700000000000000000ULL + 1000 * (i + 1));
    s->add_events()->set_name("retry");
    s->mutable_status()->set_code(opentelemetry::proto::trace::v1::Status::STATUS_CODE_OK);
  }
  return req;
}

pb_metrics::ExportMetricsServiceRequest Metrics(const std::string& tag) {
  pb_metrics::ExportMetricsServiceRequest req;
  // One metric each of sum, gauge and histogram, so a request flattens to three entries. The sum's
  // two points are compared inside one entry, so a batch that parted them would show up as a
  // difference.
  auto* sm = req.add_resource_metrics()->add_scope_metrics();
  auto* m = sm->add_metrics();
  m->set_name(tag + " requests");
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
  g->set_name(tag + " temperature");
  g->mutable_gauge()->add_data_points()->set_as_double(21.5);
  auto* h = sm->add_metrics();
  h->set_name(tag + " latency");
  auto* hdp = h->mutable_histogram()->add_data_points();
  hdp->set_count(3);
  hdp->set_sum(0.75);
  // One bound makes two buckets, up to 0.5 and above it; their counts 2 and 1 add up to the
  // point's count of 3.
  hdp->add_explicit_bounds(0.5);
  hdp->add_bucket_counts(2);
  hdp->add_bucket_counts(1);
  h->mutable_histogram()->set_aggregation_temporality(opentelemetry::proto::metrics::v1::AGGREGATION_TEMPORALITY_DELTA);
  return req;
}

pb_profiles::ExportProfilesServiceRequest Profiles(const std::string& tag) {
  pb_profiles::ExportProfilesServiceRequest req;
  auto* d = req.mutable_dictionary();
  // Index 0 of each dictionary table is the empty entry that OTLP reserves for "not set", so the
  // tag goes to index 1. It appears nowhere else in the request, and it alone makes the requests
  // of different clients differ.
  d->add_string_table("");
  d->add_string_table(tag);
  d->add_mapping_table();
  d->add_location_table();
  d->add_function_table();
  d->add_link_table();
  d->add_attribute_table();
  d->add_stack_table();
  auto* p = req.add_resource_profiles()->add_scope_profiles()->add_profiles();
  p->set_time_unix_nano(1700000000000000000ULL);
  for (int i = 0; i < 2; ++i) p->add_samples()->add_values(10 + i);
  return req;
}

// ---- what arrives --------------------------------------------------------------------------
//
// A request flattened to one string per record: its resource, scope and the
// record itself, each serialized by libprotobuf. Batching regroups records
// into other requests; the sorted lists of records stay equal.

template <class Outer, class Inner>
std::string Entry(const Outer& outer, const Inner& inner, const google::protobuf::Message& item) {
  // Expected and received records both pass through libprotobuf's parser and serializer before
  // they get here, so the field order on the wire does not matter, while a changed, lost or added
  // field does. The schema URLs are part of the entry, too.
  return outer.resource().SerializeAsString() + "|" + outer.schema_url() + "|" + inner.scope().SerializeAsString() +
         "|" + inner.schema_url() + "|" + item.SerializeAsString();
}

void Flatten(const pb_logs::ExportLogsServiceRequest& req, std::vector<std::string>& out) {
  for (const auto& rl : req.resource_logs()) {
    for (const auto& sl : rl.scope_logs()) {
      for (const auto& lr : sl.log_records()) out.push_back(Entry(rl, sl, lr));
    }
  }
}
void Flatten(const pb_trace::ExportTraceServiceRequest& req, std::vector<std::string>& out) {
  for (const auto& rs : req.resource_spans()) {
    for (const auto& ss : rs.scope_spans()) {
      for (const auto& s : ss.spans()) out.push_back(Entry(rs, ss, s));
    }
  }
}
void Flatten(const pb_metrics::ExportMetricsServiceRequest& req, std::vector<std::string>& out) {
  for (const auto& rm : req.resource_metrics()) {
    for (const auto& sm : rm.scope_metrics()) {
      for (const auto& m : sm.metrics()) out.push_back(Entry(rm, sm, m));
    }
  }
}
// Profiles are not batched: a request arrives whole.
void Flatten(const pb_profiles::ExportProfilesServiceRequest& req, std::vector<std::string>& out) {
  // Samples refer to the dictionary by index and mean nothing without it, so the whole request is
  // one entry and the dictionary is compared along with the profiles.
  out.push_back(req.SerializeAsString());
}

// ---- clients -----------------------------------------------------------------------------

::grpc::Status GRPCExport(::grpc::GenericStub& stub, const std::string& method, const std::string& req) {
  ::grpc::ClientContext ctx;
  // A gRPC call has no deadline by default; without this one, an unanswered call would hang the
  // test.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return grpc::interop::UnaryCall(stub, ctx, method, req);
}

// The python3-grpcio client (testdata/otlp_client.py): the request goes
// through a file, the answer comes back as one line.
std::string PythonExport(const std::string& addr, const std::string& signal, const std::string& request) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/otlp-e2e-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  {
    // The inner scope closes the stream, and so flushes it, before python opens the file.
    std::ofstream f(path, std::ios::binary);
    f << request;
  }
  // Standard error is merged into the output, so a python traceback appears in the caller's
  // comparison instead of getting lost. Failures are reported through the returned text alone: it
  // then differs from the expected line, and is empty when popen fails.
  const std::string cmd = std::string("/usr/bin/python3 ") + QUARNEL_E2E_TESTDATA + "/otlp_client.py " +
                          QUARNEL_PROTO_DIR + " " + addr + " " + signal + " " + path + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  ::unlink(path);
  return out;
}

std::string JSON(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions o;
  // OTLP's JSON encoding takes enum values as integers, not as the names libprotobuf prints by
  // default.
  o.always_print_enums_as_ints = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, o).ok());
  return out;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep. The
  // predicate runs many times, so it must give a fresh answer on each call.
  return pred();
}

// ---- the pipeline ----------------------------------------------------------------------------

struct Pipeline {
  Context bg = Context::Background();
  std::shared_ptr<NoHost> host = std::make_shared<NoHost>();
  // Filled by Build once all components exist, and emptied by Shutdown, so a second Shutdown does
  // nothing.
  std::vector<std::shared_ptr<component::Component>> exporters, processors, receivers;
  std::string http, grpc;  // the receiver's addresses

  static component::CreateSettings Settings(const component::Type& type) {
    return {.id = component::ID(type), .telemetry = {}, .build_info = {}};
  }

  // compression: the exporter's; retry intervals are short so that a
  // refused export is sent again quickly.
  static component::ConfigPtr ExporterConfig(const std::string& endpoint, const std::string& compression) {
    // The 60 seconds of retrying equal Eventually's default limit, so the exporter does not give
    // up on a refused request long before the test stops waiting for it.
    otlphttpexporter::Config cfg = otlphttpexporter::NewDefaultConfig();
    cfg.client.endpoint = endpoint;
    cfg.client.compression = configcompression::Type(compression);
    cfg.retry_on_failure.initial_interval = 20ms;
    cfg.retry_on_failure.max_interval = 100ms;
    cfg.retry_on_failure.max_elapsed_time = 60s;
    return component::NewConfig(std::move(cfg));
  }

  // Errors are reported through gtest; check HasFatalFailure after.
  void Build(const std::string& sink) {
    otlpreceiver::Config rc = otlpreceiver::DefaultConfig();
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the real port is
    // known only after Start. GetOrInsertDefault also enables the protocol.
    rc.protocols.grpc.GetOrInsertDefault().net_addr.endpoint = "127.0.0.1:0";
    rc.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = "127.0.0.1:0";
    component::ConfigPtr rcfg = component::NewConfig(std::move(rc));
    batchprocessor::Config bc = batchprocessor::NewDefaultConfig();
    // A batch leaves when it holds 16 items or when 20ms have passed. One logs request has 8
    // records, so it goes out on the timeout unless others join it, and both ways of flushing can
    // occur in a run.
    bc.timeout = cfgmap::Duration(20ms);
    bc.send_batch_size = 16;
    component::ConfigPtr bcfg = component::NewConfig(bc);
    // Two exporter configurations, so that a single pipeline covers both compressions: logs and
    // profiles use gzip, metrics and traces zstd. The first test expects exactly this split.
    component::ConfigPtr gz = ExporterConfig(sink, "gzip");
    component::ConfigPtr zs = ExporterConfig(sink, "zstd");

    auto ef = otlphttpexporter::NewFactory();
    auto bf = batchprocessor::NewFactory();
    auto rf = otlpreceiver::NewFactory();
    const auto eset = Settings(otlphttpexporter::ComponentType());
    const auto bset = Settings(batchprocessor::ComponentType());
    const auto rset = Settings(otlpreceiver::ComponentType());

    // Built from the far end backwards, because each component is given its next consumer at
    // creation: exporters, then batch processors, then receivers. Profiles skip the middle step,
    // so their receiver gets the exporter directly.
    auto el = ef->CreateLogs(bg, eset, gz);
    auto em = ef->CreateMetrics(bg, eset, zs);
    auto et = ef->CreateTraces(bg, eset, zs);
    auto ep = ef->CreateProfiles(bg, eset, gz);
    ASSERT_TRUE(el.ok() && em.ok() && et.ok() && ep.ok());
    auto bl = bf->CreateLogs(bg, bset, bcfg, *el);
    auto bm = bf->CreateMetrics(bg, bset, bcfg, *em);
    auto bt = bf->CreateTraces(bg, bset, bcfg, *et);
    ASSERT_TRUE(bl.ok() && bm.ok() && bt.ok());
    // All four creations get the same rcfg. They have to end up sharing one receiver, because the
    // addresses read below from the first of them are used for every signal.
    auto rl = rf->CreateLogs(bg, rset, rcfg, *bl);
    auto rm = rf->CreateMetrics(bg, rset, rcfg, *bm);
    auto rt = rf->CreateTraces(bg, rset, rcfg, *bt);
    auto rp = rf->CreateProfiles(bg, rset, rcfg, *ep);
    ASSERT_TRUE(rl.ok() && rm.ok() && rt.ok() && rp.ok());
    exporters = {*el, *em, *et, *ep};
    processors = {*bl, *bm, *bt};
    receivers = {*rl, *rm, *rt, *rp};
    // Consumers start before whatever feeds them, so by the time the receiver listens, everything
    // behind it is running. An ASSERT only returns from Build, which is why the caller has to
    // check for a fatal failure before using the addresses.
    for (auto* list : {&exporters, &processors, &receivers}) {
      for (auto& c : *list) ASSERT_FALSE(c->Start(bg, host));
    }
    // The factory returns the sharing wrapper; the bound addresses are known only to the receiver
    // inside it, and only once it has started.
    auto* shared = dynamic_cast<sharedcomponent::Component<otlpreceiver::OtlpReceiver>*>(receivers[0].get());
    ASSERT_NE(shared, nullptr);
    http = "http://" + shared->Unwrap()->HTTPAddr();
    grpc = "127.0.0.1:" + shared->Unwrap()->GRPCAddr().substr(shared->Unwrap()->GRPCAddr().rfind(':') + 1);
  }

  // Receivers first, exporters last: everything accepted is drained.
  void Shutdown() {
    for (auto* list : {&receivers, &processors, &exporters}) {
      for (auto& c : *list) EXPECT_FALSE(c->Shutdown(bg));
    }
    receivers.clear();
    processors.clear();
    exporters.clear();
  }
};

// One signal's expected and received records.
struct SignalCase {
  std::string name;
  std::string path;         // the exporter's (and the receiver's) HTTP path
  std::string grpc_method;  // the receiver's
  std::function<std::unique_ptr<google::protobuf::Message>(const std::string& tag)> make;
  // Appends to `out` and never clears it, so the expected records of several requests can pile up
  // in one list.
  std::function<bool(const std::string& body, std::vector<std::string>& out)> flatten;
  bool json;  // libprotobuf's JSON writes ids in base64, OTLP JSON in hex
};

// Hides the message type M behind two functions, so that the tests can loop over signals. M is
// deduced from `make` and also selects the Flatten overload; a body that does not parse returns
// false and leaves `out` as it was.
template <class M>
SignalCase Case(std::string name, std::string path, std::string method, M (*make)(const std::string&), bool json) {
  return {std::move(name),
          std::move(path),
          std::move(method),
          [make](const std::string& tag) { return std::unique_ptr<google::protobuf::Message>(new M(make(tag))); },
          [](const std::string& body, std::vector<std::string>& out) {
            M m;
            if (!m.ParseFromString(body)) return false;
            Flatten(m, out);
            return true;
          },
          json};
}

// Logs must stay first, because the retry test takes element 0. JSON is sent only for logs and
// metrics, whose test data carries no ids.
std::vector<SignalCase> AllSignals() {
  return {
      Case("logs", "/v1/logs", "/opentelemetry.proto.collector.logs.v1.LogsService/Export", &Logs, true),
      Case("traces", "/v1/traces", "/opentelemetry.proto.collector.trace.v1.TraceService/Export", &Traces, false),
      Case("metrics", "/v1/metrics", "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export", &Metrics, true),
      Case("profiles", "/v1development/profiles",
           "/opentelemetry.proto.collector.profiles.v1development.ProfilesService/Export", &Profiles, false)};
}

// Decodes every accepted body of `path`; false when one does not decode.
bool Received(const OTLPSink& sink, const SignalCase& s, std::vector<std::string>& out,
              std::set<std::string>* encodings = nullptr) {
  // Eventually polls with the same vector, so without this reset each poll would add the same
  // records again and the count would look complete too early.
  out.clear();
  for (const SinkRequest& r : sink.Accepted()) {
    if (r.path != s.path) continue;
    if (encodings != nullptr) encodings->insert(r.content_encoding);
    // A wrong content type counts as a failure just like a broken body. The body is parsed as
    // plain protobuf whatever its encoding was, so this relies on the sink handing it over
    // decompressed.
    if (r.content_type != "application/x-protobuf" || !s.flatten(r.body, out)) return false;
  }
  return true;
}

// Four clients send each signal, and logs and metrics go out once more as JSON. That makes 40 log
// entries (5 requests of 8), 12 spans, 15 metrics and 4 profile requests to find at the sink.
TEST(OTLPEndToEndTest, EverySignalFromEveryClientReachesTheSinkExactlyOnce) {
  OTLPSink sink;
  ASSERT_FALSE(sink.Base().empty());
  Pipeline p;
  p.Build(sink.Base());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto channel = ::grpc::CreateChannel(p.grpc, ::grpc::InsecureChannelCredentials());
  // Calls fail fast by default when the channel cannot connect, so the connection is awaited
  // first, with a limit.
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)));
  ::grpc::GenericStub stub(channel);

  const std::vector<SignalCase> signals = AllSignals();
  std::map<std::string, std::vector<std::string>> want;
  for (const SignalCase& s : signals) {
    SCOPED_TRACE(s.name);
    // Adds the records to the expected list before the request is sent, so a send that fails also
    // shows up later as missing records. Each call needs its own tag, or a duplicate of one
    // client's record could stand in for another's lost one.
    auto send = [&](const std::string& tag) {
      std::unique_ptr<google::protobuf::Message> m = s.make(tag);
      s.flatten(m->SerializeAsString(), want[s.name]);
      return m;
    };
    ::grpc::Status st = GRPCExport(stub, s.grpc_method, send("grpc++")->SerializeAsString());
    EXPECT_TRUE(st.ok()) << st.error_message();
    // The empty answer carries its partial-success field, as python sees.
    EXPECT_EQ(PythonExport(p.grpc, s.name, send("python")->SerializeAsString()), "OK set 0\n");
    // The same port must serve HTTP/1.1 and cleartext HTTP/2.
    for (Proto proto : {Proto::kHTTP1, Proto::kH2C}) {
      auto r = Perform({.url = p.http + s.path,
                        .proto = proto,
                        .method = "POST",
                        .body = send(proto == Proto::kHTTP1 ? "http/1.1" : "h2c")->SerializeAsString(),
                        .has_body = true,
                        .headers = {"Content-Type: application/x-protobuf"}});
      EXPECT_EQ(r.status, 200) << r.body;
    }
    if (s.json) {
      auto r = Perform({.url = p.http + s.path,
                        .method = "POST",
                        .body = JSON(*send("json")),
                        .has_body = true,
                        .headers = {"Content-Type: application/json"}});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "{\"partialSuccess\":{}}");
    }
  }

  // Wait until every record is in, then drain the pipeline, so late
  // duplicates would show as well.
  std::vector<std::string> got;
  // The comparison is >=, not ==: with a duplicate the count could jump past the expected size,
  // and equality would then wait out the whole limit. The exact count is checked after the
  // shutdown.
  for (const SignalCase& s : signals) {
    EXPECT_TRUE(Eventually([&] { return Received(sink, s, got) && got.size() >= want[s.name].size(); }))
        << s.name << ": " << got.size() << " of " << want[s.name].size();
  }
  p.Shutdown();

  for (const SignalCase& s : signals) {
    SCOPED_TRACE(s.name);
    std::set<std::string> encodings;
    // Reads the sink afresh, since the drain may have delivered more than the polling saw.
    ASSERT_TRUE(Received(sink, s, got, &encodings));
    std::vector<std::string>& w = want[s.name];
    // Clients and batches reach the sink in no fixed order, so both lists are sorted. Duplicates
    // stay in, which lets the comparison catch them.
    std::sort(w.begin(), w.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.size(), w.size());
    // Compared inside EXPECT_TRUE so that a failure does not print the serialized records, which
    // are binary.
    EXPECT_TRUE(got == w) << "records differ";
    // Logs and profiles were sent gzip-, traces and metrics zstd-compressed.
    const std::string enc = s.name == "logs" || s.name == "profiles" ? "gzip" : "zstd";
    // Comparing the whole set also fails when only some of a signal's requests used another
    // encoding.
    EXPECT_EQ(encodings, std::set<std::string>{enc});
  }
}

TEST(OTLPEndToEndTest, RefusedExportsAreRetriedWithoutLossOrDuplicates) {
  // The sink refuses the first logs export with 503 and the next with 429
  // and a one-second Retry-After; later ones are accepted.
  std::atomic<int> seen{0};
  // The responder may run on the sink's own threads, hence the atomic counter. fetch_add returns
  // the old value, so n is 0 for the first logs export, 1 for the second, and from 2 on requests
  // are accepted.
  OTLPSink sink({.responder = [&](const SinkRequest& r) {
    if (r.path != "/v1/logs") return SinkReply{};
    const int n = seen.fetch_add(1);
    if (n == 0) return SinkReply{.status = 503};
    if (n == 1) return SinkReply{.status = 429, .headers = {{"Retry-After", "1"}}};
    return SinkReply{};
  }});
  ASSERT_FALSE(sink.Base().empty());
  Pipeline p;
  p.Build(sink.Base());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const SignalCase logs = AllSignals()[0];
  std::vector<std::string> want;
  // Three requests of 8 records make 24 expected entries. The client gets 200 even while the sink
  // refuses, because the batch processor takes the records over before they are exported.
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<google::protobuf::Message> m = logs.make("batch " + std::to_string(i));
    logs.flatten(m->SerializeAsString(), want);
    auto r = Perform({.url = p.http + logs.path,
                      .method = "POST",
                      .body = m->SerializeAsString(),
                      .has_body = true,
                      .headers = {"Content-Type: application/x-protobuf"}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
  std::vector<std::string> got;
  EXPECT_TRUE(Eventually([&] { return Received(sink, logs, got) && got.size() >= want.size(); }));
  p.Shutdown();

  ASSERT_TRUE(Received(sink, logs, got));
  // A resend may overtake or follow later batches, so only the sorted contents are compared, not
  // the order of arrival.
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "records differ";
  // Both refusals were answered and followed by a successful resend.
  EXPECT_GE(seen.load(), 3);
  // Exactly two requests were refused, however the records were batched. If the 24 records went
  // out in two batches, for instance, the sink saw 4 requests and accepted 2; an unneeded resend
  // would be accepted and show as duplicates above.
  EXPECT_EQ(sink.Requests(), sink.Accepted().size() + 2);
}

}  // namespace
}  // namespace quarnel::e2e
