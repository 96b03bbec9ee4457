/*
 * Checks path parsing and the entry operations built on it. The parsing tests run tables of texts
 * through the parsers and compare the keys, the rewritten path or the exact error message. The
 * operation tests build a fresh entry, act through Field values and inspect what is left,
 * including the order of map members. Error texts are compared in full, so changing a message in
 * the parser means changing it here.
 */
#include "lumbra/entry/field.h"

#include <gtest/gtest.h>

namespace quarnel::entry {
namespace {

using Keys = std::vector<std::string>;

// Accepted texts are compared by their String() form, which need not equal the input: "['body']"
// comes back as "body", and body["it's"] as body.it's, since brackets are only written when some
// key holds a dot.
TEST(FieldParseTest, Texts) {
  struct Case {
    const char* text;
    bool rootable;
    const char* want;  // String() of the parsed path, or the error text
    bool ok;
  } cases[] = {
      {"body", false, "body", true},
      {"body.a.b", false, "body.a.b", true},
      {"body['a.b']", false, "body['a.b']", true},
      {"['body']", false, "body", true},
      {"body[\"it's\"]", false, "body.it's", true},
      {"body['say \"hi\"'].x", false, "body.say \"hi\".x", true},
      {"attributes['log.file.name']", false, "attributes['log.file.name']", true},
      {"resource.host", false, "resource.host", true},
      {"attributes", true, "attributes", true},
      {"resource", true, "resource", true},
      {"attributes", false, "attributes cannot be referenced without subfield", false},
      {"resource", false, "resource cannot be referenced without subfield", false},
      {".a", false, "unrecognized prefix", false},
      {"Body.a", false, "unrecognized prefix", false},
      {"body[a]", false, "splitting field: strings in brackets must be surrounded by quotes", false},
      {"body['a'b]", false, "splitting field: found characters between closed quote and closing bracket", false},
      {"body['a']b", false, "splitting field: bracketed access must be followed by a dot or another bracketed access",
       false},
      {"body['a", false, "splitting field: found unclosed single quote", false},
      {"body[\"a", false, "splitting field: found unclosed double quote", false},
      {"body[", false, "splitting field: found unclosed left bracket", false},
      {"body['a'", false, "splitting field: found unclosed left bracket", false},
      {"", false, "splitting field: fields size is 0", false},
  };
  for (const auto& c : cases) {
    RootableField rf;
    Field f;
    // The flag picks the parser, which is how the same text "attributes" can appear twice in the
    // table, once accepted and once refused.
    Error err = c.rootable ? rf.UnmarshalText(c.text) : f.UnmarshalText(c.text);
    if (c.ok) {
      // ASSERT stops the whole test at the first text wrongly refused, while the EXPECT checks let
      // the remaining cases run.
      ASSERT_TRUE(err.ok()) << c.text << ": " << err.Message();
      EXPECT_EQ(c.rootable ? rf.String() : f.String(), c.want) << c.text;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.text;
    }
  }
}

// Empty keys are kept, not dropped: "a..b" has three. The non-ASCII case works although the scan
// is by byte, because no byte of a multi-byte UTF-8 character equals a dot, bracket or quote.
TEST(FieldParseTest, SplitKeys) {
  struct Case {
    const char* text;
    Keys keys;
  } cases[] = {
      {"a..b", {"a", "", "b"}},      {"a.", {"a", ""}}, {"a.['b']", {"a", "", "b"}}, {"['a.b']['c']", {"a.b", "c"}},
      {"a['b'].c", {"a", "b", "c"}}, {"['x']", {"x"}},  {"ü.ß", {"ü", "ß"}},
  };
  for (const auto& c : cases) {
    auto got = SplitPath(c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(got.value(), c.keys) << c.text;
  }
}

TEST(FieldParseTest, KindTextsAndStringForms) {
  BodyField b;
  EXPECT_EQ(b.UnmarshalText("attributes.x").Message(), "must start with 'body': attributes.x");
  EXPECT_TRUE(b.UnmarshalText("body.a").ok());
  EXPECT_EQ(b.Keys(), Keys{"a"});
  AttributeField a;
  EXPECT_EQ(a.UnmarshalText("body").Message(), "must start with 'attributes': body");
  // A typed attribute path accepts its bare root, unlike a Field given the same text.
  EXPECT_TRUE(a.UnmarshalText("attributes").ok());
  EXPECT_TRUE(a.IsRoot());
  ResourceField r;
  EXPECT_EQ(r.UnmarshalText("attributes.a").Message(), "must start with 'resource': attributes.a");
  // The typed kinds return the splitter's message without the "splitting field: " prefix that
  // Field adds.
  EXPECT_EQ(b.UnmarshalText("body[x]").Message(), "strings in brackets must be surrounded by quotes");

  EXPECT_EQ(AttributeField({"a.b", "c"}).String(), "attributes['a.b']['c']");
  EXPECT_EQ(ResourceField({"x", "y"}).String(), "resource.x.y");
  EXPECT_EQ(BodyField().String(), "body");
  EXPECT_EQ(BodyField({"a", "b"}).Parent().String(), "body.a");
  EXPECT_EQ(BodyField().Parent().String(), "body");
  // The child's dot changes how the whole path is written, so the key "a" gets brackets too.
  EXPECT_EQ(AttributeField({"a"}).Child("b.c").String(), "attributes['a']['b.c']");
  EXPECT_TRUE(Field().IsEmpty());
}

TEST(FieldOpsTest, SetWalksAndReplaces) {
  EntryPtr e = New();
  e->body = "text";
  // The text body is in the way of key a, so it is replaced by a map, and a second map is made to
  // hold b.
  ASSERT_TRUE(e->Set(NewBodyField({"a", "b"}), 1).ok());
  EXPECT_EQ(e->body, (Value(Map{{"a", Map{{"b", 1}}}})));

  e->AddAttribute("a", "text");
  ASSERT_TRUE(e->Set(NewAttributeField({"a", "b"}), "v").ok());
  EXPECT_EQ(*e->Attributes(), (Map{{"a", Map{{"b", "v"}}}}));

  // A map is merged into what is there, at the root and below.
  e->body = Map{{"y", 1}};
  ASSERT_TRUE(e->Set(NewBodyField(), Map{{"x", 2}}).ok());
  EXPECT_EQ(e->body, (Value(Map{{"y", 1}, {"x", 2}})));
  e->attributes = Map{{"y", 1}};
  // The root already holds a map, so this takes the merging branch of Set: y gets its new value
  // and x is added.
  ASSERT_TRUE(e->Set(NewAttributeField(), Map{{"x", 2}, {"y", 3}}).ok());
  EXPECT_EQ(*e->Attributes(), (Map{{"y", 3}, {"x", 2}}));

  // A plain value at the body root replaces the body.
  ASSERT_TRUE(e->Set(NewBodyField(), 5).ok());
  EXPECT_EQ(e->body, Value(5));
}

TEST(FieldOpsTest, SettingMapRootToNonMapFails) {
  for (bool resource : {false, true}) {
    EntryPtr e = New();
    Field f = resource ? NewResourceField() : NewAttributeField();
    Error err = e->Set(f, "text");
    EXPECT_EQ(err.Message(), resource ? "cannot set resource root" : "cannot set attributes root");
    Map* left = resource ? e->Resource() : e->Attributes();
    // The refused call has still turned the absent root into an empty map, so the pointer is not
    // null.
    ASSERT_NE(left, nullptr);
    EXPECT_TRUE(left->empty());
  }
}

TEST(FieldOpsTest, GetAndDelete) {
  EntryPtr e = New();
  ASSERT_NE(e->Get(NewBodyField()), nullptr);  // a null body is found
  EXPECT_TRUE(e->Get(NewBodyField())->IsNull());
  // An unset attribute root is not found, in contrast to the null body above.
  EXPECT_EQ(e->Get(NewAttributeField()), nullptr);
  EXPECT_EQ(e->Get(NewAttributeField({"a"})), nullptr);

  e->AddAttribute("a", "text");
  EXPECT_EQ(e->Get(NewAttributeField({"a", "b"})), nullptr);  // no walking into text
  // Neither a list nor a StringMap can be walked into, even where a member named x exists inside;
  // only the Map kind counts as a step.
  e->body = Map{{"l", List{Map{{"x", 1}}}}, {"s", StringMap{{"x", "1"}}}};
  EXPECT_EQ(e->Get(NewBodyField({"l", "x"})), nullptr);
  EXPECT_EQ(e->Get(NewBodyField({"s", "x"})), nullptr);

  auto old = e->Delete(NewBodyField());
  ASSERT_TRUE(old.has_value());
  EXPECT_NE(old->AsMap(), nullptr);
  EXPECT_TRUE(e->body.IsNull());

  // A delete that finds nothing returns nullopt and leaves the other members alone.
  EXPECT_FALSE(e->Delete(NewAttributeField({"missing"})).has_value());
  EXPECT_EQ(*e->Attributes(), (Map{{"a", "text"}}));
  auto a = e->Delete(NewAttributeField({"a"}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, Value("text"));
  EXPECT_TRUE(e->Attributes()->empty());

  e->AddResourceKey("r", "1");
  auto r = e->Delete(NewResourceField());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Value(Map{{"r", "1"}}));
  // Deleting the root takes the map itself away instead of emptying it, so the next delete finds
  // no root and returns nullopt.
  EXPECT_EQ(e->Resource(), nullptr);
  EXPECT_FALSE(e->Delete(NewResourceField({"r"})).has_value());
}

// Merging a parsed map into attributes: shared keys take the new value where
// they stand, new keys follow in the source's order, values are moved whole.
TEST(FieldOpsTest, MergeKeepsOrderAndReplacesInPlace) {
  struct Case {
    std::string name;
    Map dest;
    Map src;
    // A list of pairs and not a Map, so that the comparison covers the order of members as well as
    // their values.
    std::vector<std::pair<std::string, Value>> want;  // in order
  };
  const std::vector<Case> cases = {
      {"into empty", Map{}, Map{{"b", 1}, {"a", 2}}, {{"b", 1}, {"a", 2}}},
      {"empty source", Map{{"a", 1}}, Map{}, {{"a", 1}}},
      {"disjoint",
       Map{{"log.file.name", "f"}},
       Map{{"host", "h"}, {"code", "200"}},
       {{"log.file.name", "f"}, {"host", "h"}, {"code", "200"}}},
      {"shared keys",
       Map{{"a", 1}, {"b", 2}, {"c", 3}},
       Map{{"c", "C"}, {"d", 4}, {"a", "A"}},
       {{"a", "A"}, {"b", 2}, {"c", "C"}, {"d", 4}}},
      {"all shared", Map{{"a", 1}, {"b", 2}}, Map{{"b", 20}, {"a", 10}}, {{"a", 10}, {"b", 20}}},
      {"nested map replaced whole", Map{{"m", Map{{"x", 1}}}}, Map{{"m", Map{{"y", 2}}}}, {{"m", Map{{"y", 2}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same merge is done in three ways, which must agree. In "shared keys", a and c change
    // where they stand, b is untouched and d goes to the end.
    for (std::string_view way : {"Map::Merge", "through the attribute field", "member by member (MergeSlot)"}) {
      Map dest = c.dest;
      if (way == "through the attribute field") {
        EntryPtr e = New();
        // Assigning the map first, even an empty one, makes Set merge into it; with an absent root
        // it would take the source whole and skip the merge.
        e->attributes = dest;
        // The case is const and still needed for the other ways, so a copy is given up to Set.
        ASSERT_TRUE(e->Set(NewAttributeField(), Map(c.src)).ok());
        dest = *e->Attributes();
      } else if (way == "Map::Merge") {
        dest.Merge(Map(c.src));
      } else {
        // Must be read before the loop, since dest grows as new keys are added: in "shared keys"
        // it stays 3 while dest ends with 4 members.
        const size_t own = dest.size();
        for (const auto& [k, v] : c.src) dest.MergeSlot(k, own) = v;
      }
      std::vector<std::pair<std::string, Value>> got;
      for (const auto& [k, v] : dest) got.emplace_back(k, v);
      EXPECT_EQ(got, c.want) << way;
    }
  }
}

// Checks the order of what remains: filling the gap with the last member would give c, b and fail.
TEST(FieldOpsTest, MapRemoveKeepsOrder) {
  Map m{{"a", 1}, {"b", 2}, {"c", 3}};
  EXPECT_TRUE(m.Remove("a"));
  Keys order;
  for (const auto& [k, v] : m) order.push_back(k);
  EXPECT_EQ(order, (Keys{"b", "c"}));
}

}  // namespace
}  // namespace quarnel::entry
