/*
 * Builds skip expressions from YAML rules and evaluates them over a fixed batch of four log
 * records. Each rule is built twice, natively and through the bridge, and the outcome is reduced
 * to a string: four digits, "none" for a null expression, or the creation error. The digits follow
 * record order, so a change to the batch affects the whole table.
 */
#include "internal/filter/filterlog/filterlog.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "internal/filter/filtermatcher/bridge_testing.h"
#include "internal/filter/filtermatcher/gates.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::filterlog {
namespace {

using K = tsl::tsllog::TransformContext;

// Four records of one scope: the skip answer of each, in order, as "0"/"1".
struct Batch {
  tlog::Logs logs = tlog::NewLogs();
  // Each handle is made from the one above it, so the declaration order has to stay.
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  Batch() {
    rl.Resource().Attributes().PutStr("service.name", "svc");
    sl.Scope().SetName("lib");
    sl.Scope().SetVersion("1.0");
    // The records differ in what the rules look at: r0 has severity 9 and k=v, r1 has a map body
    // with no severity or attributes, r2 has severity 17 and k=w, r3 has a number as body,
    // severity 8 and no attributes.
    auto r0 = sl.LogRecords().AppendEmpty();
    r0.Body().SetStr("GET /health");
    r0.SetSeverityNumber(static_cast<tlog::SeverityNumber>(9));
    r0.SetSeverityText("INFO");
    r0.Attributes().PutStr("k", "v");
    auto r1 = sl.LogRecords().AppendEmpty();
    r1.Body().SetEmptyMap().PutStr("msg", "hi");
    auto r2 = sl.LogRecords().AppendEmpty();
    r2.Body().SetStr("error happened");
    r2.SetSeverityNumber(static_cast<tlog::SeverityNumber>(17));
    r2.SetSeverityText("ERROR");
    r2.Attributes().PutStr("k", "w");
    auto r3 = sl.LogRecords().AppendEmpty();
    r3.Body().SetInt(42);
    r3.SetSeverityNumber(static_cast<tlog::SeverityNumber>(8));
    r3.SetSeverityText("DEBUG4");
  }
  std::string Skips(const filter::expr::BoolExprPtr<K>& e) {
    std::string out;
    for (int i = 0; i < sl.LogRecords().Len(); ++i) {
      auto tc = tsl::tsllog::NewTransformContext(rl, sl, sl.LogRecords().At(i));
      Result<bool> r = e->Eval(Context::Background(), tc.get());
      // A failed evaluation becomes "E", which no row expects, so it cannot pass for an answer.
      out.push_back(!r.ok() ? 'E' : *r ? '1' : '0');
    }
    return out;
  }
};

// A parse failure is recorded but does not stop the test; the caller still gets whatever was
// decoded.
filterconfig::MatchConfig Config(const std::string& yaml) {
  filterconfig::MatchConfig mc;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&mc);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return mc;
}

// Each rule built by the native matchers and by the bridge (gate on); the
// bridge column says where the two differ.
TEST(LogSkipExpr, IncludeExcludeRules) {
  struct Case {
    std::string yaml;
    std::string want;      // skip per record, or the creation error
    // Empty means that the bridge must give the same answer as want.
    std::string bridge{};  // the bridge's answer where it differs
  };
  // To read a row, take {min: 9} under include: r0 (9) and r2 (17) match and are kept, r1
  // (unspecified) and r3 (8) do not and are skipped, giving "0101". With match_undefined, r1 is
  // kept too: "0001". For an exclude rule the digits are the matches themselves. In the row with
  // two faulty sides, the native build reports the pattern of include, the bridge the empty
  // exclude.
  const std::vector<Case> cases = {
      {"{}", "none", "0000"},
      {"include: {match_type: strict, log_bodies: [GET /health]}", "0111"},
      {"include: {match_type: regexp, log_bodies: [health, '^\\{']}", "0011"},  // maps by their JSON
      {"include: {match_type: strict, log_bodies: ['42']}", "1110"},            // numbers by their text
      {"exclude: {match_type: regexp, log_severity_texts: ['^DEBUG']}", "0001"},
      {"include: {match_type: strict, log_severity_number: {min: 9}}", "0101"},
      {"include: {match_type: strict, log_severity_number: {min: 9, match_undefined: true}}", "0001"},
      {"include: {match_type: strict, log_severity_number: {min: 8}}", "0100"},
      {"include: {match_type: strict, attributes: [{key: k}]}", "0101"},
      {"include: {match_type: strict, attributes: [{key: k, value: v}]}\nexclude: {match_type: strict, "
       "attributes: [{key: k, value: v}]}",
       "1111"},  // both match: skipped
      {"include: {match_type: strict, resources: [{key: service.name, value: svc}], libraries: [{name: lib, "
       "version: '1.0'}]}",
       "0000"},
      {"include: {match_type: strict, libraries: [{name: lib, version: '2.0'}]}", "1111"},
      {"exclude: {match_type: regexp, log_bodies: ['^error'], log_severity_texts: [ERROR]}", "0010"},
      // Validation messages come unwrapped; include is built first.
      {"include: {match_type: strict}",
       R"(at least one of "attributes", "libraries", "span_kinds", "resources", "log_bodies", "log_severity_texts" or "log_severity_number" field must be specified)"},
      {"include: {match_type: strict, span_names: [a]}",
       "services, span_names, span_kinds and metric_names are not valid for log records"},
      {"include: {match_type: regexp, log_bodies: ['(']}\nexclude: {match_type: strict}",
       "error creating log record body filters: missing ): (",
       R"(at least one of "attributes", "libraries", "span_kinds", "resources", "log_bodies", "log_severity_texts" or "log_severity_number" field must be specified)"},
      {"include: {match_type: regexp, log_severity_texts: ['(']}",
       "error creating log record severity text filters: missing ): (",
       "~is not a valid pattern: error parsing regexp: missing ): ("},
      {"exclude: {match_type: Regexp, attributes: [{key: k, value: v}]}",
       "error creating attribute filters: unrecognized match_type: 'Regexp', valid types are: [regexp strict]",
       "unrecognized match_type: 'Regexp', valid types are: [regexp strict]"},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      // The gate is set only while the expression is built and is back to its old state when the
      // records are evaluated, so the choice of implementation must be made at creation.
      Result<filter::expr::BoolExprPtr<K>> e = filtermatcher::testing::WithBridge(
          filtermatcher::LogBridgeGate(), bridge, [&] { return NewSkipExpr(Config(c.yaml)); });
      // The null test has to come before Skips, which dereferences the expression.
      std::string got = !e.ok() ? e.error().Message() : *e == nullptr ? "none" : Batch().Skips(*e);
      const std::string& want = bridge && !c.bridge.empty() ? c.bridge : c.want;
      filtermatcher::testing::ExpectOutcome(got, want, bridge, c.yaml);
    }
  }
}

}  // namespace
}  // namespace quarnel::filterlog
