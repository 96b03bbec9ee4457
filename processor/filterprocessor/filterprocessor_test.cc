/*
 * Runs the filter processor from end to end: YAML is configured through a real factory, a
 * processor is created from it, batches go through Consume, and the test inspects what reached the
 * sink, the counter and the log. Harness ties these together and keeps a failure to configure or
 * create in `made`, so each test checks `made` before it touches `proc`. Batches are edited in
 * place, which is why tests build a fresh one for each call, and why one test can read its own
 * batch after a failed call. Other tests stop earlier and look only at validation or at the lines
 * logged on creation.
 */
#include "processor/filterprocessor/filterprocessor.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "consumer/tdatabatch/tdatabatch.h"
#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/filter/filtermatcher/gates.h"
#include "processor/filterprocessor/config.h"
#include "service/internal/testutil/configure.h"
#include "tdata/tprofile/profiles.h"
#include "tests/telemetrytest/recording.h"

namespace quarnel::filterprocessor {
namespace {

// Uses a factory with the standard tables. An error may come from decoding or from validation; the
// callers look only at its text.
Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

template <class B>
struct FilterSink {
  // Consume may be called from several threads at once, so the callback below locks this before it
  // appends.
  std::mutex mu;
  std::vector<B> got;
  // The callback keeps `this`, so a sink must stay where it was constructed; the mutex member
  // already rules out copying and moving it. The member stands last so that `mu` and `got` exist
  // before the callback does.
  consumer::ConsumerPtr<B> consumer = *consumer::NewConsumer<B>([this](const Context&, B b) {
    std::lock_guard lock(mu);
    got.push_back(b);
    return Error();
  });
};

// One processor with its recorded counters and logs.
template <class B>
struct Harness {
  std::shared_ptr<telemetry::RecordingMeterProvider> meters = std::make_shared<telemetry::RecordingMeterProvider>();
  // Records from debug level up, because the lines about replaced function tables are logged at
  // that level.
  std::shared_ptr<ObserverCore> logs = std::make_shared<ObserverCore>(Level::Debug);
  FilterSink<B> sink;
  std::shared_ptr<processor::Processor<B>> proc;
  // Set when configuring or creating failed, in which case `proc` is null. A constructor has no
  // result to return, so the error is left here for the test to check.
  Error made;

  explicit Harness(std::string_view yaml, const FactoryOptions& options = {}) {
    // The same factory must both configure and create: its default configuration carries the
    // function tables of `options`, and a configuration from another factory would bring that
    // one's tables.
    auto f = NewFactory(options);
    Result<component::ConfigPtr> cfg = service::testutil::Configure(f, yaml);
    if (!cfg.ok()) {
      made = cfg.error();
      return;
    }
    component::CreateSettings set;
    // Gives the ID filter/drop_debug, the attribute value that Filtered looks up. The two must
    // change together, or every lookup gives -1.
    set.id = component::MustNewIDWithName("filter", "drop_debug");
    set.telemetry.meter_provider = meters;
    set.telemetry.logger = Logger(logs);
    auto p = Create(*f, set, *cfg);
    if (!p.ok()) {
      made = p.error();
      return;
    }
    proc = *p;
  }
  // The branches return different types. With `if constexpr` the ones not taken are discarded in
  // each instantiation, so `auto` is deduced from a single return.
  auto Create(const xprocessor::Factory& f, const component::CreateSettings& set, const component::ConfigPtr& cfg) {
    if constexpr (std::is_same_v<B, tlog::Logs>) {
      return f.CreateLogs(Context::Background(), set, cfg, sink.consumer);
    } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
      return f.CreateMetrics(Context::Background(), set, cfg, sink.consumer);
    } else if constexpr (std::is_same_v<B, ttrace::Traces>) {
      return f.CreateTraces(Context::Background(), set, cfg, sink.consumer);
    } else {
      return f.CreateProfiles(Context::Background(), set, cfg, sink.consumer);
    }
  }
  // The counter's sum; -1 when nothing was ever recorded on it.
  double Filtered(const std::string& counter) const {
    const auto* s = meters->Find(counter, telemetry::AttributeSet{{"filter", std::string("filter/drop_debug")}});
    // Keeps "never recorded" apart from a recorded sum of 0, which lets a test show that a
    // processor with nothing to do leaves its counter untouched.
    return s == nullptr || s->count == 0 ? -1 : s->sum;
  }
};

// Three resources (services a, b, c) of one scope each; severities per
// service as given.
tlog::Logs Logs(const std::vector<std::vector<std::string>>& severities) {
  // Resources are named by position, a, b, c and so on, and each gets a scope even when its list
  // is empty. A record's body is "body " plus its severity, so conditions on the body and on the
  // severity can pick the same records.
  tlog::Logs ld = tlog::NewLogs();
  char svc = 'a';
  for (const auto& sevs : severities) {
    tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("service.name", std::string(1, svc++));
    tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
    for (const auto& s : sevs) {
      tlog::LogRecord lr = sl.LogRecords().AppendEmpty();
      lr.SetSeverityText(s);
      lr.Body().SetStr("body " + s);
    }
  }
  return ld;
}

// Flattens the batch in order and drops the grouping, so a test that cares how many resources are
// left checks that separately.
std::vector<std::string> Severities(const tlog::Logs& ld) {
  std::vector<std::string> out;
  for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
    for (int j = 0; j < ld.ResourceLogs().At(i).ScopeLogs().Len(); ++j) {
      auto recs = ld.ResourceLogs().At(i).ScopeLogs().At(j).LogRecords();
      for (int k = 0; k < recs.Len(); ++k) out.emplace_back(recs.At(k).SeverityText());
    }
  }
  return out;
}

TEST(FilterProcessor, FactoryAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("filter"));
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Alpha);
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Alpha);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Alpha);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);

  // Nothing configured: batches pass unchanged and nothing is recorded.
  Harness<tlog::Logs> logs("");
  ASSERT_FALSE(logs.made) << logs.made.Message();
  // The second service has a scope without records. Nothing is configured, so nothing prunes it
  // and both resources arrive.
  ASSERT_TRUE(logs.proc->Consume(Context::Background(), Logs({{"INFO"}, {}})).ok());
  ASSERT_EQ(logs.sink.got.size(), 1u);
  EXPECT_EQ(logs.sink.got[0].ResourceLogs().Len(), 2);  // the entry without scopes too
  EXPECT_EQ(logs.Filtered("tessark_processor_filter_logs.filtered"), -1);

  Harness<ttrace::Traces> traces("");
  ASSERT_FALSE(traces.made) << traces.made.Message();
  // The line dates from creation; no batch has been sent to this processor.
  auto span_line = traces.logs->WithMessage("Span filter configured");
  ASSERT_EQ(span_line.size(), 1u);
  EXPECT_EQ(span_line[0].Find("[Include] match_type")->AsString(), "[None]");
  EXPECT_EQ(span_line[0].Find("[Exclude] match_type")->AsString(), "[None]");
  Harness<tmetric::Metrics> metrics("");
  ASSERT_FALSE(metrics.made) << metrics.made.Message();
  // The metrics processor announces itself once as well, and with the standard tables it logs
  // nothing about replaced functions.
  EXPECT_EQ(metrics.logs->WithMessage("Metric filter configured").size(), 1u);
  EXPECT_TRUE(metrics.logs
                  ->WithMessage("non-default TSL metric functions have been registered in the "
                                "\"filter\" processor")
                  .empty());
}

TEST(FilterProcessor, LogStylesDropCountAndEndWithSuccess) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::vector<std::string>> batch;
    std::vector<std::string> want;  // severities left; empty: the batch ended
    // 0 stands for a batch that was emptied, and makes the loop expect that the sink received
    // nothing.
    int want_resources;
    // Counts log records, also when they went with their resource; -1 means the counter was never
    // used.
    double want_filtered;
  };
  // In the first case two DEBUG records go, one from each service. That empties service b, which
  // is removed too, so one resource is left and the count is 2. The resource list removes service
  // a with its three records and counts 3, not 1. The include rule works the other way round: only
  // "body INFO" matches '^body I', so the two DEBUG records are dropped. In the last case A goes
  // in the first group and B in the second, and both add to the same counter.
  const std::vector<Case> cases = {
      {"groups",
       "log_conditions: ['log.severity_text == \"DEBUG\"']\n",
       {{"DEBUG", "INFO"}, {"DEBUG"}},
       {"INFO"},
       1,
       2},
      {"per-context list",
       "logs: {log_record: ['severity_text == \"DEBUG\"']}\n",
       {{"DEBUG", "INFO"}, {"DEBUG"}},
       {"INFO"},
       1,
       2},
      {"resource list removes the entry whole",
       "logs: {resource: ['attributes[\"service.name\"] == \"a\"']}\n",
       {{"DEBUG", "INFO", "WARN"}, {"X"}},
       {"X"},
       1,
       3},
      {"legacy exclude",
       "logs: {exclude: {match_type: strict, severity_texts: [DEBUG]}}\n",
       {{"DEBUG", "INFO"}, {"DEBUG"}},
       {"INFO"},
       1,
       2},
      {"legacy include",
       "logs: {include: {match_type: regexp, bodies: ['^body I']}}\n",
       {{"DEBUG", "INFO"}, {"DEBUG"}},
       {"INFO"},
       1,
       2},
      {"legacy rule with only match_type is absent",
       "logs: {include: {match_type: strict}}\n",
       {{"DEBUG"}},
       {"DEBUG"},
       1,
       -1},
      {"emptied batch ends with success", "log_conditions: ['log.severity_text != \"\"']\n", {{"A"}, {"B"}}, {}, 0, 2},
      {"a group after the emptying one still ends with success",
       "log_conditions:\n  - {conditions: ['log.severity_text != \"\"']}\n  - {conditions: ['log.severity_text == "
       "\"B\"'], error_mode: propagate}\n",
       {{"A"}, {"B"}},
       {},
       0,
       2},
      {"second group sees the first's result",
       "log_conditions:\n  - {conditions: ['log.severity_text == \"A\"']}\n  - {conditions: ['log.severity_text == "
       "\"B\"']}\n",
       {{"A", "B", "C"}},
       {"C"},
       1,
       2},
  };
  for (const auto& c : cases) {
    Harness<tlog::Logs> h(c.yaml);
    ASSERT_FALSE(h.made) << c.name << ": " << h.made.Message();
    Error err = h.proc->Consume(Context::Background(), Logs(c.batch));
    // Success is expected even when the batch was emptied: the processor's signal to stop is not
    // passed on to the caller as an error.
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
    if (c.want_resources == 0) {
      EXPECT_TRUE(h.sink.got.empty()) << c.name;
    } else {
      ASSERT_EQ(h.sink.got.size(), 1u) << c.name;
      EXPECT_EQ(Severities(h.sink.got[0]), c.want) << c.name;
      EXPECT_EQ(h.sink.got[0].ResourceLogs().Len(), c.want_resources) << c.name;
    }
    EXPECT_EQ(h.Filtered("tessark_processor_filter_logs.filtered"), c.want_filtered) << c.name;
  }
}

TEST(FilterProcessor, PropagateKeepsTheFailingItemAndStopsTheBatch) {
  Harness<tlog::Logs> h(
      "error_mode: propagate\n"
      "logs: {log_record: ['Int(severity_text) > 0', 'severity_text == \"DEBUG\"']}\n");
  ASSERT_FALSE(h.made) << h.made.Message();
  // Kept in a variable because the test reads it again after the call. The removal happens in
  // place, so `ld` shows the result although the sink gets nothing.
  tlog::Logs ld = Logs({{"DEBUG", "7", "INFO"}});
  // Int("DEBUG") cannot be evaluated, so the DEBUG record fails on the first condition and stays,
  // although the second one would match it. "7" converts to 7, which is greater than 0, and is
  // removed.
  Error err = h.proc->Consume(Context::Background(), ld);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to eval condition: Int(severity_text) > 0"), std::string::npos) << err.Message();
  EXPECT_TRUE(h.sink.got.empty());
  // The failing records stay (DEBUG fails the first condition too); the
  // record "7" matches the first condition and goes.
  EXPECT_EQ(Severities(ld), (std::vector<std::string>{"DEBUG", "INFO"}));
  // One line for the whole call, though two records failed.
  EXPECT_EQ(h.logs->WithMessage("failed processing logs").size(), 1u);
  // The removal of "7" is counted even though the call returns an error.
  EXPECT_EQ(h.Filtered("tessark_processor_filter_logs.filtered"), 1);
}

TEST(FilterProcessor, TracesGroupsWinOverLegacyRulesAndEventsGo) {
  // The two conditions belong to different contexts, and each is applied to its own kind of
  // element. If the include rule were read as well, it would drop both spans, since neither is
  // called nothing-matches.
  Harness<ttrace::Traces> h(
      "trace_conditions: ['spanevent.name == \"e\"', 'span.name == \"drop\"']\n"
      "spans: {include: {match_type: strict, span_names: [nothing-matches]}}\n");
  ASSERT_FALSE(h.made) << h.made.Message();
  ttrace::Traces td = ttrace::NewTraces();
  ttrace::ScopeSpans ss = td.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty();
  ttrace::Span keep = ss.Spans().AppendEmpty();
  keep.SetName("keep");
  // This event must go while its span stays, which shows that an event condition does not touch
  // the span around it.
  keep.Events().AppendEmpty().SetName("e");
  ss.Spans().AppendEmpty().SetName("drop");
  ASSERT_FALSE(h.proc->Consume(Context::Background(), td));
  ASSERT_EQ(h.sink.got.size(), 1u);
  ttrace::SpanSlice spans = h.sink.got[0].ResourceSpans().At(0).ScopeSpans().At(0).Spans();
  // Only the span "drop" is gone; "keep" is still there without its event.
  ASSERT_EQ(spans.Len(), 1);
  EXPECT_EQ(spans.At(0).Name(), "keep");
  EXPECT_EQ(spans.At(0).Events().Len(), 0);
  // Counts spans only: the removed event adds nothing, so the sum is 1 and not 2.
  EXPECT_EQ(h.Filtered("tessark_processor_filter_spans.filtered"), 1);
}

TEST(FilterProcessor, MetricsLegacyResourceRulesAndDataPoints) {
  // Makes a new batch per call, because Consume edits the one it is given. Each of the two hosts
  // has one histogram with four points, so losing either host costs exactly 4 data points.
  auto batch = [] {
    tmetric::Metrics md = tmetric::NewMetrics();
    for (const char* host : {"keep", "other"}) {
      tmetric::ResourceMetrics rm = md.ResourceMetrics().AppendEmpty();
      rm.Resource().Attributes().PutStr("host", host);
      tmetric::Metric h = rm.ScopeMetrics().AppendEmpty().Metrics().AppendEmpty();
      h.SetName("latency");
      tmetric::HistogramDataPointSlice points = h.SetEmptyHistogram().DataPoints();
      for (int i = 0; i < 4; ++i) points.AppendEmpty();
    }
    return md;
  };
  // A resource that does not match the include rule goes, whatever its
  // metrics: 4 points counted; the same with the rule converted into
  // conditions.
  for (bool bridge : {false, true}) {
    // The gate is held in an optional so that it can be ended before the block does. It covers
    // only the creation of the processor.
    std::optional<featuregate::testing::ScopedGate> scoped_gate;
    scoped_gate.emplace(filtermatcher::MetricBridgeGate().ID(), bridge);
    Harness<tmetric::Metrics> h(
        "metrics: {include: {match_type: strict, resource_attributes: [{key: host, value: keep}]}}\n");
    // Puts the gate back before any batch is sent. Both rounds must still pass, so the choice
    // between matcher and conditions has to be settled when the processor is made.
    scoped_gate.reset();
    ASSERT_FALSE(h.made) << h.made.Message();
    ASSERT_FALSE(h.proc->Consume(Context::Background(), batch()));
    ASSERT_EQ(h.sink.got.size(), 1u) << bridge;
    ASSERT_EQ(h.sink.got[0].ResourceMetrics().Len(), 1) << bridge;
    EXPECT_EQ(h.Filtered("tessark_processor_filter_datapoints.filtered"), 4) << bridge;
  }
  {
    // The condition reads the resource from the context of a data point. All four points of
    // "other" match; its metric, scope and resource are then empty and go too, which leaves one
    // resource and a count of 4.
    Harness<tmetric::Metrics> h("metrics: {datapoint: ['resource.attributes[\"host\"] == \"other\"']}\n");
    ASSERT_FALSE(h.made) << h.made.Message();
    ASSERT_FALSE(h.proc->Consume(Context::Background(), batch()));
    ASSERT_EQ(h.sink.got.size(), 1u);
    EXPECT_EQ(h.sink.got[0].ResourceMetrics().Len(), 1);
    EXPECT_EQ(h.Filtered("tessark_processor_filter_datapoints.filtered"), 4);
  }
}

TEST(FilterProcessor, ProfilesCountSamples) {
  struct Case {
    std::string yaml;
    // The number of profiles expected in the only scope of the batch.
    int want_profiles;  // left; 0: the batch ended
    double want_filtered;
  };
  // The batch holds a profile of duration 50 with one sample and one of 500 with three. Dropping
  // the longer one counts 3, its samples, and not 1. Dropping the resource takes both profiles and
  // counts 1 + 3 = 4.
  const std::vector<Case> cases = {
      {"profile_conditions: ['profile.duration_unix_nano > 100']\n", 1, 3},
      {"profiles: {profile: ['duration_unix_nano > 100']}\n", 1, 3},
      {"profiles: {resource: ['attributes[\"host\"] == \"a\"']}\n", 0, 4},
  };
  for (const auto& c : cases) {
    Harness<tprofile::Profiles> h(c.yaml);
    ASSERT_FALSE(h.made) << c.yaml << h.made.Message();
    tprofile::Profiles pd = tprofile::NewProfiles();
    tprofile::ResourceProfiles rp = pd.ResourceProfiles().AppendEmpty();
    rp.Resource().Attributes().PutStr("host", "a");
    tprofile::ScopeProfiles sp = rp.ScopeProfiles().AppendEmpty();
    for (uint64_t d : {50u, 500u}) {
      tprofile::Profile p = sp.Profiles().AppendEmpty();
      p.SetDurationNano(d);
      for (uint64_t i = 0; i < (d == 50u ? 1u : 3u); ++i) p.Samples().AppendEmpty();
    }
    // The last case empties the batch, and that too must look like success to the caller.
    EXPECT_FALSE(h.proc->Consume(Context::Background(), pd)) << c.yaml;
    if (c.want_profiles == 0) {
      EXPECT_TRUE(h.sink.got.empty()) << c.yaml;
    } else {
      ASSERT_EQ(h.sink.got.size(), 1u) << c.yaml;
      EXPECT_EQ(h.sink.got[0].ResourceProfiles().At(0).ScopeProfiles().At(0).Profiles().Len(), c.want_profiles);
    }
    EXPECT_EQ(h.Filtered("tessark_processor_filter_profiles.filtered"), c.want_filtered) << c.yaml;
  }
}

TEST(FilterProcessor, ValidationParsesEveryList) {
  struct Case {
    std::string yaml;
    std::vector<std::string> want;  // parts of the error, all present
  };
  // The first case has faults in two signals and expects both in one error, so validation goes on
  // after the first. IsRootSpan is refused for data points but accepted for spans further down,
  // which shows that each list is parsed with its own context's table. A severity fault and a
  // condition that does not parse are likewise reported together.
  const std::vector<Case> cases = {
      {"traces: {span: ['NoSuch()']}\nlogs: {log_record: ['severity_text ==']}\n",
       {R"x(unable to parse TSL condition "NoSuch()")x", R"(unable to parse TSL condition "severity_text ==")"}},
      // Whatever the error mode, a condition that does not parse fails.
      {"error_mode: silent\nmetrics: {datapoint: ['IsRootSpan()']}\n", {"IsRootSpan"}},
      {"log_conditions: [{context: span, conditions: ['name == \"a\"']}]\n",
       {R"(unknown context "span" for conditions: [name == "a"])"}},
      {"log_conditions: ['log.severity_text ==']\nlogs: {include: {severity_number: {min: VERBOSE}}}\n",
       {R"(cannot use context inferred log conditions)"}},
      {"logs: {exclude: {match_type: strict, severity_number: {min: VERBOSE}}}\n"
       "traces: {spanevent: ['Missing()']}\n",
       {"'VERBOSE' is not a valid severity", R"x(unable to parse TSL condition "Missing()")x"}},
  };
  for (const auto& c : cases) {
    Result<component::ConfigPtr> cfg = Configure(c.yaml);
    ASSERT_FALSE(cfg.ok()) << c.yaml;
    // Looks for parts of the message, so further errors in the same text do not fail the case.
    for (const auto& w : c.want) EXPECT_NE(cfg.error().Message().find(w), std::string::npos) << cfg.error().Message();
  }
  // The span table's IsRootSpan parses for spans.
  EXPECT_TRUE(Configure("traces: {span: ['IsRootSpan()']}\n").ok());
  // A set but empty list is valid by itself.
  EXPECT_TRUE(Configure("metric_conditions: []\n").ok());
}

TEST(FilterProcessor, FactoryOptionsReplaceTablesAndSayso) {
  // An empty table is still a given table: it replaces the standard log functions with none.
  const FactoryOptions no_log_functions{.log_functions = tsl::FactoryMap<tsl::tsllog::TransformContext>{}};
  Harness<tlog::Logs> h("logs: {log_record: ['IsMatch(body.string, \"x\")']}\n", no_log_functions);
  ASSERT_TRUE(h.made);
  // The condition would be valid with the standard table; the error names IsMatch because the
  // replaced one lacks it.
  EXPECT_NE(h.made.Message().find("IsMatch"), std::string::npos) << h.made.Message();
  // A comparison calls no function, so it builds with the empty table too, and the creation gets
  // as far as being inspected for its log line.
  Harness<tlog::Logs> ok("logs: {log_record: ['severity_text == \"x\"']}\n", no_log_functions);
  ASSERT_FALSE(ok.made) << ok.made.Message();
  auto line = ok.logs->WithMessage("non-default TSL log functions have been registered in the \"filter\" processor");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(line[0].Find("log")->AsBool());
  EXPECT_FALSE(line[0].Find("resource")->AsBool());
}

// Each table of the options replaces its own context's table only: the
// signals that read it say so when a processor is made, with that
// context's flag alone on.
template <class B>
std::vector<ObserverCore::Logged> OverrideLines(const FactoryOptions& opts, const std::string& signal) {
  // Nothing is configured, so no condition can fail for lack of a function and the lines depend on
  // the options alone.
  Harness<B> h("", opts);
  // An EXPECT and not an ASSERT: a fatal assertion returns without a value, which a function with
  // a result does not allow.
  EXPECT_FALSE(h.made) << h.made.Message();
  return h.logs->WithMessage("non-default TSL " + signal +
                             " functions have been registered in the \"filter\" processor");
}

TEST(FilterProcessor, EachOptionsTableFlagsItsOwnContext) {
  using tsl::FactoryMap;
  struct Case {
    const char* name;
    FactoryOptions opts;
    const char* signal;  // "log", "metric", "trace", "profile"
    // The one field expected to be true; the signal's other fields must be present and false.
    const char* flag;
  };
  // The resource table is given twice, once for logs and once for metrics, since several signals
  // read it and each must report it by itself.
  const Case cases[] = {
      {"log", {.log_functions = FactoryMap<tsl::tsllog::TransformContext>{}}, "log", "log"},
      {"resource, logs", {.resource_functions = FactoryMap<tsl::tslresource::TransformContext>{}}, "log", "resource"},
      {"metric", {.metric_functions = FactoryMap<tsl::tslmetric::TransformContext>{}}, "metric", "metric"},
      {"datapoint", {.data_point_functions = FactoryMap<tsl::tsldatapoint::TransformContext>{}}, "metric", "datapoint"},
      {"resource, metrics",
       {.resource_functions = FactoryMap<tsl::tslresource::TransformContext>{}},
       "metric",
       "resource"},
      {"span", {.span_functions = FactoryMap<tsl::tslspan::TransformContext>{}}, "trace", "span"},
      {"spanevent", {.span_event_functions = FactoryMap<tsl::tslspanevent::TransformContext>{}}, "trace", "spanevent"},
      {"profile", {.profile_functions = FactoryMap<tsl::tslprofile::TransformContext>{}}, "profile", "profile"},
  };
  // The fields each signal's line must carry, whichever of its tables was replaced.
  const std::map<std::string, std::vector<std::string>> flags = {{"log", {"resource", "log"}},
                                                                 {"metric", {"resource", "metric", "datapoint"}},
                                                                 {"trace", {"resource", "span", "spanevent"}},
                                                                 {"profile", {"resource", "profile"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ObserverCore::Logged> lines;
    // The signal is a run-time string but the batch type is a template argument, so each signal
    // needs its own call; exactly one of the four applies to a case.
    if (std::string(c.signal) == "log") lines = OverrideLines<tlog::Logs>(c.opts, c.signal);
    if (std::string(c.signal) == "metric") lines = OverrideLines<tmetric::Metrics>(c.opts, c.signal);
    if (std::string(c.signal) == "trace") lines = OverrideLines<ttrace::Traces>(c.opts, c.signal);
    if (std::string(c.signal) == "profile") lines = OverrideLines<tprofile::Profiles>(c.opts, c.signal);
    ASSERT_EQ(lines.size(), 1u);
    for (const std::string& flag : flags.at(c.signal)) {
      // Must stop the test on a missing field, because the next line dereferences the result.
      ASSERT_NE(lines[0].Find(flag), nullptr) << flag;
      // Checks both directions at once: true for the replaced context, false for the others.
      EXPECT_EQ(lines[0].Find(flag)->AsBool(), flag == c.flag) << flag;
    }
  }
  // The standard tables say nothing.
  EXPECT_TRUE(OverrideLines<tlog::Logs>({}, "log").empty());
  // A log table given for logs leaves the span table standard.
  Harness<ttrace::Traces> spans("traces: {span: ['IsRootSpan()']}\n",
                                {.log_functions = FactoryMap<tsl::tsllog::TransformContext>{}});
  // Had the empty log table reached the span context, IsRootSpan would be unknown and creation
  // would fail.
  EXPECT_FALSE(spans.made) << spans.made.Message();
  EXPECT_TRUE(spans.logs
                  ->WithMessage("non-default TSL trace functions have been registered in the \"filter\" "
                                "processor")
                  .empty());
}

// Eight tasks on one processor, each with its own batches, give the serial
// result.
TEST(FilterProcessor, ConcurrentCallsGiveTheSerialResults) {
  // The pattern is not anchored, so it finds DEBUG and TRACE inside bodies such as "body DEBUG".
  Harness<tlog::Logs> h("log_conditions: ['IsMatch(log.body.string, \"DEBUG|TRACE\")']\n");
  ASSERT_FALSE(h.made) << h.made.Message();
  constexpr int kTasks = 8;
  constexpr int kCalls = 50;
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The threads share `h`, and with it the processor, its counter and the sink. Each call builds
    // its own batch, since a batch is changed while it is processed.
    tasks.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        EXPECT_FALSE(h.proc->Consume(Context::Background(), Logs({{"DEBUG", "INFO", "TRACE"}, {"WARN"}})));
      }
    });
  }
  // All threads must be done before the sink is read below, where `got` is used without its lock.
  for (auto& t : tasks) t.join();
  // 8 tasks with 50 calls each give 400 batches; none is lost or merged.
  ASSERT_EQ(h.sink.got.size(), static_cast<size_t>(kTasks * kCalls));
  // The batches are identical, so the order in which they arrived does not matter.
  for (const auto& b : h.sink.got) EXPECT_EQ(Severities(b), (std::vector<std::string>{"INFO", "WARN"}));
  // Each batch loses two records, DEBUG and TRACE, so the counter must reach exactly 800; a lost
  // update would show here.
  EXPECT_EQ(h.Filtered("tessark_processor_filter_logs.filtered"), 2 * kTasks * kCalls);
}

}  // namespace
}  // namespace quarnel::filterprocessor
