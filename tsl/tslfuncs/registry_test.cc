#include "tsl/tslfuncs/registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "component/component.h"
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
    if (c != "append" && c != "delete_index") EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c[0]))) << c;
  }
}

TEST(Registry, EachCallMakesNewFactories) {
  FactoryMap<K> a = StandardFuncs<K>();
  FactoryMap<K> b = StandardFuncs<K>();
  for (const auto& [name, f] : a) EXPECT_NE(f.get(), b.at(name).get()) << name;
}

TEST(Registry, AddersWriteByNameAndReplace) {
  FactoryMap<K> m = StandardConverters<K>();
  WithProfileConverters<K>(m);
  const Factory<K>* first = m.at("ProfileID").get();
  WithProfileConverters<K>(m);
  EXPECT_NE(m.at("ProfileID").get(), first);
  WithExperimentalConverters<K>(m);
  EXPECT_EQ(m.size(), 97u + 1 + 8);
  for (const char* name : {"ProfileID", "All", "Filter", "When"}) EXPECT_TRUE(m.at(name)->Experimental()) << name;
  EXPECT_FALSE(m.at("Concat")->Experimental());
}

TEST(Registry, ACreateFunctionRefusesAnotherFunctionsRecord) {
  FactoryMap<K> m = StandardFuncs<K>();
  const Factory<K>& set = *m.at("set");
  const Factory<K>& del = *m.at("delete_key");
  ASSERT_NE(del.Params(), nullptr);
  Arguments other(*del.Params());
  Result<ExprFunc<K>> f = set.CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().Message(), "SetFactory args must be of type *SetArguments");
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
  ASSERT_EQ(warned.size(), 1u);
  const Plain* fns = warned[0].Find("functions");
  ASSERT_NE(fns, nullptr);
  ASSERT_EQ(fns->AsList().size(), 1u);
  EXPECT_EQ(fns->AsList()[0].AsString(), "ProfileID");
}

TEST(Registry, StatementsRunThroughTheLibrary) {
  Parser<K> p = LibraryParser(Logger());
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

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
