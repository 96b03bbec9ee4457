/*
 * Drives the observing wrapper with recording or stub consumers, then reads the counters back from
 * an SDK meter provider and the log lines from an observer core. A test sets the gate first,
 * because New reads it to decide whether to wrap, and then builds a Fixture, which holds the
 * provider, the core and the instruments. After Consume, Values flattens a collection into a map
 * from stream key to sum, which the expectations look up. Expected sizes come from the real
 * encoders and are computed before the batch is released.
 */
#include "service/internal/obsconsumer/obsconsumer.h"

#include <gtest/gtest.h>

#include <map>

#include "consumer/consumererror/consumererror.h"
#include "featuregate/testing/gate.h"
#include "service/internal/testutil/items.h"
#include "tdata/tprofile/marshal.h"

namespace quarnel::service::obsconsumer {
namespace {

using featuregate::testing::ScopedGate;
using testutil::Items;
using testutil::MakeBatch;

// Gives up the test's own reference once Consume has returned; Obs passes the batch on and
// releases nothing itself.
template <class B>
void Release(const B& b) {
  consumer::BatchTraits<B>::Unref(b);
}

// The encoded size of the batch's export request, from the encoder itself.
int64_t EncodedSize(const tlog::Logs& b) { return static_cast<int64_t>(tlog::ProtoMarshaler().MarshalLogs(b)->size()); }
int64_t EncodedSize(const tmetric::Metrics& b) {
  return static_cast<int64_t>(tmetric::ProtoMarshaler().MarshalMetrics(b)->size());
}
int64_t EncodedSize(const ttrace::Traces& b) {
  return static_cast<int64_t>(ttrace::ProtoMarshaler().MarshalTraces(b)->size());
}
int64_t EncodedSize(const tprofile::Profiles& b) {
  // The encoder rewrites a mutable batch's attributes; encode a copy.
  tprofile::Profiles copy = tprofile::NewProfiles();
  b.CopyTo(copy);
  return static_cast<int64_t>(tprofile::ProtoMarshaler().MarshalProfiles(copy)->size());
}

// A consumer that records what it saw and returns a preset error.
template <class B>
struct Recorder final : consumer::Consumer<B> {
  // Read anew on every Capabilities call, which Obs forwards, so it may be set before or after
  // wrapping.
  bool mutates = false;
  // An empty Error makes Consume succeed. It can change between calls, since the wrapper shares
  // this recorder rather than copying it.
  Error fail;
  // Gains one entry per call, so its size is the number of calls; an empty batch adds an empty
  // entry.
  std::vector<std::vector<int>> seen;
  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates}; }
  Error Consume(const Context&, B b) override {
    seen.push_back(Items(b));
    return fail;
  }
};

// Streams of one collection keyed "name|outcome[|pipeline]".
std::map<std::string, int64_t> Values(const sdk::MeterProvider& mp) {
  std::map<std::string, int64_t> out;
  for (const sdk::Point& p : mp.Collect()) {
    std::string key = p.name;
    // The outcome precedes the pipeline, giving for example
    // "tessark.connector.produced.items|success|logs/out". An attribute the point lacks adds
    // nothing to the key.
    if (auto* o = p.attributes.Find(kOutcomeKey)) key += "|" + std::get<std::string>(*o);
    if (auto* pid = p.attributes.Find("tessark.pipeline.id")) key += "|" + std::get<std::string>(*pid);
    // std::get throws for a point that is not an int64 sum. Points that differ only in some other
    // attribute share a key, and the later one overwrites the earlier.
    out[key] = std::get<int64_t>(p.value);
  }
  return out;
}

// Owns a separate provider and log core, so sums and log lines start empty for every instance.
// Tests that loop over cases build one per case for that reason.
struct Fixture {
  std::shared_ptr<sdk::MeterProvider> mp;
  std::shared_ptr<ObserverCore> core = std::make_shared<ObserverCore>(Level::Debug);
  std::shared_ptr<metadata::TelemetryBuilder> tb;

  // The level picks the views, and these decide whether the size counters are enabled; the
  // default, detailed, enables them.
  explicit Fixture(configtelemetry::Level level = configtelemetry::kLevelDetailed)
      : mp(sdk::NewMeterProvider({.views = metadata::DefaultViews(level)})) {
    component::TelemetrySettings set;
    set.logger = Logger(core);
    set.meter_provider = mp;
    auto r = metadata::NewTelemetryBuilder(set);
    EXPECT_TRUE(r.ok());
    tb = *r;
  }
  Settings ExporterSettings() const { return {tb->exporter_consumed_items, tb->exporter_consumed_size, Logger(core)}; }
};

TEST(ObsConsumer, GateOffReturnsTheGivenConsumerAndLeavesErrorsUnmarked) {
  // Has to be in place before New runs: the gate is consulted there and not in Consume.
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), false);
  Fixture f;
  auto rec = std::make_shared<Recorder<tlog::Logs>>();
  rec->fail = Error::New("boom");
  consumer::ConsumerPtr<tlog::Logs> c = rec;
  auto wrapped = New<tlog::Logs>(c, f.ExporterSettings());
  EXPECT_EQ(wrapped.get(), rec.get());
  auto b = MakeBatch<tlog::Logs>({1, 2});
  Error err = wrapped->Consume(Context::Background(), b);
  EXPECT_FALSE(consumererror::IsDownstream(err));
  // The instruments exist, but with no wrapper nothing was ever added to them, so the collection
  // holds no points.
  EXPECT_TRUE(f.mp->Collect().empty());
  Release(b);
}

TEST(ObsConsumer, CountsItemsAndSizesByOutcome) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  // Shared by the case table and the later comparison, so that the returned error can be checked
  // to be this very one.
  const Error marked = consumererror::NewDownstream(Error::New("already marked"));
  struct Case {
    std::string name;
    std::vector<int> items;
    Error fail;
    std::string outcome;
  };
  // Each row gives the items sent, the error the wrapped consumer returns and the outcome label
  // expected. An unmarked "boom" over {1, 2} must add 2 under "failure", while an error already
  // marked downstream over {1} adds 1 under "refused".
  const std::vector<Case> cases = {
      {"success", {1, 2, 3}, Error(), "success"},
      {"empty batch still counted", {}, Error(), "success"},
      {"failure of the wrapped consumer", {1, 2}, Error::New("boom"), "failure"},
      {"downstream error is refused", {1}, marked, "refused"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto rec = std::make_shared<Recorder<ttrace::Traces>>();
    rec->fail = c.fail;
    auto obs = New<ttrace::Traces>(rec, f.ExporterSettings());
    ASSERT_NE(obs.get(), rec.get()) << c.name;
    auto b = MakeBatch<ttrace::Traces>(c.items);
    const int64_t size = EncodedSize(b);
    Error err = obs->Consume(Context::Background(), b);
    Release(b);

    ASSERT_EQ(rec->seen.size(), 1u) << c.name;
    EXPECT_EQ(rec->seen[0], c.items) << c.name;
    auto v = Values(*f.mp);
    const int64_t n = static_cast<int64_t>(c.items.size());
    // Presence is checked before the value because operator[] would insert a 0, and the empty
    // batch, whose expected sum is 0, would then pass without any stream.
    ASSERT_EQ(v.count("tessark.exporter.consumed.items|" + c.outcome), 1u) << c.name;
    EXPECT_EQ(v["tessark.exporter.consumed.items|" + c.outcome], n) << c.name;
    EXPECT_EQ(v["tessark.exporter.consumed.size|" + c.outcome], size) << c.name;
    for (std::string other : {"success", "failure", "refused"}) {
      if (other == c.outcome) continue;
      // The wrapper binds counters for the three outcomes up front but adds to one per call, so
      // the others may be absent or present at 0; both are accepted.
      EXPECT_EQ(v.count("tessark.exporter.consumed.items|" + other) ? v["tessark.exporter.consumed.items|" + other] : 0,
                0)
          << c.name << " " << other;
    }

    if (!c.fail) {
      EXPECT_FALSE(err) << c.name;
      EXPECT_TRUE(f.core->All().empty()) << c.name;
      continue;
    }
    // Marking an error as downstream must leave its message as it was.
    EXPECT_EQ(err.Message(), c.fail.Message()) << c.name;
    EXPECT_TRUE(consumererror::IsDownstream(err)) << c.name;
    EXPECT_TRUE(Is(err, c.fail)) << c.name << ": the original error stays reachable";
    if (c.outcome == "refused") {
      EXPECT_TRUE(err == c.fail) << "a marked error is passed on as the same error";
    }
    auto lines = f.core->WithMessage("Traces pipeline component had an error");
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].entry.level, Level::Debug);
    // A lower bound, as the logger may carry further fields; the two checked below come first, in
    // the order Obs passes them.
    ASSERT_GE(lines[0].fields.size(), 2u);
    EXPECT_EQ(lines[0].fields[0].key, "error");
    EXPECT_EQ(lines[0].fields[1].key, "item count");
    EXPECT_EQ(lines[0].fields[1].value.AsInt(), n);
  }
}

// Items are log records, spans, data points (not metrics) and samples (not
// profiles), over every resource and scope entry; the size is the encoded
// size of the batch's export request.
TEST(ObsConsumer, ItemsAndSizeOfEachSignal) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  // Uses a new Fixture per signal so that the "success" sums don't add up across signals. It
  // releases the batch, so callers take the encoded size beforehand.
  auto counted = [](auto batch) {
    using B = decltype(batch);
    Fixture f;
    auto obs = New<B>(*consumer::NewConsumer<B>([](const Context&, B) { return Error(); }), f.ExporterSettings());
    EXPECT_FALSE(obs->Consume(Context::Background(), batch));
    Release(batch);
    return Values(*f.mp);
  };
  const std::string items = "tessark.exporter.consumed.items|success";
  const std::string size = "tessark.exporter.consumed.size|success";

  // One record in the first scope and two in the second make 3; the resource without scopes adds
  // nothing.
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  auto lrs = rl.ScopeLogs().AppendEmpty().LogRecords();
  lrs.AppendEmpty().Body().SetStr("b");
  lrs.AppendEmpty();
  logs.ResourceLogs().AppendEmpty();  // no scope entries
  ASSERT_EQ(logs.LogRecordCount(), 3);
  const int64_t logs_size = EncodedSize(logs);
  auto v = counted(logs);
  EXPECT_EQ(v[items], 3);
  EXPECT_EQ(v[size], logs_size);

  ttrace::Traces traces = ttrace::NewTraces();
  // The middle scope has no spans, so the count must carry on past it: 2 + 0 + 3 = 5.
  for (int spans : {2, 0, 3}) {
    auto ss = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
    for (int i = 0; i < spans; ++i) ss.AppendEmpty().SetName("s");
  }
  ASSERT_EQ(traces.SpanCount(), 5);
  const int64_t traces_size = EncodedSize(traces);
  v = counted(traces);
  EXPECT_EQ(v[items], 5);
  EXPECT_EQ(v[size], traces_size);

  // Three metrics of three kinds holding 2 + 3 + 1 data points.
  tmetric::Metrics metrics = tmetric::NewMetrics();
  auto ms = metrics.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto gauge = ms.AppendEmpty().SetEmptyGauge().DataPoints();
  for (int i = 0; i < 2; ++i) gauge.AppendEmpty().SetIntValue(i);
  auto sum = ms.AppendEmpty().SetEmptySum().DataPoints();
  for (int i = 0; i < 3; ++i) sum.AppendEmpty().SetDoubleValue(i);
  ms.AppendEmpty().SetEmptyHistogram().DataPoints().AppendEmpty();
  ASSERT_EQ(metrics.DataPointCount(), 6);
  const int64_t metrics_size = EncodedSize(metrics);
  v = counted(metrics);
  EXPECT_EQ(v[items], 6);
  EXPECT_EQ(v[size], metrics_size);

  // Two profiles with 2 and 3 samples, and a string table holding the empty
  // string at position 0 as an encoded request does.
  tprofile::Profiles profiles = tprofile::NewProfiles();
  profiles.Dictionary().StringTable().Append("");
  auto ps = profiles.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
  for (int samples : {2, 3}) {
    auto p = ps.AppendEmpty();
    for (int i = 0; i < samples; ++i) p.Samples().AppendEmpty();
  }
  ASSERT_EQ(profiles.SampleCount(), 5);
  const int64_t profiles_size = EncodedSize(profiles);
  v = counted(profiles);
  EXPECT_EQ(v[items], 5);
  EXPECT_EQ(v[size], profiles_size);
}

// At these three levels the size counter is disabled, so Obs keeps its initial size of -1 and
// skips the size update. Items are still counted, even at kLevelNone.
TEST(ObsConsumer, SizeIsRecordedOnlyWhenTheSizeCounterIsEnabled) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  for (auto level : {configtelemetry::kLevelNone, configtelemetry::kLevelBasic, configtelemetry::kLevelNormal}) {
    Fixture f(level);
    auto obs = New<tmetric::Metrics>(std::make_shared<Recorder<tmetric::Metrics>>(),
                                     {f.tb->processor_consumed_items, f.tb->processor_consumed_size, Logger(f.core)});
    auto b = MakeBatch<tmetric::Metrics>({1, 2, 3, 4});
    EXPECT_FALSE(obs->Consume(Context::Background(), b));
    Release(b);
    auto v = Values(*f.mp);
    EXPECT_EQ(v["tessark.processor.consumed.items|success"], 4) << level.String();
    // Searches every stream name, so a size recorded under any outcome would fail the test.
    for (const auto& [k, _] : v) EXPECT_EQ(k.find(".size"), std::string::npos) << k;
  }
}

TEST(ObsConsumer, DebugLineOnlyWhenDebugIsEnabled) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  Fixture f;
  auto info_core = std::make_shared<ObserverCore>(Level::Info);
  auto rec = std::make_shared<Recorder<tprofile::Profiles>>();
  rec->fail = Error::New("boom");
  // The wrapper logs to info_core instead of the fixture's core. Marking and counting don't depend
  // on the log level, so both still happen below.
  auto obs = New<tprofile::Profiles>(rec,
                                     {f.tb->exporter_consumed_items, f.tb->exporter_consumed_size, Logger(info_core)});
  auto b = MakeBatch<tprofile::Profiles>({1});
  EXPECT_TRUE(consumererror::IsDownstream(obs->Consume(Context::Background(), b)));
  Release(b);
  EXPECT_TRUE(info_core->All().empty());
  EXPECT_EQ(Values(*f.mp)["tessark.exporter.consumed.items|failure"], 1);
}

TEST(ObsConsumer, StaticAttributesOnMeasurementsAndDebugLine) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  Fixture f;
  auto rec = std::make_shared<Recorder<tlog::Logs>>();
  rec->mutates = true;
  // The static attribute reaches the counters when they are bound and the logger through With,
  // hence the checks on both.
  auto obs = New<tlog::Logs>(rec, {f.tb->connector_produced_items, f.tb->connector_produced_size, Logger(f.core)},
                             {.static_data_point_attributes = {{"tessark.pipeline.id", std::string("logs/out")}}});
  EXPECT_TRUE(obs->Capabilities().mutates_data) << "wrapping keeps the capabilities";

  auto ok = MakeBatch<tlog::Logs>({1, 2});
  const int64_t ok_size = EncodedSize(ok);
  EXPECT_FALSE(obs->Consume(Context::Background(), ok));
  Release(ok);
  // Turns the same recorder into a failing one, so one wrapper records both outcomes: 2 items as
  // success, then 1 as failure.
  rec->fail = Error::New("boom");
  auto bad = MakeBatch<tlog::Logs>({5});
  EXPECT_TRUE(obs->Consume(Context::Background(), bad));
  Release(bad);

  auto v = Values(*f.mp);
  EXPECT_EQ(v["tessark.connector.produced.items|success|logs/out"], 2);
  EXPECT_EQ(v["tessark.connector.produced.items|failure|logs/out"], 1);
  EXPECT_EQ(v["tessark.connector.produced.size|success|logs/out"], ok_size);
  auto lines = f.core->WithMessage("Logs pipeline component had an error");
  ASSERT_EQ(lines.size(), 1u);
  const Plain* pid = lines[0].Find("tessark.pipeline.id");
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid->AsString(), "logs/out");
}

// Only the wrapper right around the failing component counts a failure;
// every wrapper upstream of it sees the marked error and counts refused.
TEST(ObsConsumer, FailureAtTheEndOfAChainIsRefusedUpstream) {
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  Fixture f;
  auto exp = std::make_shared<Recorder<tlog::Logs>>();
  exp->fail = Error::New("export failed");
  // The chain is built from its end, since each wrapper needs the next consumer. This one receives
  // the unmarked error, counts 3 items as failure and marks it.
  auto exp_in = New<tlog::Logs>(exp, {f.tb->exporter_consumed_items, f.tb->exporter_consumed_size, Logger(f.core)});
  auto proc_out = New<tlog::Logs>(exp_in,
                                  {f.tb->processor_produced_items, f.tb->processor_produced_size, Logger(f.core)});
  // Stands in for a processor that returns its successor's error unchanged, which keeps the mark
  // for proc_in. It captures proc_out by reference, so proc_out must outlive the calls.
  auto proc = consumer::NewLogs([&](const Context& ctx, tlog::Logs b) { return proc_out->Consume(ctx, b); });
  auto proc_in = New<tlog::Logs>(*proc,
                                 {f.tb->processor_consumed_items, f.tb->processor_consumed_size, Logger(f.core)});
  auto recv_out = New<tlog::Logs>(proc_in,
                                  {f.tb->receiver_produced_items, f.tb->receiver_produced_size, Logger(f.core)});

  auto b = MakeBatch<tlog::Logs>({1, 2, 3});
  Error err = recv_out->Consume(Context::Background(), b);
  Release(b);
  // The text is unchanged after passing through four wrappers.
  EXPECT_EQ(err.Message(), "export failed");
  auto v = Values(*f.mp);
  EXPECT_EQ(v["tessark.exporter.consumed.items|failure"], 3);
  EXPECT_EQ(v["tessark.processor.produced.items|refused"], 3);
  EXPECT_EQ(v["tessark.processor.consumed.items|refused"], 3);
  EXPECT_EQ(v["tessark.receiver.produced.items|refused"], 3);
  EXPECT_EQ(v.count("tessark.receiver.produced.items|failure") ? v["tessark.receiver.produced.items|failure"] : 0, 0);
}

}  // namespace
}  // namespace quarnel::service::obsconsumer
