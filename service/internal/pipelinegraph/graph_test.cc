/*
 * These tests build component graphs from small pipeline configurations of stub components and
 * check their shape, data flow, counters, start and stop order, status events and partial receiver
 * updates. A fixture supplies the builders and two shared records: a journal of component calls,
 * and a registry of created components through which a test reaches a receiver and pushes a batch
 * into its next consumer. Lifecycle tests start the graph before they shut it down or update it,
 * then compare the journal and the reported statuses with the expected sequence. Later tests swap
 * receivers in a running graph, one of them while receiver threads keep sending. Expected orders
 * that hang on node IDs are computed from those IDs, not written down.
 */
#include "service/internal/pipelinegraph/graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "featuregate/testing/gate.h"
#include "service/internal/testutil/stubs.h"
#include "tdata/internal/test_support.h"

namespace quarnel::service::pipelinegraph {
namespace {

using namespace testutil;  // NOLINT
using component::MustNewID;
using component::MustNewIDWithName;
using featuregate::testing::ScopedGate;

// Turns text such as "traces/2" into a pipeline ID. A parse error makes the check fail but the ID
// is still returned, because a gtest ASSERT cannot be used in a function that returns a value.
pipeline::ID P(std::string_view text) {
  pipeline::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}
component::ID C(std::string_view text) {
  component::ID id;
  EXPECT_FALSE(id.UnmarshalText(text));
  return id;
}

// Holds the settings for one graph plus the journal and the registry that the stub factories write
// to. Both records are shared pointers because the factories, and through them the components, use
// the same objects as the test. A test may replace parts of set, such as the logger or a builder,
// but has to do so before it calls Build.
struct Fixture {
  std::shared_ptr<Journal> j = std::make_shared<Journal>();
  std::shared_ptr<Made> made = std::make_shared<Made>();
  Settings set;

  // Receivers r, r2; processors p (no mutation), m (mutates, marker 7);
  // exporters e, e2 (no mutation), me (mutates); connectors tt
  // (traces->traces), tm (traces->metrics only), c2 (traces->traces and
  // metrics->logs).
  explicit Fixture(pipelines::Config pipes) {
    // One empty configuration serves all components, since the tests tell components apart by ID
    // and factory and never by settings.
    auto cfg = std::make_shared<EmptyConfig>();
    // Builders take two maps: configurations by component ID and factories by component type. An
    // ID absent from the configuration map is what yields the "is not configured" errors in the
    // tests below.
    builders::ConfigMap rc{{C("r"), cfg}, {C("r2"), cfg}};
    builders::ConfigMap pc{{C("p"), cfg}, {C("m"), cfg}};
    builders::ConfigMap ec{{C("e"), cfg}, {C("e2"), cfg}, {C("me"), cfg}};
    builders::ConfigMap cc{{C("tt"), cfg}, {C("tm"), cfg}, {C("c2"), cfg}};
    set.receiver_builder = builders::NewReceiver(rc, {{component::MustNewType("r"), ReceiverFactory("r", j, made)},
                                                      {component::MustNewType("r2"), ReceiverFactory("r2", j, made)}});
    // The second and third factory arguments are the mutation flag and the marker. With m a batch
    // {1, 2} leaves as {1, 2, 7}, so a test can see from the items alone whether a batch went
    // through the mutating processor.
    set.processor_builder = builders::NewProcessor(
        pc, {{component::MustNewType("p"), ProcessorFactory("p", false, 0, j, made)},
             {component::MustNewType("m"), ProcessorFactory("m", true, 7, j, made)}});
    set.exporter_builder = builders::NewExporter(
        ec, {{component::MustNewType("e"), ExporterFactory("e", false, j, made)},
             {component::MustNewType("e2"), ExporterFactory("e2", false, j, made)},
             {component::MustNewType("me"), ExporterFactory("me", true, j, made)}});
    using T = ttrace::Traces;
    using M = tmetric::Metrics;
    using L = tlog::Logs;
    // Each pair lists an input and an output signal the connector supports. c2 has traces to
    // traces and metrics to logs but not, say, traces to logs, which lets the tests check that
    // pairs are matched as a whole and not input and output separately.
    set.connector_builder = builders::NewConnector(
        cc, {{component::MustNewType("tt"), ConnectorFactory<std::pair<T, T>>("tt", j, made)},
             {component::MustNewType("tm"), ConnectorFactory<std::pair<T, M>>("tm", j, made)},
             {component::MustNewType("c2"), ConnectorFactory<std::pair<T, T>, std::pair<M, L>>("c2", j, made)}});
    set.pipeline_configs = std::move(pipes);
  }
};

// Builds one pipeline from receiver, processor and exporter IDs in that order. Order and
// duplicates are kept, which the case that lists a receiver twice relies on.
pipelines::PipelineConfig Pipe(std::vector<std::string> r, std::vector<std::string> p, std::vector<std::string> e) {
  pipelines::PipelineConfig pc;
  for (auto& s : r) pc.receivers.push_back(C(s));
  for (auto& s : p) pc.processors.push_back(C(s));
  for (auto& s : e) pc.exporters.push_back(C(s));
  return pc;
}

// Picks the start entries out of the journal in the order they happened. "start p@traces" becomes
// "p@traces": processors are journaled with their signal, while receivers, exporters and
// connectors appear under the bare component ID.
std::vector<std::string> Starts(const Journal& j) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the beginning, so it acts as a prefix test; 6 is the
  // length of "start " with its space.
  for (const auto& e : j.events)
    if (e.rfind("start ", 0) == 0) out.push_back(e.substr(6));
  return out;
}

// Gives the index of the first occurrence, for comparing the order of two entries. A missing entry
// records a failure naming it and yields the vector's size, so a comparison made with that result
// means nothing by itself.
size_t Pos(const std::vector<std::string>& v, const std::string& s) {
  auto it = std::find(v.begin(), v.end(), s);
  EXPECT_NE(it, v.end()) << s;
  return it - v.begin();
}

std::shared_ptr<host::Host> NopHost() { return std::make_shared<host::Host>(status::NewNopReporter()); }

// Runs Build over a table of configurations. A good one is judged by its node count and number of
// pipelines, a bad one by the exact message and by the configuration key attached to the error.
TEST(Graph, BuildsNodesEdgesAndErrorsByConfiguration) {
  struct Case {
    std::string name;
    pipelines::Config pipes;
    size_t nodes;  // nodes of the component graph (capabilities and fan-out included)
    std::string err;
    // Stays empty for cases that succeed, matching the empty string assembled when the error holds
    // no key.
    std::string key = "";  // the configuration key the error concerns, joined by "::"
  };
  // Each pipeline adds a capabilities node and a fan-out node besides its processors, while
  // receivers and exporters are shared per signal. Two traces pipelines over r, p and e give 1
  // receiver, 2 * 3 pipeline nodes and 1 exporter, so 8. The same r and e used for traces and for
  // metrics give two separate chains of 4. A connector gets one node per signal pair in use, so c2
  // counts twice in its case. For connectors each use needs a supported partner: tm in the logs
  // pipeline fails although its use in traces is fine.
  const std::vector<Case> cases = {
      {"shared receiver, one signal",
       {{P("traces"), Pipe({"r"}, {"p"}, {"e"})}, {P("traces/2"), Pipe({"r"}, {"p"}, {"e"})}},
       1 + 2 * 3 + 1,
       ""},
      {"one receiver per signal",
       {{P("traces"), Pipe({"r"}, {}, {"e"})}, {P("metrics"), Pipe({"r"}, {}, {"e"})}},
       2 * 4,
       ""},
      {"fan-out to several exporters",
       {{P("logs"), Pipe({"r"}, {"p", "m"}, {"e", "e2", "me"})}},
       1 + 1 + 2 + 1 + 3,
       ""},
      {"receiver listed twice", {{P("logs"), Pipe({"r", "r"}, {}, {"e"})}}, 4, ""},
      {"connector joins pipelines",
       {{P("traces/in"), Pipe({"r"}, {}, {"tt"})}, {P("traces/out"), Pipe({"tt"}, {}, {"e"})}},
       1 + 2 + 1 + 2 + 1,
       ""},
      {"connector only as exporter",
       {{P("traces/in"), Pipe({"r"}, {}, {"tt"})}},
       0,
       "connector \"tt\" used as exporter in [traces/in] pipeline but not used in any supported receiver pipeline",
       "service::pipelines::traces/in::exporters"},
      {"connector from unsupported signal",
       {{P("traces"), Pipe({"r"}, {}, {"tm"})},
        {P("logs"), Pipe({"r"}, {}, {"tm"})},
        {P("metrics"), Pipe({"tm"}, {}, {"e"})}},
       0,
       "connector \"tm\" used as exporter in [logs] pipeline but not used in any supported receiver pipeline",
       "service::pipelines::logs::exporters"},
      {"connector into unsupported signal",
       {{P("traces/a"), Pipe({"r"}, {}, {"tt"})},
        {P("traces/b"), Pipe({"tt"}, {}, {"e"})},
        {P("metrics/c"), Pipe({"tt"}, {}, {"e"})}},
       0,
       "connector \"tt\" used as receiver in [metrics/c] pipeline but not used in any supported exporter pipeline",
       "service::pipelines::metrics/c::receivers"},
      {"connector with two supported pairs",
       {{P("traces/a"), Pipe({"r"}, {}, {"c2"})},
        {P("metrics/b"), Pipe({"r"}, {}, {"c2"})},
        {P("traces/c"), Pipe({"c2"}, {}, {"e"})},
        {P("logs/d"), Pipe({"c2"}, {}, {"e"})}},
       /*r x2, e x2, c2 x2, caps+fanout x4*/ 2 + 2 + 2 + 8,
       ""},
      {"cycle through a connector",
       {{P("traces/a"), Pipe({"r", "tt"}, {"p"}, {"tt"})}},
       0,
       "cycle detected: connector \"tt\" (traces to traces) -> processor \"p\" in pipeline \"traces/a\" -> "
       "connector \"tt\" (traces to traces)",
       "service::pipelines"},
      {"unknown exporter",
       {{P("traces"), Pipe({"r"}, {}, {"nope"})}},
       0,
       "failed to create \"nope\" exporter for data type \"traces\": exporter \"nope\" is not configured",
       "exporters::nope"},
      {"unknown receiver",
       {{P("traces"), Pipe({"x/1"}, {}, {"e"})}},
       0,
       "failed to create \"x/1\" receiver for data type \"traces\": receiver \"x/1\" is not configured",
       "receivers::x/1"},
      {"exporter used as receiver",
       {{P("traces"), Pipe({"e"}, {}, {"e2"})}},
       0,
       "failed to create \"e\" receiver for data type \"traces\": receiver \"e\" is not configured",
       "receivers::e"},
      {"unknown processor",
       {{P("logs"), Pipe({"r"}, {"q"}, {"e"})}},
       0,
       "failed to create \"q\" processor, in pipeline \"logs\": processor \"q\" is not configured",
       "processors::q"},
      // A signal the component does not take: the list that asks for it.
      {"exporter without the pipeline's signal",
       {{P("logs"), Pipe({"r"}, {}, {"e"})}, {P("profiles/x"), Pipe({"r"}, {}, {"e"})}},
       0,
       "failed to create \"e\" exporter for data type \"profiles\": telemetry type is not supported",
       "service::pipelines::profiles/x::exporters"},
  };
  for (const Case& c : cases) {
    // The pipelines are copied from the constant table, so each case gets its own builders,
    // journal and registry and nothing carries over to the next.
    Fixture f(c.pipes);
    auto [g, err] = Graph<>::Build(Context::Background(), f.set);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // The lookup yields null if the error carries no configuration key, as in the successful
    // cases; the loop below then does not run and key stays empty.
    const cfgmap::KeyError* at = As<cfgmap::KeyError>(err);
    std::string key;
    // Joins the path with "::" between parts and none in front, so the parts service, pipelines,
    // traces/in and exporters become "service::pipelines::traces/in::exporters".
    for (size_t i = 0; at != nullptr && i < at->Key().size(); ++i) key += (i == 0 ? "" : "::") + at->Key()[i];
    EXPECT_EQ(key, c.key) << c.name;
    if (c.err.empty()) {
      // Must come before the two checks that follow, which dereference g. Being an ASSERT it ends
      // the whole test, so later cases are not run.
      ASSERT_TRUE(g) << c.name;
      EXPECT_EQ(g->ComponentGraph().Size(), c.nodes) << c.name;
      EXPECT_EQ(g->Pipelines().size(), c.pipes.size()) << c.name;
    }
    // The registry fills up as factories create components. It has to be empty here, which means
    // cycles must be looked for before the first component is built.
    if (c.name == "cycle through a connector") {
      EXPECT_TRUE(f.made->by_key.empty()) << "a cycle creates no component";
    }
  }
}

// A receiver used by two pipelines of one signal is a single node. Its instance ID has to list
// both pipelines, so that a status it reports can be attributed to each of them.
TEST(Graph, SharedReceiverInstanceNamesEveryPipeline) {
  Fixture f({{P("traces"), Pipe({"r"}, {}, {"e"})}, {P("traces/2"), Pipe({"r"}, {}, {"e"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  // The node ID follows from signal and component alone, which is why the test can compute it
  // without asking the graph.
  int64_t rid = attribute::Receiver("traces", "r").ID();
  std::vector<std::string> pipes;
  g->InstanceIDs().at(rid)->AllPipelineIDs([&](const pipeline::ID& id) {
    pipes.push_back(id.String());
    return true;
  });
  EXPECT_EQ(pipes, (std::vector<std::string>{"traces", "traces/2"}));
  // One outgoing edge leads to each of the two pipelines that use the receiver.
  EXPECT_EQ(g->ComponentGraph().From(rid).size(), 2u);
}

// Pooling off and on: with pooling on, a released batch's records go back to
// the pools at once, so a reader after the release would see them emptied.
class GraphDataFlow : public testing::TestWithParam<bool> {
 protected:
  // As a member of the test object it is set up before the test body and torn down after the
  // body's locals are gone, so the graph and its batches live entirely under one pooling setting.
  tdata::ScopedPooling pooling_{GetParam()};
};

// Follows one batch through a shared receiver into three pipelines and checks who gets a copy, who
// sees the mutation, and that the references are dropped exactly once.
TEST_P(GraphDataFlow, CopiesOwnershipCapabilitiesAndRelease) {
  // logs: r -> m (mutates) -> {e, e2}; logs/2: r -> {e}; logs/3: r -> {e2}.
  // The receiver's fan-out gives logs its own copy; logs/2 and logs/3 share
  // the original, which the first of them to reach an exporter claims.
  Fixture f({{P("logs"), Pipe({"r"}, {"m"}, {"e", "e2"})},
             {P("logs/2"), Pipe({"r"}, {}, {"e"})},
             {P("logs/3"), Pipe({"r"}, {}, {"e2"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  // Components are registered as "component/signal", so the same receiver used for another signal
  // would be a different entry.
  auto* r = f.made->Get<Receiver<tlog::Logs>>("r/logs");
  ASSERT_TRUE(r);
  // The entry of a pipeline reports whether anything in it mutates data. The receiver's fan-out
  // needs this to decide which pipelines get a copy of their own.
  EXPECT_TRUE(g->PipelineEntry<tlog::Logs>(P("logs"))->Capabilities().mutates_data);
  EXPECT_FALSE(g->PipelineEntry<tlog::Logs>(P("logs/2"))->Capabilities().mutates_data);

  using T = consumer::BatchTraits<tlog::Logs>;
  tlog::Logs batch = MakeBatch<tlog::Logs>({1, 2});
  EXPECT_FALSE(r->next->Consume(Context::Background(), batch));
  auto* e = f.made->Get<Exporter<tlog::Logs>>("e/logs");
  auto* e2 = f.made->Get<Exporter<tlog::Logs>>("e2/logs");
  // e and e2 are each one node shared by two pipelines: each saw the mutated
  // copy first (mutating pipelines are served first), then the original.
  const std::vector<std::vector<int>> want = {{1, 2, 7}, {1, 2}};
  // Both exporters serve logs and one further pipeline, so each receives twice: {1, 2, 7} from the
  // copy that m changed and {1, 2} from the untouched batch. The state pointers confirm this, as
  // the first differs from the sent batch and the second is the same object.
  for (auto* exp : {e, e2}) {
    ASSERT_EQ(exp->received, want);
    EXPECT_EQ(exp->was_owned, (std::vector<bool>{true, true}));
    EXPECT_NE(exp->batches[0].GetState(), batch.GetState());
    EXPECT_EQ(exp->batches[1].GetState(), batch.GetState());
  }
  EXPECT_TRUE(batch.IsReadOnly()) << "two pipelines read the original";
  // Both batches were released exactly once: no reference is left to drop.
  EXPECT_MISUSE(T::Unref(e->batches[0]), "Cannot unref freed data");
  // The misuse check expects a further Unref to be rejected. It would not be rejected if a
  // reference were still held, so this catches a leak; a double release would already have failed
  // during Consume.
  EXPECT_MISUSE(T::Unref(batch), "Cannot unref freed data");
}

// Sends one batch through a connector that keeps the signal and one through a connector that
// changes it, then checks items and releases on both sides.
TEST_P(GraphDataFlow, ConnectorsCarryItemsAcrossPipelines) {
  // traces/in: r -> tt; traces/out: tt -> m (mutates) -> e;
  // metrics/in: r -> c2; logs/out: c2 -> e.
  Fixture f({{P("traces/in"), Pipe({"r"}, {}, {"tt"})},
             {P("traces/out"), Pipe({"tt"}, {"m"}, {"e"})},
             {P("metrics/in"), Pipe({"r"}, {}, {"c2"})},
             {P("logs/out"), Pipe({"c2"}, {}, {"e"})}});
  // c2 is used here only for metrics to logs. Its traces pair has no pipeline on either side and
  // asks for nothing.
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  auto* rt = f.made->Get<Receiver<ttrace::Traces>>("r/traces");
  auto* rm = f.made->Get<Receiver<tmetric::Metrics>>("r/metrics");
  ASSERT_TRUE(rt && rm);
  // The connector between two traces pipelines reports the mutation behind it.
  EXPECT_TRUE(rt->next->Capabilities().mutates_data);

  ttrace::Traces traces = MakeBatch<ttrace::Traces>({4, 5});
  EXPECT_FALSE(rt->next->Consume(Context::Background(), traces));
  tmetric::Metrics metrics = MakeBatch<tmetric::Metrics>({8});
  EXPECT_FALSE(rm->next->Consume(Context::Background(), metrics));

  auto* et = f.made->Get<Exporter<ttrace::Traces>>("e/traces");
  auto* el = f.made->Get<Exporter<tlog::Logs>>("e/logs");
  ASSERT_TRUE(et && el);
  // {4, 5} gains marker 7 in m after tt, while {8} enters as metrics and arrives as logs
  // unchanged.
  EXPECT_EQ(et->received, (std::vector<std::vector<int>>{{4, 5, 7}}));
  EXPECT_EQ(el->received, (std::vector<std::vector<int>>{{8}}));
  // The inputs, and the batches the connectors made, were each released once.
  EXPECT_MISUSE(consumer::BatchTraits<ttrace::Traces>::Unref(traces), "Cannot unref freed data");
  EXPECT_MISUSE(consumer::BatchTraits<tmetric::Metrics>::Unref(metrics), "Cannot unref freed data");
  EXPECT_MISUSE(consumer::BatchTraits<ttrace::Traces>::Unref(et->batches[0]), "Cannot unref freed data");
  EXPECT_MISUSE(consumer::BatchTraits<tlog::Logs>::Unref(el->batches[0]), "Cannot unref freed data");
}

// Runs both data flow tests twice, with the suffixes On and Off in the test names in place of the
// default parameter index.
INSTANTIATE_TEST_SUITE_P(Pooling, GraphDataFlow, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// Every edge's counters with telemetry.newPipelineTelemetry on: the items of
// a batch are its spans and the size its encoded size, at every edge, and
// the connector's output is counted once per receiving pipeline.
TEST(Graph, PipelineCountersOnEveryEdge) {
  // Switched on before Build and kept until the end of the test, so both the wiring of the graph
  // and the batch itself run with the gate on.
  ScopedGate gate(metadata::NewPipelineTelemetryGate(), true);
  // traces/in: r -> p -> tt; traces/a: tt -> e; traces/b: tt -> e2.
  Fixture f({{P("traces/in"), Pipe({"r"}, {"p"}, {"tt"})},
             {P("traces/a"), Pipe({"tt"}, {}, {"e"})},
             {P("traces/b"), Pipe({"tt"}, {}, {"e2"})}});
  auto mp = sdk::NewMeterProvider({.views = metadata::DefaultViews(configtelemetry::kLevelDetailed)});
  // The provider has to be in the settings before Build, since that is where the graph receives
  // its telemetry.
  f.set.telemetry.meter_provider = mp;
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  auto* r = f.made->Get<Receiver<ttrace::Traces>>("r/traces");
  ASSERT_TRUE(r);

  ttrace::Traces batch = MakeBatch<ttrace::Traces>({1, 2, 3});
  // Encoded before the batch is sent, because the pipeline takes the batch over and releases it,
  // after which its contents must not be read.
  auto encoded = ttrace::ProtoMarshaler().MarshalTraces(batch);
  ASSERT_TRUE(encoded.ok());
  const int64_t size = static_cast<int64_t>(encoded->size());
  ASSERT_GT(size, 0);
  EXPECT_FALSE(r->next->Consume(Context::Background(), batch));

  // "<instrument> <component id>[ <pipeline>]" -> value of the outcome
  // "success"; the streams of the other outcomes stay at 0.
  std::map<std::string, int64_t> got;
  // Reduces the collected points to one number per instrument, component and, if present,
  // pipeline. Only the success outcome is kept; the others must exist at zero or not at all.
  for (const sdk::Point& p : mp->Collect()) {
    const auto* outcome = p.attributes.Find("tessark.component.outcome");
    ASSERT_NE(outcome, nullptr) << p.name;
    if (std::get<std::string>(*outcome) != "success") {
      EXPECT_EQ(std::get<int64_t>(p.value), 0) << p.name << " " << std::get<std::string>(*outcome);
      continue;
    }
    const auto* id = p.scope_attributes.Find("tessark.component.id");
    ASSERT_NE(id, nullptr) << p.name;
    std::string key = p.name + " " + std::get<std::string>(*id);
    // The pipeline attribute is optional. In the expected set only the connector's output carries
    // it, giving keys such as "tessark.connector.produced.items tt traces/a".
    if (const auto* pid = p.attributes.Find("tessark.pipeline.id")) key += " " + std::get<std::string>(*pid);
    // Adds up instead of assigning, so several points under one key cannot hide each other and
    // double counting would show.
    got[key] += std::get<int64_t>(p.value);
  }
  std::map<std::string, int64_t> want;
  for (const std::string edge :
       {"tessark.receiver.produced r", "tessark.processor.consumed p", "tessark.processor.produced p",
        "tessark.connector.consumed tt", "tessark.connector.produced tt traces/a",
        "tessark.connector.produced tt traces/b", "tessark.exporter.consumed e", "tessark.exporter.consumed e2"}) {
    // The first space ends the instrument name, and the suffix goes in there:
    // "tessark.exporter.consumed e" yields "tessark.exporter.consumed.items e" and
    // "tessark.exporter.consumed.size e".
    const auto space = edge.find(' ');
    want[edge.substr(0, space) + ".items" + edge.substr(space)] = 3;
    want[edge.substr(0, space) + ".size" + edge.substr(space)] = size;
  }
  // Comparing whole maps checks both directions: the eight edges must give their 16 counters, and
  // a counter nobody expects fails the test too.
  EXPECT_EQ(got, want);
}

// A component must not start before the ones it sends to are ready. The test spans two pipelines
// joined by tt to check this beyond a single pipeline.
TEST(Graph, StartOrderIsTheDepthFirstFinishingOrder) {
  Fixture f({{P("traces/a"), Pipe({"r"}, {"p"}, {"tt", "e2"})}, {P("traces/b"), Pipe({"tt", "r2"}, {"m"}, {"e"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(g->StartAll(Context::Background(), NopHost()));
  auto s = Starts(*f.j);
  // tt appears once although it is the exporter of one pipeline and the receiver of the other.
  // Capabilities and fan-out nodes are not components and leave no entry.
  ASSERT_EQ(s.size(), 7u);  // r, r2, p, m, tt, e, e2
  // Downstream first: B's exporter and processor, then the connector, then A's processor; receivers last.
  EXPECT_LT(Pos(s, "e"), Pos(s, "m@traces"));
  EXPECT_LT(Pos(s, "m@traces"), Pos(s, "tt"));
  EXPECT_LT(Pos(s, "tt"), Pos(s, "p@traces"));
  EXPECT_LT(Pos(s, "e2"), Pos(s, "p@traces"));
  EXPECT_GT(Pos(s, "r"), Pos(s, "p@traces"));
  EXPECT_GT(Pos(s, "r2"), Pos(s, "p@traces"));
  // Receivers by descending node ID.
  int64_t r = attribute::Receiver("traces", "r").ID(), r2 = attribute::Receiver("traces", "r2").ID();
  // Which ID is larger is not written into the test, so it only demands that the two comparisons
  // agree: r starts before r2 exactly if its ID is the larger one.
  EXPECT_EQ(Pos(s, "r") < Pos(s, "r2"), r > r2);
}

// Two exporters have no edge between them, which leaves the node ID to decide their order.
TEST(Graph, ReceiversStartByDescendingSignedNodeID) {
  // The order key: receivers after every other node, then by node ID.
  Fixture f({{P("traces"), Pipe({"r"}, {}, {"e", "e2"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err);
  ASSERT_FALSE(g->StartAll(Context::Background(), NopHost()));
  auto s = Starts(*f.j);
  int64_t e = attribute::Exporter("traces", "e").ID(), e2 = attribute::Exporter("traces", "e2").ID();
  // IDs are compared as signed numbers. With e at 5 and e2 at -3, e would start first; compared as
  // unsigned, the negative ID would be the larger and the order would flip. The receiver comes
  // last whatever its ID.
  EXPECT_EQ(s, (e > e2 ? std::vector<std::string>{"e", "e2", "r"} : std::vector<std::string>{"e2", "e", "r"}));
}

// Makes the receiver that starts first fail, then checks the returned error, the reported status,
// the log record and that the start goes no further.
TEST(Graph, FailedStartReportsPermanentErrorAndStops) {
  Fixture f({{P("traces"), Pipe({"r", "r2"}, {"p"}, {"e"})}});
  int64_t r = attribute::Receiver("traces", "r").ID(), r2 = attribute::Receiver("traces", "r2").ID();
  // Receivers start by descending node ID, so the one with the larger ID is the one to fail;
  // failing the other would not show that the start stops there.
  std::string first = r > r2 ? "r" : "r2", second = r > r2 ? "r2" : "r";
  f.j->start_hooks[first] = [](const auto&) { return Error::New("port in use"); };
  std::vector<std::pair<std::string, componentstatus::Status>> seen;
  auto rep = status::NewReporter(
      [&](const componentstatus::InstanceID& id, const componentstatus::Event& ev) {
        seen.emplace_back(id.ComponentID().String(), ev.Status());
      },
      {});
  auto obs = std::make_shared<ObserverCore>();
  // The graph logs through the service logger of the settings.
  f.set.telemetry.logger = Logger(obs);
  auto [g2, err2] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err2);
  Error start = g2->StartAll(Context::Background(), std::make_shared<host::Host>(rep));
  EXPECT_EQ(start.Message(), "failed to start \"" + first + "\" receiver: port in use");
  auto s = Starts(*f.j);
  // The receiver next in line must not have been started after the failure.
  EXPECT_EQ(std::count(s.begin(), s.end(), second), 0);
  // The permanent error has to be the last event, so nothing is reported for other components
  // after the failed one.
  EXPECT_EQ(seen.back(), std::make_pair(first, componentstatus::Status::StatusPermanentError));
  auto logged = obs->WithMessage("Failed to start component");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("type")->AsString(), "Receiver");
  EXPECT_EQ(logged[0].Find("id")->AsString(), first);
}

// A component may report a fatal error from within its own Start, while StartAll is still running.
// The reporter is thus entered from inside the start, and this test would hang if that path waited
// for something StartAll holds.
TEST(Graph, FatalErrorReportedInsideStartDoesNotDeadlock) {
  Fixture f({{P("logs"), Pipe({"r"}, {}, {"e"})}});
  status::FatalErrors fatal;
  auto rep = status::NewReporter(
      [&](const componentstatus::InstanceID&, const componentstatus::Event& ev) {
        if (ev.Status() == componentstatus::Status::StatusFatalError) fatal.Put(ev.Err());
      },
      {});
  f.j->start_hooks["e"] = [](const std::shared_ptr<component::Host>& h) {
    componentstatus::ReportStatus(h.get(), componentstatus::NewFatalErrorEvent(Error::New("disk gone")));
    // Start itself succeeds, so StartAll must return no error; the fatal error travels only
    // through the reporter into fatal.
    return Error();
  };
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err);
  EXPECT_FALSE(g->StartAll(Context::Background(), std::make_shared<host::Host>(rep)));
  auto got = fatal.TryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Message(), "disk gone");
}

// Counterpart of Starts for shutdown entries; 5 is the length of "stop " with its space.
std::vector<std::string> Stops(const Journal& j) {
  std::vector<std::string> out;
  for (const auto& e : j.events)
    if (e.rfind("stop ", 0) == 0) out.push_back(e.substr(5));
  return out;
}

// Shutdown has to go on after a failure: each component is stopped once and reports its own
// outcome, and the errors are returned together.
TEST(Graph, ShutdownAllStopsEveryComponentReportsEachAndJoinsAllErrors) {
  using componentstatus::Status;
  struct Case {
    std::string name;
    // The keys are journal names, so a processor is written with its signal, as in "p@traces".
    std::map<std::string, std::string> failing;  // component → its Shutdown error
    std::string want_error;
  };
  const std::vector<Case> cases = {
      {"all stop cleanly", {}, ""},
      {"one fails", {{"p@traces", "flush failed"}}, "flush failed"},
      // Receivers stop before processors, processors before exporters; the
      // texts are joined in that order.
      {"two fail, both reported and joined",
       {{"e", "socket closed"}, {"r", "listener stuck"}},
       "listener stuck; socket closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({{P("traces"), Pipe({"r", "r2"}, {"p"}, {"e", "e2"})}});
    for (const auto& [comp, text] : c.failing) f.j->shutdown_errors[comp] = Error::New(text);
    std::map<std::string, std::vector<Status>> events;
    std::map<std::string, std::string> event_errors;
    auto rep = status::NewReporter(
        [&](const componentstatus::InstanceID& id, const componentstatus::Event& ev) {
          const std::string comp = id.ComponentID().String();
          events[comp].push_back(ev.Status());
          // Keeps the error text per component, so that one component's failure showing up under
          // another's status would be noticed.
          if (ev.Err()) event_errors[comp] = ev.Err().Message();
        },
        {});
    auto [g, err] = Graph<>::Build(Context::Background(), f.set);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(g->StartAll(Context::Background(), std::make_shared<host::Host>(rep)));
    // Drops the events of the start, leaving only what shutdown reports.
    events.clear();

    Error got = g->ShutdownAll(Context::Background(), rep);
    EXPECT_EQ(got ? got.Message() : "", c.want_error);

    // Every component is shut down exactly once, whatever failed before it.
    std::vector<std::string> stops = Stops(*f.j);
    // Two receivers, one processor and two exporters. With the per-component counts below this
    // rules out extra and repeated stops.
    EXPECT_EQ(stops.size(), 5u);
    for (const std::string comp : {"r", "r2", "p@traces", "e", "e2"})
      EXPECT_EQ(std::count(stops.begin(), stops.end(), comp), 1) << comp;
    EXPECT_LT(Pos(stops, "r"), Pos(stops, "p@traces"));
    EXPECT_LT(Pos(stops, "r2"), Pos(stops, "p@traces"));
    EXPECT_LT(Pos(stops, "p@traces"), Pos(stops, "e"));
    EXPECT_LT(Pos(stops, "p@traces"), Pos(stops, "e2"));

    // Each reports Stopping, then Stopped or a permanent error carrying its
    // own Shutdown error.
    ASSERT_EQ(events.size(), 5u);
    for (const auto& [comp, seen] : events) {
      SCOPED_TRACE(comp);
      // Statuses name the component ID "p" while the journal and the failing map use "p@traces";
      // without this translation the failing processor would be checked as one that stopped
      // cleanly.
      const auto fail = c.failing.find(comp == "p" ? "p@traces" : comp);
      if (fail == c.failing.end()) {
        EXPECT_EQ(seen, (std::vector<Status>{Status::StatusStopping, Status::StatusStopped}));
      } else {
        EXPECT_EQ(seen, (std::vector<Status>{Status::StatusStopping, Status::StatusPermanentError}));
        EXPECT_EQ(event_errors[comp], fail->second);
      }
    }
  }
}

// An empty configuration is valid and builds a graph that starts with no component calls.
TEST(Graph, NoPipelinesStartsNothing) {
  Fixture f({});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err);
  EXPECT_FALSE(g->StartAll(Context::Background(), NopHost()));
  // The host is checked even if there is nothing to start, so a null host is an error for an empty
  // graph as well.
  EXPECT_EQ(g->StartAll(Context::Background(), nullptr).Message(), "host cannot be nil");
  EXPECT_TRUE(f.j->events.empty());
}

}  // namespace
}  // namespace quarnel::service::pipelinegraph

namespace quarnel::service::pipelinegraph {
namespace {

// Checks the page that lists the built pipelines, including the optional header for one selected
// component.
TEST(Graph, PipelinesPage) {
  // traces/a: r -> p -> {tt, e2}; traces/b: {tt, r2} -> m (mutates) -> e.
  Fixture f(
      {{P("traces/b"), Pipe({"tt", "r2"}, {"m", "p"}, {"e"})}, {P("traces/a"), Pipe({"r"}, {"p"}, {"tt", "e2"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();

  zpages::SummaryPipelinesTableData rows;
  // Rows are expected by pipeline name although traces/b is configured first, and receivers and
  // exporters by ID, so {tt, e2} shows as e2, tt. The third value is the mutation flag: true for
  // traces/b because of m, and false for traces/a even though tt leads on to traces/b.
  rows.rows.push_back({"traces/a", "traces", false, {"r"}, {"p"}, {"e2", "tt (connector)"}});
  rows.rows.push_back({"traces/b", "traces", true, {"r2", "tt (connector)"}, {"m", "p"}, {"e"}});
  struct Case {
    std::map<std::string, std::string, std::less<>> query;
    std::string header;  // "" for none
  };
  // A header needs pipeline name, component name and kind together. A processor's header includes
  // its pipeline, as in "processor: traces/b/m", while that of an exporter, which pipelines may
  // share, is just "exporter: e2".
  const std::vector<Case> cases = {
      {{}, ""},
      {{{"zpipelinename", "traces/b"}, {"zcomponentname", "m"}, {"zcomponentkind", "processor"}},
       "processor: traces/b/m"},
      {{{"zpipelinename", "traces/a"}, {"zcomponentname", "e2"}, {"zcomponentkind", "exporter"}}, "exporter: e2"},
      {{{"zpipelinename", "traces/a"}, {"zcomponentname", "e2"}}, ""},  // all three are needed
  };
  for (const Case& c : cases) {
    zpages::PageRequest req{c.query};
    zpages::PageResponse resp;
    g->HandleZPages(req, resp);
    EXPECT_EQ(resp.headers["Content-Type"], "text/html; charset=utf-8");

    std::ostringstream want;
    // The expected page is composed with the same writer functions, so the test fixes which parts
    // appear, in which order and with which data, but not the HTML they produce.
    zpages::WriteHTMLPageHeader(want, {"builtPipelines"});
    zpages::WriteHTMLPipelinesSummaryTable(want, rows);
    if (!c.header.empty())
      zpages::WriteHTMLComponentHeader(want, {.name = c.header, .component_endpoint = "", .link = false});
    zpages::WriteHTMLPageFooter(want);
    EXPECT_EQ(resp.body.str(), want.str()) << c.header;
  }
}

}  // namespace
}  // namespace quarnel::service::pipelinegraph

// Partial receiver update.
namespace quarnel::service::pipelinegraph {
namespace {

using componentstatus::Status;

// A started graph with everything a partial update needs. The reporter's callback captures this
// object, so it has to stay where it was constructed; the graph is declared last and therefore
// destroyed first, while the events and the mutex still exist.
struct Running {
  Fixture f;
  std::shared_ptr<host::Host> h;
  std::shared_ptr<ObserverCore> obs = std::make_shared<ObserverCore>();
  // Guards events in the callback, since a status may be reported from a thread other than the
  // test's.
  std::mutex mu;
  std::vector<std::pair<std::string, Status>> events;  // (component ID, status), after the start
  std::unique_ptr<Graph<>> g;

  explicit Running(pipelines::Config pipes) : f(std::move(pipes)) {
    f.set.telemetry.logger = Logger(obs);
    auto rep = status::NewReporter(
        [this](const componentstatus::InstanceID& id, const componentstatus::Event& ev) {
          std::lock_guard lock(mu);
          events.emplace_back(id.ComponentID().String(), ev.Status());
        },
        {});
    h = std::make_shared<host::Host>(rep);
    // The host carries the current receiver builder, which a successful update replaces; tests
    // compare this pointer to see whether that happened.
    h->receivers = f.set.receiver_builder;
    auto [built, err] = Graph<>::Build(Context::Background(), f.set);
    EXPECT_FALSE(err) << err.Message();
    g = std::move(built);
    EXPECT_FALSE(g->StartAll(Context::Background(), h));
    // From here on events and journal contain only what an update or a shutdown causes, so tests
    // can compare them without the entries of the initial start.
    events.clear();
    f.j->events.clear();
  }

  // Applies new pipelines to the running graph. changed names receivers whose configuration
  // differs; receivers whose pipelines differ are left for the graph to find out. The settings are
  // copied, so f.set keeps the pipelines the graph was built with.
  Error Update(pipelines::Config pipes, std::set<component::ID> changed, builders::ConfigMap cfgs = Configs()) {
    Settings s = f.set;
    s.pipeline_configs = std::move(pipes);
    return g->UpdateReceivers(Context::Background(), changed, std::move(cfgs), Factories(), h, s);
  }
  static builders::ConfigMap Configs() {
    auto cfg = std::make_shared<EmptyConfig>();
    return {{C("r"), cfg}, {C("r2"), cfg}};
  }
  // Creates new factories that still write to the same journal and registry, so rebuilt receivers
  // can be observed just like the first ones.
  builders::FactoryMap<receiver::Factory> Factories() const {
    return {{component::MustNewType("r"), ReceiverFactory("r", f.j, f.made)},
            {component::MustNewType("r2"), ReceiverFactory("r2", f.j, f.made)}};
  }
  // The receiver IDs that feed the pipeline, sorted; connectors marked.
  std::vector<std::string> ReceiversOf(const std::string& pipe) const {
    std::vector<std::string> out;
    // A pipeline's receivers include connectors that feed it, and the "(c)" mark keeps the two
    // apart. An unknown pipeline name makes at() throw.
    for (const auto& [id, n] : g->Pipelines().at(P(pipe)).receivers) {
      out.push_back(n->component_id.String() + (n->Kind() == NodeKind::Connector ? "(c)" : ""));
    }
    // The entries are keyed by node ID, so without sorting the order would not follow the
    // component IDs.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Compares the journal of an update with the smallest set of stops and starts that the change
// calls for. Exporters, processors, connectors and unaffected receivers must not appear in it.
TEST(Graph, UpdateReceiversTouchesExactlyTheAffectedReceivers) {
  struct Case {
    std::string name;
    pipelines::Config before, after;
    std::set<component::ID> changed;
    std::vector<std::string> journal;  // stops, then starts (sorted within each)
    std::map<std::string, std::vector<std::string>> receivers_after;
    std::string log;
  };
  // A receiver is rebuilt if its configuration changed or if its set of pipelines changed: r
  // joining logs/b is stopped and started even with nothing in changed, while r2 runs on. Nodes
  // count per signal, so r in logs, logs/b and traces has two nodes and gives two stops and two
  // starts, not three. Dropped receivers are only stopped and new ones only started.
  const std::vector<Case> cases = {
      {"nothing changed",
       {{P("logs"), Pipe({"r", "r2"}, {"p"}, {"e"})}},
       {{P("logs"), Pipe({"r", "r2"}, {"p"}, {"e"})}},
       {},
       {},
       {{"logs", {"r", "r2"}}},
       "Partial receiver reload: no receiver changes detected"},
      {"configuration of one receiver changed",
       {{P("logs"), Pipe({"r", "r2"}, {"p"}, {"e"})}},
       {{P("logs"), Pipe({"r", "r2"}, {"p"}, {"e"})}},
       {C("r2")},
       {"stop r2", "start r2"},
       {{"logs", {"r", "r2"}}},
       "Partial receiver reload completed successfully"},
      {"receiver joins a further pipeline of its signal",
       {{P("logs"), Pipe({"r"}, {}, {"e"})}, {P("logs/b"), Pipe({"r2"}, {}, {"e2"})}},
       {{P("logs"), Pipe({"r"}, {}, {"e"})}, {P("logs/b"), Pipe({"r2", "r"}, {}, {"e2"})}},
       {},
       {"stop r", "start r"},
       {{"logs", {"r"}}, {"logs/b", {"r", "r2"}}},
       "Partial receiver reload completed successfully"},
      {"one receiver in two signals: both nodes rebuilt once each",
       {{P("logs"), Pipe({"r"}, {}, {"e"})},
        {P("logs/b"), Pipe({"r"}, {}, {"e2"})},
        {P("traces"), Pipe({"r"}, {}, {"e"})}},
       {{P("logs"), Pipe({"r"}, {}, {"e"})},
        {P("logs/b"), Pipe({"r"}, {}, {"e2"})},
        {P("traces"), Pipe({"r"}, {}, {"e"})}},
       {C("r")},
       {"stop r", "stop r", "start r", "start r"},
       {{"logs", {"r"}}, {"logs/b", {"r"}}, {"traces", {"r"}}},
       "Partial receiver reload completed successfully"},
      {"receiver dropped from every pipeline",
       {{P("logs"), Pipe({"r", "r2"}, {}, {"e"})}},
       {{P("logs"), Pipe({"r"}, {}, {"e"})}},
       {},
       {"stop r2"},
       {{"logs", {"r"}}},
       "Partial receiver reload completed successfully"},
      {"new receiver added",
       {{P("logs"), Pipe({"r"}, {}, {"e"})}},
       {{P("logs"), Pipe({"r", "r2"}, {}, {"e"})}},
       {},
       {"start r2"},
       {{"logs", {"r", "r2"}}},
       "Partial receiver reload completed successfully"},
      {"a connector named as changed is left alone",
       {{P("traces/a"), Pipe({"r"}, {}, {"tt"})}, {P("traces/b"), Pipe({"tt"}, {}, {"e"})}},
       {{P("traces/a"), Pipe({"r"}, {}, {"tt"})}, {P("traces/b"), Pipe({"tt"}, {}, {"e"})}},
       {C("tt")},
       {},
       {{"traces/a", {"r"}}, {"traces/b", {"tt(c)"}}},
       "Partial receiver reload: no receiver changes detected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run(c.before);
    auto old_builder = run.h->receivers;
    ASSERT_FALSE(run.Update(c.after, c.changed)) << c.name;
    std::vector<std::string> got = run.f.j->events;
    // Splits the journal at the first start; if an update makes none, this is the end and the
    // check below holds trivially.
    auto first_start = std::find_if(got.begin(), got.end(), [](const auto& e) { return e.rfind("start", 0) == 0; });
    EXPECT_TRUE(std::all_of(first_start, got.end(), [](const auto& e) { return e.rfind("start", 0) == 0; }))
        << "every stop comes before every start";
    // Stops and starts are sorted separately, because the order within each group depends on node
    // IDs. Sorting both ranges in place leaves the dividing position valid.
    std::sort(got.begin(), first_start);
    std::sort(first_start, got.end());
    EXPECT_EQ(got, c.journal);
    for (const auto& [pipe, want] : c.receivers_after) EXPECT_EQ(run.ReceiversOf(pipe), want) << pipe;
    EXPECT_EQ(run.obs->WithMessage(c.log).size(), 1u);
    // Only the receivers touched see status events.
    for (const auto& event : run.events) {
      const std::string& comp = event.first;
      // Cuts "stop r2" down to "r2" to match the event's component ID. An event for a component
      // without a journal entry would mean the update touched something it should have left alone.
      EXPECT_NE(std::find_if(c.journal.begin(), c.journal.end(),
                             [&](const std::string& e) { return e.substr(e.find(' ') + 1) == comp; }),
                c.journal.end())
          << comp << " got a status event";
    }
    // Both sides are booleans: the builder pointer stays the same exactly in the cases where
    // nothing is stopped or started.
    EXPECT_EQ(run.h->receivers == old_builder, c.journal.empty()) << "the builder is replaced only on a change";
  }
}

// Looks closely at one rebuilt receiver: same node ID, new list of pipelines, and data that
// reaches the pipeline it has just joined.
TEST(Graph, UpdatedReceiverFeedsEveryPipelineItNowBelongsTo) {
  Running run({{P("logs"), Pipe({"r"}, {}, {"e"})}, {P("logs/b"), Pipe({"r2"}, {}, {"e2"})}});
  int64_t before = attribute::Receiver("logs", "r").ID();
  // The changed set is empty; r is rebuilt only because logs/b now names it too.
  ASSERT_FALSE(run.Update({{P("logs"), Pipe({"r"}, {}, {"e"})}, {P("logs/b"), Pipe({"r2", "r"}, {}, {"e2"})}}, {}));
  // Same node ID, new instance listing both pipelines, new component.
  ASSERT_TRUE(run.g->ComponentGraph().Has(before));
  const auto& inst = *run.g->InstanceIDs().at(before);
  std::vector<std::string> pipes;
  inst.AllPipelineIDs([&](const pipeline::ID& id) {
    pipes.push_back(id.String());
    return true;
  });
  std::sort(pipes.begin(), pipes.end());
  EXPECT_EQ(pipes, (std::vector<std::string>{"logs", "logs/b"}));

  auto* r = run.f.made->Get<Receiver<tlog::Logs>>("r/logs");
  ASSERT_TRUE(r);
  // The first instance of r was wired to logs alone, so {5} arriving at both e and e2 shows that
  // the new instance has the new wiring.
  ASSERT_FALSE(r->next->Consume(Context::Background(), MakeBatch<tlog::Logs>({5})));
  EXPECT_EQ(run.f.made->Get<Exporter<tlog::Logs>>("e/logs")->received, (std::vector<std::vector<int>>{{5}}));
  EXPECT_EQ(run.f.made->Get<Exporter<tlog::Logs>>("e2/logs")->received, (std::vector<std::vector<int>>{{5}}));
  // The rebuilt receiver started with its new status identity.
  std::vector<std::pair<std::string, Status>> want = {{"r", Status::StatusStopping},
                                                      {"r", Status::StatusStopped},
                                                      {"r", Status::StatusStarting},
                                                      {"r", Status::StatusOK}};
  // r2 already fed logs/b and gets no event, although a new receiver joined its pipeline.
  EXPECT_EQ(run.events, want);
}

// Makes each stage of an update fail in turn. The events show how far it came, since all stops
// precede building and building precedes the start.
TEST(Graph, UpdateReceiversFailures) {
  struct Case {
    std::string name;
    // Left empty in cases that need no preparation and therefore tested before the call, as
    // calling an empty std::function throws.
    std::function<void(Running&)> arrange;
    pipelines::Config after;
    builders::ConfigMap cfgs;
    bool no_host;
    std::string err;
    std::vector<std::pair<std::string, Status>> events;
  };
  auto cfg = std::make_shared<EmptyConfig>();
  const pipelines::Config base = {{P("logs"), Pipe({"r", "r2"}, {}, {"e"})}};
  // r2 is the only receiver named as changed. Without a host nothing is touched; if stopping fails
  // there is no attempt to build; if building fails r2 is already stopped, so its last status is
  // Stopped; if starting fails the last status is a permanent error. r shows up in none of the
  // event lists.
  const std::vector<Case> cases = {
      {"no host", {}, base, Running::Configs(), true, "host cannot be nil", {}},
      {"stopping fails",
       [](Running& run) { run.f.j->shutdown_errors["r2"] = Error::New("stuck"); },
       base,
       Running::Configs(),
       false,
       "failed to shutdown receiver \"r2\": stuck",
       {{"r2", Status::StatusStopping}, {"r2", Status::StatusPermanentError}}},
      {"building fails",
       {},
       base,
       {{C("r"), cfg}},
       false,
       "failed to build receiver \"r2\": failed to create \"r2\" receiver for data type \"logs\": "
       "receiver \"r2\" is not configured",
       {{"r2", Status::StatusStopping}, {"r2", Status::StatusStopped}}},
      {"starting fails",
       [](Running& run) { run.f.j->start_hooks["r2"] = [](const auto&) { return Error::New("port in use"); }; },
       base,
       Running::Configs(),
       false,
       "failed to start receiver \"r2\": port in use",
       {{"r2", Status::StatusStopping},
        {"r2", Status::StatusStopped},
        {"r2", Status::StatusStarting},
        {"r2", Status::StatusPermanentError}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running run(base);
    if (c.arrange) c.arrange(run);
    // Taken away only after the graph has started with a valid host, so the null reaches just the
    // update.
    if (c.no_host) run.h = nullptr;
    Error err = run.Update(c.after, {C("r2")}, c.cfgs);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(run.events, c.events);
    if (c.name == "starting fails") {
      auto logged = run.obs->WithMessage("Failed to start receiver during partial reload");
      ASSERT_EQ(logged.size(), 1u);
      EXPECT_EQ(logged[0].Find("id")->AsString(), "r2");
      EXPECT_EQ(logged[0].Find("error")->AsString(), "port in use");
    }
    // The fallback shuts the whole graph down; a receiver node left without
    // a component (failed build) has nothing to stop and is skipped.
    run.f.j->events.clear();
    // Removes the arranged stop error, otherwise the shutdown below would fail for that reason and
    // tell nothing about the state the update left behind.
    run.f.j->shutdown_errors.clear();
    EXPECT_FALSE(run.g->ShutdownAll(Context::Background(), status::NewNopReporter()));
    // The exporter was not part of the failed update and must still be running, so the shutdown
    // stops it once.
    EXPECT_EQ(std::count(run.f.j->events.begin(), run.f.j->events.end(), "stop e"), 1);
  }
}

// A receiver with a task of its own that sends one-item batches until shut
// down, counting the batches the pipeline accepted.
class FeedingReceiver final : public component::Component {
 public:
  FeedingReceiver(consumer::ConsumerPtr<tlog::Logs> next, int tag, std::shared_ptr<std::atomic<int64_t>> accepted)
      : next_(std::move(next)), tag_(tag), accepted_(std::move(accepted)) {}
  // Returns as soon as the thread is launched; batches flow from then on without the test doing
  // anything.
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override {
    task_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto b = MakeBatch<tlog::Logs>({tag_});
        Error err = next_->Consume(Context::Background(), b);
        // A batch the pipeline has taken over is released by the pipeline. If it was not taken
        // over, the reference is still the sender's and has to be dropped here, or each such batch
        // would leak.
        if (!consumer::BatchTraits<tlog::Logs>::IsPipelineOwned(b)) consumer::BatchTraits<tlog::Logs>::Unref(b);
        // Counted after Consume has returned without error, so the number covers only batches the
        // pipeline has acknowledged. The thread may be between delivery and counting at any
        // moment, so totals match only once it has ended.
        if (!err) accepted_->fetch_add(1);
        std::this_thread::yield();
      }
    });
    return {};
  }
  Error Shutdown(const Context&) override {
    // Assigning an empty jthread requests a stop and joins the running thread. When Shutdown
    // returns, the last Consume has finished and its batch is counted, and next_ is no longer
    // used.
    task_ = {};
    return {};
  }

 private:
  consumer::ConsumerPtr<tlog::Logs> next_;
  int tag_;
  std::shared_ptr<std::atomic<int64_t>> accepted_;
  // Declared last and so destroyed first: the thread is joined before the consumer and the counter
  // it uses go away.
  std::jthread task_;
};

class CountingExporter final : public exporter::Exporter<tlog::Logs> {
 public:
  Error Start(const Context&, const std::shared_ptr<component::Host>&) override { return {}; }
  Error Shutdown(const Context&) override { return {}; }
  consumer::Capabilities Capabilities() const override { return {}; }
  Error Consume(const Context&, tlog::Logs b) override {
    // The threads of r and r2 deliver at the same time, so the counts need the lock.
    std::lock_guard lock(mu);
    for (int v : Items(b)) ++by_tag[v];
    return {};
  }
  std::mutex mu;
  std::map<int, int64_t> by_tag;
};

// Replaces r2 repeatedly while both receivers send, and compares what the pipeline accepted with
// what reached the exporter.
TEST(Graph, UpdateReceiversLosesNothingAcceptedWhileDataFlows) {
  // One counter per tag lives outside the receivers. Each new instance of r2 continues the count
  // of the one before, so the total spans all swaps.
  auto accepted = std::make_shared<std::map<int, std::shared_ptr<std::atomic<int64_t>>>>();
  for (int tag : {1, 2}) (*accepted)[tag] = std::make_shared<std::atomic<int64_t>>(0);
  auto sink = std::make_shared<CountingExporter>();
  auto rfactory = [&](const std::string& type, int tag) {
    return receiver::NewFactory(
        component::MustNewType(type), Cfg(),
        {.logs = {
             [accepted, tag](const Context&, const component::CreateSettings&, component::ConfigPtr,
                             consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<component::Component>> {
               return std::shared_ptr<component::Component>(
                   std::make_shared<FeedingReceiver>(next, tag, accepted->at(tag)));
             },
             component::StabilityLevel::Beta}});
  };
  builders::FactoryMap<receiver::Factory> rf = {{component::MustNewType("r"), rfactory("r", 1)},
                                                {component::MustNewType("r2"), rfactory("r2", 2)}};
  Fixture f({{P("logs"), Pipe({"r", "r2"}, {"p"}, {"sink"})}});
  f.set.receiver_builder = builders::NewReceiver(Running::Configs(), rf);
  // The fixture's builder does not know sink, so it has to be replaced before Build. Processor p
  // still comes from the fixture.
  f.set.exporter_builder = builders::NewExporter(
      {{C("sink"), std::make_shared<EmptyConfig>()}},
      {{component::MustNewType("sink"),
        exporter::NewFactory(component::MustNewType("sink"), Cfg(),
                             {.logs = {[sink](const Context&, const component::CreateSettings&, component::ConfigPtr)
                                           -> Result<std::shared_ptr<exporter::Exporter<tlog::Logs>>> {
                                         // Hands out the very object the test holds, which lets it
                                         // read the counts after shutdown.
                                         return std::shared_ptr<exporter::Exporter<tlog::Logs>>(sink);
                                       },
                                       component::StabilityLevel::Beta}})}});
  auto h = std::make_shared<host::Host>(status::NewNopReporter());
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(g->StartAll(Context::Background(), h));

  // Waits until 50 more batches with this tag are accepted, counted from the moment of the call.
  // This proves that the receiver is sending now, which an earlier total could not.
  auto wait_for_more = [&](int tag) {
    int64_t from = accepted->at(tag)->load();
    while (accepted->at(tag)->load() < from + 50) std::this_thread::yield();
  };
  wait_for_more(1);
  wait_for_more(2);
  for (int round = 0; round < 5; ++round) {
    Settings s = f.set;
    // Only r2 is named as changed and the pipelines are the same, so r must keep its thread and
    // consumer through all five rounds.
    ASSERT_FALSE(g->UpdateReceivers(Context::Background(), {C("r2")}, Running::Configs(), rf, h, s));
    wait_for_more(2);  // the new r2 delivers
  }
  wait_for_more(1);  // r ran on through every swap
  // Has to come before the comparison: it joins the sending threads, after which neither the
  // counters nor the sink change.
  ASSERT_FALSE(g->ShutdownAll(Context::Background(), status::NewNopReporter()));
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->by_tag[1], accepted->at(1)->load());
  // This total covers six instances of r2, the first and five replacements. Fewer at the sink
  // would mean an accepted batch was lost in a swap, more would mean one was delivered without
  // being acknowledged.
  EXPECT_EQ(sink->by_tag[2], accepted->at(2)->load());
}

// tt stands in an exporter position of traces/a but is a connector, so it must not be listed,
// while e is shared by two traces pipelines and must be listed once.
TEST(Graph, GetExportersListsExportersBySignalWithoutConnectors) {
  Fixture f({{P("traces/a"), Pipe({"r"}, {}, {"tt", "e"})},
             {P("traces/b"), Pipe({"tt"}, {}, {"e", "e2"})},
             {P("logs"), Pipe({"r"}, {}, {"e"})}});
  auto [g, err] = Graph<>::Build(Context::Background(), f.set);
  ASSERT_FALSE(err) << err.Message();
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [sig, exps] : g->GetExporters()) {
    // Creates the entry even for a signal without exporters, so metrics and profiles are compared
    // as present but empty.
    auto& ids = got[sig];
    for (const auto& [id, comp] : exps) {
      ids.push_back(id.String());
      // The listed component must be the very instance the factory created for this signal: e
      // under traces and e under logs are two objects.
      EXPECT_EQ(comp, f.made->by_key.at(id.String() + "/" + sig)) << id.String();
    }
  }
  std::map<std::string, std::vector<std::string>> want = {
      {"traces", {"e", "e2"}}, {"metrics", {}}, {"logs", {"e"}}, {"profiles", {}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quarnel::service::pipelinegraph
