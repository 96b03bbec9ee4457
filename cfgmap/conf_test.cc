/*
 * Checks Conf's handling of absent maps, flat paths, expanded values, deletion, sub-maps and both
 * kinds of merge. The cases build small maps by hand and compare the results through the public
 * calls, mostly Get, IsSet and AllKeys. The cases share no fixture; only the gate case touches
 * state outside its own maps, and it does so through a scoped override.
 */
#include "cfgmap/conf.h"

#include <gtest/gtest.h>

#include <optional>

#include "featuregate/registry.h"
#include "featuregate/testing/gate.h"

namespace quarnel::cfgmap {
namespace {

// ToStringMap is the call that tells the two states apart: null for an absent map, an empty map
// for a present one.
TEST(ConfTest, AbsentAndEmptyMapsStayApart) {
  Conf absent = Conf::NewFromStringMap();
  EXPECT_TRUE(absent.ToStringMap().IsNull());
  EXPECT_TRUE(absent.IsNil());

  Conf empty = Conf::New();
  ASSERT_TRUE(empty.ToStringMap().IsMap());
  EXPECT_TRUE(empty.ToStringMap().AsMap().empty());

  // Merging a present map into an absent one makes it present.
  ASSERT_FALSE(absent.Merge(empty));
  EXPECT_FALSE(absent.IsNil());
  EXPECT_TRUE(absent.ToStringMap().IsMap());

  // Two absent maps stay absent.
  Conf a = Conf::NewFromStringMap();
  ASSERT_FALSE(a.Merge(Conf::NewFromStringMap()));
  EXPECT_TRUE(a.IsNil());
}

TEST(ConfTest, FlatTopLevelKeysBecomeNested) {
  Conf c = Conf::NewFromStringMap(Value::Map{{"a::b", 1}});
  // The parent "a" exists only because the flat key was split; as a single key "a::b" it could not
  // be found on its own.
  EXPECT_TRUE(c.IsSet("a"));
  EXPECT_TRUE(c.IsSet("a::b"));
  EXPECT_FALSE(c.IsSet("a::c"));
  EXPECT_EQ(c.AllKeys(), std::vector<std::string>{"a::b"});
  EXPECT_EQ(c.Get("a::b"), Value(1));

  // Keys of nested maps are kept whole, and can still be reached.
  Conf nested = Conf::NewFromStringMap(Value::Map{{"x", Value::Map{{"y::z", "v"}}}});
  // Only top-level keys decide whether splitting happens, and "x" has no delimiter, so the inner
  // key stays in one piece.
  EXPECT_EQ(nested.ToStringMap().AsMap().at("x").AsMap().count("y::z"), 1u);
  // The lookup cuts after "x" and then finds "y::z" as a whole key, without cutting again.
  EXPECT_EQ(nested.Get("x::y::z"), Value("v"));

  // A scalar on the way of a flat key is replaced by a map.
  Conf replaced = Conf::NewFromStringMap(Value::Map{{"a", 5}, {"a::b", 1}});
  EXPECT_EQ(replaced.Get("a"), Value(Value::Map{{"b", 1}}));
}

TEST(ConfTest, KeysAreSortedLeavesIncludingEmptyMapsListsAndNulls) {
  Conf c = Conf::NewFromStringMap(Value::Map{
      {"b", Value::Map{{"z", 1}, {"a", Value()}}},
      {"a", Value::Map{}},
      {"a-b", Value::List{1, 2}},
  });
  // "a-b" sorts before "a::..." would, and the empty map a is a leaf.
  EXPECT_EQ(c.AllKeys(), (std::vector<std::string>{"a", "a-b", "b::a", "b::z"}));
  // The value here is null, so Get could not tell this key from a missing one; IsSet can.
  EXPECT_TRUE(c.IsSet("b::a"));
  EXPECT_TRUE(c.Get("nope::x").IsNull());
}

TEST(ConfTest, GetAndToStringMapNeverShowExpandedValues) {
  // The pair holds the parsed number and the text it came from; the checks below tell which of the
  // two views is returned.
  Value ev(ExpandedValue{Value(4317), "4317"});
  Conf c = Conf::NewFromStringMap(Value::Map{{"port", ev}, {"l", Value::List{ev}}});
  EXPECT_EQ(c.Get("port"), Value(4317));
  // Replacement has to reach into list elements, not just values held directly by a map.
  EXPECT_EQ(c.Get("l"), Value(Value::List{Value(4317)}));
  EXPECT_TRUE(c.UnsanitizedGet("port").IsExpanded());
  EXPECT_EQ(c.ToStringMap().AsMap().at("port"), Plain(4317));
  EXPECT_TRUE(c.ToStringMapWithExpand().map().at("port").IsExpanded());
}

TEST(ConfTest, Sub) {
  Conf c = Conf::NewFromStringMap(Value::Map{
      {"m", Value::Map{{"k", "v"}}},
      {"l", Value::List{1, 2}},
      {"n", Value()},
      {"em", Value(ExpandedValue{Value(Value::Map{{"a", 1}}), "a: 1"})},
      {"en", Value(ExpandedValue{Value(), ""})},
  });
  Result<Conf> m = c.Sub("m");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Get("k"), Value("v"));

  // Three routes to an absent map: no such key, a null value, and an expansion whose value is
  // null.
  for (const char* absent : {"missing", "n", "en"}) {
    Result<Conf> s = c.Sub(absent);
    ASSERT_TRUE(s.ok()) << absent;
    EXPECT_TRUE(s->IsNil()) << absent;
  }
  Result<Conf> em = c.Sub("em");
  ASSERT_TRUE(em.ok());
  // A map that came from an expansion is opened like a written one.
  EXPECT_EQ(em->Get("a"), Value(1));

  // A list cannot become a Conf, so Sub fails, and the message names the key, the value and its
  // kind.
  Result<Conf> l = c.Sub("l");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "unexpected sub-config value kind for key:l value:[1 2] kind:slice");
}

TEST(ConfTest, KeysHoldingColonsAreFoundByTheirPaths) {
  Conf c = Conf::NewFromStringMap(Value::Map{
      {"a :", Value::Map{{"port", 1}}}, {"b", Value::Map{{":x", 2}, {"y::", 3}}}, {"", Value::Map{{"e", 4}}}});
  // Whatever path AllKeys reports must lead back to its leaf, even where key and delimiter colons
  // run together.
  for (const std::string& k : c.AllKeys()) EXPECT_TRUE(c.IsSet(k)) << k;
  // Cutting at the first "::" gives the key "a ", which does not exist; the cut one character
  // later gives "a :" and "port".
  EXPECT_EQ(c.Get("a :::port"), Value(1));
  // Here the first cut is already right: "b", with ":x" left as the inner key.
  EXPECT_EQ(c.Get("b:::x"), Value(2));
  // The leading delimiter makes the first key the empty string.
  EXPECT_EQ(c.Get("::e"), Value(4));
  EXPECT_TRUE(c.Delete("a :::port"));
  // "port" was the only entry, so its parent went with it.
  EXPECT_FALSE(c.IsSet("a :"));
}

TEST(ConfTest, DeleteRemovesEmptiedParents) {
  Conf c = Conf::NewFromStringMap(Value::Map{{"a", Value::Map{{"b", 1}}}, {"c", 2}});
  EXPECT_TRUE(c.Delete("a::b"));
  EXPECT_FALSE(c.IsSet("a"));
  EXPECT_EQ(c.AllKeys(), std::vector<std::string>{"c"});
  EXPECT_FALSE(c.Delete("missing"));
  // "c" holds a number, so there is no map to descend into and nothing is removed.
  EXPECT_FALSE(c.Delete("c::deeper"));

  // A parent that keeps other children stays.
  Conf d = Conf::NewFromStringMap(Value::Map{{"a", Value::Map{{"b", 1}, {"x", 2}}}});
  EXPECT_TRUE(d.Delete("a::b"));
  EXPECT_EQ(d.AllKeys(), std::vector<std::string>{"a::x"});

  // True because an entry was left to clear; on an empty map the same call returns false.
  EXPECT_TRUE(d.Delete(""));
  EXPECT_TRUE(d.AllKeys().empty());
}

TEST(ConfTest, MergeIsDeepAndLaterWins) {
  Conf c = Conf::NewFromStringMap(Value::Map{
      {"a", Value::Map{{"x", 1}, {"y", 2}}},
      {"list", Value::List{1, 2, 3}},
      {"s", "scalar"},
      {"m", Value::Map{{"k", 1}}},
  });
  Conf later = Conf::NewFromStringMap(Value::Map{
      {"a", Value::Map{{"y", 20}, {"z", 30}}},
      {"list", Value::List{9}},
      {"s", Value::Map{{"now", "map"}}},
      {"m", "now scalar"},
  });
  ASSERT_FALSE(c.Merge(later));
  // "x" is kept from the earlier map, "y" is overwritten and "z" is added.
  EXPECT_EQ(c.Get("a"), Value(Value::Map{{"x", 1}, {"y", 20}, {"z", 30}}));
  EXPECT_EQ(c.Get("list"), Value(Value::List{9}));
  // A change of kind replaces the value outright in either direction, scalar to map here and map
  // to scalar below.
  EXPECT_EQ(c.Get("s::now"), Value("map"));
  EXPECT_EQ(c.Get("m"), Value("now scalar"));
}

TEST(ConfTest, MergeAppendCombinesOnlyServiceComponentLists) {
  Conf c = Conf::NewFromStringMap(Value::Map{
      {"service",
       Value::Map{
           {"extensions", Value::List{"a", "b"}},
           {"pipelines",
            Value::Map{{"traces", Value::Map{{"receivers", Value::List{"r1"}}, {"processors", Value::List{"p1"}}}}}},
       }},
      {"other", Value::List{"x"}},
  });
  Conf later = Conf::NewFromStringMap(Value::Map{
      {"service",
       Value::Map{
           {"extensions", Value::List{"b", "c"}},
           {"pipelines", Value::Map{{"traces", Value::Map{{"receivers", Value::List{"r2", "r1"}},
                                                          {"exporters", Value::List{"e1"}},
                                                          {"processors", Value::List{"p2"}}}}}},
       }},
      {"other", Value::List{"y"}},
  });
  // Called directly, so the outcome does not depend on the gate.
  c.MergeAppend(later);
  // "b" is in both lists and appears once, at its earlier position.
  EXPECT_EQ(c.Get("service::extensions"), Value(Value::List{"a", "b", "c"}));
  // The later list starts with "r2", but the earlier elements still lead.
  EXPECT_EQ(c.Get("service::pipelines::traces::receivers"), Value(Value::List{"r1", "r2"}));
  // No earlier list: taken unchanged. Other paths: replaced.
  EXPECT_EQ(c.Get("service::pipelines::traces::exporters"), Value(Value::List{"e1"}));
  // The path lies beside the receivers but matches none of the patterns, so the later list wins.
  EXPECT_EQ(c.Get("service::pipelines::traces::processors"), Value(Value::List{"p2"}));
  EXPECT_EQ(c.Get("other"), Value(Value::List{"y"}));
}

TEST(ConfTest, MergeFollowsTheGate) {
  // Merge changes the map it is called on, so each half of the test needs a fresh one.
  auto make = [] {
    return Conf::NewFromStringMap(Value::Map{{"service", Value::Map{{"extensions", Value::List{"a"}}}}});
  };
  Conf later = Conf::NewFromStringMap(Value::Map{{"service", Value::Map{{"extensions", Value::List{"b"}}}}});
  // This call registers the gate, which has to precede the override by name further down.
  const auto& gate = MergeAppendGate();
  EXPECT_FALSE(gate.IsEnabled());
  Conf off = make();
  ASSERT_FALSE(off.Merge(later));
  EXPECT_EQ(off.Get("service::extensions"), Value(Value::List{"b"}));

  std::optional<featuregate::testing::ScopedGate> scoped_gate;
  scoped_gate.emplace("cfgmap.enableMergeAppendOption", true);
  Conf on = make();
  ASSERT_FALSE(on.Merge(later));
  // Merge reads the gate while it runs, so the override can end before the result is checked.
  scoped_gate.reset();
  EXPECT_EQ(on.Get("service::extensions"), Value(Value::List{"a", "b"}));
}

TEST(ConfTest, KeyPatterns) {
  // "**" takes "pipelines::logs", delimiter included, and leaves "::receivers" for the rest of the
  // pattern.
  EXPECT_TRUE(MatchKeyPattern("service::**::receivers", "service::pipelines::logs::receivers"));
  EXPECT_TRUE(MatchKeyPattern("service::extensions", "service::extensions"));
  // A pattern without "**" must equal the whole path; a matching prefix is not enough.
  EXPECT_FALSE(MatchKeyPattern("service::extensions", "service::extensions::x"));
  // After "service::" only "receivers" remains, while the pattern still asks for "::receivers", so
  // at least one delimiter more is needed.
  EXPECT_FALSE(MatchKeyPattern("service::**::receivers", "service::receivers"));
  EXPECT_FALSE(MatchKeyPattern("service::**::receivers", "other::a::receivers"));
}

}  // namespace
}  // namespace quarnel::cfgmap
