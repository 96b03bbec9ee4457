// String-table references of profiles resource and scope attributes, and the
// profiles protocol version check.

#include "tdata/otlp/profiles_references.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/otlp/codec.h"

namespace quarnel::tdata::otlp {
namespace {

using Table = std::vector<std::string>;

// A heap list of the texts (records outside a tree).
ArenaVector<Text> Texts(const Table& table) {
  ArenaVector<Text> out;
  for (const std::string& s : table) out.emplace_back().Assign(s, nullptr);
  return out;
}

// Plain strings let a table be compared with a literal Table and printed when they differ.
Table Strings(const ArenaVector<Text>& texts) {
  Table out;
  for (const Text& t : texts) out.emplace_back(t.View());
  return out;
}

// KeyStrindex is left unset, so the pair is purely inline. Tests that need a pair with both forms
// set the position afterwards.
KeyValue Str(const std::string& key, const std::string& value) {
  KeyValue kv;
  kv.Key = key;
  kv.Value.Value.emplace<AnyValue::kStringValue>(value);
  return kv;
}

// The key text stays empty, otherwise resolving would refuse the pair for carrying both forms. A
// key of 0 means no key reference, while a value of 0 does refer to the first entry.
KeyValue Ref(int32_t key, int32_t value) {
  KeyValue kv;
  kv.KeyStrindex = key;
  kv.Value.Value.emplace<AnyValue::kStringValueStrindex>(value);
  return kv;
}

// A request with one resource entry holding `resource` attributes and one
// scope entry per element of `scopes`.
std::unique_ptr<ExportProfilesServiceRequest> Request(Table table, InlineList<KeyValue> resource,
                                                      std::vector<InlineList<KeyValue>> scopes = {}) {
  auto req = std::make_unique<ExportProfilesServiceRequest>();
  req->Dictionary.StringTable = Texts(table);
  auto rp = Box<ResourceProfiles>::Make(nullptr);
  for (auto& kv : resource) rp->Resource.Attributes.push_back(std::move(kv));
  for (auto& attrs : scopes) {
    auto sp = Box<ScopeProfiles>::Make(nullptr);
    for (auto& kv : attrs) sp->Scope.Attributes.push_back(std::move(kv));
    // Order is kept, so scopes[j] becomes scope entry j, the number that error messages name.
    rp->ScopeProfiles.push_back(std::move(sp));
  }
  req->ResourceProfiles.push_back(std::move(rp));
  return req;
}

// Request builds exactly one resource entry, hence the fixed position 0.
const KeyValue& ResAttr(const ExportProfilesServiceRequest& req, size_t k) {
  return req.ResourceProfiles[0]->Resource.Attributes[k];
}

TEST(ProfilesReferences, ConvertThenResolveRestoresTheAttributes) {
  // key "a" → "b"; key "" → ""; key "c" → {"a": ["b", 5, "d"]}; key "b" → true.
  InlineList<KeyValue> attrs;
  attrs.push_back(Str("a", "b"));
  attrs.push_back(Str("", ""));
  KeyValue nested;
  nested.Key = "c";
  auto& kvl = nested.Value.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
  KeyValue inner;
  inner.Key = "a";
  auto& arr = inner.Value.Value.emplace<AnyValue::kArrayValue>(NewArrayValue());
  arr->Values.emplace_back().Value.emplace<AnyValue::kStringValue>("b");
  arr->Values.emplace_back().Value.emplace<AnyValue::kIntValue>(5);
  arr->Values.emplace_back().Value.emplace<AnyValue::kStringValue>("d");
  // The list must be filled before this move, since arr refers into the variant held by inner. The
  // same holds for kvl and the move of nested below.
  kvl->Values.push_back(std::move(inner));
  attrs.push_back(std::move(nested));
  KeyValue flag;
  flag.Key = "b";
  flag.Value.Value.emplace<AnyValue::kBoolValue>(true);
  attrs.push_back(std::move(flag));
  InlineList<KeyValue> scope;
  scope.push_back(Str("d", "a"));

  std::vector<InlineList<KeyValue>> scopes;
  scopes.push_back(std::move(scope));
  auto req = Request({}, std::move(attrs), std::move(scopes));
  // Taken while the string table is still empty, which matters for the last comparison of this
  // test.
  const std::vector<uint8_t> before = MarshalProto(*req);

  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(ConvertProfilesToReferences(*req));
  // The empty table first gets "" at 0. Attribute 0 adds "a" at 1 and "b" at 2, the empty value of
  // attribute 1 matches 0, attribute 2 adds "c" at 3, and its nested list adds "d" at 4. The
  // remaining key "b" and the scope's "d" and "a" are found, not added.
  EXPECT_EQ(Strings(req->Dictionary.StringTable), (Table{"", "a", "b", "c", "d"}));
  EXPECT_EQ(ResAttr(*req, 0).Key, "");
  EXPECT_EQ(ResAttr(*req, 0).KeyStrindex, 1);
  EXPECT_EQ(ResAttr(*req, 0).Value.GetStringValueStrindex(), 2);
  // An empty key stays inline; an empty string value becomes position 0.
  EXPECT_EQ(ResAttr(*req, 1).KeyStrindex, 0);
  EXPECT_EQ(ResAttr(*req, 1).Value.GetValueCase(), AnyValue::kStringValueStrindex);
  EXPECT_EQ(ResAttr(*req, 1).Value.GetStringValueStrindex(), 0);
  const KeyValue& conv_inner = ResAttr(*req, 2).Value.GetKvlistValue()->Values[0];
  EXPECT_EQ(conv_inner.KeyStrindex, 1);
  const auto& conv_arr = conv_inner.Value.GetArrayValue()->Values;
  EXPECT_EQ(conv_arr[0].GetStringValueStrindex(), 2);
  EXPECT_EQ(conv_arr[1].GetIntValue(), 5);
  EXPECT_EQ(conv_arr[2].GetStringValueStrindex(), 4);
  // The text "b" entered the table as a value and is reused here as a key: both kinds share one
  // set of positions.
  EXPECT_EQ(ResAttr(*req, 3).KeyStrindex, 2);
  EXPECT_TRUE(ResAttr(*req, 3).Value.GetBoolValue());
  const KeyValue& sc = req->ResourceProfiles[0]->ScopeProfiles[0]->Scope.Attributes[0];
  // The scope pair reuses positions given out during the resource walk, because one lookup serves
  // the whole request.
  EXPECT_EQ(sc.KeyStrindex, 4);
  EXPECT_EQ(sc.Value.GetStringValueStrindex(), 1);

  // Converting again changes nothing.
  const std::vector<uint8_t> converted = MarshalProto(*req);
  ASSERT_FALSE(ConvertProfilesToReferences(*req));
  // Comparing the encoded bytes covers the string table too, so a needless append in the second
  // run would show.
  EXPECT_EQ(MarshalProto(*req), converted);

  // Resolving restores the attributes exactly; the table stays.
  ASSERT_FALSE(ResolveProfilesReferences(*req));
  EXPECT_EQ(Strings(req->Dictionary.StringTable), (Table{"", "a", "b", "c", "d"}));
  // Resolving leaves the five entries in the table, but the bytes in before were encoded without
  // them. Clearing the table leaves only the attributes to compare.
  req->Dictionary.StringTable.clear();
  EXPECT_EQ(MarshalProto(*req), before);
}

TEST(ProfilesReferences, LookupOverTheExistingTable) {
  struct Case {
    std::string name;
    Table table;
    std::string key, value;
    int32_t want_key, want_value;
    Table want_table;
  };
  // In the third case "k" at position 0 is passed over, so the key is appended at 2 while "x" is
  // found at 1. In the fourth the empty key is never looked up and keeps position 0; the empty
  // value cannot use position 0, which holds "k", and is appended at 1.
  const std::vector<Case> cases = {
      {"empty table gets the empty string first", {}, "k", "k", 1, 1, {"", "k"}},
      {"first of duplicates wins", {"", "x", "k", "k"}, "k", "x", 2, 1, {"", "x", "k", "k"}},
      {"non-empty text at position 0 is not used", {"k", "x"}, "k", "x", 2, 1, {"k", "x", "k"}},
      {"no empty string added to a non-empty table", {"k"}, "", "", 0, 1, {"k", ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InlineList<KeyValue> attrs;
    attrs.push_back(Str(tc.key, tc.value));
    auto req = Request(tc.table, std::move(attrs));
    ASSERT_FALSE(ConvertProfilesToReferences(*req));
    EXPECT_EQ(Strings(req->Dictionary.StringTable), tc.want_table);
    EXPECT_EQ(ResAttr(*req, 0).Key, "");
    EXPECT_EQ(ResAttr(*req, 0).KeyStrindex, tc.want_key);
    EXPECT_EQ(ResAttr(*req, 0).Value.GetStringValueStrindex(), tc.want_value);
    // Resolving must also work for the tables whose position 0 holds a text, since the positions
    // given out there avoid it.
    ASSERT_FALSE(ResolveProfilesReferences(*req));
    EXPECT_EQ(ResAttr(*req, 0).Key, tc.key.empty() ? "" : tc.key);
    EXPECT_EQ(ResAttr(*req, 0).Value.GetStringValue(), tc.value);
  }
}

// The first look-ups scan the table, the later ones go through an index
// built then: it must hold the texts appended before it was built, and both
// keep the first-position and position-0 rules (checked against a plain
// search of the table as it grows).
TEST(ProfilesReferences, LookupsBeforeAndAfterTheIndexFindTheSamePositions) {
  struct Case {
    const char* name;
    Table table;
  };
  // In the second table "t1" must give 1 rather than 2, and "t5" must give 3 rather than 5. A
  // look-up of "t3" must not give 0: the text is appended at position 6 or later and found there
  // from then on.
  for (const Case& c : {Case{"table with the empty string only", {""}},
                        Case{"duplicates, and a text at position 0", {"t3", "t1", "t1", "t5", "", "t5"}}}) {
    SCOPED_TRACE(c.name);
    ArenaVector<Text> table = Texts(c.table);
    // The model is a separate copy that grows by the same rules through a plain search, so it
    // never depends on the lookup under test.
    Table model = c.table;
    StringLookup lookup(table);
    // The fixed seed gives the same sequence of texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    // This makes 64 look-ups: 16 scan the table, and the other 48 go through the index. With only
    // twelve possible texts, "t0" to "t11", both stages meet repeated texts.
    for (int i = 0; i < 4 * StringLookup::kScannedLookups; ++i) {
      const std::string text = "t" + std::to_string(rng() % 12);
      int32_t want = -1;
      // The loop ends as soon as want is set, which gives the first of equal texts, and it starts
      // at 1 when position 0 holds a text.
      for (size_t k = model[0].empty() ? 0 : 1; k < model.size() && want < 0; ++k) {
        if (model[k] == text) want = static_cast<int32_t>(k);
      }
      if (want < 0) {
        want = static_cast<int32_t>(model.size());
        model.push_back(text);
      }
      int32_t pos = -1;
      ASSERT_FALSE(lookup.LookupOrAppend(text, pos));
      EXPECT_EQ(pos, want) << "look-up " << i << " of " << text;
    }
    // Positions alone could match while the table held an extra entry, so the whole contents are
    // compared as well.
    EXPECT_EQ(Strings(table), model);
  }
}

TEST(ProfilesReferences, ConversionErrorsStopAndKeepWhatWasConverted) {
  // This pair is refused before any look-up, so neither "k" nor "v" may turn up in the string
  // table.
  KeyValue both = Str("k", "v");
  both.KeyStrindex = 1;
  {
    InlineList<KeyValue> attrs;
    attrs.push_back(Str("a", "b"));
    attrs.push_back(std::move(both));
    auto req = Request({}, std::move(attrs));
    Error err = ConvertProfilesToReferences(*req);
    EXPECT_EQ(err.Message(), "resource profiles 0 resource attributes: attribute 1 has both key and key_strindex set");
    EXPECT_EQ(ResAttr(*req, 0).KeyStrindex, 1);  // the first one stays converted
    EXPECT_EQ(Strings(req->Dictionary.StringTable), (Table{"", "a", "b"}));
  }
  {
    KeyValue bad = Str("k", "v");
    bad.KeyStrindex = 2;
    // Scope entry 0 has no attributes and must pass without error, so the message has to name
    // entry 1.
    std::vector<InlineList<KeyValue>> scopes(2);
    scopes[1].push_back(std::move(bad));
    auto req = Request({}, {}, std::move(scopes));
    EXPECT_EQ(ConvertProfilesToReferences(*req).Message(),
              "resource profiles 0 scope profiles 1 attributes: attribute 0 has both key and key_strindex set");
  }
  // Inside a map value the pair's own position is named.
  {
    KeyValue outer;
    outer.Key = "m";
    auto& kvl = outer.Value.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
    kvl->Values.push_back(Str("ok", "v"));
    KeyValue in = Str("x", "y");
    in.KeyStrindex = 3;
    kvl->Values.push_back(std::move(in));
    InlineList<KeyValue> attrs;
    attrs.push_back(std::move(outer));
    auto req = Request({}, std::move(attrs));
    // The faulty pair is number 1 inside the map, and the map belongs to attribute 0. Conversion
    // hands a nested error up unchanged, so the outer number does not appear; resolving, by
    // contrast, names both levels.
    EXPECT_EQ(ConvertProfilesToReferences(*req).Message(),
              "resource profiles 0 resource attributes: attribute 1 has both key and key_strindex set");
  }
}

TEST(ProfilesReferences, FullStringTableRefusesToGrow) {
  // Positions are int32: a table at its limit gets no new entry.
  ArenaVector<Text> table = Texts({"", "a"});
  // A limit of 3 over two entries leaves room for one more, which reaches the full state without a
  // huge table.
  StringLookup lookup(table, 3);
  InlineList<KeyValue> attrs;
  attrs.push_back(Str("a", "b"));  // "b" takes the last place
  attrs.push_back(Str("c", "a"));
  // The list function is called directly because ConvertProfilesToReferences sets its own limit.
  // That is also why the message has no resource prefix.
  Error err = ConvertProfilesKeyValuesToReferences(lookup, attrs);
  EXPECT_EQ(err.Message(), "too many entries in StringTable");
  EXPECT_EQ(Strings(table), (Table{"", "a", "b"}));
  EXPECT_EQ(attrs[0].KeyStrindex, 1);
  EXPECT_EQ(attrs[0].Value.GetStringValueStrindex(), 2);
  EXPECT_EQ(attrs[1].Key, "c");  // not converted
  int32_t pos = -1;
  // The search comes before the limit check, so only a text that is absent fails on a full table.
  EXPECT_FALSE(lookup.LookupOrAppend("b", pos));  // present texts are still found
  EXPECT_EQ(pos, 2);
}

TEST(ProfilesReferences, ResolutionErrors) {
  // The key stays empty with position 0, which passes the key check, so the failure comes from the
  // value. The first element is valid, which puts the bad one at position 1 of the list.
  auto array_with = [](AnyValue last) {
    KeyValue kv;
    auto& arr = kv.Value.Value.emplace<AnyValue::kArrayValue>(NewArrayValue());
    arr->Values.emplace_back().Value.emplace<AnyValue::kStringValueStrindex>(1);
    arr->Values.push_back(std::move(last));
    return kv;
  };
  // The inline key "m" is valid on its own, so the error comes from the pair inside, which is
  // number 0 of the map.
  auto map_with = [](KeyValue pair) {
    KeyValue kv;
    kv.Key = "m";
    auto& kvl = kv.Value.Value.emplace<AnyValue::kKvlistValue>(NewKeyValueList());
    kvl->Values.push_back(std::move(pair));
    return kv;
  };
  struct Case {
    std::string name;
    // A function builds a new attribute on each call, because the list takes it by move and the
    // cases are const.
    std::function<KeyValue()> attr;
    std::string want;
  };
  // The request below has three table entries, so 3 is the first position out of range for keys
  // and values alike. The nested cases show how each level adds its own prefix to the message.
  const std::vector<Case> cases = {
      {"key index equal to the length", [] { return Ref(3, 0); }, "attribute 1 has invalid key_strindex 3"},
      {"negative key index", [] { return Ref(-1, 0); }, "attribute 1 has invalid key_strindex -1"},
      {"key and key index",
       [] {
         KeyValue kv = Ref(1, 0);
         kv.Key = "k";
         return kv;
       },
       "attribute 1 has both key and key_strindex set"},
      {"value index equal to the length", [] { return Ref(1, 3); },
       "attribute 1 value: invalid string_value_strindex 3"},
      {"negative value index", [] { return Ref(1, -2); }, "attribute 1 value: invalid string_value_strindex -2"},
      {"in a list",
       [&] {
         AnyValue bad;
         bad.Value.emplace<AnyValue::kStringValueStrindex>(7);
         return array_with(std::move(bad));
       },
       "attribute 1 value: array value 1: invalid string_value_strindex 7"},
      {"in a map", [&] { return map_with(Ref(9, 0)); }, "attribute 1 value: attribute 0 has invalid key_strindex 9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    InlineList<KeyValue> attrs;
    // A valid pair goes first, so the bad one is attribute 1 in every expected message, and the
    // checks after the failure can show that attribute 0 stays resolved.
    attrs.push_back(Ref(1, 2));
    attrs.push_back(tc.attr());
    auto req = Request({"", "k", "v"}, std::move(attrs));
    EXPECT_EQ(ResolveProfilesReferences(*req).Message(), "resource profiles 0 resource attributes: " + tc.want);
    EXPECT_EQ(ResAttr(*req, 0).Key, "k");  // resolved before the failure
    EXPECT_EQ(ResAttr(*req, 0).Value.GetStringValue(), "v");
  }

  std::vector<InlineList<KeyValue>> scopes(1);
  // The resource list is empty, so the walk gets as far as the scope entry. Position 5 is beyond
  // the two table entries.
  scopes[0].push_back(Ref(5, 0));
  auto req = Request({"", "k"}, {}, std::move(scopes));
  EXPECT_EQ(ResolveProfilesReferences(*req).Message(),
            "resource profiles 0 scope profiles 0 attributes: attribute 0 has invalid key_strindex 5");
}

TEST(ProfilesReferences, KeyIndexZeroLeavesTheKey) {
  InlineList<KeyValue> attrs;
  attrs.push_back(Str("plain", "text"));
  // The two zeros differ in meaning: the key has no reference and stays as it is, while the value
  // refers to the first table entry.
  attrs.push_back(Ref(0, 0));
  auto req = Request({"", "k"}, std::move(attrs));
  ASSERT_FALSE(ResolveProfilesReferences(*req));
  EXPECT_EQ(ResAttr(*req, 0).Key, "plain");
  EXPECT_EQ(ResAttr(*req, 0).Value.GetStringValue(), "text");
  EXPECT_EQ(ResAttr(*req, 1).Key, "");
  // The kind is checked as well as the text, to show that the position was really replaced by a
  // string value.
  EXPECT_EQ(ResAttr(*req, 1).Value.GetValueCase(), AnyValue::kStringValue);
  EXPECT_EQ(ResAttr(*req, 1).Value.GetStringValue(), "");

  // A value index 0 against an empty table names nothing.
  InlineList<KeyValue> zero;
  // The key position 0 is accepted even here, so the error is about the value.
  zero.push_back(Ref(0, 0));
  auto empty = Request({}, std::move(zero));
  EXPECT_EQ(ResolveProfilesReferences(*empty).Message(),
            "resource profiles 0 resource attributes: attribute 0 value: invalid string_value_strindex 0");
}

TEST(ProfilesDevelopmentVersion, Check) {
  // The messages are written out instead of being built from kProfilesDevelopmentVersionKey, so a
  // change to the key or the wording fails the test.
  const std::string one_value = "otlp-profiles-development-version must contain exactly one value";
  const std::string unsupported = "invalid or unsupported otlp-profiles-development-version: supported version is 1";
  // The number of values is checked before their content, so "2" followed by "1" reports the
  // count. The single values "1 " and "01" show that the text is neither trimmed nor read as a
  // number.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""},
      {{"1"}, ""},
      {{""}, unsupported},
      {{"2"}, unsupported},
      {{"1 "}, unsupported},
      {{"01"}, unsupported},
      {{"1", "1"}, one_value},
      {{"2", "1"}, one_value},
  };
  for (const auto& [values, want] : cases) {
    Error err = ValidateProfilesDevelopmentVersion(values);
    // Accepted input is expected to give an empty message, so one comparison serves both outcomes.
    // The printed values tell which case failed.
    EXPECT_EQ(err.Message(), want) << ::testing::PrintToString(values);
  }
}

}  // namespace
}  // namespace quarnel::tdata::otlp
