#include "config/configtelemetry/level.h"

#include <gtest/gtest.h>

#include "cfgmap/conf.h"

namespace quarnel::configtelemetry {
namespace {

struct Metrics {
  Level level = kLevelNormal;
  static cfgmap::FieldList<Metrics> Fields() { return {cfgmap::Field("level", &Metrics::level)}; }
};

TEST(LevelTest, TextForms) {
  struct Case {
    const char* text;
    Level want;
    const char* error;
  } cases[] = {
      {"none", kLevelNone, nullptr},
      {"Basic", kLevelBasic, nullptr},
      {"NORMAL", kLevelNormal, nullptr},
      {"detailed", kLevelDetailed, nullptr},
      {"DeTaIlEd", kLevelDetailed, nullptr},
      {"Verbose", {}, "unknown metrics level \"verbose\" (accepted: none, basic, normal, detailed)"},
      {"detaild",
       {},
       "unknown metrics level \"detaild\" (did you mean `detailed`? accepted: none, basic, normal, detailed)"},
      {"", {}, "unknown metrics level \"\" (accepted: none, basic, normal, detailed)"},
  };
  for (const Case& c : cases) {
    Level l = kLevelBasic;
    Error err = l.UnmarshalText(c.text);
    if (c.error) {
      EXPECT_EQ(err.Message(), c.error) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(l, c.want) << c.text;
  }
  EXPECT_EQ(kLevelNone.value(), -1);
  EXPECT_EQ(kLevelNone.String(), "None");
  EXPECT_EQ(Level(3).String(), "");
  EXPECT_EQ(Level(3).MarshalText(), "");
  EXPECT_LT(kLevelBasic, kLevelDetailed);
}

TEST(LevelTest, InConfiguration) {
  Metrics m;
  ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"level", "none"}}).Unmarshal(&m));
  EXPECT_EQ(m.level, kLevelNone);
  cfgmap::Conf out = cfgmap::Conf::New();
  ASSERT_FALSE(out.Marshal(m));
  EXPECT_EQ(out.Get("level"), cfgmap::Value("None"));
  Error err = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"level", "loud"}}).Unmarshal(&m);
  EXPECT_EQ(err.Message(), "'level' unknown metrics level \"loud\" (accepted: none, basic, normal, detailed)");
}

}  // namespace
}  // namespace quarnel::configtelemetry
