// Editing an expected text out of another one in tests (header-only, test
// binaries only): a test takes one form of a generated text from the code
// and states how another form differs from it, instead of holding a copy.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quarnel::textedit {

// s with its one place of from replaced by to; fails the calling test when
// from is missing from s or stands in it more than once.
inline std::string ReplaceOnce(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << "missing: " << from;
  if (at == std::string::npos) return s;
  EXPECT_EQ(s.find(from, at + 1), std::string::npos) << "more than once: " << from;
  return s.replace(at, from.size(), to);
}

}  // namespace quarnel::textedit
