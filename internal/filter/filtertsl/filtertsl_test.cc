/*
 * Checks the rewriting of match properties at two levels. The Statement tests compare the exact
 * condition text or error for one record, and the Bridge tests compile whole configurations and
 * evaluate them against small log batches built in place. Props supplies the records from YAML for
 * all but the metric test, which unmarshals its own type.
 */
#include "internal/filter/filtertsl/filtertsl.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslresource/tslresource.h"

namespace quarnel::filtertsl {
namespace {

// A failed unmarshal is reported together with the YAML, and the test goes on with the record as
// it stands.
filterconfig::MatchProperties Props(const std::string& yaml) {
  filterconfig::MatchProperties mp;
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&mp);
  EXPECT_FALSE(err) << yaml << ": " << err.Message();
  return mp;
}

// Pins the text exactly, including the order of criteria, the parentheses and the literal forms,
// so any change in formatting shows up here.
TEST(Statement, SlotsInFixedOrder) {
  struct Case {
    std::string yaml;
    std::string want;  // the condition, or the error
  };
  // The log_bodies row lists bodies before attributes, yet the attribute comes first in the
  // condition: the order is fixed and does not follow the YAML. Two bodies are or-ed inside
  // parentheses, while a single entry gets none. Library names and versions form separate
  // criteria, each with its own list. For severity min 9 with match_undefined false, an
  // unspecified number hits the "and false" branch and fails, 8 fails the comparison and 9 passes.
  const std::vector<Case> cases = {
      {"match_type: strict", ""},
      {"match_type: strict\nservices: [svc]", R"(resource.attributes["service.name"] == "svc")"},
      {"match_type: strict\nlog_bodies: [a, b]\nattributes: [{key: k, value: 5}]",
       R"(attributes["k"] == 5 and (body.string == "a" or body.string == "b"))"},
      {"match_type: regexp\nlibraries: [{name: x}, {name: y, version: '1.0'}]",
       R"((IsMatch(instrumentation_scope.name, "x") or IsMatch(instrumentation_scope.name, "y")) and )"
       R"(IsMatch(instrumentation_scope.version, "1.0"))"},
      {"match_type: strict\nlog_severity_number: {min: 9, match_undefined: false}",
       "((severity_number == SEVERITY_NUMBER_UNSPECIFIED and false) or (severity_number != "
       "SEVERITY_NUMBER_UNSPECIFIED and severity_number >= 9))"},
      {"match_type: strict\nspan_kinds: [SPAN_KIND_SERVER]\nspan_names: [a]\nresources: [{key: r, value: true}]",
       R"(name == "a" and kind.deprecated_string == "SPAN_KIND_SERVER" and resource.attributes["r"] == true)"},
      // Values keep their type; a double is a float literal.
      {"match_type: strict\nattributes: [{key: a, value: 1000000.0}, {key: b, value: 0.5}, {key: c, value: 3.0}]",
       R"(attributes["a"] == 1.0e+06 and attributes["b"] == 0.5 and attributes["c"] == 3.0)"},
      // An attribute without a value tests presence, whatever the match type.
      {"match_type: strict\nattributes: [{key: k}]", R"(attributes["k"] != nil)"},
      {"match_type: regexp\nresources: [{key: k}]", R"(resource.attributes["k"] != nil)"},
      // Every text as an escaped literal.
      {"match_type: regexp\nlog_bodies: ['a\\.b', 'say \"hi\"']",
       R"((IsMatch(body.string, "a\\.b") or IsMatch(body.string, "say \"hi\"")))"},
      {"match_type: strict\nattributes: [{key: 'we\"ird', value: \"tab\\there\"}]",
       R"(attributes["we\"ird"] == "tab\there")"},
      {"match_type: regexp\nattributes: [{key: code, value: 200}]", R"(IsMatch(attributes["code"], "200"))"},
      {"match_type: Strict\nservices: [a]", "unrecognized match_type: 'Strict', valid types are: [regexp strict]"},
      {"match_type: ''\nservices: [a]", "unrecognized match_type: '', valid types are: [regexp strict]"},
      {"match_type: strict\nattributes: [{key: m, value: {a: 1}}]",
       "m: a value of type map[string]interface {} cannot be written as a condition"},
  };
  for (const auto& c : cases) {
    Result<std::string> s = CreateStatement(Props(c.yaml));
    // Conditions and errors share one column, so the empty want of the first row stands for
    // success with an empty condition.
    EXPECT_EQ(s.ok() ? *s : s.error().Message(), c.want) << c.yaml;
  }
}

// Metric rules have three outcomes instead of two, since a valid rule may also produce no
// condition at all.
TEST(Statement, MetricRules) {
  struct Case {
    std::string yaml;
    std::string want;  // the condition, "none", or the error
  };
  // Only metric_names contributes text: the row with just resource_attributes gives "none". Match
  // type "expr" is accepted while its expression list is empty and becomes an error as soon as it
  // has an entry.
  const std::vector<Case> cases = {
      {"match_type: strict\nmetric_names: [a]", R"(name == "a")"},
      {"match_type: regexp\nmetric_names: ['^a', b]", R"((IsMatch(name, "^a") or IsMatch(name, "b")))"},
      {"match_type: xyz\nmetric_names: [a]", R"(name == "a")"},  // any other type compares
      {"match_type: strict\nresource_attributes: [{key: k, value: v}]", "none"},
      {"match_type: expr", "none"},
      {"match_type: expr\nexpressions: ['MetricName == \"a\"']",
       "expressions configuration cannot be converted to TSL - see processor/filterprocessor/filterprocessor.h for "
       "TSL configuration"},
  };
  for (const auto& c : cases) {
    filterconfig::MetricMatchProperties mp;
    // A broken YAML row ends the whole test here, whereas a wrong condition below is only recorded
    // and the remaining rows still run.
    ASSERT_FALSE(cfgmap::testing::ConfFromYAML(c.yaml).Unmarshal(&mp)) << c.yaml;
    Result<std::optional<std::string>> s = CreateMetricStatement(mp);
    // Success is checked first, then presence, and only then is the inner text read, so neither
    // dereference touches an empty value.
    EXPECT_EQ(!s.ok() ? s.error().Message() : *s ? **s : "none", c.want) << c.yaml;
  }
  // One side gives no condition and the other is absent, so the list of conditions stays empty and
  // the result is a successful null.
  Result<filter::expr::BoolExprPtr<tsl::tslmetric::TransformContext>> none = NewMetricSkipExprBridge(
      filterconfig::MetricMatchProperties{.match_type = "expr"}, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

// The texts reach the condition as configured: a quote or backslash
// neither breaks the condition nor changes the pattern.
TEST(Bridge, EscapedTextsMatchAsConfigured) {
  // With only an include side, skipped is the reverse of a match: false means that the body
  // matched.
  struct Case {
    std::string include;
    std::string body;
    bool skipped;
  };
  const std::vector<Case> cases = {
      {"match_type: regexp\nlog_bodies: ['a\\.b']", "a.b", false},
      {"match_type: regexp\nlog_bodies: ['a\\.b']", "axb", true},
      {"match_type: strict\nlog_bodies: ['say \"hi\"']", "say \"hi\"", false},
      {"match_type: strict\nlog_bodies: ['C:\\dir\\']", "C:\\dir\\", false},
      {"match_type: strict\nlog_bodies: ['\") or true or (\"']", "anything", true},
  };
  for (const auto& c : cases) {
    filterconfig::MatchConfig mc;
    mc.include = Props(c.include);
    Result<filter::expr::BoolExprPtr<tsl::tsllog::TransformContext>> e = NewLogSkipExprBridge(mc);
    // Stops the test on a failed build, since the expression is dereferenced below.
    ASSERT_TRUE(e.ok()) << c.include << ": " << e.error().Message();
    tlog::Logs logs = tlog::NewLogs();
    tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
    tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
    tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
    lr.Body().SetStr(c.body);
    // The context is built from the same resource, scope and record handles that were filled
    // above, so it sees the body just set.
    auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr);
    Result<bool> r = (*e)->Eval(Context::Background(), tc.get());
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.skipped) << c.include << " on " << c.body;
  }
}

// The two sides together mean: skip when host is not "a", or when zone is present. The exclude
// entry has no value, so it is a presence test even though its match type is regexp.
TEST(Bridge, ResourceRulesReadTheResourcesOwnAttributes) {
  filterconfig::MatchConfig mc;
  mc.include = Props("match_type: strict\nresources: [{key: host, value: a}]");
  mc.exclude = Props("match_type: regexp\nresources: [{key: zone}]");
  Result<filter::expr::BoolExprPtr<tsl::tslresource::TransformContext>> e = NewResourceSkipExprBridge(mc);
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The bridge moves resources into attributes on its own copy; a size of 0 here would mean that
  // it had altered the caller's record.
  EXPECT_EQ(mc.include->resources.size(), 1u);  // the caller's record is left as it was
  struct Case {
    std::vector<std::pair<std::string, std::string>> attrs;
    bool skipped;
  };
  // Host "a" alone is kept. Adding zone still satisfies include but triggers exclude, so it is
  // skipped. With no attributes, the missing host is unequal to "a", include fails and the item is
  // skipped.
  const std::vector<Case> cases = {
      {{{"host", "a"}}, false},
      {{{"host", "b"}}, true},
      {{{"host", "a"}, {"zone", "z"}}, true},
      {{}, true},
  };
  for (const auto& c : cases) {
    tlog::Logs logs = tlog::NewLogs();
    tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
    for (const auto& [k, v] : c.attrs) rl.Resource().Attributes().PutStr(k, v);
    auto tc = tsl::tslresource::NewTransformContext(rl.Resource(), tsl::ctxcommon::SchemaURLItem::Of(rl));
    Result<bool> r = (*e)->Eval(Context::Background(), tc.get());
    // Evaluation errors propagate, so this also establishes that a missing attribute compares as a
    // plain mismatch and does not raise an error.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.skipped) << c.attrs.size();
  }
}

}  // namespace
}  // namespace quarnel::filtertsl
