// The agent's own spans sent to a loopback sink that decodes them with
// libprotobuf.
#include "service/conftelemetry/spans.h"

#include <gtest/gtest.h>

#include <set>

#include "component/config.h"
#include "component/telemetry/propagation.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "service/conftelemetry/conftelemetry.h"
#include "service/conftelemetry/yamlconfig_test.h"
#include "service/internal/testutil/otlpsink.h"

namespace quarnel::service::conftelemetry {
namespace {

namespace coltrace = opentelemetry::proto::collector::trace::v1;
namespace pbtrace = opentelemetry::proto::trace::v1;
using SpanSink = testutil::OTLPSink<coltrace::ExportTraceServiceRequest>;

// Identifies the agent as "quarnel-agent" 1.2.3 and derives the resource from that through
// CreateResource with an empty configuration. The first test expects the command to come back as
// `service.name`. A failure is recorded with EXPECT, since ASSERT cannot return from a function
// with a result, and the resource then stays as constructed.
selftelemetry::TracerSettings TestTracerSettings() {
  selftelemetry::TracerSettings set;
  set.build_info = {.command = "quarnel-agent", .description = "d", .version = "1.2.3"};
  auto r = CreateResource(Context::Background(), {.build_info = set.build_info}, ConfigFrom("{}"));
  EXPECT_TRUE(r.ok());
  if (r.ok()) set.resource = std::move(r->resource);
  return set;
}

// `processors` is the inside of a YAML flow list, so one string can hold several processors
// separated by commas. Building the provider also settles which propagator GetTextMapPropagator
// returns, so tests that extract or inject through it call this first. No sampler is given, so the
// default one applies.
Result<std::shared_ptr<selftelemetry::TracerProvider>> TracerFrom(const std::string& processors) {
  return CreateTracerProvider(
      Context::Background(), TestTracerSettings(),
      ConfigFrom("traces: {level: basic, propagators: [tracecontext], processors: [" + processors + "]}"));
}

// Flattens the requests in the order received, then by resource and by scope. Tests index the
// result and so depend on that order. A request that did not decode fails the test, but the walk
// goes on.
std::vector<pbtrace::Span> Spans(const std::vector<SpanSink::Received>& reqs) {
  std::vector<pbtrace::Span> out;
  for (const auto& r : reqs) {
    EXPECT_TRUE(r.decoded);
    for (const auto& rs : r.request.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& s : ss.spans()) out.push_back(s);
      }
    }
  }
  return out;
}

TEST(Spans, BatchedSpansCarryIDsAttributesErrorsAndTheResource) {
  SpanSink sink;
  // In these format strings a doubled brace stands for one literal YAML brace, and only the bare
  // `{}` takes the port.
  auto tp = TracerFrom(
      fmt::format("{{batch: {{schedule_delay: 100, exporter: {{otlp: {{endpoint: http://127.0.0.1:{}, protocol: "
                  "http/protobuf}}}}}}}}",
                  sink.Port()));
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  auto tracer = (*tp)->GetTracer("quarnel/test", {.version = "0.1", .schema_url = "", .attributes = {}});
  telemetry::Span ok = tracer->Start(Context::Background(), "send");
  ASSERT_TRUE(ok.IsRecording());
  ok.SetAttributes({{"items", int64_t{3}}, {"target", std::string("a")}});
  ok.SetAttributes({{"target", std::string("b")}});  // the later value wins
  // Found again through the context it was made current in.
  telemetry::SpanFromContext(telemetry::ContextWithSpan(Context::Background(), ok)).AddEvent("Enqueued item.");
  ok.End();
  ok.AddEvent("after the end");  // dropped
  ok.End();                      // once only
  telemetry::Span failed = tracer->Start(Context::Background(), "retry");
  failed.RecordError(Error::New("connection refused"));
  failed.SetError("gave up");
  failed.End();

  // Waits for the first request only, which may hold just one of the two spans.
  ASSERT_TRUE(sink.WaitFor(1));
  // Both may come in one request or two, each within the schedule delay.
  std::vector<pbtrace::Span> spans;
  // The limit only keeps a lost span from hanging the test: the loop ends as soon as two spans are
  // in, and the size check after it reports a timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((spans = Spans(sink.Requests())).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(spans.size(), 2u);
  // Held by value because `rs` below refers into it.
  const auto first = sink.Requests().front();
  // The configured endpoint has no path, so the exporter supplied this one. An endpoint with a
  // path keeps its own, as "/simple" does in the next test.
  EXPECT_EQ(first.target, "/v1/traces");
  const auto& rs = first.request.resource_spans(0);
  // Stays false when the attribute is missing, so the one check after the loop covers both a
  // missing and a wrong name.
  bool has_name = false;
  for (const auto& kv : rs.resource().attributes()) {
    if (kv.key() == "service.name") has_name = kv.value().string_value() == "quarnel-agent";
  }
  EXPECT_TRUE(has_name);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "quarnel/test");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "0.1");

  std::set<std::string> span_ids;
  for (const auto& s : spans) {
    EXPECT_EQ(s.trace_id().size(), 16u);
    // An all-zero trace ID has the right size but is invalid, so the size check alone would not
    // do.
    EXPECT_NE(s.trace_id(), std::string(16, '\0'));
    EXPECT_EQ(s.span_id().size(), 8u);
    span_ids.insert(s.span_id());
    EXPECT_LE(s.start_time_unix_nano(), s.end_time_unix_nano());
    EXPECT_GT(s.start_time_unix_nano(), 0u);
    if (s.name() == "send") {
      // Three values were set under two keys: the second "target" replaced the first in place and
      // kept its position after "items". Asserted rather than expected, because the lines below
      // index the list.
      ASSERT_EQ(s.attributes_size(), 2);
      EXPECT_EQ(s.attributes(0).key(), "items");
      EXPECT_EQ(s.attributes(0).value().int_value(), 3);
      EXPECT_EQ(s.attributes(1).value().string_value(), "b");
      // Two events were added, but the second came after End and must not appear.
      ASSERT_EQ(s.events_size(), 1);
      EXPECT_EQ(s.events(0).name(), "Enqueued item.");
      EXPECT_EQ(s.events(0).attributes_size(), 0);
      EXPECT_GT(s.events(0).time_unix_nano(), 0u);
      EXPECT_EQ(s.status().code(), pbtrace::Status::STATUS_CODE_UNSET);
    } else {
      EXPECT_EQ(s.name(), "retry");
      // RecordError and SetError leave separate traces: the first gives the "exception" event with
      // the error's text, the second the status and its message. Neither text appears in place of
      // the other.
      ASSERT_EQ(s.events_size(), 1);
      EXPECT_EQ(s.events(0).name(), "exception");
      EXPECT_EQ(s.events(0).attributes(0).key(), "exception.message");
      EXPECT_EQ(s.events(0).attributes(0).value().string_value(), "connection refused");
      EXPECT_EQ(s.status().code(), pbtrace::Status::STATUS_CODE_ERROR);
      EXPECT_EQ(s.status().message(), "gave up");
    }
  }
  // Two copies of one span would also make two entries in `spans`, but would leave a single ID
  // here.
  EXPECT_EQ(span_ids.size(), 2u);
  EXPECT_EQ(telemetry::GetTextMapPropagator()->Fields(), (std::vector<std::string>{"traceparent", "tracestate"}));
  // Shutdown returns an Error that tests true when set, so false means success.
  EXPECT_FALSE((*tp)->Shutdown(Context::Background()));
}

TEST(Spans, SimpleSendsAtEndAndShutdownFlushesTheBatch) {
  SpanSink simple_sink, batch_sink;
  // The batch delay is 3600000 ms, one hour, so whatever reaches batch_sink during the test was
  // sent by Shutdown and not by the timer.
  auto tp = TracerFrom(
      fmt::format("{{simple: {{exporter: {{otlp: {{endpoint: http://127.0.0.1:{}/simple}}}}}}}}, "
                  "{{batch: {{schedule_delay: 3600000, exporter: {{otlp: {{endpoint: http://127.0.0.1:{}}}}}}}}}",
                  simple_sink.Port(), batch_sink.Port()));
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  auto tracer = (*tp)->GetTracer("quarnel/test", {});
  for (int i = 0; i < 3; ++i) tracer->Start(Context::Background(), "s" + std::to_string(i)).End();
  // The simple processor has sent each span before End returned.
  ASSERT_EQ(simple_sink.Requests().size(), 3u);
  EXPECT_EQ(simple_sink.Requests()[0].target, "/simple");
  EXPECT_EQ(Spans(simple_sink.Requests())[2].name(), "s2");
  EXPECT_TRUE(batch_sink.Requests().empty());  // waits for its delay

  ASSERT_FALSE((*tp)->Shutdown(Context::Background()));
  // Counts spans and not requests, so it holds however the flush divides them.
  EXPECT_EQ(Spans(batch_sink.Requests()).size(), 3u);
  // The tracer was obtained before Shutdown, yet the spans it starts afterwards no longer record.
  EXPECT_FALSE(tracer->Start(Context::Background(), "late").IsRecording());
  EXPECT_FALSE((*tp)->Shutdown(Context::Background()));  // once only
}

// Lowercase with two digits per byte, the form traceparent uses, so a byte of 0x0a gives "0a" and
// an 8-byte span ID gives 16 digits. Reading the bytes as unsigned keeps those from 0x80 up from
// turning negative.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A traceparent extracted by the installed propagator is the parent of the
// first span; a span started under that span's context is its child.
TEST(Spans, ParentsFromTheContextAndFromAnExtractedTraceparent) {
  SpanSink sink;
  auto tp = TracerFrom(
      fmt::format("{{simple: {{exporter: {{otlp: {{endpoint: http://127.0.0.1:{}}}}}}}}}", sink.Port()));
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  auto tracer = (*tp)->GetTracer("quarnel/test", {});
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", parent = "00f067aa0ba902b7";
  // Must follow TracerFrom, whose `propagators` setting makes this the tracecontext propagator.
  const Context remote = telemetry::GetTextMapPropagator()->Extract(
      Context::Background(),
      telemetry::MapCarrier{{"traceparent", "00-" + trace + "-" + parent + "-01"}, {"tracestate", "k=v"}});

  telemetry::Span server = tracer->Start(remote, "server");
  // `inner` still derives from `remote`, but its current span is now `server`, so a span started
  // under it gets `server` as its parent and not the extracted one.
  const Context inner = telemetry::ContextWithSpan(remote, server);
  telemetry::Span child = tracer->Start(inner, "child");
  telemetry::Span root = tracer->Start(Context::Background(), "root");
  EXPECT_EQ(child.Identity().trace_id, server.Identity().trace_id);
  EXPECT_FALSE(child.Identity().remote);
  // The simple processor sends each span at its End, so this order fixes the order in the sink:
  // child, server, root. The indexes used below rest on it.
  child.End();
  server.End();
  root.End();

  // What a client would send on from inside the server span.
  telemetry::MapCarrier out;
  telemetry::GetTextMapPropagator()->Inject(inner, out);
  ASSERT_TRUE(out.Get("traceparent"));
  // A traceparent is "00-" (3 characters), 32 digits of trace ID and "-", which makes 36. The span
  // ID therefore starts at offset 36 and is 16 digits long.
  EXPECT_EQ(out.Get("traceparent")->substr(0, 36), "00-" + trace + "-");
  EXPECT_NE(out.Get("traceparent")->substr(36, 16), parent);  // the server span's own ID
  EXPECT_EQ(out.Get("tracestate"), "k=v");

  const std::vector<pbtrace::Span> spans = Spans(sink.Requests());
  // Has to stop the test on a mismatch, since the references below index all three spans.
  ASSERT_EQ(spans.size(), 3u);
  const pbtrace::Span &c = spans[0], &srv = spans[1], &r = spans[2];
  EXPECT_EQ(srv.name(), "server");
  EXPECT_EQ(Hex(srv.trace_id()), trace);
  EXPECT_EQ(Hex(srv.parent_span_id()), parent);
  EXPECT_EQ(srv.trace_state(), "k=v");
  // 0x301 is 0x001 for sampled, 0x100 for "it is known whether the parent is remote" and 0x200 for
  // "it is remote". The child's 0x101 below lacks only the 0x200.
  EXPECT_EQ(srv.flags(), 0x301u);  // sampled, parent known to be remote
  EXPECT_EQ(Hex(srv.span_id()), out.Get("traceparent")->substr(36, 16));
  EXPECT_EQ(c.name(), "child");
  EXPECT_EQ(c.trace_id(), srv.trace_id());
  EXPECT_EQ(c.parent_span_id(), srv.span_id());
  EXPECT_EQ(c.trace_state(), "k=v");
  EXPECT_EQ(c.flags(), 0x101u);  // parent not remote
  EXPECT_EQ(r.name(), "root");
  EXPECT_NE(r.trace_id(), srv.trace_id());
  // A root span leaves the field empty instead of sending eight zero bytes.
  EXPECT_TRUE(r.parent_span_id().empty());
  EXPECT_TRUE(r.trace_state().empty());
  ASSERT_FALSE((*tp)->Shutdown(Context::Background()));
}

// Which spans a sampler samples, under each kind of parent: a sampled span
// is exported and injects "-01"; one that is not is not exported, still
// carries its trace and a span ID of its own, and injects "-00".
TEST(Spans, SamplersDecideWhatIsRecordedAndTheFlagTravelsOn) {
  // The two local kinds also begin as an extracted traceparent, whose `remote` mark is then
  // cleared, so they differ from the remote kinds in nothing else.
  enum class Parent { kNone, kRemoteSampled, kRemoteNotSampled, kLocalSampled, kLocalNotSampled };
  struct Case {
    std::string sampler;  // the section's YAML; empty: absent
    Parent parent;
    bool sampled;
    // Used by the cases that name no trace of their own. Without a parent it has no effect, as the
    // span then gets a random trace ID.
    std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  };
  // Both share their first 16 digits, so the opposite outcomes at ratio 0.5 come from the last 16:
  // `low` falls within the sampled half and `high` outside it.
  const std::string low = "4bf92f3577b34da60000000000000001", high = "4bf92f3577b34da6ffffffffffffffff";
  // The `parent_based` rows come largely in pairs: one shows an override acting on its own kind of
  // parent, the other that a different kind keeps its default. A ratio section without `ratio`
  // samples the root. In the last row the ratio belongs to the root sampler alone, so the
  // unsampled parent decides, although `low` would pass the ratio.
  const std::vector<Case> cases = {
      // Absent: parent-based with an always-on root.
      {"", Parent::kNone, true},
      {"", Parent::kRemoteSampled, true},
      {"", Parent::kRemoteNotSampled, false},
      {"", Parent::kLocalSampled, true},
      {"", Parent::kLocalNotSampled, false},
      {"{always_on: {}}", Parent::kRemoteNotSampled, true},
      {"{always_off: {}}", Parent::kNone, false},
      {"{always_off: {}}", Parent::kRemoteSampled, false},
      {"{parent_based: {root: {always_off: {}}}}", Parent::kNone, false},
      {"{parent_based: {root: {always_off: {}}}}", Parent::kRemoteSampled, true},
      {"{parent_based: {remote_parent_not_sampled: {always_on: {}}}}", Parent::kRemoteNotSampled, true},
      {"{parent_based: {remote_parent_not_sampled: {always_on: {}}}}", Parent::kLocalNotSampled, false},
      {"{parent_based: {local_parent_sampled: {always_off: {}}}}", Parent::kLocalSampled, false},
      {"{parent_based: {local_parent_sampled: {always_off: {}}}}", Parent::kRemoteSampled, true},
      {"{parent_based: {local_parent_not_sampled: {always_on: {}}}}", Parent::kLocalNotSampled, true},
      // The ratio looks at the trace ID only, not at the parent.
      {"{trace_id_ratio_based: {ratio: 0}}", Parent::kNone, false},
      {"{trace_id_ratio_based: {ratio: 1}}", Parent::kRemoteNotSampled, true},
      {"{trace_id_ratio_based: {}}", Parent::kNone, true},
      {"{trace_id_ratio_based: {ratio: 0.5}}", Parent::kRemoteNotSampled, true, low},
      {"{trace_id_ratio_based: {ratio: 0.5}}", Parent::kRemoteSampled, false, high},
      {"{parent_based: {root: {trace_id_ratio_based: {ratio: 0.5}}}}", Parent::kRemoteNotSampled, false, low},
  };
  // Shared by all cases and never emptied, which is why each case compares the span count before
  // and after its own span.
  SpanSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sampler + " parent " + std::to_string(static_cast<int>(c.parent)) + " trace " + c.trace);
    // The outer brace of `traces` is left open here, so that the sampler can be appended when
    // there is one. CreateTracerProvider's argument closes it.
    std::string yaml = fmt::format(
        "traces: {{processors: [{{simple: {{exporter: {{otlp: {{endpoint: http://127.0.0.1:{}}}}}}}}}]", sink.Port());
    if (!c.sampler.empty()) yaml += ", sampler: " + c.sampler;
    auto tp = CreateTracerProvider(Context::Background(), TestTracerSettings(), ConfigFrom(yaml + "}"));
    ASSERT_TRUE(tp.ok()) << tp.error().Message();

    const std::string parent_id = "00f067aa0ba902b7";
    Context ctx = Context::Background();
    if (c.parent != Parent::kNone) {
      const bool sampled = c.parent == Parent::kRemoteSampled || c.parent == Parent::kLocalSampled;
      // Takes the propagator directly and not through GetTextMapPropagator, because this
      // configuration lists no propagators.
      const Context remote = telemetry::TraceContextPropagator()->Extract(
          ctx, telemetry::MapCarrier{{"traceparent", "00-" + c.trace + "-" + parent_id + (sampled ? "-01" : "-00")}});
      const telemetry::SpanContext* sc = telemetry::SpanContextFromContext(remote);
      ASSERT_NE(sc, nullptr);
      // A copy, as the span context found in `remote` is const. Only its `remote` mark changes,
      // while IDs and flag stay as extracted.
      telemetry::SpanContext parent = *sc;
      parent.remote = c.parent == Parent::kRemoteSampled || c.parent == Parent::kRemoteNotSampled;
      ctx = telemetry::ContextWithSpanContext(ctx, parent);
    }
    const size_t before = Spans(sink.Requests()).size();
    telemetry::Span span = (*tp)->GetTracer("t", {})->Start(ctx, "s");
    EXPECT_EQ(span.IsRecording(), c.sampled);
    telemetry::MapCarrier out;
    telemetry::TraceContextPropagator()->Inject(telemetry::ContextWithSpan(ctx, span), out);
    ASSERT_TRUE(out.Get("traceparent"));
    const std::string tp_header = *out.Get("traceparent");
    // With no parent the trace ID is random and there is nothing to compare it with.
    if (c.parent != Parent::kNone) {
      EXPECT_EQ(tp_header.substr(3, 32), c.trace);
    }
    EXPECT_NE(tp_header.substr(36, 16), parent_id);
    // The flag follows the span ID: 36 + 16 = 52, so the rest of the header is "-01" or "-00".
    EXPECT_EQ(tp_header.substr(52), c.sampled ? "-01" : "-00");
    span.End();
    // Needs no waiting, since the simple processor has sent the span by the time End returns.
    const std::vector<pbtrace::Span> spans = Spans(sink.Requests());
    ASSERT_EQ(spans.size(), before + (c.sampled ? 1 : 0));
    if (c.sampled) {
      EXPECT_EQ(Hex(spans.back().span_id()), tp_header.substr(36, 16));
      // The low byte holds the trace flags. The mask removes the bits about the parent being
      // remote, which differ from case to case.
      EXPECT_EQ(spans.back().flags() & 0xff, 0x01u);
    }
    EXPECT_FALSE((*tp)->Shutdown(Context::Background()));
  }
}

// The dropped root still has a valid identity, and this is what keeps the trace together: the
// child finds it in the context, takes its trace ID and follows its cleared flag. An invalid
// identity would make the child a new root instead.
TEST(Spans, TheChildOfADroppedRootIsDroppedInTheSameTrace) {
  SpanSink sink;
  auto tp = CreateTracerProvider(
      Context::Background(), TestTracerSettings(),
      ConfigFrom(
          fmt::format("traces: {{processors: [{{simple: {{exporter: {{otlp: {{endpoint: "
                      "http://127.0.0.1:{}}}}}}}}}], sampler: {{parent_based: {{root: {{always_off: {{}}}}}}}}}}",
                      sink.Port())));
  ASSERT_TRUE(tp.ok()) << tp.error().Message();
  auto tracer = (*tp)->GetTracer("t", {});
  telemetry::Span root = tracer->Start(Context::Background(), "root");
  ASSERT_FALSE(root.IsRecording());
  ASSERT_TRUE(root.Identity().IsValid());
  telemetry::Span child = tracer->Start(telemetry::ContextWithSpan(Context::Background(), root), "child");
  EXPECT_FALSE(child.IsRecording());
  EXPECT_EQ(child.Identity().trace_id, root.Identity().trace_id);
  EXPECT_NE(child.Identity().span_id, root.Identity().span_id);
  EXPECT_FALSE(child.Identity().IsSampled());
  child.End();
  root.End();
  // Both spans have ended, and a simple processor would have sent them by now, so an empty sink
  // means neither was exported.
  EXPECT_TRUE(sink.Requests().empty());

  // An unknown sampler is refused while the provider is built, before any span exists.
  auto bad = CreateTracerProvider(
      Context::Background(), TestTracerSettings(),
      ConfigFrom("traces: {processors: [{simple: {exporter: {otlp: {}}}}], sampler: {jaeger_remote: {}}}"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "unsupported sampler type (accepted: parent_based, always_off, always_on, trace_id_ratio_based)");
  EXPECT_FALSE((*tp)->Shutdown(Context::Background()));
}

TEST(Spans, SamplersAndRefusedExporters) {
  // Nothing has to listen on the endpoint's port: the provider builds without it, and the
  // unsampled span is never sent.
  auto off = CreateTracerProvider(
      Context::Background(), TestTracerSettings(),
      ConfigFrom("traces: {processors: [{simple: {exporter: {otlp: {endpoint: http://127.0.0.1:1}}}}], "
                 "sampler: {always_off: {}}}"));
  ASSERT_TRUE(off.ok()) << off.error().Message();
  EXPECT_FALSE((*off)->GetTracer("t", {})->Start(Context::Background(), "x").IsRecording());

  struct Case {
    std::string processor;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"{simple: {exporter: {console: {}}}}", "span exporters other than otlp are not supported (accepted: otlp)"},
           {"{batch: {exporter: {otlp: {protocol: thrift}}}}",
            "unsupported protocol \"thrift\" (accepted: http/protobuf, http/json, grpc)"},
       }) {
    // Both configurations decode, so the refusal comes from building the provider and its error
    // carries exactly the expected text.
    auto tp = TracerFrom(c.processor);
    ASSERT_FALSE(tp.ok()) << c.processor;
    EXPECT_EQ(tp.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace quarnel::service::conftelemetry
