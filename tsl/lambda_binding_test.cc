/*
 * Tests lambda arguments from binding to evaluation. Most tests parse a value expression with
 * MakeParser's parser, run it on a fresh log record through Evaluate and compare the JSON or the
 * error text. The others drive a ParseContext directly, to reach local identifiers and lambda
 * bodies in states set up by hand. Each test sets the lambda gate first, since binding a lambda
 * argument fails while it is off.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component/component.h"
#include "featuregate/registry.h"
#include "internal/base/log.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/parser.h"
#include "tsl/testing/lambda_gate.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;
using K = LogContext;

using testing::LambdaGate;

Parser<K> MakeParser(Logger l = Logger()) {
  component::TelemetrySettings s;
  s.logger = std::move(l);
  // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in a
  // function that has a result.
  Result<Parser<K>> p = NewParser<K>(testing::LogFunctions(), testing::ParseLogPath, s, {});
  EXPECT_TRUE(p.ok());
  return *p;
}

// The JSON of the value of text on an empty record, or its error.
std::string Evaluate(const Parser<K>& p, std::string_view text) {
  auto e = p.ParseValueExpression(text);
  // The prefixes "bind: ", "run: " and "json: " tell the stages apart, so an expected text also
  // fixes when the failure has to come.
  if (!e.ok()) return "bind: " + e.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  LogContext ctx{slice->AppendEmpty()};
  // One field gets a known value, so that a lambda body can show that it still reads the record:
  // event_name gives "ev".
  ctx.record.SetEventName("ev");
  Result<Val> v = (*e)->Eval(Context::Background(), &ctx);
  if (!v.ok()) return "run: " + v.error().Message();
  Result<std::string> j = ToJson(*v);
  return j.ok() ? *j : "json: " + j.error().Message();
}

TEST(LambdaArguments, BindAndRun) {
  LambdaGate gate(true);
  Parser<K> p = MakeParser();
  // Argument positions in this text count from 0, so position 1 is the second argument, here the
  // lambda. The columns in front of it count from 1: in Each([1], 1) the second argument starts at
  // column 11.
  const std::string at_arg = "error while parsing arguments for call to \"Each\": invalid argument at position 1: ";
  struct Case {
    std::string text;
    std::string want;
  };
  // A case whose result starts with "bind: " fails before there is a record; one with "run: "
  // binds and fails on a value. For the nested sum, x = 1 with y = 10 and 20 gives [11,21], then x
  // = 2 gives [12,22].
  const std::vector<Case> cases = {
      {R"(Each([1, 2, 3], (x) => x + 1))", "[2,3,4]"},
      {R"(Each([1, 2], (x) => x == 2))", "[false,true]"},
      {R"(Each([1, 2], (x) => x == 2 or x == 1))", "[true,true]"},
      // Constant bodies fold: the formal is never read.
      {R"(Each([1, 2], (_) => "c"))", R"(["c","c"])"},
      {R"(Each([1, 2], (x) => 1 == 1))", "[true,true]"},
      {R"(Pair(1, 2, (_, _) => true))", "true"},
      {R"(Pair(1, 2, (_, b) => b))", "2"},
      // Indexing a bound map and list.
      {R"(Pair({"a": 1}, [7, 8], (m, l) => m["a"] + l[1]))", "9"},
      // Nested lambdas see the enclosing formals; the inner one wins a tie.
      {R"(Each([1, 2], (x) => Each([10, 20], (y) => x + y)))", "[[11,21],[12,22]]"},
      {R"(Each([1], (x) => Each([5], (x) => x)))", "[[5]]"},
      // A formal named like a context path shadows it; other paths still resolve.
      {R"(Each(["a"], (body) => body))", R"(["a"])"},
      {R"(Each([1], (x) => event_name))", R"(["ev"])"},
      {R"(Each([1], (x) => x["k"]))",
       R"(run: cannot index local identifier "x": type int64 does not support string indexing)"},
      {R"(Each([1], (x, x) => x))", "bind: 1:15: " + at_arg + "duplicate local identifier \"x\""},
      {R"(Each([1], (x) => x.y))",
       "bind: 1:18: " + at_arg + "local identifier \"x.y\" cannot use \".\" to access nested fields"},
      {R"(Each([1], (x, y) => x))",
       "bind: 1:1: couldn't create function: lambda should be defined with exactly 1 formal(s), but has 2"},
      {R"(Each([1], 1))", "bind: 1:11: " + at_arg + "must be a lambda expression"},
      {R"([(x) => x])", "bind: 1:2: lambda expressions can only be passed to function arguments that accept them"},
      // Outside the lambda, its formal is an ordinary path again.
      {R"(Pair(Each([1], (x) => x), x, (a, b) => a))",
       "bind: 1:27: error while parsing arguments for call to "
       "\"Pair\": invalid argument at position 1: segment \"x\" "
       "from path \"x\" is not a valid path"},
  };
  // One parser serves all cases, so a scope left behind by one text could change the result of a
  // later one.
  for (const Case& c : cases) EXPECT_EQ(Evaluate(p, c.text), c.want) << c.text;
}

TEST(LambdaArguments, RefusedWhileTheGateIsOff) {
  LambdaGate gate(false);
  Parser<K> p = MakeParser();
  // The error points at column 11, where the lambda starts, and not at the call.
  EXPECT_EQ(Evaluate(p, "Each([1], (x) => x)"),
            "bind: 1:11: error while parsing arguments for call to \"Each\": invalid argument at position 1: lambda "
            "expression arguments require the `tsl.functions.enableLambda` feature gate to be enabled");
}

TEST(LambdaArguments, ShadowingIsLoggedAtDebugLevelOnly) {
  LambdaGate gate(true);
  // The same text is bound with an observer at each level; only the message may differ, not the
  // value.
  for (Level level : {Level::Debug, Level::Info}) {
    auto observer = std::make_shared<ObserverCore>(level);
    Parser<K> p = MakeParser(Logger(observer));
    EXPECT_EQ(Evaluate(p, R"(Each(["a"], (body) => body))"), R"(["a"])");
    std::vector<std::string> msgs;
    for (const auto& l : observer->All()) msgs.push_back(l.entry.message);
    std::vector<std::string> want;
    // At Info level want stays empty, so the test also fails when the message is logged above
    // Debug.
    if (level == Level::Debug) want = {"in-scope local identifier shadows the TSL context path \"body\""};
    EXPECT_EQ(msgs, want);
  }
  auto observer = std::make_shared<ObserverCore>(Level::Debug);
  // With "log" given as a path context name, a formal called log hides a whole context and not a
  // single path, which has its own message.
  Result<Parser<K>> named = NewParser<K>(testing::LogFunctions(), testing::ParseLogPath,
                                         [&] {
                                           component::TelemetrySettings s;
                                           s.logger = Logger(observer);
                                           return s;
                                         }(),
                                         {.path_context_names = {"log"}});
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(Evaluate(*named, R"(Each([2], (log) => log))"), "[2]");
  // The count is asserted before element 0 is read, and it also shows that the shadowing is
  // reported once.
  ASSERT_EQ(observer->All().size(), 1u);
  EXPECT_EQ(observer->All()[0].entry.message, "in-scope local identifier \"log\" shadows TSL context \"log\"");
}

grammar::LocalIdentifierDecl Decl(std::string name, int64_t column = 0) {
  grammar::LocalIdentifierDecl d;
  d.pos.line = column == 0 ? 0 : 1;
  d.pos.column = column;
  d.identifier = std::move(name);
  return d;
}

// Takes one path through the refusals in turn: not marked as local, marked but outside a scope,
// and inside a scope that lacks its name. A getter bound in the right scope is then used after
// that scope has ended.
TEST(LocalIdentifierGetter, RefusesPathsOutsideScopesAndWrites) {
  LambdaGate gate(true);
  Parser<K> p = MakeParser();
  ParseContext<K> pc(p);
  auto head = std::make_shared<BasePath<K>>();
  head->name = "x";
  head->original_text = std::make_shared<const std::string>("x");
  Result<GetSetterPtr<K>> not_local = pc.NewLocalIdentifierGetter(head);
  ASSERT_FALSE(not_local.ok());
  EXPECT_EQ(not_local.error().Message(), "\"x\" is not a valid local identifier");
  // pc is given the same head again, so this mark alone moves the failure on to the missing scope.
  head->local_identifier = true;
  Result<GetSetterPtr<K>> no_scope = pc.NewLocalIdentifierGetter(head);
  ASSERT_FALSE(no_scope.ok());
  EXPECT_EQ(no_scope.error().Message(), "local identifier \"x\" is only valid inside a scoped context");
  // The scope holds y while the path asks for x, so there is a scope to search but no match in it.
  Error err = pc.WithLocalScope({Decl("y")}, [&]() -> Error {
    Result<GetSetterPtr<K>> undefined = pc.NewLocalIdentifierGetter(head);
    EXPECT_FALSE(undefined.ok());
    if (!undefined.ok()) {
      EXPECT_EQ(undefined.error().Message(), "local identifier \"x\" is not defined in the local scope");
    }
    // An empty Error means success, so err below tells whether WithLocalScope itself failed.
    return {};
  });
  EXPECT_FALSE(err);
  // The scope lasts only as long as the callback; a frame left here would make later lookups see
  // y.
  EXPECT_TRUE(pc.LocalScopes().Empty());

  // g is declared outside the callback because the getter has to outlive the scope it is bound in.
  Result<GetSetterPtr<K>> g = Error::New("unset");
  ASSERT_FALSE(pc.WithLocalScope({Decl("x")}, [&]() -> Error {
    g = pc.NewLocalIdentifierGetter(head);
    return g.ok() ? Error() : g.error();
  }));
  // Binding succeeded, but no lambda is being evaluated, so x has no value to read and Get has to
  // report that.
  Result<Val> outside = (*g)->Get(Context::Background(), nullptr);
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "local identifier \"x\" evaluated outside of an active local scope");
  EXPECT_EQ((*g)->Set(Context::Background(), nullptr, Val::Int(1)).Message(), "local identifier \"x\" cannot be set");
}

// Builds the lambda's tree by hand, to give NewLambdaExpression a body with no form and then one
// with two. Both have to end in an error at the body's position, 1:8, and not at the parameter's,
// 1:1.
TEST(LambdaArguments, BodiesWithNeitherOrBothForms) {
  LambdaGate gate(true);
  Parser<K> p = MakeParser();
  grammar::LambdaExpr l;
  l.params = {Decl("x", 1)};
  grammar::LambdaBody none;
  none.pos = {"", 7, 1, 8};
  l.body.Emplace(none);
  ParseContext<K> pc(p);
  auto r = pc.NewLambdaExpression(l);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "1:8: lambda requires a valid body after =>");

  grammar::LambdaBody both;
  both.pos = {"", 7, 1, 8};
  grammar::Value one;
  one.bool_value = true;
  both.value.Emplace(one);
  // An empty expression is enough, since the check is about which forms are present and not what
  // they hold.
  both.expr.Emplace();
  l.body.Emplace(both);
  r = pc.NewLambdaExpression(l);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "1:8: lambda cannot have both an expression and a value body, this is a programming error in TSL");
  // Both failed bindings have to leave the scope stack as they found it, or x would stay visible
  // to whatever is bound next.
  EXPECT_TRUE(pc.LocalScopes().Empty());
}

// One parsed expression evaluated by 8 threads: every evaluation takes its
// own activation, so results never mix.
TEST(LambdaArguments, ConcurrentEvaluations) {
  LambdaGate gate(true);
  Parser<K> p = MakeParser();
  auto e = p.ParseValueExpression(R"(Each(attributes["l"], (x) => Each([1, 2], (y) => x * 10 + y)))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto slice = tlog::NewLogRecordSlice();
      LogContext ctx{slice->AppendEmpty()};
      // Each thread has its own record with the one-element list [t], so a value from another
      // thread changes the result.
      ctx.record.Attributes().PutEmptySlice("l").AppendEmpty().SetInt(t);
      // For t = 3 the outer x is 3 and y runs over 1 and 2, which gives [[31,32]].
      std::string want = "[[" + std::to_string(t * 10 + 1) + "," + std::to_string(t * 10 + 2) + "]]";
      for (int i = 0; i < 300; ++i) {
        Result<Val> v = (*e)->Eval(Context::Background(), &ctx);
        // A failed evaluation and a wrong value are counted alike, in an atomic because the
        // threads share it.
        if (!v.ok() || ToJson(*v).value_or("") != want) wrong.fetch_add(1);
      }
    });
  }
  // Every thread has to end before wrong is read and before e and p are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quarnel::tsl
