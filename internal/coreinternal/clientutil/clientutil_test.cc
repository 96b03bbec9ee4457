#include "internal/coreinternal/clientutil/clientutil.h"

#include <gtest/gtest.h>

namespace quarnel::clientutil {
namespace {

TEST(AddressTest, Addresses) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"tcp", "10.1.2.3:4317", "10.1.2.3"},
      {"tcp", "[2001:db8::1]:4317", "2001:db8::1"},
      {"tcp6", "[2001:0db8:0000::0001%eth0]:4317", "2001:db8::1"},  // compressed, no zone
      {"udp", "192.168.0.9:53", "192.168.0.9"},
      {"ip", "fe80::1%lo", "fe80::1"},
      {"tcp", "[::ffff:10.0.0.1]:80", "10.0.0.1"},
      // Other kinds: the part before the last ":" when it is an IP.
      {"custom", "10.0.0.5:80", "10.0.0.5"},
      {"custom", "2001:db8::7:80", "2001:db8::7"},
      {"unix", "/run/agent.sock", "/run/agent.sock"},
      {"custom", "[2001:db8::1]:80", "[2001:db8::1]:80"},
      {"custom", "host.example:80", "host.example:80"},
  };
  for (auto [network, address, want] : cases) {
    SCOPED_TRACE(std::string(network) + " " + address);
    client::Info info;
    info.addr = client::Addr{network, address};
    EXPECT_EQ(Address(info), want);
  }
  EXPECT_EQ(Address(client::Info{}), "");
}

}  // namespace
}  // namespace quarnel::clientutil
