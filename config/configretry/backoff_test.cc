#include "config/configretry/backoff.h"

#include <gtest/gtest.h>

#include "cfgmap/yaml.h"

namespace quarnel::configretry {
namespace {

using namespace std::chrono_literals;

TEST(BackOffConfigTest, Validate) {
  auto cfg = [](cfgmap::Duration initial, cfgmap::Duration elapsed, cfgmap::Duration max, double mult, double rnd) {
    BackOffConfig c;
    c.initial_interval = initial;
    c.max_elapsed_time = elapsed;
    c.max_interval = max;
    c.multiplier = mult;
    c.randomization_factor = rnd;
    return c;
  };
  struct Case {
    const char* name;
    BackOffConfig c;
    const char* want;  // "" when valid
  } cases[] = {
      {"no limit", cfg(10min, 0s, 1min, 1.5, 0.5), ""},
      {"initial above limit wins", cfg(2min, 1min, 5min, 1, 0),
       "'max_elapsed_time' must not be less than 'initial_interval'"},
      {"max interval above limit", cfg(1min, 1min, 2min, 1, 0),
       "'max_elapsed_time' must not be less than 'max_interval'"},
      {"randomization bounds", cfg(0s, 0s, 0s, 0, 1), ""},
      {"randomization above one", cfg(0s, 0s, 0s, 0, 1.5),
       "randomization_factor value must be less than or equal to 1"},
      {"negatives in order", cfg(-1s, 0s, 0s, 0, 2),
       "initial_interval value must be greater than or equal to 0\nrandomization_factor value must be less than or "
       "equal to 1"},
      {"all negative", cfg(-1s, -1s, -1s, -1, -1),
       "initial_interval value must be greater than or equal to 0\nmax_elapsed_time value must be greater than or "
       "equal to 0\nmax_interval value must be greater than or equal to 0\nmultiplier value must be greater than or "
       "equal to 0\nrandomization_factor value must be greater than or equal to 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.c.Validate().Message(), c.want) << c.name;
    BackOffConfig enabled = c.c;
    enabled.enabled = true;
    EXPECT_EQ(enabled.Validate().Message(), c.want) << c.name;
  }
}

TEST(BackOffConfigTest, DecodesDurationsAsText) {
  Result<cfgmap::Value> v = cfgmap::ParseYAML(
      "retry: {enabled: true, initial_interval: 5s, max_interval: 30s, max_elapsed_time: 5m, multiplier: 1.5, "
      "randomization_factor: 0.5}");
  ASSERT_TRUE(v.ok());
  Result<cfgmap::Conf> sub = cfgmap::Conf::NewFromStringMap(v->map()).Sub("retry");
  ASSERT_TRUE(sub.ok());
  BackOffConfig c;
  ASSERT_FALSE(sub->Unmarshal(&c));
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.initial_interval, 5s);
  EXPECT_EQ(c.max_elapsed_time, 5min);
  EXPECT_EQ(c.multiplier, 1.5);
  EXPECT_FALSE(cfgmap::Validate(c));
}

}  // namespace
}  // namespace quarnel::configretry
