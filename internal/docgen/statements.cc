/*
 * Builds the statement language's reference page and runs the examples that page quotes.
 * StatementContexts turns the processor's function maps into ContextDoc values, joins each
 * function to its table entry by name and picks the context its example runs in; it returns the
 * full list or one error that gathers every mismatch. RenderStatements turns that list into
 * Markdown and executes nothing: the results it prints are the strings held in the entries.
 * RunExample and RunStatements build a new item on each call, apply statements to it and print a
 * value, so one example cannot see the changes of another. Both RunExample and RenderStatements
 * read the `doc` and `context` that StatementContexts fills in, so it has to run first.
 */
#include "internal/docgen/statements.h"

#include <cctype>
#include <functional>
#include <memory>
#include <span>

#include "component/component.h"
#include "processor/transformprocessor/internal/common/functions.h"
#include "processor/transformprocessor/internal/logparsingfuncs/factories.h"
#include "processor/transformprocessor/internal/metrics/own_functions.h"
#include "processor/transformprocessor/internal/traces/own_functions.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"
#include "tsl/contexts/internal/ctxdatapoint/ctxdatapoint.h"
#include "tsl/contexts/internal/ctxexemplar/ctxexemplar.h"
#include "tsl/contexts/internal/ctxlog/ctxlog.h"
#include "tsl/contexts/internal/ctxmetric/ctxmetric.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxspan/ctxspan.h"
#include "tsl/contexts/internal/ctxspanevent/ctxspanevent.h"
#include "tsl/contexts/tsldatapoint/tsldatapoint.h"
#include "tsl/contexts/tslexemplar/tslexemplar.h"
#include "tsl/contexts/tsllog/tsllog.h"
#include "tsl/contexts/tslmetric/tslmetric.h"
#include "tsl/contexts/tslresource/tslresource.h"
#include "tsl/contexts/tslscope/tslscope.h"
#include "tsl/contexts/tslspan/tslspan.h"
#include "tsl/contexts/tslspanevent/tslspanevent.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"
#include "tsl/contexts/xprofile/tslprofile/tslprofile.h"
#include "tsl/functions.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/tslfuncs/case.h"
#include "tsl/tslfuncs/collections.h"
#include "tsl/tslfuncs/community_id.h"
#include "tsl/tslfuncs/encoding.h"
#include "tsl/tslfuncs/hash.h"
#include "tsl/tslfuncs/ids.h"
#include "tsl/tslfuncs/lambdas.h"
#include "tsl/tslfuncs/lists.h"
#include "tsl/tslfuncs/map_editors.h"
#include "tsl/tslfuncs/parsing.h"
#include "tsl/tslfuncs/pattern_converters.h"
#include "tsl/tslfuncs/pattern_editors.h"
#include "tsl/tslfuncs/reshape_editors.h"
#include "tsl/tslfuncs/root_span.h"
#include "tsl/tslfuncs/severity.h"
#include "tsl/tslfuncs/strings.h"
#include "tsl/tslfuncs/times.h"
#include "tsl/tslfuncs/types.h"
#include "tsl/tslfuncs/xml.h"

namespace quarnel::docgen {
namespace {

namespace tp = transformprocessor;

// Tests the first character against ASCII a to z: "set" is an editor, "Concat" is not, and an
// empty name is not. Describe and RenderStatements both call it, which keeps the `editor` flag and
// the page section of a function in agreement.
bool IsEditor(const std::string& name) { return !name.empty() && name[0] >= 'a' && name[0] <= 'z'; }

// Fills in what the factory alone can tell. `doc` and `context` stay empty here; StatementContexts
// sets them once all the maps have been read.
template <class K>
FunctionDoc Describe(const tsl::Factory<K>& f) {
  FunctionDoc d{
      .name = f.Name(), .signature = f.Name() + "(", .experimental = f.Experimental(), .editor = IsEditor(f.Name())};
  // A null list and an empty list read differently: null gives "Name(...)", an empty one gives
  // "Name()".
  if (const std::vector<tsl::ParamSpec>* params = f.Params()) {
    bool first = true;
    for (const tsl::ParamSpec& p : *params) {
      // The separator stands outside the bracket, so a required A followed by an optional B reads
      // "F(A: Getter, [B: Getter])". The std::string in the middle makes the chain of + a string
      // concatenation; two bare literals could not be added.
      d.signature += (first ? "" : ", ") + std::string(p.optional ? "[" : "") + p.name + ": " + p.kind +
                     (p.optional ? "]" : "");
      first = false;
    }
  } else {
    d.signature += "...";
  }
  d.signature += ")";
  if (d.experimental) {
    // The general experimental gate is the default and a gate of the function's own replaces it.
    // The lookup may also hold a null pointer, in which case `gate` stays empty and the page says
    // just "(experimental)".
    const featuregate::Gate* gate = &tsl::metadata::EnableExperimentalGate();
    if (std::optional<const featuregate::Gate*> g = tsl::metadata::ExperimentalFunctionGate(d.name)) gate = *g;
    if (gate != nullptr) d.gate = gate->ID();
  }
  return d;
}

// Describes each statement function in full but keeps only the names of the condition functions,
// since the page does no more than count them. The path rows are copied out of the span into the
// ContextDoc.
template <class K>
ContextDoc Context(std::string_view name, const tsl::FactoryMap<K>& statements, const tsl::FactoryMap<K>& conditions,
                   std::span<const tsl::PathDoc> paths, std::vector<std::string> around) {
  ContextDoc c{.name = std::string(name),
               .statements = {},
               .conditions = {},
               .paths = {paths.begin(), paths.end()},
               .around = std::move(around)};
  // Each factory is dereferenced without a check, so the map must not hold null ones.
  for (const auto& [n, f] : statements) c.statements.push_back(Describe(*f));
  for (const auto& [n, f] : conditions) c.conditions.insert(n);
  return c;
}

// Makes the link targets for function headings: "Concat" is reached as "#concat". The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- The example items ----

// What the log examples run on: a record these statements made.
constexpr std::string_view kLogSetup[] = {
    R"(set(body, "user=ann action=login"))",       R"(set(attributes["user"], "ann"))",
    R"(set(attributes["password"], "secret"))",    R"(set(attributes["http"], {"method": "GET", "status": 200}))",
    R"(set(attributes["tags"], ["a", "b", "c"]))",
};

// The `on` names must equal the strings FillMetric compares with, and the texts repeat the values
// set in FillMetric and RunSpan, so a change to an item has to be made in both places. Datapoint
// examples have no row of their own: they run on the points of the metric rows.
constexpr ExampleItem kItems[] = {
    {"log", "", "a log record made by the statements below"},
    {"metric", "sum",
     "the cumulative monotonic sum `requests` (unit `1`) with the points 5 at `{\"host\":\"a\"}` and 7 at "
     "`{\"host\":\"b\"}`"},
    {"metric", "gauge",
     "the gauge `temperature` (unit `Cel`) with the points 20.5 at `{\"room\":\"a\"}` and 22.5 at `{\"room\":\"b\"}`"},
    {"metric", "histogram",
     "the delta histogram `http.duration` (unit `ms`) with one point: count 4, sum 10, bounds [1, 5], bucket "
     "counts [1, 2, 1]"},
    {"metric", "exponential histogram",
     "the delta exponential histogram `rpc.size` (unit `By`) with one point: scale 0, count 3, sum 5, positive "
     "buckets from offset 0 with counts [1, 2]"},
    {"metric", "summary",
     "the summary `rpc.latency` (unit `s`) with one point: count 4, sum 10, quantiles 0.5 at 2 and 0.9 at 4"},
    {"span", "",
     "the server span `/users/42` without a parent, with the attributes `{\"http.request.method\":\"GET\","
     "\"http.route\":\"/users\"}`"},
};

component::TelemetrySettings Settings() {
  component::TelemetrySettings s;
  s.logger = Logger();
  return s;
}

// The output is meant for reading and for exact comparison, not for parsing back: a text a"b
// prints as "a"b", with no backslash.
std::string Print(const tsl::Val& v) {
  // Texts as they are, between quotes (JSON would escape < > &).
  if (v.Kind() == tsl::ValKind::Str) return "\"" + std::string(v.AsStr()) + "\"";
  // A value that has no JSON form is not an error; it falls through to its own text form.
  Result<std::string> j = tsl::ToJson(v);
  if (j.ok()) return *j;
  return v.String();  // identifiers in hexadecimal
}

// Runs the statements, each on every item `records` lists, then prints
// `shows` on every item afterwards.
template <class K, class Records>
Result<std::string> Run(const Result<tsl::Parser<K>>& p, const Records& records,
                        std::span<const std::string> statements, std::string_view shows) {
  // A parser that could not be built ends the run before any item is touched.
  if (!p.ok()) return p.error();
  // Each statement is parsed and executed before the next one is parsed, so a later statement that
  // does not bind is reported after the earlier ones have already changed the item. The first
  // error stops the run.
  for (const std::string& text : statements) {
    auto st = p->ParseStatement(text);
    if (!st.ok()) return Errorf("{}: {}", text, st.error());
    // The list is made anew for each statement, so an item added by one statement is visited by
    // the next. Within one statement the list is fixed: copy_metric on a single metric runs once
    // and does not visit its own copy.
    for (auto& r : records()) {
      if (Error err = (*st)->Execute(::quarnel::Context::Background(), r.get()).error)
        return Errorf("{}: {}", text, err);
    }
  }
  auto show = p->ParseValueExpression(shows);
  if (!show.ok()) return Errorf("{}: {}", shows, show.error());
  std::string out;
  // Lists the items once more, so those added by the last statement are shown as well. After
  // copy_metric("copy") on the histogram item, `name` gives "http.duration"; "copy". With no items
  // at all the result is an empty string.
  for (auto& r : records()) {
    Result<tsl::Val> v = (*show)->Eval(::quarnel::Context::Background(), r.get());
    if (!v.ok()) return Errorf("{}: {}", shows, v.error());
    out += (out.empty() ? "" : "; ") + Print(*v);
  }
  return out;
}

Result<std::string> RunLog(const std::vector<std::string>& statements, std::string_view shows) {
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
  // The list is this one record on every call, so log records that a statement might add to `sl`
  // would not be visited or shown.
  auto records = [&] {
    std::vector<tsl::tsllog::Record> v;
    v.push_back(tsl::tsllog::NewTransformContext(rl, sl, lr));
    return v;
  };
  auto p = tsl::tsllog::NewParser(tp::LogFunctions(), Settings());
  // The setup statements go in front of the caller's and take the same path through Run, so the
  // record the page describes is made by the very statements the page prints, and a setup
  // statement that fails is reported like any other.
  std::vector<std::string> all(std::begin(kLogSetup), std::end(kLogSetup));
  all.insert(all.end(), statements.begin(), statements.end());
  return Run(p, records, all, shows);
}

// The metric items of the examples, by name.
Error FillMetric(std::string_view on, tmetric::MetricSlice ms) {
  // The metric is appended before `on` is matched, so an unknown name leaves an empty one behind;
  // RunMetric then returns the error and drops the whole batch. The code relies on `ms` being a
  // handle to shared storage, because RunMetric reads the metric back through sm.Metrics().
  tmetric::Metric m = ms.AppendEmpty();
  if (on == "sum") {
    m.SetName("requests");
    m.SetUnit("1");
    // The SetEmpty calls choose the metric's type, which PointsOf later switches on to find the
    // points.
    tmetric::Sum sum = m.SetEmptySum();
    sum.SetAggregationTemporality(tmetric::AggregationTemporalityCumulative);
    sum.SetIsMonotonic(true);
    // Two points with different attributes let a datapoint example show one value per point, and
    // let an editor that aggregates points have something to combine.
    for (auto [host, v] : {std::pair{"a", 5}, std::pair{"b", 7}}) {
      tmetric::NumberDataPoint p = sum.DataPoints().AppendEmpty();
      p.Attributes().PutStr("host", host);
      p.SetIntValue(v);
    }
  } else if (on == "gauge") {
    m.SetName("temperature");
    m.SetUnit("Cel");
    tmetric::Gauge g = m.SetEmptyGauge();
    for (auto [room, v] : {std::pair{"a", 20.5}, std::pair{"b", 22.5}}) {
      tmetric::NumberDataPoint p = g.DataPoints().AppendEmpty();
      p.Attributes().PutStr("room", room);
      p.SetDoubleValue(v);
    }
  } else if (on == "histogram") {
    m.SetName("http.duration");
    m.SetUnit("ms");
    tmetric::Histogram h = m.SetEmptyHistogram();
    h.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    tmetric::HistogramDataPoint p = h.DataPoints().AppendEmpty();
    p.SetCount(4);
    p.SetSum(10);
    // There is one more bucket than there are bounds: the counts 1, 2, 1 stand for values up to 1,
    // above 1 up to 5, and above 5. They add up to the count of 4 set above, and must still do so
    // if either is changed.
    for (double b : {1.0, 5.0}) p.ExplicitBounds().Append(b);
    for (uint64_t c : {1u, 2u, 1u}) p.BucketCounts().Append(c);
  } else if (on == "exponential histogram") {
    m.SetName("rpc.size");
    m.SetUnit("By");
    tmetric::ExponentialHistogram h = m.SetEmptyExponentialHistogram();
    h.SetAggregationTemporality(tmetric::AggregationTemporalityDelta);
    tmetric::ExponentialHistogramDataPoint p = h.DataPoints().AppendEmpty();
    // Scale 0 means bucket bounds that double, so from offset 0 the counts 1 and 2 cover the
    // ranges (1, 2] and (2, 4]. Their total is the count of 3.
    p.SetScale(0);
    p.SetCount(3);
    p.SetSum(5);
    p.Positive().SetOffset(0);
    for (uint64_t c : {1u, 2u}) p.Positive().BucketCounts().Append(c);
  } else if (on == "summary") {
    m.SetName("rpc.latency");
    m.SetUnit("s");
    tmetric::SummaryDataPoint p = m.SetEmptySummary().DataPoints().AppendEmpty();
    p.SetCount(4);
    p.SetSum(10);
    for (auto [q, v] : {std::pair{0.5, 2.0}, std::pair{0.9, 4.0}}) {
      tmetric::SummaryDataPointValueAtQuantile at = p.QuantileValues().AppendEmpty();
      at.SetQuantile(q);
      at.SetValue(v);
    }
  } else {
    // An empty `on` ends here too, since a metric item has to be named.
    return Errorf("no metric item {}", on);
  }
  return {};
}

// Brings the point types of the five metric kinds under one DataPoint type, so RunMetric can treat
// them alike. The lambda is generic because each kind has its own slice type with the same Len and
// At.
std::vector<tsl::ctxdatapoint::DataPoint> PointsOf(tmetric::Metric m) {
  std::vector<tsl::ctxdatapoint::DataPoint> out;
  auto add = [&](auto points) {
    for (int i = 0; i < points.Len(); ++i) out.emplace_back(points.At(i));
  };
  switch (m.Type()) {
    case tmetric::MetricTypeGauge: add(m.Gauge().DataPoints()); break;
    case tmetric::MetricTypeSum: add(m.Sum().DataPoints()); break;
    case tmetric::MetricTypeHistogram: add(m.Histogram().DataPoints()); break;
    case tmetric::MetricTypeExponentialHistogram: add(m.ExponentialHistogram().DataPoints()); break;
    case tmetric::MetricTypeSummary: add(m.Summary().DataPoints()); break;
    // A metric without a type yields no points, so it adds no datapoint records.
    default: break;
  }
  return out;
}

// Metric and datapoint examples share the same items; `points` decides whether a record stands for
// a whole metric or for one of its points, and with that which parser and function map are used.
Result<std::string> RunMetric(bool points, std::string_view on, const std::vector<std::string>& statements,
                              std::string_view shows) {
  tmetric::Metrics batch = tmetric::NewMetrics();
  tmetric::ResourceMetrics rm = batch.ResourceMetrics().AppendEmpty();
  tmetric::ScopeMetrics sm = rm.ScopeMetrics().AppendEmpty();
  if (Error err = FillMetric(on, sm.Metrics())) return err;
  if (!points) {
    // Reads sm.Metrics() on each call instead of keeping the metric made above, which is how Run
    // gets to see metrics that a statement adds or removes.
    auto records = [&] {
      std::vector<tsl::tslmetric::Record> v;
      for (int i = 0; i < sm.Metrics().Len(); ++i) {
        v.push_back(tsl::tslmetric::NewTransformContext(rm, sm, sm.Metrics().At(i)));
      }
      return v;
    };
    return Run(tsl::tslmetric::NewParser(tp::MetricFunctions(), Settings()), records, statements, shows);
  }
  auto records = [&] {
    std::vector<tsl::tsldatapoint::Record> v;
    // Walks the metrics first and their points second, so results come out metric by metric: the
    // gauge item gives "a"; "b" for attributes["room"].
    for (int i = 0; i < sm.Metrics().Len(); ++i) {
      tmetric::Metric m = sm.Metrics().At(i);
      for (const tsl::ctxdatapoint::DataPoint& p : PointsOf(m)) {
        v.push_back(tsl::tsldatapoint::NewTransformContext(rm, sm, m, p));
      }
    }
    return v;
  };
  return Run(tsl::tsldatapoint::NewParser(tp::DataPointFunctions(), Settings()), records, statements, shows);
}

// Sets no parent id, which makes this a root span, as the span row of kItems says. The name, kind
// and attributes must match that row too.
Result<std::string> RunSpan(const std::vector<std::string>& statements, std::string_view shows) {
  ttrace::Traces traces = ttrace::NewTraces();
  ttrace::ResourceSpans rs = traces.ResourceSpans().AppendEmpty();
  ttrace::ScopeSpans ss = rs.ScopeSpans().AppendEmpty();
  ttrace::Span span = ss.Spans().AppendEmpty();
  span.SetName("/users/42");
  span.SetKind(ttrace::SpanKindServer);
  span.Attributes().PutStr("http.request.method", "GET");
  span.Attributes().PutStr("http.route", "/users");
  auto records = [&] {
    std::vector<tsl::tslspan::Record> v;
    v.push_back(tsl::tslspan::NewTransformContext(rs, ss, span));
    return v;
  };
  return Run(tsl::tslspan::NewParser(tp::SpanFunctions(), Settings()), records, statements, shows);
}

// "the log record", "the metric sum", "the datapoint of the metric histogram".
std::string ItemName(const FunctionDoc& f) {
  const std::string on(f.doc.on);
  // `on` names the metric and not a point, and the example visits all of its points, so "gauge"
  // becomes "each point of the metric gauge".
  if (f.context == "datapoint") return "each point of the metric " + on;
  return "the " + f.context + (on.empty() ? "" : " " + on) + (f.context == "log" ? " record" : "");
}

}  // namespace

// A new table has to be listed here, or StatementContexts reports its functions as having no
// entry. The order does not affect the page, because the entries are looked up by name.
std::vector<std::span<const tsl::FunctionDoc>> FunctionTables() {
  namespace tf = tsl::tslfuncs;
  return {
      tf::kCaseDocs,
      tf::kCollectionsDocs,
      tf::kCommunityIDDocs,
      tf::kEncodingDocs,
      tf::kHashDocs,
      tf::kIdsDocs,
      tf::kLambdasDocs,
      tf::kListsDocs,
      tf::kMapEditorsDocs,
      tf::kParsingDocs,
      tf::kPatternConvertersDocs,
      tf::kPatternEditorsDocs,
      tf::kReshapeEditorsDocs,
      tf::kRootSpanDocs,
      tf::kSeverityDocs,
      tf::kStringsDocs,
      tf::kTimesDocs,
      tf::kTypesDocs,
      tf::kXmlDocs,
      tp::logparsingfuncs::kLogParsingDocs,
      tp::metrics::kMetricDocs,
      tp::traces::kSpanDocs,
  };
}

Result<std::vector<ContextDoc>> StatementContexts() { return StatementContexts(FunctionTables()); }

// Works in passes: index the entries by name, attach them to the functions, choose where each
// example runs, then check both directions. Problems are collected instead of returned at the
// first, so one run names every function that needs attention.
Result<std::vector<ContextDoc>> StatementContexts(const std::vector<std::span<const tsl::FunctionDoc>>& tables) {
  namespace ts = tsl;
  // The order matters: a function the log context does not take runs its example in the first
  // context listed here that does, so one held by both metric and datapoint runs on metric.
  // RunStatements has items for log, span, metric and datapoint alone; an example assigned to any
  // other context returns an error.
  std::vector<ContextDoc> contexts = {
      Context(ts::tslresource::kContextName, tp::ResourceFunctions(), tp::StandardResourceFuncs(),
              ts::ctxresource::kPaths, {}),
      Context(ts::tslscope::kContextName, tp::ScopeFunctions(), tp::StandardScopeFuncs(), ts::ctxscope::kPaths,
              {"resource"}),
      Context(ts::tsllog::kContextName, tp::LogFunctions(), tp::StandardLogFuncs(), ts::ctxlog::kPaths,
              {"resource", "scope"}),
      Context(ts::tslmetric::kContextName, tp::MetricFunctions(), tp::StandardMetricFuncs(), ts::ctxmetric::kPaths,
              {"resource", "scope"}),
      Context(ts::tsldatapoint::kContextName, tp::DataPointFunctions(), tp::StandardDataPointFuncs(),
              ts::ctxdatapoint::kPaths, {"metric", "resource", "scope"}),
      Context(ts::tslexemplar::kContextName, tp::ExemplarFunctions(), tp::StandardExemplarFuncs(),
              ts::ctxexemplar::kPaths, {"datapoint", "metric", "resource", "scope"}),
      Context(ts::tslspan::kContextName, tp::SpanFunctions(), tp::StandardSpanFuncs(), ts::ctxspan::kPaths,
              {"resource", "scope"}),
      Context(ts::tslspanevent::kContextName, tp::SpanEventFunctions(), tp::StandardSpanEventFuncs(),
              ts::ctxspanevent::kPaths, {"span", "resource", "scope"}),
      Context(ts::tslprofile::kContextName, tp::ProfileFunctions(), tp::StandardProfileFuncs(), ts::ctxprofile::kPaths,
              {"resource", "scope"}),
  };
  std::map<std::string, tsl::FunctionDoc, std::less<>> docs;
  std::vector<Error> errs;
  for (std::span<const tsl::FunctionDoc> table : tables) {
    for (const tsl::FunctionDoc& d : table) {
      // For a name described twice, emplace keeps the first entry and the second is only reported.
      if (!docs.emplace(std::string(d.name), d).second) errs.push_back(Errorf("function {}: described twice", d.name));
    }
  }
  // Collects names from the statement maps alone. An entry whose function appears only among the
  // conditions is therefore reported as held by no map.
  std::set<std::string, std::less<>> held;
  for (ContextDoc& c : contexts) {
    for (FunctionDoc& f : c.statements) {
      held.insert(f.name);
      auto it = docs.find(f.name);
      // The function keeps its default `doc`, whose empty name is what the check further down
      // recognizes as a missing entry.
      if (it == docs.end()) continue;
      f.doc = it->second;
    }
  }
  // Where each example runs: in the log context when it takes the function,
  // else in the first context that does.
  std::map<std::string, std::string> run_in;
  for (const ContextDoc& c : contexts) {
    for (const FunctionDoc& f : c.statements) {
      // emplace leaves an existing value alone, so the earliest context stays unless log comes
      // along. A function of resource, log and span is first put down for resource, then moved to
      // log, and span changes nothing.
      auto [it, added] = run_in.emplace(f.name, c.name);
      if (!added && c.name == "log") it->second = "log";
    }
  }
  std::set<std::string> named;
  for (ContextDoc& c : contexts) {
    for (FunctionDoc& f : c.statements) {
      f.context = run_in[f.name];
      // The checks run on the first occurrence only, or a function held by all nine contexts would
      // be reported nine times. `context` is set before this line because every copy of the
      // function needs it.
      if (!named.insert(f.name).second) continue;
      const tsl::FunctionDoc& d = f.doc;
      if (d.name.empty()) {
        errs.push_back(
            Errorf("function {}: no entry in a function table (tsl::FunctionDoc beside its factory)", f.name));
        continue;
      }
      if (d.description.empty() || d.example.empty() || d.result.empty()) {
        errs.push_back(Errorf("function {}: its entry lacks a description, an example or a result", f.name));
      }
      // True when the two disagree: an editor with an empty `shows` has no value to print, and a
      // converter with a `shows` has one that RunExample would not read.
      if (f.editor != !d.shows.empty()) {
        errs.push_back(
            Errorf("function {}: {}", f.name,
                   f.editor ? "an editor's example names the path it shows" : "a converter shows its value"));
      }
    }
  }
  for (const auto& [name, d] : docs) {
    if (!held.contains(name)) errs.push_back(Errorf("function {}: described, but in no function map", name));
  }
  // All or nothing: a single problem withholds the whole list, so no page can be rendered with a
  // function left undescribed.
  if (!errs.empty()) return Join(errs, "\n");
  return contexts;
}

std::span<const ExampleItem> ExampleItems() { return kItems; }

// Picks the builder of the item. Log and span have one unnamed item each, so ("log", "x") fails
// with "no example item x in context log", while an unknown metric name is turned down later by
// FillMetric.
Result<std::string> RunStatements(std::string_view context, std::string_view on,
                                  const std::vector<std::string>& statements, std::string_view shows) {
  if (context == "log" && on.empty()) return RunLog(statements, shows);
  if (context == "span" && on.empty()) return RunSpan(statements, shows);
  if (context == "metric" || context == "datapoint") return RunMetric(context == "datapoint", on, statements, shows);
  return Errorf("no example item {} in context {}", on, context);
}

// An editor's example is a statement, so its effect is read through `shows`. A converter's example
// is itself the expression to evaluate, so it takes the place of `shows` and no statements precede
// it beyond the setup of the log record.
Result<std::string> RunExample(const FunctionDoc& f) {
  if (f.editor) return RunStatements(f.context, f.doc.on, {std::string(f.doc.example)}, f.doc.shows);
  return RunStatements(f.context, f.doc.on, {}, f.doc.example);
}

// Built once, on the first call, and shared by the page and its test. The order of the statements
// matters: delete_key first would leave `set` nothing to copy. The result lists its keys in sorted
// order, which is why "login" stands before "password" although it was added last, and the test
// compares the text exactly.
const Recipe& RenameRecipe() {
  static const Recipe r{
      .statements = {R"(set(attributes["login"], attributes["user"]))", R"(delete_key(attributes, "user"))"},
      .shows = "attributes",
      .result = R"({"http":{"method":"GET","status":200},"login":"ann","password":"secret","tags":["a","b","c"]})",
  };
  return r;
}

std::string RenderStatements(const std::vector<ContextDoc>& contexts) {
  std::string o =
      "<!-- Generated by quarnel-docgen (internal/docgen/) from the transform processor's function maps. Do not "
      "edit: see internal/docgen/README.md. -->\n# Statement language\n\n"
      "The `transform` processor runs statements and the `filter` processor evaluates conditions, written in one "
      "language. A statement is an editor call with an optional condition, "
      "`set(attributes[\"env\"], \"prod\") where resource.attributes[\"host.name\"] == \"a\"`; a condition is an "
      "expression of comparisons, `and`, `or` and `not` over paths, literals and converter calls. Paths name "
      "parts of the item in hand (`attributes`, `body`, `name` ...) or of the items around it (`resource.`, "
      "`scope.`, the enclosing `span.` or `metric.`), and `tessark.` paths read facts of the request that brought "
      "the data (`tessark.client.addr`, `tessark.client.metadata[\"k\"]`).\n\n"
      "In a group that names its `context`, a path written without a context name, as in the examples here, is "
      "read as a path of that context: `attributes` in a `log` group is `log.attributes`. The agent then logs once "
      "at start, at info level, \"one or more paths were modified to include their context prefix, please rewrite "
      "them accordingly\", with each statement so read under `values` (its `original` text and the `modified` "
      "one, `set(log.attributes[\"env\"], \"prod\")`); statements that name the context in their paths start "
      "without it. A group without `context` infers it from the paths, which must then name one.\n\n";
  o += "## What statements cannot do\n\n"
       "A statement changes the items it runs on; it cannot remove one. To drop records, use the `filter` "
       "processor: its conditions are written in the same language, and an item any of them matches is dropped "
       "(`logs::log_record: ['attributes[\"debug\"] == true']`). There is no rename either: `set` the new key from "
       "the old one, then `delete_key` the old one. On the log record of the examples (below),\n\n```\n";
  // Prints the same Recipe object that the test executes, so the rename shown on the page cannot
  // drift from the one that is run.
  const Recipe& rename = RenameRecipe();
  for (const std::string& st : rename.statements) o += st + "\n";
  o += "```\n\nleaves `" + std::string(rename.shows) + "` as `" + std::string(rename.result) + "`.\n\n";
  // Each function once, with the contexts that take it.
  std::map<std::string, FunctionDoc> all;
  // Holds, for each function, the contexts that take it in page order. A list as long as
  // `contexts` means the function is available everywhere, and the page then leaves its contexts
  // out.
  std::map<std::string, std::vector<std::string>> where;
  for (const ContextDoc& c : contexts) {
    for (const FunctionDoc& f : c.statements) {
      // Only the first copy is kept. The later ones carry the same entry and the same `context`,
      // since StatementContexts gave them to every copy.
      all.emplace(f.name, f);
      where[f.name].push_back(c.name);
    }
  }
  o += "## Contexts\n\n| context | functions in statements | functions in conditions |\n|---|---|---|\n";
  for (const ContextDoc& c : contexts) {
    // The target "#context-log" is the anchor Markdown renderers commonly derive from the heading
    // "Context: log", by lowercasing it, dropping the colon and turning the space into a hyphen.
    // The headings written below must keep that form or these links break.
    o += "| [" + c.name + "](#context-" + c.name + ") | " + std::to_string(c.statements.size()) + " | " +
         std::to_string(c.conditions.size()) + " |\n";
  }
  for (const ContextDoc& c : contexts) {
    o += "\n### Context: " + c.name + "\n\n";
    o += "Statements of this context run once per " + c.name +
         " item; a path without a context prefix names a part of it. Functions only some contexts take: ";
    std::string own;
    for (const FunctionDoc& f : c.statements) {
      if (where[f.name].size() != contexts.size())
        own += (own.empty() ? "" : ", ") + ("[" + f.name + "](#" + Lower(f.name) + ")");
    }
    o += (own.empty() ? "none" : own) + ".\n";
    // A context without a path table also skips the sentence about prefixes, which refers to "the
    // same paths".
    if (!c.paths.empty()) {
      o += "\n| path | type | names |\n|---|---|---|\n";
      for (const tsl::PathDoc& p : c.paths) {
        o += "| `" + std::string(p.path) + "` | " + std::string(p.type) + " | " + std::string(p.meaning) + " |\n";
      }
      o += "\nThe same paths take the prefix `" + c.name + ".`";
      for (const std::string& a : c.around) o += "; `" + a + ".` reaches the paths of [" + a + "](#context-" + a + ")";
      o += "; `cache[\"key\"]` is a map that lives while the statements run on one item, and `tessark.` paths "
           "are in every context (below).\n";
    }
  }
  o += "\n### Context: tessark\n\nNot a context of its own: in every context, `tessark.` paths read facts of the "
       "request "
       "that brought the data (`tessark.client.addr`, `tessark.client.auth.attributes[\"k\"]`, "
       "`tessark.client.metadata[\"k\"]`, `tessark.grpc.metadata[\"k\"]`); they cannot be written.\n";
  o += "\n## The examples' items\n\nEach function's example below ran, and printed its result (values as JSON, "
       "texts between double quotes), on one of these items:\n\n";
  for (const ExampleItem& it : kItems) {
    o += "- " + std::string(it.context) + (it.on.empty() ? "" : " " + std::string(it.on)) + ": " +
         std::string(it.about) + (it.context == "log" ? ":\n\n  ```\n" : ".\n");
    // The two leading spaces keep the fenced block inside its list item; without them the list
    // would end there.
    if (it.context == "log") {
      for (std::string_view st : kLogSetup) o += "  " + std::string(st) + "\n";
      o += "  ```\n\n";
    }
  }
  o += "\nA converter's example runs in the log context unless its function is another context's.\n";
  // Two passes over the same sorted map give the editors and then the converters, each in order of
  // name.
  for (bool editors : {true, false}) {
    o += editors ? "\n## Editors\n\nEditors change the item; a statement is one editor call. An example's result is "
                   "the value of the path named after it once the statement ran; a result of several values, "
                   "separated by `;`, is that path on each item, the statement having added some.\n"
                 : "\n## Converters\n\nConverters compute values; they stand in the arguments of editors and in "
                   "conditions.\n";
    for (const auto& [name, f] : all) {
      if (IsEditor(name) != editors) continue;
      o += "\n### " + name + "\n\n`" + f.signature + "`";
      if (f.experimental) {
        o += f.gate.empty()
                 ? " (experimental)"
                 : " (experimental: needs the feature gate [" + f.gate + "](feature-gates.md#" + f.gate + "))";
      }
      if (where[name].size() != contexts.size()) {
        std::string ctxs;
        for (const std::string& c : where[name]) ctxs += (ctxs.empty() ? "" : ", ") + c;
        o += "; contexts: " + ctxs;
      }
      o += "\n\n" + std::string(f.doc.description) + "\n\n";
      const std::string item = ItemName(f);
      if (f.editor) {
        o += "On " + item + ", `" + std::string(f.doc.example) + "` leaves `" + std::string(f.doc.shows) + "` as `" +
             std::string(f.doc.result) + "`";
      } else {
        o += "`" + std::string(f.doc.example) + "` gives `" + std::string(f.doc.result) + "`";
        // The item is left out for the plain log record, because the sentence above the sections
        // already gives that as the default for converters. Any other context or a named item is
        // spelled out.
        if (f.context != "log" || !f.doc.on.empty()) o += " on " + item;
      }
      o += ".\n";
    }
  }
  return o;
}

}  // namespace quarnel::docgen
