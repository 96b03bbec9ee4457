#include "lumbra/operator/helper/network.h"

#include <gtest/gtest.h>

#include <atomic>

namespace quarnel::helper {
namespace {

TEST(ByteSizeTest, Texts) {
  struct Case {
    const char* text;
    int64_t want;
    const char* err;
  } cases[] = {
      {"64KiB", 65536, ""},
      {"64 kb", 64000, ""},
      {"1.5MiB", 1572864, ""},
      {"5.", 5, ""},
      {"16777217", 16777216, ""},
      {"2GB", 2000000000, ""},
      {"1pib", 1125899906842624, ""},
      {"6\\u0034", 64, ""},
      {"10B", 0, "invalid byte size '10B'"},
      {"10k", 0, "invalid byte size '10k'"},
      {"-5", 0, "invalid byte size '-5'"},
      {"1e3", 0, "invalid byte size '1e3'"},
      {"0.5 kibibytes", 0, "invalid byte size '0.5 kibibytes'"},
      {"10KIB", 0, "invalid byte size '10KIB'"},
      {"1\"", 0, "failed to unmarshal to int64, float64, or string: invalid character after top-level value"},
      {"9999999999999999999999999999999999999999", 0,
       "invalid numeric base '9999999999999999999999999999999999999999'"},
  };
  for (const auto& c : cases) {
    ByteSize b;
    Error err = b.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.err) << c.text;
    EXPECT_EQ(b.bytes, c.want) << c.text;  // stays 0 on failure
  }
}

TEST(IPResolverTest, CachesUntilPruned) {
  std::atomic<int> lookups{0};
  IPResolver r(
      [&](const std::string& a) {
        ++lookups;
        return a == "10.0.0.1" ? std::string("host-a") : a;
      },
      std::chrono::hours(1));
  EXPECT_EQ(r.GetHostFromIP("10.0.0.1"), "host-a");
  EXPECT_EQ(r.GetHostFromIP("10.0.0.1"), "host-a");
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lookups.load(), 2);
  r.Prune(std::chrono::system_clock::now());  // nothing has expired yet
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lookups.load(), 2);
  r.Prune(std::chrono::system_clock::now() + std::chrono::seconds(301));
  EXPECT_EQ(r.GetHostFromIP("10.0.0.2"), "10.0.0.2");
  EXPECT_EQ(lookups.load(), 3);
  r.Stop();
  r.Stop();  // returns at once
}

TEST(IPResolverTest, ReverseLookupOfNonAddress) { EXPECT_EQ(ReverseLookup("not-an-ip"), "not-an-ip"); }

}  // namespace
}  // namespace quarnel::helper
