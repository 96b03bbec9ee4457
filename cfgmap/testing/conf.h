// The configuration map of a YAML text, for tests that decode records from
// the form users write. A text that does not parse fails the test; one
// whose top level is not a map gives an empty map.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"

namespace quarnel::cfgmap::testing {

inline Conf ConfFromYAML(std::string_view text) {
  Result<Value> v = ParseYAML(text);
  EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().Message()) << "\n" << text;
  return v.ok() && v->IsMap() ? Conf::NewFromStringMap(v->map()) : Conf::New();
}

}  // namespace quarnel::cfgmap::testing
