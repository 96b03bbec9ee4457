/*
 * Checks that secrets stay hidden when printed or encoded, that an explicit cast or an unredacted
 * encoding gives them back, and that the redaction mark is not accepted as a secret. Most tests
 * decode YAML into Client and then look at its fields or encode it again. The MapList tests cover
 * its two written forms, repeated names and the independence of copies.
 */
#include "config/configopaque/opaque.h"
#include "cfgmap/testing/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cfgmap/yaml.h"

namespace quarnel::configopaque {
namespace {

using cfgmap::Conf;
using cfgmap::Field;
using cfgmap::FieldList;
using cfgmap::Value;

Conf FromYAML(std::string_view text) { return cfgmap::testing::ConfFromYAML(text); }

// Places an opaque value directly, in a list, in a map, in an optional and in a MapList, so that
// one decode or encode goes through each of these containers.
struct Client {
  String password;
  std::vector<String> tokens;
  std::map<std::string, String> named;
  std::optional<String> maybe;
  MapList headers;
  static FieldList<Client> Fields() {
    return {Field("password", &Client::password), Field("tokens", &Client::tokens), Field("named", &Client::named),
            Field("maybe", &Client::maybe), Field("headers", &Client::headers)};
  }
};

TEST(OpaqueTest, ContentNeverShows) {
  // The empty text is run as well because MarshalText treats it apart, while the printed, binary
  // and GoString forms give the mark for it too.
  for (const char* content : {"hunter2", ""}) {
    String s(content);
    EXPECT_EQ(fmt::format("{}", s), "[REDACTED]");
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), "[REDACTED]");
    // An empty secret is encoded empty: there is nothing to hide, and the
    // printed configuration reads back.
    EXPECT_EQ(s.MarshalText(), *content == '\0' ? "" : "[REDACTED]");
    EXPECT_EQ(s.MarshalBinary(), "[REDACTED]");
    EXPECT_EQ(s.GoString(), "\"[REDACTED]\"");
    // The conversion is explicit, so the clear text has to be asked for with a cast.
    EXPECT_EQ(static_cast<std::string>(s), content);
  }
}

TEST(OpaqueTest, EveryEncodingRedactsUnlessAskedNotTo) {
  Client c;
  ASSERT_FALSE(FromYAML(R"(
password: hunter2
tokens: [t1]
named: {k: v1}
maybe: m1
headers: {X-Key: h1}
)")
                   .Unmarshal(&c));
  EXPECT_EQ(static_cast<std::string>(c.password), "hunter2");
  EXPECT_EQ(static_cast<std::string>(*c.maybe), "m1");

  Conf redacted = Conf::New();
  ASSERT_FALSE(redacted.Marshal(c));
  // Searching the whole dump catches a leak in any field, including "maybe", which has no redacted
  // comparison of its own below.
  std::string dump = cfgmap::DefaultString(Value(redacted.ToStringMap()));
  for (const char* secret : {"hunter2", "t1", "v1", "m1", "h1"})
    EXPECT_THAT(dump, ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_EQ(redacted.Get("password"), Value("[REDACTED]"));
  EXPECT_EQ(redacted.Get("tokens"), Value(Value::List{"[REDACTED]"}));
  EXPECT_EQ(redacted.Get("named::k"), Value("[REDACTED]"));
  // The headers were written as a map but are encoded as a list of name and value records, a form
  // that can also carry order and repeated names.
  EXPECT_EQ(redacted.Get("headers"), Value(Value::List{Value::Map{{"name", "X-Key"}, {"value", "[REDACTED]"}}}));

  Conf clear = Conf::New();
  // The option belongs to this one Marshal call; the same client was encoded redacted above.
  ASSERT_FALSE(clear.Marshal(c, {.opaque_unredacted = true}));
  EXPECT_EQ(clear.Get("password"), Value("hunter2"));
  EXPECT_EQ(clear.Get("tokens"), Value(Value::List{"t1"}));
  EXPECT_EQ(clear.Get("maybe"), Value("m1"));
  EXPECT_EQ(clear.Get("headers"), Value(Value::List{Value::Map{{"name", "X-Key"}, {"value", "h1"}}}));
}

TEST(OpaqueTest, ReferencesDecodeAsText) {
  Client c;
  // The expanded value carries both the number 1234 and the text "1234" it came from, and an
  // opaque field takes the text.
  Conf conf = Conf::NewFromStringMap(Value::Map{{"password", Value(cfgmap::ExpandedValue{Value(1234), "1234"})}});
  ASSERT_FALSE(conf.Unmarshal(&c));
  EXPECT_EQ(static_cast<std::string>(c.password), "1234");
  // A bare YAML number has no such text beside it and is refused, so a password made of digits
  // must be quoted in YAML.
  Error err = FromYAML("password: 1234").Unmarshal(&c);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("got unconvertible type 'int'"));
}

// The mark a redacted encoding writes is never taken back as a secret,
// wherever an opaque value is read; text around it is an ordinary secret.
TEST(OpaqueTest, TheRedactionMarkIsRefusedOnReading) {
  // One entry for each container in Client, with the last two giving headers in the map form and
  // in the list form.
  const char* const marked[] = {
      "password: '[REDACTED]'",
      "tokens: [ok, '[REDACTED]']",
      "named: {k: '[REDACTED]'}",
      "maybe: '[REDACTED]'",
      "headers: {Authorization: '[REDACTED]'}",
      "headers: [{name: X-Key, value: '[REDACTED]'}]",
  };
  for (const char* yaml : marked) {
    SCOPED_TRACE(yaml);
    Client c;
    Error err = FromYAML(yaml).Unmarshal(&c);
    ASSERT_TRUE(err);
    // Only a part is compared, which leaves room for the decoder to put the field's key in front.
    EXPECT_THAT(err.Message(), ::testing::HasSubstr("\"[REDACTED]\" stands in for a secret"));
  }
  Client c;
  // The refusal compares the whole text with the mark, so one extra character makes it an ordinary
  // secret.
  ASSERT_FALSE(FromYAML("password: '[REDACTED]x'").Unmarshal(&c));
  EXPECT_EQ(static_cast<std::string>(c.password), "[REDACTED]x");
}

TEST(MapListTest, MapAndListForms) {
  Client map_form;
  // Written as b, a and read back as a, b, because the map form is sorted by name.
  ASSERT_FALSE(FromYAML("headers: {b: '2', a: '1'}").Unmarshal(&map_form));
  ASSERT_EQ(map_form.headers.size(), 2u);
  EXPECT_EQ(map_form.headers.Elements()[0].name, "a");
  EXPECT_EQ(map_form.headers.Elements()[1].name, "b");

  Client list_form;
  ASSERT_FALSE(
      FromYAML("headers: [{name: x, value: '1'}, {name: y, value: '2'}, {name: x, value: '3'}]").Unmarshal(&list_form));
  ASSERT_EQ(list_form.headers.size(), 3u);
  EXPECT_EQ(list_form.headers.Elements()[1].name, "y");
  // Decoding lets the repeated x through. Get then answers with the first one, "1" and not "3",
  // and it is left to Validate to refuse the list.
  EXPECT_EQ(static_cast<std::string>(list_form.headers.Get("x").first), "1");
  EXPECT_EQ(list_form.headers.Validate().Message(), "duplicate keys in map-style list: [x]");
  // Validating the holder reaches the list through its field and puts the key "headers" before the
  // message.
  EXPECT_EQ(cfgmap::Validate(list_form).Message(), "headers: duplicate keys in map-style list: [x]");
  EXPECT_FALSE(map_form.headers.Validate());

  // A null keeps the default list.
  Client kept;
  kept.headers = MapList({Pair{"d", "v"}});
  ASSERT_FALSE(FromYAML("headers:").Unmarshal(&kept));
  EXPECT_EQ(kept.headers.size(), 1u);

  Client bad;
  // Plain text is neither a map nor a list of records.
  EXPECT_TRUE(FromYAML("headers: text").Unmarshal(&bad));
}

TEST(MapListTest, GetSetIter) {
  MapList original({Pair{"a", "1"}, Pair{"b", "2"}, Pair{"a", "3"}});
  MapList copy = original;
  // The copy goes from a=1, b=2, a=3 to a=changed, b=2, a=3: the second a keeps its value. Setting
  // c finds no match and appends a fourth pair, while the original keeps its three.
  copy.Set("a", String("changed"));
  copy.Set("c", String("new"));
  EXPECT_EQ(static_cast<std::string>(original.Get("a").first), "1");
  EXPECT_EQ(original.size(), 3u);
  EXPECT_EQ(static_cast<std::string>(copy.Get("a").first), "changed");
  EXPECT_EQ(static_cast<std::string>(copy.Elements()[2].value), "3");
  EXPECT_EQ(static_cast<std::string>(copy.Get("c").first), "new");
  // Names are matched exactly, case included; a miss gives an empty String and false.
  EXPECT_FALSE(copy.Get("A").second);

  std::vector<std::string> seen;
  copy.Iter([&](const std::string& name, const String&) {
    seen.push_back(name);
    // Returning false at b stops the walk after b has been recorded, so the third pair is not
    // visited.
    return name != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quarnel::configopaque
