/*
 * Checks the condition builders from text to answer for logs, metrics and spans, and the standard
 * function tables they are used with. A test builds an expression from texts, a table and an error
 * mode, fills a small telemetry batch, wraps one item of it in a transform context and evaluates.
 * Answers and errors are both turned into strings, so one table of cases can expect either. Build
 * errors are checked apart from evaluation errors, because a text that does not parse never yields
 * an expression.
 */
#include "internal/filter/expr/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/component.h"
#include "internal/filter/expr/funcs.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslspan/tslspan.h"

namespace quarnel::filter::expr {
namespace {

using LogK = tsl::tsllog::TransformContext;
using MetricK = tsl::tslmetric::TransformContext;

// An error shows as its message, so a want string can be "true", "false" or the full error text.
std::string ShowMatch(const Result<bool>& r) { return r.ok() ? (*r ? "true" : "false") : r.error().Message(); }

// UnmarshalText yields something that tests true on failure. EXPECT_FALSE does not stop the test,
// so a misspelt mode name is reported and the mode is still returned.
tsl::ErrorMode Mode(std::string_view m) {
  tsl::ErrorMode mode;
  EXPECT_FALSE(mode.UnmarshalText(m));
  return mode;
}

// Fail() fails at run time; the only function the log conditions may call.
tsl::FactoryMap<LogK> LogFuncs() {
  // The two lambdas separate the stages: the outer one succeeds, so "Fail()" parses, and "boom"
  // appears only when the inner one is called during evaluation.
  return tsl::CreateFactoryMap<LogK>({tsl::NewFactory<LogK>(
      "Fail", std::nullopt, [](const tsl::FunctionContext&, tsl::Arguments*) -> Result<tsl::ExprFunc<LogK>> {
        return tsl::ExprFunc<LogK>([](const Context&, LogK*) -> Result<tsl::Val> { return Error::New("boom"); });
      })});
}

// One log record with severity "WARN". Each member is initialised from the one above it, in
// declaration order, so the members must not be reordered.
struct LogFixture {
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
  LogFixture() { lr.SetSeverityText("WARN"); }
  Result<bool> Eval(const BoolExprPtr<LogK>& e) {
    // The expression gets a raw pointer, so tc has to stay alive until Eval returns.
    auto tc = tsl::tsllog::NewTransformContext(rl, sl, lr);
    return e->Eval(Context::Background(), tc.get());
  }
};

TEST(LogConditions, AnyConditionInOrderAndErrorModes) {
  struct Case {
    std::vector<std::string> conditions;
    std::string mode;
    std::string want;
    // Number of log entries with the sequence's failure text, not the number of failing
    // conditions.
    size_t want_warnings;
  };
  // The pair "Fail()" then WARN shows the modes apart: "propagate" returns the error and never
  // reaches WARN; "ignore" logs one warning, counts Fail() as false and gets true from WARN;
  // "silent" does the same with no warning. With "Fail()" alone under "ignore", nothing is left to
  // be true, so the answer is false.
  const std::vector<Case> cases = {
      {{}, "propagate", "false", 0},
      {{R"(severity_text == "INFO")"}, "propagate", "false", 0},
      {{R"(severity_text == "INFO")", R"(severity_text == "WARN")"}, "propagate", "true", 0},
      // A true condition ends the walk: the failing one after it never runs.
      {{R"(severity_text == "WARN")", "Fail()"}, "propagate", "true", 0},
      {{"Fail()", R"(severity_text == "WARN")"}, "propagate", "failed to eval condition: Fail(), boom", 0},
      {{"Fail()", R"(severity_text == "WARN")"}, "ignore", "true", 1},
      {{"Fail()", R"(severity_text == "WARN")"}, "silent", "true", 0},
      {{"Fail()"}, "ignore", "false", 1},
  };
  for (const auto& c : cases) {
    // Each case gets its own core, otherwise the warnings of earlier cases would be counted again.
    auto core = std::make_shared<ObserverCore>(Level::Info);
    component::TelemetrySettings set;
    set.logger = Logger(core);
    Result<BoolExprPtr<LogK>> e = NewBoolExprForLogWithOptions(c.conditions, LogFuncs(), Mode(c.mode), set);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    LogFixture f;
    EXPECT_EQ(ShowMatch(f.Eval(*e)), c.want) << c.conditions.size() << " " << c.mode;
    // Under "propagate" the same words travel in the returned error and not in the log, which is
    // why those cases expect 0.
    EXPECT_EQ(core->WithMessage("failed to eval condition").size(), c.want_warnings) << c.mode;
  }
}

// Two of the four texts cannot be parsed: Missing is not in the table and "severity_text ==" has
// no right side. The joined error must name both, so parsing goes on after the first failure.
TEST(LogConditions, EveryFailingTextIsReported) {
  component::TelemetrySettings set;
  Result<BoolExprPtr<LogK>> e = NewBoolExprForLogWithOptions(
      {R"(severity_text == "WARN")", "Missing()", "severity_text ==", "Fail()"}, LogFuncs(), Mode("propagate"), set);
  ASSERT_FALSE(e.ok());
  const std::string msg = e.error().Message();
  EXPECT_NE(msg.find("unable to parse TSL condition \"Missing()\""), std::string::npos) << msg;
  EXPECT_NE(msg.find("unable to parse TSL condition \"severity_text ==\""), std::string::npos) << msg;
  // Fail is in the table and parses, so its quoted text must be absent although it would fail when
  // run.
  EXPECT_EQ(msg.find("\"Fail()\""), std::string::npos) << msg;
}

// The same condition is built without and with its context prefix, to show that the options reach
// the parser.
TEST(LogConditions, ParserOptionsApply) {
  component::TelemetrySettings set;
  Result<BoolExprPtr<LogK>> e = NewBoolExprForLogWithOptions(
      {R"(severity_text == "WARN")"}, LogFuncs(), Mode("propagate"), set, tsl::tsllog::EnablePathContextNames());
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("missing context name for path \"severity_text\""), std::string::npos)
      << e.error().Message();
  // With context names enabled the path needs "log." in front; the result replaces the failed one
  // in e.
  e = NewBoolExprForLogWithOptions({R"(log.severity_text == "WARN")"}, LogFuncs(), Mode("propagate"), set,
                                   tsl::tsllog::EnablePathContextNames());
  ASSERT_TRUE(e.ok()) << e.error().Message();
  LogFixture f;
  EXPECT_EQ(ShowMatch(f.Eval(*e)), "true");
}

// One metric of a batch, shaped by the case.
struct MetricFixture {
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  tmetric::Metric m = sm.Metrics().AppendEmpty();
};

// Both points hold "k", with different values, so the order of the points decides: asking for "b"
// gives false because "a" comes first.
void TwoGaugePoints(MetricFixture& f) {
  auto pts = f.m.SetEmptyGauge().DataPoints();
  pts.AppendEmpty().Attributes().PutStr("k", "a");
  pts.AppendEmpty().Attributes().PutStr("k", "b");
}
// The first point has the wanted value under another key, so a match must come from the second.
void KeyOnSecondSumPoint(MetricFixture& f) {
  auto pts = f.m.SetEmptySum().DataPoints();
  pts.AppendEmpty().Attributes().PutStr("other", "b");
  pts.AppendEmpty().Attributes().PutStr("k", "b");
}
// The integer 7 has empty string content: comparing with "" gives true and with "7" gives false.
void IntOnSummaryPoint(MetricFixture& f) {
  f.m.SetEmptySummary().DataPoints().AppendEmpty().Attributes().PutInt("k", 7);
}
void HistogramWithoutKey(MetricFixture& f) {
  f.m.SetEmptyHistogram().DataPoints().AppendEmpty().Attributes().PutStr("x", "b");
}
void ExpHistogramPoint(MetricFixture& f) {
  f.m.SetEmptyExponentialHistogram().DataPoints().AppendEmpty().Attributes().PutStr("k", "b");
}
// Sets no data type, which leads to the "unknown metric type" error.
void EmptyMetric(MetricFixture&) {}

TEST(MetricConditions, DataPointAttributeFunctions) {
  struct Case {
    std::string name;
    // Fills the fixture's metric; it runs after the expression is built and before the transform
    // context is made.
    void (*shape)(MetricFixture&);
    std::string condition;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first point with the key decides", TwoGaugePoints, R"(HasAttrOnDatapoint("k", "b"))", "false"},
      {"first point's value", TwoGaugePoints, R"(HasAttrOnDatapoint("k", "a"))", "true"},
      {"key on any point", TwoGaugePoints, R"(HasAttrKeyOnDatapoint("k"))", "true"},
      {"points without the key are passed", KeyOnSecondSumPoint, R"(HasAttrOnDatapoint("k", "b"))", "true"},
      {"non-string value has empty content", IntOnSummaryPoint, R"(HasAttrOnDatapoint("k", ""))", "true"},
      {"non-string value is not its text", IntOnSummaryPoint, R"(HasAttrOnDatapoint("k", "7"))", "false"},
      {"no point holds the key", HistogramWithoutKey, R"(HasAttrKeyOnDatapoint("k"))", "false"},
      {"no point holds the key, value form", HistogramWithoutKey, R"(HasAttrOnDatapoint("k", "b"))", "false"},
      {"exponential histogram points", ExpHistogramPoint, R"(HasAttrOnDatapoint("k", "b"))", "true"},
      {"empty metric", EmptyMetric, R"(HasAttrKeyOnDatapoint("k"))",
       R"(failed to eval condition: HasAttrKeyOnDatapoint("k"), unknown metric type)"},
  };
  component::TelemetrySettings set;
  for (const auto& c : cases) {
    // With an empty base the table holds just the two data point functions.
    Result<BoolExprPtr<MetricK>> e = NewBoolExprForMetricWithOptions({c.condition}, MetricFuncs({}), Mode("propagate"),
                                                                     set);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().Message();
    MetricFixture f;
    c.shape(f);
    auto tc = tsl::tslmetric::NewTransformContext(f.rm, f.sm, f.m);
    EXPECT_EQ(ShowMatch((*e)->Eval(Context::Background(), tc.get())), c.want) << c.name;
  }
}

// The base holds a factory under a name that MetricFuncs also adds; the added one must win.
TEST(MetricConditions, OwnFunctionsReplaceSameNamedBaseEntries) {
  tsl::FactoryMap<MetricK> base = tsl::CreateFactoryMap<MetricK>(
      {tsl::NewFactory<MetricK>("HasAttrKeyOnDatapoint", std::nullopt,
                                [](const tsl::FunctionContext&, tsl::Arguments*) -> Result<tsl::ExprFunc<MetricK>> {
                                  // This error would surface if a condition were built with the
                                  // base factory.
                                  return Error::New("the base entry was kept");
                                })});
  tsl::FactoryMap<MetricK> funcs = MetricFuncs(base);
  // One entry is replaced and one is new, so the size is 2 and not 3.
  EXPECT_EQ(funcs.size(), 2u);
  ASSERT_EQ(funcs.count("HasAttrKeyOnDatapoint"), 1u);
  // The base factory was made with nullopt for its arguments, so parameters being present marks
  // the replacement. The size check below expects one, the key.
  ASSERT_NE(funcs.at("HasAttrKeyOnDatapoint")->Params(), nullptr);
  EXPECT_EQ(funcs.at("HasAttrKeyOnDatapoint")->Params()->size(), 1u);
}

TEST(StandardTables, BaseTableAndOwnFunctionsPerContext) {
  const tsl::FactoryMap<LogK> log = StandardLogFuncs();
  const tsl::FactoryMap<MetricK> metric = StandardMetricFuncs();
  const tsl::FactoryMap<tsl::tslspan::TransformContext> span = StandardSpanFuncs();
  // Converters, ProfileID and the experimental converters in every table;
  // no editor, whose place is in statements.
  for (const char* name : {"IsMatch", "Concat", "ProfileID", "All", "Filter", "When"}) {
    EXPECT_EQ(log.count(name), 1u) << name;
    EXPECT_EQ(metric.count(name), 1u) << name;
    EXPECT_EQ(span.count(name), 1u) << name;
  }
  EXPECT_EQ(log.count("set"), 0u);
  EXPECT_EQ(span.count("IsRootSpan"), 1u);
  EXPECT_EQ(log.count("IsRootSpan"), 0u);
  EXPECT_EQ(metric.count("IsRootSpan"), 0u);
  EXPECT_EQ(metric.count("HasAttrOnDatapoint"), 1u);
  EXPECT_EQ(metric.count("HasAttrKeyOnDatapoint"), 1u);
  EXPECT_EQ(log.count("HasAttrOnDatapoint"), 0u);
  // The sizes catch stray entries that the name checks miss: the span table exceeds the log table
  // by IsRootSpan alone, the metric table by its two data point functions.
  EXPECT_EQ(span.size(), log.size() + 1);
  EXPECT_EQ(metric.size(), log.size() + 2);
  // A fresh map of fresh factories on every call.
  const tsl::FactoryMap<LogK> again = StandardLogFuncs();
  // Both maps are still alive here, so differing addresses prove separate factories.
  EXPECT_NE(again.at("IsMatch").get(), log.at("IsMatch").get());
}

// Runs functions from the standard tables inside real conditions, beyond checking that their names
// are present.
TEST(StandardTables, ConditionsCallTheTablesFunctions) {
  component::TelemetrySettings set;
  using SpanK = tsl::tslspan::TransformContext;
  Result<BoolExprPtr<SpanK>> root = NewBoolExprForSpanWithOptions({"IsRootSpan()"}, StandardSpanFuncs(),
                                                                  Mode("propagate"), set);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  ttrace::Traces td = ttrace::NewTraces();
  ttrace::ResourceSpans rs = td.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  // Gets no parent span ID, which makes it the root.
  ttrace::Span parent = ss.Spans().AppendEmpty();
  ttrace::Span child = ss.Spans().AppendEmpty();
  // No span here is given this ID; merely having a parent ID makes IsRootSpan false.
  child.SetParentSpanID(tcommon::SpanID({1, 2, 3, 4, 5, 6, 7, 8}));
  {
    auto tc = tsl::tslspan::NewTransformContext(rs, ss, parent);
    EXPECT_EQ(ShowMatch((*root)->Eval(Context::Background(), tc.get())), "true");
  }
  {
    auto tc = tsl::tslspan::NewTransformContext(rs, ss, child);
    EXPECT_EQ(ShowMatch((*root)->Eval(Context::Background(), tc.get())), "false");
  }
  // IsRootSpan is not a log function; IsMatch searches the text.
  EXPECT_FALSE(NewBoolExprForLogWithOptions({"IsRootSpan()"}, StandardLogFuncs(), Mode("propagate"), set).ok());
  Result<BoolExprPtr<LogK>> warn = NewBoolExprForLogWithOptions({R"(IsMatch(severity_text, "AR"))"}, StandardLogFuncs(),
                                                                Mode("propagate"), set);
  ASSERT_TRUE(warn.ok()) << warn.error().Message();
  LogFixture f;
  // "AR" lies inside "WARN", so the match need not cover the whole text.
  EXPECT_EQ(ShowMatch(f.Eval(*warn)), "true");
}

}  // namespace
}  // namespace quarnel::filter::expr
