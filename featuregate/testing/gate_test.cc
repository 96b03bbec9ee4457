/*
 * Exercises the scoped override against two gates registered once in the process-wide registry.
 * The tests share the state of the alpha gate, so those that switch it first set a known value and
 * end with it off.
 */
#include "featuregate/testing/gate.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quarnel::featuregate::testing {
namespace {

// Gates of the global registry of their own, so that no other test's gate is
// touched.
const Gate& AlphaGate() {
  // The static makes registration happen on the first call only; later calls return the same gate.
  static const Gate& g = GlobalRegistry().MustRegister("featuregate.testing.alpha", Stage::Alpha);
  return g;
}
const Gate& StableGate() {
  static const Gate& g = GlobalRegistry().MustRegister("featuregate.testing.stable", Stage::Stable,
                                                       {.to_version = "v9.0.0"});
  return g;
}

TEST(ScopedGate, SetsForTheScopeThenRestoresTheFormerState) {
  struct Case {
    bool before;
    bool inside;
    bool by_id;
  };
  for (const Case& c : {Case{false, true, false}, Case{true, false, false}, Case{true, true, false},
                        Case{false, false, false}, Case{true, false, true}, Case{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "before " << c.before << " inside " << c.inside << " by id " << c.by_id);
    // Set returns an error that tests true on failure, so ASSERT_FALSE means the state was
    // accepted.
    ASSERT_FALSE(GlobalRegistry().Set(AlphaGate().ID(), c.before));
    {
      // The optional lets either constructor be picked at run time for a type that cannot be
      // copied; leaving the block destroys it and restores the gate.
      std::optional<ScopedGate> scoped;
      if (c.by_id) {
        scoped.emplace(std::string_view(AlphaGate().ID()), c.inside);
      } else {
        scoped.emplace(AlphaGate(), c.inside);
      }
      EXPECT_EQ(AlphaGate().IsEnabled(), c.inside);
    }
    EXPECT_EQ(AlphaGate().IsEnabled(), c.before);
  }
  ASSERT_FALSE(GlobalRegistry().Set(AlphaGate().ID(), false));
}

TEST(ScopedGate, NestedScopesUnwindInOrder) {
  ASSERT_FALSE(GlobalRegistry().Set(AlphaGate().ID(), false));
  {
    ScopedGate outer(AlphaGate(), true);
    {
      // Here inner records true, the state set by outer, so its end gives true and the end of
      // outer gives false.
      ScopedGate inner(AlphaGate(), false);
      EXPECT_FALSE(AlphaGate().IsEnabled());
    }
    EXPECT_TRUE(AlphaGate().IsEnabled());
  }
  EXPECT_FALSE(AlphaGate().IsEnabled());
}

TEST(ScopedGate, ARefusedStateFailsTheTestAndLeavesTheGate) {
  // The macro demands exactly one failure, so a destructor that also tried to restore the refused
  // gate, or a false inner expectation, would break this test.
  EXPECT_NONFATAL_FAILURE(
      {
        ScopedGate off(StableGate(), false);
        EXPECT_TRUE(StableGate().IsEnabled());
      },
      "feature gate \"featuregate.testing.stable\" is stable, can not be disabled");
  EXPECT_TRUE(StableGate().IsEnabled());
  EXPECT_NONFATAL_FAILURE({ ScopedGate unknown(std::string_view("featuregate.testing.none"), true); },
                          "no such feature gate \"featuregate.testing.none\"");
}

}  // namespace
}  // namespace quarnel::featuregate::testing
