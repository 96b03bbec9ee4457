/*
 * Tests the transform processor from YAML to processed batch. Decode fills a Config without a
 * factory and without validation, while Configure goes through a factory and validates, so a test
 * picks the stage at which a fault should show. Processor tests then create a processor from the
 * configuration, with a Sink as the next consumer and often an ObserverCore to catch log lines,
 * and call Consume. Batches act as shared handles: a test can pass one in and read the edits from
 * its own variable afterwards, even when the call failed and the sink got nothing.
 */
#include "processor/transformprocessor/config.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/testing/conf.h"
#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "processor/transformprocessor/factory.h"
#include "processor/transformprocessor/internal/metadata/metadata.h"
#include "service/internal/testutil/configure.h"
#include "tdata/tlog/marshal.h"
#include "tdata/ttrace/traces.h"
#include "tsl/contexts/tslmetric/tslmetric.h"

namespace quarnel::transformprocessor {
namespace config_test {

// Runs Config::Unmarshal and stops there. Statements that do not parse still decode, which the
// tests below use to reach creation with a bad record. The function maps stay null.
Result<Config> Decode(const std::string& yaml) {
  Config c;
  if (Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&c)) return err;
  return c;
}

// Unlike Decode, the result starts from the factory's default, so it carries that factory's
// function maps, and a validation failure comes back as the error.
Result<component::ConfigPtr> Configure(const std::shared_ptr<xprocessor::Factory>& f, std::string_view yaml) {
  return service::testutil::Configure(f, yaml);
}

// A consumer end point that stores each batch it is given. The consumer's function holds this, so
// the sink must stay alive and in place for as long as batches may arrive.
template <class B>
struct Sink {
  // Guards got, since Consume may be called from several threads at once, as the concurrency test
  // does.
  std::mutex mu;
  std::vector<B> got;
  consumer::ConsumerPtr<B> consumer = *consumer::NewConsumer<B>([this](const Context&, B b) {
    std::lock_guard lock(mu);
    got.push_back(b);
    return Error();
  });
};

component::CreateSettings Settings(Logger logger = Logger()) {
  component::CreateSettings set;
  set.id = component::MustNewID("transform");
  set.telemetry.logger = std::move(logger);
  return set;
}

// One resource {"r": resource_value} holding one scope holding one record
// per body.
tlog::Logs Batch(const std::vector<std::string>& bodies, const std::string& resource_value = "a") {
  tlog::Logs ld = tlog::NewLogs();
  tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("r", resource_value);
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  for (const std::string& b : bodies) sl.LogRecords().AppendEmpty().Body().SetStr(b);
  return ld;
}

// Collects records in resource, scope, record order, so a test can compare by index with the
// bodies it passed to Batch when the grouping is unchanged.
std::vector<tlog::LogRecord> Records(const tlog::Logs& ld) {
  std::vector<tlog::LogRecord> out;
  for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
    auto sls = ld.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      for (int k = 0; k < sls.At(j).LogRecords().Len(); ++k) out.push_back(sls.At(j).LogRecords().At(k));
    }
  }
  return out;
}

std::string Attr(const tlog::LogRecord& r, std::string_view key) {
  auto [v, found] = r.Attributes().Get(key);
  return found ? v.AsString() : "<none>";
}

// Gives a whole batch as one text, so that two results can be compared in every detail that the
// JSON form carries.
std::string Json(const tlog::Logs& ld) {
  auto bytes = tlog::JSONMarshaler().MarshalLogs(ld);
  return std::string(bytes->begin(), bytes->end());
}

TEST(TransformConfig, DecodingBothStyles) {
  // Two plain texts must end as one group with two statements, in order. Its context stays empty,
  // to be inferred from the statements later.
  Result<Config> basic = Decode("log_statements: ['set(attributes[\"a\"], \"1\")', 'set(attributes[\"b\"], \"2\")']\n");
  ASSERT_TRUE(basic.ok()) << basic.error().Message();
  ASSERT_EQ(basic->log_statements.size(), 1u);
  EXPECT_EQ(basic->log_statements[0].context.value, "");
  EXPECT_EQ(basic->log_statements[0].statements,
            (std::vector<std::string>{"set(attributes[\"a\"], \"1\")", "set(attributes[\"b\"], \"2\")"}));
  EXPECT_EQ(basic->error_mode.value, "ignore");

  // Two groups followed by two plain texts give 2 + 1 = 3 groups: x and y share the last one. The
  // mixed-case names SpanEvent, PROPAGATE and Silent are there to show that decoding lowers their
  // case. An empty list must stay empty and not become a group without statements.
  Result<Config> mixed = Decode(
      "error_mode: PROPAGATE\n"
      "trace_statements:\n"
      "  - {context: SpanEvent, statements: ['a'], error_mode: Silent, shared_cache: true}\n"
      "  - {context: span, conditions: ['c'], statements: ['b']}\n"
      "  - 'x'\n"
      "  - 'y'\n"
      "metric_statements: []\n");
  ASSERT_TRUE(mixed.ok()) << mixed.error().Message();
  EXPECT_EQ(mixed->error_mode.value, "propagate");
  ASSERT_EQ(mixed->trace_statements.size(), 3u);
  EXPECT_EQ(mixed->trace_statements[0].context.value, "spanevent");
  EXPECT_EQ(mixed->trace_statements[0].error_mode.value, "silent");
  EXPECT_TRUE(mixed->trace_statements[0].shared_cache);
  EXPECT_EQ(mixed->trace_statements[1].conditions, std::vector<std::string>{"c"});
  EXPECT_TRUE(mixed->trace_statements[1].error_mode.empty());
  EXPECT_EQ(mixed->trace_statements[2].statements, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(mixed->trace_statements[2].context.value.empty());
  EXPECT_TRUE(mixed->metric_statements.empty());

  const char kStyles[] =
      "configuring multiple configuration styles is not supported, please use only Basic configuration or only "
      "Advanced configuration";
  // Each entry pairs a text with a part of the message it must cause. The first fails because a
  // group follows a plain text, the reverse of the order accepted above. An explicitly empty
  // context is refused, though leaving the key out is fine. The last two name keys that do not
  // exist, and the message need only mention the key.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"log_statements: ['a', {statements: [b]}]\n", kStyles},
      {"profile_statements: ['a', null]\n",
       "invalid profile_statements item: empty statement list items are not supported"},
      {"metric_statements: text\n", "invalid metric_statements type, expected: array, got: string"},
      {"trace_statements: {a: b}\n", "invalid trace_statements type, expected: array, got: "},
      {"log_statements: [{context: instrumentation_scope, statements: [a]}]\n",
       "unknown context instrumentation_scope"},
      {"log_statements: [{context: '', statements: [a]}]\n", "unknown context "},
      {"error_mode: loud\n", "unknown error mode loud"},
      {"log_statements: [{statements: [a], error_mode: loud}]\n", "unknown error mode loud"},
      {"log_statements: [{statement: [a]}]\n", "statement"},
      {"span_statements: []\n", "span_statements"},
  };
  for (const auto& [yaml, want] : bad) {
    Result<Config> c = Decode(yaml);
    ASSERT_FALSE(c.ok()) << yaml;
    EXPECT_NE(c.error().Message().find(want), std::string::npos) << yaml << ": " << c.error().Message();
  }
}

TEST(TransformConfig, ValidationJoinsEveryGroupAndChecksTheGate) {
  auto f = NewFactory();
  Result<component::ConfigPtr> empty = Configure(f, "");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  const Config* c = component::RecordOf<Config>(*empty);
  EXPECT_EQ(c->error_mode.value, "ignore");
  EXPECT_FALSE(c->flatten_data);

  // Three bad groups and one good one. The metric statement parses, so it adds nothing to the
  // message. The context span is a known name and passes decoding, but it does not belong to logs,
  // so only validation can refuse it.
  Result<component::ConfigPtr> three = Configure(f,
                                                 "trace_statements:\n"
                                                 "  - {context: span, statements: ['set(name, )']}\n"
                                                 "  - {context: span, statements: ['nope()']}\n"
                                                 "log_statements:\n"
                                                 "  - {context: span, statements: ['set(name, \"a\")']}\n"
                                                 "metric_statements: ['set(metric.name, \"ok\")']\n");
  ASSERT_FALSE(three.ok());
  const std::string msg = three.error().Message();
  size_t first = msg.find("1:9: statement has invalid syntax near `, )`");
  size_t second = msg.find("undefined function \"nope\"");
  size_t third = msg.find("unknown context \"span\" for statements: [set(name, \"a\")]");
  ASSERT_NE(first, std::string::npos) << msg;
  ASSERT_NE(second, std::string::npos) << msg;
  ASSERT_NE(third, std::string::npos) << msg;
  // The order of the joined failures follows the signals and then the groups within one signal:
  // both trace groups come before the log group.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(msg.find("; "), std::string::npos) << msg;

  const char kGate[] = "'flatten_data' requires the 'transform.flatten.logs' feature gate to be enabled";
  Result<component::ConfigPtr> flat = Configure(f, "flatten_data: true\n");
  ASSERT_FALSE(flat.ok());
  EXPECT_NE(flat.error().Message().find(kGate), std::string::npos) << flat.error().Message();
  {
    // The guard turns the gate on for the inner block, so the same text that failed above must now
    // pass.
    featuregate::testing::ScopedGate on(metadata::FlattenLogsGate(), true);
    EXPECT_TRUE(Configure(f, "flatten_data: true\n").ok());
  }
  EXPECT_TRUE(Configure(f, "flatten_data: false\n").ok());

  // A record made without the factory validates with the default maps.
  Result<Config> plain = Decode("trace_statements: ['set(span.name, \"a\")']\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->Validate()) << plain->Validate().Message();
}

TEST(TransformFactory, SharesItsMapsAndWrapsCreationErrors) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("transform"));
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->ProfilesStability(), component::StabilityLevel::Development);
  component::ConfigPtr default_a = f->CreateDefaultConfig();
  component::ConfigPtr default_b = f->CreateDefaultConfig();
  const Config* a = component::RecordOf<Config>(default_a);
  const Config* b = component::RecordOf<Config>(default_b);
  ASSERT_TRUE(a && b);
  // Equal addresses, not merely equal contents: default configurations of one factory share the
  // same maps.
  EXPECT_EQ(a->functions.log.get(), b->functions.log.get());
  EXPECT_EQ(a->functions.profile.get(), b->functions.profile.get());
  // IsRootSpan is present for spans and absent for span events, so it tells the two maps apart.
  EXPECT_EQ(a->functions.span->count("IsRootSpan"), 1u);
  EXPECT_EQ(a->functions.span_event->count("IsRootSpan"), 0u);

  // Creation parses again: a record that skipped validation fails there.
  Result<Config> bad = Decode("log_statements: ['nope()', 'set(log.body, )']\n");
  ASSERT_TRUE(bad.ok());
  // Decode gives null maps, so the factory's are lent to the record, and the failure then comes
  // from the two bad statements.
  bad->functions = a->functions;
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(), component::NewConfig(*bad), sink.consumer);
  ASSERT_FALSE(p.ok());
  // rfind with start 0 can match only at the beginning, so this tests a prefix: the factory's
  // wrapping comes first and the cause follows.
  EXPECT_EQ(p.error().Message().rfind("invalid config for \"transform\" processor unable to infer a valid context", 0),
            0u)
      << p.error().Message();
  EXPECT_NE(p.error().Message().find("invalid syntax near `, )`"), std::string::npos) << p.error().Message();

  // A replaced map is reported once, at debug level, per creation.
  auto core = std::make_shared<ObserverCore>(Level::Debug);
  auto custom = NewFactory({.log_functions = LogFunctions()});
  auto ok = custom->CreateLogs(Context::Background(), Settings(Logger(core)), custom->CreateDefaultConfig(),
                               sink.consumer);
  ASSERT_TRUE(ok.ok());
  auto lines = core->WithMessage("non-default TSL log functions have been registered in the \"transform\" processor");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_NE(lines[0].Find("log"), nullptr);
  // The same factory replaced only the log map, so creating a traces processor must report nothing
  // about trace functions.
  auto traces = custom->CreateTraces(Context::Background(), Settings(Logger(core)), custom->CreateDefaultConfig(),
                                     Sink<ttrace::Traces>().consumer);
  ASSERT_TRUE(traces.ok());
  EXPECT_TRUE(
      core->WithMessage("non-default TSL trace functions have been registered in the \"transform\" processor").empty());
}

// Each map of the options replaces its own context's map only, in the
// factory's default configuration that every processor reads.
TEST(TransformProcessor, EachOptionsMapReplacesItsOwnContext) {
  struct Case {
    const char* name;
    FactoryOptions opts;
  };
  // Each case replaces one map with an empty one; an empty map works as a marker because no
  // default map is empty.
  const Case cases[] = {
      {"datapoint", {.data_point_functions = tsl::FactoryMap<DataPointK>{}}},
      {"exemplar", {.exemplar_functions = tsl::FactoryMap<ExemplarK>{}}},
      {"log", {.log_functions = tsl::FactoryMap<LogK>{}}},
      {"metric", {.metric_functions = tsl::FactoryMap<MetricK>{}}},
      {"spanevent", {.span_event_functions = tsl::FactoryMap<SpanEventK>{}}},
      {"span", {.span_functions = tsl::FactoryMap<SpanK>{}}},
      {"profile", {.profile_functions = tsl::FactoryMap<ProfileK>{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    component::ConfigPtr cfg = NewFactory(c.opts)->CreateDefaultConfig();
    const Config* rc = component::RecordOf<Config>(cfg);
    ASSERT_NE(rc, nullptr);
    const FunctionMaps& m = rc->functions;
    const std::map<std::string, size_t> sizes = {
        {"datapoint", m.data_point->size()}, {"exemplar", m.exemplar->size()},    {"log", m.log->size()},
        {"metric", m.metric->size()},        {"spanevent", m.span_event->size()}, {"span", m.span->size()},
        {"profile", m.profile->size()}};
    // Both sides must agree: in the span case only the span map has size 0, giving true == true
    // there and false == false for the other six. A swapped assignment would break two entries.
    for (const auto& [name, size] : sizes) EXPECT_EQ(size == 0, name == c.name) << name;
  }
}

TEST(TransformProcessor, PropagateKeepsEarlierChangesAndPassesNothingOn) {
  auto f = NewFactory();
  // The first group has three statements, of which the middle one fails on text that is not JSON.
  // The second group exists to show that it never starts after the failure.
  auto cfg = Configure(f,
                       "error_mode: propagate\n"
                       "log_statements:\n"
                       "  - statements:\n"
                       "    - 'set(log.attributes[\"seen\"], \"yes\")'\n"
                       "    - 'set(log.attributes[\"n\"], ParseJSON(log.body)[\"n\"])'\n"
                       "    - 'set(log.attributes[\"after\"], \"yes\")'\n"
                       "  - context: log\n"
                       "    statements: ['set(attributes[\"second\"], \"yes\")']\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto core = std::make_shared<ObserverCore>(Level::Info);
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(Logger(core)), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();

  tlog::Logs ld = Batch({R"({"n": "1"})", R"({"n": "2"})", "not json", R"({"n": "4"})"});
  Error err = (*p)->Consume(Context::Background(), ld);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to execute statement: set(log.attributes[\"n\"]"), std::string::npos)
      << err.Message();
  EXPECT_TRUE(sink.got.empty());
  std::vector<tlog::LogRecord> r = Records(ld);
  ASSERT_EQ(r.size(), 4u);
  // Statements run record by record. Records 0 and 1 finish all three; record 2 gets seen, then
  // fails at n, so after is missing; record 3 is never reached. Nothing is rolled back.
  const std::vector<std::vector<std::string>> want = {
      {"yes", "1", "yes"}, {"yes", "2", "yes"}, {"yes", "<none>", "<none>"}, {"<none>", "<none>", "<none>"}};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{Attr(r[i], "seen"), Attr(r[i], "n"), Attr(r[i], "after")}), want[i]) << i;
    EXPECT_EQ(Attr(r[i], "second"), "<none>") << "a later group ran on record " << i;
  }
  // The failure is both returned and logged, once for the whole batch.
  auto errors = core->WithMessage("failed processing logs");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].entry.level, Level::Error);
  ASSERT_NE(errors[0].Find("error"), nullptr);

  // Under ignore the same batch goes through, the failing statement logged.
  auto ignore_cfg = Configure(f, "log_statements: ['set(log.attributes[\"n\"], ParseJSON(log.body)[\"n\"])']\n");
  ASSERT_TRUE(ignore_cfg.ok());
  auto q = f->CreateLogs(Context::Background(), Settings(), *ignore_cfg, sink.consumer);
  ASSERT_TRUE(q.ok());
  // The first record fails its statement, yet the batch goes on; the second must still get n,
  // which is why index 1 is read.
  EXPECT_FALSE((*q)->Consume(Context::Background(), Batch({"not json", R"({"n": "2"})"})));
  ASSERT_EQ(sink.got.size(), 1u);
  EXPECT_EQ(Attr(Records(sink.got[0])[1], "n"), "2");
}

TEST(TransformProcessor, SharedCachePerBatchAndContext) {
  auto f = NewFactory();
  // Four groups test which of them share a cache. The first stores the body only while the key is
  // nil, so the first record of the batch decides the value. The second names no context and has
  // it inferred as log. The third does not ask for sharing, and the fourth asks but runs in the
  // resource context.
  auto cfg = Configure(
      f,
      "log_statements:\n"
      "  - {context: log, shared_cache: true,\n"
      "     statements: ['set(cache[\"first\"], body) where cache[\"first\"] == nil']}\n"
      "  - {shared_cache: true, statements: ['set(log.attributes[\"first\"], log.cache[\"first\"])']}\n"
      "  - {context: log, statements: ['set(attributes[\"own\"], cache[\"first\"]) where cache[\"first\"] != nil']}\n"
      "  - {context: resource, shared_cache: true,\n"
      "     statements: ['set(attributes[\"res\"], cache[\"first\"]) where cache[\"first\"] != nil']}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Two batches through one processor: if the cache outlived a call, the second batch would still
  // see x0 instead of y0.
  for (const std::vector<std::string>& bodies :
       std::vector<std::vector<std::string>>{{"x0", "x1", "x2"}, {"y0", "y1"}}) {
    tlog::Logs ld = Batch(bodies);
    ASSERT_FALSE((*p)->Consume(Context::Background(), ld));
    for (const tlog::LogRecord& r : Records(ld)) {
      EXPECT_EQ(Attr(r, "first"), bodies[0]);  // the inferred log group shares the named one's map
      EXPECT_EQ(Attr(r, "own"), "<none>");     // not shared: a fresh cache per record
    }
    EXPECT_FALSE(ld.ResourceLogs().At(0).Resource().Attributes().Get("res").second);  // another context, another map
  }
}

TEST(TransformProcessor, FlatModeRegroupsOnEveryWayOut) {
  // Needed before Configure, since validation refuses flatten_data while the gate is off.
  featuregate::testing::ScopedGate on(metadata::FlattenLogsGate(), true);
  auto f = NewFactory();
  // The first statement edits the resource through a single record. Without flattening the records
  // share one resource, and the change would reach all of them.
  auto cfg = Configure(f,
                       "flatten_data: true\n"
                       "error_mode: propagate\n"
                       "log_statements:\n"
                       "  - 'set(resource.attributes[\"r\"], \"b\") where log.body == \"b\"'\n"
                       "  - 'set(log.attributes[\"n\"], ParseJSON(log.body)) where log.body == \"boom\"'\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();

  // Records whose resource a statement changed land in an entry of their own.
  ASSERT_FALSE((*p)->Consume(Context::Background(), Batch({"a", "b", "a", "b"})));
  ASSERT_EQ(sink.got.size(), 1u);
  auto rls = sink.got[0].ResourceLogs();
  ASSERT_EQ(rls.Len(), 2);
  EXPECT_EQ(rls.At(0).Resource().Attributes().Get("r").first.Str(), "a");
  EXPECT_EQ(rls.At(0).ScopeLogs().At(0).LogRecords().Len(), 2);
  EXPECT_EQ(rls.At(1).Resource().Attributes().Get("r").first.Str(), "b");
  EXPECT_EQ(rls.At(1).ScopeLogs().Len(), 1);
  EXPECT_EQ(rls.At(1).ScopeLogs().At(0).LogRecords().Len(), 2);

  // A failing group leaves the batch regrouped too.
  tlog::Logs failing = Batch({"a", "a", "boom", "a"});
  ASSERT_TRUE((*p)->Consume(Context::Background(), failing));
  ASSERT_EQ(failing.ResourceLogs().Len(), 1);
  ASSERT_EQ(failing.ResourceLogs().At(0).ScopeLogs().Len(), 1);
  EXPECT_EQ(failing.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().Len(), 4);
}

TEST(TransformProcessor, ConcurrentCallsGiveTheSerialResults) {
  auto f = NewFactory();
  // The shared cache makes the result depend on record order: each record appends its body to n,
  // and acc keeps the text so far. A cache shared between calls would mix texts of different tasks
  // and show up in acc.
  auto cfg = Configure(f,
                       "log_statements:\n"
                       "  - {shared_cache: true, statements: ['set(log.cache[\"n\"], Concat([log.cache[\"n\"], "
                       "log.body], \"+\"))', 'set(log.attributes[\"acc\"], log.cache[\"n\"])']}\n"
                       "  - 'replace_pattern(log.body, \"[0-9]\", \"#\")'\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto batch_of = [](int task) {
    std::vector<std::string> bodies;
    for (int i = 0; i < 50; ++i) bodies.push_back("t" + std::to_string(task) + "r" + std::to_string(i));
    return Batch(bodies, std::to_string(task));
  };
  std::vector<std::string> serial;
  for (int t = 0; t < 8; ++t) {
    tlog::Logs ld = batch_of(t);
    ASSERT_FALSE((*p)->Consume(Context::Background(), ld));
    serial.push_back(Json(ld));
  }
  // A replaced digit proves that the statements took effect; otherwise untouched batches could
  // agree with each other.
  EXPECT_NE(serial[0].find("#"), std::string::npos);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::string> parallel(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        tlog::Logs ld = batch_of(t);
        // Each thread writes its own element only, so parallel needs no lock. A failed call leaves
        // an empty text, which the comparison below catches.
        if (!(*p)->Consume(Context::Background(), ld)) parallel[t] = Json(ld);
      });
    }
    // Joining comes before the comparison, and also before parallel goes out of scope while
    // threads hold references to it.
    for (auto& th : threads) th.join();
    EXPECT_EQ(parallel, serial);
  }
}

// append_copy(): appends a copy of the metric to its scope's list.
tsl::FactoryPtr<MetricK> NewAppendCopyFactory() {
  return tsl::NewFactory<MetricK>("append_copy", std::nullopt, [](const tsl::FunctionContext&, tsl::Arguments*) {
    return Result<tsl::ExprFunc<MetricK>>(tsl::ExprFunc<MetricK>([](const Context&, MetricK* t) -> Result<tsl::Val> {
      t->GetMetric().CopyTo(t->GetMetrics().AppendEmpty());
      return tsl::Val();
    }));
  });
}

// A metric that a statement appends is visited by the later statements of
// its group only: the copy is described, and not copied again.
TEST(TransformProcessor, AppendedMetricsMeetTheLaterStatementsOnly) {
  tsl::FactoryMap<MetricK> functions = MetricFunctions();
  functions.emplace("append_copy", NewAppendCopyFactory());
  auto f = NewFactory({.metric_functions = functions});
  // The copy is made before the description is set, so a visited copy got its description from the
  // second statement running on the copy itself.
  auto cfg = Configure(f, "metric_statements: ['append_copy()', 'set(metric.description, \"visited\")']\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  auto core = std::make_shared<ObserverCore>(Level::Warn);
  Sink<tmetric::Metrics> sink;
  auto p = f->CreateMetrics(Context::Background(), Settings(Logger(core)), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  tmetric::Metrics md = tmetric::NewMetrics();
  auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  ms.AppendEmpty().SetName("a");
  ms.AppendEmpty().SetName("b");
  ASSERT_FALSE((*p)->Consume(Context::Background(), md));
  std::vector<std::string> got;
  for (int i = 0; i < ms.Len(); ++i)
    got.push_back(std::string(ms.At(i).Name()) + ":" + std::string(ms.At(i).Description()));
  // Two metrics give exactly two copies. If a copy met append_copy as well, it would add another
  // copy, which would add another, without end.
  EXPECT_EQ(got, (std::vector<std::string>{"a:visited", "b:visited", "a:visited", "b:visited"}));
  EXPECT_TRUE(core->All().empty());  // nothing was left unvisited
}

// copy_metric makes one copy per metric its statement matches, with or
// without a condition, and the later statements of the group see the copies.
TEST(TransformProcessor, CopyMetricCopiesEachMatchingMetricOnce) {
  struct Case {
    std::string name;
    std::string group;  // the metric-context group's keys
    std::vector<std::string> metrics;
    std::vector<std::string> want;
  };
  // want gives the metric names in list order, copies after the originals. In the case with two
  // copying statements the statements run metric by metric: a yields a_1 and a_2, b yields b_1 and
  // b_2. A copy meets just the statements after the one that made it, so a_1 yields a_1_2 and b_1
  // yields b_1_2, while a_2 and b_2 yield nothing.
  const std::vector<Case> cases = {
      {"no condition", "statements: ['copy_metric()']", {"a", "b", "c"}, {"a", "b", "c", "a", "b", "c"}},
      {"renaming, no condition",
       "statements: ['copy_metric(name = \"copy\")']",
       {"a", "b"},
       {"a", "b", "copy", "copy"}},
      {"where clause",
       "statements: ['copy_metric() where metric.name == \"b\"']",
       {"a", "b", "c"},
       {"a", "b", "c", "b"}},
      {"group condition",
       "conditions: ['metric.name != \"a\"'], statements: ['copy_metric()']",
       {"a", "b", "c"},
       {"a", "b", "c", "b", "c"}},
      {"two copying statements",
       "statements: ['copy_metric(name = Concat([metric.name, \"1\"], \"_\"))',"
       " 'copy_metric(name = Concat([metric.name, \"2\"], \"_\"))']",
       {"a", "b"},
       {"a", "b", "a_1", "a_2", "b_1", "b_2", "a_1_2", "b_1_2"}},
      {"a later statement renames the copies",
       "statements: ['copy_metric()', 'set(metric.name, Concat([metric.name, \"x\"], \"\"))']",
       {"a", "b"},
       {"ax", "bx", "ax", "bx"}},
  };
  auto f = NewFactory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Configure(f, "metric_statements: [{context: metric, " + c.group + "}]\n");
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto core = std::make_shared<ObserverCore>(Level::Warn);
    Sink<tmetric::Metrics> sink;
    auto p = f->CreateMetrics(Context::Background(), Settings(Logger(core)), *cfg, sink.consumer);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    tmetric::Metrics md = tmetric::NewMetrics();
    auto ms = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
    for (const std::string& name : c.metrics) ms.AppendEmpty().SetName(name);
    ASSERT_FALSE((*p)->Consume(Context::Background(), md));
    std::vector<std::string> got;
    for (int i = 0; i < ms.Len(); ++i) got.emplace_back(ms.At(i).Name());
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(core->All().empty());
  }
}

// A statement that would make a value past max_value_size fails like any
// failing statement: its error mode decides whether the group goes on,
// logs, or fails the batch. Concat stops before its text grows past the
// limit; any other value is refused where it is set.
TEST(TransformProcessor, ValuesPastTheSizeLimitFailTheirStatement) {
  struct Case {
    std::string mode;
    std::string producer;  // doubles the body
    bool fails_batch;
    size_t warnings;
  };
  // Format stands for the values that are refused when set. Under ignore the seventh and eighth
  // statements each log a warning, which makes 2; under silent they fail the same way without
  // logging.
  const std::vector<Case> cases = {
      {"ignore", "Concat([log.body, log.body], \"\")", false, 2},
      {"silent", "Concat([log.body, log.body], \"\")", false, 0},
      {"propagate", "Concat([log.body, log.body], \"\")", true, 0},
      {"ignore", "Format(\"%s%s\", [log.body, log.body])", false, 2},
      {"propagate", "Format(\"%s%s\", [log.body, log.body])", true, 0},
  };
  // The seventh doubling would turn 640 bytes into 1280, past the limit of 1000. The eighth would
  // too, because the failed statement left the body at 640, so both failures carry the same
  // numbers.
  const std::string kWant = "value of 1280 bytes exceeds the limit of 1000 bytes set by max_value_size";
  auto f = NewFactory();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.producer);
    // Eight doublings of ten bytes: six fit (640 bytes), two would not.
    std::string yaml = "max_value_size: 1000\nerror_mode: " + c.mode + "\nlog_statements:\n";
    for (int i = 0; i < 8; ++i) yaml += "  - 'set(log.body, " + c.producer + ")'\n";
    yaml += "  - 'set(log.attributes[\"done\"], \"yes\")'\n";
    auto cfg = Configure(f, yaml);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    auto core = std::make_shared<ObserverCore>(Level::Warn);
    Sink<tlog::Logs> sink;
    auto p = f->CreateLogs(Context::Background(), Settings(Logger(core)), *cfg, sink.consumer);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    tlog::Logs ld = Batch({"0123456789"});
    Error err = (*p)->Consume(Context::Background(), ld);
    tlog::LogRecord r = Records(ld)[0];
    // Same size in every mode: a failing statement leaves the old value whole, neither cut to 1000
    // bytes nor cleared.
    EXPECT_EQ(r.Body().Str().size(), 640u);
    if (c.fails_batch) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(kWant), std::string::npos) << err.Message();
      EXPECT_TRUE(sink.got.empty());
      // propagate stops at the seventh statement, so the last one, which sets done, is not
      // reached.
      EXPECT_EQ(Attr(r, "done"), "<none>");
    } else {
      EXPECT_FALSE(err) << err.Message();
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(Attr(r, "done"), "yes");
      auto warned = core->WithMessage("failed to execute statement");
      EXPECT_EQ(warned.size(), c.warnings);
      for (const auto& w : warned) {
        const Plain* e = w.Find("error");
        ASSERT_NE(e, nullptr);
        EXPECT_NE(e->AsString().find(kWant), std::string::npos) << e->AsString();
      }
    }
  }
}

TEST(TransformConfig, TheValueSizeLimit) {
  auto f = NewFactory();
  Result<component::ConfigPtr> plain = Configure(f, "");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  // 64 << 20 is 67108864 bytes, or 64 MiB, and int64_t keeps the shift in a 64-bit type.
  EXPECT_EQ(component::RecordOf<Config>(*plain)->max_value_size, int64_t{64} << 20);
  for (const char* bad : {"max_value_size: 0\n", "max_value_size: -1\n"}) {
    Result<component::ConfigPtr> c = Configure(f, bad);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_NE(c.error().Message().find("'max_value_size' must be positive"), std::string::npos) << c.error().Message();
  }
}

// A batch of 100,000 records through five statements in flat mode: every
// record edited, the batch regrouped into its one resource and scope.
TEST(TransformProcessor, AHundredThousandRecordsInFlatMode) {
  featuregate::testing::ScopedGate on(metadata::FlattenLogsGate(), true);
  auto f = NewFactory();
  // truncate_all to 4 leaves v whole, as it has one character. The where clause matches each
  // record because Batch sets no severity number.
  auto cfg = Configure(
      f,
      "flatten_data: true\n"
      "log_statements:\n"
      "  - 'set(log.attributes[\"k\"], \"v\")'\n"
      "  - 'delete_key(log.attributes, \"drop\")'\n"
      "  - 'replace_pattern(log.body, \"[0-9]+\", \"N\")'\n"
      "  - 'truncate_all(log.attributes, 4)'\n"
      "  - 'set(log.severity_text, \"INFO\") where log.severity_number == SEVERITY_NUMBER_UNSPECIFIED'\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<tlog::Logs> sink;
  auto p = f->CreateLogs(Context::Background(), Settings(), *cfg, sink.consumer);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  constexpr int kRecords = 100000;
  std::vector<std::string> bodies;
  bodies.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) bodies.push_back("line " + std::to_string(i));
  tlog::Logs ld = Batch(bodies);
  auto records = ld.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  for (int i = 0; i < records.Len(); ++i) records.At(i).Attributes().PutStr("drop", "x");
  ASSERT_FALSE((*p)->Consume(Context::Background(), ld));
  ASSERT_EQ(sink.got.size(), 1u);
  // Flattening gave 100,000 records a resource each; equal resources must merge back into one.
  ASSERT_EQ(sink.got[0].ResourceLogs().Len(), 1);
  ASSERT_EQ(sink.got[0].ResourceLogs().At(0).ScopeLogs().Len(), 1);
  std::vector<tlog::LogRecord> out = Records(sink.got[0]);
  ASSERT_EQ(out.size(), static_cast<size_t>(kRecords));
  for (const tlog::LogRecord& r : out) {
    ASSERT_EQ(r.Body().Str(), "line N");
    ASSERT_EQ(Attr(r, "k"), "v");
    ASSERT_EQ(Attr(r, "drop"), "<none>");
    ASSERT_EQ(r.SeverityText(), "INFO");
  }
}

}  // namespace config_test
}  // namespace quarnel::transformprocessor
