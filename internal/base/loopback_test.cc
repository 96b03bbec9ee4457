#include "internal/base/loopback.h"

#include <gtest/gtest.h>

#include "internal/base/ascii.h"

namespace quarnel {
namespace {

TEST(LoopbackHost, AddressesAndNames) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost.", true},
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"::1", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.9.9.9]", true},
      {"127.example.com", false},  // a name that begins like an address
      {"127.0.0.1.example", false},
      {"127.1", false},  // the short forms are no dotted quad
      {"127.0.0.256", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
      {"[::1", false},
      {"localhost.example", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(AsciiCase, EqualFoldLowersOnlyASCIILetters) {
  EXPECT_TRUE(AsciiEqualFold("Content-Type", "content-TYPE"));
  EXPECT_FALSE(AsciiEqualFold("gzip", "gzip "));
  EXPECT_FALSE(AsciiEqualFold("[", "{"));  // 0x5b and 0x7b differ by the case bit but are no letters
  EXPECT_FALSE(AsciiEqualFold("\xc3\x89", "\xc3\xa9"));
}

}  // namespace
}  // namespace quarnel
