/*
 * Checks the settings records from defaults through decoding to validation. A small static metric
 * table stands in for a generated one, and the cases compare whole messages, so a change of
 * wording in Validate shows up here. An Error that converts to false means success, which the
 * tables write as an empty text.
 */
#include "internal/metadatagen/config.h"

#include <gtest/gtest.h>

namespace quarnel::metadatagen {
namespace {

constexpr AttributeDef kCpuAttribute{"cpu"};
constexpr AttributeDef kStateAttribute{"state"};
// These tables need static storage, because the metric holds a span over this array and the
// records keep the metric's address.
constexpr const AttributeDef* kCpuTimeAttributes[] = {&kCpuAttribute, &kStateAttribute};
// With no settings key the messages use the name, and with no legacy attributes both cpu and state
// are selectable.
constexpr MetricDef kCpuTime{"system.cpu.time", "", "s", true, true, ValueKind::Double, kCpuTimeAttributes};

TEST(MetadataConfig, ValidateNamesTheFirstBadSetting) {
  struct Case {
    std::vector<std::string> attributes;
    std::string strategy;
    std::string want;
  };
  // The row with "mode" and "bogus" has two faults and expects the attribute's, which pins the
  // order of the checks. An empty attribute list is valid.
  const Case cases[] = {
      {{"state"}, "sum", ""},
      {{}, "max", ""},
      {{"cpu", "mode"}, "sum", "metric system.cpu.time doesn't have an attribute mode, valid attributes: [cpu, state]"},
      {{"mode"}, "bogus", "metric system.cpu.time doesn't have an attribute mode, valid attributes: [cpu, state]"},
      {{"cpu"}, "Sum", "invalid aggregation strategy \"Sum\", valid strategies: [sum, avg, min, max]"},
      {{"cpu"}, "", "invalid aggregation strategy \"\", valid strategies: [sum, avg, min, max]"},
  };
  for (const Case& c : cases) {
    AttributeMetricConfig cfg = DefaultAttributeMetric(kCpuTime, true, c.strategy, c.attributes);
    Error err = cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want);
  }
}

// An attribute of fixed values takes only those as its override, in the
// same letter case, whether it is enabled or not; other attributes take any.
TEST(MetadataConfig, OverrideOfAFixedValueAttribute) {
  // Static, since a constexpr kTier can only hold a span over an array with a constant address.
  static constexpr std::string_view kValues[] = {"gold", "silver"};
  static constexpr ResourceAttributeDef kTier{"tier", AttributeKind::Str, "", kValues};
  struct Case {
    const ResourceAttributeDef* def;
    std::optional<std::string> override_value;
    const char* want;  // empty: valid
  };
  // No override passes while an empty one fails; without a def even "Gold" is accepted.
  const Case cases[] = {
      {&kTier, "silver", ""},
      {&kTier, std::nullopt, ""},
      {&kTier, "Gold", "override_value for tier must be one of [gold, silver], got \"Gold\""},
      {&kTier, "", "override_value for tier must be one of [gold, silver], got \"\""},
      {nullptr, "Gold", ""},
  };
  for (const Case& tc : cases) {
    StrResourceAttributeConfig c;
    c.def = tc.def;
    c.override_value = tc.override_value;
    const Error err = c.Validate();
    EXPECT_EQ(err ? err.Message() : "", tc.want) << tc.override_value.value_or("<none>");
  }
}

TEST(MetadataConfig, UnmarshalNotesAnExplicitEnabled) {
  struct Case {
    cfgmap::Value::Map section;
    bool want_enabled;
    bool want_set;
  };
  const Case cases[] = {
      {{{"enabled", true}}, true, true},
      {{{"enabled", false}}, false, true},
      {{{"attributes", cfgmap::Value::List{"cpu"}}}, true, false},
  };
  for (const Case& c : cases) {
    // Starts from enabled, so the false of the second case can only come from the section, and the
    // true of the third only from the default.
    AttributeMetricConfig cfg = DefaultAttributeMetric(kCpuTime, true, "sum", {"state"});
    cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(c.section);
    ASSERT_FALSE(conf.Unmarshal(&cfg));
    EXPECT_EQ(cfg.enabled, c.want_enabled);
    EXPECT_EQ(cfg.enabled_set_by_user, c.want_set);
    // Decoding must not disturb the link to the table.
    EXPECT_EQ(cfg.def, &kCpuTime);
  }
}

TEST(MetadataConfig, UnknownKeysFail) {
  // A metric without attributes has no `aggregation_strategy`, so the key that is valid for the
  // other record is refused here, and the error has to name it.
  MetricConfig plain = DefaultMetric(true);
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"aggregation_strategy", "sum"}});
  Error err = conf.Unmarshal(&plain);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("aggregation_strategy"), std::string::npos) << err.Message();
}

TEST(MetadataConfig, FilterRulesNeedExactlyOneForm) {
  EXPECT_EQ(FilterRule{}.Validate().Message(), "must specify either strict or regex");
  EXPECT_EQ((FilterRule{.strict = "a", .regexp = "b"}).Validate().Message(),
            "strict and regex cannot be used together");
  EXPECT_FALSE((FilterRule{.strict = {}, .regexp = "^a"}).Validate());
}

}  // namespace
}  // namespace quarnel::metadatagen
