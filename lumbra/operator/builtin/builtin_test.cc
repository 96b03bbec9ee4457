#include "lumbra/operator/builtin/builtin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lumbra/operator/operator.h"

namespace quarnel::builtin {
namespace {

// Every type a configuration may name.
constexpr const char* kShipped[] = {
    "journald_input",
    "syslog_input",
    "tcp_input",
    "udp_input",
    "file_output",
    "stdout",
    "container",
    "csv_parser",
    "json_array_parser",
    "json_parser",
    "key_value_parser",
    "regex_parser",
    "scope_name_parser",
    "severity_parser",
    "syslog_parser",
    "time_parser",
    "trace_parser",
    "uri_parser",
    "add",
    "copy",
    "filter",
    "flatten",
    "move",
    "noop",
    "recombine",
    "regex_replace",
    "remove",
    "retain",
    "router",
    "sanitize_utf8",
    "unquote",
};

// Every type a configuration may name resolves, and builds a configuration
// of that type.
TEST(BuiltinOperatorsTest, EveryShippedTypeIsRegistered) {
  RegisterOperators();
  RegisterOperators();  // a second call changes nothing
  for (const char* type : kShipped) {
    const operators::Constructor* ctor = operators::DefaultRegistry().Lookup(type);
    ASSERT_NE(ctor, nullptr) << type;
    operators::BuilderPtr cfg = (*ctor)();
    ASSERT_NE(cfg, nullptr) << type;
    EXPECT_EQ(cfg->Type(), type);
  }
}

// The configuration reference renders a section per registered type from
// its default record: each type must have one, with a text for every key,
// and its `type` key must default to the type name.
TEST(BuiltinOperatorsTest, EveryRegisteredTypeDescribesItsKeys) {
  RegisterOperators();
  const operators::Registry& registry = operators::DefaultRegistry();
  std::vector<std::string> types(std::begin(kShipped), std::end(kShipped));
  types.push_back("assign_keys");  // registered while its gate is on, as by default
  const std::vector<std::string> listed = registry.Types();
  for (const std::string& type : types) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), type), listed.end()) << type << " is not listed";
    component::ConfigPtr cfg = registry.DefaultConfig(type);
    ASSERT_NE(cfg, nullptr) << type << " has no configuration record";
    bool has_type = false;
    for (const cfgmap::KeyDoc& k : cfg->DescribeKeys()) {
      EXPECT_FALSE(k.description.empty()) << type << ": key " << k.path << " has no description";
      has_type = has_type || k.path == "type";
    }
    EXPECT_TRUE(has_type) << type;
    cfgmap::Conf shown = cfgmap::Conf::New();
    ASSERT_FALSE(shown.Marshal(*cfg)) << type;
    EXPECT_EQ(shown.Get("type").ToPlain(false).AsString(), type);
  }
  EXPECT_EQ(registry.DefaultConfig("no_such_type"), nullptr);
}

// The configuration reference shows an example entry per type: each one
// decodes into its type's configuration and builds.
TEST(BuiltinOperatorsTest, EveryExampleDecodesAndBuilds) {
  RegisterOperators();
  component::TelemetrySettings settings;
  std::vector<std::string> types(std::begin(kShipped), std::end(kShipped));
  types.push_back("assign_keys");
  for (const std::string& type : types) {
    EXPECT_FALSE(operators::DefaultRegistry().Example(type).empty()) << type;
    Error err = operators::CheckExample(type, settings);
    EXPECT_FALSE(err) << err.Message();
  }
}

// An example that names another type, does not decode or does not build,
// or is missing, fails naming the type.
TEST(BuiltinOperatorsTest, BadExamplesFailNamingTheType) {
  RegisterOperators();
  // A regex parser's configuration, which refuses to build without a regex.
  const operators::Constructor* ctor = operators::DefaultRegistry().Lookup("regex_parser");
  ASSERT_NE(ctor, nullptr);
  struct Case {
    const char* type;
    const char* example;
    const char* want;
  };
  const Case cases[] = {
      {"example_none", "", "operator example_none: no example entry"},
      {"example_other", "type: noop\n", "operator example_other: its example is of type noop"},
      {"example_undecodable", "type: example_undecodable\nregex: [\n", "its example does not decode"},
      {"example_unbuildable", "type: example_unbuildable\nparse_from: body\n", "its example does not build"},
  };
  for (const Case& c : cases) {
    operators::Register(c.type, *ctor, c.example);
    Error err = operators::CheckExample(c.type, component::TelemetrySettings{});
    ASSERT_TRUE(err) << c.type;
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace quarnel::builtin
