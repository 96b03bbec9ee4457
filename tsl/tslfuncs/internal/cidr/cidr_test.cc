/*
 * Checks address parsing, containment and refused networks against tables of text. The containment
 * cases go through ParseNetwork and ParseAddress before Contains, so they also cover the folding
 * of mapped addresses and the clearing of host bits.
 */
#include "tsl/tslfuncs/internal/cidr/cidr.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarnel::tsl::cidr {
namespace {

TEST(CidrTest, ParseAddressForms) {
  struct Case {
    std::string_view text;
    int size;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", 4},
      {"0.0.0.0", 4},
      {"255.255.255.255", 4},
      {"::ffff:10.1.2.3", 4},
      {"::FFFF:a01:203", 4},
      {"2001:db8::1", 16},
      {"::", 16},
      {"::1.2.3.4", 16},
      {"fe80::1", 16},
      {"", 0},
      {"not-an-ip", 0},
      {"256.1.1.1", 0},
      {"1.2.3", 0},
      {"01.2.3.4", 0},
      {"fe80::1%eth0", 0},
      {"[::1]", 0},
      {" 1.2.3.4", 0},
      {"1.2.3.4/8", 0},
      {"2001:db8:::1", 0},
      {std::string_view("1.2.3.4\0", 8), 0},
  };
  for (const Case& c : cases) {
    std::optional<Address> a = ParseAddress(c.text);
    // A parsed address has size 4 or 16, which leaves 0 free to mean refused.
    EXPECT_EQ(a ? a->size : 0, c.size) << c.text;
  }
  // Equality covers the size and all 16 bytes, unused ones included.
  EXPECT_EQ(ParseAddress("::ffff:10.1.2.3"), ParseAddress("10.1.2.3"));
}

TEST(CidrTest, Containment) {
  struct Case {
    std::string_view net;
    std::string_view addr;
    bool want;
  };
  // The /25 and /31 cases reach the comparison of a partial byte. 2001:db8::/31 holds 2001:db9::1
  // because 0xb8 and 0xb9 differ just in bit 31, the first bit after the prefix.
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "10.200.0.1", true},
      {"::ffff:10.0.0.0/104", "11.0.0.1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"::/0", "1.2.3.4", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"192.168.1.7/24", "192.168.1.200", true},  // host bits of the network are ignored
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::/31", "2001:db9::1", true},
  };
  for (const Case& c : cases) {
    std::optional<Network> n = ParseNetwork(c.net);
    // ASSERT ends the test here, before an empty optional is dereferenced below.
    ASSERT_TRUE(n) << c.net;
    std::optional<Address> a = ParseAddress(c.addr);
    ASSERT_TRUE(a) << c.addr;
    EXPECT_EQ(Contains(*n, *a), c.want) << c.addr << " in " << c.net;
  }
}

TEST(CidrTest, RefusedNetworks) {
  for (std::string_view text : {"10.0.0.0/33", "10.0.0.0", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/+8", "2001:db8::/129",
                                "::ffff:10.0.0.0/129", "host/8", "10.0.0.0/8/8", "10.0.0.0/0008"}) {
    EXPECT_FALSE(ParseNetwork(text)) << text;
  }
  EXPECT_EQ(InvalidNetworkText("10.0.0.0/33"), "invalid CIDR address: 10.0.0.0/33");
}

}  // namespace
}  // namespace quarnel::tsl::cidr
