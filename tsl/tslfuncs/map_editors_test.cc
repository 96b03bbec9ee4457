/*
 * Checks the map editors (set, clear, delete_key, keep_keys, limit and merge_maps), mostly by
 * running statements as text. A test builds a harness from the factory list, fills the attributes,
 * runs a statement, then compares the returned error text, empty on success, and the attributes
 * rendered in stored order. Other tests work below the statement level: they call ZeroValueOf on
 * single values, or hand a factory an argument record directly. The last test compares MergeMaps
 * with a simple model on random maps whose keys repeat.
 */
#include "tsl/tslfuncs/map_editors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tsl/tslfuncs/editing_test_util.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testutil::Harness;
using testutil::K;

std::vector<FactoryPtr<K>> MapEditors() {
  // Concat, Fail, Split and Doc, which the statements also call, are not among these factories;
  // they come with the test harness.
  return {NewSetFactory<K>(),      NewClearFactory<K>(), NewDeleteKeyFactory<K>(),
          NewKeepKeysFactory<K>(), NewLimitFactory<K>(), NewMergeMapsFactory<K>()};
}

// A row holds a name, the starting attributes, the statement, the expected error and the
// attributes expected afterwards. An error that begins with "build:" is raised while the function
// is being created from its arguments; the others come from running it. Rows that fail while
// running expect the attributes unchanged, so an editor has to evaluate its keys or source before
// it writes to the target.
TEST(MapEditors, Table) {
  // Used as the value to clear and as a merge source. In the merge row the source lies inside the
  // target, so appending a and b to the attributes can move the very entry being read; the row
  // checks that the copy still comes out whole.
  const Plain::Map nested = {{"a", 1}, {"b", Plain::Map{{"c", 2}}}};
  // Some results follow from how entries are kept. Deleting a from a, b, c gives c, b because the
  // last entry fills the hole, while keep_keys and limit preserve the order. limit spends its
  // quota on priority keys first: with 2 and ["c"] one place is left, which goes to a. With ["x",
  // "x"] the present x counts twice, nothing is left for a or b, and one entry remains although
  // the limit is 2.
  testutil::RunEditorCases(
      MapEditors(),
      {
          {"set a text", {{"a", 1}}, R"~(set(attributes["b"], "x"))~", "", "a=1, b=\"x\""},
          {"set a computed value",
           {{"a", "p"}},
           R"~(set(attributes["b"], Concat(attributes["a"], "q")))~",
           "",
           "a=\"p\", b=\"pq\""},
          {"set fails with its value", {}, R"~(set(attributes["b"], Fail()))~", "converter failed", ""},
          // The null reaches the setter: event_name refuses anything but a text.
          {"set hands a null on", {}, R"~(set(event_name, nil))~", "event_name takes a string", ""},

          {"clear a text", {{"s", "x"}, {"i", 5}}, R"~(clear(attributes["s"]))~", "", "s=\"\", i=5"},
          {"clear an integer", {{"i", 5}}, R"~(clear(attributes["i"]))~", "", "i=0"},
          {"clear a double and a bool", {{"f", 1.5}, {"b", true}}, R"~(clear(attributes["f"]))~", "", "f=0, b=true"},
          {"clear a nested map", {{"m", nested}}, R"~(clear(attributes["m"]))~", "", "m={}"},
          {"clear a nested list", {{"l", Plain::List{1, 2}}}, R"~(clear(attributes["l"]))~", "", "l=[]"},
          {"clear the attributes", {{"a", 1}, {"b", 2}}, R"~(clear(attributes))~", "", ""},
          {"clear a missing value writes null", {{"a", 1}}, R"~(clear(attributes["none"]))~", "", "a=1"},

          {"delete the first of three",
           {{"a", 1}, {"b", 2}, {"c", 3}},
           R"~(delete_key(attributes, "a"))~",
           "",
           "c=3, b=2"},
          {"delete a missing key", {{"a", 1}}, R"~(delete_key(attributes, "z"))~", "", "a=1"},
          {"delete by computed key",
           {{"k", "a"}, {"a", 1}},
           R"~(delete_key(attributes, attributes["k"]))~",
           "",
           "k=\"a\""},
          {"delete with failing key",
           {{"a", 1}},
           R"~(delete_key(attributes, attributes["none"]))~",
           "expected string but got nil",
           "a=1"},

          {"keep listed keys in order",
           {{"a", 1}, {"b", 2}, {"c", 3}},
           R"~(keep_keys(attributes, ["c", "a"]))~",
           "",
           "a=1, c=3"},
          {"keep an empty list", {{"a", 1}}, R"~(keep_keys(attributes, []))~", "", ""},
          {"keep keys from an attribute",
           {{"a", 1}, {"b", 2}, {"keep", Plain::List{"b", "keep"}}},
           R"~(keep_keys(attributes, attributes["keep"]))~",
           "",
           "b=2, keep=[\"b\",\"keep\"]"},
          {"keep keys of a nil list", {}, R"~(keep_keys(attributes, nil))~", "build: keys cannot be nil", ""},
          {"keep keys from an absent attribute",
           {{"a", 1}},
           R"~(keep_keys(attributes, attributes["keep"]))~",
           "keys cannot be nil",
           "a=1"},
          {"keep keys with a computed element",
           {{"a", 1}, {"b", "a"}},
           R"~(keep_keys(attributes, [attributes["b"]]))~",
           "",
           "a=1"},
          {"keep keys with a failing element",
           {{"a", 1}},
           R"~(keep_keys(attributes, ["a", attributes["none"]]))~",
           "expected string but got nil",
           "a=1"},

          {"limit zero empties", {{"a", 1}, {"b", 2}}, R"~(limit(attributes, 0, []))~", "", ""},
          {"limit zero on an empty map", {}, R"~(limit(attributes, 0, []))~", "", ""},
          {"limit keeps priority and the first",
           {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}},
           R"~(limit(attributes, 2, ["c"]))~",
           "",
           "a=1, c=3"},
          {"limit under the size does nothing",
           {{"a", 1}, {"b", 2}},
           R"~(limit(attributes, 2, ["z"]))~",
           "",
           "a=1, b=2"},
          {"limit counts a present priority key twice",
           {{"x", 1}, {"a", 2}, {"b", 3}},
           R"~(limit(attributes, 2, ["x", "x"]))~",
           "",
           "x=1"},
          {"limit below the priority count",
           {},
           R"~(limit(attributes, 1, ["x", "x"]))~",
           "build: invalid limit for limit function, 1 cannot be less than number of priority attributes 2",
           ""},

          {"insert never overwrites",
           {{"a", 1}, {"s", Plain::Map{{"a", 9}, {"n", 2}}}},
           R"~(merge_maps(attributes, attributes["s"], "insert"))~",
           "",
           "a=1, s={\"a\":9,\"n\":2}, n=2"},
          {"update never adds",
           {{"a", 1}, {"s", Plain::Map{{"a", 9}, {"n", 2}}}},
           R"~(merge_maps(attributes, attributes["s"], "update"))~",
           "",
           "a=9, s={\"a\":9,\"n\":2}"},
          {"upsert both, places kept",
           {{"a", 1}, {"z", 0}, {"s", Plain::Map{{"a", 9}, {"n", 2}}}},
           R"~(merge_maps(attributes, attributes["s"], "upsert"))~",
           "",
           "a=9, z=0, s={\"a\":9,\"n\":2}, n=2"},
          {"merge a map into itself",
           {{"a", 1}, {"b", Plain::Map{{"c", 2}}}},
           R"~(merge_maps(attributes, attributes, "upsert"))~",
           "",
           "a=1, b={\"c\":2}"},
          {"merge a map held inside the target",
           {{"n", nested}},
           R"~(merge_maps(attributes, attributes["n"], "upsert"))~",
           "",
           "n={\"a\":1,\"b\":{\"c\":2}}, a=1, b={\"c\":2}"},
          {"merge a source that is no map",
           {{"a", 1}, {"s", "x"}},
           R"~(merge_maps(attributes, attributes["s"], "upsert"))~",
           "expected tcommon.Map but got string",
           "a=1, s=\"x\""},
          {"merge strategy refused",
           {},
           R"~(merge_maps(attributes, attributes, "replace"))~",
           "build: invalid value for strategy, replace, must be 'insert', 'update' or 'upsert'",
           ""},
      });
}

TEST(MapEditors, MergeCopiesDeeply) {
  Harness h(MapEditors());
  tdata::Owned<tcommon::Map> other = tcommon::NewMap();
  h.Attrs().PutStr("a", "x");
  auto body = h.Record().Body().SetEmptyMap();
  body.PutEmptyMap("inner").PutStr("k", "v");
  // The attributes have no inner key yet, so upsert takes the whole nested map over in one step.
  // That is the case where sharing storage with the source would be easiest to miss.
  ASSERT_EQ(h.Run(R"~(merge_maps(attributes, body, "upsert"))~"), "");
  // Both an overwrite and an added key are tried on the source after the merge; with shared
  // storage either one would show up in the attributes rendered below.
  body.Get("inner").first.Map().PutStr("k", "changed");
  body.Get("inner").first.Map().PutStr("new", "y");
  EXPECT_EQ(h.Render(), R"~(a="x", inner={"k":"v"})~");
}

TEST(MapEditors, ClearKeepsTheKindOfPlainValues) {
  Harness h(MapEditors());
  struct KindCase {
    std::string expr, want;
  };
  // The zero of each kind a getter may yield, seen through the setter that
  // copies it into an attribute.
  const std::vector<KindCase> cases = {
      {R"~(Split("a,b", ","))~", "[]"},
      {R"~(Doc())~", "{}"},
  };
  for (const KindCase& c : cases) {
    // Declared before the values so that it is destroyed after them: a zero value may refer to
    // storage that this pointer owns.
    std::shared_ptr<const void> hold;
    Result<Val> v = h.Value(c.expr);
    ASSERT_TRUE(v.ok()) << c.expr;
    Val zero = ZeroValueOf(*v, hold);
    EXPECT_EQ(zero.Kind(), v->Kind()) << c.expr;
    // The want text just selects the kind here: "[]" means a list, and the other case is a map,
    // which String() writes as map[].
    EXPECT_EQ(zero.String(), c.want == "[]" ? "[]" : "map[]") << c.expr;
  }
  std::shared_ptr<const void> hold;
  // The zero of a time is the first day of year 1, not the Unix epoch.
  EXPECT_EQ(FormatTime(ZeroValueOf(Val::OfTime(Time{.sec = 5}), hold).AsTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(ZeroValueOf(Val::OfDuration(Duration{7}), hold).AsDuration().nanos, 0);
  Val bytes = ZeroValueOf(Val::Bytes({1, 2}), hold);
  // Cleared bytes are present with length 0, which differs from having no bytes at all.
  EXPECT_TRUE(bytes.BytesPresent());
  EXPECT_EQ(bytes.AsBytes().size(), 0u);
  tdata::Owned<tcommon::Value> text = tcommon::NewValueStr("x");
  Val pv = ZeroValueOf(Val::OfValue(*text), hold);
  // A wrapped value needs a fresh empty value behind it, and hold is its owner. The result has
  // type Empty, not an empty string, although the input held the text "x".
  ASSERT_TRUE(hold);
  EXPECT_EQ(pv.AsPValue().Type(), tcommon::ValueType::Empty);
}

TEST(MapEditors, LimitLogsDiscardedKeysAtDebug) {
  auto observer = std::make_shared<ObserverCore>(Level::Debug);
  Harness h(MapEditors(), Logger(observer));
  h.Put({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}});
  // The priority key c uses up the limit of 1, so a, b and d are discarded: three values, as the
  // message counts.
  ASSERT_EQ(h.Run(R"~(limit(attributes, 1, ["c"]))~"), "");
  EXPECT_EQ(h.Render(), "c=3");
  std::vector<ObserverCore::Logged> logged = observer->WithMessage("discarded 3 values");
  ASSERT_EQ(logged.size(), 1u);
  const Plain* keys = logged[0].Find("keys");
  ASSERT_NE(keys, nullptr);
  ASSERT_TRUE(keys->IsList());
  std::string got;
  // The keys are joined in the order logged, so the comparison also fixes that order: a, b, d, as
  // in the map.
  for (const Plain& k : keys->AsList()) got += k.AsString() + " ";
  EXPECT_EQ(got, "a b d ");

  // With the level at Info the map is cut just the same, but nothing may be logged.
  auto quiet = std::make_shared<ObserverCore>(Level::Info);
  Harness q(MapEditors(), Logger(quiet));
  q.Put({{"a", 1}, {"b", 2}});
  ASSERT_EQ(q.Run(R"~(limit(attributes, 1, []))~"), "");
  EXPECT_EQ(q.Render(), "a=1");
  EXPECT_TRUE(quiet->All().empty());
}

// A record filled by hand, as the binder would: a statement cannot write a
// negative limit as a literal (it is an expression there).
TEST(MapEditors, LimitRefusesANegativeLimit) {
  Arguments a(LimitParams());
  // The target is a null pointer. Creating the function succeeds further down with this same
  // record, so creation must not call the target, and the limit alone decides the outcome.
  a.Set(0, std::shared_ptr<const PMapGetSetter<K>>());
  a.Set(1, int64_t{-1});
  a.Set(2, std::vector<std::string>{});
  Result<ExprFunc<K>> r = NewLimitFactory<K>()->CreateFunction(FunctionContext{}, &a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid limit for limit function, -1 cannot be negative");
  // Zero is the lowest limit accepted, and it is not below the priority count, which is 0 here.
  a.Set(1, int64_t{0});
  EXPECT_TRUE(NewLimitFactory<K>()->CreateFunction(FunctionContext{}, &a).ok());
}

TEST(MapEditors, RefusesAnotherArgumentRecord) {
  // A record laid out for delete_key is given to the set factory, which has to answer with an
  // error instead of reading arguments of other kinds.
  Arguments other(DeleteKeyParams());
  Result<ExprFunc<K>> r = NewSetFactory<K>()->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "SetFactory args must be of type *SetArguments");
}

// The pairs as (key, int value) in list order.
std::vector<std::pair<std::string, int64_t>> IntPairs(tcommon::Map m) {
  std::vector<std::pair<std::string, int64_t>> out;
  m.Range([&](std::string_view k, tcommon::Value v) {
    out.emplace_back(std::string(k), v.Int());
    return true;
  });
  return out;
}

// Appends a pair without looking for the key: decoded data may repeat keys.
void AppendPair(tcommon::Map m, const std::string& key, int64_t v) {
  // The entry and its key are built in the map's own arena. The reference is good until the next
  // append, which may move the entries.
  auto& kv = m.GetOrig()->emplace_back(&m.GetState()->GetArena());
  kv.Key.Assign(key, &m.GetState()->GetArena());
  kv.Value.Value.emplace<tdata::AnyValue::kIntValue>(v);
}

// merge_maps against the plain reading of its rule (look the key up in the
// target, write or append), on random maps whose keys repeat in the target
// and in the source, at sizes on both sides of the map index's threshold.
TEST(MergeMaps, MatchesTheNaiveMergeOnRandomMaps) {
  // A fixed seed, and a plain remainder instead of a library distribution, give the same keys on
  // each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const size_t kSizes[] = {0, 3, tcommon::MapIndex::kIndexedMapLen, tcommon::MapIndex::kIndexedMapLen + 1, 60, 1500};
  for (MergeStrategy strategy : {MergeStrategy::Insert, MergeStrategy::Update, MergeStrategy::Upsert}) {
    for (size_t target_len : kSizes) {
      for (size_t source_len : kSizes) {
        SCOPED_TRACE(::testing::Message() << "strategy " << static_cast<int>(strategy) << ", target " << target_len
                                          << ", source " << source_len);
        // Drawing keys from about as many names as there are entries makes repeats and overlaps
        // likely: sizes 3 and 3 draw from k0 to k5. The minimum of 2 also prevents a remainder by
        // zero when both maps are empty.
        const size_t space = std::max<size_t>(target_len + source_len, 2);
        auto key = [&] { return "k" + std::to_string(rng() % space); };
        auto target = tcommon::NewMap(), expected = tcommon::NewMap(), source = tcommon::NewMap();
        for (size_t i = 0; i < target_len; ++i) {
          std::string k = key();
          AppendPair(*target, k, static_cast<int64_t>(i));
          AppendPair(*expected, k, static_cast<int64_t>(i));
        }
        // Source values start at 100000, far above the target's, which stay below 1500, so a
        // mismatch shows which map a value came from.
        for (size_t i = 0; i < source_len; ++i) AppendPair(*source, key(), 100000 + static_cast<int64_t>(i));

        // The model looks a key up again for each source entry, so it sees what earlier entries
        // wrote. If k1 is absent from the target and comes twice in the source, as 100000 and then
        // 100001, insert keeps 100000, upsert ends with 100001 and update adds nothing.
        source->Range([&](std::string_view k, tcommon::Value v) {
          auto [dest, found] = expected->Get(k);
          if (found && strategy != MergeStrategy::Insert) dest.SetInt(v.Int());
          if (!found && strategy != MergeStrategy::Update) expected->PutInt(k, v.Int());
          return true;
        });
        MergeMaps(*target, *source, strategy);
        // The lists are compared in order, so updated entries must keep their places and new ones
        // must follow in source order.
        EXPECT_EQ(IntPairs(*target), IntPairs(*expected));
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
