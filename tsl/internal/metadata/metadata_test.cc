/*
 * Compares the registered gates, the prepared errors and the experimental-function table with
 * literal expectations. The gates live in a process-wide registry, so the tests share their state:
 * the one that switches gates puts them back, because another expects the default states in
 * whatever order the tests run.
 */
#include "tsl/internal/metadata/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::tsl::metadata {
namespace {

TEST(Metadata, GatesAsRegistered) {
  RegisterGates();
  struct Want {
    std::string id;
    featuregate::Stage stage;
    bool enabled;
    std::string from;
    std::string to;
  };
  // The enabled column follows the stage: Alpha gates start off, Beta and Stable ones on. An empty
  // `to` belongs to a gate registered without a to_version.
  const std::vector<std::pair<const featuregate::Gate*, Want>> cases = {
      {&EnableLambdaGate(), {"tsl.functions.enableLambda", featuregate::Stage::Alpha, false, "v0.155.0", ""}},
      {&SetAllowNilGate(), {"tsl.set.allowNil", featuregate::Stage::Stable, true, "v0.158.0", "v1.0.0"}},
      {&EnableDynamicSliceArgumentsGate(),
       {"pkg.tsl.functions.enableDynamicSliceArguments", featuregate::Stage::Beta, true, "v0.163.0", ""}},
      {&EnableExperimentalGate(),
       {"pkg.tsl.functions.enableExperimental", featuregate::Stage::Alpha, false, "v0.163.0", ""}},
  };
  for (const auto& [gate, want] : cases) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(gate->ID(), want.id);
    EXPECT_EQ(gate->GetStage(), want.stage);
    EXPECT_EQ(gate->IsEnabled(), want.enabled);
    EXPECT_EQ(gate->FromVersion(), want.from);
    EXPECT_EQ(gate->ToVersion(), want.to);
    EXPECT_FALSE(gate->ReferenceURL().empty());
  }
  EXPECT_EQ(EnableLambdaGate().Description(),
            "Allow TSL functions to take lambda arguments. When disabled, lambda arguments are rejected.");
  EXPECT_EQ(SetAllowNilGate().Description(),
            "When enabled, the set function passes nil values directly to the target.");
  // The registry's listing holds them under their ids.
  std::vector<std::string> ids;
  // The registry may hold gates of other modules, so the ids are filtered. Searching for "tsl."
  // anywhere in the id catches both the "tsl." and the "pkg.tsl." names.
  featuregate::GlobalRegistry().VisitAll([&](const featuregate::Gate& g) {
    if (g.ID().find("tsl.") != std::string::npos) ids.push_back(g.ID());
  });
  // This order is that of the ids, not of registration, where the lambda gate comes first. A new
  // gate with "tsl." in its id has to be added at its sorted place.
  EXPECT_EQ(ids, (std::vector<std::string>{"pkg.tsl.functions.enableDynamicSliceArguments",
                                           "pkg.tsl.functions.enableExperimental", "tsl.functions.enableLambda",
                                           "tsl.set.allowNil"}));
}

TEST(Metadata, PreparedMessagesNameTheGates) {
  EXPECT_EQ(LambdaGateOffError().Message(),
            "lambda expression arguments require the `tsl.functions.enableLambda` feature gate to be enabled");
  EXPECT_EQ(DynamicSliceGateOffError().Message(),
            "must be a list; passing a path or converter that resolves to a slice requires the "
            "`pkg.tsl.functions.enableDynamicSliceArguments` feature gate to be enabled");
  // One value each, recognisable by identity through wrapping.
  Error wrapped = Errorf("1:5: {}", LambdaGateOffError());
  // Wrapping puts "1:5: " in front of the text, so comparing messages would fail here while
  // identity still holds.
  EXPECT_TRUE(Is(wrapped, LambdaGateOffError()));
  EXPECT_FALSE(Is(wrapped, DynamicSliceGateOffError()));
}

TEST(Metadata, ExperimentalFunctionGates) {
  for (std::string_view name : {"All", "Any", "Filter", "Find", "MapEach", "MapKeys", "Reduce", "When"}) {
    auto gate = ExperimentalFunctionGate(name);
    ASSERT_TRUE(gate.has_value()) << name;
    // Addresses are compared: the table must point at the very gate the accessor returns, so that
    // switching the gate affects these functions.
    EXPECT_EQ(*gate, &EnableLambdaGate()) << name;
  }
  auto profile = ExperimentalFunctionGate("ProfileID");
  ASSERT_TRUE(profile.has_value());
  // The optional is engaged but holds a null pointer, unlike the nullopt expected for "Concat"
  // below.
  EXPECT_EQ(*profile, nullptr);
  EXPECT_FALSE(ExperimentalFunctionGate("Concat").has_value());
  // The lookup is case-sensitive: "Filter" is listed, "filter" is not.
  EXPECT_FALSE(ExperimentalFunctionGate("filter").has_value());
}

TEST(Metadata, GateStatesFollowTheSettings) {
  RegisterGates();
  featuregate::Registry& reg = featuregate::GlobalRegistry();
  // Set returns an Error that tests as false on success, so ASSERT_FALSE checks that the change
  // was accepted.
  ASSERT_FALSE(reg.Set("tsl.functions.enableLambda", true));
  EXPECT_TRUE(EnableLambdaGate().IsEnabled());
  ASSERT_FALSE(reg.Set("tsl.functions.enableLambda", false));
  EXPECT_FALSE(EnableLambdaGate().IsEnabled());
  ASSERT_FALSE(reg.Set("pkg.tsl.functions.enableDynamicSliceArguments", false));
  EXPECT_FALSE(EnableDynamicSliceArgumentsGate().IsEnabled());
  // Back to the Beta default, which GatesAsRegistered relies on if it runs later in the same
  // process.
  ASSERT_FALSE(reg.Set("pkg.tsl.functions.enableDynamicSliceArguments", true));
  EXPECT_TRUE(EnableDynamicSliceArgumentsGate().IsEnabled());
  // A Stable gate cannot be switched off.
  EXPECT_TRUE(reg.Set("tsl.set.allowNil", false));
  // The refused Set must also leave the state as it was.
  EXPECT_TRUE(SetAllowNilGate().IsEnabled());
}

}  // namespace
}  // namespace quarnel::tsl::metadata
