// The export requests, responses and gRPC handlers of the four signals, one
// typed suite for what they share and one for the scope-list migration of
// logs, metrics and traces. The profiles-only behaviour is tested in
// tdata/tprofile/tprofileotlp/export_test.cc.

#include "tdata/otlp/export.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"
#include "tdata/tlog/tlogotlp/export.h"
#include "tdata/tmetric/tmetricotlp/export.h"
#include "tdata/tprofile/tprofileotlp/export.h"
#include "tdata/ttrace/ttraceotlp/export.h"

namespace quarnel::tdata::otlp {
namespace {

namespace pbc = opentelemetry::proto::collector;

// Typed tests drive the export requests, responses and gRPC handlers of each signal through one
// set of test bodies. A description struct per signal maps that signal's package functions and
// libprotobuf messages to common static names, and the bodies reach the code only through those
// names as TypeParam. Data usually goes one way through our codec and the other way through
// libprotobuf or a second record, so encoder and decoder are checked against each other. For the
// handlers, a recording server keeps what Export received and the test reads it after the
// registry's call returns. The scope-list suite derives its descriptions from the first ones and
// adds access to the records, because the deprecated lists cannot be reached through the batch
// views.
std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
using testing::Bytes;

// ------------------------------------------------------------------ per-signal descriptions
//
// Each names the package's types and functions, the libprotobuf messages,
// the JSON keys of the tree (resource list, scope list, item list, an item's
// text field) and one text field per item through which the tests tell items
// apart.

struct LogsExport {
  using Request = tlogotlp::ExportRequest;
  using Response = tlogotlp::ExportResponse;
  using PartialSuccess = tlogotlp::ExportPartialSuccess;
  using Result = tlogotlp::ExportResult;
  using Unimplemented = tlogotlp::UnimplementedGRPCServer;
  using Batch = tlog::Logs;
  using PbRequest = pbc::logs::v1::ExportLogsServiceRequest;
  using PbResponse = pbc::logs::v1::ExportLogsServiceResponse;
  // Written out here instead of being read from the package, so a change of the registered name
  // makes FindService and the "/<service>/Export" calls fail.
  static constexpr const char* kServiceName = "opentelemetry.proto.collector.logs.v1.LogsService";
  // Expected as the metadata of the registered ServiceDesc.
  static constexpr const char* kProtoFile = "opentelemetry/proto/collector/logs/v1/logs_service.proto";
  static constexpr const char* kRejectedKey = "rejectedLogRecords";
  // The order is fixed: the tests use index 0 for the resource list, 1 for the scope list, 2 for
  // the item list and 3 for the item's text.
  static constexpr const char* kKeys[4] = {"resourceLogs", "scopeLogs", "logRecords", "severityText"};

  static Request NewRequest() { return tlogotlp::NewExportRequest(); }
  static Request FromBatch(const Batch& b) { return tlogotlp::NewExportRequestFromLogs(b); }
  static Batch NewBatch() { return tlog::NewLogs(); }
  // The returned batch is a view of the request's own tree, so the tests also fill a request by
  // appending to it.
  static Batch BatchOf(const Request& r) { return r.Logs(); }
  static Response NewResponse() { return tlogotlp::NewExportResponse(); }
  static void Register(GRPCServiceRegistry& reg, std::shared_ptr<tlogotlp::GRPCServer> s) {
    tlogotlp::RegisterGRPCServer(reg, std::move(s));
  }
  static int64_t Rejected(const PartialSuccess& p) { return p.RejectedLogRecords(); }
  static void SetRejected(const PartialSuccess& p, int64_t v) { p.SetRejectedLogRecords(v); }
  static int64_t PbRejected(const PbResponse& r) { return r.partial_success().rejected_log_records(); }

  // Counts items over the whole batch, whichever resource or scope entry holds them.
  static int64_t Count(const Batch& b) { return b.LogRecordCount(); }
  // Every call adds a new resource entry with one scope and one item, so two calls give two
  // resource entries. Pb below instead puts all its items under one scope.
  static void Append(const Batch& b, const std::string& text) {
    b.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().SetSeverityText(text);
  }
  // Reads index 0 at each level, so the batch must hold a first resource, scope and item; callers
  // check the count or append an item beforehand.
  static std::string FirstText(const Batch& b) {
    return std::string(b.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityText());
  }
  static PbRequest Pb(const std::vector<std::string>& texts) {
    PbRequest m;
    // The add_ calls return pointers to messages owned by m, so s needs no cleanup and is valid
    // for as long as m is not destroyed or cleared.
    auto* s = m.add_resource_logs()->add_scope_logs();
    for (const auto& t : texts) s->add_log_records()->set_severity_text(t);
    return m;
  }
  static std::string PbFirstText(const PbRequest& m) {
    return m.resource_logs(0).scope_logs(0).log_records(0).severity_text();
  }
};

// Same shape as the logs description; the item is a span and its name is the text that tells items
// apart.
struct TracesExport {
  using Request = ttraceotlp::ExportRequest;
  using Response = ttraceotlp::ExportResponse;
  using PartialSuccess = ttraceotlp::ExportPartialSuccess;
  using Result = ttraceotlp::ExportResult;
  using Unimplemented = ttraceotlp::UnimplementedGRPCServer;
  using Batch = ttrace::Traces;
  using PbRequest = pbc::trace::v1::ExportTraceServiceRequest;
  using PbResponse = pbc::trace::v1::ExportTraceServiceResponse;
  static constexpr const char* kServiceName = "opentelemetry.proto.collector.trace.v1.TraceService";
  static constexpr const char* kProtoFile = "opentelemetry/proto/collector/trace/v1/trace_service.proto";
  static constexpr const char* kRejectedKey = "rejectedSpans";
  static constexpr const char* kKeys[4] = {"resourceSpans", "scopeSpans", "spans", "name"};

  static Request NewRequest() { return ttraceotlp::NewExportRequest(); }
  static Request FromBatch(const Batch& b) { return ttraceotlp::NewExportRequestFromTraces(b); }
  static Batch NewBatch() { return ttrace::NewTraces(); }
  static Batch BatchOf(const Request& r) { return r.Traces(); }
  static Response NewResponse() { return ttraceotlp::NewExportResponse(); }
  static void Register(GRPCServiceRegistry& reg, std::shared_ptr<ttraceotlp::GRPCServer> s) {
    ttraceotlp::RegisterGRPCServer(reg, std::move(s));
  }
  static int64_t Rejected(const PartialSuccess& p) { return p.RejectedSpans(); }
  static void SetRejected(const PartialSuccess& p, int64_t v) { p.SetRejectedSpans(v); }
  static int64_t PbRejected(const PbResponse& r) { return r.partial_success().rejected_spans(); }

  static int64_t Count(const Batch& b) { return b.SpanCount(); }
  static void Append(const Batch& b, const std::string& text) {
    b.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName(text);
  }
  static std::string FirstText(const Batch& b) {
    return std::string(b.ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name());
  }
  static PbRequest Pb(const std::vector<std::string>& texts) {
    PbRequest m;
    auto* s = m.add_resource_spans()->add_scope_spans();
    for (const auto& t : texts) s->add_spans()->set_name(t);
    return m;
  }
  static std::string PbFirstText(const PbRequest& m) { return m.resource_spans(0).scope_spans(0).spans(0).name(); }
};

// The item here is a metric, while the rejected count of the partial success is in data points.
// The tests only carry the number through, so the difference in unit does not matter to them.
struct MetricsExport {
  using Request = tmetricotlp::ExportRequest;
  using Response = tmetricotlp::ExportResponse;
  using PartialSuccess = tmetricotlp::ExportPartialSuccess;
  using Result = tmetricotlp::ExportResult;
  using Unimplemented = tmetricotlp::UnimplementedGRPCServer;
  using Batch = tmetric::Metrics;
  using PbRequest = pbc::metrics::v1::ExportMetricsServiceRequest;
  using PbResponse = pbc::metrics::v1::ExportMetricsServiceResponse;
  static constexpr const char* kServiceName = "opentelemetry.proto.collector.metrics.v1.MetricsService";
  static constexpr const char* kProtoFile = "opentelemetry/proto/collector/metrics/v1/metrics_service.proto";
  static constexpr const char* kRejectedKey = "rejectedDataPoints";
  static constexpr const char* kKeys[4] = {"resourceMetrics", "scopeMetrics", "metrics", "name"};

  static Request NewRequest() { return tmetricotlp::NewExportRequest(); }
  static Request FromBatch(const Batch& b) { return tmetricotlp::NewExportRequestFromMetrics(b); }
  static Batch NewBatch() { return tmetric::NewMetrics(); }
  static Batch BatchOf(const Request& r) { return r.Metrics(); }
  static Response NewResponse() { return tmetricotlp::NewExportResponse(); }
  static void Register(GRPCServiceRegistry& reg, std::shared_ptr<tmetricotlp::GRPCServer> s) {
    tmetricotlp::RegisterGRPCServer(reg, std::move(s));
  }
  static int64_t Rejected(const PartialSuccess& p) { return p.RejectedDataPoints(); }
  static void SetRejected(const PartialSuccess& p, int64_t v) { p.SetRejectedDataPoints(v); }
  static int64_t PbRejected(const PbResponse& r) { return r.partial_success().rejected_data_points(); }

  // Metrics, not data points: Append adds a metric without any points, so a count of points would
  // stay 0 for the batches built here.
  static int64_t Count(const Batch& b) { return b.MetricCount(); }
  static void Append(const Batch& b, const std::string& text) {
    b.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetName(text);
  }
  static std::string FirstText(const Batch& b) {
    return std::string(b.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0).Name());
  }
  static PbRequest Pb(const std::vector<std::string>& texts) {
    PbRequest m;
    auto* s = m.add_resource_metrics()->add_scope_metrics();
    for (const auto& t : texts) s->add_metrics()->set_name(t);
    return m;
  }
  static std::string PbFirstText(const PbRequest& m) {
    return m.resource_metrics(0).scope_metrics(0).metrics(0).name();
  }
};

// Belongs to the suite for all signals only. The profiles request has no place in the scope-list
// suite, whose first test expects a new request to encode to zero bytes, because its encoder
// always writes the dictionary.
struct ProfilesExport {
  using Request = tprofileotlp::ExportRequest;
  using Response = tprofileotlp::ExportResponse;
  using PartialSuccess = tprofileotlp::ExportPartialSuccess;
  using Result = tprofileotlp::ExportResult;
  using Unimplemented = tprofileotlp::UnimplementedGRPCServer;
  using Batch = tprofile::Profiles;
  using PbRequest = pbc::profiles::v1development::ExportProfilesServiceRequest;
  using PbResponse = pbc::profiles::v1development::ExportProfilesServiceResponse;
  static constexpr const char* kServiceName = "opentelemetry.proto.collector.profiles.v1development.ProfilesService";
  static constexpr const char* kProtoFile =
      "opentelemetry/proto/collector/profiles/v1development/profiles_service.proto";
  static constexpr const char* kRejectedKey = "rejectedProfiles";
  // The payload format string fills the role that the name has for spans and metrics.
  static constexpr const char* kKeys[4] = {"resourceProfiles", "scopeProfiles", "profiles", "originalPayloadFormat"};

  static Request NewRequest() { return tprofileotlp::NewExportRequest(); }
  static Request FromBatch(const Batch& b) { return tprofileotlp::NewExportRequestFromProfiles(b); }
  static Batch NewBatch() { return tprofile::NewProfiles(); }
  static Batch BatchOf(const Request& r) { return r.Profiles(); }
  static Response NewResponse() { return tprofileotlp::NewExportResponse(); }
  static void Register(GRPCServiceRegistry& reg, std::shared_ptr<tprofileotlp::GRPCServer> s) {
    tprofileotlp::RegisterGRPCServer(reg, std::move(s));
  }
  static int64_t Rejected(const PartialSuccess& p) { return p.RejectedProfiles(); }
  static void SetRejected(const PartialSuccess& p, int64_t v) { p.SetRejectedProfiles(v); }
  static int64_t PbRejected(const PbResponse& r) { return r.partial_success().rejected_profiles(); }

  static int64_t Count(const Batch& b) { return b.ProfileCount(); }
  static void Append(const Batch& b, const std::string& text) {
    b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().SetOriginalPayloadFormat(
        text);
  }
  static std::string FirstText(const Batch& b) {
    return std::string(b.ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().At(0).OriginalPayloadFormat());
  }
  static PbRequest Pb(const std::vector<std::string>& texts) {
    PbRequest m;
    auto* s = m.add_resource_profiles()->add_scope_profiles();
    for (const auto& t : texts) s->add_profiles()->set_original_payload_format(t);
    return m;
  }
  static std::string PbFirstText(const PbRequest& m) {
    return m.resource_profiles(0).scope_profiles(0).profiles(0).original_payload_format();
  }
};

// Records what it was given and answers with a partial success.
template <class T>
class RecordingServer : public T::Unimplemented {
 public:
  // The base class already overrides the private marker function that only it can name, so a
  // server needs to supply nothing but Export. The answer's rejected count is the number of items
  // received, which lets a test read from the encoded reply how many items were decoded: two log
  // records in, rejected count 2 out.
  typename T::Result Export(const Context&, const typename T::Request& req) override {
    ++calls;
    typename T::Batch b = T::BatchOf(req);
    count = T::Count(b);
    // The result shows whether the request's State had a single reference. The handler keeps its
    // own TreeRef while Export runs and true is still expected, so copies of a TreeRef do not
    // count here.
    last_ref = req.GetState()->Unref();
    read_only = b.IsReadOnly();
    // An empty message decodes to a batch without a resource entry, and FirstText would then read
    // index 0 of an empty list. In that case first keeps the text of an earlier call.
    if (count > 0) first = T::FirstText(b);
    typename T::Response resp = T::NewResponse();
    T::SetRejected(resp.PartialSuccess(), count);
    resp.PartialSuccess().SetErrorMessage("some dropped");
    return {resp, {}};
  }
  std::atomic<int> calls{0};
  // The starting values of count, last_ref and read_only are the opposite of what a good call
  // leaves, so a check cannot pass when Export never ran; -1 also differs from the 0 of an empty
  // batch.
  int64_t count = -1;
  bool last_ref = false;
  bool read_only = true;
  std::string first;
};

// ------------------------------------------------------------------ all four signals

template <class T>
class ExportSignal : public ::testing::Test {};
using AllSignals = ::testing::Types<LogsExport, TracesExport, MetricsExport, ProfilesExport>;
// GoogleTest puts the returned name in the suite's name in place of the type's index, as in
// ExportSignal/Logs, so failures and filters show the signal.
class SignalNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, LogsExport>) return "Logs";
    if (std::is_same_v<T, TracesExport>) return "Traces";
    if (std::is_same_v<T, MetricsExport>) return "Metrics";
    // Any type not matched above gets this name, so a type added to AllSignals needs its own
    // branch or two suites would share a name.
    return "Profiles";
  }
};
TYPED_TEST_SUITE(ExportSignal, AllSignals, SignalNames);

// One response goes through its empty form, a small partial success and a long message, then
// through move, copy and read-only access. The steps build on each other: resp keeps its rejected
// count of 7 for the long message, and back, filled from JSON, becomes the source of the move.
TYPED_TEST(ExportSignal, ResponseEncodingsAndPartialSuccess) {
  using T = TypeParam;
  typename T::Response resp = T::NewResponse();
  EXPECT_EQ(Str(*resp.MarshalJSON()), R"({"partialSuccess":{}})");
  // The partial-success field is present even when empty: libprotobuf sees
  // it as set.
  const std::vector<uint8_t> empty_pb = *resp.MarshalProto();
  // With an inner size of 0 the encoder writes the tag 0x0A, its length loop writes 0x00 and stops
  // at once, and no content follows.
  EXPECT_EQ(empty_pb, (std::vector<uint8_t>{0x0A, 0x00}));
  {
    typename T::PbResponse msg;
    ASSERT_TRUE(msg.ParseFromArray(empty_pb.data(), static_cast<int>(empty_pb.size())));
    EXPECT_TRUE(msg.has_partial_success());
    EXPECT_EQ(T::PbRejected(msg), 0);
  }

  T::SetRejected(resp.PartialSuccess(), 7);
  resp.PartialSuccess().SetErrorMessage("too old");
  const std::string js = Str(*resp.MarshalJSON());
  // The count is a 64-bit integer, which protobuf's JSON mapping writes as a string, hence "7" in
  // quotes. The doubled braces are fmt's escape for single ones.
  EXPECT_EQ(js, fmt::format(R"({{"partialSuccess":{{"{}":"7","errorMessage":"too old"}}}})", T::kRejectedKey));
  typename T::Response back = T::NewResponse();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that decoding
  // succeeded. The input has an unknown key at the top level and another inside partialSuccess,
  // and both must be skipped without disturbing the known ones.
  ASSERT_FALSE(back.UnmarshalJSON(
      fmt::format(R"({{"x":{{}},"partialSuccess":{{"y":1,"{}":"7","errorMessage":"too old"}}}})", T::kRejectedKey)));
  EXPECT_EQ(T::Rejected(back.PartialSuccess()), 7);
  EXPECT_EQ(back.PartialSuccess().ErrorMessage(), "too old");

  typename T::PbResponse msg;
  std::vector<uint8_t> pb = *resp.MarshalProto();
  ASSERT_TRUE(msg.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(T::PbRejected(msg), 7);
  typename T::Response pback = T::NewResponse();
  ASSERT_FALSE(pback.UnmarshalProto(pb));
  EXPECT_EQ(pback.PartialSuccess().ErrorMessage(), "too old");
  // The full encoding has 13 bytes: tag, length 11, two bytes for the count 7, and nine for the
  // message "too old". Without the last byte the length still says 11 while only 10 bytes follow,
  // which must be an error.
  EXPECT_TRUE(pback.UnmarshalProto(std::vector<uint8_t>(pb.begin(), pb.end() - 1)));

  // A message longer than 127 bytes needs a two-byte length; the bytes equal
  // libprotobuf's own encoding of the same response.
  const std::string long_message(300, 'm');
  // The inner size becomes 305: 2 bytes for the count, 3 for the message's tag and length, and 300
  // for its text. 305 is 2 * 128 + 49, so the length is written as 0xB1 0x02, low seven bits first
  // with the continuation bit set.
  resp.PartialSuccess().SetErrorMessage(long_message);
  pb = *resp.MarshalProto();
  typename T::PbResponse parsed;
  ASSERT_TRUE(parsed.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(parsed.partial_success().error_message(), long_message);
  EXPECT_EQ(T::PbRejected(parsed), 7);
  EXPECT_EQ(Str(pb), parsed.SerializeAsString());

  typename T::Response moved = T::NewResponse();
  // A move leaves the source at its defaults, so back reads 0 afterwards while its view is still
  // usable as the target of the copy below.
  back.MoveTo(moved);
  EXPECT_EQ(T::Rejected(moved.PartialSuccess()), 7);
  EXPECT_EQ(T::Rejected(back.PartialSuccess()), 0);
  // A different text is put in first, so that the check after CopyTo proves that the copy replaced
  // it.
  back.PartialSuccess().SetErrorMessage("other");
  moved.PartialSuccess().CopyTo(back.PartialSuccess());
  EXPECT_EQ(back.PartialSuccess().ErrorMessage(), "too old");

  // Everything that needs to write to moved has to come before this line. From here on its
  // setters, a copy into it and a move out of it must all be refused; the move counts as a write
  // because it empties its source.
  moved.GetState()->MarkReadOnly();
  EXPECT_MISUSE(T::SetRejected(moved.PartialSuccess(), 1), kSharedAccess);
  EXPECT_MISUSE(moved.PartialSuccess().SetErrorMessage("x"), kSharedAccess);
  EXPECT_MISUSE(back.CopyTo(moved), kSharedAccess);
  EXPECT_MISUSE(moved.MoveTo(back), kSharedAccess);
  // Copying out of a read-only response is allowed, since the source is only read and the
  // destination's State is still mutable.
  moved.CopyTo(back);
  EXPECT_EQ(T::Rejected(back.PartialSuccess()), 7);
}

TYPED_TEST(ExportSignal, FormedOverBatchSharesIt) {
  using T = TypeParam;
  typename T::Batch b = T::NewBatch();
  typename T::Request req = T::FromBatch(b);
  EXPECT_EQ(req.GetState(), b.GetState());
  EXPECT_EQ(T::BatchOf(req).GetOrig(), b.GetOrig());

  // Appended after the request was formed, so the request can only encode it if it reads the
  // batch's own record and took no snapshot.
  T::Append(b, "later");
  typename T::PbRequest msg;
  std::vector<uint8_t> pb = *req.MarshalProto();
  ASSERT_TRUE(msg.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(T::PbFirstText(msg), "later");
  EXPECT_NE(Str(*req.MarshalJSON()).find("\"later\""), std::string::npos);
  EXPECT_EQ(T::Count(T::BatchOf(req)), 1);
  EXPECT_TRUE(b.GetState()->Unref());  // forming the request added no reference
}

TYPED_TEST(ExportSignal, JSONSkipsUnknownKeysAtEveryLevel) {
  using T = TypeParam;
  const auto& k = T::kKeys;
  // The request {"R":[{"S":[{"I":[{"N":"k"}]}]}]} with an unknown member at
  // each level in turn.
  const std::vector<std::string> inputs = {
      fmt::format(R"({{"zz":1,"{}":[{{"{}":[{{"{}":[{{"{}":"k"}}]}}]}}]}})", k[0], k[1], k[2], k[3]),
      fmt::format(R"({{"{}":[{{"zz":[1,2],"{}":[{{"{}":[{{"{}":"k"}}]}}]}}]}})", k[0], k[1], k[2], k[3]),
      fmt::format(R"({{"{}":[{{"{}":[{{"zz":{{"a":{{}}}},"{}":[{{"{}":"k"}}]}}]}}]}})", k[0], k[1], k[2], k[3]),
      fmt::format(R"({{"{}":[{{"{}":[{{"{}":[{{"zz":"q","{}":"k"}}]}}]}}]}})", k[0], k[1], k[2], k[3]),
      fmt::format(R"({{"{}":[{{"resource":{{"zz":true}},"{}":[{{"scope":{{"zz":0}},"{}":[{{"{}":"k"}}]}}]}}]}})", k[0],
                  k[1], k[2], k[3]),
      fmt::format(R"({{"{}":[{{"{}":[{{"{}":[{{"{}":"k"}}]}}]}}],"w":null}})", k[0], k[1], k[2], k[3]),
  };
  for (const auto& js : inputs) {
    SCOPED_TRACE(js);
    // A new request for each input, so that FirstText cannot find an item left by an earlier one.
    typename T::Request r = T::NewRequest();
    Error err = r.UnmarshalJSON(js);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(T::FirstText(T::BatchOf(r)), "k");
  }
  // The input ends right after an opening brace, as in {"resourceLogs":{ for logs, and must be
  // reported as an error.
  EXPECT_TRUE(T::NewRequest().UnmarshalJSON(fmt::format(R"({{"{}":{{)", k[0])));

  // JSON round trip.
  typename T::Request src = T::NewRequest();
  // The two appends give two resource entries, so the round trip also covers a list with more than
  // one element.
  T::Append(T::BatchOf(src), "a");
  T::Append(T::BatchOf(src), "b");
  typename T::Request dst = T::NewRequest();
  ASSERT_FALSE(dst.UnmarshalJSON(Str(*src.MarshalJSON())));
  // The trees are compared through their protobuf encodings, which covers every field the encoder
  // writes and not just the item texts.
  EXPECT_EQ(*dst.MarshalProto(), *src.MarshalProto());
}

TYPED_TEST(ExportSignal, UnimplementedAnswersCode12) {
  using T = TypeParam;
  typename T::Unimplemented srv;
  // Called directly first, which shows the invalid response and the error before the gRPC layer
  // turns them into a reply.
  typename T::Result res = srv.Export(Context::Background(), T::NewRequest());
  EXPECT_FALSE(res.response.IsValid());
  EXPECT_EQ(GRPCCodeOf(res.err), kCodeUnimplemented);
  EXPECT_EQ(res.err.Message(), "method Export not implemented");

  GRPCServiceRegistry reg;
  T::Register(reg, std::make_shared<typename T::Unimplemented>());
  // The two empty arguments are the message and the metadata. Zero bytes are a valid encoding of
  // an empty request, so decoding succeeds and the code in the reply comes from Export.
  GRPCReply r = reg.Handle(Context::Background(), fmt::format("/{}/Export", T::kServiceName), {}, {});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.message, "method Export not implemented");
}

TYPED_TEST(ExportSignal, RegisteredHandlerDecodesExportsAndEncodes) {
  using T = TypeParam;
  GRPCServiceRegistry reg;
  // The test keeps its own pointer to the server it registers, so it can read the recorded fields
  // after each call.
  auto srv = std::make_shared<RecordingServer<T>>();
  T::Register(reg, srv);
  const ServiceDesc* desc = reg.FindService(T::kServiceName);
  ASSERT_NE(desc, nullptr);
  ASSERT_EQ(desc->methods.size(), 1u);
  EXPECT_EQ(desc->methods[0].method_name, "Export");
  EXPECT_EQ(desc->metadata, T::kProtoFile);

  const std::string method = fmt::format("/{}/Export", T::kServiceName);
  // Both items sit under one resource and one scope, so the count of 2 expected below is of items
  // and not of resource entries.
  const std::string bytes = T::Pb({"first", "second"}).SerializeAsString();
  // The handler takes its request record from RecordOps, which uses the pool when pooling is on,
  // so the same call must give the same results either way.
  for (bool pooling : {false, true}) {
    ScopedPooling p(pooling);
    GRPCReply r = reg.Handle(Context::Background(), method, Bytes(bytes), {});
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(srv->count, 2);
    EXPECT_EQ(srv->first, "first");
    EXPECT_TRUE(srv->last_ref);  // a batch of its own, one reference
    EXPECT_FALSE(srv->read_only);
    typename T::PbResponse out;
    ASSERT_TRUE(out.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
    EXPECT_EQ(T::PbRejected(out), 2);
    EXPECT_EQ(out.partial_success().error_message(), "some dropped");
  }

  // Undecodable bytes end the call before Export.
  const int before = srv->calls;
  // Without its last byte the message holds fewer bytes than its outermost length announces. The
  // string made by substr lives until the end of this statement, so the span over it stays valid
  // for the whole call.
  GRPCReply bad = reg.Handle(Context::Background(), method, Bytes(bytes.substr(0, bytes.size() - 1)), {});
  EXPECT_EQ(bad.code, kCodeInternal);
  EXPECT_NE(bad.message.find("failed to unmarshal the request: "), std::string::npos) << bad.message;
  EXPECT_TRUE(bad.response.empty());
  EXPECT_EQ(srv->calls, before);
}

TYPED_TEST(ExportSignal, InterceptorSeesFullMethodName) {
  using T = TypeParam;
  GRPCServiceRegistry reg;
  auto srv = std::make_shared<RecordingServer<T>>();
  T::Register(reg, srv);
  std::string seen;
  bool pass = true;
  // Set after the service was registered and still effective, because the handler is passed the
  // interceptor with each call and does not store one. The lambda refers to seen and pass by
  // reference, so changing pass later changes the next call.
  reg.SetUnaryInterceptor([&](const Context& ctx, std::string_view method, const UnaryContinuation& next) {
    seen = std::string(method);
    // Returning without calling next skips Export, and this error becomes the reply. The request
    // has already been decoded by then, as the handler decodes before it runs the interceptor.
    if (!pass) return GRPCStatus(kCodeInvalidArgument, "refused");
    return next(ctx);
  });
  const std::string method = fmt::format("/{}/Export", T::kServiceName);
  GRPCReply r = reg.Handle(Context::Background(), method, {}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(seen, method);
  EXPECT_EQ(srv->calls, 1);
  pass = false;
  r = reg.Handle(Context::Background(), method, {}, {});
  EXPECT_EQ(r.code, kCodeInvalidArgument);
  EXPECT_EQ(r.message, "refused");
  // The count stays at 1 from the first call, which proves that the refused call never reached the
  // server.
  EXPECT_EQ(srv->calls, 1);
}

// ------------------------------------------------------------------ logs, metrics, traces

// The record-level shape of each signal, for requests that carry scope
// entries in the deprecated list (field 1000, which libprotobuf's schema
// lacks, so these are encoded by our codec).
struct LogsScopes : LogsExport {
  using Rec = ExportLogsServiceRequest;
  // JSON key of the deprecated list; it takes the place of kKeys[1] where a test writes its scope
  // entries there.
  static constexpr const char* kDeprecatedKey = "deprecatedScopeLogs";
  // Items are named after their scope and index, so Scope("old", 3) holds old0, old1 and old2 and
  // an item's text tells which scope entry it came from.
  static Box<ScopeLogs> Scope(const std::string& name, int items) {
    auto s = Box<ScopeLogs>::Make(nullptr);
    s->Scope.Name = name;
    for (int i = 0; i < items; ++i) {
      s->LogRecords.push_back(Box<LogRecord>::Make(nullptr));
      s->LogRecords.back()->SeverityText = name + std::to_string(i);
    }
    return s;
  }
  // This and the two accessors below return references into the record, so the tests use them both
  // to fill the lists and to look at them after decoding.
  static auto& Resources(Rec& r) { return r.ResourceLogs; }
  static auto& Current(ResourceLogs& r) { return r.ScopeLogs; }
  static auto& Deprecated(ResourceLogs& r) { return r.DeprecatedScopeLogs; }
  // Reads through the batch views and not the record, so it sees what a user of the batch sees:
  // entries of the current list of the first resource. A deprecated entry shows up here only once
  // it has been migrated.
  static std::string ScopeName(const Batch& b, int64_t j) {
    return std::string(b.ResourceLogs().At(0).ScopeLogs().At(j).Scope().Name());
  }
  static int64_t ScopeCount(const Batch& b) { return b.ResourceLogs().At(0).ScopeLogs().Len(); }
};

// Adds to the traces description what the scope-list tests need, with spans as the items;
// Register, Pb and the rest are inherited.
struct TracesScopes : TracesExport {
  using Rec = ExportTraceServiceRequest;
  static constexpr const char* kDeprecatedKey = "deprecatedScopeSpans";
  static Box<ScopeSpans> Scope(const std::string& name, int items) {
    auto s = Box<ScopeSpans>::Make(nullptr);
    s->Scope.Name = name;
    for (int i = 0; i < items; ++i) {
      s->Spans.push_back(Box<Span>::Make(nullptr));
      s->Spans.back()->Name = name + std::to_string(i);
    }
    return s;
  }
  static auto& Resources(Rec& r) { return r.ResourceSpans; }
  static auto& Current(ResourceSpans& r) { return r.ScopeSpans; }
  static auto& Deprecated(ResourceSpans& r) { return r.DeprecatedScopeSpans; }
  static std::string ScopeName(const Batch& b, int64_t j) {
    return std::string(b.ResourceSpans().At(0).ScopeSpans().At(j).Scope().Name());
  }
  static int64_t ScopeCount(const Batch& b) { return b.ResourceSpans().At(0).ScopeSpans().Len(); }
};

// Adds the same record access for metrics. The items it builds are metrics with a name and no
// data, which is enough for Count and FirstText.
struct MetricsScopes : MetricsExport {
  using Rec = ExportMetricsServiceRequest;
  static constexpr const char* kDeprecatedKey = "deprecatedScopeMetrics";
  static Box<ScopeMetrics> Scope(const std::string& name, int items) {
    auto s = Box<ScopeMetrics>::Make(nullptr);
    s->Scope.Name = name;
    for (int i = 0; i < items; ++i) {
      s->Metrics.push_back(Box<Metric>::Make(nullptr));
      s->Metrics.back()->Name = name + std::to_string(i);
    }
    return s;
  }
  static auto& Resources(Rec& r) { return r.ResourceMetrics; }
  static auto& Current(ResourceMetrics& r) { return r.ScopeMetrics; }
  static auto& Deprecated(ResourceMetrics& r) { return r.DeprecatedScopeMetrics; }
  static std::string ScopeName(const Batch& b, int64_t j) {
    return std::string(b.ResourceMetrics().At(0).ScopeMetrics().At(j).Scope().Name());
  }
  static int64_t ScopeCount(const Batch& b) { return b.ResourceMetrics().At(0).ScopeMetrics().Len(); }
};

using Scopes = std::vector<std::pair<std::string, int>>;

// One resource entry with scope entries (name, items) in the current and
// the deprecated list.
template <class T>
std::vector<uint8_t> EncodeResource(const Scopes& current, const Scopes& deprecated) {
  typename T::Rec rec;
  using Res = typename std::remove_reference_t<decltype(T::Resources(rec))>::value_type::element_type;
  // The resource entry is added even when both lists are empty, so a decoded request always has an
  // index 0 to look at.
  auto& res = T::Resources(rec).emplace_back(Box<Res>::Make(nullptr));
  // Both lists are filled separately and the codec writes both, which is how the tests obtain
  // input with deprecated entries. Encoding alone migrates nothing.
  for (const auto& [n, k] : current) T::Current(*res).push_back(T::Scope(n, k));
  for (const auto& [n, k] : deprecated) T::Deprecated(*res).push_back(T::Scope(n, k));
  return MarshalProto(rec);
}

template <class T>
class ScopeListSignal : public ::testing::Test {};
using ScopeListSignals = ::testing::Types<LogsScopes, TracesScopes, MetricsScopes>;
// SignalNames cannot be reused here: it compares with the base descriptions, and since LogsScopes
// is not the same type as LogsExport, every type of this suite would be named Profiles.
class ScopeListNames {
 public:
  template <class T>
  static std::string GetName(int) {
    if (std::is_same_v<T, LogsScopes>) return "Logs";
    if (std::is_same_v<T, TracesScopes>) return "Traces";
    return "Metrics";
  }
};
TYPED_TEST_SUITE(ScopeListSignal, ScopeListSignals, ScopeListNames);

TYPED_TEST(ScopeListSignal, NewRequestEncodesToNothing) {
  using T = TypeParam;
  typename T::Request req = T::NewRequest();
  // The Result is kept and checked with ok() before its value is read, so that an empty vector is
  // known to be a successful encoding.
  Result<std::vector<uint8_t>> pb = req.MarshalProto();
  ASSERT_TRUE(pb.ok());
  EXPECT_TRUE(pb->empty());
  EXPECT_EQ(T::Count(T::BatchOf(req)), 0);
  EXPECT_FALSE(T::BatchOf(req).IsReadOnly());
  EXPECT_TRUE(req.GetState()->Unref());  // it held exactly one reference
}

// Each case gives the scope entries of one resource and what must be visible after decoding. With
// only deprecated scopes a (2 items) and b (1 item), both move over and 3 items are counted. With
// c (1 item) current and a (4 items) deprecated, c wins and a is dropped, so the count is 1;
// merging the lists would give 5.
TYPED_TEST(ScopeListSignal, UnmarshalProtoMigratesDeprecatedScopeLists) {
  using T = TypeParam;
  struct Case {
    std::string name;
    Scopes current, deprecated;
    std::vector<std::string> want_scopes;
    int64_t want_count;
  };
  const std::vector<Case> cases = {
      {"deprecated only", {}, {{"a", 2}, {"b", 1}}, {"a", "b"}, 3},
      {"both", {{"c", 1}}, {{"a", 4}}, {"c"}, 1},
      {"current only", {{"c", 2}}, {}, {"c"}, 2},
      {"neither", {}, {}, {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    typename T::Request req = T::NewRequest();
    ASSERT_FALSE(req.UnmarshalProto(EncodeResource<T>(tc.current, tc.deprecated)));
    typename T::Batch b = T::BatchOf(req);
    // An ASSERT, because the loop below reads scope entries by index and must not run past a list
    // that came out shorter than expected.
    ASSERT_EQ(T::ScopeCount(b), static_cast<int64_t>(tc.want_scopes.size()));
    for (size_t j = 0; j < tc.want_scopes.size(); ++j) {
      EXPECT_EQ(T::ScopeName(b, static_cast<int64_t>(j)), tc.want_scopes[j]);
    }
    EXPECT_EQ(T::Count(b), tc.want_count);
    const auto& dep = T::Deprecated(*T::Resources(*req.GetOrig())[0]);
    EXPECT_TRUE(dep.empty());
    // Being empty is not enough: the migration swaps the deprecated list with a new vector, so its
    // storage is released whether its entries were moved or dropped.
    EXPECT_EQ(dep.capacity(), 0u);
    // Nothing deprecated is written again.
    EXPECT_EQ(*req.MarshalProto(), EncodeResource<T>(tc.current.empty() ? tc.deprecated : tc.current, {}));
  }

  // The gRPC handler migrates too: deprecated-only entries reach Export.
  GRPCServiceRegistry reg;
  auto srv = std::make_shared<RecordingServer<T>>();
  T::Register(reg, srv);
  // The handler decodes with the codec directly and not through the request's UnmarshalProto, so
  // here the migration has to come from PrepareRequest, which runs before Export. Without it the
  // server would count 0 items.
  GRPCReply r = reg.Handle(Context::Background(), fmt::format("/{}/Export", T::kServiceName),
                           EncodeResource<T>({}, {{"old", 3}}), {});
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(srv->count, 3);
  EXPECT_EQ(srv->first, "old0");
}

TYPED_TEST(ScopeListSignal, UnmarshalProtoAppendsAndStopsAtErrors) {
  using T = TypeParam;
  const std::string bytes = T::Pb({"x"}).SerializeAsString();
  typename T::Request req = T::NewRequest();
  ASSERT_FALSE(req.UnmarshalProto(Bytes(bytes)));
  // Decoding the same bytes again into the same request adds a second resource entry and keeps the
  // first. A caller that wants only the new content has to start from a new request.
  ASSERT_FALSE(req.UnmarshalProto(Bytes(bytes)));
  EXPECT_EQ(T::Resources(*req.GetOrig()).size(), 2u);
  EXPECT_EQ(T::Count(T::BatchOf(req)), 2);

  // A resource entry, then a truncated one holding deprecated scope entries:
  // the error comes back, the first entry stays, and no migration ran.
  std::vector<uint8_t> input = EncodeResource<T>({{"x", 1}}, {});
  std::vector<uint8_t> dep = EncodeResource<T>({}, {{"d", 1}});
  // Encodings of a repeated field can be joined end to end, so this is one message with two
  // resource entries. The second lacks its last byte and therefore ends before its announced
  // length.
  input.insert(input.end(), dep.begin(), dep.end() - 1);
  typename T::Request r2 = T::NewRequest();
  EXPECT_TRUE(r2.UnmarshalProto(input));
  // At least one, not exactly one: whether the broken second entry leaves a partly filled record
  // behind is left open.
  ASSERT_GE(T::Resources(*r2.GetOrig()).size(), 1u);
  EXPECT_EQ(T::ScopeName(T::BatchOf(r2), 0), "x");
}

TYPED_TEST(ScopeListSignal, JSONKeepsDeprecatedLists) {
  using T = TypeParam;
  // For logs this gives
  // {"resourceLogs":[{"deprecatedScopeLogs":[{"logRecords":[{"severityText":"d"}]}]}]}.
  const std::string js = fmt::format(R"({{"{}":[{{"{}":[{{"{}":[{{"{}":"d"}}]}}]}}]}})", T::kKeys[0], T::kDeprecatedKey,
                                     T::kKeys[2], T::kKeys[3]);
  typename T::Request req = T::NewRequest();
  ASSERT_FALSE(req.UnmarshalJSON(js));
  // Unlike protobuf decoding, reading JSON runs no migration, so the batch views, which read the
  // current list, show no scope and no item although one was decoded.
  EXPECT_EQ(T::ScopeCount(T::BatchOf(req)), 0);
  EXPECT_EQ(T::Count(T::BatchOf(req)), 0);
  // The entry was kept and not skipped as an unknown key; it stays in the record's deprecated
  // list.
  EXPECT_EQ(T::Deprecated(*T::Resources(*req.GetOrig())[0]).size(), 1u);
}

}  // namespace
}  // namespace quarnel::tdata::otlp
