/*
 * Checks the three editors mostly as statement text run against an attribute map, and goes down to
 * the factories, or to Flatten itself, for refused arguments and for the order of the result's
 * keys. The table covers ordinary results and refusals at build time. The separate tests cover
 * values nested past the limit, the debug log of truncate_all, and the overwriting of keys made by
 * conflict resolution.
 */
#include "tsl/tslfuncs/reshape_editors.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/editing_test_util.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testutil::Harness;
using testutil::K;

// Builds new factories on each call, so the table and every Harness get a set of their own.
std::vector<FactoryPtr<K>> ReshapeEditors() {
  return {NewFlattenFactory<K>(), NewStringifyAllFactory<K>(), NewTruncateAllFactory<K>()};
}

// An expected error that starts with "build: " comes from the factory, before any record is read.
// That is why those cases can leave their input map empty.
TEST(ReshapeEditors, Table) {
  // Nested under "a", this map flattens to a.b=1, or to p.a.b=1 with the prefix "p".
  const Plain::Map ab = {{"b", 1}};
  // Each case gives its name, the attributes before, the statement, the expected error and the
  // attributes after. With resolve_conflicts the first scalar of a list takes the bare key, so
  // ["x","y","z"] under k becomes k, k.0, k.1 instead of k.0, k.1, k.2. The marker counts towards
  // the limit: limit 4 with "~" keeps three bytes of text, and limit 3 with "..." keeps none. The
  // text a\xC3\xA9 has three bytes, so limit 2 falls inside its second character; the safe form
  // drops that character whole, the byte form keeps \xC3.
  const std::vector<testutil::EditorCase> cases = {
      {"flatten maps and lists",
       {{"a", ab}, {"c", Plain::List{1, Plain::Map{{"d", 2}}}}},
       R"~(flatten(attributes))~",
       "",
       "a.b=1, c.0=1, c.1.d=2"},
      {"flatten under a prefix", {{"a", ab}, {"s", "x"}}, R"~(flatten(attributes, "p"))~", "", "p.a.b=1, p.s=\"x\""},
      {"flatten a list of lists",
       {{"a", Plain::List{Plain(Plain::List{1, 2})}}},
       R"~(flatten(attributes))~",
       "",
       "a.0.0=1, a.0.1=2"},
      {"flatten to depth 1 keeps deeper maps",
       {{"a", Plain::Map{{"b", Plain::Map{{"c", 1}}}}}},
       R"~(flatten(attributes, "", 1))~",
       "",
       "a.b={\"c\":1}"},
      {"flatten to depth 1 keeps maps in lists",
       {{"a", Plain::List{ab}}},
       R"~(flatten(attributes, "", 1))~",
       "",
       "a.0={\"b\":1}"},
      {"flatten depth 0 refused",
       {},
       R"~(flatten(attributes, "", 0))~",
       "build: invalid depth '0' for flatten function, must be greater than 0",
       ""},
      {"flatten overwrites a taken key",
       {{"a.b", 1}, {"a", Plain::Map{{"b", 2}}}},
       R"~(flatten(attributes))~",
       "",
       "a.b=2"},
      {"flatten resolves a taken key",
       {{"a.b", 1}, {"a", Plain::Map{{"b", 2}}}},
       R"~(flatten(attributes, "", resolve_conflicts = true))~",
       "",
       "a.b=1, a.b.0=2"},
      {"flatten resolves list elements",
       {{"k", Plain::List{"x", "y", "z"}}},
       R"~(flatten(attributes, resolve_conflicts = true))~",
       "",
       "k=\"x\", k.0=\"y\", k.1=\"z\""},
      {"flatten an empty nested map drops it", {{"a", Plain::Map{}}, {"b", 1}}, R"~(flatten(attributes))~", "", "b=1"},

      {"stringify scalars",
       {{"i", 1}, {"f", 1.5}, {"b", true}, {"s", "a"}},
       R"~(stringify_all(attributes))~",
       "",
       "i=\"1\", f=\"1.5\", b=\"true\", s=\"a\""},
      {"stringify containers and bytes",
       {{"m", Plain::Map{{"x", 1}}}, {"l", Plain::List{1, "a"}}, {"y", Plain::OfBytes({0xff, 0x01})}, {"e", nullptr}},
       R"~(stringify_all(attributes))~",
       "",
       "m=\"{\"x\":1}\", l=\"[1,\"a\"]\", y=\"/wE=\", e=\"\""},

      {"truncate without marker",
       {{"a", "abcdef"}, {"b", "ab"}},
       R"~(truncate_all(attributes, 3))~",
       "",
       "a=\"abc\", b=\"ab\""},
      {"truncate with marker", {{"a", "abcdef"}}, R"~(truncate_all(attributes, 3, true, "..."))~", "", "a=\"...\""},
      {"truncate with marker shorter than the limit",
       {{"a", "abcdef"}},
       R"~(truncate_all(attributes, 4, true, "~"))~",
       "",
       "a=\"abc~\""},
      {"marker longer than the limit",
       {},
       R"~(truncate_all(attributes, 2, true, "..."))~",
       "build: invalid truncation marker for truncate_all function, length of marker 3 cannot be greater than limit 2",
       ""},
      {"truncate keeps characters whole", {{"a", "a\xC3\xA9"}}, R"~(truncate_all(attributes, 2))~", "", "a=\"a\""},
      {"truncate by bytes", {{"a", "a\xC3\xA9"}}, R"~(truncate_all(attributes, 2, false))~", "", "a=\"a\xC3\""},
      {"truncate to nothing", {{"a", "x"}, {"b", ""}}, R"~(truncate_all(attributes, 0))~", "", "a=\"\", b=\"\""},
      {"truncate leaves other kinds",
       {{"i", 123456}, {"m", Plain::Map{{"k", "long text"}}}, {"l", Plain::List{"long"}}},
       R"~(truncate_all(attributes, 1))~",
       "",
       "i=123456, m={\"k\":\"long text\"}, l=[\"long\"]"},
  };
  testutil::RunEditorCases(ReshapeEditors(), cases);
}

// A value nested past the language's limit fails the walk and changes
// nothing; a depth argument below the limit still copies it whole.
TEST(ReshapeEditors, DeepValuesFailTheCall) {
  // Both walks over nested values must stop at the same limit with the same message, so each
  // statement gets a new Harness and the same input.
  for (const char* stmt : {"flatten(attributes)", "stringify_all(attributes)"}) {
    Harness h(ReshapeEditors());
    h.Attrs().PutStr("top", "t");
    tcommon::Map m = h.Attrs().PutEmptyMap("deep");
    // PutEmptyMap returns the map it has just added, so m moves one level down per turn and ends
    // 150 levels below "deep", well past the 100 allowed.
    for (int i = 0; i < 150; ++i) m = m.PutEmptyMap("n");
    EXPECT_EQ(h.Run(stmt), "value nested deeper than 100 levels") << stmt;
    // Both entries must still be there with their old kinds. flatten reaches Set only after
    // Flatten has succeeded, while stringify_all works on the target's own map, so a failure found
    // halfway could otherwise show here.
    EXPECT_EQ(h.Attrs().Len(), 2) << stmt;
    EXPECT_EQ(h.Attrs().Get("deep").first.Type(), tcommon::ValueType::Map) << stmt;
    EXPECT_EQ(h.Attrs().Get("top").first.Str(), "t") << stmt;
  }
  Harness h(ReshapeEditors());
  tcommon::Map m = h.Attrs().PutEmptyMap("deep");
  for (int i = 0; i < 150; ++i) m = m.PutEmptyMap("n");
  // Depth 3 ends the walk after three joined keys, before the nesting limit matters. The value
  // left at deep.n.n.n still has 147 maps below it.
  ASSERT_EQ(h.Run(R"~(flatten(attributes, "", 3))~"), "");
  EXPECT_EQ(h.Attrs().Len(), 1);
  EXPECT_EQ(h.Attrs().Get("deep.n.n.n").first.Type(), tcommon::ValueType::Map);
}

TEST(ReshapeEditors, TruncateChecksAndLogs) {
  // The arguments are filled in by hand to reach the factory without a parser. A null target is
  // enough, because a negative limit is refused before the target is used; the two optional slots
  // stay unset and take their defaults.
  Arguments a(TruncateAllParams());
  a.Set(0, std::shared_ptr<const PMapGetSetter<K>>());
  a.Set(1, int64_t{-1});
  Result<ExprFunc<K>> r = NewTruncateAllFactory<K>()->CreateFunction(FunctionContext{}, &a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid limit for truncate_all function, -1 cannot be negative");

  // The message is logged at debug level, so the observer has to accept that level to record it.
  auto observer = std::make_shared<ObserverCore>(Level::Debug);
  Harness h(ReshapeEditors(), Logger(observer));
  // With limit 2, "long" and "longer" are cut and the one-byte "x" is left alone, hence a count of
  // 2 and the keys a and c.
  h.Put({{"a", "long"}, {"b", "x"}, {"c", "longer"}});
  ASSERT_EQ(h.Run(R"~(truncate_all(attributes, 2))~"), "");
  EXPECT_EQ(h.Render(), R"~(a="lo", b="x", c="lo")~");
  std::vector<ObserverCore::Logged> logged = observer->WithMessage("truncated 2 values");
  // One entry covers the whole call; the keys are gathered in its field and not logged one by one.
  ASSERT_EQ(logged.size(), 1u);
  const Plain* keys = logged[0].Find("keys");
  // The pointer and the kind are asserted first, since the lines below dereference keys and index
  // into the list.
  ASSERT_TRUE(keys != nullptr && keys->IsList());
  ASSERT_EQ(keys->AsList().size(), 2u);
  EXPECT_EQ(keys->AsList()[0].AsString(), "a");
  EXPECT_EQ(keys->AsList()[1].AsString(), "c");
}

TEST(ReshapeEditors, RefusesAnotherArgumentRecord) {
  // This record was made for the parameters of stringify_all. CheckArguments has to refuse it
  // before the flatten factory reads any slot, as the slots would not hold what flatten expects.
  Arguments other(StringifyAllParams());
  Result<ExprFunc<K>> r = NewFlattenFactory<K>()->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "FlattenFactory args must be of type *FlattenArguments");
}

// Conflict resolution on a list long enough for the result's index: the
// scalar elements of "a" take a, a.0, a.1 ...; the key a.3 made that way is
// already taken by the first entry and is overwritten in its place.
TEST(ReshapeEditors, FlattenConflictKeysOverwriteInPlacePastTheIndexThreshold) {
  auto m = tcommon::NewMap();
  // Put in first, so that a.3 holds the first place in the result before the list makes the same
  // key.
  m->PutStr("a.3", "x");
  tcommon::Slice list = m->PutEmptySlice("a");
  // Element 0 takes the key a and element i takes a.(i-1), so element 4 lands on a.3 and element
  // 29 on a.28.
  for (int i = 0; i < 30; ++i) list.AppendEmpty().SetInt(i);
  Result<tdata::Owned<tcommon::Map>> flat = Flatten(*m, FlattenOptions{.resolve_conflicts = true});
  ASSERT_TRUE(flat.ok()) << flat.error().Message();
  std::vector<std::string> keys = {"a.3", "a", "a.0", "a.1", "a.2"};
  // Starts at 4 because a.3 is already listed first. The 31 scalars put in give 30 keys, as "x"
  // and element 4 share one.
  for (int i = 4; i < 29; ++i) keys.push_back("a." + std::to_string(i));
  std::vector<std::string> got;
  (*flat)->Range([&](std::string_view k, tcommon::Value) {
    got.emplace_back(k);
    return true;
  });
  // Compares the order as well as the set of keys: an overwritten entry keeps its place and is not
  // moved to the end.
  EXPECT_EQ(got, keys);
  // The value is 4 and no longer "x", so the later entry won.
  EXPECT_EQ((*flat)->Get("a.3").first.Int(), 4);
  EXPECT_EQ((*flat)->Get("a").first.Int(), 0);
  EXPECT_EQ((*flat)->Get("a.28").first.Int(), 29);
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
