#include "lumbra/operator/parser/jsonarray/parser.h"

#include "featuregate/registry.h"
#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::jsonarray {
namespace {

using helper::testing::Rig;

Config Cfg(std::string header, const char* parse_to = "attributes.out") {
  Config c = NewConfig();
  c.header = std::move(header);
  c.parser.output = {"out"};
  EXPECT_TRUE(c.parser.parse_to.UnmarshalText(parse_to).ok());
  return c;
}

const char* kMixed = R"([1,"a",true,null,{"k": 2, "j":[1, "x"]}])";

TEST(JsonArrayParserTest, GateOffRefusesBuild) {
  const featuregate::Gate& gate = lumbra::metadata::LogsJsonParserArrayGate();
  ASSERT_TRUE(featuregate::GlobalRegistry().Set(gate.ID(), false).ok());
  Config broken = Cfg("a");
  broken.parser.on_error = "nonsense";
  EXPECT_EQ(Rig(broken).build_error.Message(), "json_array_parser operator disabled");
  ASSERT_TRUE(featuregate::GlobalRegistry().Set(gate.ID(), true).ok());
  EXPECT_TRUE(Rig(Cfg("a")).ok());
}

TEST(JsonArrayParserTest, Table) {
  struct Case {
    std::string header;
    entry::Value body;
    entry::Value want;  // attributes.out
    std::string err;
  } cases[] = {
      {"", kMixed, entry::List{int64_t{1}, "a", true, nullptr, R"({"k":2,"j":[1,"x"]})"}, ""},
      {"a,b,c", kMixed, nullptr, "wrong number of fields: expected 3, found 5"},
      {"a,b,c,d,e", kMixed,
       entry::Map{{"a", int64_t{1}}, {"b", "a"}, {"c", true}, {"d", nullptr}, {"e", R"({"k":2,"j":[1,"x"]})"}}, ""},
      {"a,a", "[1,2]", entry::Map{{"a", int64_t{2}}}, ""},
      {"", "[1.5, -7, 1e2, 9223372036854775808, 9223372036854775807]",
       entry::List{int64_t{0}, int64_t{-7}, int64_t{0}, int64_t{0}, int64_t{9223372036854775807}}, ""},
      {"", "[[1]]", nullptr, "failed to parse entry"},
      {"", "[1,", nullptr, "failed to parse entry"},
      {"", "", nullptr, "failed to parse entry"},
      {"", "[1] x", nullptr, "failed to parse entry"},
      {"", R"({"k":1})", entry::List{}, ""},
      {"k", R"({"k":1})", nullptr, "wrong number of fields: expected 1, found 0"},
      {"", entry::Bytes{R"(["b"])"}, entry::List{"b"}, ""},
      {"", entry::Map{}, nullptr, "type 'map[string]interface {}' cannot be parsed as json array"},
  };
  for (auto& c : cases) {
    Rig r(Cfg(c.header));
    ASSERT_TRUE(r.ok()) << r.build_error.Message();
    EXPECT_EQ(r.RunBody(c.body), c.err) << c.header;
    const entry::Map* attrs = r.Last().Attributes();
    if (c.err.empty()) {
      ASSERT_NE(attrs, nullptr);
      ASSERT_NE(attrs->Find("out"), nullptr);
      EXPECT_EQ(*attrs->Find("out"), c.want) << c.header;
    } else {
      EXPECT_EQ(attrs, nullptr);
    }
  }
}

TEST(JsonArrayParserTest, ListCannotBeTheAttributesRoot) {
  Rig r(Cfg("", "attributes"));
  EXPECT_EQ(r.RunBody("[1]"), "set parse_to: cannot set attributes root");
  Rig body(Cfg("", "body"));
  EXPECT_EQ(body.RunBody("[1]"), "");
  EXPECT_EQ(body.Last().body, entry::Value(entry::List{int64_t{1}}));
}

}  // namespace
}  // namespace quarnel::parser::jsonarray
