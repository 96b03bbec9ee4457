/*
 * Runs the router against three recording sinks and checks which sink got which entry, with which
 * labels, and what was logged. RouterRig builds the operator from YAML and keeps the first error
 * of decoding, building or wiring in one field, so a test can assert on any of these stages alike.
 * Most checks share kRoutes, whose two expressions overlap on purpose to make route order matter.
 * Sinks keep what they received, so later steps of a test see earlier entries too.
 */
#include "lumbra/operator/transformer/router/router.h"

#include <algorithm>

#include "lumbra/operator/transformer/rig_test.h"

namespace quarnel::transformer::router {
namespace {

using helper::testing::Sink;
using testing::Make;

// Unlike the shared Rig, this one adds no output line to the YAML, because the outputs are named
// inside the routes. After a failed decode or build op stays null, so tests must check build
// before using it.
struct RouterRig {
  helper::testing::Observed obs;
  operators::OperatorPtr op;
  std::shared_ptr<Sink> a = Sink::Make("a");
  std::shared_ptr<Sink> b = Sink::Make("b");
  std::shared_ptr<Sink> c = Sink::Make("c");
  Error build;

  explicit RouterRig(const std::string& yaml) {
    Register();
    operators::Config cfg;
    // The assignment inside the condition stores the error and tests it in one step.
    if ((build = cfg.UnmarshalYAML(yaml))) return;
    auto built = cfg.Build(obs.Settings());
    if (!built.ok()) {
      build = built.error();
      return;
    }
    op = std::move(built).value();
    // All three sinks are offered each time; the router picks those its routes name by ID.
    build = op->SetOutputs({a, b, c});
  }
  static std::vector<std::string> Of(Sink& s) {
    std::vector<std::string> out;
    for (auto& e : s.received) out.push_back(testing::Rig::Show(*e));
    return out;
  }
};

// A body such as "error 1" meets both expressions and goes to the first route, while "event" meets
// only the second. "other" meets neither and falls to c.
const char* kRoutes = R"(type: router
routes:
  - expr: 'body startsWith "err"'
    output: [a, b]
    attributes: {route: errors}
  - expr: 'body startsWith "e"'
    output: [b]
    attributes: {route: e}
default: [c]
)";

TEST(RouterTest, FirstMatchingRouteWins) {
  RouterRig r(kRoutes);
  ASSERT_FALSE(r.build) << r.build.Message();
  // b is listed twice because two routes name it, and the default's c comes last.
  EXPECT_EQ(r.op->GetOutputIDs(), (std::vector<std::string>{"a", "b", "b", "c"}));
  EXPECT_EQ(r.op->Outputs().size(), 4u);
  for (const char* body : {"error 1", "event", "other"}) EXPECT_FALSE(r.op->Process(Context::Background(), Make(body)));
  // Outputs before the last get a copy (both maps present).
  EXPECT_EQ(RouterRig::Of(*r.a),
            std::vector<std::string>{R"(body="error 1" attributes={"route":"errors"} resource={})"});
  // b is the last output of the first route and so gets the original entry, which has no resource
  // to show. The "event" entry follows in the order it was processed.
  EXPECT_EQ(RouterRig::Of(*r.b), (std::vector<std::string>{R"(body="error 1" attributes={"route":"errors"})",
                                                           R"(body="event" attributes={"route":"e"})"}));
  EXPECT_EQ(RouterRig::Of(*r.c), std::vector<std::string>{R"(body="other")"});
  // Each output got an entry of its own.
  EXPECT_NE(r.a->received[0].get(), r.b->received[0].get());
}

TEST(RouterTest, BatchesPerRoute) {
  RouterRig r(kRoutes);
  ASSERT_FALSE(r.build);
  std::vector<entry::EntryPtr> batch;
  for (const char* body : {"e1", "x1", "err1", "e2", "x2"}) batch.push_back(Make(body));
  // A null entry in a batch is skipped with one warning, while the five real ones are still
  // delivered.
  batch.push_back(nullptr);
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(batch)));
  EXPECT_EQ(r.a->batches, std::vector<size_t>{1});
  // b serves two routes: one list per route (order between routes not fixed).
  std::vector<size_t> b_batches = r.b->batches;
  // Sorted so that the check holds whichever route is served first: "err1" comes alone, "e1" and
  // "e2" come together.
  std::sort(b_batches.begin(), b_batches.end());
  EXPECT_EQ(b_batches, (std::vector<size_t>{1, 2}));
  auto got_b = RouterRig::Of(*r.b);
  std::sort(got_b.begin(), got_b.end());
  EXPECT_EQ(got_b,
            (std::vector<std::string>{R"(body="e1" attributes={"route":"e"})", R"(body="e2" attributes={"route":"e"})",
                                      R"(body="err1" attributes={"route":"errors"})"}));
  EXPECT_EQ(RouterRig::Of(*r.c), (std::vector<std::string>{R"(body="x1")", R"(body="x2")"}));
  EXPECT_EQ(r.c->batches, std::vector<size_t>{2});
  EXPECT_EQ(r.obs.core->WithMessage("got a nil entry, this should not happen and is potentially a bug").size(), 1u);

  // A failing output does not fail the batch: the call still reports success, and the error shows
  // only in the log. The logged size is 1 although the list was already handed over when the error
  // came back.
  r.c->fail = Error::New("down");
  std::vector<entry::EntryPtr> more;
  more.push_back(Make("x3"));
  EXPECT_FALSE(r.op->ProcessBatch(Context::Background(), std::move(more)));
  auto logged = r.obs.core->WithMessage("Failed to process batch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("batch_size")->AsInt(), 1);
}

TEST(RouterTest, FailuresAndEmptyRouter) {
  // A route whose expression fails is passed over with a warning.
  RouterRig r(R"(type: router
routes:
  - expr: 'body.n > 1'
    output: [a]
  - expr: 'true'
    output: [b]
)");
  ASSERT_FALSE(r.build);
  // Comparing a text with 1 compiles but fails when evaluated, so the entry moves on to the second
  // route and reaches b.
  EXPECT_FALSE(r.op->Process(Context::Background(), Make(entry::Map{{"n", "text"}})));
  EXPECT_EQ(r.b->received.size(), 1u);
  EXPECT_EQ(r.obs.core->WithMessage("Running expression returned an error").size(), 1u);

  // A failing label drops the entry and does not fall through to default.
  RouterRig label(R"(type: router
routes:
  - expr: 'true'
    output: [a]
    attributes: {x: 'EXPR(body.n + 1)'}
default: [c]
)");
  ASSERT_FALSE(label.build);
  // Here the expression matches and the label fails, as 1 can't be added to a text. Process
  // returns that error, unlike the failed expression above, which counts as no match.
  EXPECT_TRUE(label.op->Process(Context::Background(), Make(entry::Map{{"n", "t"}})));
  EXPECT_TRUE(label.a->received.empty());
  EXPECT_TRUE(label.c->received.empty());
  EXPECT_EQ(label.obs.core->WithMessage("Failed to label entry").size(), 1u);

  // With neither routes nor a default the router still builds, and it drops entries without an
  // error. A null entry is refused before routes are looked at.
  RouterRig none("type: router");
  ASSERT_FALSE(none.build);
  EXPECT_TRUE(none.op->Outputs().empty());
  none.op->SetOutputIDs({"a"});
  EXPECT_TRUE(none.op->GetOutputIDs().empty());
  EXPECT_FALSE(none.op->Process(Context::Background(), Make("x")));
  EXPECT_EQ(none.op->Process(Context::Background(), nullptr).Message(),
            "got a nil entry, this should not happen and is potentially a bug");

  // These three fail at different stages: wiring the outputs, compiling the expression, and
  // building the labels. The last one needs a valid expression, since that is compiled first.
  RouterRig missing("type: router\nroutes:\n  - expr: 'true'\n    output: [zz]\n");
  EXPECT_EQ(missing.build.Message(), "failed to set outputs on route: operator zz does not exist");
  RouterRig bad("type: router\nroutes:\n  - expr: 'body +'\n");
  EXPECT_TRUE(bad.build.Message().starts_with("failed to compile expression 'body +': ")) << bad.build.Message();
  RouterRig attr("type: router\nroutes:\n  - expr: 'true'\n    attributes: {x: 'EXPR(+)'}\n");
  EXPECT_TRUE(attr.build.Message().starts_with("failed to build attributer for route 'true': "))
      << attr.build.Message();
}

}  // namespace
}  // namespace quarnel::transformer::router
