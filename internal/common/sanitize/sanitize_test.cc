/*
 * Runs URL over text without line breaks, with literal ones, with percent-encoded ones and with
 * nothing else, printing the input when a result differs.
 */
#include "internal/common/sanitize/sanitize.h"

#include <gtest/gtest.h>

namespace quarnel::sanitize {
namespace {

TEST(SanitizeTest, URLDropsLiteralLineBreaksOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/p?q=1", "http://h/p?q=1"},
      {"http://h/p\n?q=1\r\nforged: line", "http://h/p?q=1forged: line"},
      {"http://h/p?q=a%0Ab%0D", "http://h/p?q=a%0Ab%0D"},
      {"\r\n", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(URL(in), want) << in;
}

}  // namespace
}  // namespace quarnel::sanitize
