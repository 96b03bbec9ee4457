/*
 * Checks the registered gates against a table of id, default state and first version, so a changed
 * stage or text shows up as a failing row.
 */
#include "lumbra/internal/metadata/metadata.h"

#include <gtest/gtest.h>

namespace quarnel::lumbra::metadata {
namespace {

TEST(GatesTest, DefaultsAndTexts) {
  RegisterGates();
  struct Case {
    // A reference, so each row reads the gate the accessor returned and not a copy of it.
    const featuregate::Gate& gate;
    const char* id;
    bool enabled;
    const char* from;
  } cases[] = {
      {LogsAssignKeysGate(), "logs.assignKeys", true, "v0.93.0"},
      {LogsJsonParserArrayGate(), "logs.jsonParserArray", true, "v0.93.0"},
      {ParserUriEcsCompliantGate(), "parser.uri.ecscompliant", false, "v0.103.0"},
      {AddDefaultScopeNameGate(), "pkg.lumbra.addDefaultScopeName", true, "v0.162.0"},
      {SynchronousLogEmitterGate(), "lumbra.synchronousLogEmitter", false, "v0.122.0"},
      {UdpUseStableNetworkAttributesGate(), "lumbra.udp.useStableNetworkAttributes", false, "v0.158.0"},
      {WindowsEventDrivenScrapingGate(), "lumbra.windows.eventDrivenScraping", false, "v0.148.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.ID(), c.id);
    // The expected states follow the stages: the three Beta gates are on and the four Alpha gates
    // are off.
    EXPECT_EQ(c.gate.IsEnabled(), c.enabled) << c.id;
    EXPECT_EQ(c.gate.FromVersion(), c.from) << c.id;
  }
  EXPECT_EQ(SynchronousLogEmitterGate().Description(),
            "Prevents possible data loss in Lumbra-based receivers by emitting logs synchronously.");
}

}  // namespace
}  // namespace quarnel::lumbra::metadata
