/*
 * Exercises WriteAttribute, WriteAttributes and ReadAttributes, and the two value type text
 * functions, against real dictionary tables. A profile holds just indices, so the checks look at
 * two places: the index list of the profile, and the lengths of the dictionary's tables, which
 * show whether an entry was added or reused. Single writes pass a callback that fills in the
 * value, and Read turns the result back into one line of text for comparison. Cases that need
 * damaged tables build their own dictionary instead of using the fixture's.
 */
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/attributes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tsl/contexts/xprofile/internal/ctxprofile/valuetype.h"

namespace quarnel::tsl::ctxprofilecommon {
namespace {

class ProfileAttributesTest : public ::testing::Test {
 protected:
  ProfileAttributesTest()
      : dict_(tprofile::NewProfilesDictionary()), a_(tprofile::NewProfile()), b_(tprofile::NewProfile()) {
    // The strings take positions 0 to 2 and the attribute table gets its entry 0, so the lengths
    // and positions expected below count from here: the next new string lands at 3.
    Dict().StringTable().Append("", "x", "unit");
    Dict().AttributeTable().AppendEmpty();
  }
  // Returns a handle by value, not a copy of the tables: what is appended through one call is seen
  // through the next.
  tprofile::ProfilesDictionary Dict() const { return *dict_; }
  tcommon::Int32Slice A() const { return a_->AttributeIndices(); }
  tcommon::Int32Slice B() const { return b_->AttributeIndices(); }
  // The text is captured by value, since the callback runs after Str has returned and its
  // parameter is gone.
  static std::function<Error(tcommon::Value)> Str(std::string s) {
    return [s](tcommon::Value v) {
      v.SetStr(s);
      return Error();
    };
  }
  // Pairs come out in the map's own order, so an expected text also pins the order of the
  // attributes. A failed read yields its message as text, which then fails the comparison visibly.
  std::string Read(const tcommon::Int32Slice& s) const {
    auto [m, err] = ReadAttributes(Dict(), s);
    if (err) return "error: " + err.Message();
    std::string out;
    for (auto [k, v] : m->All()) out += std::string(k) + "=" + v.AsString() + ";";
    return out;
  }

  tdata::Owned<tprofile::ProfilesDictionary> dict_;
  tdata::Owned<tprofile::Profile> a_, b_;
};

TEST_F(ProfileAttributesTest, SameValueKeepsOneIndexAndAnotherReplacesItInPlace) {
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "first", Str("1")));
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "a", Str("v")));
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "last", Str("2")));
  // A copy of the indices, unaffected by the writes that follow.
  std::vector<int32_t> before = A().AsRaw();
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "a", Str("v")));
  EXPECT_EQ(A().AsRaw(), before);

  ASSERT_FALSE(WriteAttribute(Dict(), A(), "a", Str("w")));
  ASSERT_EQ(A().Len(), 3);
  EXPECT_EQ(A().At(0), before[0]);
  // Only the middle index moves, to a new entry for a=w. Changing the shared entry itself would
  // alter the value for other profiles that refer to it.
  EXPECT_NE(A().At(1), before[1]);
  EXPECT_EQ(A().At(2), before[2]);
  EXPECT_EQ(Read(A()), "first=1;a=w;last=2;");
  // The old entry stays in the dictionary.
  EXPECT_EQ(Dict().AttributeTable().Len(), 5);
}

TEST_F(ProfileAttributesTest, TwoProfilesShareTheEntry) {
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "k", Str("v")));
  ASSERT_FALSE(WriteAttribute(Dict(), B(), "k", Str("v")));
  EXPECT_EQ(A().AsRaw(), B().AsRaw());
}

TEST_F(ProfileAttributesTest, UpdateStartsFromTheCurrentValueOrEmpty) {
  // Works on a first write, where the value is Empty, and on an existing map; calling SetEmptyMap
  // unconditionally would drop the keys already there.
  auto nested = [](tcommon::Value v) {
    if (v.Type() == tcommon::ValueType::Empty) v.SetEmptyMap();
    v.Map().PutStr("x", "1");
    return Error();
  };
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "m", nested));
  EXPECT_EQ(Read(A()), R"(m={"x":"1"};)");
  // Fails unless it is handed a map, so its success proves that the stored value was passed in.
  auto more = [](tcommon::Value v) {
    if (v.Type() != tcommon::ValueType::Map) return Error::New("not a map");
    v.Map().PutStr("y", "2");
    return Error();
  };
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "m", more));
  EXPECT_EQ(Read(A()), R"(m={"x":"1","y":"2"};)");
}

TEST_F(ProfileAttributesTest, FailedUpdateChangesNothing) {
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "k", Str("v")));
  // Counted after the good write, so a difference can come only from the failing one. The key
  // "new" is not in the string table yet, so adding it too early would show as well.
  int strings = Dict().StringTable().Len();
  int attrs = Dict().AttributeTable().Len();
  Error err = WriteAttribute(Dict(), A(), "new", [](tcommon::Value) { return Error::New("cannot"); });
  EXPECT_EQ(err.Message(), "cannot");
  EXPECT_EQ(Dict().StringTable().Len(), strings);
  EXPECT_EQ(Dict().AttributeTable().Len(), attrs);
  EXPECT_EQ(Read(A()), "k=v;");
}

// Positions from telemetry are never followed outside their tables.
TEST_F(ProfileAttributesTest, BadPositionsFailBeforeAnythingChanges) {
  struct Case {
    std::vector<int32_t> indices;
    int32_t entry_key;  // key position of attribute entry 1
    std::string err;
  };
  // Both tables have fixed lengths, two attributes and three strings, so 2 and 3 are the first
  // positions past the end. In the first row index 1 already names the key "x" being written, yet
  // the 2 after it is still reported: the whole list is checked, not just the part up to a match.
  const std::vector<Case> cases = {
      {{1, 2}, 1, "attribute index 2 out of bounds [0, 2)"},
      {{-1}, 1, "attribute index -1 out of bounds [0, 2)"},
      {{1}, 3, "key string index 3 out of bounds [0, 3)"},
      {{1}, -5, "key string index -5 out of bounds [0, 3)"},
  };
  for (const Case& c : cases) {
    tdata::Owned<tprofile::ProfilesDictionary> d = tprofile::NewProfilesDictionary();
    d->StringTable().Append("", "x", "k");
    d->AttributeTable().AppendEmpty();
    d->AttributeTable().AppendEmpty().SetKeyStrindex(c.entry_key);
    tdata::Owned<tprofile::Profile> p = tprofile::NewProfile();
    p->AttributeIndices().FromRaw(c.indices);
    bool called = false;
    Error err = WriteAttribute(*d, p->AttributeIndices(), "x", [&](tcommon::Value) {
      called = true;
      return Error();
    });
    EXPECT_EQ(err ? err.Message() : "", c.err);
    EXPECT_FALSE(called);
    EXPECT_EQ(p->AttributeIndices().AsRaw(), c.indices);
    EXPECT_EQ(d->StringTable().Len(), 3);
    EXPECT_EQ(d->AttributeTable().Len(), 2);
    // The read reports the same position.
    auto [m, rerr] = ReadAttributes(*d, p->AttributeIndices());
    EXPECT_EQ(rerr ? rerr.Message() : "", c.err);
  }
}

TEST_F(ProfileAttributesTest, WholeMapWriteReplacesTheIndices) {
  ASSERT_FALSE(WriteAttribute(Dict(), A(), "old", Str("1")));
  tdata::Owned<tcommon::Map> m = tcommon::NewMap();
  m->PutStr("b", "2");
  // Added after "b" on purpose: the expected "b=2;a=1;" shows insertion order, not sorted order.
  m->PutInt("a", 1);
  ASSERT_FALSE(WriteAttributes(Dict(), A(), *m));
  EXPECT_EQ(Read(A()), "b=2;a=1;");
  // Taken before the empty write, which must clear the indices without adding a table entry.
  int attrs = Dict().AttributeTable().Len();
  tdata::Owned<tcommon::Map> empty = tcommon::NewMap();
  ASSERT_FALSE(WriteAttributes(Dict(), A(), *empty));
  EXPECT_EQ(A().Len(), 0);
  EXPECT_EQ(Dict().AttributeTable().Len(), attrs);
}

TEST_F(ProfileAttributesTest, ValueTypeTexts) {
  using ctxprofile::ValueTypeText;
  tprofile::ValueType vt = a_->SampleType();
  Dict().StringTable().Append("unit");  // 3: a second "unit"
  vt.SetUnitStrindex(3);
  // The held position names the text already: kept, although 2 is equal.
  ASSERT_FALSE(ctxprofile::WriteValueTypeText(Dict(), vt, ValueTypeText::Unit, "unit"));
  EXPECT_EQ(vt.UnitStrindex(), 3);
  // No "bytes" exists among the four strings, so it is appended at 4. The next write, for the
  // type, finds it there, and the length stays at 5.
  ASSERT_FALSE(ctxprofile::WriteValueTypeText(Dict(), vt, ValueTypeText::Unit, "bytes"));
  EXPECT_EQ(vt.UnitStrindex(), 4);
  ASSERT_FALSE(ctxprofile::WriteValueTypeText(Dict(), vt, ValueTypeText::Type, "bytes"));
  EXPECT_EQ(vt.TypeStrindex(), 4);
  EXPECT_EQ(Dict().StringTable().Len(), 5);
  // Position 0 is not kept even when the text is "": the first equal text wins, which is 0 too.
  ASSERT_FALSE(ctxprofile::WriteValueTypeText(Dict(), vt, ValueTypeText::Type, ""));
  EXPECT_EQ(vt.TypeStrindex(), 0);

  Result<std::string_view> r = ctxprofile::ReadValueTypeText(Dict(), vt, ValueTypeText::Unit, "sample_type.unit");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "bytes");
  // With five strings, 5 is the first position past the end and -1 covers the lower side.
  for (int32_t bad : {5, -1}) {
    vt.SetTypeStrindex(bad);
    r = ctxprofile::ReadValueTypeText(Dict(), vt, ValueTypeText::Type, "sample_type.type");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              "path \"sample_type.type\" with strindex " + std::to_string(bad) + " is out of range");
  }
}

}  // namespace
}  // namespace quarnel::tsl::ctxprofilecommon
