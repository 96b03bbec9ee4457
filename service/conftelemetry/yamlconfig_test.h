// The telemetry configuration of a YAML text, decoded over the defaults as
// the service does, for tests that build the providers from it. A text that
// does not parse or decode fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "cfgmap/testing/conf.h"
#include "component/config.h"
#include "service/conftelemetry/config.h"

namespace quarnel::service::conftelemetry {

inline component::ConfigPtr ConfigFrom(std::string_view yaml) {
  Config cfg = DefaultConfig();
  Error err = cfgmap::testing::ConfFromYAML(yaml).Unmarshal(&cfg);
  EXPECT_FALSE(err) << err.Message();
  return component::NewConfig(std::move(cfg));
}

}  // namespace quarnel::service::conftelemetry
