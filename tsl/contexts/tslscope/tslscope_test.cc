/*
 * Checks the scope context from end to end: which paths bind, what they read and write, which
 * prefixes and symbols are refused, and how a record renders as JSON. Fixture builds a small log
 * batch and a record over it, and the path harness works through that type. The other tests call
 * NewParser or the JSON renderer directly.
 */
#include "tsl/contexts/tslscope/tslscope.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tdata/tlog/logs.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxscope/ctxscope.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslscope {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

struct Fixture {
  using K = TransformContext;
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslscope::NewParser(std::move(f), s);
  }
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
  // The record is built before the constructor body sets any name or URL, and the cases still
  // expect those values. The scope and both schema URL items must therefore refer to the batch and
  // not hold a snapshot of it.
  Record rec = NewTransformContext(sl.Scope(), rl.Resource(), ctxcommon::SchemaURLItem::Of(sl),
                                   ctxcommon::SchemaURLItem::Of(rl));
  Fixture() {
    sl.Scope().SetName("lib");
    sl.Scope().SetVersion("1.0");
    sl.Scope().Attributes().PutStr("k", "v");
    sl.SetSchemaUrl("https://scope");
    rl.SetSchemaUrl("https://resource");
  }
  K* Item() { return rec.get(); }
};

const std::string kScopeSegment =
    "is not a valid path nor a valid TSL keyword for the scope context - review "
    "docs/components/statements.md#context-scope to see all valid paths";

TEST(ScopeContext, Paths) {
  // Writing -1 to dropped_attributes_count reads back as 4294967295, which is 2^32 - 1, because
  // the count keeps only the low 32 bits. A wrong type, such as an int for scope.name, is refused
  // when the value is set, while a misspelt path or resource.cache already fails when the path is
  // bound.
  std::vector<PathCase<Fixture>> cases = {
      {"name", "name", nullptr, Want::Value(Val::Str("lib")), Val::Str("lib2"), Want::Value(Val::Str("lib2"))},
      {"name from an int", "scope.name", nullptr, Want::Value(Val::Str("lib")), Val::Int(1),
       Want::Error("expects string but got int64")},
      {"version by the long prefix", "instrumentation_scope.version", nullptr, Want::Value(Val::Str("1.0")),
       Val::Str("2.0"), Want::Value(Val::Str("2.0"))},
      {"attribute", "attributes[\"k\"]", nullptr, Want::Value(Val::Str("v")), Val::Bool(true),
       Want::Value(Val::Bool(true))},
      {"dropped count", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val::Int(-1),
       Want::Value(Val::Int(4294967295))},
      {"scope schema url", "scope.schema_url", nullptr, Want::Value(Val::Str("https://scope"))},
      {"resource schema url", "resource.schema_url", nullptr, Want::Value(Val::Str("https://resource")),
       Val::Str("https://r2"), Want::Value(Val::Str("https://r2"))},
      {"resource attribute", "resource.attributes[\"x\"]", nullptr, Want::Value(Val())},
      {"cache", "cache[\"a\"]", nullptr, Want::Value(Val())},
      {"cache with the scope prefix", "scope.cache[\"a\"]", nullptr, Want::Value(Val())},
      {"cache under the resource", "resource.cache[\"a\"]", nullptr,
       Want::BindError("please replace \"resource.cache[a]\" with \"scope.cache[a]\"")},
      {"misspelt", "scope.nam", nullptr, Want::BindError("segment \"nam\" from path \"scope.nam\" " + kScopeSegment)},
      {"keys on name", "scope.name[\"x\"]", nullptr, Want::BindError("name")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(ScopeContext, PrefixesAndEnums) {
  // With these options only the listed names count as context prefixes. instrumentation_scope has
  // an accessor but is not listed, so parsing it gives an error that names it as a context, while
  // scope.name binds.
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  auto e = p->ParseValueExpression("instrumentation_scope.name");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("context \"instrumentation_scope\" from path"), std::string::npos)
      << e.error().Message();
  EXPECT_TRUE(p->ParseValueExpression("scope.name").ok());
  auto en = p->ParseCondition("scope.name == SYMBOL");
  ASSERT_FALSE(en.ok());
  EXPECT_NE(en.error().Message().find("instrumentation scope context does not provide Enum support"),
            std::string::npos);
}

TEST(ScopeContext, Rendering) {
  Fixture f;
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_FALSE(r.error);
  // The comparison covers the whole text, so the order resource, scope, cache matters, and so do
  // empty maps and zero counts, which are written out and not dropped.
  EXPECT_EQ(r.json,
            R"({"resource":{"attributes":{},"dropped_attribute_count":0},)"
            R"("scope":{"attributes":{"k":"v"},"dropped_attribute_count":0,"name":"lib","version":"1.0"},"cache":{}})");
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxscope::kPaths, "scope.");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
}

}  // namespace
}  // namespace quarnel::tsl::tslscope
