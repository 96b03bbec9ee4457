/*
 * Checks flattening, regrouping and the scope hash on small hand-built batches and on one large
 * one. Build turns nested specs into a batch, the functions under test change it in place, and
 * Shape renders the result as one string per resource entry, so order, grouping and bodies are
 * compared together. Shape leaves out schema URLs, dropped counts and entity references; tests
 * that depend on those read them from the batch directly.
 */
#include "processor/transformprocessor/internal/logs/flatten.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tdata/xtdata/entity/entity.h"

namespace quarnel::transformprocessor::logs {
namespace flatten_test {

// The members with defaults come last, so a case can give just name, version and bodies and add a
// schema URL or dropped count where it matters.
struct ScopeSpec {
  std::string name;
  std::string version;
  std::vector<std::string> bodies;
  std::string schema_url{};
  uint32_t dropped = 0;
};
struct ResourceSpec {
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<ScopeSpec> scopes;
  std::string schema_url{};
};

// Attribute values are written as text, so a test that needs another type, a resource dropped
// count or entity references sets them on the returned batch. A spec without scopes gives a
// resource entry without scope entries.
tlog::Logs Build(const std::vector<ResourceSpec>& spec) {
  tlog::Logs ld = tlog::NewLogs();
  for (const ResourceSpec& r : spec) {
    tlog::ResourceLogs rl = ld.ResourceLogs().AppendEmpty();
    rl.SetSchemaUrl(r.schema_url);
    for (const auto& [k, v] : r.attrs) rl.Resource().Attributes().PutStr(k, v);
    for (const ScopeSpec& s : r.scopes) {
      tlog::ScopeLogs sl = rl.ScopeLogs().AppendEmpty();
      sl.Scope().SetName(s.name);
      sl.Scope().SetVersion(s.version);
      sl.Scope().SetDroppedAttributesCount(s.dropped);
      sl.SetSchemaUrl(s.schema_url);
      for (const std::string& b : s.bodies) sl.LogRecords().AppendEmpty().Body().SetStr(b);
    }
  }
  return ld;
}

// "r=attrs|scope@version:bodies,..." per resource entry, in order.
std::vector<std::string> Shape(const tlog::Logs& ld) {
  std::vector<std::string> out;
  for (int i = 0; i < ld.ResourceLogs().Len(); ++i) {
    tlog::ResourceLogs rl = ld.ResourceLogs().At(i);
    std::string s;
    // Attributes appear in stored order, so a merged entry shows the order of the entry that was
    // kept. AsString hides the value's type: an integer 1 and a text "1" render alike.
    rl.Resource().Attributes().Range([&](std::string_view k, const tcommon::Value& v) {
      s += std::string(k) + "=" + v.AsString() + ";";
      return true;
    });
    for (int j = 0; j < rl.ScopeLogs().Len(); ++j) {
      tlog::ScopeLogs sl = rl.ScopeLogs().At(j);
      s += "|" + std::string(sl.Scope().Name()) + "@" + std::string(sl.Scope().Version()) + ":";
      for (int k = 0; k < sl.LogRecords().Len(); ++k) s += std::string(sl.LogRecords().At(k).Body().Str()) + ",";
    }
    out.push_back(s);
  }
  return out;
}

// The three resources hold 4, 2 and 0 records, so six entries are expected. The scope named
// "empty" and the third resource have no records and vanish.
TEST(FlattenLogs, OneEntryPerRecordCarryingItsResourceAndScope) {
  tlog::Logs ld = Build({{{{"r", "1"}}, {{"s", "1", {"a", "b"}, "scope-url", 3}, {"t", "2", {"c", "d"}}}, "res-url"},
                         {{{"r", "2"}}, {{"s", "1", {"e", "f"}}, {"empty", "", {}}}},
                         {{{"r", "3"}}, {}}});
  tlog::ResourceLogs first = ld.ResourceLogs().At(0);
  first.Resource().SetDroppedAttributesCount(7);
  // Set on the source entry before flattening, so that finding it on all four flat entries below
  // shows the resource is copied whole, beyond its attributes.
  auto ref = xtdata::entity::ResourceEntityRefs(first.Resource()).AppendEmpty();
  ref.SetType("host");

  FlattenLogs(ld.ResourceLogs());
  EXPECT_EQ(Shape(ld), (std::vector<std::string>{"r=1;|s@1:a,", "r=1;|s@1:b,", "r=1;|t@2:c,", "r=1;|t@2:d,",
                                                 "r=2;|s@1:e,", "r=2;|s@1:f,"}));
  for (int i = 0; i < 4; ++i) {
    tlog::ResourceLogs rl = ld.ResourceLogs().At(i);
    EXPECT_EQ(rl.SchemaUrl(), "res-url") << i;
    EXPECT_EQ(rl.Resource().DroppedAttributesCount(), 7u) << i;
    auto refs = xtdata::entity::ResourceEntityRefs(rl.Resource());
    ASSERT_EQ(refs.Len(), 1) << i;
    EXPECT_EQ(refs.At(0).Type(), "host");
  }
  // Flat entries 0 and 1 come from scope "s", which has a schema URL and a dropped count; entry 2
  // comes from "t", which has neither.
  EXPECT_EQ(ld.ResourceLogs().At(0).ScopeLogs().At(0).SchemaUrl(), "scope-url");
  EXPECT_EQ(ld.ResourceLogs().At(1).ScopeLogs().At(0).Scope().DroppedAttributesCount(), 3u);
  EXPECT_EQ(ld.ResourceLogs().At(2).ScopeLogs().At(0).SchemaUrl(), "");

  // An empty batch must pass through both steps and stay empty.
  tlog::Logs empty = tlog::NewLogs();
  FlattenLogs(empty.ResourceLogs());
  GroupByResourceLogs(empty.ResourceLogs());
  EXPECT_EQ(empty.ResourceLogs().Len(), 0);
}

// The table cases go through flattening and regrouping together, so each expected shape is the
// result of the round trip. In the first case the flat entries have resources 1, 2, 1; the third
// joins the first, giving bodies "a,c," ahead of resource 2.
TEST(FlattenLogs, RegroupingMergesAlikeEntriesWhereTheFirstStood) {
  struct Case {
    std::string what;
    std::vector<ResourceSpec> input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"equal resources apart in the input merge, later records after the first's",
       {{{{"r", "1"}}, {{"s", "1", {"a"}}}}, {{{"r", "2"}}, {{"s", "1", {"b"}}}}, {{{"r", "1"}}, {{"s", "1", {"c"}}}}},
       {"r=1;|s@1:a,c,", "r=2;|s@1:b,"}},
      {"attribute order does not count",
       {{{{"a", "1"}, {"b", "2"}}, {{"s", "", {"x"}}}}, {{{"b", "2"}, {"a", "1"}}, {{"s", "", {"y"}}}}},
       {"a=1;b=2;|s@:x,y,"}},
      {"scopes differing in version stay apart",
       {{{{"r", "1"}}, {{"s", "1", {"a"}}, {"s", "2", {"b"}}, {"s", "1", {"c"}}}}},
       {"r=1;|s@1:a,c,|s@2:b,"}},
      {"scopes differing in the dropped count merge",
       {{{{"r", "1"}}, {{"s", "1", {"a"}, "", 1}, {"s", "1", {"b"}, "", 2}}}},
       {"r=1;|s@1:a,b,"}},
      {"scopes differing in schema URL stay apart",
       {{{{"r", "1"}}, {{"s", "1", {"a"}, "u1"}, {"s", "1", {"b"}, "u2"}}}},
       {"r=1;|s@1:a,|s@1:b,"}},
  };
  for (const Case& c : cases) {
    tlog::Logs ld = Build(c.input);
    FlattenLogs(ld.ResourceLogs());
    GroupByResourceLogs(ld.ResourceLogs());
    EXPECT_EQ(Shape(ld), c.want) << c.what;
  }

  // An integer 1 and a text "1" are different resources.
  tlog::Logs typed = Build({{{}, {{"s", "", {"a"}}}}, {{}, {{"s", "", {"b"}}}}});
  typed.ResourceLogs().At(0).Resource().Attributes().PutInt("r", 1);
  typed.ResourceLogs().At(1).Resource().Attributes().PutStr("r", "1");
  GroupByResourceLogs(typed.ResourceLogs());
  EXPECT_EQ(typed.ResourceLogs().Len(), 2);

  // A merged entry keeps its first entry's schema URL, dropped count and
  // entity references.
  tlog::Logs kept = Build({{{{"r", "1"}}, {{"s", "", {"a"}}}, "first"}, {{{"r", "1"}}, {{"s", "", {"b"}}}, "second"}});
  kept.ResourceLogs().At(0).Resource().SetDroppedAttributesCount(4);
  // The reference sits on the second entry alone, so a count of zero after the merge shows that
  // nothing of the second resource is carried over.
  xtdata::entity::ResourceEntityRefs(kept.ResourceLogs().At(1).Resource()).AppendEmpty().SetType("second");
  FlattenLogs(kept.ResourceLogs());
  GroupByResourceLogs(kept.ResourceLogs());
  ASSERT_EQ(kept.ResourceLogs().Len(), 1);
  EXPECT_EQ(kept.ResourceLogs().At(0).SchemaUrl(), "first");
  EXPECT_EQ(kept.ResourceLogs().At(0).Resource().DroppedAttributesCount(), 4u);
  EXPECT_EQ(xtdata::entity::ResourceEntityRefs(kept.ResourceLogs().At(0).Resource()).Len(), 0);
  EXPECT_EQ(Shape(kept), std::vector<std::string>{"r=1;|s@:a,b,"});
}

// Scope 0 is the baseline. Scope 1 differs from it only in the dropped count, which must not
// change the hash; scopes 2, 3 and 4 differ in schema URL, name and version, and each must.
TEST(FlattenLogs, ScopeHashCoversSchemaNameVersionAndAttributes) {
  tlog::Logs ld = Build(
      {{{}, {{"s", "1", {}}, {"s", "1", {}, "", 9}, {"s", "1", {}, "u"}, {"t", "1", {}}, {"s", "2", {}}}}});
  auto sls = ld.ResourceLogs().At(0).ScopeLogs();
  EXPECT_EQ(HashScopeLogs(sls.At(0)), HashScopeLogs(sls.At(1)));
  for (int i = 2; i < sls.Len(); ++i) EXPECT_NE(HashScopeLogs(sls.At(0)), HashScopeLogs(sls.At(i))) << i;
  // Scope 1 hashed like scope 0 until now, so the new attribute alone accounts for the difference.
  sls.At(1).Scope().Attributes().PutStr("k", "v");
  EXPECT_NE(HashScopeLogs(sls.At(0)), HashScopeLogs(sls.At(1)));
}

// A large flat batch regroups into its resources: 20,000 records of 100.
TEST(FlattenLogs, LargeBatchRegroups) {
  std::vector<ResourceSpec> spec;
  for (int r = 0; r < 100; ++r) {
    // The scope is the same under every resource, so only the attribute "r" keeps the 100 groups
    // apart.
    ScopeSpec s{"s", "", {}};
    for (int i = 0; i < 200; ++i) s.bodies.push_back(std::to_string(i));
    spec.push_back({{{"r", std::to_string(r)}}, {s}});
  }
  tlog::Logs ld = Build(spec);
  FlattenLogs(ld.ResourceLogs());
  ASSERT_EQ(ld.ResourceLogs().Len(), 20000);
  GroupByResourceLogs(ld.ResourceLogs());
  ASSERT_EQ(ld.ResourceLogs().Len(), 100);
  for (int r = 0; r < 100; ++r) {
    ASSERT_EQ(ld.ResourceLogs().At(r).ScopeLogs().Len(), 1);
    auto records = ld.ResourceLogs().At(r).ScopeLogs().At(0).LogRecords();
    ASSERT_EQ(records.Len(), 200);
    // Bodies count up from "0" within each resource, so "199" in the last place shows that the
    // final record stayed last.
    EXPECT_EQ(records.At(199).Body().Str(), "199");
  }
}

}  // namespace flatten_test
}  // namespace quarnel::transformprocessor::logs
