/*
 * Checks the flow identifier from three sides: fixed expected strings, the name-to-number table,
 * and pairs of flows that must or must not share an identifier. MakeFlow turns literals into a
 * Flow, and the tests hand that to Compute. Compute needs the digests loaded, so both tests that
 * hash load them first and stop if that fails.
 */
#include "tsl/tslfuncs/internal/communityid/communityid.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/base/error.h"
#include "internal/hash/digest.h"

namespace quarnel::tsl::communityid {
namespace {

Flow MakeFlow(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport, uint8_t proto,
              uint16_t seed = 0) {
  Flow f;
  // The parse result is dereferenced unchecked, so callers must pass address text that parses.
  f.source = {*cidr::ParseAddress(src), sport};
  f.destination = {*cidr::ParseAddress(dst), dport};
  f.protocol = proto;
  f.seed = seed;
  return f;
}

// The published version 1 vectors.
TEST(CommunityIdTest, MatchesPublishedVectors) {
  ASSERT_TRUE(hash::LoadDigests().ok());
  struct Case {
    std::string_view src;
    uint16_t sport;
    std::string_view dst;
    uint16_t dport;
    uint8_t proto;
    uint16_t seed;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"128.232.110.120", 34855, "66.35.250.204", 80, 6, 0, "1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {"66.35.250.204", 80, "128.232.110.120", 34855, 6, 0, "1:LQU9qZlK+B5F3KDmev6m5PMibrg="},
      {"128.232.110.120", 34855, "66.35.250.204", 80, 6, 1, "1:3V71V58M3Ksw/yuFALMcW0LAHvc="},
      {"192.168.1.52", 54585, "8.8.8.8", 53, 17, 0, "1:d/FP5EW3wiY1vCndhwleRRKHowQ="},
      {"8.8.8.8", 53, "192.168.1.52", 54585, 17, 0, "1:d/FP5EW3wiY1vCndhwleRRKHowQ="},
      {"192.168.170.8", 7, "192.168.170.56", 80, 132, 0, "1:jQgCxbku+pNGw8WPbEc/TS/uTpQ="},
      // ICMP echo request (type 8, code 0) as ports 8 and 0.
      {"192.168.0.89", 8, "192.168.0.1", 0, 1, 0, "1:X0snYXpgwiv9TZtqg64sgzUn6Dk="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Compute(MakeFlow(c.src, c.sport, c.dst, c.dport, c.proto, c.seed)), c.want)
        << c.src << ":" << c.sport << " " << c.dst << ":" << c.dport;
  }
}

TEST(CommunityIdTest, ProtocolNames) {
  // -1 stands for an empty result; it lies outside uint8_t, so it cannot collide with a real
  // number.
  const std::vector<std::pair<std::string_view, int>> cases = {
      {"ICMP", 1}, {"TCP", 6},  {"UDP", 17}, {"RSVP", 46}, {"ICMP6", 58}, {"SCTP", 132},
      {"tcp", -1}, {"Tcp", -1}, {"6", -1},   {"", -1},     {"TCP ", -1},  {"ICMPv6", -1},
  };
  for (const auto& [name, want] : cases) {
    const std::optional<uint8_t> got = ProtocolNumber(name);
    EXPECT_EQ(got ? *got : -1, want) << name;
  }
}

TEST(CommunityIdTest, OrderingRules) {
  ASSERT_TRUE(hash::LoadDigests().ok());
  // Equal addresses: the lower port first, whichever side it is on.
  EXPECT_EQ(Compute(MakeFlow("10.0.0.1", 9000, "10.0.0.1", 80, 6)),
            Compute(MakeFlow("10.0.0.1", 80, "10.0.0.1", 9000, 6)));
  // Guards the equality above: a hash that left the ports out would pass that check but fail this
  // one.
  EXPECT_NE(Compute(MakeFlow("10.0.0.1", 9000, "10.0.0.1", 80, 6)),
            Compute(MakeFlow("10.0.0.1", 80, "10.0.0.1", 80, 6)));
  // The mapped spelling of an IPv4 address is the address.
  EXPECT_EQ(Compute(MakeFlow("::ffff:10.0.0.1", 1, "10.0.0.2", 2, 6)),
            Compute(MakeFlow("10.0.0.1", 1, "10.0.0.2", 2, 6)));
  // Mixed lengths: IPv4 first whatever the bytes, so both directions agree.
  EXPECT_EQ(Compute(MakeFlow("2001:db8::1", 5, "10.0.0.1", 6, 17)),
            Compute(MakeFlow("10.0.0.1", 6, "2001:db8::1", 5, 17)));
  // The protocol and the seed both enter the hash.
  EXPECT_NE(Compute(MakeFlow("10.0.0.1", 1, "10.0.0.2", 2, 6)), Compute(MakeFlow("10.0.0.1", 1, "10.0.0.2", 2, 17)));
  const std::string id = Compute(MakeFlow("2001:db8::1", 5, "2001:db8::2", 6, 58, 65535));
  // SHA-1 gives 20 bytes, which padded base64 turns into 28 characters; with the 2 of "1:" that
  // makes 30.
  EXPECT_EQ(id.size(), 30u);
  EXPECT_EQ(id.substr(0, 2), "1:");
}

}  // namespace
}  // namespace quarnel::tsl::communityid
