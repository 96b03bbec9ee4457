/*
 * Checks the parser end to end against the functions and paths of a log record supplied by the
 * testing helpers. Text goes through the grammar into a syntax tree, a ParseContext binds that
 * tree to getters, functions and conditions, and the bound result is then run against a Record.
 * Tests that want the raw binding message use BindError or ConditionError, while tests of the
 * user-facing text go through the Parse calls of the parser, which may frame the same error with a
 * position and a quoted fragment. Most tests are tables of text and expected outcome, with exact
 * messages, so a changed wording or column shows up here. Feature gates are process-wide state, so
 * tests that flip one save its value first and put it back afterwards.
 */
#include "tsl/parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "component/component.h"
#include "featuregate/registry.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/grammar_parser.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/internal/tslcommon/value.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;

// One log record with the context that statements run against. The slice must be declared before
// ctx, because members are initialised in declaration order and ctx is built from a record
// appended to that slice.
struct Record {
  tdata::Owned<tlog::LogRecordSlice> slice = tlog::NewLogRecordSlice();
  LogContext ctx{slice->AppendEmpty()};
};

// Gives settings whose logger is valid by default. A default Logger() is accepted by the parser,
// unlike Logger(nullptr), which the first construction test shows being refused.
component::TelemetrySettings Settings(Logger l = Logger()) {
  component::TelemetrySettings s;
  s.logger = std::move(l);
  return s;
}

// Builds the parser over the log test functions and paths. The check is an EXPECT because the
// fatal ASSERT macros return without a value and so cannot be used in a function that returns a
// parser.
Parser<LogContext> MakeParser(const ParserOptions& opts = {}, Logger l = Logger()) {
  Result<Parser<LogContext>> p = testing::NewLogParser(Settings(std::move(l)), opts);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

// The binding error of a statement, before the parser frames it for the
// user ("statement failed to parse near ...").
std::string BindError(const Parser<LogContext>& p, std::string_view text) {
  auto tree = grammar::ParseStatement(text);
  // The prefix keeps a syntax error apart from a binding error, so a table case with a typo in its
  // text cannot be mistaken for the binding failure it expects.
  if (!tree.ok()) return "parse: " + tree.error().Message();
  ParseContext<LogContext> pc(p);
  // The editor call is bound before the where clause, so when both are faulty only the editor's
  // error is returned.
  auto fn = pc.NewFunctionCall(tree->editor);
  if (!fn.ok()) return fn.error().Message();
  // The pointer is null for a statement without a where clause; binding null succeeds and gives a
  // condition that is constantly true.
  auto cond = pc.NewBoolExpr(tree->where_clause.get());
  return cond.ok() ? "<ok>" : cond.error().Message();
}

// The counterpart of BindError for a bare condition: it returns the unframed binding error, or
// "<ok>" when the text binds.
std::string ConditionError(const Parser<LogContext>& p, std::string_view text) {
  auto tree = grammar::ParseCondition(text);
  if (!tree.ok()) return "parse: " + tree.error().Message();
  ParseContext<LogContext> pc(p);
  auto cond = pc.NewBoolExpr(&*tree);
  return cond.ok() ? "<ok>" : cond.error().Message();
}

TEST(ParserConstruction, NeedsALoggerAndDefaultsToNoEnums) {
  component::TelemetrySettings s;
  // A logger made from nullptr counts as missing, and construction reports that through the Result
  // instead of failing later when something is logged.
  s.logger = Logger(nullptr);
  Result<Parser<LogContext>> p = NewParser<LogContext>(testing::LogFunctions(), testing::ParseLogPath, s,
                                                       {.path_context_names = {"log"}});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(), "logger cannot be nil");

  Result<Parser<LogContext>> bare = NewParser<LogContext>(testing::LogFunctions(), testing::ParseLogPath, Settings());
  ASSERT_TRUE(bare.ok());
  // Without an enum parser the settings still make a usable parser; only a text that names an enum
  // symbol fails, and only when it is bound. Argument positions count from 0, so the second
  // argument is position 1, while columns count from 1, so the symbol starts at column 22.
  EXPECT_EQ(BindError(*bare, "set(severity_number, SEVERITY_NUMBER_INFO)"),
            "1:22: error while parsing arguments for call to \"set\": invalid argument at position 1: enums aren't "
            "supported for the current context: *testing.LogContext");
}

TEST(Factories, OptionsParamsAndMaps) {
  // The two messages tell whether settings reached the factory: a direct call with an empty
  // FunctionContext answers "no settings", and a call bound by a parser answers "refused".
  auto create = [](const FunctionContext& fc, Arguments*) -> Result<ExprFunc<LogContext>> {
    if (!fc.settings) return Error::New("no settings");
    return Error::New("refused");
  };
  auto plain = NewFactory<LogContext>("f", std::nullopt, create);
  EXPECT_FALSE(plain->Experimental());
  // A factory made with std::nullopt has no parameter list at all, which callers see as a null
  // pointer.
  EXPECT_EQ(plain->Params(), nullptr);
  auto exp = NewFactory<LogContext>("g", std::vector<ParamSpec>{{"A", "string"}}, create, {.experimental = true});
  EXPECT_TRUE(exp->Experimental());
  // Two calls give the same pointer, so the parameter list is kept by the factory and not built
  // anew per call.
  EXPECT_EQ(exp->Params(), exp->Params());
  EXPECT_EQ(exp->CreateFunction(FunctionContext{}, nullptr).error().Message(), "no settings");

  EXPECT_EQ(CreateFactoryMap<LogContext>({plain, exp}).size(), 2u);
  EXPECT_TRUE(CreateFactoryMap<LogContext>({}).empty());
  // A repeated name is a mistake in the program's own function table and not in user text, so it
  // is thrown as an exception instead of returned as an error.
  try {
    CreateFactoryMap<LogContext>({plain, NewFactory<LogContext>("f", std::nullopt, create)});
    ADD_FAILURE() << "a duplicate name was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "duplicate factory name: f");
  }

  // The factory's refusal comes back under the call.
  Result<Parser<LogContext>> p = NewParser<LogContext>(CreateFactoryMap<LogContext>({plain}), testing::ParseLogPath,
                                                       Settings());
  ASSERT_TRUE(p.ok());
  // Getting "refused" and not "no settings" also proves that the parser passes its telemetry
  // settings on to the factory.
  EXPECT_EQ(BindError(*p, "f()"), "1:1: couldn't create function: refused");
}

TEST(Factories, LiteralValuesOfArguments) {
  Parser<LogContext> p = MakeParser();
  ParseContext<LogContext> pc(p);
  auto literal = grammar::ParseValueExpression(R"("abc")");
  auto path = grammar::ParseValueExpression(R"(attributes["x"])");
  auto nil = grammar::ParseValueExpression("nil");
  ASSERT_TRUE(literal.ok() && path.ok() && nil.ok());
  GetterPtr<LogContext> lit = *pc.NewGetter(*literal);
  GetterPtr<LogContext> dyn = *pc.NewGetter(*path);
  // A getter over a literal can give its value at binding time, without a context to evaluate
  // against; a getter over a path can't, and answers with an empty optional.
  std::optional<Val> v = GetLiteralValue(*lit);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->AsStr(), "abc");
  EXPECT_FALSE(GetLiteralValue(*dyn).has_value());

  auto like = *NewStandardByteSliceLikeGetter<LogContext>(*pc.NewGetter(*nil));
  // A nil literal is known at binding yet carries no value, hence literal but not present. The
  // returned bytes are then merely empty and say nothing about the input.
  auto [bytes, present, is_literal] = TryGetLiteralValue(*like);
  EXPECT_FALSE(present);
  EXPECT_TRUE(is_literal);
  EXPECT_TRUE(bytes.View().empty());
  auto dyn_like = *NewStandardStringLikeGetter<LogContext>(dyn);
  // Here the value is not present because it depends on the record. A caller must look at the
  // literal flag first: not present means nil only when the flag is true, and otherwise means not
  // known yet.
  auto [text, present2, is_literal2] = TryGetLiteralValue(*dyn_like);
  EXPECT_FALSE(present2);
  EXPECT_FALSE(is_literal2);
  EXPECT_TRUE(text.View().empty());
}

TEST(ParserConstruction, PathContextNamesText) {
  EXPECT_EQ(MakeParser().BuildPathContextNamesText("body"), "");
  // The second "log" is dropped and the remaining names keep the order in which they were given,
  // so the suggestion text lists "log.body" before "resource.body".
  Parser<LogContext> p = MakeParser({.path_context_names = {"log", "resource", "log"}});
  EXPECT_EQ(p.PathContextNames().size(), 2u);
  EXPECT_EQ(p.BuildPathContextNamesText("body"), "\"log.body\", \"resource.body\"");
  EXPECT_EQ(MakeParser({.path_context_names = {}}).PathContextNames().size(), 0u);
}

// Runs the same kinds of path through a parser without context names and one with two, since a
// leading word such as "resource" is a context for the second but an ordinary field for the first.
TEST(Paths, BindingMessages) {
  Parser<LogContext> plain = MakeParser();
  Parser<LogContext> named = MakeParser({.path_context_names = {"log", "resource"}});
  struct Case {
    const Parser<LogContext>* p;
    std::string text;
    std::string want;
  };
  // The position points at the part that could not be used where that is known: in set(body.extra,
  // "v") the path starts at column 5, but the error names column 10, where "extra" begins.
  // Leftover sections and leftover keys get separate messages, because the path itself resolved
  // and only its tail was ignored.
  const std::vector<Case> cases = {
      {&plain, R"(set(attributes["k"], "v"))", "<ok>"},
      {&named, R"(set(log.attributes["k"], "v"))", "<ok>"},
      {&named, R"(set(span.name, "v"))",
       "1:5: error while parsing arguments for call to \"set\": invalid argument at position 0: context \"span\" "
       "from path \"span.name\" is not valid, it must be replaced by one of: \"log\", \"resource\""},
      {&named, R"(set(body, "v"))",
       "1:5: error while parsing arguments for call to \"set\": invalid argument at position 0: missing context "
       "name for path \"body\", possibly valid options are: \"log.body\", \"resource.body\""},
      {&plain, R"(set(body.extra, "v"))",
       "1:10: error while parsing arguments for call to \"set\": invalid argument at position 0: the path section "
       "\"extra\" was not used by the context - this likely means you are using extra path sections"},
      {&plain, R"(set(event_name["x"], "v"))",
       "1:5: error while parsing arguments for call to \"set\": invalid argument at position 0: the keys indexing "
       "\"event_name\" were not used by the context - this likely means you are trying to index a path that does "
       "not support indexing"},
      {&plain, R"(set(nothing, "v"))",
       "1:5: error while parsing arguments for call to \"set\": invalid argument at position 0: segment "
       "\"nothing\" from path \"nothing\" is not a valid path"},
      // No names configured: a context word is the first field.
      {&plain, R"(set(resource.attributes["k"], "v"))",
       "error while parsing arguments for call to \"set\": invalid argument at position 0: segment \"resource\" "
       "from path \"resource.attributes[k]\" is not a valid path"},
  };
  for (const Case& c : cases) EXPECT_EQ(BindError(*c.p, c.text), c.want) << c.text;
}

TEST(Values, LiteralsFoldAndRunTimeValues) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.Attributes().PutStr("x", "hello");
  r.ctx.record.SetEventName("ev");
  struct Case {
    std::string text;
    std::string want;  // AsString-like rendering
    bool literal;
  };
  // Prefixes the value with its kind, so an integer 3 and a string "3" cannot pass for one
  // another. Lists and maps are rendered by their length only; the members of a map are checked
  // separately after the loop.
  auto render = [](const Val& v) -> std::string {
    switch (v.Kind()) {
      case ValKind::Nil: return "nil";
      case ValKind::Str: return "s:" + std::string(v.AsStr());
      case ValKind::Int: return "i:" + std::to_string(v.AsInt());
      case ValKind::Float: return "f:" + std::to_string(v.AsFloat());
      case ValKind::Bool: return v.AsBool() ? "true" : "false";
      case ValKind::List: return "list:" + std::to_string(v.AsList()->size());
      case ValKind::PMap: return "map:" + std::to_string(v.AsPMap().Len());
      default: return "other";
    }
  };
  // Precedence gives 1 + 2 * 3 = 7, and the parentheses in (10 - 4) / 2 give 3. The literal map
  // with "a" twice has length 2, as the repeated key counts once, while a member read from a
  // missing attribute still takes its place, so that map also has length 2. Now(1, Undefined())
  // binds and gives 42, although an undefined function called by itself is a binding error, so its
  // arguments are not resolved.
  const std::vector<Case> cases = {
      {"nil", "nil", true},
      {R"("a\tb")", "s:a\tb", true},
      {"true", "true", true},
      {"12", "i:12", true},
      {"-5", "i:-5", true},
      {"1 + 2 * 3", "i:7", false},
      {"(10 - 4) / 2", "i:3", false},
      {"SEVERITY_NUMBER_ERROR", "i:17", true},
      {"[]", "list:0", true},
      {"[1, \"a\", [2]]", "list:3", true},
      {"{}", "map:0", true},
      {R"({"a": 1, "a": 2, "b": {"c": [1, {"d": 2}]}})", "map:2", true},
      {R"(attributes["x"])", "s:hello", false},
      {R"(Upper(attributes["x"]))", "s:HELLO", false},
      {R"(Concat(event_name, "!"))", "s:ev!", false},
      {R"([attributes["x"], 1])", "list:2", false},
      {R"({"a": attributes["x"], "b": attributes["missing"]})", "map:2", false},
      {"Now(1, Undefined())", "i:42", false},
  };
  for (const Case& c : cases) {
    auto e = p.ParseValueExpression(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().Message();
    Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(render(*v), c.want) << c.text;
  }
  // A repeated key keeps the later member; nested lists of maps become slices.
  auto m = p.ParseValueExpression(R"({"a": 1, "a": 2, "b": [{"c": 3}]})");
  ASSERT_TRUE(m.ok());
  Val mv = *(*m)->Eval(BindingContext(), &r.ctx);
  EXPECT_EQ(mv.AsPMap().Len(), 2);
  EXPECT_EQ(mv.AsPMap().Get("a").first.Int(), 2);
  // Walks from the outer map through the slice under "b" to the inner map, proving that the
  // conversion to attribute values goes all the way down and not just one level.
  EXPECT_EQ(mv.AsPMap().Get("b").first.Slice().At(0).Map().Get("c").first.Int(), 3);
}

// Operator chains of any length are lists, not trees: binding, evaluating
// and dropping them does not recurse per operand (60,000 terms once ran the
// evaluator out of stack). Nesting itself is bounded by the grammar.
TEST(Values, LongOperatorChainsEvaluateWithoutRecursion) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.Attributes().PutInt("n", 3);
#if defined(QUARNEL_ADDRESS_SANITIZER)
  // A third of the terms under the sanitizers (thirty times slower here,
  // with larger frames); the optimised build keeps the 60,000 that once
  // overflowed.
  constexpr int kTerms = 20000;
#else
  constexpr int kTerms = 60000;
#endif
  // Makes a text of n operands: the first one, then n - 1 repeats of operator and term. For
  // example chain("1", " + ", "1", 3) gives "1 + 1 + 1".
  auto chain = [](std::string_view first, std::string_view op, std::string_view term, int n) {
    std::string s(first);
    for (int i = 1; i < n; ++i) {
      s += op;
      s += term;
    }
    return s;
  };
  struct Case {
    std::string text;
    int64_t want;
  };
  // With 60,000 terms the subtraction chain gives 3 - 59,999 = -59,996, and the mixed chain gives
  // 1 + 6 * 59,999 = 359,995. The short cases pin left-to-right order: 100 / 10 / 2 * 3 - 4 - 5
  // runs 10, 5, 15, 11, 6, and 2 * (3 + 4) - 10 / 5 / 2 is 14 - 1 = 13, where grouping the
  // divisions from the right would give another result.
  const std::vector<Case> cases = {
      {chain("1", " + ", "1", kTerms), kTerms},
      {chain(R"(attributes["n"])", " - ", "1", kTerms), 3 - (kTerms - 1)},
      {chain("7", " * ", "1", kTerms), 7},
      {chain("1", " + ", "2 * 3", kTerms), 1 + 6 * (kTerms - 1)},
      // Left to right within a level: ((100 / 10) / 2) * 3 ...
      {"100 / 10 / 2 * 3 - 4 - 5", 6},
      {"2 * (3 + 4) - 10 / 5 / 2", 13},
  };
  for (const Case& c : cases) {
    // The chains are hundreds of thousands of characters long, so the trace shows only their
    // start. The error messages below are cut for the same reason, in case they quote the text.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto e = p.ParseValueExpression(c.text);
    ASSERT_TRUE(e.ok()) << e.error().Message().substr(0, 200);
    Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    ASSERT_EQ(v->Kind(), ValKind::Int);
    EXPECT_EQ(v->AsInt(), c.want);
  }
  // The first failing step ends the chain with its error.
  auto bad = p.ParseValueExpression(chain("1", " + ", "1", 100) + " / 0 + 1");
  // The text still parses: dividing by a literal 0 is an error of evaluation and not of binding.
  // Division binds tighter than addition, so it is the last 1 of the chain that is divided.
  ASSERT_TRUE(bad.ok());
  Result<Val> v = (*bad)->Eval(BindingContext(), &r.ctx);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "attempted to divide by 0");

  // Runs the long chain once more as a function argument, because there it is bound and evaluated
  // through a call and not as a top-level expression.
  auto s = p.ParseStatement("set(attributes[\"sum\"], " + chain("1", " + ", "1", kTerms) + ")");
  ASSERT_TRUE(s.ok()) << s.error().Message().substr(0, 200);
  StatementResult<LogContext> res = (*s)->Execute(BindingContext(), &r.ctx);
  ASSERT_FALSE(res.error) << res.error.Message();
  EXPECT_EQ(r.ctx.record.Attributes().Get("sum").first.Int(), kTerms);

  // "and" / "or" chains of the same length in a condition.
  for (std::string_view op : {" and ", " or "}) {
    // The operands compare an attribute, so they cannot be folded into a constant at binding and
    // the chain really has its full length at run time. As they are true, the "and" chain has to
    // go through to its last operand, while "or" is decided by its first.
    auto c = p.ParseCondition(chain(R"(attributes["n"] == 3)", op, R"(attributes["n"] == 3)", kTerms));
    ASSERT_TRUE(c.ok()) << c.error().Message().substr(0, 200);
    Result<bool> b = (*c)->Eval(BindingContext(), &r.ctx);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    EXPECT_TRUE(*b);
  }
}

TEST(Values, FoldedMapIsSharedAndReadOnly) {
  Parser<LogContext> p = MakeParser();
  auto m = p.ParseValueExpression(R"({"a": 1})");
  ASSERT_TRUE(m.ok());
  // A null context is enough here, since a map of literals is built at binding and its evaluation
  // reads nothing from a record.
  Val first = *(*m)->Eval(BindingContext(), nullptr);
  Val second = *(*m)->Eval(BindingContext(), nullptr);
  // Both evaluations hand out the same underlying map. That sharing is the reason for the
  // read-only mark: a write through one result would otherwise change what later evaluations
  // return.
  EXPECT_EQ(first.AsPMap().GetState(), second.AsPMap().GetState());
  EXPECT_TRUE(first.AsPMap().GetState()->IsReadOnly());
  try {
    first.AsPMap().PutStr("b", "x");
    ADD_FAILURE() << "a write into a folded map went through";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "invalid access to shared data");
  }
  // The refused write must leave the shared map as it was, so the other handle still sees its
  // single member.
  EXPECT_EQ(second.AsPMap().Len(), 1);
}

TEST(Values, BindingMessages) {
  Parser<LogContext> p = MakeParser();
  struct Case {
    std::string text;
    std::string want;
  };
  // The position is that of the faulty part and not of the whole expression: in [1, Missing()] the
  // call starts at column 5. A lambda is valid grammar but has no value of its own, so it is
  // refused unless it is an argument of a function that takes one.
  const std::vector<Case> cases = {
      {"UNKNOWN_ENUM", "1:1: enum symbol, UNKNOWN_ENUM, not found"},
      {"Missing()", "1:1: undefined function \"Missing\""},
      {"[1, Missing()]", "1:5: undefined function \"Missing\""},
      {"(x) => x", "1:1: lambda expressions can only be passed to function arguments that accept them"},
  };
  for (const Case& c : cases) {
    auto e = p.ParseValueExpression(c.text);
    EXPECT_EQ(e.ok() ? "<ok>" : e.error().Message(), c.want) << c.text;
  }
  // A map member with no attribute form fails at run time.
  Record r;
  // The body becomes a slice holding 1. Its type is known only from the record, so the map
  // expression binds and the failure appears when it is evaluated.
  r.ctx.record.Body().SetEmptySlice().AppendEmpty().SetInt(1);
  auto e = p.ParseValueExpression(R"({"a": body})");
  ASSERT_TRUE(e.ok());
  Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
  ASSERT_FALSE(v.ok());
  // Only this part of the message is matched, so the words around it may change freely.
  EXPECT_NE(v.error().Message().find("Invalid value type"), std::string::npos) << v.error().Message();
}

// Keys placed after a converter call are applied to its result at run time. Hence the bad indexes
// in the table still parse, and their errors come from Eval.
TEST(Indexing, ConverterResultsIndexedByTheirKeys) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.Attributes().PutStr("s", "a,b");
  r.ctx.record.Attributes().PutInt("one", 1);
  r.ctx.record.Attributes().PutDouble("f", 1.5);
  struct Case {
    std::string text;
    std::string want;  // the value rendered, or the error text
  };
  // Narrow numbers are rendered with the name of their type, so the byte from Doc()["bin"][0]
  // shows as "uint8:255" and cannot be confused with a plain integer 255.
  auto render = [](const Val& v) -> std::string {
    switch (v.Kind()) {
      case ValKind::Str: return "s:" + std::string(v.AsStr());
      case ValKind::Int: return "i:" + std::to_string(v.AsInt());
      case ValKind::Narrow: return std::string(NumName(v.NumKind())) + ":" + std::to_string(v.AsUint());
      default: return "other";
    }
  };
  // Split gives "a" and "b", so index 1 is "b", index 2 is out of bounds, and -1 is out of bounds
  // too instead of counting from the end. A key may itself be an expression: the attribute "one"
  // holds 1 and picks "b". The key must come out as a string or an integer; 1.5 is refused and not
  // truncated, and nil has an error of its own.
  const std::vector<Case> cases = {
      {R"(Split(attributes["s"], ",")[1])", "s:b"},
      {R"(Split(attributes["s"], ",")[attributes["one"]])", "s:b"},
      {R"(Split(attributes["s"], ",")[2])", "index 2 out of bounds"},
      {R"(Split(attributes["s"], ",")[-1])", "index -1 out of bounds"},
      {R"(Split(attributes["s"], ",")["x"])", "type []string does not support string indexing"},
      {R"(Doc()["a"]["b"][1])", "s:two"},
      {R"(Doc()["a"]["b"][0])", "i:1"},
      {R"(Doc()["bin"][0])", "uint8:255"},
      {R"(Doc()["nope"])", "key not found in map"},
      {R"(Doc()[0])", "type map[string]interface {} does not support int indexing"},
      {R"(Doc()[attributes["missing"]])", "key expression returned nil, expected an int or string"},
      {R"(Doc()[attributes["f"]])", "key expression must evaluate to string or int, got float64"},
      {R"(Upper("a")[0])", "type string does not support int indexing"},
  };
  for (const Case& c : cases) {
    auto e = p.ParseValueExpression(c.text);
    ASSERT_TRUE(e.ok()) << c.text << ": " << e.error().Message();
    Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
    EXPECT_EQ(v.ok() ? render(*v) : v.error().Message(), c.want) << c.text;
  }
}

TEST(Calls, ArgumentBindingMessages) {
  Parser<LogContext> p = MakeParser();
  struct Case {
    std::string text;
    std::string want;
  };
  // The function replace has five parameters, of which the last two are optional, so three to five
  // arguments fit. The count error names the full five even when too few are given. Positional
  // arguments must come before named ones, and both replacement_format and replacementFormat reach
  // the same parameter. An error in a nested call is wrapped by the outer call, but the position
  // in front stays that of the innermost fault, such as column 17 for the 1 in set(body,
  // Upper(1)).
  const std::vector<Case> cases = {
      {R"(replace(body, "a", "b"))", "<ok>"},
      {R"(replace(body, "a", "b", 3, "x"))", "<ok>"},
      {R"(replace(body, "a", "b", replacement_format = "f"))", "<ok>"},
      {R"(replace(body, "a", "b", replacementFormat = "f"))", "<ok>"},
      {R"(replace(body, "a"))",
       "1:1: error while parsing arguments for call to \"replace\": incorrect number of arguments. Expected: 5 "
       "Received: 2"},
      {R"(replace(body, "a", "b", 1, "f", 2))",
       "1:1: error while parsing arguments for call to \"replace\": incorrect number of arguments. Expected: 5 "
       "Received: 6"},
      {R"(noop(1))",
       "1:1: error while parsing arguments for call to \"noop\": incorrect number of arguments. Expected: 0 "
       "Received: 1"},
      {R"(replace(target = body, "a", "b"))",
       "1:24: error while parsing arguments for call to \"replace\": unnamed argument used after named argument"},
      {R"(replace(body, "a", "b", nope = 1))",
       "1:25: error while parsing arguments for call to \"replace\": no such parameter: nope"},
      {R"(replace(body, "a", 3))",
       "1:20: error while parsing arguments for call to \"replace\": invalid argument at position 2: must be a "
       "string"},
      {R"(replace(body, "a", "b", -1))",
       "1:25: error while parsing arguments for call to \"replace\": invalid argument at position 3: must be an int"},
      {R"(replace(body, "a", "b", 1.5))",
       "1:25: error while parsing arguments for call to \"replace\": invalid argument at position 3: must be an int"},
      {R"(replace("x", "a", "b"))",
       "1:9: error while parsing arguments for call to \"replace\": invalid argument at position 0: must be a path"},
      {R"(set(body, Upper(1)))",
       "1:17: error while parsing arguments for call to \"set\": invalid argument at position 1: error while "
       "parsing arguments for call to \"Upper\": invalid argument at position 0: expected string but got int64"},
      {R"(set(body, Apply(Upper, "a")))", "<ok>"},
      {R"(set(body, Apply("Upper", "a")))",
       "1:17: error while parsing arguments for call to \"set\": invalid argument at position 1: error while "
       "parsing arguments for call to \"Apply\": invalid function name given"},
      {R"(set(body, Apply(Lower, "a")))",
       "1:17: error while parsing arguments for call to \"set\": invalid argument at position 1: error while "
       "parsing arguments for call to \"Apply\": undefined function Lower"},
      {R"(undefined())", "1:1: undefined function \"undefined\""},
      // Fits the count, but a required parameter stays unset.
      {R"(replace(body, "a", pattern = "b"))",
       "1:1: error while parsing arguments for call to \"replace\": missing value for required parameter "
       "Replacement"},
      {R"(replace(body, pattern = "a", pattern = "b"))",
       "1:1: error while parsing arguments for call to \"replace\": missing value for required parameter "
       "Replacement"},
  };
  for (const Case& c : cases) EXPECT_EQ(BindError(p, c.text), c.want) << c.text;
}

// Covers parameters that take a list written out in the text. Elements are bound one by one
// against the element type, so an error names both the argument position and the index inside the
// list.
TEST(ListArguments, BindAndRun) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.Attributes().PutStr("x", "X");
  struct Case {
    std::string text;
    std::string want;  // the value rendered, or the binding error
  };
  // An element may be a literal, a path or a call where the parameter takes getters. Where it
  // takes plain strings or numbers, only matching literals will do, which is why the same wrong 1
  // is "expected string but got int64" in Join's first list and "must be a string" in its second.
  // Bytes are written as a hex literal and not as a list: 0xff01 is two bytes and gives 2, while
  // [1, 2] is refused.
  const std::vector<Case> cases = {
      {R"(Join(["a", attributes["x"], Upper("c")]))", "s:a,X,C"},
      {R"(Join(["a", "b"], ["-"]))", "s:a-b"},
      {R"(Join([]))", "s:"},
      {R"(Sum([1, 2, 3], [0.5]))", "f:3.000000"},
      {R"(Sum([]))", "f:0.000000"},
      {R"(Hex(0xff01))", "i:2"},
      {R"(First([attributes["x"], 1]))", "s:X"},
      {R"(Join("a"))",
       "1:6: error while parsing arguments for call to \"Join\": invalid argument at position 0: must be a list of "
       "type StringGetter"},
      {R"(Join(attributes["x"]))",
       "1:6: error while parsing arguments for call to \"Join\": invalid argument at position 0: must be a list of "
       "type StringGetter"},
      {R"(Join(["a"], ["b", 1]))",
       "1:19: error while parsing arguments for call to \"Join\": invalid argument at position 1: error while "
       "parsing list argument at index 1: must be a string"},
      {R"(Join(["a", 1]))",
       "1:12: error while parsing arguments for call to \"Join\": invalid argument at position 0: error while "
       "parsing list argument at index 1: expected string but got int64"},
      {R"(Sum([1, -2]))",
       "1:9: error while parsing arguments for call to \"Sum\": invalid argument at position 0: error while "
       "parsing list argument at index 1: must be an int"},
      {R"(Sum([1], [1]))",
       "1:11: error while parsing arguments for call to \"Sum\": invalid argument at position 1: error while "
       "parsing list argument at index 0: must be a float"},
      {R"(Hex([1, 2]))",
       "1:5: error while parsing arguments for call to \"Hex\": invalid argument at position 0: slice parameter "
       "must be a byte slice literal"},
      {R"(Flags([true]))",
       "1:7: error while parsing arguments for call to \"Flags\": invalid argument at position 0: unsupported "
       "slice type \"bool\" for function"},
  };
  auto render = [](const Val& v) -> std::string {
    if (v.Kind() == ValKind::Str) return "s:" + std::string(v.AsStr());
    if (v.Kind() == ValKind::Int) return "i:" + std::to_string(v.AsInt());
    if (v.Kind() == ValKind::Float) return "f:" + std::to_string(v.AsFloat());
    return "other";
  };
  for (const Case& c : cases) {
    auto e = p.ParseValueExpression(c.text);
    // The expected text serves for both outcomes: a case that fails to bind is compared here and
    // ends, and one that binds is compared by its value or run-time error below.
    if (!e.ok()) {
      EXPECT_EQ(e.error().Message(), c.want) << c.text;
      continue;
    }
    Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
    EXPECT_EQ(v.ok() ? render(*v) : v.error().Message(), c.want) << c.text;
  }
}

// A slice parameter accepts a list in the text at any time, but a path or converter that yields a
// slice only with the feature gate on. ExpKeys is the exception in the table: it takes a path
// while that gate is off.
TEST(SliceArguments, LiteralsPathsAndTheGate) {
  Parser<LogContext> p = MakeParser();
  // Makes the gates known to the registry before their values are read or set. Other tests make
  // the same call in the same process, so it has to work when repeated.
  metadata::RegisterGates();
  const featuregate::Gate& gate = metadata::EnableDynamicSliceArgumentsGate();
  const featuregate::Gate& exp = metadata::EnableExperimentalGate();
  bool was = gate.IsEnabled();
  bool exp_was = exp.IsEnabled();
  // Set returns an error that is false on success, so ASSERT_FALSE here means that the gate was
  // switched.
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(exp.ID(), true));
  Record r;
  r.ctx.record.Attributes().PutStr("s", "a,b");
  r.ctx.record.Attributes().PutEmptySlice("list").AppendEmpty().SetStr("x");
  r.ctx.record.Attributes().PutStr("one", "z");
  struct Case {
    bool gate_on;
    std::string text;
    std::string want;
  };
  const std::string gate_off =
      "must be a list; passing a path or converter that resolves to a slice requires the "
      "`pkg.tsl.functions.enableDynamicSliceArguments` feature gate to be enabled";
  // With the gate on, the type of a path is checked only at run time: a missing attribute counts
  // as an empty list and gives "s:", while a string attribute fails in Eval without a position. A
  // string literal is known to be wrong already at binding, so its error carries the position and
  // the name of the call.
  const std::vector<Case> cases = {
      {false, R"(Keys(["a", attributes["one"]]))", "s:a|z|"},
      {false, R"(Keys(attributes["list"]))",
       "1:6: error while parsing arguments for call to \"Keys\": invalid argument at position 0: " + gate_off},
      {false, R"(ExpKeys(attributes["list"]))", "s:x|"},
      {true, R"(Keys(attributes["list"]))", "s:x|"},
      {true, R"(Keys(Split(attributes["s"], ",")))", "s:a|b|"},
      {true, R"(Keys(attributes["missing"]))", "s:"},
      {true, R"(Keys(attributes["one"]))", "expected a slice, got string"},
      {true, R"(Keys("single"))",
       "1:6: error while parsing arguments for call to \"Keys\": invalid argument at position 0: expected a slice, "
       "got string"},
  };
  for (const Case& c : cases) {
    // The gate must be set before the text is parsed, because the refusal of a dynamic slice is
    // made while the arguments are bound. The same parser serves both settings.
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), c.gate_on));
    auto e = p.ParseValueExpression(c.text);
    if (!e.ok()) {
      EXPECT_EQ(e.error().Message(), c.want) << c.text;
      continue;
    }
    Result<Val> v = (*e)->Eval(BindingContext(), &r.ctx);
    EXPECT_EQ(v.ok() ? "s:" + std::string(v->AsStr()) : v.error().Message(), c.want) << c.text;
  }
  // Puts both gates back, since they are shared by the whole process and a later test would
  // otherwise run with this test's settings.
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), was));
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(exp.ID(), exp_was));
}

// Names written in a statement are matched to parameters through this conversion, so users can
// write snake or camel case.
TEST(Calls, NameMatchingToUpperCamel) {
  // An underscore or a change from lower to upper case starts a new word, a run of capitals counts
  // as one word, and outer spaces are dropped. So "regexPATTERN" splits into "regex" and "PATTERN"
  // and gives "RegexPattern".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"replacement_format", "ReplacementFormat"},
      {"replacementFormat", "ReplacementFormat"},
      {"replacement_Format", "ReplacementFormat"},
      {"regex_pattern", "RegexPattern"},
      {"regexPATTERN", "RegexPattern"},
      {"key1_value", "Key1Value"},
      {" target ", "Target"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::ToUpperCamel(in), want) << in;
}

TEST(Calls, OptionalAndNamedArgumentsReachTheirParameters) {
  Parser<LogContext> p = MakeParser();
  Record r;
  // Executes one statement and reads back what it left in the body. The record is shared between
  // the runs, but replace overwrites the body each time, so the results do not build on one
  // another.
  auto run = [&](std::string_view text) -> std::string {
    auto s = p.ParseStatement(text);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    StatementResult<LogContext> res = (*s)->Execute(BindingContext(), &r.ctx);
    EXPECT_FALSE(res.error) << res.error.Message();
    return tslcommon::GetValue(r.ctx.record.Body()).Kind() == ValKind::Str ? std::string(r.ctx.record.Body().Str())
                                                                           : "";
  };
  // The test function writes its arguments as pattern->replacement/limit/format, with "-" for an
  // optional one that was not given. Thus 7 in fourth place shows up as "a->b/7/-", and naming
  // only the last argument leaves the one before it unset.
  EXPECT_EQ(run(R"(replace(body, "a", "b"))"), "a->b/-/-");
  EXPECT_EQ(run(R"(replace(body, "a", "b", replacement_format = "f"))"), "a->b/-/f");
  EXPECT_EQ(run(R"(replace(body, "a", "b", 7))"), "a->b/7/-");
  // Named arguments are placed by name, so giving the replacement before the pattern yields the
  // same result as the positional call.
  EXPECT_EQ(run(R"(replace(body, replacement = "b", pattern = "a"))"), "a->b/-/-");
}

TEST(Calls, ExperimentalFunctionsAnswerTheirGate) {
  Parser<LogContext> p = MakeParser();
  metadata::RegisterGates();
  const featuregate::Gate& gate = metadata::EnableExperimentalGate();
  // The value is saved before the test turns the gate off and on, so it can leave the process as
  // it found it.
  bool was = gate.IsEnabled();
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), false));
  EXPECT_EQ(ConditionError(p, "Exp()"),
            "1:1: function \"Exp\" is experimental and requires the `pkg.tsl.functions.enableExperimental` feature "
            "gate to be enabled");
  // Passing the function by name to Apply is checked like a call of it, so the gate cannot be
  // passed by that way.
  EXPECT_EQ(BindError(p, "set(body, Apply(Exp, \"a\"))"),
            "1:11: error while parsing arguments for call to \"set\": invalid argument at position 1: error while "
            "parsing arguments for call to \"Apply\": function \"Exp\" is experimental and requires the "
            "`pkg.tsl.functions.enableExperimental` feature gate to be enabled");
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), true));
  // The parser is the one that refused the same text above. The gate is therefore read at each
  // binding and not fixed when the parser is built.
  EXPECT_EQ(ConditionError(p, "Exp()"), "<ok>");
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), was));
}

TEST(Conditions, EvaluateAndFold) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.SetEventName("x");
  // 9 is the value of SEVERITY_NUMBER_INFO, so the record equals that symbol in one case and stays
  // below 10 in another.
  r.ctx.record.SetSeverityNumber(static_cast<tlog::SeverityNumber>(9));
  struct Case {
    std::string text;
    std::string want;  // "true", "false" or the error text
  };
  // Fail() shows which operands are evaluated: after "false and" or "true or" it must not run, and
  // neither after a comparison that already decides the result. "not" applies to the whole
  // comparison, so not event_name == "x" is false for this record. Now() binds as a condition
  // although it gives an integer; the wrong type is reported only when it is evaluated.
  const std::vector<Case> cases = {
      {"true", "true"},
      {"not true", "false"},
      {R"(event_name == "x")", "true"},
      {R"(event_name != "x")", "false"},
      {R"(not event_name == "x")", "false"},
      {R"(event_name == "y" or severity_number == SEVERITY_NUMBER_INFO)", "true"},
      {R"(event_name == "x" and severity_number > 10)", "false"},
      {R"(false and Fail())", "false"},
      {R"(true or Fail())", "true"},
      {R"(event_name == "y" and Fail())", "false"},
      {R"(event_name == "x" and Fail())", "converter failed"},
      {R"(IsEvent("x") and (1 < 2 or Fail()))", "true"},
      {R"(Upper("a") == "A")", "true"},
      {R"(Now())", "value returned from Converter in constant expression must be bool but got int64"},
  };
  for (const Case& c : cases) {
    auto cond = p.ParseCondition(c.text);
    ASSERT_TRUE(cond.ok()) << c.text << ": " << cond.error().Message();
    Result<bool> b = (*cond)->Eval(BindingContext(), &r.ctx);
    std::string got = b.ok() ? (*b ? "true" : "false") : b.error().Message();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Conditions, ConstantsAreFoldedAtBinding) {
  Parser<LogContext> p = MakeParser();
  ParseContext<LogContext> pc(p);
  // Folds from the inside out: not false is true, false or true is true, 1 < 2 is true, and so the
  // whole is true with no record involved.
  auto tree = grammar::ParseCondition(R"(1 < 2 and (false or not false))");
  ASSERT_TRUE(tree.ok());
  auto e = pc.NewBoolExpr(&*tree);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->Constant(), std::optional<bool>(true));
  // A missing where clause arrives as a null tree and becomes the constant true, which is why a
  // statement without one matches any record.
  auto none = pc.NewBoolExpr(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Constant(), std::optional<bool>(true));
  auto dyn = grammar::ParseCondition(R"(true and event_name == "x")");
  ASSERT_TRUE(dyn.ok());
  // One operand that reads the record is enough to leave the result open, even next to a constant
  // true.
  EXPECT_EQ((*pc.NewBoolExpr(&*dyn))->Constant(), std::nullopt);
}

TEST(Statements, ExecuteReportsMatchAndErrors) {
  Parser<LogContext> p = MakeParser();
  Record r;
  r.ctx.record.SetEventName("x");
  auto s = p.ParseStatement(R"(set(attributes["k"], "v") where event_name == "x")");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  StatementResult<LogContext> res = (*s)->Execute(BindingContext(), &r.ctx);
  // The matched flag tells whether the where clause held, and the error tells whether something
  // failed. They are separate, so a statement that was skipped is not reported as a failure.
  EXPECT_TRUE(res.matched);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(r.ctx.record.Attributes().Get("k").first.Str(), "v");

  r.ctx.record.SetEventName("y");
  // The same bound statement is run again on the changed record, showing that the where clause is
  // evaluated anew per execution.
  res = (*s)->Execute(BindingContext(), &r.ctx);
  EXPECT_FALSE(res.matched);
  EXPECT_FALSE(res.error);

  auto failing_where = p.ParseStatement(R"(set(attributes["z"], "v") where Fail())");
  ASSERT_TRUE(failing_where.ok());
  res = (*failing_where)->Execute(BindingContext(), &r.ctx);
  // A where clause that fails counts as not matched, and the error is passed on. The attribute "z"
  // must be absent afterwards, as the editor may not run when its condition could not be decided.
  EXPECT_FALSE(res.matched);
  EXPECT_EQ(res.error.Message(), "converter failed");
  EXPECT_FALSE(r.ctx.record.Attributes().Get("z").second);
}

TEST(Statements, ParseFramesBindingErrorsAndJoinsEveryFailure) {
  // Collects log entries from warning level up, so the test can tell both that a warning was
  // logged and that none was.
  auto core = std::make_shared<ObserverCore>(Level::Warn);
  Parser<LogContext> p = MakeParser({}, Logger(core));
  auto one = p.ParseStatement(R"(set(body, Missing()))");
  ASSERT_FALSE(one.ok());
  // The quoted fragment starts at the faulty part, here Missing() at column 11, and not at the
  // start of the statement. The position moves to the front of the whole message instead of being
  // repeated inside it.
  EXPECT_EQ(one.error().Message(),
            "1:11: statement failed to parse near `Missing())`: error while parsing arguments for call to \"set\": "
            "invalid argument at position 1: undefined function \"Missing\"");
  auto cond = p.ParseCondition(R"(event_name == Nope())");
  ASSERT_FALSE(cond.ok());
  EXPECT_EQ(cond.error().Message(), "1:15: condition failed to parse near `Nope()`: undefined function \"Nope\"");
  // Value expressions keep the binding error as it is.
  auto value = p.ParseValueExpression("Nope()");
  ASSERT_FALSE(value.ok());
  EXPECT_EQ(value.error().Message(), "1:1: undefined function \"Nope\"");

  // Two of the four statements are faulty. Parsing goes on past the first failure and joins the
  // errors by newlines in input order, so a user sees them in one go; the two sound statements are
  // not mentioned, and no partial list is returned.
  auto all = p.ParseStatements({"nope()", "noop()", "Exp()", R"(set(body, "x"))"});
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error().Message(),
            "unable to parse TSL statement \"nope()\": 1:1: statement failed to parse near `nope()`: undefined "
            "function \"nope\"\n"
            "unable to parse TSL statement \"Exp()\": 1:1: statement failed to parse near `Exp()`: editor names must "
            "start with a lowercase letter but got 'Exp'");
  EXPECT_TRUE(core->All().empty());  // a failed list warns of nothing

  metadata::RegisterGates();
  const featuregate::Gate& gate = metadata::EnableExperimentalGate();
  bool was = gate.IsEnabled();
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), true));
  // Exp appears three times over two statements, twice as a call and once by name. The list must
  // still log a single warning that names it once.
  auto ok = p.ParseStatements({"noop() where Exp()", R"(set(body, Apply(Exp, "a")) where Exp())"});
  // The gate is restored before the assertions that follow, so a failing one, which leaves the
  // test at once, cannot leave the gate on for later tests.
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), was));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), 2u);
  auto warned = core->WithMessage(
      "TSL configuration uses experimental functions that are not covered by stability guarantees; their names, "
      "arguments, and behavior may change or be removed");
  ASSERT_EQ(warned.size(), 1u);
  const Plain* fns = warned[0].Find("functions");
  ASSERT_NE(fns, nullptr);
  ASSERT_EQ(fns->AsList().size(), 1u);
  EXPECT_EQ(fns->AsList()[0].AsString(), "Exp");
}

TEST(Statements, ValueExpressionsTurnPlainMapsIntoAttributeMaps) {
  Parser<LogContext> p = MakeParser();
  // Doc() gives a plain map, as its indexing errors elsewhere show. As the result of a whole value
  // expression it must arrive as an attribute map, with its nested maps and lists converted as
  // well.
  auto v = p.ParseValueExpression("Doc()");
  ASSERT_TRUE(v.ok());
  Result<Val> r = (*v)->Eval(BindingContext(), nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Kind(), ValKind::PMap);
  EXPECT_EQ(r->AsPMap().Get("a").first.Map().Get("b").first.Slice().At(1).Str(), "two");
}

// Rewrites the text of a statement or condition so that its paths name a context, which the parser
// must have been configured with.
TEST(Statements, PrependContextToPaths) {
  Parser<LogContext> p = MakeParser({.path_context_names = {"log", "resource"}});
  struct Case {
    bool statement;
    std::string context;
    std::string text;
    std::string want;
  };
  // A path that already names a configured context is left alone, so resource.attributes keeps its
  // prefix when "log" is added to the others. Only paths change: function names, string literals
  // and the lambda parameter x stay as written, while attributes inside the lambda body does get
  // the prefix. An unknown context is refused and the valid ones are listed.
  const std::vector<Case> cases = {
      {true, "log", R"(set(log.attributes["a"], "b"))", R"(set(log.attributes["a"], "b"))"},
      {true, "log", R"(set(attributes["a"], "b"))", R"(set(log.attributes["a"], "b"))"},
      {true, "log", R"(set(attributes["a"], attributes["b"]))", R"(set(log.attributes["a"], log.attributes["b"]))"},
      {true, "log", R"(set(attributes["k"], resource.attributes["k"]) where body == "x")",
       R"(set(log.attributes["k"], resource.attributes["k"]) where log.body == "x")"},
      {false, "log", R"(body.string == "x")", R"(log.body.string == "x")"},
      {false, "resource", R"(Any(attributes, (x) => x == 1 and attributes["a"] == 1))",
       R"(Any(resource.attributes, (x) => x == 1 and resource.attributes["a"] == 1))"},
      {true, "span", R"(set(name, "a"))",
       R"(unknown context "span" for parser *tsl.Parser[testing.LogContext], valid options are: "log", "resource")"},
      {true, "log", "Set(", "parse"},
  };
  for (const Case& c : cases) {
    auto r = c.statement ? p.PrependContextToStatementPaths(c.context, c.text)
                         : p.PrependContextToConditionPaths(c.context, c.text);
    std::string got = r.ok() ? *r : r.error().Message();
    // The word "parse" is a marker and not the expected text: for the broken statement it is
    // enough that the error mentions a statement, so the grammar's own wording is not pinned here.
    if (c.want == "parse") {
      EXPECT_NE(got.find("statement"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
  // Without configured names there is no valid context, so the call fails for any name and the
  // list of options ends up empty.
  EXPECT_EQ(MakeParser().PrependContextToStatementPaths("log", "noop()").error().Message(),
            R"(unknown context "log" for parser *tsl.Parser[testing.LogContext], valid options are: )");
}

TEST(Sequences, ErrorModes) {
  auto core = std::make_shared<ObserverCore>(Level::Warn);
  Parser<LogContext> p = MakeParser({}, Logger(core));
  // The failing statement stands between two that set an attribute, so the presence of "c" tells
  // whether the sequence went on after the error.
  auto stmts = p.ParseStatements({R"(set(attributes["a"], "1"))", R"(fail("boom"))", R"(set(attributes["c"], "3"))"});
  ASSERT_TRUE(stmts.ok());
  struct Case {
    std::string_view mode;
    std::string err;
    bool third_ran;
    size_t warnings;
  };
  // Propagate stops at the failure and returns it with the text of the statement. Ignore goes on
  // and logs one warning, and silent goes on without logging. A mode that is none of the three
  // behaves like silent here: the sequence does not refuse it.
  const std::vector<Case> cases = {
      {ErrorMode::kPropagate, "failed to execute statement: fail(\"boom\"), boom", false, 0},
      {ErrorMode::kIgnore, "", true, 1},
      {ErrorMode::kSilent, "", true, 0},
      {"other", "", true, 0},
  };
  for (const Case& c : cases) {
    Record r;
    // The log is shared by the cases and keeps growing, so what counts is the difference from this
    // size and not the total.
    size_t before = core->All().size();
    StatementSequence<LogContext> seq(*stmts, p.GetLogger(), ErrorMode{std::string(c.mode)});
    Error e = seq.Execute(BindingContext(), &r.ctx);
    EXPECT_EQ(e.Message(), c.err) << c.mode;
    // The first attribute is set in each mode, also under propagate: what ran before the failure
    // stays in the record and is not undone.
    EXPECT_EQ(r.ctx.record.Attributes().Get("a").second, true) << c.mode;
    EXPECT_EQ(r.ctx.record.Attributes().Get("c").second, c.third_ran) << c.mode;
    ASSERT_EQ(core->All().size() - before, c.warnings) << c.mode;
    if (c.warnings) {
      EXPECT_EQ(core->All().back().entry.message, "failed to execute statement");
    }
  }
}

TEST(Sequences, ConditionLogicAndErrorModes) {
  auto core = std::make_shared<ObserverCore>(Level::Warn);
  Parser<LogContext> p = MakeParser({}, Logger(core));
  auto conds = [&](std::vector<std::string> t) { return *p.ParseConditions(t); };
  Record r;
  struct Case {
    std::vector<std::string> texts;
    std::string_view mode;
    std::string_view op;
    std::string want;
  };
  // An empty sequence is false for both operations, even for "and". Under propagate, evaluation
  // stops as soon as the result is settled, so Fail() after true with "or", or after false with
  // "and", never shows. Under ignore a failing condition is left out: Fail() with true gives true
  // by "and", but Fail() alone leaves no condition that held, and the result is false.
  const std::vector<Case> cases = {
      {{}, ErrorMode::kPropagate, LogicOperation::kOr, "false"},
      {{}, ErrorMode::kPropagate, LogicOperation::kAnd, "false"},
      {{"true", "Fail()"}, ErrorMode::kPropagate, LogicOperation::kOr, "true"},
      {{"true", "false", "Fail()"}, ErrorMode::kPropagate, LogicOperation::kAnd, "false"},
      {{"Fail()", "true"}, ErrorMode::kIgnore, LogicOperation::kAnd, "true"},
      {{"Fail()"}, ErrorMode::kIgnore, LogicOperation::kAnd, "false"},
      {{"false", "Fail()"},
       ErrorMode::kPropagate,
       LogicOperation::kOr,
       "failed to eval condition: Fail(), converter failed"},
  };
  for (const Case& c : cases) {
    ConditionSequence<LogContext> seq(conds(c.texts), p.GetLogger(), ErrorMode{std::string(c.mode)},
                                      LogicOperation{std::string(c.op)});
    Result<bool> b = seq.Eval(BindingContext(), &r.ctx);
    EXPECT_EQ(b.ok() ? (*b ? "true" : "false") : b.error().Message(), c.want);
  }
}

TEST(Sequences, UnmarshalModes) {
  ErrorMode m;
  EXPECT_FALSE(m.UnmarshalText("IGNORE"));
  EXPECT_EQ(m.value, "ignore");
  // Text is lower-cased before it is compared but not trimmed, so the trailing space makes "Silent
  // " unknown and shows as a double space in the message.
  EXPECT_EQ(m.UnmarshalText("Silent ").Message(),
            "unknown error mode silent  (did you mean `silent`? accepted: ignore, silent, propagate)");
  // A refused text leaves the earlier value in place, so the mode is still the one read before.
  EXPECT_EQ(m.value, "ignore");
  LogicOperation op;
  EXPECT_FALSE(op.UnmarshalText("AND"));
  EXPECT_EQ(op.value, "and");
  EXPECT_EQ(op.UnmarshalText("Xor").Message(), "unknown LogicOperation xor");
}

// One bound sequence must be usable from several threads at once, as long as each run has a record
// of its own. Eight threads make 200 runs each, 1600 in total.
TEST(Reliability, EightThreadsRunOneSequence) {
  Parser<LogContext> p = MakeParser();
  auto stmts = p.ParseStatements({R"(set(attributes["k"], Concat(event_name, "!")) where event_name != "")",
                                  R"(set(attributes["n"], severity_number + 1))"});
  ASSERT_TRUE(stmts.ok()) << stmts.error().Message();
  StatementSequence<LogContext> seq(*stmts, p.GetLogger());
  // The threads only count failures, and the count is checked once after they end. It is atomic
  // because they share it.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Record r;
        // Each thread uses a different event name, so a value leaking from one run into another
        // would show: thread 3 must read "e3!" and nothing else. The severity changes with each
        // round for the same purpose, with i + 1 expected.
        std::string ev = "e" + std::to_string(t);
        r.ctx.record.SetEventName(ev);
        r.ctx.record.SetSeverityNumber(static_cast<tlog::SeverityNumber>(i));
        if (seq.Execute(BindingContext(), &r.ctx)) failures++;
        if (r.ctx.record.Attributes().Get("k").first.Str() != ev + "!") failures++;
        if (r.ctx.record.Attributes().Get("n").first.Int() != i + 1) failures++;
      }
    });
  }
  // The threads hold references to the sequence and the counter, so they must be joined before the
  // count is read and before those locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarnel::tsl
