/*
 * Tests the span naming rules both directly and through a parsed statement. SpanRun owns a batch
 * with one span and runs a statement on it, reporting the stage of a failure in the text it
 * returns. The first test walks a table of kinds and attributes; the second covers the attribute
 * for the old name and the accepted version range.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "component/component.h"
#include "processor/transformprocessor/internal/traces/func_semconv_span_name.h"
#include "processor/transformprocessor/internal/traces/own_functions.h"
#include "tdata/ttrace/traces.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::transformprocessor::traces {
namespace {

// One row of the rule table: attrs fills the attributes of a fresh span, and an empty want means
// that no rule yields a name.
struct SpanNameCase {
  ttrace::SpanKind kind;
  std::function<void(tcommon::Map)> attrs;
  std::string want;
};

// The statement on a span named "old"; "" or the error, and the span.
struct SpanRun {
  // The order of these four members matters: each one is appended to the one above it, and members
  // are initialized in declaration order.
  ttrace::Traces batch = ttrace::NewTraces();
  ttrace::ResourceSpans rs = batch.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();

  // Failures to build the parser start with "parser: " and failures to parse the statement with
  // "bind: ". An execution error comes back without a prefix, and success gives "".
  std::string Run(std::string_view statement) {
    component::TelemetrySettings s;
    auto parser = tsl::tslspan::NewParser(tsl::CreateFactoryMap(SpanOwnFunctions()), s);
    if (!parser.ok()) return "parser: " + parser.error().Message();
    auto st = parser->ParseStatement(statement);
    if (!st.ok()) return "bind: " + st.error().Message();
    tsl::tslspan::Record rec = tsl::tslspan::NewTransformContext(rs, ss, span);
    return (*st)->Execute(Context::Background(), rec.get()).error.Message();
  }
};

TEST(SemconvSpanName, Rules) {
  using A = tcommon::Map;
  const std::vector<SpanNameCase> cases = {
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("http.request.method", "GET");
         a.PutStr("url.template", "/users/{id}");
         // Present to show that a client span takes its route from url.template and ignores
         // http.route.
         a.PutStr("http.route", "/r");
       },
       "GET /users/{id}"},
      {ttrace::SpanKindServer,
       [](A a) {
         a.PutStr("http.request.method", "GET");
         // The reverse of the case above: a server span ignores url.template, so the method stands
         // alone.
         a.PutStr("url.template", "/users/{id}");
       },
       "GET"},
      {ttrace::SpanKindServer,
       [](A a) {
         // The older method key works as the fallback for http.request.method.
         a.PutStr("http.method", "POST");
         a.PutStr("http.route", "/a");
       },
       "POST /a"},
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("db.system.name", "pg");
         a.PutStr("db.operation.name", "SELECT");
         a.PutStr("db.namespace", "shop");
         a.PutStr("db.collection.name", "orders");
       },
       "SELECT shop.orders"},
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("db.system.name", "pg");
         a.PutStr("db.operation.name", "SELECT");
         // The summary replaces the name built from parts; the operation is not put in front of
         // it, which would give "SELECT SELECT orders".
         a.PutStr("db.query.summary", "SELECT orders");
       },
       "SELECT orders"},
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("db.system", "redis");
         a.PutStr("server.address", "cache");
         // An integer on purpose: the port must be turned into text. With no operation, collection
         // or namespace, the address is the target.
         a.PutInt("server.port", 6379);
       },
       "cache:6379"},
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("db.system", "pg");
         a.PutStr("db.name", "shop");
         // Here the procedure stands in for the missing collection, and the namespace comes from
         // the older db.name.
         a.PutStr("db.stored_procedure.name", "p");
       },
       "shop.p"},
      {ttrace::SpanKindClient, [](A a) { a.PutStr("db.system", "pg"); }, "pg"},
      {ttrace::SpanKindServer,
       [](A a) {
         a.PutStr("rpc.system", "grpc");
         a.PutStr("rpc.service", "Greeter");
       },
       "Greeter/*"},
      {ttrace::SpanKindClient,
       [](A a) {
         a.PutStr("rpc.system.name", "grpc");
         // The system comes from the newer key while service and method come from the older ones:
         // each fallback is resolved on its own.
         a.PutStr("rpc.grpc.service", "G");
         a.PutStr("rpc.grpc.method", "Hi");
       },
       "G/Hi"},
      {ttrace::SpanKindServer,
       [](A a) {
         a.PutStr("rpc.system", "grpc");
         a.PutStr("rpc.method", "Hi");
       },
       "Hi"},
      {ttrace::SpanKindServer, [](A a) { a.PutStr("rpc.system", "grpc"); }, "grpc"},
      {ttrace::SpanKindProducer,
       [](A a) {
         a.PutStr("messaging.system", "kafka");
         a.PutStr("messaging.operation.name", "send");
         a.PutBool("messaging.destination.temporary", true);
         // Set but not expected in the name, as the temporary flag goes first.
         a.PutStr("messaging.destination.name", "orders");
       },
       "send (temporary)"},
      {ttrace::SpanKindProducer,
       [](A a) {
         a.PutStr("messaging.system", "kafka");
         a.PutStr("messaging.operation", "send");
         a.PutStr("messaging.destination.temporary", "true");  // a text counts for nothing
         a.PutBool("messaging.destination.anonymous", true);
       },
       "send (anonymous)"},
      {ttrace::SpanKindConsumer,
       [](A a) {
         a.PutStr("messaging.system", "kafka");
         a.PutStr("messaging.destination.template", "/t/{x}");
         // Loses to the template, and with no operation the destination is the whole name.
         a.PutStr("messaging.destination.name", "t1");
       },
       "/t/{x}"},
      {ttrace::SpanKindConsumer, [](A a) { a.PutStr("messaging.system", "kafka"); }, "kafka"},
      {ttrace::SpanKindConsumer,
       [](A a) {
         a.PutStr("messaging.system", "kafka");
         // With neither a destination nor an address, the operation is the name.
         a.PutStr("messaging.operation.name", "poll");
       },
       "poll"},
      {ttrace::SpanKindServer,
       [](A a) {
         a.PutStr("messaging.system", "mq");
         // A server span reaches the messaging rule once HTTP and RPC yield nothing, and the
         // address stands in for the destination.
         a.PutStr("server.address", "broker");
       },
       "broker"},
      // The database rule is not tried for server spans; internal and
      // unspecified spans have no rule.
      {ttrace::SpanKindServer, [](A a) { a.PutStr("db.system", "pg"); }, ""},
      {ttrace::SpanKindInternal, [](A a) { a.PutStr("http.method", "GET"); }, ""},
      {ttrace::SpanKindUnspecified, [](A a) { a.PutStr("messaging.system", "kafka"); }, ""},
  };
  for (const SpanNameCase& c : cases) {
    SpanRun r;
    r.span.SetName("old");
    r.span.SetKind(c.kind);
    c.attrs(r.span.Attributes());
    // The direct call comes before Run, while the span still has its old name and the attributes
    // are as the case set them.
    EXPECT_EQ(SemconvSpanName(c.kind, r.span.Attributes()), c.want) << c.want;
    EXPECT_EQ(r.Run(R"(set_semconv_span_name("1.40.0"))"), "");
    // When no rule applies, the statement succeeds and leaves the name alone.
    EXPECT_EQ(r.span.Name(), c.want.empty() ? "old" : c.want);
  }
}

TEST(SemconvSpanName, OriginalNameAndVersions) {
  SpanRun r;
  r.span.SetName("GET /users/7");
  r.span.SetKind(ttrace::SpanKindServer);
  r.span.Attributes().PutStr("http.request.method", "GET");
  EXPECT_EQ(r.Run(R"(set_semconv_span_name("1.37.0", "orig"))"), "");
  // No http.route is set, so the method is the whole name and the concrete path survives only in
  // "orig".
  EXPECT_EQ(r.span.Name(), "GET");
  EXPECT_EQ(r.span.Attributes().Get("orig").first.Str(), "GET /users/7");
  // Unchanged: nothing written (the attribute keeps the earlier name).
  r.span.Attributes().PutStr("orig", "kept");
  // "v1.43" shows that a leading v and a missing patch number are accepted, and that it counts as
  // within the upper limit.
  EXPECT_EQ(r.Run(R"(set_semconv_span_name("v1.43", "orig"))"), "");
  EXPECT_EQ(r.span.Attributes().Get("orig").first.Str(), "kept");
  // The name does change this time, but the statement gives no attribute, so "orig" must still
  // hold "kept".
  r.span.SetName("other");
  EXPECT_EQ(r.Run(R"(set_semconv_span_name("1.43.0"))"), "");
  EXPECT_EQ(r.span.Name(), "GET");
  EXPECT_EQ(r.span.Attributes().Get("orig").first.Str(), "kept");

  // Each row pairs a statement with a part of its expected error. The first two versions lie just
  // outside the limits; for "latest" only the start of the message is compared, without the
  // parser's own text.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"(set_semconv_span_name("1.36.9"))",
       R"(unsupported semconv version "1.36.9": must be between 1.37.0 and 1.43.0)"},
      {R"(set_semconv_span_name("1.44.0"))",
       R"(unsupported semconv version "1.44.0": must be between 1.37.0 and 1.43.0)"},
      {R"(set_semconv_span_name("latest"))", R"(failed to parse semconv version "latest": )"},
      {R"(set_semconv_span_name("1.40.0", ""))", "originalSpanNameAttribute cannot be an empty string"},
  };
  for (const auto& [statement, error] : refused) {
    const std::string got = r.Run(statement);
    // The prefix proves that the statement is refused while being parsed, before it runs on a
    // span.
    EXPECT_EQ(got.rfind("bind: ", 0), 0u) << got;
    EXPECT_NE(got.find(error), std::string::npos) << got;
  }
  // Stops the test here if the count is wrong, as the next line reads element 0.
  ASSERT_EQ(SpanOwnFunctions().size(), 1u);
  EXPECT_EQ(SpanOwnFunctions()[0]->Name(), "set_semconv_span_name");
}

}  // namespace
}  // namespace quarnel::transformprocessor::traces
