/*
 * Exercises condition groups from decoding to their effect on a batch, for logs, metrics and
 * traces. Small helpers build a group and a parser collection; the collection turns the group into
 * a consumer, and the consumer edits a batch in place. The tests then compare what is left in the
 * batch, the returned error and, where a logger is observed, the logged entries. Because consuming
 * changes the batch, table rows start from a fresh one, while the metric and trace tests run
 * several consumers over one batch and depend on their order.
 */
#include "processor/filterprocessor/internal/condition/condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "component/component.h"
#include "internal/filter/expr/funcs.h"
#include "processor/processorhelper/processorhelper.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::filterprocessor::condition {
namespace {

using filter::expr::StandardResourceFuncs;

// Goes through the configuration decoder, so the context text passes ContextID::UnmarshalText; a
// decode error becomes the result.
Result<ContextConditions> DecodeGroup(const std::string& yaml) {
  ContextConditions g;
  if (Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&g)) return err;
  return g;
}

// Assigns the context directly, without the decoder's lower-casing or name check, so callers pass
// lower-case names. An empty mode leaves error_mode unset, which makes the collection's mode
// apply.
ContextConditions Group(std::string context, std::vector<std::string> conditions, std::string mode = "") {
  ContextConditions g;
  g.context.value = std::move(context);
  g.conditions = std::move(conditions);
  if (!mode.empty()) g.error_mode = ErrorModeSetting{mode};
  return g;
}

// Without a core the settings keep their default logger; with one, a test can read back what was
// logged.
component::TelemetrySettings Settings(std::shared_ptr<ObserverCore> core = nullptr) {
  component::TelemetrySettings set;
  if (core) set.logger = Logger(core);
  return set;
}

// The mode given here is the collection's, used by groups that set none. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value.
LogParserCollection LogCollection(const component::TelemetrySettings& set, std::string mode = "ignore") {
  Result<LogParserCollection> pc = NewLogParserCollection(set, {.log_functions = filter::expr::StandardLogFuncs(),
                                                                .resource_functions = StandardResourceFuncs(),
                                                                .error_mode = std::move(mode)});
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  return std::move(pc).value();
}

TEST(ConditionGroups, ContextDecoding) {
  struct Case {
    std::string yaml;
    std::string want;  // the stored context, or the error
  };
  // Accepted names come back in lower case, and a group without the key keeps an empty context. In
  // the last row the error carries the lowered name, "exemplar", not the text as written.
  const std::vector<Case> cases = {
      {"context: Log\n", "log"},
      {"context: SPANEVENT\n", "spanevent"},
      {"context: datapoint\n", "datapoint"},
      {"conditions: [a]\n", ""},
      {"context: instrumentation_scope\n", "unknown context instrumentation_scope"},
      {"context: Exemplar\n", "unknown context exemplar"},
  };
  for (const auto& c : cases) {
    Result<ContextConditions> g = DecodeGroup(c.yaml);
    // The second check catches a row that should have decoded: the row wanting "" would pass the
    // search alone, since an empty string is found in any message. A row that wrongly decodes
    // fails the comparison below, as its context is not the error text.
    if (!g.ok()) {
      EXPECT_NE(g.error().Message().find(c.want), std::string::npos) << c.yaml << g.error().Message();
      EXPECT_TRUE(c.want.rfind("unknown", 0) == 0) << c.yaml << g.error().Message();
      continue;
    }
    EXPECT_EQ(g->context.value, c.want) << c.yaml;
  }
}

TEST(ConditionGroups, ParseErrors) {
  struct Case {
    ContextConditions group;
    std::string want;
  };
  // The first row names a context that decodes well elsewhere but that the log collection has no
  // parser for. "1 == 1" has no path, so there is nothing to infer a context from. The next three
  // rows use paths or names outside the log, resource and scope levels, and the last row calls a
  // function absent from the log table.
  const std::vector<Case> cases = {
      {Group("span", {R"(name == "a")"}), R"(unknown context "span" for conditions: [name == "a"])"},
      {Group("", {"1 == 1"}),
       R"(unable to infer context from conditions, path's first segment must be a valid context name: ["log" "resource" "scope"], and at least one context must be capable of parsing all conditions: ["1 == 1"])"},
      {Group("", {R"(span.name == "a")"}),
       R"(context "span" inferred from the conditions ["span.name == \"a\""] is not a supported context: ["log" "resource" "scope"])"},
      {Group("", {R"(IsMatch(span.name, "a"))"}), R"(inferred context "span" is not a valid candidate)"},
      {Group("", {R"(instrumentation_scope.name == "a")"}), R"(context "instrumentation_scope" inferred)"},
      // The first failing condition ends an inferred group.
      {Group("", {R"(log.severity_text == "a")", "log.severity_text ==", "Missing(log.body)"}),
       "condition has invalid syntax"},
      {Group("log", {"NoSuch(body)"}), "NoSuch"},
  };
  LogParserCollection pc = LogCollection(Settings());
  for (const auto& c : cases) {
    Result<LogsConsumer> r = pc.ParseContextConditions(c.group);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    // Only the row with three conditions contains "Missing(", in its last one. The second
    // condition already fails on syntax, so seeing that text would mean parsing went on past the
    // first error.
    EXPECT_EQ(r.error().Message().find("Missing("), std::string::npos) << r.error().Message();
  }
}

TEST(ConditionGroups, NamedContextPrefixesPathsAndLogsTheRewrite) {
  // The observer must accept info level, since that is where the path rewrite is logged.
  auto core = std::make_shared<ObserverCore>(Level::Info);
  LogParserCollection pc = LogCollection(Settings(core));
  Result<LogsConsumer> c = pc.ParseContextConditions(
      Group("log", {R"(log.body == "x")", R"(severity_text == "DEBUG")"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Both conditions belong to the log level, so the other two levels stay null.
  EXPECT_TRUE(c->log_expr);
  EXPECT_FALSE(c->resource_expr);
  EXPECT_FALSE(c->scope_expr);
  auto logged = core->WithMessage(
      "one or more paths were modified to include their context prefix, please rewrite them accordingly");
  // One entry covers the whole group, however many of its conditions were rewritten. The first
  // condition already says log.body, so only the second, at index 1, is listed below.
  ASSERT_EQ(logged.size(), 1u);
  const Plain* values = logged[0].Find("values");
  ASSERT_NE(values, nullptr);
  // Only the changed condition, under its position.
  ASSERT_TRUE(values->IsMap());
  EXPECT_EQ(values->AsMap().size(), 1u);
  const Plain* changed = values->Find("[1]");
  ASSERT_NE(changed, nullptr);
  ASSERT_NE(changed->Find("original"), nullptr);
  ASSERT_NE(changed->Find("modified"), nullptr);
  EXPECT_EQ(changed->Find("original")->AsString(), R"(severity_text == "DEBUG")");
  EXPECT_EQ(changed->Find("modified")->AsString(), R"(log.severity_text == "DEBUG")");
}

// Two resource entries: the first with service a (records INFO, WARN), the
// second with service b (records WARN, DEBUG), plus an entry without scopes.
tlog::Logs LogBatch() {
  tlog::Logs logs = tlog::NewLogs();
  for (const char* svc : {"a", "b"}) {
    tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", svc);
    tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
    // Service a gets INFO and WARN, service b gets WARN and DEBUG. The scope's name is never set,
    // which is what lets the scope condition name == "" match both scopes.
    for (const char* sev : std::string(svc) == "a" ? std::vector<const char*>{"INFO", "WARN"}
                                                   : std::vector<const char*>{"WARN", "DEBUG"}) {
      sl.LogRecords().AppendEmpty().SetSeverityText(sev);
    }
  }
  // This entry has no scope entries, so a consumer without a resource condition removes it as an
  // empty container.
  logs.ResourceLogs().AppendEmpty().Resource().Attributes().PutStr("service.name", "bare");
  return logs;
}

// Writes one pair of braces per resource entry, after its service name, and one pair of brackets
// per scope entry. An untouched LogBatch gives "a{[INFO WARN]}b{[WARN DEBUG]}bare{}"; a resource
// without a service name shows as "?".
std::string Shape(const tlog::Logs& logs) {
  std::string out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    tlog::ResourceLogs rl = logs.ResourceLogs().At(i);
    auto [svc, found] = rl.Resource().Attributes().Get("service.name");
    out += (found ? std::string(svc.Str()) : "?") + "{";
    for (int j = 0; j < rl.ScopeLogs().Len(); ++j) {
      tlog::ScopeLogs sl = rl.ScopeLogs().At(j);
      out += "[";
      for (int k = 0; k < sl.LogRecords().Len(); ++k) {
        out += std::string(k ? " " : "") + std::string(sl.LogRecords().At(k).SeverityText());
      }
      out += "]";
    }
    out += "}";
  }
  return out;
}

TEST(LogsConsumer, LevelsAndEmptiedContainers) {
  struct Case {
    std::string name;
    ContextConditions group;
    std::string want;  // the batch's shape afterwards, or "skip"
  };
  // In the second row the resource condition removes a whole, WARN goes from b and only DEBUG is
  // left. In the fourth, INFO and WARN both differ from DEBUG, so a's scope empties, then its
  // resource, while b keeps DEBUG. The entry "bare" is missing from each expected shape because it
  // has no scopes.
  const std::vector<Case> cases = {
      {"no condition removes entries without scopes only", Group("", {}), "a{[INFO WARN]}b{[WARN DEBUG]}"},
      {"inferred levels: resource whole, records below",
       Group("", {R"(resource.attributes["service.name"] == "a")", R"(log.severity_text == "WARN")"}), "b{[DEBUG]}"},
      {"resource condition false keeps its records", Group("resource", {R"(attributes["service.name"] == "z")"}),
       "a{[INFO WARN]}b{[WARN DEBUG]}"},
      {"emptied scope and resource go", Group("log", {R"(severity_text != "DEBUG")"}), "b{[DEBUG]}"},
      {"scope level", Group("scope", {R"(name == "")"}), "skip"},
      {"everything removed ends with the sentinel", Group("", {R"(log.severity_text != "")"}), "skip"},
  };
  LogParserCollection pc = LogCollection(Settings());
  for (const auto& c : cases) {
    Result<LogsConsumer> consumer = pc.ParseContextConditions(c.group);
    ASSERT_TRUE(consumer.ok()) << c.name << ": " << consumer.error().Message();
    // Consuming edits the batch in place, so each row needs its own.
    tlog::Logs logs = LogBatch();
    Error err = consumer->ConsumeLogs(Context::Background(), logs);
    if (c.want == "skip") {
      // The sentinel and the empty batch are checked together, as it must be returned just when no
      // resource entry is left.
      EXPECT_TRUE(Is(err, processorhelper::ErrSkipRemainder())) << c.name << ": " << err.Message();
      EXPECT_EQ(logs.ResourceLogs().Len(), 0) << c.name;
      continue;
    }
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(Shape(logs), c.want) << c.name;
  }
  // A batch that arrives empty ends with the sentinel too.
  Result<LogsConsumer> any = pc.ParseContextConditions(Group("log", {"false"}));
  ASSERT_TRUE(any.ok());
  // The condition "false" can remove nothing, so the sentinel here comes from the count of
  // resource entries being zero, not from a removal.
  tlog::Logs empty = tlog::NewLogs();
  EXPECT_TRUE(Is(any->ConsumeLogs(Context::Background(), empty), processorhelper::ErrSkipRemainder()));
}

TEST(LogsConsumer, ErrorModes) {
  // Int("x") fails on every record; the second condition drops WARN.
  const std::vector<std::string> conditions = {R"(Int(log.severity_text) > 0)", R"(log.severity_text == "WARN")"};
  // A failing resource condition keeps that entry untouched, the error returned.
  {
    // The collection is on ignore and the group on propagate, so an error coming back also shows
    // that the group's mode wins.
    LogParserCollection pc = LogCollection(Settings());
    Result<LogsConsumer> c = pc.ParseContextConditions(
        Group("", {R"(Int(resource.attributes["service.name"]) > 0)", R"(log.severity_text == "WARN")"}, "propagate"));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    tlog::Logs logs = LogBatch();
    Error err = c->ConsumeLogs(Context::Background(), logs);
    EXPECT_NE(err.Message().find("failed to eval condition: Int(resource.attributes[\"service.name\"]) > 0"),
              std::string::npos)
        << err.Message();
    EXPECT_FALSE(Is(err, processorhelper::ErrSkipRemainder()));
    // The WARN records stay although the second condition would match them, because records under
    // an entry whose resource condition failed are not filtered. For the same reason "bare"
    // survives here, unlike in the runs without a failing resource condition.
    EXPECT_EQ(Shape(logs), "a{[INFO WARN]}b{[WARN DEBUG]}bare{}");
  }
  // The group's propagate overrides the collection's ignore: every failing
  // record stays and adds one error; under ignore the next condition still
  // removes the item, with one warning per failure.
  struct Case {
    std::string group_mode;
    std::string want_shape;
    size_t want_errors;
    size_t want_warnings;
  };
  // The batch holds four records and the first condition fails once on each, hence the fours.
  // Under propagate the failure ends that record's evaluation, so the WARN records stay. The row
  // with an empty mode leaves the group's unset and takes ignore from the collection: WARN goes
  // and four warnings are logged. Silent filters alike but logs nothing.
  const std::vector<Case> cases = {
      {"propagate", "a{[INFO WARN]}b{[WARN DEBUG]}", 4, 0},
      {"", "a{[INFO]}b{[DEBUG]}", 0, 4},
      {"silent", "a{[INFO]}b{[DEBUG]}", 0, 0},
  };
  for (const auto& c : cases) {
    auto core = std::make_shared<ObserverCore>(Level::Info);
    LogParserCollection pc = LogCollection(Settings(core), "ignore");
    Result<LogsConsumer> consumer = pc.ParseContextConditions(Group("", conditions, c.group_mode));
    ASSERT_TRUE(consumer.ok()) << consumer.error().Message();
    tlog::Logs logs = LogBatch();
    Error err = consumer->ConsumeLogs(Context::Background(), logs);
    size_t errors = 0;
    // The errors arrive joined in one message, so they are counted by how often their common text
    // occurs, each search starting one past the last hit.
    for (size_t at = err.Message().find("failed to eval condition"); at != std::string::npos;
         at = err.Message().find("failed to eval condition", at + 1)) {
      ++errors;
    }
    EXPECT_EQ(errors, c.want_errors) << c.group_mode << ": " << err.Message();
    EXPECT_EQ(Shape(logs), c.want_shape) << c.group_mode;
    EXPECT_EQ(core->WithMessage("failed to eval condition").size(), c.want_warnings) << c.group_mode;
  }
}

// Uses propagate, so that a failing data point shows up as a returned error.
MetricParserCollection MetricCollection() {
  Result<MetricParserCollection> pc = NewMetricParserCollection(
      Settings(), {.metric_functions = filter::expr::StandardMetricFuncs(),
                   .data_point_functions = filter::expr::StandardDataPointFuncs(),
                   .resource_functions = StandardResourceFuncs(),
                   .error_mode = "propagate"});
  EXPECT_TRUE(pc.ok()) << pc.error().Message();
  return std::move(pc).value();
}

TEST(MetricsConsumer, DataPointsAndMetricTypes) {
  tmetric::Metrics md = tmetric::NewMetrics();
  tmetric::ScopeMetrics sm = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty();
  // Returns the new metric so the caller can fill it. The test goes on using sum and sm after
  // consuming, so they must still refer to what is left in the batch.
  auto add = [&](const char* name) {
    tmetric::Metric m = sm.Metrics().AppendEmpty();
    m.SetName(name);
    return m;
  };
  // Values 1 and 2 are both below 10, so this metric loses its points and goes with them. In the
  // next one 1 goes and 100 stays, which keeps the metric.
  tmetric::Metric gauge = add("all-match");
  gauge.SetEmptyGauge().DataPoints().AppendEmpty().SetIntValue(1);
  gauge.Gauge().DataPoints().AppendEmpty().SetIntValue(2);
  tmetric::Metric sum = add("some-match");
  sum.SetEmptySum().DataPoints().AppendEmpty().SetIntValue(1);
  sum.Sum().DataPoints().AppendEmpty().SetIntValue(100);
  // A metric without a type has no points to empty and is kept, whereas the histogram that arrives
  // with no points is removed. The summary goes by its name, through the metric condition.
  add("no-type");
  add("empty-histogram").SetEmptyHistogram();
  add("by-name").SetEmptySummary().DataPoints().AppendEmpty();

  MetricParserCollection pc = MetricCollection();
  // One group feeds two levels: the metric condition and the point one.
  Result<MetricsConsumer> c = pc.ParseContextConditions(
      Group("", {R"(metric.name == "by-name")", "datapoint.value_int < 10"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->metric_expr);
  EXPECT_TRUE(c->data_point_expr);
  EXPECT_FALSE(c->resource_expr);
  // No error and no sentinel: two metrics are left, so the resource entry is too.
  EXPECT_FALSE(c->ConsumeMetrics(Context::Background(), md));
  std::vector<std::string> left;
  for (int i = 0; i < sm.Metrics().Len(); ++i) left.emplace_back(sm.Metrics().At(i).Name());
  EXPECT_EQ(left, (std::vector<std::string>{"some-match", "no-type"}));
  EXPECT_EQ(sum.Sum().DataPoints().Len(), 1);
  EXPECT_EQ(sum.Sum().DataPoints().At(0).IntValue(), 100);

  // A failing point keeps its metric, the error returned.
  Result<MetricsConsumer> failing = pc.ParseContextConditions(Group("datapoint", {R"(Int(attributes["x"]) > 0)"}));
  ASSERT_TRUE(failing.ok()) << failing.error().Message();
  // The text "nan" is no integer, so Int fails on the surviving point, the one with value 100.
  sum.Sum().DataPoints().At(0).Attributes().PutStr("x", "nan");
  Error err = failing->ConsumeMetrics(Context::Background(), md);
  EXPECT_NE(err.Message().find("failed to eval condition"), std::string::npos) << err.Message();
  EXPECT_EQ(sum.Sum().DataPoints().Len(), 1);
  // The metric without a type is still there as well; it has no point for the condition to run on.
  EXPECT_EQ(sm.Metrics().Len(), 2);
}

TEST(TracesConsumer, SpanEventsAndTheirIndex) {
  Result<TraceParserCollection> pc = NewTraceParserCollection(
      Settings(), {.span_functions = filter::expr::StandardSpanFuncs(),
                   .span_event_functions = filter::expr::StandardSpanEventFuncs(),
                   .resource_functions = StandardResourceFuncs(),
                   .error_mode = "propagate"});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // The three consumers below share this batch, so their order matters: the first must leave both
  // events, the second removes them but keeps the span, and the third removes the span.
  ttrace::Traces td = ttrace::NewTraces();
  ttrace::ScopeSpans ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  span.SetName("s");
  span.Events().AppendEmpty().SetName("e1");
  span.Events().AppendEmpty().SetName("e2");

  Result<TracesConsumer> index = pc->ParseContextConditions(Group("spanevent", {"event_index == 0"}));
  ASSERT_TRUE(index.ok()) << index.error().Message();
  Error err = index->ConsumeTraces(Context::Background(), td);
  // Events are evaluated without an index being set, so event_index fails instead of matching the
  // first event. Under propagate the error is returned and both events stay.
  EXPECT_NE(err.Message().find("no 'event_index' property has been set"), std::string::npos) << err.Message();
  EXPECT_EQ(span.Events().Len(), 2);

  Result<TracesConsumer> all = pc->ParseContextConditions(Group("", {R"(spanevent.name != "")"}));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_FALSE(all->ConsumeTraces(Context::Background(), td));
  // A span outlives the loss of all its events, unlike a metric, which goes when its last point is
  // removed.
  ASSERT_EQ(ss.Spans().Len(), 1);
  EXPECT_EQ(span.Events().Len(), 0);

  Result<TracesConsumer> root = pc->ParseContextConditions(Group("span", {"IsRootSpan()"}));
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // The span was given no parent, so it counts as a root span and is removed. That empties its
  // scope and then the resource, and the batch ends with the sentinel.
  EXPECT_TRUE(Is(root->ConsumeTraces(Context::Background(), td), processorhelper::ErrSkipRemainder()));
}

}  // namespace
}  // namespace quarnel::filterprocessor::condition
