/*
 * Drives the attribute actions from configuration record to finished map. A table of broken
 * configurations pins the validation messages; further tables go through RunCases, which builds a
 * processor, runs it on a map from MapOf and compares what Read returns. That one comparison
 * covers keys, types, values and order together. The context test adds client information with
 * stub authentication data, and the last test looks at log entries instead of the map.
 */
#include "internal/coreinternal/attraction/attraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/client.h"
#include "tdata/tcommon/value.h"

namespace quarnel::attraction {
namespace {

// Digests computed independently (Python's hashlib over the documented
// byte layouts).
constexpr const char* kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kSha256Int1 = "7c9fa136d4413fa6173637e883b6998d32e1d675f88cddff9dcbcf331820f4b8";  // 01 00 .. 00
// 2.5 has the bits 0x4004000000000000, so the hashed bytes are six zeros, then 04 and 40.
constexpr const char* kSha256Double25 = "5caaabe50da77f59f448b3edf650d68fbca7b858390664c251c52b3f458a881c";  // 2.5 LE
constexpr const char* kSha256True = "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a";      // 01
// Digest of the 64 hex characters of kSha256Abc, not of its raw 32 bytes; it is what hashing "abc"
// twice leaves.
constexpr const char* kSha256OfHexAbc = "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c";

// Pins the full text of each message and which fault is reported first, so any rewording or
// reordering in Validate must be followed here.
TEST(AttrProcValidationTest, MessagesInOrder) {
  struct Case {
    std::vector<ActionKeyValue> actions;
    const char* err;
  };
  // An unknown action with an empty key reports the missing key. In the two-action row the first
  // is valid, so the fault carries index 1. "INSERT" and "Rename" show that names are lower-cased
  // before they are checked.
  const Case cases[] = {
      {{{.key = "", .value = "v", .action = "insert"}},
       "error creating AttrProc due to missing required field \"key\" at the 0-th action"},
      {{{.key = "", .action = "nope"}},
       "error creating AttrProc due to missing required field \"key\" at the 0-th action"},
      {{{.key = "a", .value = 1, .action = "insert"}, {.action = "delete"}},
       "error creating AttrProc due to missing required field (at least one of \"key\" and \"pattern\" have to be "
       "used) at the 1-th action"},
      {{{.key = "k", .action = "insert"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Either field \"value\", \"from_attribute\", "
       "\"from_context\", or \"default_value\" must be specified"},
      {{{.key = "k", .value = "v", .from_attribute = "x", .action = "INSERT"}},
       "error with key \"k\" (0-th action): error creating AttrProc due to multiple value sources being set"},
      {{{.key = "k", .value = "v", .pattern = "x", .action = "upsert"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"upsert\" does not use the \"pattern\" "
       "field. This must not be specified"},
      {{{.key = "k", .value = "v", .converted_type = "int", .action = "update"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"update\" does not use the "
       "\"converted_type\" field. This must not be specified"},
      {{{.key = "k", .from_attribute = "x", .action = "hash"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"hash\" does not use \"value\" or "
       "\"from_attribute\" field. These must not be specified"},
      {{{.key = "k", .pattern = "(", .action = "delete"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Field \"pattern\" has invalid pattern: \"(\""},
      {{{.key = "k", .converted_type = "int", .action = "delete"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"delete\" does not use the "
       "\"converted_type\" field. This must not be specified"},
      {{{.key = "k", .from_context = "x", .action = "extract"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"extract\" does not use a value source "
       "field. These must not be specified"},
      {{{.key = "k", .action = "extract"}},
       "error with key \"k\" (0-th action): error creating AttrProc due to missing required field \"pattern\" for "
       "action \"extract\""},
      {{{.key = "k", .pattern = "[", .action = "extract"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Field \"pattern\" has invalid pattern: \"[\""},
      {{{.key = "k", .pattern = "abc", .action = "extract"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Field \"pattern\" contains no named matcher "
       "groups"},
      {{{.key = "k", .pattern = "(?P<a>x)(y)", .action = "extract"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Field \"pattern\" contains at least one unnamed "
       "matcher group"},
      {{{.key = "k", .pattern = "x", .action = "convert"}},
       "error with key \"k\" (0-th action): error creating AttrProc. Action \"convert\" does not use value sources or "
       "\"pattern\" field. These must not be specified"},
      {{{.key = "k", .action = "convert"}},
       "error with key \"k\" (0-th action): error creating AttrProc due to missing required field \"converted_type\" "
       "for action \"convert\""},
      {{{.key = "k", .converted_type = "Int", .action = "convert"}},
       "error with key \"k\" (0-th action): error creating AttrProc due to invalid value \"Int\" in field "
       "\"converted_type\" for action \"convert\""},
      {{{.key = "k", .action = "Rename"}},
       "error with key \"k\" (0-th action): error creating AttrProc due to unsupported action \"rename\" (accepted: "
       "insert, update, upsert, delete, hash, extract, convert)"},
  };
  for (const Case& c : cases) {
    // NewAttrProc lower-cases the actions it is given, so each case is copied out of the const
    // table first.
    Settings s{.actions = c.actions};
    Result<AttrProc> ap = NewAttrProc(&s);
    ASSERT_FALSE(ap.ok()) << c.err;
    EXPECT_EQ(ap.error().Message(), c.err);
  }
  // Valid lists; each action text is lower-cased in the caller's record.
  Settings ok{.actions = {{.key = "a", .value = "v", .action = "UPSERT"},
                          {.key = "b", .default_value = 3, .from_attribute = "a", .action = "Insert"},
                          {.default_value = 1, .pattern = "^x", .from_context = "ignored", .action = "delete"},
                          {.key = "c", .default_value = 1, .pattern = "(?P<u>\\w+)", .action = "extract"},
                          {.key = "d", .converted_type = "double", .action = "convert"}}};
  // The second action pairs from_attribute with a default, which is not counted as a second
  // source. The third has no key, only a pattern, and carries fields that delete does not use.
  Result<AttrProc> ap = NewAttrProc(&ok);
  ASSERT_TRUE(ap.ok()) << ap.error().Message();
  EXPECT_EQ(ok.actions[0].action, "upsert");
  EXPECT_EQ(ok.actions[1].action, "insert");
  EXPECT_EQ(ap->Actions()[3].attr_names, (std::vector<std::string>{"", "u"}));
}

// A map built from pairs, and read back as (key, AsString) pairs.
using Pairs = std::vector<std::pair<std::string, Plain>>;
// The expected results depend on the order of the pairs. ADD_FAILURE is used because the fatal
// assertions don't compile in a function that returns a value; the map is still returned after a
// failure.
tdata::Owned<tcommon::Map> MapOf(const Pairs& pairs) {
  auto m = tcommon::NewMap();
  for (const auto& [k, v] : pairs) {
    if (Error err = m->PutEmpty(k).FromRaw(v)) ADD_FAILURE() << err.Message();
  }
  return m;
}
// The type goes in front of the text, so the integer 1 ("Int:1") and the string ("Str:1") can't be
// confused. Returning true keeps Range going to the last pair.
std::vector<std::pair<std::string, std::string>> Read(const tcommon::Map& m) {
  std::vector<std::pair<std::string, std::string>> out;
  m.Range([&](std::string_view k, const tcommon::Value& v) {
    out.emplace_back(std::string(k), std::string(tcommon::String(v.Type())) + ":" + v.AsString());
    return true;
  });
  return out;
}

// want lists the whole map in its final order, so an attribute that should have stayed untouched
// is checked as well.
struct ProcessCase {
  const char* name;
  std::vector<ActionKeyValue> actions;
  Pairs in;
  std::vector<std::pair<std::string, std::string>> want;
};

// Each case gets its own processor and map, so nothing carries over between cases. A failed ASSERT
// leaves this function and skips the cases after it, while a failed EXPECT goes on.
void RunCases(const std::vector<ProcessCase>& cases, const Context& ctx = Context::Background()) {
  for (const ProcessCase& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s{.actions = c.actions};
    Result<AttrProc> ap = NewAttrProc(&s);
    ASSERT_TRUE(ap.ok()) << ap.error().Message();
    auto m = MapOf(c.in);
    ap->Process(ctx, Logger(), *m);
    EXPECT_EQ(Read(*m), c.want);
  }
}

// Insert writes only where the key is absent, update only where it is present, upsert in both;
// replaced attributes keep their place and new ones go to the end.
TEST(AttrProcTest, InsertUpdateUpsert) {
  // The row with 7 reaches default_value because "zz" is missing; the same lookup without a
  // default writes nothing, not an empty attribute. In the last row the second action copies what
  // the first one inserted.
  RunCases({
      {"insert appends",
       {{.key = "n", .value = 1, .action = "insert"}},
       {{"a", "x"}},
       {{"a", "Str:x"}, {"n", "Int:1"}}},
      {"insert keeps an existing key", {{.key = "a", .value = 1, .action = "insert"}}, {{"a", "x"}}, {{"a", "Str:x"}}},
      {"update replaces in place",
       {{.key = "a", .value = true, .action = "update"}},
       {{"a", "x"}, {"b", 2}},
       {{"a", "Bool:true"}, {"b", "Int:2"}}},
      {"update of an absent key", {{.key = "z", .value = 1, .action = "update"}}, {{"a", "x"}}, {{"a", "Str:x"}}},
      {"upsert both ways",
       {{.key = "a", .value = "v", .action = "upsert"}, {.key = "b", .value = "w", .action = "upsert"}},
       {{"a", 1}},
       {{"a", "Str:v"}, {"b", "Str:w"}}},
      {"from_attribute copies the value as it stood",
       {{.key = "c", .from_attribute = "a", .action = "insert"}},
       {{"a", Plain::List{"p", 2}}},
       {{"a", "Slice:[\"p\",2]"}, {"c", "Slice:[\"p\",2]"}}},
      {"from_attribute missing: the default",
       {{.key = "c", .default_value = 7, .from_attribute = "zz", .action = "insert"}},
       {{"a", 1}},
       {{"a", "Int:1"}, {"c", "Int:7"}}},
      {"from_attribute missing, no default: nothing",
       {{.key = "c", .from_attribute = "zz", .action = "upsert"}},
       {{"a", 1}},
       {{"a", "Int:1"}}},
      {"actions see earlier changes",
       {{.key = "b", .value = "x", .action = "insert"}, {.key = "c", .from_attribute = "b", .action = "insert"}},
       {},
       {{"b", "Str:x"}, {"c", "Str:x"}}},
  });
}

// Stub with one attribute for each path in FromContext: a string, a list of strings, a number that
// can't be used, and nothing for other names.
struct Auth final : client::AuthData {
  std::optional<Plain> GetAttribute(std::string_view name) const override {
    if (name == "sub") return Plain("alice");
    if (name == "groups") return Plain(Plain::List{"a", "b"});
    if (name == "n") return Plain(3);
    return std::nullopt;
  }
  std::vector<std::string> GetAttributeNames() const override { return {"sub", "groups", "n"}; }
};

TEST(AttrProcTest, ValuesFromTheRequestContext) {
  client::Info info;
  // The key is given as "X-Tenant" and also looked up as "x-tenant", so the lookup has to ignore
  // case.
  info.metadata = client::NewMetadata({{"X-Tenant", {"a", "b"}}, {"zone", {"z1"}}});
  info.auth = std::make_shared<Auth>();
  const Context with = client::NewContext(Context::Background(), info);
  // Each action made here carries the default "dflt", so that text in a result means the source
  // gave nothing.
  auto from = [](const char* key, const char* name) {
    return ActionKeyValue{.key = key, .default_value = "dflt", .from_context = name, .action = "insert"};
  };
  // "auth.n" is found but holds 3, which is not a string, so the default is used as for the absent
  // metadata key. The address is empty yet counts as found, so "ad" becomes "" and not "dflt".
  RunCases({{"metadata, auth, plain names",
             {from("m1", "metadata.X-Tenant"), from("m2", "x-tenant"), from("m3", "metadata.absent"),
              from("u", "auth.sub"), from("g", "auth.groups"), from("n", "auth.n"), from("ad", "client.address")},
             {},
             {{"m1", "Str:a;b"},
              {"m2", "Str:a;b"},
              {"m3", "Str:dflt"},
              {"u", "Str:alice"},
              {"g", "Str:a;b"},
              {"n", "Str:dflt"},
              {"ad", "Str:"}}}},
           with);
  // Without authentication data "u" has neither source nor default and is not written. The address
  // still gives an empty string, which again wins over the default.
  RunCases({{"no client information",
             {{.key = "u", .from_context = "auth.sub", .action = "insert"}, from("ad", "client.address")},
             {},
             {{"ad", "Str:"}}}});
}

TEST(AttrProcTest, DeleteAndHash) {
  // By key, a, b, c becomes c, b; by pattern the remaining pairs are not reordered. In the hash
  // row the list becomes an empty string and the absent key adds nothing. In the last row only "s"
  // matches "^s", so "other" keeps its text.
  RunCases({
      {"delete by key moves the last pair into its place",
       {{.key = "a", .action = "delete"}},
       {{"a", 1}, {"b", 2}, {"c", 3}},
       {{"c", "Int:3"}, {"b", "Int:2"}}},
      {"delete by pattern keeps the order",
       {{.pattern = "^x\\.", .action = "delete"}},
       {{"x.1", 1}, {"b", 2}, {"x.2", 3}, {"c", 4}},
       {{"b", "Int:2"}, {"c", "Int:4"}}},
      {"hash of every kind",
       {{.key = "s", .action = "hash"},
        {.key = "i", .action = "hash"},
        {.key = "d", .action = "hash"},
        {.key = "t", .action = "hash"},
        {.key = "l", .action = "hash"},
        {.key = "absent", .action = "hash"}},
       {{"s", "abc"}, {"i", 1}, {"d", 2.5}, {"t", true}, {"l", Plain::List{1}}},
       {{"s", std::string("Str:") + kSha256Abc},
        {"i", std::string("Str:") + kSha256Int1},
        {"d", std::string("Str:") + kSha256Double25},
        {"t", std::string("Str:") + kSha256True},
        {"l", "Str:"}}},
      {"hash by key and matching pattern hashes twice",
       {{.key = "s", .pattern = "^s", .action = "hash"}},
       {{"s", "abc"}, {"other", "abc"}},
       {{"s", std::string("Str:") + kSha256OfHexAbc}, {"other", "Str:abc"}}},
  });
}

TEST(AttrProcTest, Extract) {
  // The first row matches "/v2". "item" took no part, so an empty string replaces its old text in
  // place, and the new "ver" is added at the end. In the second row "abc" has no digit, and 12 is
  // skipped because it is an integer.
  RunCases({
      {"named groups, an optional one missing",
       {{.key = "url", .pattern = "/(?P<ver>v\\d+)(?:/(?P<item>\\w+))?", .action = "extract"}},
       {{"url", "http://h/v2"}, {"item", "old"}},
       {{"url", "Str:http://h/v2"}, {"item", "Str:"}, {"ver", "Str:v2"}}},
      {"no match, or not a string",
       {{.key = "url", .pattern = "(?P<x>\\d+)", .action = "extract"},
        {.key = "n", .pattern = "(?P<y>\\d+)", .action = "extract"}},
       {{"url", "abc"}, {"n", 12}},
       {{"url", "Str:abc"}, {"n", "Int:12"}}},
  });
}

TEST(AttrProcTest, Convert) {
  auto to = [](const char* key, const char* type) {
    return ActionKeyValue{.key = key, .converted_type = type, .action = "convert"};
  };
  // Failed parses keep the original string: " 12" for its blank, "1.5x" for its tail, "1e999"
  // because it overflows. NaN and 1e300 both give the smallest 64-bit integer. "0x1p-2" is 1 times
  // 2 to the power -2, which is 0.25. A map is refused as an integer but accepted as a string.
  RunCases({
      {"to int",
       {to("s", "int"), to("bad", "int"), to("d", "int"), to("nd", "int"), to("nan", "int"), to("big", "int"),
        to("b", "int"), to("m", "int"), to("plus", "int")},
       {{"s", "-12"},
        {"bad", " 12"},
        {"d", 2.9},
        {"nd", -2.9},
        {"nan", std::nan("")},
        {"big", 1e300},
        {"b", true},
        {"m", Plain::Map{{"a", 1}}},
        {"plus", "+7"}},
       {{"s", "Int:-12"},
        {"bad", "Str: 12"},
        {"d", "Int:2"},
        {"nd", "Int:-2"},
        {"nan", "Int:-9223372036854775808"},
        {"big", "Int:-9223372036854775808"},
        {"b", "Int:1"},
        {"m", "Map:{\"a\":1}"},
        {"plus", "Int:7"}}},
      {"to double",
       {to("s", "double"), to("inf", "double"), to("hex", "double"), to("bad", "double"), to("i", "double"),
        to("b", "double"), to("over", "double")},
       {{"s", "1.5e3"},
        {"inf", "-Infinity"},
        {"hex", "0x1p-2"},
        {"bad", "1.5x"},
        {"i", 3},
        {"b", false},
        {"over", "1e999"}},
       {{"s", "Double:1500"},
        {"inf", "Double:-Infinity"},
        {"hex", "Double:0.25"},
        {"bad", "Str:1.5x"},
        {"i", "Double:3"},
        {"b", "Double:0"},
        {"over", "Str:1e999"}}},
      {"to string",
       {to("i", "string"), to("m", "string"), to("e", "string"), to("b", "string")},
       {{"i", 42}, {"m", Plain::Map{{"a", "x"}}}, {"e", Plain()}, {"b", true}},
       {{"i", "Str:42"}, {"m", "Str:{\"a\":\"x\"}"}, {"e", "Str:"}, {"b", "Str:true"}}},
  });
}

TEST(AttrProcTest, ConversionFailuresAreLoggedAtDebug) {
  // One action fails while parsing a string, the other on a type that has no conversion, so one
  // run produces both messages.
  Settings s{.actions = {{.key = "s", .converted_type = "int", .action = "convert"},
                         {.key = "m", .converted_type = "double", .action = "convert"}}};
  Result<AttrProc> ap = NewAttrProc(&s);
  ASSERT_TRUE(ap.ok());
  // The core collects what is logged, so the entries can be read after Process returns.
  auto core = std::make_shared<ObserverCore>();
  auto m = MapOf({{"s", " 12"}, {"m", Plain::List{}}});
  ap->Process(Context::Background(), Logger(core), *m);
  auto a = core->WithMessage("String could not be converted to int");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].entry.level, Level::Debug);
  EXPECT_EQ(a[0].Find("key")->AsString(), "s");
  EXPECT_EQ(a[0].Find("value")->AsString(), " 12");
  // Only the presence of the parse error is checked, so its wording may change without breaking
  // this test.
  ASSERT_NE(a[0].Find("error"), nullptr);
  // An empty list fails by its type alone, and the entry names that type and the wanted one.
  auto b = core->WithMessage("Unable to convert type");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].Find("from")->AsString(), "Slice");
  EXPECT_EQ(b[0].Find("to")->AsString(), "double");
}

}  // namespace
}  // namespace quarnel::attraction
