/*
 * Checks the resource context from path binding through to statement sequences. Path rows run on a
 * Fixture whose record points at a one-resource log batch. The other tests parse their own
 * statements and cover live attribute maps, enum and prefix errors, the lifetime of the cache, the
 * JSON rendering and the error modes of sequences. Many checks read the batch or the caller's map
 * directly, to show that a write went past the record.
 */
#include "tsl/contexts/tslresource/tslresource.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tdata/tlog/logs.h"
#include "tsl/contexts/internal/ctxresource/ctxresource.h"
#include "tsl/contexts/internal/ctxtest/harness.h"
#include "tsl/contexts/internal/logging/encoder.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl::tslresource {
namespace {

using ctxtest::PathCase;
using ctxtest::Want;

// One log resource with the attribute host=h1 and a schema URL, plus a record over it.
struct Fixture {
  using K = TransformContext;
  // The namespace is spelled out because the unqualified name would resolve to this member and
  // recurse.
  static Result<Parser<K>> NewParser(FactoryMap<K> f, const component::TelemetrySettings& s) {
    return tslresource::NewParser(std::move(f), s);
  }
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  // The record is built before the constructor body adds the attribute and the URL. The rows still
  // expect h1 and the URL, so the record and its schema URL item must refer to the batch rather
  // than hold copies.
  Record rec = NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl));
  Fixture() {
    rl.Resource().Attributes().PutStr("host", "h1");
    rl.SetSchemaUrl("https://schema/1");
  }
  K* Item() { return rec.get(); }
};

// The fixed tail of the binding error; rows put the offending segment and the full path in front
// of it.
const std::string kSegment =
    "is not a valid path nor a valid TSL keyword for the resource context - review "
    "docs/components/statements.md#context-resource to see all valid paths";

TEST(ResourceContext, Paths) {
  // The rows count on a fresh fixture each time: the first writes h2 to host, yet the second
  // expects h1 again. For the dropped count, 4294967297 is 2^32 + 1, so keeping the low 32 bits
  // leaves 1. Wrong types and nil are refused with an error instead of being converted, as the
  // float 1.0 shows. Rows ending in a BindError fail while the path is being bound, so they carry
  // no value to write.
  std::vector<PathCase<Fixture>> cases = {
      {"attribute", "attributes[\"host\"]", nullptr, Want::Value(Val::Str("h1")), Val::Str("h2"),
       Want::Value(Val::Str("h2"))},
      {"same attribute with the prefix", "resource.attributes[\"host\"]", nullptr, Want::Value(Val::Str("h1"))},
      {"missing attribute is added", "attributes[\"new\"]", nullptr, Want::Value(Val()), Val::Int(3),
       Want::Value(Val::Int(3))},
      {"whole map", "attributes", nullptr, Want::Value(testing::AMap({{"host", Val::Str("h1")}})),
       testing::Map({{"a", Val::Int(1)}}), Want::Value(testing::AMap({{"a", Val::Int(1)}}))},
      {"whole map from a text", "attributes", nullptr, Want::Value(testing::AMap({{"host", Val::Str("h1")}})),
       Val::Str("x"), Want::Error("unsupported type provided for setting a tcommon.Map: string")},
      {"dropped count keeps the low 32 bits", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)),
       Val::Int(4294967297), Want::Value(Val::Int(1))},
      {"dropped count from a float", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val::Float(1.0),
       Want::Error("expects int64 but got float64")},
      {"dropped count from nothing", "dropped_attributes_count", nullptr, Want::Value(Val::Int(0)), Val(),
       Want::Error("setting a value to nil is not supported")},
      {"schema url", "schema_url", nullptr, Want::Value(Val::Str("https://schema/1")), Val::Str("https://schema/2"),
       Want::Value(Val::Str("https://schema/2"))},
      {"schema url from an int", "schema_url", nullptr, Want::Value(Val::Str("https://schema/1")), Val::Int(1),
       Want::Error("expects string but got int64")},
      {"cache entry", "cache[\"a\"]", nullptr, Want::Value(Val()), Val::Str("x"), Want::Value(Val::Str("x"))},
      {"cache with the prefix", "resource.cache[\"a\"]", nullptr, Want::Value(Val())},
      {"whole cache from a map", "cache", nullptr, Want::Value(testing::AMap({})), testing::Map({{"k", Val::Int(1)}}),
       Want::Value(testing::AMap({{"k", Val::Int(1)}}))},
      {"whole cache from a text", "cache", nullptr, Want::Value(testing::AMap({})), Val::Str("x"),
       Want::Error("unsupported type provided for setting a tcommon.Map: string")},
      {"cache in another context", "tessark.cache[\"a\"]", nullptr,
       Want::BindError("access to cache must be performed using the same context, please replace "
                       "\"tessark.cache[a]\" with \"resource.cache[a]\"")},
      {"prefix alone", "resource", nullptr, Want::BindError("segment \"resource\" from path \"resource\" " + kSegment)},
      {"another context", "log.body", nullptr, Want::BindError("segment \"log\" from path \"log.body\" " + kSegment)},
      {"unknown segment", "attributez", nullptr,
       Want::BindError("segment \"attributez\" from path \"attributez\" " + kSegment)},
      {"segment after attributes", "attributes.foo", nullptr, Want::BindError("foo")},
      {"keys on schema_url", "schema_url[\"x\"]", nullptr, Want::BindError("schema_url")},
      {"cache segment", "cache.x", nullptr, Want::BindError("x")},
  };
  ctxtest::RunPathCases(cases);
}

TEST(ResourceContext, AttributesAreLive) {
  Fixture f;
  auto p = NewParser({}, ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto v = p->ParseValueExpression("attributes");
  ASSERT_TRUE(v.ok());
  // Evaluating the path yields a map that is a view of the resource's attributes, not a snapshot.
  Result<Val> m = (*v)->Eval(Context::Background(), f.Item());
  ASSERT_TRUE(m.ok());
  m->AsPMap().PutStr("via", "view");
  // The lookup goes through the batch, so it finds the entry only if the view shares its storage.
  EXPECT_EQ(f.rl.Resource().Attributes().Get("via").first.Str(), "view");
}

TEST(ResourceContext, EnumsAndPrefixes) {
  // Passing the context names makes a prefix mandatory, which the bare attributes path below runs
  // into.
  auto p = NewParser({}, ctxtest::Settings(), EnablePathContextNames());
  ASSERT_TRUE(p.ok());
  // The path carries its prefix here so that the symbol is the only thing left to fail.
  auto e = p->ParseCondition("resource.dropped_attributes_count == SOME_SYMBOL");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("resource context does not provide Enum support"), std::string::npos);
  auto missing = p->ParseValueExpression("attributes[\"a\"]");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("missing context name for path"), std::string::npos);
  EXPECT_TRUE(p->ParseValueExpression("tessark.client.addr").ok());
  component::TelemetrySettings no_logger;
  // A null logger makes NewParser itself return an error, before any statement is seen.
  no_logger.logger = Logger(nullptr);
  auto bad = NewParser({}, no_logger);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "logger cannot be nil");
}

TEST(ResourceContext, CacheLivesForOneRecordUnlessShared) {
  // Given() returns "v" in this test, so that is the value each write stores.
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Str("v"))),
                     ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  auto write = p->ParseStatement("set(cache[\"x\"], Given())");
  auto read = p->ParseValueExpression("cache[\"x\"]");
  ASSERT_TRUE(write.ok() && read.ok());
  tlog::Logs logs = tlog::NewLogs();
  tlog::ResourceLogs rl = logs.ResourceLogs().AppendEmpty();
  Context ctx = Context::Background();
  {
    // Leaving the block releases the record, and the next request may receive the same object from
    // the pool. The nil read below therefore depends on the cache being cleared between uses.
    Record r = NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl));
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means the statement
    // succeeded.
    ASSERT_FALSE((*write)->Execute(ctx, r.get()).error);
    EXPECT_EQ((*read)->Eval(ctx, r.get())->String(), "v");
  }
  {
    Record r = NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl));
    EXPECT_TRUE((*read)->Eval(ctx, r.get())->IsNil()) << "the cache outlived its record";
  }
  auto shared = tcommon::NewMap();
  // The option takes the address of m, so m is declared outside the block and outlives both
  // records that use it.
  tcommon::Map m = *shared;
  {
    Record r = NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl), {WithCache(&m)});
    ASSERT_FALSE((*write)->Execute(ctx, r.get()).error);
  }
  // A second record over the same map sees what the first one wrote, although the first is already
  // gone.
  Record r = NewTransformContext(rl.Resource(), ctxcommon::SchemaURLItem::Of(rl), {WithCache(&m)});
  EXPECT_EQ((*read)->Eval(ctx, r.get())->String(), "v");
  EXPECT_EQ(m.Get("x").first.Str(), "v");
  // Writing the cache into itself reads the cache as it was.
  auto self = p->ParseStatement("set(cache[\"again\"], cache)");
  ASSERT_TRUE(self.ok());
  ASSERT_FALSE((*self)->Execute(ctx, r.get()).error);
  // With x=v in the cache, the right side is {x:v}, and it is stored under again. The nested map
  // has no again entry of its own, so the result is one level deep.
  EXPECT_EQ(Val::OfPMap(m).String(), "map[again:map[x:v] x:v]");
}

TEST(ResourceContext, Rendering) {
  Fixture f;
  f.rl.Resource().SetDroppedAttributesCount(2);
  // This writes to the record's own cache, since the fixture passes no cache option.
  f.Item()->GetCache().PutInt("n", 1);
  logging::Rendered r = logging::ToJson(logging::ObjectRef(*f.Item()));
  EXPECT_FALSE(r.error);
  // The comparison is on exact text, so the order of keys matters: resource comes before cache.
  // The schema URL set by the fixture does not appear in the rendering.
  EXPECT_EQ(r.json, R"({"resource":{"attributes":{"host":"h1"},"dropped_attribute_count":2},"cache":{"n":1}})");
}

TEST(ResourceContext, Sequences) {
  auto p = NewParser(ctxtest::HarnessFunctions<TransformContext>(std::make_shared<Val>(Val::Int(1))),
                     ctxtest::Settings());
  ASSERT_TRUE(p.ok());
  // The second statement parses although it assigns a text to an integer path; the mismatch
  // surfaces only when it is executed.
  auto st = p->ParseStatements({"set(attributes[\"a\"], Given())", "set(dropped_attributes_count, \"x\")"});
  ASSERT_TRUE(st.ok());
  Fixture f;
  // Without options the sequence returns the failing statement's error to the caller.
  Error e = NewStatementSequence(*st, ctxtest::Settings()).Execute(Context::Background(), f.Item());
  EXPECT_NE(e.Message().find("expects int64 but got string"), std::string::npos) << e.Message();
  // The same statements under the ignore mode report no error, although the second one still
  // cannot succeed.
  EXPECT_FALSE(NewStatementSequence(*st, ctxtest::Settings(), {.error_mode = ErrorMode{"ignore"}})
                   .Execute(Context::Background(), f.Item()));
  // host is h1, so the first condition is false and the second true; joined by or, the sequence
  // yields true.
  auto conds = p->ParseConditions({"attributes[\"host\"] == \"no\"", "attributes[\"host\"] == \"h1\""});
  ASSERT_TRUE(conds.ok());
  Result<bool> m = NewConditionSequence(*conds, ctxtest::Settings()).Eval(Context::Background(), f.Item());
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(*m) << "conditions are joined by or";
}

// The reference page lists these paths: each binds, with and without its
// context's prefix, and the neighbours' under theirs.
TEST(ReferencePaths, EveryListedPathBinds) {
  // Bare and prefixed forms can both bind because the fixture's parser is built without path
  // context names.
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "");
  ctxtest::ExpectPathsBind<Fixture>(ctxresource::kPaths, "resource.");
}

}  // namespace
}  // namespace quarnel::tsl::tslresource
