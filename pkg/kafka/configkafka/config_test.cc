#include "pkg/kafka/configkafka/config.h"

#include <gtest/gtest.h>

namespace quarnel::configkafka {
namespace {

TEST(KafkaVersionTest, AcceptedForms) {
  struct Case {
    std::string text;
    std::string want;  // the release's fallback text; empty: refused
  };
  const std::vector<Case> cases = {
      {"2.8", "2.8.0"},
      {"2.8.1", "2.8.1"},
      {"v3.6", "3.6.0"},
      {"v3.6.1", "3.6.1"},
      {"1.0", "1.0.0"},
      {"4.1.0", "4.1.0"},
      {"0.10.2.1", "0.10.2.1"},
      {"0.8.0", "0.8.0.0"},
      {"v0.11.0", "0.11.0.0"},
      {"2.8.0.1", ""},
      {"0.11", ""},
      {"0.12.0", ""},
      {"0.10.3", ""},
      {"4.2", ""},
      {"5.0", ""},
      {"3", ""},
      {"", ""},
      {"v", ""},
      {"2..8", ""},
      {"2.8.", ""},
      {" 2.8", ""},
      {"2.8x", ""},
      {"-1.0", ""},
      {"3.99999999999", ""},
  };
  for (const Case& c : cases) {
    std::optional<KafkaRelease> got = ParseKafkaVersion(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << Quote(c.text);
      continue;
    }
    ASSERT_TRUE(got) << Quote(c.text);
    EXPECT_EQ(got->Text(), c.want) << Quote(c.text);
  }
}

}  // namespace
}  // namespace quarnel::configkafka
