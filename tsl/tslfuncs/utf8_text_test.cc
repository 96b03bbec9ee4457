#include "tsl/tslfuncs/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/utf8.h"

namespace quarnel::tsl::tslfuncs {
namespace {

// Every way a sequence can be broken decodes as one replacement byte.
TEST(Utf8Text, DecodesOneCharacter) {
  struct Case {
    std::string text;
    char32_t cp;
    size_t len;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"a", 'a', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // a stray continuation byte
      {"\xc0\x80", 0xFFFD, 1, false},          // overlong
      {"\xe0\x80\xaf", 0xFFFD, 1, false},      // overlong
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // a surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xe2\x82", 0xFFFD, 1, false},  // truncated
      {"\xe2(\xac", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    Utf8Rune r = DecodeUtf8(c.text, 0);
    EXPECT_EQ(r.cp, c.cp) << c.text;
    EXPECT_EQ(r.len, c.len) << c.text;
    EXPECT_EQ(r.valid, c.valid) << c.text;
  }
}

TEST(Utf8Text, TrimsUnicodeSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n a b \r\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},      // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // a zero-width space is no white space
      {"\xa0x ", "\xa0x"},                 // a lone byte A0 is not U+00A0
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimUnicodeSpace(in), want) << in;
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
