// One batch through a built pipeline graph: receiver -> processor ->
// fan-out -> two exporters, with every wrapper the graph puts on the path
// (reference consumers, capabilities node, fan-out and, with
// telemetry.newPipelineTelemetry on, the counting wrappers). Components do
// nothing, so the figures are the graph's own cost. The batch is a logs
// batch of the data model (one resource, one scope, 1 or 10 records, the
// last argument), made afresh for every pass by a copy of a prepared one;
// making and
// releasing it is measured on its own (BM_BatchOnly), so that the hand-off
// cost is the difference.
#include <benchmark/benchmark.h>

#include <map>

#include "service/internal/metadata/metadata.h"
#include "service/internal/pipelinegraph/graph.h"

namespace quarnel::service {
namespace {

using B = tlog::Logs;

// Stands in the receiver's place. It never sends anything itself, because the benchmark calls the
// consumer behind it directly, so a node that starts and stops without error is enough.
struct Passive final : component::Component {
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
};

// Hands the batch on by move, so the processor adds one virtual call and no copy to the path. The
// error of the next consumer goes back unchanged.
struct PassProcessor final : processor::Processor<B> {
  explicit PassProcessor(consumer::ConsumerPtr<B> n) : next(std::move(n)) {}
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context& ctx, B b) override { return next->Consume(ctx, std::move(b)); }
  // Set once in the constructor to the consumer the graph passes to the factory, and dereferenced
  // by Consume without a check, so it must not be null.
  consumer::ConsumerPtr<B> next;
};

// End of the path. The batch arrives by value and is dropped when Consume returns; DoNotOptimize
// keeps the compiler from treating it as unused.
struct NopExporter final : exporter::Exporter<B> {
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, B b) override {
    benchmark::DoNotOptimize(b);
    return {};
  }
};

using EmptyConfig = component::TypedConfig<component::NoSettings>;

// Turns "e" into an ID of that type and "e/2" into a second, named ID of the same type. The parse
// error is dropped, so callers must pass well-formed text.
component::ID C(std::string_view text) {
  component::ID id;
  (void)id.UnmarshalText(text);
  return id;
}

// What a run has to keep until its last Consume: the graph, the consumer the graph gave the
// receiver, and the meter provider its telemetry settings point to.
struct Pipeline {
  std::unique_ptr<pipelinegraph::Graph<>> graph;
  consumer::ConsumerPtr<B> receiver_next;
  std::shared_ptr<sdk::MeterProvider> mp;
};

// Sets the process-wide gate for this one build and puts it back to false before returning, so one
// benchmark's choice does not reach the next. The gate is already off when the caller's loop runs,
// so what it decides has to be settled while the graph is built.
Pipeline Build(bool counting) {
  (void)featuregate::GlobalRegistry().Set(metadata::NewPipelineTelemetryGate().ID(), counting);
  Pipeline out;
  // A shared cell that brings the receiver's consumer out of the graph: the create function below
  // captures it and fills it when the graph makes the receiver. It is shared because the function
  // object holding the capture is handed on to the factory.
  auto next = std::make_shared<consumer::ConsumerPtr<B>>();
  component::CreateDefaultConfigFunc cfg{[] { return std::make_shared<EmptyConfig>(); }};
  auto rf = receiver::NewFactory(
      component::MustNewType("r"), cfg,
      {.logs = {[next](const Context&, const component::CreateSettings&, component::ConfigPtr,
                       consumer::ConsumerPtr<B> n) -> Result<std::shared_ptr<component::Component>> {
                  *next = std::move(n);
                  return std::shared_ptr<component::Component>(std::make_shared<Passive>());
                },
                component::StabilityLevel::Stable}});
  auto pf = processor::NewFactory(
      component::MustNewType("p"), cfg,
      {.logs = {[](const Context&, const component::CreateSettings&, component::ConfigPtr,
                   consumer::ConsumerPtr<B> n) -> Result<std::shared_ptr<processor::Processor<B>>> {
                  return std::shared_ptr<processor::Processor<B>>(std::make_shared<PassProcessor>(std::move(n)));
                },
                component::StabilityLevel::Stable}});
  auto ef = exporter::NewFactory(
      component::MustNewType("e"), cfg,
      {.logs = {[](const Context&, const component::CreateSettings&,
                   component::ConfigPtr) -> Result<std::shared_ptr<exporter::Exporter<B>>> {
                  return std::shared_ptr<exporter::Exporter<B>>(std::make_shared<NopExporter>());
                },
                component::StabilityLevel::Stable}});
  auto c = std::make_shared<EmptyConfig>();
  pipelinegraph::Settings set;
  out.mp = sdk::NewMeterProvider({.views = metadata::DefaultViews(configtelemetry::kLevelBasic)});
  set.telemetry.meter_provider = out.mp;
  set.receiver_builder = builders::NewReceiver({{C("r"), c}}, {{component::MustNewType("r"), rf}});
  set.processor_builder = builders::NewProcessor({{C("p"), c}}, {{component::MustNewType("p"), pf}});
  // Two IDs of one type, both served by the same factory, give two exporter instances. With a
  // single exporter there would be no second target to fan out to.
  set.exporter_builder = builders::NewExporter({{C("e"), c}, {C("e/2"), c}}, {{component::MustNewType("e"), ef}});
  set.connector_builder = builders::NewConnector({}, {});
  pipelines::PipelineConfig pc;
  pc.receivers = {C("r")};
  pc.processors = {C("p")};
  pc.exporters = {C("e"), C("e/2")};
  // The ID is the bare signal name and must fit the factories above, which offer a create function
  // for logs only.
  pipeline::ID pid;
  (void)pid.UnmarshalText("logs");
  set.pipeline_configs[pid] = pc;
  auto [g, err] = pipelinegraph::Graph<>::Build(Context::Background(), set);
  if (err) {
    fprintf(stderr, "build failed: %s\n", err.Message().c_str());
    std::abort();
  }
  out.graph = std::move(g);
  // Read only after the build has succeeded: until the receiver's create function has run, the
  // cell holds an empty pointer.
  out.receiver_next = *next;
  (void)featuregate::GlobalRegistry().Set(metadata::NewPipelineTelemetryGate().ID(), false);
  return out;
}

// Only shown beside the result; no time is divided by it. It is kept by hand and follows the shape
// made in Build: 1 + 1 + 2 exporters = 4, so a third exporter would make it 5.
constexpr int kHandOffs = 4;  // receiver->processor, processor->fan-out, fan-out->each exporter

// The prepared batch of the given number of records (kept for the run).
const B& Prepared(int records) {
  // References to elements of a std::map stay valid when others are inserted, so the batch of 1
  // record returned earlier is still good after the batch of 10 is added.
  static std::map<int, B> prepared;
  auto it = prepared.find(records);
  if (it != prepared.end()) return it->second;
  B out = tlog::NewLogs();
  auto rl = out.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "bench");
  auto list = rl.ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < records; ++i) {
    auto r = list.AppendEmpty();
    r.Body().SetStr("a log line of moderate length");
    r.Attributes().PutInt("n", i);
  }
  return prepared.emplace(records, out).first->second;
}

// Copies the content into a new batch, so the prepared one stays as it is for later passes
// whatever the pipeline does with the copy.
B Fresh(const B& prepared) {
  B b = tlog::NewLogs();
  prepared.CopyTo(b);
  return b;
}

void BM_BatchOnly(benchmark::State& state) {
  const B& prepared = Prepared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    B b = Fresh(prepared);
    benchmark::DoNotOptimize(b);
    // Released inside the timed loop, so that the figure covers the end of a batch's life as well
    // as its making.
    consumer::BatchTraits<B>::Unref(b);
  }
}
BENCHMARK(BM_BatchOnly)->Arg(1)->Arg(10);

// The first argument switches the counting wrappers, the second is the number of records. The
// graph and the prepared batch are made before the loop, so neither is timed.
void BM_Pipeline(benchmark::State& state) {
  const bool counting = state.range(0) != 0;
  const B& prepared = Prepared(static_cast<int>(state.range(1)));
  Pipeline p = Build(counting);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    // The copy is made within the timed pass. To get the hand-off cost, subtract the BM_BatchOnly
    // figure of the same record count.
    Error err = p.receiver_next->Consume(ctx, Fresh(prepared));
    benchmark::DoNotOptimize(err);
  }
  state.counters["hand-offs"] = kHandOffs;
  state.SetLabel(counting ? "counting wrappers on" : "counting wrappers off");
}
// Four runs: wrappers off and on, each with 1 and with 10 records.
BENCHMARK(BM_Pipeline)->ArgsProduct({{0, 1}, {1, 10}});

}  // namespace
}  // namespace quarnel::service
