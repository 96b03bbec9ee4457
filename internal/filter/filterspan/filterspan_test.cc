/*
 * Runs every rule twice, through the native matchers and through the bridge, and compares the skip
 * decisions for a fixed batch of three spans. Config turns YAML into a MatchConfig, NewSkipExpr
 * builds the expression under the chosen gate setting, and Batch::Skips condenses the results into
 * one character per span. A second test pins how the bridge gates are registered.
 */
#include "internal/filter/filterspan/filterspan.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/filter/filtermatcher/bridge_testing.h"
#include "internal/filter/filtermatcher/gates.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::filterspan {
namespace {

using K = tsl::tslspan::TransformContext;

// Two resources: "svc" with spans a (server) and b (client), and one
// without service.name holding span c (kind 9, no name).
struct Batch {
  ttrace::Traces traces = ttrace::NewTraces();
  // Each span is kept with its own resource and scope, because evaluation needs all three to build
  // a context. The order a, b, c fixes the order of the characters in Skips.
  std::vector<std::tuple<ttrace::ResourceSpans, ttrace::ScopeSpans, ttrace::Span>> spans;
  Batch() {
    auto rs = traces.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", "svc");
    auto ss = rs.ScopeSpans().AppendEmpty();
    ss.Scope().SetName("lib");
    auto a = ss.Spans().AppendEmpty();
    a.SetName("GET /health");
    a.SetKind(ttrace::SpanKindServer);
    a.Attributes().PutInt("http.status_code", 200);
    auto b = ss.Spans().AppendEmpty();
    b.SetName("db query");
    b.SetKind(ttrace::SpanKindClient);
    auto rs2 = traces.ResourceSpans().AppendEmpty();
    rs2.Resource().Attributes().PutStr("host", "h");
    auto ss2 = rs2.ScopeSpans().AppendEmpty();
    auto c = ss2.Spans().AppendEmpty();
    // Outside the named kinds 0 to 5, so the native matcher sees an empty kind name for this span.
    c.SetKind(static_cast<ttrace::SpanKind>(9));
    spans = {{rs, ss, a}, {rs, ss, b}, {rs2, ss2, c}};
  }
  // Gives '1' for a skipped span, '0' for a kept one and 'E' for a failed evaluation; "001" means
  // only span c is skipped. The expression must not be null, as it is dereferenced for each span.
  std::string Skips(const filter::expr::BoolExprPtr<K>& e) {
    std::string out;
    for (auto& [rs, ss, span] : spans) {
      auto tc = tsl::tslspan::NewTransformContext(rs, ss, span);
      Result<bool> r = e->Eval(Context::Background(), tc.get());
      out.push_back(!r.ok() ? 'E' : *r ? '1' : '0');
    }
    return out;
  }
};

// A YAML error is recorded as a test failure but does not stop the run; the record is returned in
// whatever state it has reached.
filterconfig::MatchConfig Config(const std::string& yaml) {
  filterconfig::MatchConfig mc;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&mc);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return mc;
}

// Each rule built by the native matchers and by the bridge (gate on); the
// bridge column says where the two differ.
TEST(SpanSkipExpr, IncludeExcludeRules) {
  // One rule with its expected outcome. An empty bridge text means that both implementations must
  // agree on want.
  struct Case {
    std::string yaml;
    std::string want;      // skip per span, or the creation error
    std::string bridge{};  // the bridge's answer where it differs
  };
  // In the '<nil-service-name>' row the native matcher substitutes the placeholder for c and keeps
  // it, giving "110", while the bridge compares the attribute itself and skips all three. The
  // strict kind SERVER is a validation error natively; the bridge does not validate spans, so it
  // compiles a comparison that no span meets, "111". The value '200' is text and does not equal
  // the integer 200 on span a, so every span fails include.
  const std::vector<Case> cases = {
      {"{}", "none", "000"},
      {"include: {match_type: strict, services: [svc]}", "001"},
      {"include: {match_type: strict, services: ['<nil-service-name>']}", "110", "111"},
      {"exclude: {match_type: regexp, span_names: [health]}", "100"},
      {"exclude: {match_type: regexp, span_names: ['^$']}", "001"},
      {"include: {match_type: strict, span_kinds: [SPAN_KIND_SERVER]}", "011"},
      {"include: {match_type: regexp, span_kinds: [CLIENT]}", "101"},
      {"include: {match_type: regexp, span_kinds: ['^$']}", "110"},  // an unknown kind has the empty name
      {"include: {match_type: strict, attributes: [{key: http.status_code, value: 200}]}", "011"},
      {"include: {match_type: strict, attributes: [{key: http.status_code, value: '200'}]}", "111"},
      {"include: {match_type: strict, libraries: [{name: lib}]}", "001"},
      {"include: {match_type: strict, services: [svc]}\nexclude: {match_type: strict, span_names: [db query]}", "011"},
      {"include: {match_type: strict, span_names: [GET /health]}\nexclude: {match_type: regexp, span_names: [GET]}",
       "111"},
      // Validation and creation errors.
      {"include: {match_type: strict}",
       R"(at least one of "attributes", "libraries",  or "resources" field must be specified)",
       "~unable to parse TSL condition \"not ()\""},
      {"include: {match_type: strict, services: [a], log_bodies: [b], metric_names: [m]}",
       "log_bodies should not be specified for trace spans",
       "~segment \"body\" from path \"body.string\" is not a valid path"},
      {"include: {match_type: strict, span_kinds: [SERVER]}",
       "span_kinds string must match one of the standard span kinds when match_type=strict: [SPAN_KIND_CLIENT "
       "SPAN_KIND_CONSUMER SPAN_KIND_INTERNAL SPAN_KIND_PRODUCER SPAN_KIND_SERVER]",
       "111"},
      {"include: {match_type: regexp, services: ['(']}", "error creating service name filters: missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
      {"include: {match_type: regexp, span_names: ['(']}", "error creating span name filters: missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
      {"include: {match_type: regexp, span_kinds: ['(']}", "error creating span kind filters: missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
      {"include: {match_type: xyz, span_names: [a]}",
       "error creating span name filters: unrecognized match_type: 'xyz', valid types are: [regexp strict]",
       "unrecognized match_type: 'xyz', valid types are: [regexp strict]"},
      {"include: {match_type: strict, services: [a]}\nexclude: {match_type: strict}",
       R"(at least one of "attributes", "libraries",  or "resources" field must be specified)",
       "~unable to parse TSL condition \"\""},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      // Only the construction runs inside the callable. That is enough, since NewSkipExpr consults
      // the span gate while building and not during evaluation.
      Result<filter::expr::BoolExprPtr<K>> e = filtermatcher::testing::WithBridge(
          filtermatcher::SpanBridgeGate(), bridge, [&] { return NewSkipExpr(Config(c.yaml)); });
      // The error and null checks must come before Skips. For "{}" the native side returns null
      // and reads "none", whereas the bridge compiles an empty condition list that skips nothing,
      // "000".
      std::string got = !e.ok() ? e.error().Message() : *e == nullptr ? "none" : Batch().Skips(*e);
      // Falls back to want when the row has no separate bridge answer, so an empty answer cannot
      // be expected from the bridge alone.
      const std::string& want = bridge && !c.bridge.empty() ? c.bridge : c.want;
      filtermatcher::testing::ExpectOutcome(got, want, bridge, c.yaml);
    }
  }
}

TEST(BridgeGates, RegisteredInOrderAsAlpha) {
  // The gates have to be in the global registry before VisitAll walks it.
  filtermatcher::RegisterGates();
  std::vector<std::string> ids;
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves out
    // gates of other components.
    if (g.ID().rfind("filter.", 0) == 0) ids.push_back(g.ID());
  });
  // Comparing vectors checks the visiting order as well as the set; a further gate whose ID starts
  // with "filter." would fail here too.
  EXPECT_EQ(ids, (std::vector<std::string>{"filter.filterlog.useTSLBridge", "filter.filtermetric.useTSLBridge",
                                           "filter.filterspan.useTSLBridge"}));
  EXPECT_EQ(filtermatcher::SpanBridgeGate().GetStage(), featuregate::Stage::Alpha);
  EXPECT_FALSE(filtermatcher::MetricBridgeGate().IsEnabled());
  EXPECT_EQ(filtermatcher::SpanBridgeGate().FromVersion(), "v0.79.0");
  EXPECT_EQ(filtermatcher::LogBridgeGate().FromVersion(), "v0.81.0");
  EXPECT_EQ(filtermatcher::LogBridgeGate().Description(),
            "When enabled, filterlog will convert filterlog configuration to TSL and use filtertsl evaluation");
}

}  // namespace
}  // namespace quarnel::filterspan
