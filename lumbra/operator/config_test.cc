// Decoding operator configurations from the agent's configuration, YAML and
// JSON, and the configuration keys of the operator bases.
#include <gtest/gtest.h>

#include "cfgmap/yaml.h"
#include "lumbra/operator/helper/parser.h"
#include "lumbra/operator/operator.h"
#include "lumbra/operator/output/file/output.h"
#include "lumbra/operator/output/stdout/output.h"

namespace quarnel::operators {
namespace {

// The smallest concrete parser: it overrides both processing methods to accept entries and drop
// them. The key test needs an object on which to call Init, not one that parses.
class Parser final : public helper::ParserOperator {
 public:
  Error Process(const Context&, entry::EntryPtr) override { return {}; }
  Error ProcessBatch(const Context&, std::vector<entry::EntryPtr>) override { return {}; }
};

// Turns YAML text into a configuration map. A document whose top level is not a map, such as a
// list or a scalar, gives an empty configuration.
cfgmap::Conf ConfOf(std::string_view yaml) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(yaml);
  EXPECT_TRUE(v.ok()) << yaml;
  return v->IsMap() ? cfgmap::Conf::NewFromStringMap(v->map()) : cfgmap::Conf::New();
}

class ConfigTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The tests that decode operators name file_output
  // and stdout, so these two types must be in the registry first; "nosuch" stays unknown.
  static void SetUpTestSuite() {
    file::Register();
    stdoutput::Register();
  }
};

// Feeds the same faulty configuration through the map, YAML and JSON decoders. The expected text
// is compared as a prefix, so whatever follows "unmarshal to file_output: " is left open.
TEST_F(ConfigTest, DecodeErrorsOnEveryPath) {
  struct Case {
    std::string name;
    std::string yaml;  // also the configuration map
    std::string json;
    std::string want_map;  // the map and YAML paths
    std::string want_json;
  };
  // The "empty type" row is why there are two expected texts: the map and YAML paths look up ''
  // and report an unsupported type, while the JSON path treats it as missing.
  std::vector<Case> cases = {
      {"no type", "id: x", R"({"id":"x"})", "missing required field 'type'", "missing required field 'type'"},
      {"empty type", "type: ''", R"({"type":""})", "unsupported type ''", "missing required field 'type'"},
      {"unknown type", "type: nosuch", R"({"type":"nosuch"})", "unsupported type 'nosuch'",
       "unsupported type 'nosuch'"},
      {"bad own key", "type: file_output\npath: [a, b]", R"({"type":"file_output","path":["a","b"]})",
       "unmarshal to file_output: ", "unmarshal to file_output: "},
  };
  for (const auto& c : cases) {
    // Each path gets a new Config, so the IsEmpty check at the end of the loop shows that the
    // failed decode stored nothing.
    Config from_map;
    cfgmap::Conf conf = ConfOf(c.yaml);
    EXPECT_TRUE(from_map.Unmarshal(conf).Message().starts_with(c.want_map))
        << c.name << ": " << from_map.Unmarshal(conf).Message();
    Config from_yaml;
    EXPECT_TRUE(from_yaml.UnmarshalYAML(c.yaml).Message().starts_with(c.want_map)) << c.name;
    Config from_json;
    Error json_err = from_json.UnmarshalJSON(c.json);
    EXPECT_TRUE(json_err.Message().starts_with(c.want_json)) << c.name << ": " << json_err.Message();
    EXPECT_TRUE(from_map.IsEmpty() && from_yaml.IsEmpty() && from_json.IsEmpty()) << c.name;
  }
  // A non-text type names its kind.
  Config c;
  // Unquoted, 5 is a YAML integer and not text, so the message names the kind int. The list below
  // is reported as []interface {}.
  cfgmap::Conf five = ConfOf("type: 5");
  EXPECT_EQ(c.Unmarshal(five).Message(), "non-string type int for field 'type'");
  EXPECT_EQ(c.UnmarshalYAML("type: [a]").Message(), "non-string type []interface {} for field 'type'");
  EXPECT_FALSE(c.UnmarshalJSON(R"({"type":5})").ok());
  // Documents that do not decode at all.
  EXPECT_TRUE(c.UnmarshalYAML("type: [").Message().starts_with("failed to unmarshal yaml to base config: "));
  EXPECT_TRUE(c.UnmarshalYAML("- a").Message().starts_with("failed to unmarshal yaml to base config: "));
  EXPECT_FALSE(c.UnmarshalJSON("{\"type\":").ok());
  // The same object went through each failed decode above and still holds nothing.
  EXPECT_TRUE(c.IsEmpty());
}

TEST_F(ConfigTest, DecodesTheHeldConfigurationAndCopiesDeeply) {
  Config a;
  // The keys `extra` and `output` do not make the decode fail, although the test treats neither as
  // a setting of this operator. The JSON case below does the same with `nosuch`.
  ASSERT_TRUE(a.UnmarshalYAML("type: file_output\nid: out\npath: /tmp/x.log\nextra: 1\noutput: ignored").ok());
  // Held() gives the base type; the cast shows that the type name selected the file output's own
  // configuration class.
  const auto* fc = dynamic_cast<const file::Config*>(a.Held());
  ASSERT_NE(fc, nullptr);
  EXPECT_EQ(fc->path, "/tmp/x.log");
  EXPECT_EQ(a.ID(), "out");
  EXPECT_EQ(a.Type(), "file_output");

  Config s;
  ASSERT_TRUE(s.UnmarshalJSON(R"({"type":"stdout","nosuch":true})").ok());
  // No id was given, so the type name stands in for it.
  EXPECT_EQ(s.ID(), "stdout");
  EXPECT_EQ(s.Type(), "stdout");
  Config copy = s;
  // Renaming the copy would also rename the original if both pointed to one held configuration.
  copy.SetID("renamed");
  EXPECT_EQ(copy.ID(), "renamed");
  EXPECT_EQ(copy.Type(), "stdout");
  EXPECT_EQ(s.ID(), "stdout");  // the original is untouched

  // A failed decode leaves the held configuration as it was.
  EXPECT_FALSE(a.UnmarshalYAML("type: nosuch").ok());
  EXPECT_EQ(a.ID(), "out");

  // Encoding writes the held configuration's keys.
  cfgmap::Conf out = cfgmap::Conf::New();
  ASSERT_TRUE(a.Marshal(out).ok());
  EXPECT_EQ(out.Get("type").ToPlain(false), Plain("file_output"));
  EXPECT_EQ(out.Get("path").ToPlain(false), Plain("/tmp/x.log"));
  EXPECT_EQ(out.Get("id").ToPlain(false), Plain("out"));

  // Lists of configurations keep their order.
  struct Holder {
    std::vector<Config> operators;
    static cfgmap::FieldList<Holder> Fields() { return {cfgmap::Field("operators", &Holder::operators)}; }
  } h;
  cfgmap::Conf list = ConfOf("operators:\n  - type: stdout\n    id: one\n  - type: file_output\n    path: p\n");
  ASSERT_TRUE(list.Unmarshal(&h).ok());
  ASSERT_EQ(h.operators.size(), 2u);
  EXPECT_EQ(h.operators[0].ID(), "one");
  EXPECT_EQ(h.operators[1].Type(), "file_output");
  cfgmap::Conf bad = ConfOf("operators:\n  - type: stdout\n  - id: x\n");
  // The second entry lacks a type, so the message carries its zero-based position, operators[1].
  EXPECT_EQ(bad.Unmarshal(&h).Message(), "'operators[1]' missing required field 'type'");
}

// Decodes one configuration that sets the shared parser keys together with the nested time,
// severity, trace and scope blocks, then checks where each value lands.
TEST_F(ConfigTest, ParserKeys) {
  helper::ParserConfig p = helper::NewParserConfig("", "kv_parser");
  cfgmap::Conf conf = ConfOf(R"(
id: kv
type: kv_parser
output: [next]
on_error: drop_quiet
if: 'body matches "^x"'
parse_from: body.message
parse_to: attributes
body: attributes.msg
timestamp:
  parse_from: attributes.time
  layout: '%Y'
severity:
  parse_from: attributes.level
  preset: none
  mapping:
    error: [oops, 5xx]
    warn: { min: 300, max: 399 }
  overwrite_text: true
trace:
  trace_id:
    parse_from: attributes.tid
scope_name:
  parse_from: resource['a.b']
)");
  ASSERT_TRUE(conf.Unmarshal(&p, {.ignore_unused = true}).ok()) << conf.Unmarshal(&p).Message();
  EXPECT_EQ(p.ID(), "kv");
  EXPECT_EQ(p.output, std::vector<std::string>{"next"});
  EXPECT_EQ(p.on_error, "drop_quiet");
  EXPECT_EQ(p.if_expr, "body matches \"^x\"");
  EXPECT_EQ(p.parse_from.String(), "body.message");
  EXPECT_EQ(p.parse_to.String(), "attributes");
  ASSERT_TRUE(p.body_field.has_value());
  EXPECT_EQ(p.body_field->String(), "attributes.msg");
  ASSERT_TRUE(p.time_parser.has_value());
  // The YAML gives no layout type, so this is the default.
  EXPECT_EQ(p.time_parser->layout_type, "strptime");
  EXPECT_EQ(p.time_parser->parse_from.String(), "attributes.time");
  ASSERT_TRUE(p.severity.has_value());
  EXPECT_EQ(p.severity->preset, "none");
  EXPECT_TRUE(p.severity->overwrite_text);
  // Mapping values keep their YAML shape: a list stays a list of texts, and the warn range becomes
  // a map with 64-bit integers for min and max.
  EXPECT_EQ(p.severity->mapping.at("error"), entry::Value(entry::List{"oops", "5xx"}));
  EXPECT_EQ(p.severity->mapping.at("warn"), entry::Value(entry::Map{{"max", int64_t{399}}, {"min", int64_t{300}}}));
  ASSERT_TRUE(p.trace.has_value() && p.trace->trace_id.has_value());
  EXPECT_EQ(p.trace->trace_id->parse_from->String(), "attributes.tid");
  // Naming trace_id alone leaves the other identifiers unset instead of filling in defaults.
  EXPECT_FALSE(p.trace->span_id.has_value());
  ASSERT_TRUE(p.scope_name.has_value());
  // The key contains a dot, so it stays in brackets; written as resource.a.b it would read as two
  // nested keys.
  EXPECT_EQ(p.scope_name->parse_from.String(), "resource['a.b']");

  // The decoded settings build: the severity mapping is usable as given.
  Parser op;
  // Decoding alone does not show that the settings fit together; Init builds the operator from
  // them.
  Error init = op.Init(p, {});
  EXPECT_TRUE(init.ok()) << init.Message();

  // A path that does not parse names its key.
  helper::ParserConfig bad = helper::NewParserConfig("", "kv_parser");
  cfgmap::Conf bad_conf = ConfOf("parse_from: nobody.x");
  // The quoted key in front tells the user which setting holds the bad path.
  EXPECT_EQ(bad_conf.Unmarshal(&bad, {.ignore_unused = true}).Message(), "'parse_from' unrecognized prefix");

  // Inputs: attributes and resource sit at the top of the settings.
  helper::InputConfig in = helper::NewInputConfig("", "in");
  cfgmap::Conf in_conf = ConfOf("attributes: {a: x}\nresource: {r: y}\noutput: o");
  ASSERT_TRUE(in_conf.Unmarshal(&in, {.ignore_unused = true}).ok());
  // In the struct these values sit inside the attributer and identifier members, yet the
  // configuration has no such level.
  EXPECT_EQ(in.attributer.attributes.at("a"), "x");
  EXPECT_EQ(in.identifier.resource.at("r"), "y");
  EXPECT_EQ(in.output, std::vector<std::string>{"o"});
}

// Decodes field paths from JSON and YAML into the five field types. This test does not use the
// fixture, since field paths need no registered operator.
TEST(FieldDecodingTest, JSONAndYAML) {
  struct Case {
    std::string name;
    // A row pairs a decoder with a text function over the same variable, which lets one loop cover
    // field types that differ.
    std::function<Error(std::string_view)> decode;
    std::function<std::string()> text;
    std::string input;
    std::string want;  // the path text, or the error's start
    bool ok;
  };
  entry::Field f;
  entry::RootableField rf;
  entry::BodyField bf;
  entry::AttributeField af;
  entry::ResourceField res;
  // The lambdas capture the fields by reference, so a decode changes the variable that the text
  // function then reads. Rows share these variables, but a failing row checks just its error, so a
  // value left by an earlier row does not matter.
  auto fj = [&](std::string_view s) { return f.UnmarshalJSON(s); };
  auto fy = [&](std::string_view s) { return f.UnmarshalYAML(s); };
  auto rj = [&](std::string_view s) { return rf.UnmarshalJSON(s); };
  auto bj = [&](std::string_view s) { return bf.UnmarshalJSON(s); };
  auto by = [&](std::string_view s) { return bf.UnmarshalYAML(s); };
  auto aj = [&](std::string_view s) { return af.UnmarshalJSON(s); };
  auto ry = [&](std::string_view s) { return res.UnmarshalYAML(s); };
  auto ft = [&] { return f.String(); };
  auto rt = [&] { return rf.String(); };
  auto bt = [&] { return bf.String(); };
  auto at = [&] { return af.String(); };
  auto rst = [&] { return res.String(); };
  // A plain Field refuses a bare "attributes", while a RootableField accepts the bare "resource".
  // The refused row has an empty expected text, which matches any message, so it checks just that
  // decoding fails. The first row also shows the printed form: c is written in dotted form but
  // comes back in brackets next to 'a.b'.
  std::vector<Case> cases = {
      {"field json", fj, ft, R"("attributes['a.b'].c")", "attributes['a.b']['c']", true},
      {"field yaml", fy, ft, "body.x", "body.x", true},
      {"field root refused", fj, ft, R"("attributes")", "", false},
      {"field json number", fj, ft, "5", "cannot decode JSON number into a string", false},
      {"field yaml list", fy, ft, "[a]", "cannot decode YAML \"slice\" into a string", false},
      {"rootable root", rj, rt, R"("resource")", "resource", true},
      {"body json", bj, bt, R"("body.a")", "body.a", true},
      {"body root", by, bt, "body", "body", true},
      {"body wrong kind", bj, bt, R"("attributes.a")", "must start with 'body': attributes.a", false},
      {"body not text", bj, bt, "true", "the field is not a string: cannot decode JSON boolean into a string", false},
      {"attributes", aj, at, R"("attributes.x")", "attributes.x", true},
      {"attributes wrong kind", aj, at, R"("body")", "must start with 'attributes': body", false},
      {"resource yaml", ry, rst, "resource.host", "resource.host", true},
      {"resource not text", ry, rst, "{a: b}", "the field is not a string: ", false},
  };
  for (const auto& c : cases) {
    Error err = c.decode(c.input);
    if (c.ok) {
      // Stops the test on a failed decode, because the text read next would belong to an earlier
      // row.
      ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
      EXPECT_EQ(c.text(), c.want) << c.name;
    } else {
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
    }
  }
}

}  // namespace
}  // namespace quarnel::operators
