/*
 * Tests the building, running and rendering of pipelines with small fake operators. TestBuilder
 * picks one of three operators by the prefix of its type, and Recorded adds event logging and an
 * optional start failure to each. Builders turns a brace list into owned builders, Build makes the
 * pipeline, and the tests compare ids, error texts or recorded events. The log goes through the
 * global g_events, which a test must point at its own vector before starting a pipeline and clear
 * before that vector dies.
 */
#include "lumbra/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "lumbra/operator/helper/fakes_test.h"
#include "lumbra/operator/helper/transformer.h"

namespace quarnel::lumbra::pipeline {
namespace {

using helper::testing::MemoryPersister;
using helper::testing::Sink;

// Null means that nothing is recorded, as in the tests that never start a pipeline.
std::vector<std::string>* g_events = nullptr;  // start/stop order of the current test

// Wraps a helper base class so that Input, Pass and Out share the same Start and Stop. Names from
// the base need "this->" because the base depends on the template parameter.
template <typename Base>
class Recorded : public Base {
 public:
  Error Start(operators::Persister* p) override {
    // Recorded before the failure check, so an operator that refuses to start still shows up in
    // the events.
    if (g_events) g_events->push_back("start " + this->ID());
    if (!start_error.empty()) return Error::New(start_error);
    // Leaves a trace in the store, from which the test can see that the persister was scoped to
    // the operator's id.
    if (p != nullptr) (void)p->Set(Context::Background(), "k", "v");  // the memory store cannot fail
    return {};
  }
  Error Stop() override {
    if (g_events) g_events->push_back("stop " + this->ID());
    return {};
  }
  std::string start_error;
};

class Input final : public Recorded<helper::InputOperator> {};

// Hands entries on unchanged, so it can stand in the middle of a chain and both receive and write.
class Pass final : public Recorded<helper::TransformerOperator> {
 public:
  Error Process(const Context& ctx, entry::EntryPtr e) override { return Write(ctx, std::move(e)); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> es) override {
    return WriteBatch(ctx, std::move(es));
  }
};

class Out final : public Recorded<helper::OutputOperator> {
 public:
  Error Process(const Context&, entry::EntryPtr) override { return {}; }
  Error ProcessBatch(const Context&, std::vector<entry::EntryPtr>) override { return {}; }
};

// A configuration of one of the three kinds above.
class TestBuilder final : public operators::Builder {
 public:
  // Not explicit, so that {"in", "a", {"c"}} in a case table converts to a builder. An empty id
  // means that none was configured.
  TestBuilder(std::string type, std::string id = "", std::vector<std::string> output = {}, std::string start_error = "")
      : type_(std::move(type)), id_(std::move(id)), output_(std::move(output)), start_error_(std::move(start_error)) {}

  Result<OperatorPtr> Build(const component::TelemetrySettings& settings) const override {
    // The prefix chooses the kind: "in" cannot process entries, "out" cannot output them, and
    // other types such as "parse" do both. The "out" branch uses neither output_ nor start_error_.
    if (type_.starts_with("in")) {
      auto op = std::make_shared<Input>();
      auto cfg = helper::NewInputConfig(id_, type_);
      cfg.output = output_;
      if (Error err = op->Init(cfg, settings)) return err;
      op->start_error = start_error_;
      return OperatorPtr(op);
    }
    if (type_.starts_with("out")) {
      auto op = std::make_shared<Out>();
      if (Error err = op->Init(helper::NewOutputConfig(id_, type_), settings)) return err;
      return OperatorPtr(op);
    }
    auto op = std::make_shared<Pass>();
    auto cfg = helper::NewTransformerConfig(id_, type_);
    cfg.output = output_;
    if (Error err = op->Init(cfg, settings)) return err;
    op->start_error = start_error_;
    return OperatorPtr(op);
  }
  // Falling back to the type is what marks a builder as unnamed for DeduplicateIDs, which compares
  // ID() with Type().
  std::string ID() const override { return id_.empty() ? type_ : id_; }
  void SetID(std::string id) override { id_ = std::move(id); }
  std::string Type() const override { return type_; }
  Error UnmarshalConfig(const cfgmap::Conf&) override { return Error::New("not decoded in this test"); }
  Error MarshalConfig(cfgmap::Conf&) const override { return {}; }
  operators::BuilderPtr Clone() const override { return std::make_unique<TestBuilder>(*this); }

 private:
  std::string type_, id_;
  std::vector<std::string> output_;
  std::string start_error_;
};

// Takes plain TestBuilder values because a brace list copies its elements, which a list of
// unique_ptr could not do.
std::vector<BuilderPtr> Builders(std::vector<TestBuilder> list) {
  std::vector<BuilderPtr> out;
  for (auto& b : list) out.push_back(std::make_unique<TestBuilder>(std::move(b)));
  return out;
}

std::vector<std::string> Ids(const DirectedPipeline& p) {
  std::vector<std::string> out;
  for (const auto& op : p.Operators()) out.push_back(op->ID());
  return out;
}

TEST(PipelineTest, DeduplicateIDs) {
  auto b = Builders({{"json_parser"}, {"json_parser"}, {"other", "json_parser1"}, {"json_parser"}});
  DeduplicateIDs(b);
  std::vector<std::string> ids;
  for (const auto& x : b) ids.push_back(x->ID());
  // The second builder skips suffix 1, held by the explicit id further on, and takes 2; the
  // counter then stands at 3 for the last one.
  EXPECT_EQ(ids, (std::vector<std::string>{"json_parser", "json_parser2", "json_parser1", "json_parser3"}));
}

// The default output is expected only where the last operator can output and has no outputs of its
// own, so the list ending in "out" does without "emitter".
TEST(PipelineTest, DefaultOutput) {
  auto emitter = Sink::Make("emitter");
  struct Case {
    const char* name;
    std::vector<TestBuilder> list;
    std::vector<std::string> want;
  } cases[] = {
      {"input gets the default output", {{"in"}}, {"in", "emitter"}},
      {"chained to the next", {{"in"}, {"parse"}}, {"in", "parse", "emitter"}},
      {"last is an output", {{"in"}, {"out"}}, {"in", "out"}},
      {"explicit output kept", {{"in", "", {"p2"}}, {"parse", "p2"}}, {"in", "p2", "emitter"}},
  };
  for (auto& c : cases) {
    // All cases share one emitter, while c.list is copied into fresh builders each time.
    Config cfg{.default_output = emitter, .operators = Builders(c.list)};
    auto p = Build(cfg, {});
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(Ids(*p.value()), c.want) << c.name;
  }
}

// Each list breaks one rule of the build. The unknown output and the output that cannot process
// are refused while ids are resolved, hence the single "operator_id" detail; the doubled
// connection is found later, when edges are set, and names both ends. The two "out" operators keep
// the id "x" because DeduplicateIDs leaves ids alone that differ from the type.
TEST(PipelineTest, BuildErrors) {
  struct Case {
    std::vector<TestBuilder> list;
    const char* want;
  } cases[] = {
      {{{"in", "", {"nope"}}}, "operator 'nope' does not exist: {\"operator_id\":\"in\"}"},
      {{{"in", "a", {"c"}}, {"in", "b", {"a"}}, {"parse", "c"}},
       "operator 'a' can not process entries: {\"operator_id\":\"b\"}"},
      {{{"out", "x"}, {"out", "x"}}, "operator with id 'x' already exists in pipeline"},
      {{{"parse", "a", {"b"}}, {"parse", "b", {"a"}}},
       "pipeline has a circular dependency: {\"cycles\":\"(a -\\u003e b -\\u003e a)\"}"},
      {{{"parse", "a", {"b", "b"}}, {"out", "b"}},
       "operators cannot be connected, because a connection already exists: "
       "{\"input_operator\":\"a\",\"output_operator\":\"b\"}"},
  };
  for (auto& c : cases) {
    Config cfg{.default_output = nullptr, .operators = Builders(c.list)};
    auto p = Build(cfg, {});
    ASSERT_FALSE(p.ok()) << c.want;
    std::string got = p.error().Message();
    if (std::string(c.want).starts_with("pipeline has")) {
      // Either member of the cycle may come first; ">" is escaped in the text.
      EXPECT_TRUE(got == c.want ||
                  got == "pipeline has a circular dependency: {\"cycles\":\"(b -\\u003e a -\\u003e b)\"}")
          << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // A missing list and an empty list are different errors, which is why the field is optional.
  Config none{.default_output = nullptr, .operators = std::nullopt};
  EXPECT_EQ(Build(none, {}).error().Message(), "operators must be specified");
  Config empty{.default_output = nullptr, .operators = std::vector<BuilderPtr>{}};
  EXPECT_EQ(Build(empty, {}).error().Message(), "empty pipeline not allowed");
}

TEST(PipelineTest, StartAndStopOrder) {
  std::vector<std::string> events;
  g_events = &events;
  Config cfg{.default_output = nullptr, .operators = Builders({{"in"}, {"parse"}, {"out"}})};
  auto p = Build(cfg, {});
  ASSERT_TRUE(p.ok());
  MemoryPersister store;
  ASSERT_TRUE(p.value()->Start(&store).ok());
  EXPECT_EQ(p.value()->Start(&store).Message(), "pipeline already started");
  ASSERT_TRUE(p.value()->Stop().ok());
  EXPECT_EQ(p.value()->Stop().Message(), "pipeline already stopped");
  EXPECT_EQ(events,
            (std::vector<std::string>{"start out", "start parse", "start in", "stop in", "stop parse", "stop out"}));
  // The key "k" written by each operator lands under its own id, so the two writes do not
  // overwrite each other.
  EXPECT_EQ(store.data.count("parse.k"), 1u);
  EXPECT_EQ(store.data.count("in.k"), 1u);

  events.clear();
  // "parse" fails after "out" has started. "in" comes last in the start order and so must not
  // appear in the events.
  Config failing{.default_output = nullptr, .operators = Builders({{"in"}, {"parse", "", {}, "boom"}, {"out"}})};
  auto q = Build(failing, {});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q.value()->Start(&store).Message(), "boom");
  EXPECT_EQ(events, (std::vector<std::string>{"start out", "start parse"}));
  // Must happen before the local vector goes out of scope, or the global would dangle.
  g_events = nullptr;

  // Rendering reads just the graph, so it works on a pipeline whose start failed.
  auto dot = q.value()->Render();
  ASSERT_TRUE(dot.ok());
  EXPECT_TRUE(dot.value().starts_with("digraph G {"));
  EXPECT_NE(dot.value().find("\"in\" -> \"parse\""), std::string::npos);
}

TEST(PipelineTest, NodeIDs) {
  // Both hashes are above the largest int64_t, so the expected ids are negative and the cast is
  // covered as well.
  EXPECT_EQ(CreateNodeID(""), static_cast<int64_t>(0xcbf29ce484222325ULL));
  EXPECT_EQ(CreateNodeID("a"), static_cast<int64_t>(0xaf63dc4c8601ec8cULL));
}

}  // namespace
}  // namespace quarnel::lumbra::pipeline
