// For tests of the legacy skip expressions: building one with its bridge
// gate on or off, and comparing an outcome with a table's answer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "featuregate/registry.h"

namespace quarnel::filtermatcher::testing {

// Builds with the gate set as given, then clears it.
template <class F>
auto WithBridge(const featuregate::Gate& gate, bool on, F build) {
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), on));
  auto r = build();
  EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate.ID(), false));
  return r;
}

// want is the outcome, or "~" and a part of it (a parser's message).
inline void ExpectOutcome(const std::string& got, const std::string& want, bool bridge, const std::string& rule) {
  if (want.rfind('~', 0) == 0) {
    EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got << (bridge ? " bridge: " : " native: ") << rule;
    return;
  }
  EXPECT_EQ(got, want) << (bridge ? "bridge: " : "native: ") << rule;
}

}  // namespace quarnel::filtermatcher::testing
