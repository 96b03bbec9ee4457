/*
 * Evaluates CommunityID calls written as expression text and compares the whole rendered outcome,
 * so identifiers and errors go through the same string comparison. Each evaluating test builds a
 * parser from the one factory and hands it to Eval with the text. The first test pins exact
 * identifiers and messages in a table, the second checks only how results relate when ports or
 * ends change, and the last hands the factory itself a foreign argument record.
 */
#include "tsl/tslfuncs/community_id.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

// Identifiers from the published Community ID test vectors.
TEST(CommunityID, FlowsAndFailures) {
  Parser<K> p = testing::MakeParser({NewCommunityIDFactory<K>()});
  struct Case {
    std::string text;
    std::string want;
  };
  // The quotes inside the raw string are part of the expected text: a string result is rendered
  // quoted, while error texts are bare. Several rows share this value because they describe the
  // same flow.
  const std::string tcp = R"("1:LQU9qZlK+B5F3KDmev6m5PMibrg=")";
  // Failing rows expect this prefix before the function's own message. It is a std::string so that
  // adding a literal to it concatenates.
  const std::string wrap = "run: ";
  // The first two rows pin the defaults: leaving out protocol and seed gives the same identifier
  // as "TCP" and 0. The refused "tcp" and "6" pin the protocol as a case-sensitive name, not a
  // number.
  const std::vector<Case> cases = {
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80))", tcp},
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80, "TCP", 0))", tcp},
      // Either end gives the same identifier; the IPv4-mapped form is IPv4.
      {R"(CommunityID("66.35.250.204", 80, "128.232.110.120", 34855, "TCP"))", tcp},
      {R"(CommunityID("::ffff:128.232.110.120", 34855, "66.35.250.204", 80))", tcp},
      {R"(CommunityID("128.232.110.120", 34855, "66.35.250.204", 80, "TCP", 1))",
       R"("1:3V71V58M3Ksw/yuFALMcW0LAHvc=")"},
      {R"(CommunityID("192.168.1.52", 54585, "8.8.8.8", 53, "UDP"))", R"("1:d/FP5EW3wiY1vCndhwleRRKHowQ=")"},
      {R"(CommunityID("192.168.170.8", 7, "192.168.170.56", 80, "SCTP"))", R"("1:jQgCxbku+pNGw8WPbEc/TS/uTpQ=")"},
      // ICMP: the two numbers go in as ports, in endpoint order.
      {R"(CommunityID("192.168.0.89", 8, "192.168.0.1", 0, "ICMP"))", R"("1:X0snYXpgwiv9TZtqg64sgzUn6Dk=")"},
      // Named optional arguments in any order.
      {R"(CommunityID("192.168.1.52", 54585, "8.8.8.8", 53, seed=0, protocol="UDP"))",
       R"("1:d/FP5EW3wiY1vCndhwleRRKHowQ=")"},
      // Ranges: 0 and 65535 are ports; -1 and 65536 are not.
      // (The bytes of this flow hashed by Python's hashlib.)
      {R"(CommunityID("10.0.0.1", 0, "10.0.0.2", 65535, "UDP", 65535))", R"("1:VXRhdQZnuj9ZoZ1eyWY27botXbk=")"},
      {R"(CommunityID("10.0.0.1", -1, "10.0.0.2", 80))", wrap + "source port must be between 0 and 65535, got -1"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 65536))",
       wrap + "destination port must be between 0 and 65535, got 65536"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", 65536))",
       wrap + "seed must be between 0 and 65535, got 65536"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", -1))", wrap + "seed must be between 0 and 65535, got -1"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "tcp"))", wrap + "unsupported protocol: tcp"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "6"))", wrap + "unsupported protocol: 6"},
      {R"(CommunityID("example.com", 1, "10.0.0.2", 2))", wrap + "invalid source IP: example.com"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.256", 2))", wrap + "invalid destination IP: 10.0.0.256"},
      // Getter errors are wrapped with the role.
      {R"(CommunityID(attributes["missing"], 1, "10.0.0.2", 2))",
       wrap + "failed to get source IP: expected string but got nil"},
      {R"(CommunityID("10.0.0.1", attributes["s"], "10.0.0.2", 2))",
       wrap + "failed to get source port: expected int64 but got string"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", attributes["missing"]))",
       wrap + "failed to get destination port: expected int64 but got nil"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, attributes["i"]))",
       wrap + "failed to get protocol: expected string but got int64"},
      {R"(CommunityID("10.0.0.1", 1, "10.0.0.2", 2, "TCP", attributes["s"]))",
       wrap + "failed to get seed: expected int64 but got string"},
      // The source is checked before the destination.
      {R"(CommunityID("x", 1, "y", 2))", wrap + "invalid source IP: x"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports all the failing rows, each with its
  // expression.
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

TEST(CommunityID, SameAddressOrdersByPortAndMixedFamiliesByLength) {
  Parser<K> p = testing::MakeParser({NewCommunityIDFactory<K>()});
  EXPECT_EQ(Eval(p, R"(CommunityID("10.0.0.1", 9, "10.0.0.1", 3))"),
            Eval(p, R"(CommunityID("10.0.0.1", 3, "10.0.0.1", 9))"));
  // Equality alone would also hold if the ports were ignored; changing one port from 3 to 4 must
  // change the result.
  EXPECT_NE(Eval(p, R"(CommunityID("10.0.0.1", 9, "10.0.0.1", 3))"),
            Eval(p, R"(CommunityID("10.0.0.1", 9, "10.0.0.1", 4))"));
  // A 16-byte address against a 4-byte one: swapping the ends, each with its own port, must still
  // give one identifier.
  EXPECT_EQ(Eval(p, R"(CommunityID("2001:db8::1", 5, "10.0.0.1", 6, "UDP"))"),
            Eval(p, R"(CommunityID("10.0.0.1", 6, "2001:db8::1", 5, "UDP"))"));
}

TEST(CommunityID, RefusesAnotherArgumentRecord) {
  // The record is refused for its type, and the exact message is pinned.
  EXPECT_EQ(testing::CreateWith(NewCommunityIDFactory<K>(), {{"SourceIP", "StringGetter"}}),
            "CommunityIDFactory args must be of type *CommunityIDArguments");
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
