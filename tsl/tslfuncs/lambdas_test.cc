#include "tsl/tslfuncs/lambdas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "featuregate/registry.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/testing/lambda_gate.h"
#include "tsl/tslfuncs/eval_testing.h"
#include "tsl/tslfuncs/experimental.h"
#include "tsl/typed_getter.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

using tsl::testing::LambdaGate;

struct LambdaCase {
  std::string text;
  std::string want;
};

void CheckLambdas(const std::vector<LambdaCase>& cases) {
  LambdaGate gate(true);
  Parser<K> p = testing::MakeParser(ExperimentalConverters<K>());
  for (const LambdaCase& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

TEST(LambdaConverters, Quantifiers) {
  const std::string slice_item = "run: error while evaluating lambda function on slice item ";
  CheckLambdas({
      {"All([1, 2, 3], (i, v) => v > 0)", "true"},
      {"All([1, 2, 3], (i, v) => v > 1)", "false"},
      {"All([], (i, v) => false)", "true"},
      {"Any([1, 2, 3], (i, v) => i == 2)", "true"},
      {"Any([1, 2, 3], (i, v) => v > 5)", "false"},
      {"Any([], (i, v) => true)", "false"},
      {R"(Any({"a": 1, "b": 2}, (k, v) => k == "b"))", "true"},
      // An attribute slice is iterated in place; a map by its entries.
      {R"(All(attributes["l"], (_, v) => v != nil))", "true"},
      {R"(Any(attributes["m"], (k, v) => v == "v"))", "true"},
      // The first false (or true) ends the loop: later items never run.
      {R"(All([1, "x"], (i, v) => v > 5))", "false"},
      {R"(Any([1, "x"], (i, v) => v == 1))", "true"},
      {R"(All([1, 2], (i, v) => "yes"))",
       slice_item + "(0, 1): lambda expression must return a value of type bool, got string"},
      {R"(Any({"k": 1}, (k, v) => v))",
       "run: error while evaluating lambda function on map item (k, 1): lambda expression must return a value of "
       "type bool, got int64"},
      {R"(All("text", (i, v) => true))", "run: unsupported type provided: string"},
      {"Any(7, (i, v) => true)", "run: unsupported type provided: int64"},
      {R"(All(attributes["missing"], (i, v) => true))", "run: unsupported type provided: <nil>"},
      {"All([1], (v) => true)",
       "bind: 1:1: couldn't create function: lambda should be defined with exactly 2 formal(s), but has 1"},
  });
}

TEST(LambdaConverters, FilterFindMapEach) {
  CheckLambdas({
      {"Filter([1, 2, 3], (i, v) => v > 1)", "[2,3]"},
      {R"(Filter({"a": 1, "b": 2, "c": 3}, (k, v) => k != "b"))", R"({"a":1,"c":3})"},
      {R"(Filter(attributes["m"], (k, v) => false))", "{}"},
      {"Filter([], (i, v) => true)", "[]"},
      {R"(Filter(attributes["l"], (i, v) => i == 0))", R"(["a"])"},
      {"Find([1, 2, 3], (i, v) => v > 1)", "2"},
      {"Find([1, 2, 3], (i, v) => v > 1, (i, v) => v * 10 + i)", "21"},
      {"Find([1, 2, 3], (i, v) => v > 5)", "null"},
      {"Find([], (i, v) => true)", "null"},
      {R"(Find(attributes["m"], (k, v) => true))", R"("v")"},
      {R"(Find(attributes["l"], (i, v) => i == 1))", "1"},
      {R"(Find([1], (i, v) => true, (i, v) => attributes["missing"]))",
       "run: error while evaluating mapper lambda function on item (0, 1): lambda expression must return a value of "
       "type <nil>, got <nil>"},
      {"Find([1], (i, v) => true, (a, b, c) => 1)",
       "bind: 1:1: couldn't create function: invalid mapper: lambda should be defined with exactly 2 formal(s), but "
       "has 3"},
      {"Find([1], (i) => true)",
       "bind: 1:1: couldn't create function: invalid predicate: lambda should be defined with exactly 2 formal(s), "
       "but has 1"},
      {"MapEach([1, 2], (i, v) => v + i)", "[1,3]"},
      {R"(MapEach({"a": "x", "b": "y"}, (k, v) => Concat(k, v)))", R"({"a":"ax","b":"by"})"},
      {R"(MapEach(["a"], (_, v) => [v, v]))", R"([["a","a"]])"},
      {"MapEach([], (i, v) => 1)", "[]"},
      // Each entry's value replaced whatever it held; keys and order kept.
      {R"(MapEach({"a": {"x": 1}, "b": [1, 2], "c": "t"}, (k, v) => k))", R"({"a":"a","b":"b","c":"c"})"},
      {R"(Reduce(MapEach({"b": 1, "a": 2}, (k, v) => [k]), "", (acc, k, v) => Concat(acc, k)))", R"("ba")"},
      {R"(Filter({"a": {"x": 1}, "b": [1, 2], "c": "t"}, (k, v) => k != "c"))", R"({"a":{"x":1},"b":[1,2]})"},
      {R"(MapEach([1], (i, v) => attributes["missing"]))",
       "run: error while evaluating lambda function on slice item (0, 1): lambda expression must return a value of "
       "type <nil>, got <nil>"},
  });
}

TEST(LambdaConverters, MapKeysReduceWhen) {
  CheckLambdas({
      {R"(MapKeys({"a": 1, "b": 2}, (k, v) => Concat(k, "_x")))", R"({"a_x":1,"b_x":2})"},
      // Two keys mapped to one: the first key's place, the later value.
      {R"(MapKeys({"a": 1, "b": 2, "c": 3}, (k, v) => "z"))", R"({"z":3})"},
      {R"(MapKeys({"a": {"n": 1}, "b": "s", "c": [3]}, (k, v) => When(() => k == "b", "b", "x")))",
       R"({"b":"s","x":[3]})"},
      {R"(Reduce(MapKeys({"b": "1", "a": "2", "c": "3"}, (k, v) => When(() => k == "a", "y", "x")), "",)"
       R"( (acc, k, v) => Concat(acc, Concat(k, v))))",
       R"("x3y2")"},
      {R"(MapKeys({"a": 1}, (k, v) => v))",
       "run: error while evaluating lambda function on map item (a, 1): lambda expression must return a value of "
       "type string, got int64"},
      {R"(MapKeys([1], (k, v) => "x"))",
       "bind: 1:9: error while parsing arguments for call to \"MapKeys\": invalid argument at position 0: expected "
       "tcommon.Map but got []interface {}"},
      {R"(MapKeys(attributes["s"], (k, v) => "x"))", "run: expected tcommon.Map but got string"},
      {"Reduce([1, 2, 3], 0, (acc, i, v) => acc + v)", "6"},
      {"Reduce([1, 2, 3], 10, (acc, i, v) => acc - v * i)", "2"},
      {R"(Reduce({"a": 1, "b": 2}, "", (acc, k, v) => Concat(acc, k)))", R"("ab")"},
      {R"(Reduce([], "seed", (acc, i, v) => 1))", R"("seed")"},
      {R"(Reduce([1], 0, (acc, i, v) => attributes["missing"]))",
       "run: error while evaluating accumulator function on slice item (0, 1): lambda expression must return a value "
       "of type <nil>, got <nil>"},
      {"Reduce([1], 0, (acc, v) => acc)",
       "bind: 1:1: couldn't create function: lambda should be defined with exactly 3 formal(s), but has 2"},
      {R"(When(() => true, "yes", "no"))", R"("yes")"},
      {R"(When(() => 1 > 2, "yes", "no"))", R"("no")"},
      // The branch not taken is never evaluated.
      {R"(When(() => true, attributes["s"], Fail()))", R"("hello world")"},
      {R"(When(() => false, Fail(), attributes["i"]))", "7"},
      {R"(When(() => true, Fail(), 1))", "run: converter failed"},
      {R"(When(() => "x", 1, 2))",
       "run: error while evaluating lambda function: lambda expression must return a value of type bool, got string"},
      {"When((x) => true, 1, 2)",
       "bind: 1:1: couldn't create function: lambda should be defined with exactly 0 formal(s), but has 1"},
      // Nested lambdas read the outer formals.
      {"MapEach([1, 2], (i, v) => Reduce([10, 20], v, (acc, j, w) => acc + w + i))", "[31,34]"},
  });
}

// One parsed expression from 8 threads: each call takes its own activation.
TEST(LambdaConverters, EightThreadsGiveTheSingleThreadResult) {
  LambdaGate gate(true);
  Parser<K> p = testing::MakeParser(ExperimentalConverters<K>());
  const std::string text = "MapEach([1, 2, 3], (i, v) => Reduce([10, 20], v, (acc, j, w) => acc + w * i))";
  const std::string want = Eval(p, text);
  ASSERT_EQ(want, "[1,32,63]");
  auto e = p.ParseValueExpression(text);
  ASSERT_TRUE(e.ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    threads.emplace_back([&] {
      auto slice = tlog::NewLogRecordSlice();
      K ctx{slice->AppendEmpty()};
      for (int i = 0; i < 300; ++i) {
        Result<Val> v = (*e)->Eval(Context::Background(), &ctx);
        Result<std::string> j = v.ok() ? ToJson(*v) : Result<std::string>(v.error());
        if (!j.ok() || *j != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LambdaConverters, RefusedWhileTheGateIsOff) {
  LambdaGate gate(false);
  Parser<K> p = testing::MakeParser(ExperimentalConverters<K>());
  for (const auto& f : ExperimentalConverters<K>()) {
    EXPECT_TRUE(f->Experimental()) << f->Name();
  }
  EXPECT_EQ(Eval(p, "Filter([1], (i, v) => true)"),
            "bind: 1:1: function \"Filter\" is experimental and requires the `tsl.functions.enableLambda` feature "
            "gate to be enabled");
}

TEST(LambdaConverters, AddersReplaceByName) {
  FactoryMap<K> m;
  m["Filter"] = NewFactory<K>("Filter", std::nullopt, [](const FunctionContext&, Arguments*) {
    return Result<ExprFunc<K>>(ExprFunc<K>([](const Context&, K*) -> Result<Val> { return Val(); }));
  });
  m["ProfileID"] = m["Filter"];
  const FactoryPtr<K> old = m["Filter"];
  WithExperimentalConverters<K>(m);
  WithProfileConverters<K>(m);
  std::vector<std::string> names;
  for (const auto& [name, f] : m) {
    names.push_back(name);
    EXPECT_EQ(f->Name(), name);
    EXPECT_TRUE(f->Experimental()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"All", "Any", "Filter", "Find", "MapEach", "MapKeys", "ProfileID",
                                             "Reduce", "When"}));
  EXPECT_NE(m["Filter"], old);
  EXPECT_NE(m["ProfileID"], old);
  std::vector<std::string> order;
  for (const auto& f : ExperimentalConverters<K>()) order.push_back(f->Name());
  EXPECT_EQ(order, (std::vector<std::string>{"All", "Any", "Filter", "Find", "MapEach", "MapKeys", "Reduce", "When"}));
}

// Every converter gives its activation back also when the lambda fails: a
// lambda that fails on each call sees one activation (its context lives
// inside it) however often it is called.
TEST(LambdaConverters, ActivationsGoBackToThePoolOnFailure) {
  for (const auto& f : ExperimentalConverters<K>()) {
    std::set<const Context*> seen;
    int calls = 0;
    Arguments args(*f->Params());
    for (size_t i = 0; i < args.Size(); ++i) {
      const ParamSpec& spec = args.Params()[i];
      if (spec.optional) continue;
      if (spec.kind == "Getter") {
        args.Set(i, NewLiteral<K>(Val::OfList({Val::Int(1)})));
      } else if (spec.kind == "PMapGetter") {
        ValMap m;
        m["k"] = Val::Int(1);
        args.Set(i, *NewStandardPMapGetter<K>(NewLiteral<K>(Val::OfMap(std::move(m)))));
      } else {
        const size_t formals = f->Name() == "When" ? 0 : f->Name() == "Reduce" ? 3 : 2;
        lambda::LambdaExpressionPtr<K> fn = std::make_shared<lambda::LambdaExpression<K>>(
            std::vector<std::string>(formals, "_"), [&](const Context& c, K*) -> Result<Val> {
              seen.insert(&c);
              ++calls;
              return Val();  // no lambda of these takes no value
            });
        args.Set(i, fn);
      }
    }
    Result<ExprFunc<K>> fn = f->CreateFunction(FunctionContext{}, &args);
    ASSERT_TRUE(fn.ok()) << f->Name() << ": " << fn.error().Message();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE((*fn)(Context::Background(), nullptr).ok()) << f->Name();
    EXPECT_EQ(calls, 5) << f->Name();
    EXPECT_EQ(seen.size(), 1u) << f->Name();
  }
}

TEST(LambdaConverters, RefuseAnotherArgumentRecord) {
  for (const auto& f : ExperimentalConverters<K>()) {
    EXPECT_EQ(testing::CreateWith(f, {{"Other", "Getter"}}),
              f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
