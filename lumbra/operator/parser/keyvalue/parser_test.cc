/*
 * Checks the key-value operator through the shared Rig: which delimiter settings build, what each
 * kind of text becomes, and which error a bad input gives. Failing inputs must leave the entry
 * without attributes.
 */
#include "lumbra/operator/parser/keyvalue/parser.h"

#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::keyvalue {
namespace {

using helper::testing::Rig;

// The defaults mirror those of the operator, so Cfg() splits pairs at one space and keys at "=".
Config Cfg(std::string delimiter = "=", std::string pair_delimiter = "") {
  Config c = NewConfig();
  c.delimiter = std::move(delimiter);
  c.pair_delimiter = std::move(pair_delimiter);
  c.parser.output = {"out"};
  return c;
}

TEST(KeyValueParserTest, BuildErrors) {
  EXPECT_EQ(NewConfig().delimiter, "=");
  EXPECT_EQ(Rig(Cfg("")).build_error.Message(), "delimiter is a required parameter");
  // The empty pair delimiter stands for one space, so this delimiter clashes with it although the
  // two settings differ as written.
  EXPECT_EQ(Rig(Cfg(" ")).build_error.Message(), "delimiter and pair_delimiter cannot be the same value");
  EXPECT_EQ(Rig(Cfg(";", ";")).build_error.Message(), "delimiter and pair_delimiter cannot be the same value");
  EXPECT_TRUE(Rig(Cfg("::", "||")).ok());
}

// In "k=v=w" only the first "=" splits, giving k = "v=w". In "a = 1" the spaces cut the text into
// "a", "=" and "1", and the error lists both "a" and "1" as lacking a delimiter. An escaped quote
// opens no quoted section, so its backslash and quote stay in the value.
TEST(KeyValueParserTest, Pairs) {
  struct Case {
    std::string name;
    Config cfg;
    entry::Value body;
    entry::Map want;
    std::string err;
  } cases[] = {
      {"plain", Cfg(), "name=John age=30", {{"name", "John"}, {"age", "30"}}, ""},
      {"double quotes", Cfg(), "msg=\"hello world\"", {{"msg", "hello world"}}, ""},
      {"apostrophes and quoted key", Cfg(), "'my key'='a b'", {{"my key", "a b"}}, ""},
      {"extra spaces", Cfg(), "  a=1   b=2  ", {{"a", "1"}, {"b", "2"}}, ""},
      {"first delimiter splits", Cfg(), "k=v=w", {{"k", "v=w"}}, ""},
      {"later key wins", Cfg(), "k=1 k=2", {{"k", "2"}}, ""},
      {"other delimiters", Cfg(":", ";"), "a:1;b:2", {{"a", "1"}, {"b", "2"}}, ""},
      {"long pair delimiter", Cfg("=", "||"), "a=1||b=x y", {{"a", "1"}, {"b", "x y"}}, ""},
      {"escaped quote", Cfg(), R"(a=\"x)", {{"a", R"(\"x)"}}, ""},
      {"spaced delimiter",
       Cfg(),
       "a = 1",
       {},
       "cannot split \"a\" into 2 items, got 1 item(s); cannot split \"1\" into 2 items, got 1 item(s)"},
      {"unclosed quote",
       Cfg(),
       "a=\"x",
       {},
       "failed to parse pairs from input: never reached the end of a quoted value"},
      {"empty", Cfg(), "", {}, "parse from field body is empty"},
      {"bytes", Cfg(), entry::Bytes{"a=1"}, {}, "type []uint8 cannot be parsed as key value pairs"},
  };
  for (auto& c : cases) {
    Rig r(c.cfg);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r.RunBody(c.body), c.err) << c.name;
    // One entry arrives whether or not parsing succeeded, so the checks below can look at failed
    // entries as well.
    ASSERT_EQ(r.sink->received.size(), 1u);
    if (c.err.empty()) {
      ASSERT_NE(r.Last().Attributes(), nullptr) << c.name;
      EXPECT_EQ(*r.Last().Attributes(), c.want) << c.name;
    } else {
      EXPECT_EQ(r.Last().Attributes(), nullptr) << c.name;  // not even the good pairs
    }
  }
}

// The message must follow the configured `parse_from` and not the default body field.
TEST(KeyValueParserTest, EmptyFieldNamedInError) {
  Config c = Cfg();
  ASSERT_TRUE(c.parser.parse_from.UnmarshalText("attributes.raw").ok());
  Rig r(c);
  entry::EntryPtr e = entry::New();
  e->EnsureAttributes().Put("raw", "");
  EXPECT_EQ(r.Run(std::move(e)), "parse from field attributes.raw is empty");
}

}  // namespace
}  // namespace quarnel::parser::keyvalue
