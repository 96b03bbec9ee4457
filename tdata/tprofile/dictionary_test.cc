/*
 * Checks look-up, insertion, equality and hashing of dictionary entries, both through the public
 * views and through the record-level functions. The parameterized tests run with pooling on and
 * off and build their own batches, mostly moving from a mutable batch to a read-only one to show
 * which calls still work. The hash tests need no fixture: they recompute expected hashes step by
 * step, or compare the hashes of values that are equal or differ in one respect. Equality and
 * hashing are tied by one rule, that equal values must hash alike.
 */
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tprofile/internal.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {
namespace {

using tdata::kSharedAccess;

class DictionaryTest : public ::testing::TestWithParam<bool> {
 protected:
  // As a member it is constructed before the test body and destroyed after the body's locals, so
  // the batches of a test live entirely within its scope.
  tdata::ScopedPooling pooling_{GetParam()};
};

TEST_P(DictionaryTest, SetStringFindsOrAppends) {
  Profiles b = NewProfiles();
  tcommon::StringSlice table = b.Dictionary().StringTable();
  auto [first, err] = SetString(table, "cpu");
  EXPECT_FALSE(err);
  EXPECT_EQ(first, 0);  // position 0 gets no special treatment
  // The duplicate has to be appended directly, since SetString would return position 0 for it. The
  // table is now cpu, ns, cpu, so the next new text lands at 3.
  table.Append("ns", "cpu");
  EXPECT_EQ(SetString(table, "cpu").first, 0);  // of duplicates the first wins
  EXPECT_EQ(SetString(table, "ns").first, 1);
  // The empty string is searched for like other text and appended when missing; it is not assumed
  // to sit at position 0.
  EXPECT_EQ(SetString(table, "").first, 3);
  EXPECT_EQ(SetString(table, "cp").first, 4);  // a prefix is another text
  EXPECT_EQ(table.AsRaw(), (std::vector<std::string>{"cpu", "ns", "cpu", "", "cp"}));

  b.MarkReadOnly();
  // Finding a text writes nothing, so it works on a read-only table; only the append for "absent"
  // below is misuse.
  auto [found, found_err] = SetString(table, "ns");
  EXPECT_FALSE(found_err);
  EXPECT_EQ(found, 1);
  EXPECT_MISUSE((void)SetString(table, "absent"), kSharedAccess);
  EXPECT_EQ(table.Len(), 5);
}

TEST_P(DictionaryTest, FullTablesRefuseNewEntries) {
  Profiles b = NewProfiles();
  tcommon::StringSlice strings = b.Dictionary().StringTable();
  strings.Append("", "a");
  // The table holds two entries, so a limit of 2 makes it full. The small limit reaches this path
  // without 2147483647 entries.
  auto [pos, err] = internal::SetStringWithLimit(strings, "b", 2);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(err.Message(), "too many entries in StringTable");
  EXPECT_EQ(strings.Len(), 2);
  EXPECT_EQ(internal::SetStringWithLimit(strings, "a", 2).first, 1);  // present texts are still found

  KeyValueAndUnitSlice attrs = b.Dictionary().AttributeTable();
  attrs.AppendEmpty().SetKeyStrindex(1);
  // Has the key position of the existing entry but another value, so the search misses and the
  // limit of 1 refuses the append.
  auto kv = NewKeyValueAndUnit();
  kv->SetKeyStrindex(1);
  kv->Value().SetStr("v");
  auto [apos, aerr] = internal::SetAttributeWithLimit(attrs, *kv, 1);
  EXPECT_EQ(apos, 0);
  EXPECT_EQ(aerr.Message(), "too many entries in AttributeTable");
  EXPECT_EQ(attrs.Len(), 1);
}

TEST_P(DictionaryTest, SetAttributeComparesPositionsAndValues) {
  Profiles b = NewProfiles();
  KeyValueAndUnitSlice table = b.Dictionary().AttributeTable();
  auto kv = NewKeyValueAndUnit();
  kv->SetKeyStrindex(1);
  kv->SetUnitStrindex(2);
  // Stored first so that the 0.0 below has to match an entry with a different bit pattern.
  kv->Value().SetDouble(-0.0);

  auto [p0, e0] = SetAttribute(table, *kv);
  EXPECT_FALSE(e0);
  EXPECT_EQ(p0, 0);
  kv->Value().SetDouble(0.0);  // equal values by Equal of Value
  EXPECT_EQ(SetAttribute(table, *kv).first, 0);
  EXPECT_EQ(table.Len(), 1);
  kv->SetUnitStrindex(3);  // same key, other unit
  EXPECT_EQ(SetAttribute(table, *kv).first, 1);
  kv->Value().SetStr("x");
  // Each step changes one part of kv: a new unit gave entry 1, and the new value with that same
  // unit gives entry 2.
  EXPECT_EQ(SetAttribute(table, *kv).first, 2);
  EXPECT_EQ(table.Len(), 3);

  // The table holds a copy: changing the given attribute changes no entry.
  kv->Value().SetStr("y");
  EXPECT_EQ(table.At(2).Value().Str(), "x");
  EXPECT_EQ(table.At(2).UnitStrindex(), 3);

  // An entry of the table itself is found where it is.
  EXPECT_EQ(SetAttribute(table, table.At(1)).first, 1);
  b.MarkReadOnly();
  EXPECT_EQ(SetAttribute(table, table.At(2)).first, 2);
  // kv holds "y" by now, which no entry has, so this call has to append and hits the read-only
  // check.
  EXPECT_MISUSE((void)SetAttribute(table, *kv), kSharedAccess);
}

// A dictionary whose attribute table holds keys k0, k1, k2 with the values 0, 1, 2.
Profiles BatchWithThreeAttributes() {
  Profiles b = NewProfiles();
  ProfilesDictionary d = b.Dictionary();
  d.StringTable().Append("", "k0", "k1", "k2");
  for (int i = 0; i < 3; ++i) {
    KeyValueAndUnit kv = d.AttributeTable().AppendEmpty();
    // Position 0 holds the empty string, so entry i has its key "k<i>" at position i + 1.
    kv.SetKeyStrindex(i + 1);
    kv.SetUnitStrindex(1);
    kv.Value().SetInt(i);
  }
  return b;
}

TEST_P(DictionaryTest, FromAttributeIndicesBuildsACopy) {
  Profiles b = BatchWithThreeAttributes();
  ProfilesDictionary d = b.Dictionary();
  Sample s =
      b.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles().AppendEmpty().Samples().AppendEmpty();
  // Descending on purpose: the map must follow the order of these positions and not that of the
  // table.
  s.AttributeIndices().Append(2, 0);
  auto [m, err] = FromAttributeIndices(d.AttributeTable(), s, d);
  EXPECT_FALSE(err);
  EXPECT_EQ(m->AsRaw(), (Plain::Map{{"k2", int64_t{2}}, {"k0", int64_t{0}}}));
  std::vector<std::string> keys;
  // Walks the pairs to check their order separately from their contents.
  for (auto [k, v] : m->All()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"k2", "k0"}));

  m->PutStr("k2", "changed");  // a copy: the dictionary is untouched
  EXPECT_EQ(d.AttributeTable().At(2).Value().Int(), 2);

  // Two entries with one key: the later value at the earlier pair's place.
  d.AttributeTable().At(1).SetKeyStrindex(1);
  Mapping mapping = d.MappingTable().AppendEmpty();
  // Entries 0 and 1 now both have the key k0. The walk puts k0=0, k2=2, then k0=1 into the
  // existing pair, which leaves k0=1, k2=2.
  mapping.AttributeIndices().Append(0, 2, 1);
  auto [dup, dup_err] = FromAttributeIndices(d.AttributeTable(), mapping, d);
  EXPECT_FALSE(dup_err);
  keys.clear();
  std::vector<int64_t> values;
  for (auto [k, v] : dup->All()) {
    keys.emplace_back(k);
    values.push_back(v.Int());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k2"}));
  EXPECT_EQ(values, (std::vector<int64_t>{1, 2}));
}

TEST_P(DictionaryTest, FromAttributeIndicesReportsBadPositions) {
  // pairs_before is the number of pairs the returned map must hold when the error stops the walk.
  // For {0, 2, 1} with a bad key in entry 1, entries 0 and 2 are in already, so it is 2.
  struct Case {
    std::vector<int32_t> indices;
    int32_t key_of_entry1;
    std::string error;
    size_t pairs_before;
  };
  const Case cases[] = {
      {{0, 3}, 2, "attribute index 3 out of bounds [0, 3)", 1},
      {{-1}, 2, "attribute index -1 out of bounds [0, 3)", 0},
      {{0, 2, 1}, 4, "key string index 4 out of bounds [0, 4)", 2},
      {{1}, -1, "key string index -1 out of bounds [0, 4)", 0},
  };
  for (const auto& c : cases) {
    Profiles b = BatchWithThreeAttributes();
    ProfilesDictionary d = b.Dictionary();
    // The value 2 is what entry 1 has anyway, so those cases test the attribute position alone.
    // The string table has four entries, which makes 4 the first position outside.
    d.AttributeTable().At(1).SetKeyStrindex(c.key_of_entry1);
    Location loc = d.LocationTable().AppendEmpty();
    for (int32_t i : c.indices) loc.AttributeIndices().Append(i);
    auto [m, err] = FromAttributeIndices(d.AttributeTable(), loc, d);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(static_cast<size_t>(m->Len()), c.pairs_before) << c.error;
  }
}

TEST_P(DictionaryTest, EntryEqualityComparesPositions) {
  Profiles b = NewProfiles();
  ProfilesDictionary d = b.Dictionary();
  d.StringTable().Append("", "main", "main");
  Function f1 = d.FunctionTable().AppendEmpty();
  Function f2 = d.FunctionTable().AppendEmpty();
  f1.SetNameStrindex(1);
  f2.SetNameStrindex(2);  // the same text at another position
  EXPECT_FALSE(f1.Equal(f2));
  f2.SetNameStrindex(1);
  EXPECT_TRUE(f1.Equal(f2));
  f2.SetStartLine(3);
  EXPECT_FALSE(f1.Equal(f2));

  Location l1 = d.LocationTable().AppendEmpty();
  Location l2 = d.LocationTable().AppendEmpty();
  // The loop variable is a copy of the view, but it writes to the same record as l1 or l2.
  for (Location l : {l1, l2}) {
    l.SetAddress(0x10);
    l.AttributeIndices().Append(1, 2);
    Line line = l.Lines().AppendEmpty();
    line.SetFunctionIndex(1);
    line.SetLine(10);
  }
  EXPECT_TRUE(l1.Equal(l2));
  EXPECT_TRUE(l1.Lines().Equal(l2.Lines()));
  l2.Lines().At(0).SetColumn(4);
  // One changed column must show at each level: the line, the list of lines and the location.
  EXPECT_FALSE(l1.Lines().At(0).Equal(l2.Lines().At(0)));
  EXPECT_FALSE(l1.Lines().Equal(l2.Lines()));
  EXPECT_FALSE(l1.Equal(l2));
  // Puts the lines back to equal, so that the extra attribute position is the sole difference
  // left.
  l2.Lines().At(0).SetColumn(0);
  l2.AttributeIndices().Append(3);  // a longer list differs
  EXPECT_FALSE(l1.Equal(l2));

  Mapping m1 = d.MappingTable().AppendEmpty();
  Mapping m2 = d.MappingTable().AppendEmpty();
  EXPECT_TRUE(m1.Equal(m2));
  m2.SetFileOffset(1);
  EXPECT_FALSE(m1.Equal(m2));

  Stack s1 = d.StackTable().AppendEmpty();
  Stack s2 = d.StackTable().AppendEmpty();
  s1.LocationIndices().Append(0, 1);
  s2.LocationIndices().Append(1, 0);
  EXPECT_FALSE(s1.Equal(s2));
  EXPECT_TRUE(s1.Equal(s1));

  // Entries of different batches compare, read-only ones too.
  Profiles other = NewProfiles();
  Stack s3 = other.Dictionary().StackTable().AppendEmpty();
  s3.LocationIndices().Append(0, 1);
  other.MarkReadOnly();
  EXPECT_TRUE(s3.Equal(s1));
}

TEST(ProfileHashTest, FollowsFnv1aOverWholeInputs) {
  // The formula and constants are written out instead of taken from internal.h, so a change to
  // them there fails this test.
  auto mix = [](uint64_t h, uint64_t v) { return (h ^ v) * 1099511628211ull; };
  const uint64_t start = 14695981039346656037ull;

  tdata::Stack empty;
  EXPECT_EQ(internal::HashStack(empty), start);
  tdata::Stack st;
  st.LocationIndices = {-1, 2};
  // -1 enters as its 32-bit pattern 4294967295.
  EXPECT_EQ(internal::HashStack(st), mix(mix(start, 4294967295ull), 2));

  tdata::Function f;
  f.NameStrindex = 1;
  f.StartLine = -2;
  // The two unset positions are still mixed as 0, and the start line enters as a 64-bit value,
  // unlike the positions.
  EXPECT_EQ(internal::HashFunction(f), mix(mix(mix(mix(start, 1), 0), 0), static_cast<uint64_t>(-2)));

  tdata::AnyValue s;
  s.Value.emplace<tdata::AnyValue::kStringValue>("ab");
  // The tag 1 for strings, the two bytes, then the length 2.
  EXPECT_EQ(internal::HashValue(start, s), mix(mix(mix(mix(start, 1), 'a'), 'b'), 2));
  tdata::AnyValue ref;  // a string-table reference counts as empty
  ref.Value.emplace<tdata::AnyValue::kStringValueStrindex>(5);
  EXPECT_EQ(internal::HashValue(start, ref), mix(start, 0));
}

TEST(ProfileHashTest, EqualValuesHashAlike) {
  tdata::AnyValue pos, neg;
  pos.Value.emplace<tdata::AnyValue::kDoubleValue>(0.0);
  neg.Value.emplace<tdata::AnyValue::kDoubleValue>(-0.0);
  EXPECT_EQ(internal::HashValue(internal::kHashStart, pos), internal::HashValue(internal::kHashStart, neg));

  auto map_of = [](std::vector<std::pair<std::string, int64_t>> pairs) {
    auto v = tcommon::NewValueEmpty();
    tcommon::Map m = v->SetEmptyMap();
    for (auto& [k, x] : pairs) m.PutInt(k, x);
    return v;
  };
  auto ab = map_of({{"a", 1}, {"b", 2}});
  auto ba = map_of({{"b", 2}, {"a", 1}});
  // Has the same keys and the same numbers as ab, paired the other way round, so it fails a hash
  // that treats keys and values separately.
  auto other = map_of({{"a", 2}, {"b", 1}});
  const uint64_t h_ab = internal::HashValue(internal::kHashStart, *ab->GetOrig());
  EXPECT_EQ(h_ab, internal::HashValue(internal::kHashStart, *ba->GetOrig()));
  EXPECT_NE(h_ab, internal::HashValue(internal::kHashStart, *other->GetOrig()));

  // A slice is ordered.
  auto slice_of = [](std::vector<int64_t> xs) {
    auto v = tcommon::NewValueEmpty();
    tcommon::Slice s = v->SetEmptySlice();
    for (int64_t x : xs) s.AppendEmpty().SetInt(x);
    return v;
  };
  EXPECT_NE(internal::HashValue(internal::kHashStart, *slice_of({1, 2})->GetOrig()),
            internal::HashValue(internal::kHashStart, *slice_of({2, 1})->GetOrig()));
}

// Bool() yields false and true, so each TEST_P above runs once as Plain and once as Pooled.
INSTANTIATE_TEST_SUITE_P(Pooling, DictionaryTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Pooled" : "Plain"; });

}  // namespace
}  // namespace quarnel::tprofile
