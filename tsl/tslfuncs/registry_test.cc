/*
 * Builds the library's maps for the test log context and checks them at two levels: the maps
 * themselves (names, counts, new factories, how the adders write) and statements run against a log
 * record. LibraryParser makes a parser over the full map for the statement tests. Where a test
 * expects an error, it tells a failure at binding (ParseStatement) from one at run time (Execute).
 * The SharedConverters tests cover the converters written over the erased context and adapted to
 * K.
 */
#include "tsl/tslfuncs/registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "component/component.h"
#include "featuregate/registry.h"
#include "internal/base/misuse.h"
#include "tsl/internal/metadata/metadata.h"
#include "tsl/testing/lambda_gate.h"
#include "tsl/testing/log_context.h"
#include "tsl/tslfuncs/experimental.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using K = tsl::testing::LogContext;

std::set<std::string> Names(const FactoryMap<K>& m) {
  std::set<std::string> out;
  for (const auto& [name, f] : m) {
    EXPECT_EQ(name, f->Name());
    out.insert(name);
  }
  return out;
}

TEST(Registry, HoldsEveryFunctionOnceInItsMaps) {
  std::set<std::string> funcs = Names(StandardFuncs<K>());
  std::set<std::string> convs = Names(StandardConverters<K>());
  // 15 editors and 97 converters add up to 112 only while the two lists share no name, as a name
  // held twice would count once in the set.
  EXPECT_EQ(funcs.size(), 112u);
  EXPECT_EQ(convs.size(), 97u);
  for (const std::string& c : convs) EXPECT_TRUE(funcs.count(c)) << c;
  for (const char* editor : {"append", "delete_index"}) {
    EXPECT_TRUE(funcs.count(editor)) << editor;
    EXPECT_TRUE(convs.count(editor)) << editor;
  }
  for (const char* editor : {"set", "replace_pattern", "truncate_all", "flatten"}) {
    EXPECT_TRUE(funcs.count(editor)) << editor;
    EXPECT_FALSE(convs.count(editor)) << editor;
  }
  for (const char* absent :
       {"IsRootSpan", "ProfileID", "All", "Any", "Filter", "Find", "MapEach", "MapKeys", "Reduce", "When"}) {
    EXPECT_FALSE(funcs.count(absent)) << absent;
    EXPECT_FALSE(convs.count(absent)) << absent;
  }
  // Every converter list entry is a converter by name but the two editors.
  for (const std::string& c : convs) {
    if (c != "append" && c != "delete_index") {
      EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c[0]))) << c;
    }
  }
}

// Both maps are alive together, so two different addresses mean two factories and not one address
// used again. at() throws if the second map lacks a name of the first.
TEST(Registry, EachCallMakesNewFactories) {
  FactoryMap<K> a = StandardFuncs<K>();
  FactoryMap<K> b = StandardFuncs<K>();
  for (const auto& [name, f] : a) EXPECT_NE(f.get(), b.at(name).get()) << name;
}

TEST(Registry, AddersWriteByNameAndReplace) {
  FactoryMap<K> m = StandardConverters<K>();
  WithProfileConverters<K>(m);
  // Kept as a raw pointer for the comparison alone; the next call may free the factory it points
  // to, so it must not be read through afterwards.
  const Factory<K>* first = m.at("ProfileID").get();
  WithProfileConverters<K>(m);
  EXPECT_NE(m.at("ProfileID").get(), first);
  WithExperimentalConverters<K>(m);
  // The second ProfileID took the first one's place, so it counts once: 97 + 1 + 8 = 106.
  EXPECT_EQ(m.size(), 97u + 1 + 8);
  for (const char* name : {"ProfileID", "All", "Filter", "When"}) EXPECT_TRUE(m.at(name)->Experimental()) << name;
  EXPECT_FALSE(m.at("Concat")->Experimental());
}

TEST(Registry, ACreateFunctionRefusesAnotherFunctionsRecord) {
  FactoryMap<K> m = StandardFuncs<K>();
  const Factory<K>& set = *m.at("set");
  const Factory<K>& del = *m.at("delete_key");
  ASSERT_NE(del.Params(), nullptr);
  // CreateFunction is called directly, without a parser, to hand it a record of the wrong table:
  // this one is laid out by delete_key's.
  Arguments other(*del.Params());
  Result<ExprFunc<K>> f = set.CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "SetFactory args must be of type *SetArguments");
  // A converter (shared by the contexts) refuses it the same way.
  f = m.at("Concat")->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "ConcatFactory args must be of type *ConcatArguments");
}

// Statements over the whole library, with the test context's paths.
Parser<K> LibraryParser(Logger logger) {
  FactoryMap<K> m = StandardFuncs<K>();
  WithProfileConverters<K>(m);
  WithExperimentalConverters<K>(m);
  component::TelemetrySettings settings;
  settings.logger = std::move(logger);
  Result<Parser<K>> p = NewParser<K>(std::move(m), tsl::testing::ParseLogPath, settings);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

TEST(Registry, ExperimentalFunctionsFollowTheirGates) {
  auto core = std::make_shared<ObserverCore>(Level::Warn);
  Parser<K> p = LibraryParser(Logger(core));
  {
    // Filter is in the parser's map whatever the gate says; with the gate off it is the statement
    // naming it that is refused, when it is parsed.
    tsl::testing::LambdaGate off(false);
    auto s = p.ParseStatement(R"(set(attributes["x"], Filter(attributes, (k, v) => v == "a")))");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find(
                  "function \"Filter\" is experimental and requires the `tsl.functions.enableLambda` feature gate to "
                  "be enabled"),
              std::string::npos)
        << s.error().Message();
  }
  auto s = p.ParseStatement(R"(set(attributes["x"], ProfileID(0x0102030405060708090a0b0c0d0e0f10)))");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto warned = core->WithMessage(
      "TSL configuration uses experimental functions that are not covered by stability guarantees; their names, "
      "arguments, and behavior may change or be removed");
  // One warning from two parses: the refused Filter statement logged none. The list names
  // ProfileID alone, as set is used in the statement too but is not experimental.
  ASSERT_EQ(warned.size(), 1u);
  const Plain* fns = warned[0].Find("functions");
  ASSERT_NE(fns, nullptr);
  ASSERT_EQ(fns->AsList().size(), 1u);
  EXPECT_EQ(fns->AsList()[0].AsString(), "ProfileID");
}

TEST(Registry, StatementsRunThroughTheLibrary) {
  Parser<K> p = LibraryParser(Logger());
  // Results are compared as text. In the third case Split gives three parts, Len counts 3 and
  // String turns that integer into "3".
  struct Case {
    const char* statement;
    const char* want;  // attributes["out"] afterwards
  } cases[] = {
      {R"(set(attributes["out"], Concat([SHA256("a"), ToUpperCase("b")], "-")))",
       "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb-B"},
      {R"(set(attributes["out"], "x-y-z") where IsMatch("x-y", "^x"))", "x-y-z"},
      {R"(set(attributes["out"], String(Len(Split("a,b,c", ",")))))", "3"},
  };
  for (const Case& c : cases) {
    auto s = p.ParseStatement(c.statement);
    ASSERT_TRUE(s.ok()) << c.statement << ": " << s.error().Message();
    // A new record per case, so an "out" written by one statement cannot satisfy the next.
    auto slice = tlog::NewLogRecordSlice();
    K ctx{slice->AppendEmpty()};
    StatementResult<K> r = (*s)->Execute(Context::Background(), &ctx);
    ASSERT_FALSE(r.error) << c.statement << ": " << r.error.Message();
    EXPECT_TRUE(r.matched) << c.statement;
    auto [out, found] = ctx.record.Attributes().Get("out");
    ASSERT_TRUE(found) << c.statement;
    EXPECT_EQ(out.AsString(), c.want) << c.statement;
  }
}

// The converters are compiled once and adapted to each context: what their
// arguments read and write is the K item's, literal arguments stay literal,
// and their texts name the context they run in.
TEST(SharedConverters, ReadAndWriteTheItemThroughTheirArguments) {
  Parser<K> p = LibraryParser(Logger());
  metadata::RegisterGates();
  const featuregate::Gate& gate = metadata::EnableDynamicSliceArgumentsGate();
  // The gate's value is kept here and written back by the last line, as the registry is global.
  // Set returns an error, so a false result means it worked.
  const bool was = gate.IsEnabled();
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), true));
  struct Case {
    const char* statement;
    const char* want;  // attributes["out"] afterwards, or the list's texts joined by "|"
  } cases[] = {
      // A path argument (a getter of the record), strict and Like.
      {R"(set(attributes["out"], SHA1(attributes["in"])))", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {R"(set(attributes["out"], String(Len(attributes["list"]))))", "3"},
      // A list read from the record per item (a run-time slice argument).
      {R"(set(attributes["out"], Concat(attributes["list"], "+")))", "x+y+z"},
      // A map argument of the record.
      {R"(set(attributes["out"], String(IsMap(attributes))))", "true"},
      // A run-time pattern, compiled per call.
      {R"(set(attributes["out"], String(IsMatch(attributes["in"], attributes["pat"]))))", "true"},
      // A get-setter: the converter list's append writes the record's list.
      {R"(append(attributes["list"], "w"))", "x|y|z|w"},
  };
  for (const Case& c : cases) {
    auto s = p.ParseStatement(c.statement);
    ASSERT_TRUE(s.ok()) << c.statement << ": " << s.error().Message();
    auto slice = tlog::NewLogRecordSlice();
    K ctx{slice->AppendEmpty()};
    // The record the cases read: "abc" matches ^a.c$, since the dot stands for one character, and
    // the three list elements give Len 3 and Concat "x+y+z".
    ctx.record.Attributes().PutStr("in", "abc");
    ctx.record.Attributes().PutStr("pat", "^a.c$");
    tcommon::Slice list = ctx.record.Attributes().PutEmptySlice("list");
    for (const char* e : {"x", "y", "z"}) list.AppendEmpty().SetStr(e);
    StatementResult<K> r = (*s)->Execute(Context::Background(), &ctx);
    ASSERT_FALSE(r.error) << c.statement << ": " << r.error.Message();
    // append sets no "out", so for that case the list itself is read back and joined: x|y|z|w
    // shows that the element was added to the record's list and not to a copy.
    auto [out, found] = ctx.record.Attributes().Get("out");
    std::string got;
    if (found) {
      got = out.AsString();
    } else {
      tcommon::Slice l = ctx.record.Attributes().Get("list").first.Slice();
      for (int i = 0; i < l.Len(); ++i) got += (i ? "|" : "") + l.At(i).AsString();
    }
    EXPECT_EQ(got, c.want) << c.statement;
  }
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), was));
}

TEST(SharedConverters, LiteralArgumentsAreFoldedAtBinding) {
  Parser<K> p = LibraryParser(Logger());
  // A literal pattern is compiled when the statement is built: a bad one
  // refuses the statement; the same pattern read from the record fails the
  // call instead.
  auto bound = p.ParseStatement(R"(set(attributes["out"], IsMatch(attributes["in"], "(")))");
  ASSERT_FALSE(bound.ok());
  EXPECT_NE(bound.error().Message().find("couldn't create function"), std::string::npos) << bound.error().Message();
  auto s = p.ParseStatement(R"(set(attributes["out"], IsMatch(attributes["in"], attributes["pat"])))");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  K ctx{slice->AppendEmpty()};
  ctx.record.Attributes().PutStr("in", "abc");
  ctx.record.Attributes().PutStr("pat", "(");
  StatementResult<K> r = (*s)->Execute(Context::Background(), &ctx);
  EXPECT_TRUE(r.error);
  // A literal target of a conversion is converted once: Int("12") needs no item.
  auto folded = p.ParseStatement(R"(set(attributes["out"], Int("12")))");
  ASSERT_TRUE(folded.ok()) << folded.error().Message();
  // The same record serves again although it still carries the bad pattern: this statement reads
  // neither attribute. "out" then holds the integer 12, not its text, which is why it is read with
  // Int().
  r = (*folded)->Execute(Context::Background(), &ctx);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(ctx.record.Attributes().Get("out").first.Int(), 12);
}

// ParseJSON fails on the broken text when its value is asked for, inside the getter of the outer
// function's argument, and that getter puts its own type name in front. The bracketed name must be
// testing.LogContext, though the converter itself was compiled over the erased context.
TEST(SharedConverters, ErrorsNameTheContextTheyRunIn) {
  Parser<K> p = LibraryParser(Logger());
  struct Case {
    const char* statement;
    const char* want;  // the start of the run-time error
  } cases[] = {
      {R"(set(attributes["out"], Int(ParseJSON(attributes["in"]))))",
       "error getting value in tsl.StandardIntLikeGetter[testing.LogContext]: "},
      {R"(set(attributes["out"], IsString(ParseJSON(attributes["in"]))))",
       "error getting value in tsl.StandardStringGetter[testing.LogContext]: "},
      {R"(set(attributes["out"], IsMap(ParseJSON(attributes["in"]))))",
       "error getting value in tsl.StandardPMapGetter[testing.LogContext]: "},
  };
  for (const Case& c : cases) {
    auto s = p.ParseStatement(c.statement);
    ASSERT_TRUE(s.ok()) << c.statement << ": " << s.error().Message();
    auto slice = tlog::NewLogRecordSlice();
    K ctx{slice->AppendEmpty()};
    ctx.record.Attributes().PutStr("in", "{not json");
    StatementResult<K> r = (*s)->Execute(Context::Background(), &ctx);
    ASSERT_TRUE(r.error) << c.statement;
    // Looked for anywhere in the message, so text put around it on the way out does not matter.
    EXPECT_NE(r.error.Message().find(c.want), std::string::npos) << c.statement << ": " << r.error.Message();
  }
}

TEST(SharedConverters, AdaptionKeepsTheTableAndRefusesWhatCannotCross) {
  FactoryPtr<ErasedContext> concat;
  // Found by name, so the list's order does not matter here. Copying the pointer keeps the factory
  // alive once the loop's temporary list is gone.
  for (const auto& f : ErasedConverters()) {
    if (f->Name() == "Concat") concat = f;
  }
  ASSERT_NE(concat, nullptr);
  FactoryPtr<K> adapted = AdaptFactory<K>(concat);
  EXPECT_EQ(adapted->Name(), "Concat");
  ASSERT_NE(adapted->Params(), nullptr);
  ASSERT_EQ(adapted->Params()->size(), concat->Params()->size());
  for (size_t i = 0; i < concat->Params()->size(); ++i) {
    EXPECT_EQ((*adapted->Params())[i].kind, (*concat->Params())[i].kind);
    EXPECT_EQ((*adapted->Params())[i].optional, (*concat->Params())[i].optional);
  }
  // The create function only has to exist, as the test does not call CreateFunction: the
  // experimental flag alone is looked at, and adapting has to carry it over.
  FactoryPtr<ErasedContext> exp = NewFactory<ErasedContext>(
      "Exp", std::vector<ParamSpec>{{"Value", "Getter"}},
      [](const FunctionContext&, Arguments*) -> Result<ExprFunc<ErasedContext>> { return Error::New("unused"); },
      {.experimental = true});
  EXPECT_TRUE(AdaptFactory<K>(exp)->Experimental());
  EXPECT_FALSE(adapted->Experimental());
  // Kinds that cannot be adapted: a function, a lambda and a list of an unknown kind. Adapting
  // itself throws, before a statement could name the converter.
  for (const char* kind : {"FunctionGetter", "LambdaExpression", "[]Nonsense"}) {
    FactoryPtr<ErasedContext> f = NewFactory<ErasedContext>(
        "F", std::vector<ParamSpec>{{"Value", kind}},
        [](const FunctionContext&, Arguments*) -> Result<ExprFunc<ErasedContext>> { return Error::New("unused"); });
    EXPECT_THROW(AdaptFactory<K>(f), MisuseError) << kind;
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
