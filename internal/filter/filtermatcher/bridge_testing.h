// For tests of the legacy skip expressions: building one with its bridge
// gate on or off, and comparing an outcome with a table's answer.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "featuregate/testing/gate.h"

namespace quarnel::filtermatcher::testing {

// Builds with the gate set as given, then puts it back.
template <class F>
auto WithBridge(const featuregate::Gate& gate, bool on, F build) {
  featuregate::testing::ScopedGate scoped(gate, on);
  return build();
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
