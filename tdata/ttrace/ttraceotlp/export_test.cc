// The traces export request, response and gRPC handler.

#include "tdata/ttrace/ttraceotlp/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::ttraceotlp {
namespace {

namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace otlp = tdata::otlp;

std::string Str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
// The span points into s without copying, so s must outlive it. The tests pass named strings such
// as bytes and broken, which live on past the call that reads them.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Names each span after its scope plus its index: Scope("old", 3) yields old0, old1 and old2, and
// the gRPC test relies on that when it expects old0 first.
std::unique_ptr<tdata::ScopeSpans> Scope(const std::string& name, int records) {
  auto sl = std::make_unique<tdata::ScopeSpans>();
  sl->Scope.Name = name;
  for (int i = 0; i < records; ++i) {
    sl->Spans.push_back(std::make_unique<tdata::Span>());
    sl->Spans.back()->Name = name + std::to_string(i);
  }
  return sl;
}

// One resource entry with scope entries (name, records) in the current and the
// deprecated field, encoded by our codec (libprotobuf's schema lacks field 1000).
std::vector<uint8_t> EncodeResource(const std::vector<std::pair<std::string, int>>& current,
                                    const std::vector<std::pair<std::string, int>>& deprecated) {
  tdata::ExportTraceServiceRequest rec;
  auto rl = std::make_unique<tdata::ResourceSpans>();
  for (const auto& [n, k] : current) rl->ScopeSpans.push_back(Scope(n, k));
  for (const auto& [n, k] : deprecated) rl->DeprecatedScopeSpans.push_back(Scope(n, k));
  rec.ResourceSpans.push_back(std::move(rl));
  return otlp::MarshalProto(rec);
}

TEST(TracesExportRequest, NewRequestEncodesToNothing) {
  ExportRequest req = NewExportRequest();
  Result<std::vector<uint8_t>> pb = req.MarshalProto();
  ASSERT_TRUE(pb.ok());
  EXPECT_TRUE(pb->empty());
  EXPECT_EQ(req.Traces().SpanCount(), 0);
  EXPECT_FALSE(req.Traces().IsReadOnly());
  EXPECT_TRUE(req.getState()->Unref());  // it held exactly one reference
}

// One row of the migration table. The pairs are (scope name, span count); want_scopes is in list
// order, and want_count totals the spans left in the current lists.
struct MigrationCase {
  std::string name;
  std::vector<std::pair<std::string, int>> current, deprecated;
  std::vector<std::string> want_scopes;
  int64_t want_count;
};

// The row "both" shows that the lists are not merged: c with 1 span stays and a with 4 is dropped,
// so the count is 1, not 5. In "neither" the resource entry itself is still encoded, so At(0)
// stays valid.
TEST(TracesExportRequest, UnmarshalProtoMigratesDeprecatedScopeLists) {
  const std::vector<MigrationCase> cases = {
      {"deprecated only", {}, {{"a", 2}, {"b", 1}}, {"a", "b"}, 3},
      {"both", {{"c", 1}}, {{"a", 4}}, {"c"}, 1},
      {"current only", {{"c", 2}}, {}, {"c"}, 2},
      {"neither", {}, {}, {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ExportRequest req = NewExportRequest();
    ASSERT_FALSE(req.UnmarshalProto(EncodeResource(tc.current, tc.deprecated)));
    auto sls = req.Traces().ResourceSpans().At(0).ScopeSpans();
    // Fatal on a mismatch, because the loop below indexes up to want_scopes.size().
    ASSERT_EQ(sls.Len(), static_cast<int64_t>(tc.want_scopes.size()));
    for (size_t i = 0; i < tc.want_scopes.size(); ++i) {
      EXPECT_EQ(sls.At(static_cast<int64_t>(i)).Scope().Name(), tc.want_scopes[i]);
    }
    EXPECT_EQ(req.Traces().SpanCount(), tc.want_count);
    const auto& dep = req.getOrig()->ResourceSpans[0]->DeprecatedScopeSpans;
    EXPECT_TRUE(dep.empty());
    // A vector that was merely cleared would keep its capacity, so zero shows that the storage
    // went too.
    EXPECT_EQ(dep.capacity(), 0u);
    // Nothing deprecated is written again.
    EXPECT_EQ(*req.MarshalProto(), EncodeResource(tc.current.empty() ? tc.deprecated : tc.current, {}));
  }
}

TEST(TracesExportRequest, UnmarshalProtoAppendsAndStopsAtErrors) {
  coltrace::ExportTraceServiceRequest msg;
  msg.add_resource_spans()->set_schema_url("s1");
  const std::string bytes = msg.SerializeAsString();
  ExportRequest req = NewExportRequest();
  ASSERT_FALSE(req.UnmarshalProto(Bytes(bytes)));
  // The same bytes decoded again into one request add up: Len goes from 1 to 2, with the second
  // copy at index 1.
  ASSERT_FALSE(req.UnmarshalProto(Bytes(bytes)));
  ASSERT_EQ(req.Traces().ResourceSpans().Len(), 2);
  EXPECT_EQ(req.Traces().ResourceSpans().At(1).SchemaUrl(), "s1");

  // A resource entry, then a truncated one holding deprecated scope entries:
  // the error comes back, the first entry stays, and no migration ran.
  std::vector<uint8_t> good = EncodeResource({{"x", 1}}, {});
  std::vector<uint8_t> dep = EncodeResource({}, {{"d", 1}});
  std::vector<uint8_t> input = good;
  // Joined protobuf messages read as one, with their repeated fields in sequence, so this is two
  // resource entries. Leaving out the last byte makes the second entry's length prefix promise one
  // byte more than remains.
  input.insert(input.end(), dep.begin(), dep.end() - 1);
  ExportRequest r2 = NewExportRequest();
  EXPECT_TRUE(r2.UnmarshalProto(input));
  // The bound is "at least 1" because the test leaves open whether a partly decoded second entry
  // stays in the list.
  ASSERT_GE(r2.getOrig()->ResourceSpans.size(), 1u);
  EXPECT_EQ(r2.Traces().ResourceSpans().At(0).ScopeSpans().At(0).Scope().Name(), "x");
}

TEST(TracesExportRequest, JSONKeepsDeprecatedListsAndSkipsUnknownKeys) {
  const std::string dep = R"({"resourceSpans":[{"deprecatedScopeSpans":[{"spans":[{"name":"d"}]}]}]})";
  ExportRequest req = NewExportRequest();
  ASSERT_FALSE(req.UnmarshalJSON(dep));
  // SpanCount looks at the current scope lists, so span d in the deprecated list is not counted,
  // although getOrig shows that it was read and kept.
  EXPECT_EQ(req.Traces().ResourceSpans().At(0).ScopeSpans().Len(), 0);
  EXPECT_EQ(req.Traces().SpanCount(), 0);
  ASSERT_EQ(req.getOrig()->ResourceSpans[0]->DeprecatedScopeSpans.size(), 1u);

  // The unknown key zz appears in the request, resource entry, scope entry, span, resource and
  // scope, with values of different JSON types. It precedes the span name each time, so the reader
  // must step over the whole value to reach k.
  const std::vector<std::string> unknown = {
      R"({"zz":1,"resourceSpans":[{"scopeSpans":[{"spans":[{"name":"k"}]}]}]})",
      R"({"resourceSpans":[{"zz":[1,2],"scopeSpans":[{"spans":[{"name":"k"}]}]}]})",
      R"({"resourceSpans":[{"scopeSpans":[{"zz":{"a":{}},"spans":[{"name":"k"}]}]}]})",
      R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"zz":"q","name":"k"}]}]}]})",
      R"({"resourceSpans":[{"resource":{"zz":true},"scopeSpans":[{"scope":{"zz":0},"spans":[{"name":"k"}]}]}]})",
  };
  for (const auto& js : unknown) {
    SCOPED_TRACE(js);
    ExportRequest r = NewExportRequest();
    Error err = r.UnmarshalJSON(js);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Traces().ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name(), "k");
  }
  EXPECT_TRUE(NewExportRequest().UnmarshalJSON(R"({"resourceSpans":{)"));

  // JSON round trip.
  ExportRequest src = NewExportRequest();
  ASSERT_FALSE(src.UnmarshalProto(EncodeResource({{"s", 2}}, {})));
  ExportRequest dst = NewExportRequest();
  ASSERT_FALSE(dst.UnmarshalJSON(Str(*src.MarshalJSON())));
  EXPECT_EQ(*dst.MarshalProto(), *src.MarshalProto());
}

TEST(TracesExportRequest, FormedOverBatchSharesIt) {
  ttrace::Traces ld = ttrace::NewTraces();
  ExportRequest req = NewExportRequestFromTraces(ld);
  EXPECT_EQ(req.getState(), ld.getState());
  EXPECT_EQ(req.Traces().getOrig(), ld.getOrig());
  EXPECT_TRUE(req.MarshalProto()->empty());

  // The edit goes through the batch after the request was formed and encoded once. The checks
  // below would fail if the request held a copy or reused its earlier, empty encoding.
  ld.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("later");
  coltrace::ExportTraceServiceRequest msg;
  std::vector<uint8_t> pb = *req.MarshalProto();
  ASSERT_TRUE(msg.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(msg.resource_spans(0).scope_spans(0).spans(0).name(), "later");
  EXPECT_NE(Str(*req.MarshalJSON()).find("later"), std::string::npos);
  EXPECT_EQ(req.Traces().SpanCount(), 1);
  EXPECT_TRUE(ld.getState()->Unref());  // forming the request added no reference
}

TEST(TracesExportResponse, JSONAndPartialSuccess) {
  ExportResponse resp = NewExportResponse();
  // JSON writes the partialSuccess object even when nothing is set in it, whereas the protobuf
  // form of the same response is zero bytes.
  EXPECT_EQ(Str(*resp.MarshalJSON()), R"({"partialSuccess":{}})");
  EXPECT_TRUE(resp.MarshalProto()->empty());

  // PartialSuccess() returns a view that writes to the response's own record, so two separate
  // calls fill two fields of one message.
  resp.PartialSuccess().SetRejectedSpans(7);
  resp.PartialSuccess().SetErrorMessage("too old");
  const std::string js = Str(*resp.MarshalJSON());
  EXPECT_NE(js.find("\"rejectedSpans\""), std::string::npos);
  EXPECT_NE(js.find("\"errorMessage\":\"too old\""), std::string::npos);
  ExportResponse back = NewExportResponse();
  // The protobuf JSON mapping writes 64-bit integers as strings, hence the quoted 7. The unknown
  // keys x and y test skipping at both levels.
  ASSERT_FALSE(back.UnmarshalJSON(R"({"x":{},"partialSuccess":{"y":1,"rejectedSpans":"7","errorMessage":"too old"}})"));
  EXPECT_EQ(back.PartialSuccess().RejectedSpans(), 7);
  EXPECT_EQ(back.PartialSuccess().ErrorMessage(), "too old");

  coltrace::ExportTraceServiceResponse msg;
  std::vector<uint8_t> pb = *resp.MarshalProto();
  ASSERT_TRUE(msg.ParseFromArray(pb.data(), static_cast<int>(pb.size())));
  EXPECT_EQ(msg.partial_success().rejected_spans(), 7);
  ExportResponse pback = NewExportResponse();
  ASSERT_FALSE(pback.UnmarshalProto(pb));
  EXPECT_EQ(pback.PartialSuccess().ErrorMessage(), "too old");

  ExportResponse moved = NewExportResponse();
  // MoveTo resets its source, so back drops from 7 to 0. That makes the later CopyTo check
  // meaningful: the 7 found in back at the end must have come from moved.
  back.MoveTo(moved);
  EXPECT_EQ(moved.PartialSuccess().RejectedSpans(), 7);
  EXPECT_EQ(back.PartialSuccess().RejectedSpans(), 0);

  // From here moved refuses writes, both through its setters and as the target of a copy, but it
  // can still be the source of one.
  moved.getState()->MarkReadOnly();
  EXPECT_MISUSE(moved.PartialSuccess().SetRejectedSpans(1), tdata::kSharedAccess);
  EXPECT_MISUSE(moved.PartialSuccess().SetErrorMessage("x"), tdata::kSharedAccess);
  EXPECT_MISUSE(back.CopyTo(moved), tdata::kSharedAccess);
  moved.CopyTo(back);
  EXPECT_EQ(back.PartialSuccess().RejectedSpans(), 7);
}

TEST(TracesGRPCServer, UnimplementedAnswersCode12) {
  UnimplementedGRPCServer srv;
  ExportResult res = srv.Export(Context::Background(), NewExportRequest());
  EXPECT_FALSE(res.response.IsValid());
  EXPECT_EQ(otlp::GRPCCodeOf(res.err), otlp::kCodeUnimplemented);
  EXPECT_EQ(res.err.Message(), "method Export not implemented");

  otlp::GRPCServiceRegistry reg;
  RegisterGRPCServer(reg, std::make_shared<UnimplementedGRPCServer>());
  // Empty request bytes decode to an empty request, so the call gets as far as Export, whose error
  // supplies the reply's code and message.
  otlp::GRPCReply r = reg.Handle(Context::Background(), kExportMethod, {}, {});
  EXPECT_EQ(r.code, 12);
  EXPECT_EQ(r.message, "method Export not implemented");
}

// Records what it was given and answers with a partial success.
class RecordingServer : public UnimplementedGRPCServer {
 public:
  // Stores what it sees in members that the test reads after Handle returns. The rejected count
  // echoes the number of spans received, so 2 spans in give 2 in the reply, and the empty error in
  // the result leads to code 0.
  ExportResult Export(const Context&, const ExportRequest& req) override {
    ++calls;
    count = req.Traces().SpanCount();
    last_ref = req.getState()->Unref();
    read_only = req.Traces().IsReadOnly();
    // An empty request has no resource entry, so At(0) must not be reached. The interceptor test
    // sends such a request.
    if (count > 0) first = std::string(req.Traces().ResourceSpans().At(0).ScopeSpans().At(0).Spans().At(0).Name());
    ExportResponse resp = NewExportResponse();
    resp.PartialSuccess().SetRejectedSpans(count);
    resp.PartialSuccess().SetErrorMessage("some dropped");
    return {resp, {}};
  }
  std::atomic<int> calls{0};
  // These three start at the opposite of what the handler test expects, so they cannot pass before
  // Export has run.
  int64_t count = -1;
  bool last_ref = false;
  bool read_only = true;
  std::string first;
};

TEST(TracesGRPCServer, RegisteredHandlerDecodesExportsAndEncodes) {
  otlp::GRPCServiceRegistry reg;
  auto srv = std::make_shared<RecordingServer>();
  RegisterGRPCServer(reg, srv);
  // The service name is spelled out here instead of using kServiceName, so a change to the
  // constant would be noticed.
  const otlp::ServiceDesc* desc = reg.FindService("opentelemetry.proto.collector.trace.v1.TraceService");
  ASSERT_NE(desc, nullptr);
  ASSERT_EQ(desc->methods.size(), 1u);
  EXPECT_EQ(desc->methods[0].method_name, "Export");
  EXPECT_EQ(desc->metadata, "opentelemetry/proto/collector/trace/v1/trace_service.proto");

  coltrace::ExportTraceServiceRequest msg;
  auto* sl = msg.add_resource_spans()->add_scope_spans();
  sl->add_spans()->set_name("first");
  sl->add_spans()->set_name("second");
  const std::string bytes = msg.SerializeAsString();

  // Both rounds share one server and one input. Whether or not records are pooled, the handler
  // must receive a mutable request whose state has a single reference.
  for (bool pooling : {false, true}) {
    tdata::ScopedPooling p(pooling);
    otlp::GRPCReply r =
        reg.Handle(Context::Background(), "/opentelemetry.proto.collector.trace.v1.TraceService/Export", Bytes(bytes), {});
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(srv->count, 2);
    EXPECT_EQ(srv->first, "first");
    EXPECT_TRUE(srv->last_ref);
    EXPECT_FALSE(srv->read_only);
    coltrace::ExportTraceServiceResponse out;
    ASSERT_TRUE(out.ParseFromArray(r.response.data(), static_cast<int>(r.response.size())));
    EXPECT_EQ(out.partial_success().rejected_spans(), 2);
    EXPECT_EQ(out.partial_success().error_message(), "some dropped");
  }

  // Deprecated-only scope entries reach Export migrated.
  otlp::GRPCReply r = reg.Handle(Context::Background(), kExportMethod, EncodeResource({}, {{"old", 3}}), {});
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(srv->count, 3);
  EXPECT_EQ(srv->first, "old0");

  // Undecodable bytes end the call before Export.
  const int before = srv->calls;
  // Without its last byte the message is shorter than its length prefixes say, so decoding fails.
  // The unchanged call count below shows that Export was not entered.
  std::string broken = bytes.substr(0, bytes.size() - 1);
  otlp::GRPCReply bad = reg.Handle(Context::Background(), kExportMethod, Bytes(broken), {});
  EXPECT_EQ(bad.code, otlp::kCodeInternal);
  EXPECT_FALSE(bad.message.empty());
  EXPECT_TRUE(bad.response.empty());
  EXPECT_EQ(srv->calls, before);
}

TEST(TracesGRPCServer, InterceptorSeesFullMethodName) {
  otlp::GRPCServiceRegistry reg;
  auto srv = std::make_shared<RecordingServer>();
  RegisterGRPCServer(reg, srv);
  std::string seen;
  // The interceptor captures this by reference, so one registration serves both halves: it first
  // forwards the call, then refuses it once pass is false.
  bool pass = true;
  reg.SetUnaryInterceptor([&](const Context& ctx, std::string_view method, const otlp::UnaryContinuation& next) {
    seen = std::string(method);
    if (!pass) return otlp::GRPCStatus(otlp::kCodeInvalidArgument, "refused");
    return next(ctx);
  });
  otlp::GRPCReply r = reg.Handle(Context::Background(), kExportMethod, {}, {});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(seen, "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
  EXPECT_EQ(srv->calls, 1);
  pass = false;
  r = reg.Handle(Context::Background(), kExportMethod, {}, {});
  EXPECT_EQ(r.code, otlp::kCodeInvalidArgument);
  EXPECT_EQ(r.message, "refused");
  // Still 1 after the second call: an interceptor that returns without calling next keeps the
  // request from Export.
  EXPECT_EQ(srv->calls, 1);
}


}  // namespace
}  // namespace quarnel::ttraceotlp
