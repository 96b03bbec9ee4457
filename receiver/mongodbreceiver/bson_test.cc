/*
 * Checks the BSON codec from both ends: documents built in code are encoded and read back, while
 * damaged copies of a valid encoding must be refused. The damage is made by patching single bytes
 * at offsets worked out from the BSON layout, so those tests depend on the exact fields of the
 * document they start from. ReadArrayTexts is held to the same standard as DecodeDocument, down to
 * the error text. The last test covers how PlanJSON prints dates.
 */
#include "receiver/mongodbreceiver/bson.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "receiver/mongodbreceiver/ejson.h"

namespace quarnel::mongodbreceiver {
namespace {

TEST(MongodbBsonTest, RoundTripKeepsOrderTypesAndForms) {
  // Values are picked to expose shortcuts: 1 << 40 does not fit an int32, the text holds a NUL
  // byte that would end a C string early, and the date lies before 1970. The keys are not in
  // alphabetical order, so sorting would show.
  Document d = Doc({{"b", Value::Int32(-7)},
                    {"a", Value::Int64(int64_t{1} << 40)},
                    {"d", Value::Double(12.5)},
                    {"s", Value::Text(std::string("x\0y", 3))},
                    {"t", Value::Bool(true)},
                    {"n", Value{}},
                    {"ts", Value{BsonTimestamp{100, 3}}},
                    {"dt", Value{DateTime{-5}}},
                    {"nested", Value::Doc(Doc({{"z", Value::Int32(1)}, {"y", Value::Int32(2)}}))},
                    {"arr", Value::Arr({Value::Text("q"), Value::Int32(9)})}});
  Result<Document> back = DecodeDocument(EncodeDocument(d));
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_FALSE(back->ordered);  // the top level of a reply
  ASSERT_EQ(back->fields.size(), d.fields.size());
  EXPECT_EQ(back->fields[0].first, "b");
  EXPECT_EQ(std::get<int32_t>(back->Find("b")->v), -7);
  EXPECT_EQ(std::get<int64_t>(back->Find("a")->v), int64_t{1} << 40);
  EXPECT_EQ(std::get<double>(back->Find("d")->v), 12.5);
  EXPECT_EQ(*back->Find("s")->AsText(), std::string("x\0y", 3));
  EXPECT_TRUE(back->Find("n")->IsNull());
  EXPECT_EQ(std::get<BsonTimestamp>(back->Find("ts")->v).t, 100u);
  EXPECT_EQ(std::get<BsonTimestamp>(back->Find("ts")->v).i, 3u);
  EXPECT_EQ(std::get<DateTime>(back->Find("dt")->v).millis, -5);
  const Document* nested = back->Find("nested")->AsDocument();
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(nested->ordered);
  EXPECT_EQ(nested->fields[0].first, "z");
  EXPECT_EQ(back->Find("arr")->AsArray()->items.size(), 2u);
  // Nested fields print as sent, z before y, which a sorted form would reverse.
  EXPECT_EQ(ToJSON(*back->Find("nested")), "{\"z\":1,\"y\":2}");
}

TEST(MongodbBsonTest, MalformedInputIsRefused) {
  // The encoding is 22 bytes: 4 of length, 9 for the text field, 8 for the empty nested document
  // and 1 terminator.
  const std::string good = EncodeDocument(Doc({{"k", Value::Text("v")}, {"n", Value::Doc(Doc({}))}}));
  std::vector<std::pair<const char*, std::string>> bad;
  bad.emplace_back("empty", "");
  bad.emplace_back("truncated", good.substr(0, good.size() - 1));
  std::string longer = good;
  // The length goes from 22 to 23 while the input stays at 22 bytes; the low byte comes first, so
  // no carry is needed.
  longer[0] = static_cast<char>(longer[0] + 1);
  bad.emplace_back("length past the end", longer);
  std::string trailing = good + "x";
  bad.emplace_back("trailing bytes", trailing);
  std::string string_len = good;
  // Offset 7: past the 4-byte length, the type byte, and the key "k" with its terminator. 0x7f
  // makes the text claim 127 bytes inside a document of 22.
  string_len[4 + 1 + 2] = 0x7f;  // the string's length
  bad.emplace_back("string longer than its document", string_len);
  std::string unknown = good;
  // Offset 4 is the type byte of the first field, right after the length.
  unknown[4] = 0x42;
  bad.emplace_back("unknown type", unknown);
  for (const auto& [name, bytes] : bad) {
    Result<Document> r = DecodeDocument(bytes);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message().rfind("invalid BSON document: ", 0), 0u) << name << ": " << r.error().Message();
  }
}

TEST(MongodbBsonTest, DeepNestingIsRefusedNotOverflowed) {
  Value v = Value::Int32(1);
  // With a limit of 100 this wraps the int in 105 documents, each holding the previous one under
  // "a".
  for (int i = 0; i < kMaxDepth + 5; ++i) v = Value::Doc(Doc({{"a", std::move(v)}}));
  Result<Document> r = DecodeDocument(EncodeDocument(*v.AsDocument()));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("nesting too deep"), std::string::npos);
  // Rendering stops at the same depth.
  EXPECT_NE(ToJSON(v).find("\"...\""), std::string::npos);
}

// The expected lists show the rules: an unsuitable item is skipped without failing the read, and a
// first "name" that is null hides a second one that is text. Likewise a second "databases" array
// is ignored.
TEST(MongodbBsonTest, ArrayTextsReadInPlace) {
  struct Case {
    std::string name;
    Document reply;
    std::vector<std::string> want;
  };
  auto named = [](Value v) { return Value::Doc(Doc({{"name", std::move(v)}})); };
  const std::vector<Case> cases = {
      {"in order, other fields passed over",
       Doc({{"ok", Value::Double(1)},
            {"databases", Value::Arr({named(Value::Text("admin")),
                                      Value::Doc(Doc({{"sizeOnDisk", Value::Int64(8192)},
                                                      {"name", Value::Text("app")},
                                                      {"shards", Value::Doc(Doc({{"s1", Value::Int32(1)}}))}})),
                                      named(Value::Text(std::string(40, 'x')))})},
            {"totalSize", Value::Int64(1)}}),
       {"admin", "app", std::string(40, 'x')}},
      {"items that are no document, names that are no text",
       Doc({{"databases", Value::Arr({Value::Text("loose"), named(Value::Int32(3)), Value::Doc(Doc({})),
                                      named(Value::Text("kept"))})}}),
       {"kept"}},
      {"the first field of a key decides",
       Doc({{"databases", Value::Arr({Value::Doc(Doc({{"name", Value{}}, {"name", Value::Text("second")}})),
                                      Value::Doc(Doc({{"name", Value::Text("a")}, {"name", Value::Text("b")}}))})},
            {"databases", Value::Arr({named(Value::Text("later"))})}}),
       {"a"}},
      {"no array", Doc({{"databases", Value::Text("none")}, {"ok", Value::Int32(1)}}), {}},
      {"no key", Doc({{"ok", Value::Int32(1)}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TextList> got = ReadArrayTexts(EncodeDocument(c.reply), "databases", "name");
    // A reply without the array is a success with an empty list, not an error.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->ToVector(), c.want);
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ((*got)[i], c.want[i]);
  }
}

TEST(MongodbBsonTest, ArrayTextsRefuseWhatDecodingRefuses) {
  const std::string good = EncodeDocument(
      Doc({{"databases", Value::Arr({Value::Doc(Doc({{"name", Value::Text("app")}}))})}, {"ok", Value::Double(1)}}));
  Value deep = Value::Int32(1);
  for (int i = 0; i < kMaxDepth + 5; ++i) deep = Value::Doc(Doc({{"a", std::move(deep)}}));
  std::string name_len = good;
  // A BSON string stores its 4-byte length directly before its characters, so the low byte of that
  // length sits four before "app".
  name_len[name_len.find("app") - 4] = 0x7f;  // the name's length, past its document
  std::string unknown = good;
  // The type byte stands just before the key. This field follows the array, so a reader that
  // stopped once it had the names would miss the damage.
  unknown[unknown.find("ok") - 1] = 0x42;  // a type after the array
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + "x"},
      {"name longer than its document", name_len},
      {"unknown type after the array", unknown},
      {"too deep beside the array", EncodeDocument(Doc({{"databases", Value::Arr({})}, {"deep", std::move(deep)}}))},
  };
  for (const auto& [name, bytes] : bad) {
    SCOPED_TRACE(name);
    Result<TextList> r = ReadArrayTexts(bytes, "databases", "name");
    ASSERT_FALSE(r.ok());
    Result<Document> decoded = DecodeDocument(bytes);
    ASSERT_FALSE(decoded.ok());
    // Equal messages, not merely two failures: callers see the same error whichever reader they
    // use.
    EXPECT_EQ(r.error().Message(), decoded.error().Message());
  }
}

// Dates in a plan's JSON: as text from 1970 to 9999, else as their
// milliseconds; the extremes of the wire's int64 included.
TEST(MongodbBsonTest, PlanDatesAcrossTheWholeRange) {
  // 86399999 is the last millisecond of the first day (86,400,000 less one), so it shows the
  // milliseconds being kept; -1 is the nearest value below the textual range.
  struct Case {
    int64_t millis;
    const char* want;
  } cases[] = {
      {0, R"({"$date":"1970-01-01T00:00:00.000Z"})"},
      {86399999, R"({"$date":"1970-01-01T23:59:59.999Z"})"},
      {-1, R"({"$date":{"$numberLong":"-1"}})"},
      {INT64_MIN, R"({"$date":{"$numberLong":"-9223372036854775808"}})"},
      {INT64_MAX, R"({"$date":{"$numberLong":"9223372036854775807"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlanJSON(Value{DateTime{c.millis}}), c.want) << c.millis;
  }
}

}  // namespace
}  // namespace quarnel::mongodbreceiver
