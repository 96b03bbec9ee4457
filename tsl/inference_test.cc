/*
 * Runs the inferrer against small hand-built candidate tables and checks the chosen name or the
 * exact error text. Candidates turns each table of functions, enum symbols and lower contexts into
 * the callbacks the inferrer calls. The tests leave the priority table empty, so the default order
 * decides. An observing logger lets the first test check debug messages too.
 */
#include "tsl/inference.h"

#include <gtest/gtest.h>

#include <set>

namespace quarnel::tsl {
namespace {

// Contexts for the tests: each knows a set of functions and enum symbols
// and names its lower contexts.
struct Ctx {
  // std::less<> lets the callbacks look up a string_view without building a string.
  std::set<std::string, std::less<>> functions;
  std::set<std::string, std::less<>> enums;
  std::vector<std::string> lower;
};

std::shared_ptr<const InferenceCandidates> Candidates(const std::map<std::string, Ctx>& ctxs) {
  auto out = std::make_shared<InferenceCandidates>();
  for (const auto& [name, c] : ctxs) {
    auto cand = std::make_shared<InferenceCandidate>();
    // Each callback captures its own copy, since ctxs may be a temporary that is gone by the time
    // the inferrer calls it.
    cand->has_function_name = [f = c.functions](std::string_view n) { return f.count(n) != 0; };
    cand->has_enum_symbol = [e = c.enums](std::string_view n) { return e.count(n) != 0; };
    cand->get_lower_contexts = [l = c.lower](std::string_view) { return l; };
    (*out)[name] = std::move(cand);
  }
  return out;
}

TEST(ContextInference, ChoosesByPriorityAndSupport) {
  auto cands = Candidates({
      {"log", {{"set", "IsMatch"}, {"SEVERITY_NUMBER_INFO"}, {}}},
      {"resource", {{"set"}, {}, {"span", "log"}}},
      {"span", {{"set", "IsRootSpan"}, {}, {}}},
      {"scope", {{"set"}, {}, {}}},
  });
  auto core = std::make_shared<ObserverCore>(Level::Debug);
  ContextInferrer inf(Logger(core), cands);
  struct Case {
    std::vector<std::string> statements;
    std::vector<std::string> conditions;
    std::string want;  // the name, or "error: <text>"
  };
  // In the second case only resource is named and it lacks IsRootSpan; its lower contexts sort to
  // log (0), then span (5), and span is the first that knows the function. When no lower context
  // fits, the error is still the one about resource.
  const std::vector<Case> cases = {
      {{R"(set(log.attributes["a"], resource.attributes["b"]))"}, {}, "log"},
      {{}, {R"(resource.attributes["a"] == "x" and IsRootSpan())"}, "span"},
      {{}, {R"(resource.attributes["a"] == "x" and IsMatch("a", "b"))"}, "log"},
      {{},
       {R"(resource.attributes["a"] == "x" and Nowhere())"},
       "error: inferred context \"resource\" does not support the function \"Nowhere\""},
      {{},
       {R"(scope.name == SEVERITY_NUMBER_INFO)"},
       "error: inferred context \"scope\" does not support the enum symbol \"SEVERITY_NUMBER_INFO\""},
      {{}, {R"(attributes["a"] == "x")"}, ""},
      {{}, {R"(nowhere.name == "x")"}, "nowhere"},
      {{}, {R"(nowhere.name == "x" and Nowhere())"}, "error: inferred context \"nowhere\" is not a valid candidate"},
      {{}, {R"(aaa.x == 1 or bbb.y == 2 or scope.z == 3)"}, "scope"},
      {{}, {R"(aaa.x == 1 or bbb.y == 2)"}, "aaa"},
      {{R"(set(span.name, "a"))"}, {R"(log.body == "x")"}, "log"},
      {{"Set(x, 1)"},
       {},
       "error: 1:1: statement failed to parse near `Set(x, 1)`: editor names must start with a "
       "lowercase letter but got 'Set'"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = inf.Infer(c.statements, c.conditions, {});
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), c.want)
        << (c.statements.empty() ? c.conditions[0] : c.statements[0]);
  }
  // A fresh core leaves out the messages of the cases above, so the counts below cover a single
  // inference.
  core = std::make_shared<ObserverCore>(Level::Debug);
  ContextInferrer quiet(Logger(core), cands);
  ASSERT_TRUE(quiet.InferFromConditions({R"(attributes["a"] == "x")"}).ok());
  EXPECT_EQ(core->WithMessage("No TSL context candidate found").size(), 1u);
  auto unable = core->WithMessage("Unable to infer TSL context");
  ASSERT_EQ(unable.size(), 1u);
  // Finding no context name is not an error, so the message carries no error field.
  EXPECT_EQ(unable[0].Find("error"), nullptr);
}

TEST(ContextInference, LowerContextsSortedByPriority) {
  auto cands = Candidates({
      {"resource", {{}, {}, {"span", "datapoint", "log"}}},
      {"log", {{"F"}, {}, {}}},
      {"span", {{"F"}, {}, {}}},
      {"datapoint", {{"F"}, {}, {}}},
  });
  ContextInferrer inf(Logger(), cands);
  // resource lacks F and all three lower contexts know it; sorting gives log (0), datapoint (2),
  // span (5), so log wins although it is listed last.
  Result<std::string> r = inf.InferFromConditions({R"(resource.x == 1 and F())"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "log");
}

TEST(ContextInference, LambdaParametersAreNotContexts) {
  auto cands = Candidates({{"span", {{"Any"}, {}, {}}}, {"log", {{"Any"}, {}, {}}}});
  ContextInferrer inf(Logger(), cands);
  // Were the parameter log taken for a context, it would outrank span, and since log also knows
  // Any, validation would not catch it.
  Result<std::string> r = inf.InferFromConditions({R"(Any(span.events, (log) => log.name == "x"))"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "span");
}

}  // namespace
}  // namespace quarnel::tsl
