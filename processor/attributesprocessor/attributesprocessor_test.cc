/*
 * Drives the attributes processor from YAML to output: Configure turns text into a validated
 * configuration, Create has the factory build a processor for one signal, Consume pushes a
 * hand-built batch through it, and a Sink keeps what comes out. Small renderers such as SpanEnvs
 * and PointMarks flatten the result into a string with one mark per item, which the case tables
 * compare with the string they want. The order in which the batch builders append items is
 * therefore part of every expected string. The filter tests run each case under both values of a
 * feature gate, and the last test shares one processor between threads.
 */
#include "processor/attributesprocessor/factory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "components/components.h"
#include "consumer/tdatabatch/tdatabatch.h"
#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"
#include "internal/coreinternal/clientutil/clientutil.h"
#include "internal/filter/filtermatcher/gates.h"
#include "service/internal/testutil/configure.h"

namespace quarnel::attributesprocessor {
namespace {

// Validation faults come back here as the error, before any processor is made; the tests below
// read the messages of Config::Validate from this result.
Result<component::ConfigPtr> Configure(std::string_view yaml) {
  return service::testutil::Configure(NewFactory(), yaml);
}

component::CreateSettings Settings() {
  component::CreateSettings set;
  set.id = component::MustNewID("attributes");
  return set;
}

// The consumer's lambda holds the address of this sink, so the sink must outlive the processor
// built on it; the tests declare it first for that reason of destruction order. The mutex member
// rules out copying and moving, which would leave the lambda pointing at the old object.
template <class B>
struct Sink {
  std::mutex mu;
  std::vector<B> got;
  consumer::ConsumerPtr<B> consumer = *consumer::NewConsumer<B>([this](const Context&, B b) {
    // Several threads may deliver at once, as in the concurrency test, and push_back on a shared
    // vector needs the lock.
    std::lock_guard lock(mu);
    got.push_back(b);
    return Error();
  });
};

// The signal follows from the sink's batch type. The branches must be "if constexpr": each passes
// sink.consumer to a call for one batch type, and the branches not taken would not compile for the
// others. Whatever is neither logs nor metrics falls to the traces branch.
template <class B>
Result<std::shared_ptr<processor::Processor<B>>> Create(const component::ConfigPtr& cfg, Sink<B>& sink) {
  auto f = NewFactory();
  if constexpr (std::is_same_v<B, tlog::Logs>) {
    return f->CreateLogs(Context::Background(), Settings(), cfg, sink.consumer);
  } else if constexpr (std::is_same_v<B, tmetric::Metrics>) {
    return f->CreateMetrics(Context::Background(), Settings(), cfg, sink.consumer);
  } else {
    return f->CreateTraces(Context::Background(), Settings(), cfg, sink.consumer);
  }
}

// A filter alone is not a configuration: at least one action is required. The second half checks
// that the factory's type and stability levels are as announced and that the table of all
// components holds the type.
TEST(AttributesProcessorConfig, ValidationAndFactory) {
  Result<component::ConfigPtr> no_actions = Configure("include: {match_type: strict, services: [svc]}\n");
  ASSERT_FALSE(no_actions.ok());
  EXPECT_EQ(no_actions.error().Message(), "missing required field \"actions\"");

  auto f = NewFactory();
  EXPECT_EQ(f->Type(), component::MustNewType("attributes"));
  EXPECT_EQ(f->TracesStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->MetricsStability(), component::StabilityLevel::Beta);
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Beta);
  Result<component::factory::Factories> table = components::Components();
  ASSERT_TRUE(table.ok()) << table.error().Message();
  EXPECT_EQ(table->processors.count(ComponentType()), 1u);

  // A fault of an action is the configuration's, named by the action's key.
  Result<component::ConfigPtr> bad = Configure(
      "actions: [{key: a, action: insert, value: 1}, {key: k, action: rename}]\n");
  // The index in the path counts from zero, so the faulty second action is reported as
  // "actions::1", while the valid first one adds nothing to the message.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "actions::1: error with key \"k\" (1-th action): error creating AttrProc due to unsupported action "
            "\"rename\" (accepted: insert, update, upsert, delete, hash, extract, convert)");
}

// Include/exclude of one configuration refused per signal: span-only fields
// fail the metrics conversion while the traces processor is made.
TEST(AttributesProcessorConfig, FilterFaultsFailCreationPerSignal) {
  // Configure accepts this text because Validate looks at the actions only; a filter that does not
  // suit a signal shows up when that signal's processor is created.
  Result<component::ConfigPtr> cfg = Configure(
      "include: {match_type: strict, span_names: [a]}\nactions: [{key: k, value: v, action: insert}]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<ttrace::Traces> traces;
  EXPECT_TRUE(Create(*cfg, traces).ok());
  Sink<tmetric::Metrics> metrics;
  auto m = Create(*cfg, metrics);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(
      m.error().Message(),
      R"("span_names", "span_kinds", "log_bodies", "log_severity_texts", "log_severity_number", "services", "attributes" and "libraries" are not valid for metrics)");
  Sink<tlog::Logs> logs;
  auto l = Create(*cfg, logs);
  ASSERT_FALSE(l.ok());
  // Logs refuse span_names as well, but with a wording of their own, so the two messages are
  // compared separately.
  EXPECT_EQ(l.error().Message(), "services, span_names, span_kinds and metric_names are not valid for log records");
}

// An SDK-shaped batch: two services, each with server and client spans.
ttrace::Traces SdkTraces() {
  // Each service gets its spans in the order health, order, SELECT, and the expected strings below
  // list them in that order, checkout before cart.
  ttrace::Traces td = ttrace::NewTraces();
  for (const char* svc : {"checkout", "cart"}) {
    auto rs = td.ResourceSpans().AppendEmpty();
    rs.Resource().Attributes().PutStr("service.name", svc);
    auto ss = rs.ScopeSpans().AppendEmpty();
    ss.Scope().SetName("io.opentelemetry.http");
    for (const char* name : {"GET /health", "POST /order", "SELECT"}) {
      auto s = ss.Spans().AppendEmpty();
      s.SetName(name);
      s.SetKind(std::string_view(name) == "SELECT" ? ttrace::SpanKindClient : ttrace::SpanKindServer);
      // The method is the text before the first space: "POST /order" gives "POST". "SELECT" has no
      // space, so find returns npos and substr keeps the whole name.
      s.Attributes().PutStr("http.method", std::string_view(name).substr(0, std::string_view(name).find(' ')));
      // The event carries an attribute map of its own, so a test can see whether the actions
      // strayed into it.
      s.Events().AppendEmpty().Attributes().PutStr("e", "x");
    }
  }
  return td;
}

// "service/span=value of env" for every span, "-" when unset.
std::string SpanEnvs(const ttrace::Traces& td) {
  // Reads the first scope of each resource only, which must exist. Spans are parted by "," and
  // each service ends in ";", so two services whose health span was left alone give
  // "-,prod,prod;-,prod,prod;".
  std::string out;
  for (int i = 0; i < td.ResourceSpans().Len(); ++i) {
    auto rs = td.ResourceSpans().At(i);
    auto spans = rs.ScopeSpans().At(0).Spans();
    for (int k = 0; k < spans.Len(); ++k) {
      auto [v, found] = spans.At(k).Attributes().Get("env");
      out += found ? std::string(v.Str()) : "-";
      out += k + 1 < spans.Len() ? "," : ";";
    }
  }
  return out;
}

// Each filter case runs with its signal's bridge gate off (the native
// matchers), then on (the converted conditions), and both select the same
// items.
using featuregate::testing::ScopedGate;

TEST(AttributesProcessorTraces, IncludeExcludeSelectTheChangedSpans) {
  struct Case {
    std::string filter;
    std::string want;
  };
  // An item must pass include and then not be hit by exclude. With services cart and the client
  // kind excluded, checkout stays "-,-,-" and cart loses only its third span, SELECT, giving
  // "prod,prod,-". The library filter names a scope that the batch does not have, so nothing is
  // changed.
  const std::vector<Case> cases = {
      {"", "prod,prod,prod;prod,prod,prod;"},
      {"exclude: {match_type: strict, span_names: [GET /health]}\n", "-,prod,prod;-,prod,prod;"},
      {"include: {match_type: strict, services: [cart]}\n", "-,-,-;prod,prod,prod;"},
      {"include: {match_type: regexp, services: [cart]}\nexclude: {match_type: strict, span_kinds: "
       "[SPAN_KIND_CLIENT]}\n",
       "-,-,-;prod,prod,-;"},
      {"include: {match_type: strict, attributes: [{key: http.method, value: POST}]}\n", "-,prod,-;-,prod,-;"},
      {"include: {match_type: strict, libraries: [{name: other}]}\n", "-,-,-;-,-,-;"},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      // The gate object lives for the whole loop body, so creation and Consume both run under the
      // chosen value.
      ScopedGate gate(filtermatcher::SpanBridgeGate(), bridge);
      SCOPED_TRACE(bridge ? "bridge" : "native");
      // The filter text is either empty or ends in a newline, so "actions" starts a line of its
      // own as a top-level key.
      Result<component::ConfigPtr> cfg = Configure(c.filter + "actions: [{key: env, value: prod, action: insert}]\n");
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      Sink<ttrace::Traces> sink;
      auto p = Create(*cfg, sink);
      ASSERT_TRUE(p.ok()) << c.filter << p.error().Message();
      EXPECT_TRUE((*p)->Capabilities().mutates_data);
      // An Error converts to true when it holds a fault, hence ASSERT_FALSE for success.
      ASSERT_FALSE((*p)->Consume(Context::Background(), SdkTraces()));
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(SpanEnvs(sink.got[0]), c.want) << c.filter;
      // Events and resources are not touched.
      auto rs = sink.got[0].ResourceSpans().At(0);
      // Span 1 of the first service is the POST span, which gets env in the cases with no filter,
      // with the excluded health span and with the POST attribute; in those its resource and event
      // would show a stray write.
      EXPECT_FALSE(rs.Resource().Attributes().Get("env").second);
      EXPECT_FALSE(rs.ScopeSpans().At(0).Spans().At(1).Events().At(0).Attributes().Get("env").second);
    }
  }
}

// The value of from_context is not in the batch: it travels in the Context given to Consume and is
// looked up while the actions run.
TEST(AttributesProcessorTraces, ClientAddressFromTheRequestContext) {
  Result<component::ConfigPtr> cfg = Configure(
      "include: {match_type: strict, span_names: [POST /order]}\n"
      "actions: [{key: client.ip, from_context: client.address, action: upsert}]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<ttrace::Traces> sink;
  auto p = Create(*cfg, sink);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  client::Info info;
  info.addr = client::Addr{"tcp", "10.0.0.7:4318"};
  // The expected text comes from the helper rather than a literal, so the test does not depend on
  // how an address is formatted. The check that it is not empty keeps the comparison meaningful.
  const std::string want = clientutil::Address(info);
  ASSERT_FALSE(want.empty());
  ASSERT_FALSE((*p)->Consume(client::NewContext(Context::Background(), info), SdkTraces()));
  ASSERT_EQ(sink.got.size(), 1u);
  auto spans = sink.got[0].ResourceSpans().At(1).ScopeSpans().At(0).Spans();
  // Only the POST span passes the include filter, so the health span beside it must stay without
  // the key.
  EXPECT_EQ(spans.At(1).Attributes().Get("client.ip").first.Str(), want);
  EXPECT_FALSE(spans.At(0).Attributes().Get("client.ip").second);
}

// A tailed batch: lines of one file, severities parsed from some.
tlog::Logs TailedLogs() {
  tlog::Logs ld = tlog::NewLogs();
  auto rl = ld.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("host.name", "web-1");
  auto sl = rl.ScopeLogs().AppendEmpty();
  // The severities are chosen around a minimum of 9: one equal to it, one above, one below, and 0
  // for a record without a severity.
  const std::vector<std::pair<const char*, int>> lines = {
      {"GET /health 200", 9}, {"error: disk full", 17}, {"debug tick", 5}, {"no severity", 0}};
  for (const auto& [body, sev] : lines) {
    auto lr = sl.LogRecords().AppendEmpty();
    lr.Body().SetStr(body);
    lr.SetSeverityNumber(static_cast<tlog::SeverityNumber>(sev));
    lr.Attributes().PutStr("log.file.name", "app.log");
  }
  return ld;
}

TEST(AttributesProcessorLogs, SeverityAndBodySelectTheChangedRecords) {
  struct Case {
    std::string filter;
    std::string want;  // per record: 1 when the attribute was deleted
  };
  // With min 9 the records of 9 and 17 match, giving "1100"; match_undefined also admits the
  // record of severity 0, giving "1101". The body pattern excludes records 0 and 2, and the
  // resource filter asks for web-2 while the batch comes from web-1, so nothing is deleted.
  const std::vector<Case> cases = {
      {"", "1111"},
      {"include: {match_type: strict, log_severity_number: {min: 9}}\n", "1100"},
      {"include: {match_type: strict, log_severity_number: {min: 9, match_undefined: true}}\n", "1101"},
      {"exclude: {match_type: regexp, log_bodies: ['^(GET|debug)']}\n", "0101"},
      {"include: {match_type: strict, resources: [{key: host.name, value: web-2}]}\n", "0000"},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      ScopedGate gate(filtermatcher::LogBridgeGate(), bridge);
      SCOPED_TRACE(bridge ? "bridge" : "native");
      Result<component::ConfigPtr> cfg = Configure(c.filter + "actions: [{key: log.file.name, action: delete}]\n");
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      Sink<tlog::Logs> sink;
      auto p = Create(*cfg, sink);
      ASSERT_TRUE(p.ok()) << c.filter << p.error().Message();
      ASSERT_FALSE((*p)->Consume(Context::Background(), TailedLogs()));
      ASSERT_EQ(sink.got.size(), 1u);
      auto records = sink.got[0].ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
      std::string got;
      // The mark is inverted compared with the other renderers: "1" means the attribute is gone.
      for (int i = 0; i < records.Len(); ++i) got += records.At(i).Attributes().Get("log.file.name").second ? '0' : '1';
      EXPECT_EQ(got, c.want) << c.filter;
    }
  }
}

// Every kind of metric with one point, and an empty metric.
tmetric::Metrics AllKinds() {
  tmetric::Metrics md = tmetric::NewMetrics();
  auto metrics = md.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto g = metrics.AppendEmpty();
  g.SetName("gauge");
  // The gauge's point also gets an exemplar, whose filtered attributes the metrics test expects to
  // remain empty.
  g.SetEmptyGauge().DataPoints().AppendEmpty().Exemplars().AppendEmpty();
  auto s = metrics.AppendEmpty();
  s.SetName("sum");
  s.SetEmptySum().DataPoints().AppendEmpty();
  auto h = metrics.AppendEmpty();
  h.SetName("histogram");
  h.SetEmptyHistogram().DataPoints().AppendEmpty();
  auto e = metrics.AppendEmpty();
  e.SetName("exp");
  e.SetEmptyExponentialHistogram().DataPoints().AppendEmpty();
  auto q = metrics.AppendEmpty();
  q.SetName("summary");
  q.SetEmptySummary().DataPoints().AppendEmpty();
  // This metric has a name but no data set, so its type matches none of the five kinds.
  metrics.AppendEmpty().SetName("empty");
  return md;
}

// Per metric: 1 when its point got the attribute, "e" for the empty metric.
std::string PointMarks(const tmetric::Metrics& md) {
  // Looks at the first point of each metric only, which is enough for AllKinds and required by it:
  // a typed metric without points would break At(0).
  auto metrics = md.ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics();
  std::string out;
  for (int i = 0; i < metrics.Len(); ++i) {
    auto m = metrics.At(i);
    tcommon::Map attrs;
    switch (m.Type()) {
      case tmetric::MetricTypeGauge: attrs = m.Gauge().DataPoints().At(0).Attributes(); break;
      case tmetric::MetricTypeSum: attrs = m.Sum().DataPoints().At(0).Attributes(); break;
      case tmetric::MetricTypeHistogram: attrs = m.Histogram().DataPoints().At(0).Attributes(); break;
      case tmetric::MetricTypeExponentialHistogram:
        attrs = m.ExponentialHistogram().DataPoints().At(0).Attributes();
        break;
      case tmetric::MetricTypeSummary: attrs = m.Summary().DataPoints().At(0).Attributes(); break;
      // This "continue" belongs to the for loop, not the switch, so the empty metric gets "e" and
      // skips the lookup below.
      default: out += 'e'; continue;
    }
    out += attrs.Get("k").second ? '1' : '0';
  }
  return out;
}

TEST(AttributesProcessorMetrics, EveryPointKindAndTheMetricFilter) {
  struct Case {
    std::string filter;
    std::string want;
  };
  // The columns are gauge, sum, histogram, exp, summary, empty. The pattern for sum and summary
  // marks columns 1 and 4, "01001e"; excluding gauge and exp clears columns 0 and 3, "01101e".
  const std::vector<Case> cases = {
      {"", "11111e"},
      {"include: {match_type: regexp, metric_names: ['^(sum|summary)$']}\n", "01001e"},
      {"exclude: {match_type: strict, metric_names: [gauge, exp]}\n", "01101e"},
      // Resources alone give no metric matcher: everything is changed.
      {"include: {match_type: strict, resources: [{key: absent}]}\n", "11111e"},
  };
  for (const auto& c : cases) {
    for (bool bridge : {false, true}) {
      ScopedGate gate(filtermatcher::MetricBridgeGate(), bridge);
      SCOPED_TRACE(bridge ? "bridge" : "native");
      Result<component::ConfigPtr> cfg = Configure(c.filter + "actions: [{key: k, value: v, action: insert}]\n");
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      Sink<tmetric::Metrics> sink;
      auto p = Create(*cfg, sink);
      ASSERT_TRUE(p.ok()) << c.filter << p.error().Message();
      ASSERT_FALSE((*p)->Consume(Context::Background(), AllKinds()));
      ASSERT_EQ(sink.got.size(), 1u);
      EXPECT_EQ(PointMarks(sink.got[0]), c.want) << c.filter;
      auto g = sink.got[0].ResourceMetrics().At(0).ScopeMetrics().At(0).Metrics().At(0);
      EXPECT_EQ(g.Gauge().DataPoints().At(0).Exemplars().At(0).FilteredAttributes().Len(), 0);
    }
  }
}

// Eight tasks pushing through one processor get the serial result each.
TEST(AttributesProcessorTraces, ConcurrentBatchesGiveTheSerialResult) {
  // The cache may hold two entries while the batch has three distinct span names, so the tasks
  // match with a cache too small for their input.
  Result<component::ConfigPtr> cfg = Configure(
      "exclude: {match_type: regexp, span_names: [health], regexp: {cacheenabled: true, cachemaxnumentries: 2}}\n"
      "actions: [{key: env, value: prod, action: insert}]\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Sink<ttrace::Traces> sink;
  auto p = Create(*cfg, sink);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_FALSE((*p)->Consume(Context::Background(), SdkTraces()));
    });
  }
  // All tasks must be joined before got is read, since the reads below take no lock. Eight tasks
  // of 50 batches each make the 400 expected; their order of arrival does not matter because every
  // batch must give the same string.
  for (auto& t : tasks) t.join();
  ASSERT_EQ(sink.got.size(), 400u);
  for (const auto& td : sink.got) ASSERT_EQ(SpanEnvs(td), "-,prod,prod;-,prod,prod;");
}

}  // namespace
}  // namespace quarnel::attributesprocessor
