/*
 * Parses small statement groups with the parser collection of each signal, runs the resulting
 * consumers on hand-made batches and then reads the batches back. Batches are passed by value but
 * changed in place, so the checks look at the same variables that were handed to the consumer. An
 * Error converts to true when something failed, hence ASSERT_FALSE around a consume call means it
 * succeeded. The consumers run with a null cache here, without a shared map. The last test needs
 * no batch and compares the function maps of the contexts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component/component.h"
#include "processor/transformprocessor/internal/common/collections.h"
#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::common {
namespace consumers_test {

component::TelemetrySettings Settings(Logger logger = Logger()) {
  component::TelemetrySettings s;
  s.logger = std::move(logger);
  return s;
}

// Stores the name as given, without going through the decoder, so a misspelt mode is not refused
// here.
tsl::ErrorMode Mode(std::string_view m) {
  tsl::ErrorMode mode;
  mode.value = std::string(m);
  return mode;
}

// Fills the record directly and so skips the decoders: the context must already be lower-case. An
// empty context asks for inference, and an empty error_mode makes the group take the mode of its
// collection. shared_cache stays false unless the caller sets it afterwards.
ContextStatements Group(std::string context, std::vector<std::string> statements,
                        std::vector<std::string> conditions = {}, std::string error_mode = "") {
  ContextStatements g;
  g.context.value = std::move(context);
  g.statements = std::move(statements);
  g.conditions = std::move(conditions);
  g.error_mode.value = std::move(error_mode);
  return g;
}

// The mode given here is the collection's, which counts only for groups without one of their own.
// With the default, propagate, a failing statement comes back as the error of the consume call.
MetricParserCollection Metrics(std::string_view mode = "propagate") {
  return *NewMetricParserCollection(Settings(), {.metric_functions = MetricFunctions(),
                                                 .data_point_functions = DataPointFunctions(),
                                                 .exemplar_functions = ExemplarFunctions(),
                                                 .error_mode = Mode(mode)});
}

TraceParserCollection Traces(std::string_view mode = "propagate") {
  return *NewTraceParserCollection(
      Settings(),
      {.span_functions = SpanFunctions(), .span_event_functions = SpanEventFunctions(), .error_mode = Mode(mode)});
}

// Takes a logger as well, so that a test can watch what parsing logs.
LogParserCollection Logs(std::string_view mode = "propagate", Logger logger = Logger()) {
  return *NewLogParserCollection(Settings(std::move(logger)),
                                 {.log_functions = LogFunctions(), .error_mode = Mode(mode)});
}

bool Has(const tcommon::Map& m, std::string_view key) { return m.Get(key).second; }

// gauge (two points of one exemplar each), summary (one point), an empty
// metric, histogram (one point of two exemplars).
tmetric::Metrics MetricBatch() {
  // The checks address these metrics by position: 0 is the gauge, 1 the summary, 2 the empty
  // metric and 3 the histogram. A metric inserted in between would shift them.
  tmetric::Metrics md = tmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto gauge = ms.AppendEmpty().SetEmptyGauge().DataPoints();
  for (int i = 0; i < 2; ++i) gauge.AppendEmpty().Exemplars().AppendEmpty();
  ms.AppendEmpty().SetEmptySummary().DataPoints().AppendEmpty();
  // Has no type and therefore no data points, yet it is still an item of the metric context.
  ms.AppendEmpty();
  auto hist = ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  hist.Exemplars().AppendEmpty();
  hist.Exemplars().AppendEmpty();
  return md;
}

// Runs one marking statement per context and looks for the mark on the items of that context.
TEST(TransformConsumers, MetricContextsVisitTheirItems) {
  MetricParserCollection pc = Metrics();
  struct Case {
    std::string context;
    std::string statement;
  };
  for (const Case& c : std::vector<Case>{{"metric", "set(description, \"seen\")"},
                                         {"datapoint", "set(attributes[\"seen\"], true)"},
                                         {"exemplar", "set(filtered_attributes[\"seen\"], true)"}}) {
    auto group = ParseContextStatements(pc, Group(c.context, {c.statement}));
    ASSERT_TRUE(group.ok()) << group.error().Message();
    EXPECT_EQ((*group)->Context().value, c.context);
    // A fresh batch for each case, so that a mark left by one context cannot satisfy the checks of
    // the next.
    tmetric::Metrics md = MetricBatch();
    ASSERT_FALSE((*group)->ConsumeMetrics(Context::Background(), md, nullptr)) << c.context;
    auto ms = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
    auto gauge = ms.At(0).Gauge().DataPoints();
    auto summary = ms.At(1).Summary().DataPoints();
    auto hist = ms.At(3).Histogram().DataPoints();
    if (c.context == "metric") {
      // Covers all four metrics, the empty one at index 2 included.
      for (int i = 0; i < ms.Len(); ++i) EXPECT_EQ(ms.At(i).Description(), "seen") << i;
    } else if (c.context == "datapoint") {
      EXPECT_TRUE(Has(gauge.At(0).Attributes(), "seen") && Has(gauge.At(1).Attributes(), "seen"));
      EXPECT_TRUE(Has(summary.At(0).Attributes(), "seen"));
      EXPECT_TRUE(Has(hist.At(0).Attributes(), "seen"));
    } else {
      EXPECT_TRUE(Has(gauge.At(0).Exemplars().At(0).FilteredAttributes(), "seen"));
      EXPECT_TRUE(Has(gauge.At(1).Exemplars().At(0).FilteredAttributes(), "seen"));
      // Looks at the second exemplar of the point, which shows that the walk goes on past the
      // first one in a list.
      EXPECT_TRUE(Has(hist.At(0).Exemplars().At(1).FilteredAttributes(), "seen"));
      // The summary's point has no exemplars, so an exemplar group has nothing to visit there and
      // must leave the point itself alone.
      EXPECT_FALSE(Has(summary.At(0).Attributes(), "seen"));
    }
  }
}

TEST(TransformConsumers, SpanEventsAndTheUnsetEventIndex) {
  TraceParserCollection pc = Traces();
  ttrace::Traces td = ttrace::NewTraces();
  auto spans = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (int s = 0; s < 2; ++s) {
    ttrace::Span span = spans.AppendEmpty();
    span.SetName("s" + std::to_string(s));
    for (int e = 0; e < 2; ++e) span.Events().AppendEmpty().SetName("e" + std::to_string(e));
  }
  // The statement reads from the parent span while it writes to the event, so both events of span
  // 0 must get "s0" and both of span 1 "s1". A walk that kept the first span for all events would
  // fail on span 1.
  auto events = ParseContextStatements(pc, Group("spanevent", {"set(attributes[\"span\"], span.name)"}));
  ASSERT_TRUE(events.ok()) << events.error().Message();
  ASSERT_FALSE((*events)->ConsumeTraces(Context::Background(), td, nullptr));
  for (int s = 0; s < 2; ++s) {
    for (int e = 0; e < 2; ++e) {
      auto [v, found] = spans.At(s).Events().At(e).Attributes().Get("span");
      ASSERT_TRUE(found);
      EXPECT_EQ(v.Str(), "s" + std::to_string(s));
    }
  }

  // The first statement leaves a mark before the second one fails, which shows how far the walk
  // came. Statements run item by item: event 0 gets "n", then reading event_index fails, and
  // propagate ends the walk before event 1 is reached.
  auto index = ParseContextStatements(
      pc, Group("spanevent", {"set(attributes[\"n\"], \"x\")", "set(attributes[\"i\"], event_index)"}));
  ASSERT_TRUE(index.ok()) << index.error().Message();
  Error err = (*index)->ConsumeTraces(Context::Background(), td, nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no 'event_index' property has been set"), std::string::npos) << err.Message();
  EXPECT_TRUE(Has(spans.At(0).Events().At(0).Attributes(), "n"));
  EXPECT_FALSE(Has(spans.At(0).Events().At(1).Attributes(), "n"));  // the first failure ended the walk

  // IsRootSpan is a span function, in statements and conditions alike.
  EXPECT_TRUE(ParseContextStatements(pc, Group("span", {"set(attributes[\"root\"], IsRootSpan())"})).ok());
  // Tried as a condition too, because conditions are parsed with a function map of their own;
  // finding the function for statements does not prove that it is found here.
  EXPECT_TRUE(ParseContextStatements(pc, Group("span", {"set(attributes[\"root\"], true)"}, {"IsRootSpan()"})).ok());
  // A function that the context lacks is refused when the group is parsed, before any batch is
  // seen.
  auto not_event = ParseContextStatements(pc, Group("spanevent", {"set(attributes[\"root\"], IsRootSpan())"}));
  ASSERT_FALSE(not_event.ok());
  EXPECT_NE(not_event.error().Message().find("undefined function \"IsRootSpan\""), std::string::npos);
}

TEST(TransformConsumers, ResourceAndScopeGroupsServeEverySignal) {
  // Two resources with one scope each, so that the loop below can tell a full walk from one that
  // stops after the first resource.
  tlog::Logs ld = tlog::NewLogs();
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty();
  // The collection was given log functions only, yet it parses resource and scope groups as well.
  auto lr = ParseContextStatements(Logs(), Group("resource", {"set(attributes[\"r\"], \"1\")"}));
  auto ls = ParseContextStatements(Logs(), Group("scope", {"set(attributes[\"s\"], resource.attributes[\"r\"])"}));
  ASSERT_TRUE(lr.ok() && ls.ok());
  EXPECT_EQ((*lr)->Context().value, "resource");
  EXPECT_EQ((*ls)->Context().value, "scope");
  // The order matters: the resource group writes "r", and the scope group then copies it into "s"
  // from the resource above each scope. Run the other way round, "r" would not exist yet when it
  // is read.
  ASSERT_FALSE((*lr)->ConsumeLogs(Context::Background(), ld, nullptr));
  ASSERT_FALSE((*ls)->ConsumeLogs(Context::Background(), ld, nullptr));
  for (int i = 0; i < 2; ++i) {
    auto [v, found] = ld.ResourceLogs().At(i).ScopeLogs().At(0).Scope().Attributes().Get("s");
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(v.Str(), "1");
  }

  ttrace::Traces td = ttrace::NewTraces();
  td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  auto ts = ParseContextStatements(Traces(), Group("scope", {"set(name, \"lib\")"}));
  ASSERT_TRUE(ts.ok());
  ASSERT_FALSE((*ts)->ConsumeTraces(Context::Background(), td, nullptr));
  EXPECT_EQ(td.ResourceSpans().At(0).ScopeSpans().At(0).Scope().Name(), "lib");

  tprofile::Profiles pd = tprofile::NewProfiles();
  pd.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty();
  // No error mode is given, which does not matter here since the statement is expected to succeed.
  auto ppc = NewProfileParserCollection(Settings(), {.profile_functions = ProfileFunctions()});
  ASSERT_TRUE(ppc.ok());
  auto pr = ParseContextStatements(*ppc, Group("resource", {"set(attributes[\"p\"], \"1\")"}));
  ASSERT_TRUE(pr.ok());
  ASSERT_FALSE((*pr)->ConsumeProfiles(Context::Background(), pd, nullptr));
  EXPECT_TRUE(Has(pd.ResourceProfiles().At(0).Resource().Attributes(), "p"));

  tmetric::Metrics md = MetricBatch();
  auto mr = ParseContextStatements(Metrics(), Group("resource", {"set(attributes[\"m\"], \"1\")"}));
  ASSERT_TRUE(mr.ok());
  ASSERT_FALSE((*mr)->ConsumeMetrics(Context::Background(), md, nullptr));
  EXPECT_TRUE(Has(md.ResourceMetrics().At(0).Resource().Attributes(), "m"));
}

// Checks which error mode applies, how failing conditions are treated and how a context is
// inferred. The parts share one batch, so each uses attribute keys of its own.
TEST(TransformConsumers, ErrorModesConditionsAndInference) {
  tlog::Logs ld = tlog::NewLogs();
  auto records = ld.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords();
  records.AppendEmpty().Body().SetStr("a");
  records.AppendEmpty().Body().SetStr("b");
  // Neither "a" nor "b" is valid JSON, so this statement fails on both records.
  const std::string kFail = "set(attributes[\"j\"], ParseJSON(body))";
  struct Case {
    std::string collection_mode;
    ContextStatements group;
    bool fails;
  };
  // The group's own mode wins over the collection's. In the first case ignore beats propagate and
  // nothing is returned; the second has no mode of its own and takes ignore from the collection;
  // in the third propagate beats ignore and the error comes back. The last two do the same with a
  // failing condition: propagate returns its error although the collection is silent, and silent
  // hides it although the collection propagates.
  const std::vector<Case> cases = {
      {"propagate", Group("log", {kFail, "set(attributes[\"after\"], true)"}, {}, "ignore"), false},
      {"ignore", Group("log", {kFail}), false},
      {"ignore", Group("log", {kFail}, {}, "propagate"), true},
      {"silent", Group("log", {"set(attributes[\"c\"], true)"}, {"ParseJSON(body)[\"x\"] == 1"}, "propagate"), true},
      {"propagate", Group("log", {"set(attributes[\"c\"], true)"}, {"ParseJSON(body)[\"x\"] == 1"}, "silent"), false},
  };
  for (const Case& c : cases) {
    auto group = ParseContextStatements(Logs(c.collection_mode), c.group);
    ASSERT_TRUE(group.ok()) << group.error().Message();
    Error err = (*group)->ConsumeLogs(Context::Background(), ld, nullptr);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.collection_mode << " " << c.group.error_mode.value;
    // Only an error raised by a condition carries this prefix; the failing case without conditions
    // is left out of the check.
    if (err && !c.group.conditions.empty()) {
      EXPECT_NE(err.Message().find("failed to eval condition: "), std::string::npos);
    }
  }
  // Under ignore the statements after a failing one still ran.
  EXPECT_TRUE(Has(records.At(1).Attributes(), "after"));
  // A condition that fails under silent counts as not holding.
  EXPECT_FALSE(Has(records.At(0).Attributes(), "c"));

  // Conditions select: only the record whose body matches.
  auto selected = ParseContextStatements(Logs(), Group("log", {"set(attributes[\"sel\"], true)"}, {"body == \"b\""}));
  ASSERT_TRUE(selected.ok());
  ASSERT_FALSE((*selected)->ConsumeLogs(Context::Background(), ld, nullptr));
  EXPECT_FALSE(Has(records.At(0).Attributes(), "sel"));
  EXPECT_TRUE(Has(records.At(1).Attributes(), "sel"));

  // Inferred from statements and conditions together; conditions need the prefix then.
  auto inferred = ParseContextStatements(
      Logs(), Group("", {"set(log.attributes[\"inf\"], true)"}, {"resource.attributes[\"x\"] == nil"}));
  // The statement names a log path and the condition a resource path. The result is log, since a
  // log group can also reach the resource above its records, while a resource group has no record
  // to write to.
  ASSERT_TRUE(inferred.ok()) << inferred.error().Message();
  EXPECT_EQ((*inferred)->Context().value, "log");
  EXPECT_FALSE(ParseContextStatements(Logs(), Group("", {"set(log.attributes[\"inf\"], true)"}, {"body == nil"})).ok());

  // A context the collection does not hold.
  auto span = ParseContextStatements(Logs(), Group("span", {"set(name, \"a\")"}));
  ASSERT_FALSE(span.ok());
  EXPECT_EQ(span.error().Message(), "unknown context \"span\" for statements: [set(name, \"a\")]");
  // The same group parses in a trace collection, so the refusal above comes from the collection's
  // contexts and not from the statement.
  EXPECT_TRUE(ParseContextStatements(Traces(), Group("span", {"set(name, \"a\")"})).ok());
}

TEST(TransformConsumers, PrefixedPathsAreLoggedOnce) {
  // The core is kept outside the logger so that the messages can be counted after parsing.
  auto core = std::make_shared<ObserverCore>(Level::Info);
  LogParserCollection pc = Logs("propagate", Logger(core));
  const char kMsg[] =
      "one or more paths were modified to include their context prefix, please rewrite them accordingly";
  // Two of the three paths lack the prefix, body and attributes, but the group logs a single
  // message for them.
  ASSERT_TRUE(ParseContextStatements(
                  pc, Group("log", {"set(log.body, \"a\")", "set(body, \"b\")", "set(attributes[\"c\"], \"d\")"}))
                  .ok());
  EXPECT_EQ(core->WithMessage(kMsg).size(), 1u);
  ASSERT_TRUE(ParseContextStatements(pc, Group("log", {"set(log.body, \"a\")"})).ok());
  // The second group wrote its prefix itself and adds no message, so the count stays at one.
  EXPECT_EQ(core->WithMessage(kMsg).size(), 1u);
}

// Checks the list of contexts that share a cache, then how the errors of several groups are
// joined.
TEST(TransformConsumers, SharedCacheContextsFollowTheConsumers) {
  ContextStatements named = Group("log", {"set(cache[\"a\"], 1)"});
  named.shared_cache = true;
  // The configured context is empty here, so its entry has to come from the parsed consumer, which
  // reports "log". Taken from the configuration, it would be an empty name.
  ContextStatements inferred = Group("", {"set(log.cache[\"b\"], 1)"});
  inferred.shared_cache = true;
  ContextStatements resource = Group("resource", {"set(cache[\"c\"], 1)"});
  resource.shared_cache = true;
  auto groups = ParseGroups(Logs(), {named, inferred, Group("log", {"set(body, \"x\")"}), resource});
  ASSERT_TRUE(groups.ok()) << groups.error().Message();
  // Four groups give two entries: the named and the inferred group are both log and count once,
  // the third does not share its cache, and the resource group adds the second.
  ASSERT_EQ(groups->shared_cache_contexts.size(), 2u);
  EXPECT_EQ(groups->shared_cache_contexts[0].value, "log");
  EXPECT_EQ(groups->shared_cache_contexts[1].value, "resource");

  // The first and the last group call unknown functions, with a good one between them. Parsing has
  // to go on after the first failure for "never" to be reported at all.
  auto failed = ParseGroups(Logs(),
                            {Group("log", {"nope()"}), Group("log", {"set(body, \"x\")"}), Group("log", {"never()"})});
  ASSERT_FALSE(failed.ok());
  const std::string msg = failed.error().Message();
  size_t a = msg.find("\"nope\"");
  size_t b = msg.find("; ");
  size_t c = msg.find("\"never\"");
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << msg;
  // Together the two comparisons prove the order: first error, separator, last error, as the
  // groups were listed.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(TransformFunctionMaps, EachContextHasTheBaseAndItsOwn) {
  {
    // A sample of the base functions, looked up in the map of each context.
    for (const std::string n : {"set", "ProfileID", "All", "When", "ParseJSON"}) {
      EXPECT_EQ(ResourceFunctions().count(n), 1u) << n;
      EXPECT_EQ(ScopeFunctions().count(n), 1u) << n;
      EXPECT_EQ(LogFunctions().count(n), 1u) << n;
      EXPECT_EQ(MetricFunctions().count(n), 1u) << n;
      EXPECT_EQ(DataPointFunctions().count(n), 1u) << n;
      EXPECT_EQ(ExemplarFunctions().count(n), 1u) << n;
      EXPECT_EQ(SpanFunctions().count(n), 1u) << n;
      EXPECT_EQ(SpanEventFunctions().count(n), 1u) << n;
      EXPECT_EQ(ProfileFunctions().count(n), 1u) << n;
    }
  }
  // Each map is the base plus exactly the functions of its context.
  const size_t base = ResourceFunctions().size();
  // The resource map serves as the measure of the base; these four contexts add nothing to it, so
  // the sizes must be equal.
  EXPECT_EQ(ScopeFunctions().size(), base);
  EXPECT_EQ(ExemplarFunctions().size(), base);
  EXPECT_EQ(SpanEventFunctions().size(), base);
  EXPECT_EQ(ProfileFunctions().size(), base);
  // Pairs the size of a map with the names it adds to the base. Log adds 4, span 2, data point 3
  // and metric 12.
  struct Own {
    size_t size;
    std::vector<std::string> names;
  } own[] = {
      {LogFunctions().size(), {"ParseCEF", "ParseCLF", "ParseELF", "ParseLEEF"}},
      {SpanFunctions().size(), {"IsRootSpan", "set_semconv_span_name"}},
      {DataPointFunctions().size(),
       {"convert_summary_sum_val_to_sum", "convert_summary_count_val_to_sum", "merge_histogram_buckets"}},
      {MetricFunctions().size(),
       {"extract_sum_metric", "extract_count_metric", "extract_avg_metric", "extract_percentile_metric",
        "convert_gauge_to_sum", "convert_sum_to_gauge", "copy_metric", "scale_metric", "aggregate_on_attributes",
        "convert_exponential_histogram_to_histogram", "aggregate_on_attribute_value",
        "convert_summary_quantile_val_to_gauge"}},
  };
  // Size and names are checked together: the size alone would miss a swapped function, and the
  // names alone would miss an extra one.
  for (const Own& o : own) EXPECT_EQ(o.size, base + o.names.size()) << o.names[0];
  // The indexes follow the order of the array above; moving an entry there would look its names up
  // in the wrong map.
  for (const std::string& n : own[0].names) EXPECT_EQ(LogFunctions().count(n), 1u) << n;
  for (const std::string& n : own[1].names) EXPECT_EQ(SpanFunctions().count(n), 1u) << n;
  for (const std::string& n : own[2].names) EXPECT_EQ(DataPointFunctions().count(n), 1u) << n;
  for (const std::string& n : own[3].names) EXPECT_EQ(MetricFunctions().count(n), 1u) << n;
  // A function of one context must not leak into another, not even between metrics and their data
  // points.
  EXPECT_EQ(MetricFunctions().count("merge_histogram_buckets"), 0u);
  EXPECT_EQ(DataPointFunctions().count("scale_metric"), 0u);
  EXPECT_EQ(LogFunctions().count("IsRootSpan"), 0u);
  EXPECT_EQ(StandardSpanFuncs().count("IsRootSpan"), 1u);
  EXPECT_EQ(StandardLogFuncs().count("IsRootSpan"), 0u);
  // The standard maps differ from the context maps: the log one holds All but not set, which
  // LogFunctions does have.
  EXPECT_EQ(StandardLogFuncs().count("set"), 0u);
  EXPECT_EQ(StandardLogFuncs().count("All"), 1u);
  EXPECT_EQ(StandardMetricFuncs().count("HasAttrOnDatapoint"), 1u);
  EXPECT_EQ(StandardMetricFuncs().count("HasAttrKeyOnDatapoint"), 1u);
  // Both temporary maps live until the end of the full expression, so the second factory cannot
  // land on the freed address of the first and make the pointers equal by chance.
  EXPECT_NE(LogFunctions().at("set").get(), LogFunctions().at("set").get());  // new factories each call
}

}  // namespace consumers_test
}  // namespace quarnel::transformprocessor::common
