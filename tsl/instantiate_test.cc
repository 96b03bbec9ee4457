/*
 * Builds the same small parser for two context types and checks that a text gives the same results
 * for both. CommonFunctions supplies the functions, CommonParser wraps them in a parser whose path
 * callback rejects paths, and the tests evaluate conditions or compare errors. The explicit
 * instantiation for OtherContext also compiles members that no test calls.
 */
#include "tsl/instantiate.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/testing/log_context.h"

// A second context type, made with the same pattern that contexts use (not
// in an unnamed namespace: the instantiated members have external linkage).
namespace quarnel::tsl {
struct OtherContext {
  static constexpr std::string_view kTypeName = "testing.OtherContext";
  int64_t base = 0;
};
}  // namespace quarnel::tsl

QUARNEL_TSL_INSTANTIATE_CONTEXT(quarnel::tsl::OtherContext);

namespace quarnel::tsl {
namespace {

using testing::LogContext;

// Twice(Value IntGetter) -> 2 * Value; Fails() fails at run time. Written
// once, for any context.
template <class K>
FactoryMap<K> CommonFunctions() {
  return CreateFactoryMap<K>(
      {NewFactory<K>("Twice", std::vector<ParamSpec>{{"Value", "IntGetter"}},
                     [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                       auto g = a->Get<std::shared_ptr<const IntGetter<K>>>(0);
                       // The shared pointer is captured by value, so the getter lives as long as
                       // the function that calls it.
                       return ExprFunc<K>([g](const Context& c, K* t) -> Result<Val> {
                         Result<int64_t> v = g->Get(c, t);
                         if (!v.ok()) return v.error();
                         return Val::Int(*v * 2);
                       });
                     }),
       NewFactory<K>("Fails", std::vector<ParamSpec>{}, [](const FunctionContext&, Arguments*) -> Result<ExprFunc<K>> {
         // The error arises at evaluation, so a text using Fails() still parses.
         return ExprFunc<K>([](const Context&, K*) -> Result<Val> { return Error::New("it failed"); });
       })});
}

template <class K>
Parser<K> CommonParser() {
  component::TelemetrySettings s;
  Result<Parser<K>> p = NewParser<K>(
      CommonFunctions<K>(), [](Path<K>& path) -> Result<GetSetterPtr<K>> { return Errorf("no path {}", path.Name()); },
      s);
  EXPECT_TRUE(p.ok());
  return *p;
}

// One text, two context types: independent objects that evaluate alike;
// only the type name in a message differs.
TEST(ContextInstantiations, TheSameTextBehavesAlikeForEveryContext) {
  Parser<LogContext> log = CommonParser<LogContext>();
  Parser<OtherContext> other = CommonParser<OtherContext>();
  auto slice = tlog::NewLogRecordSlice();
  LogContext ltctx{slice->AppendEmpty()};
  OtherContext otctx;
  struct Case {
    std::string text;
    std::string want;
  };
  // Twice(Twice(1)) is 4, which is not above 5. In the third text `not` covers only the first
  // comparison: false or true gives true, whereas negating the whole would give false. The last
  // shows that `not` passes an error on instead of negating it.
  const std::vector<Case> cases = {
      {"Twice(2) == 4", "true"},
      {"Twice(Twice(1)) > 5", "false"},
      {"not Twice(1) == 2 or Twice(3) == 6", "true"},
      {"not (Fails() == 1)", "it failed"},
  };
  for (const Case& c : cases) {
    auto lc = log.ParseCondition(c.text);
    auto oc = other.ParseCondition(c.text);
    ASSERT_TRUE(lc.ok() && oc.ok()) << c.text;
    // Gives values and errors one string form, so both kinds compare with want.
    auto render = [](const Result<bool>& r) {
      return r.ok() ? std::string(*r ? "true" : "false") : r.error().Message();
    };
    EXPECT_EQ(render((*lc)->Eval(Context::Background(), &ltctx)), c.want) << c.text;
    EXPECT_EQ(render((*oc)->Eval(Context::Background(), &otctx)), c.want) << c.text;
  }
  // CommonParser sets up no enum parser, so a bare symbol already fails while parsing.
  auto le = log.ParseValueExpression("SOME_SYMBOL");
  auto oe = other.ParseValueExpression("SOME_SYMBOL");
  ASSERT_FALSE(le.ok());
  ASSERT_FALSE(oe.ok());
  EXPECT_EQ(le.error().Message(), "1:1: enums aren't supported for the current context: *testing.LogContext");
  EXPECT_EQ(oe.error().Message(), "1:1: enums aren't supported for the current context: *testing.OtherContext");
}

TEST(ContextInstantiations, TheParseContextGivesWhatTheParserGives) {
  Parser<OtherContext> p = CommonParser<OtherContext>();
  ParseContext<OtherContext> pc(p);
  // The first text is valid; the second breaks off inside the call and the third names an
  // unregistered function, so two failures are joined.
  const std::vector<std::string> texts = {"Twice(1) == 2", "Twice(", "Nope() == 1"};
  auto direct = p.ParseConditions(texts);
  auto through = pc.ParseConditions(texts);
  ASSERT_FALSE(direct.ok());
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().Message(), direct.error().Message());
  EXPECT_NE(through.error().Message().find('\n'), std::string::npos);  // both failures, joined

  auto one = pc.ParseCondition("Twice(2) == 4");
  ASSERT_TRUE(one.ok());
  OtherContext t;
  EXPECT_TRUE(*(*one)->Eval(Context::Background(), &t));
  // An editor name must start with a lowercase letter, so Twice(1) fails as a statement though it
  // is valid inside a condition.
  auto stmts = pc.ParseStatements({"Twice(1)"});
  auto direct_stmts = p.ParseStatements({"Twice(1)"});
  ASSERT_FALSE(stmts.ok());
  ASSERT_FALSE(direct_stmts.ok());
  EXPECT_EQ(stmts.error().Message(), direct_stmts.error().Message());
}

}  // namespace
}  // namespace quarnel::tsl
