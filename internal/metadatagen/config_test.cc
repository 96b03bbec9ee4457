#include "internal/metadatagen/config.h"

#include <gtest/gtest.h>

namespace quarnel::metadatagen {
namespace {

constexpr AttributeDef kCPU{"cpu"};
constexpr AttributeDef kState{"state"};
constexpr const AttributeDef* kAttrs[] = {&kCPU, &kState};
constexpr MetricDef kTime{"system.cpu.time", "", "s", true, true, ValueKind::Double, kAttrs};

TEST(MetadataConfig, ValidateNamesTheFirstBadSetting) {
  struct Case {
    std::vector<std::string> attributes;
    std::string strategy;
    std::string want;
  };
  const Case cases[] = {
      {{"state"}, "sum", ""},
      {{}, "max", ""},
      {{"cpu", "mode"}, "sum", "metric system.cpu.time doesn't have an attribute mode, valid attributes: [cpu, state]"},
      {{"mode"}, "bogus", "metric system.cpu.time doesn't have an attribute mode, valid attributes: [cpu, state]"},
      {{"cpu"}, "Sum", "invalid aggregation strategy \"Sum\", valid strategies: [sum, avg, min, max]"},
      {{"cpu"}, "", "invalid aggregation strategy \"\", valid strategies: [sum, avg, min, max]"},
  };
  for (const Case& c : cases) {
    AttributeMetricConfig cfg = DefaultAttributeMetric(kTime, true, c.strategy, c.attributes);
    Error err = cfg.Validate();
    EXPECT_EQ(err ? err.Message() : "", c.want);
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
    AttributeMetricConfig cfg = DefaultAttributeMetric(kTime, true, "sum", {"state"});
    cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(c.section);
    ASSERT_FALSE(conf.Unmarshal(&cfg));
    EXPECT_EQ(cfg.enabled, c.want_enabled);
    EXPECT_EQ(cfg.enabled_set_by_user, c.want_set);
    EXPECT_EQ(cfg.def, &kTime);
  }
}

TEST(MetadataConfig, UnknownKeysFail) {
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
