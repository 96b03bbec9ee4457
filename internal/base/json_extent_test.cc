/*
 * Checks where JsonValueEnd puts the end of texts, containers and scalars, and which bytes
 * SkipJsonSpace passes over. One table covers whole values, truncated ones and values laid across
 * the 64-byte steps in which containers are scanned, where state has to carry from one block to
 * the next.
 */
#include "internal/base/json_extent.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel {
namespace {

// Each case: the body, where the value starts, where it ends (kJsonNoEnd:
// it does not).
TEST(JsonExtentTest, ValueEnds) {
  struct Case {
    std::string name, body;
    // The end is an offset into body, not a length: "[1,2]" starting at 3 ends at 8.
    size_t at, end;
  };
  // The hundred closing braces follow an escaped quote. Were that quote taken as the end of the
  // text, the first brace would close the container far too early.
  const std::string long_text = "\"" + std::string(100, 'a') + "\\\"" + std::string(100, '}') + "\"";
  // In the case of the carried escape, the backslash is byte 63 and its quote byte 64, the first
  // of the next block. Losing the escape would end the value at 66 instead of 68.
  const std::vector<Case> cases = {
      {"text", R"("ab" x)", 0, 4},
      {"escaped quote in a text", R"("a\"b",)", 0, 6},
      {"escaped backslash before the closing quote", R"("a\\",1)", 0, 5},
      {"three backslashes and a quote", R"("\\\"x",)", 0, 7},
      {"brackets in a text", R"("}]{[" ])", 0, 6},
      {"object", R"({"a":1} ,)", 0, 7},
      {"nested", R"([{"a":[1,{}]},[]]])", 0, 17},
      {"brackets inside texts inside brackets", R"({"}":"]","k":["{\"}"]}x)", 0, 22},
      {"escaped backslash then a closing quote in a container", R"({"a\\":"}"}x)", 0, 11},
      {"at an offset", R"(xx [1,2] y)", 3, 8},
      {"number", "123,4", 0, 3},
      {"atom before a bracket", "true]", 0, 4},
      {"scalar at the end of the input", "-1.5e3", 0, 6},
      {"atom at the end of the input", "null", 0, 4},
      {"scalar up to white space", "12\n", 0, 2},
      {"structural byte: empty scalar", ",1", 0, 0},
      {"closing bracket: empty scalar", "]", 0, 0},
      {"long text across 64-byte steps", "[" + long_text + "]", 0, long_text.size() + 2},
      {"container ending on a 64-byte step", "[" + std::string(62, '1') + "]", 0, 64},
      {"container ending after it", "[" + std::string(63, '1') + "]", 0, 65},
      {"truncated text", R"("abc)", 0, kJsonNoEnd},
      {"truncated after a backslash", R"("ab\)", 0, kJsonNoEnd},
      {"truncated object", R"({"a":[1,2])", 0, kJsonNoEnd},
      {"truncated inside a text in an object", R"({"a":"}])", 0, kJsonNoEnd},
      {"closing quote escaped at the end", R"(["a\"])", 0, kJsonNoEnd},
      {"escape carried across a 64-byte step", "[\"" + std::string(61, 'a') + "\\\"]\"]", 0, 68},
      {"empty input", "", 0, kJsonNoEnd},
      {"past the end", "1", 1, kJsonNoEnd},
  };
  for (const Case& c : cases) {
    // The name identifies the failing row, as several bodies look alike.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonValueEnd(c.body, c.at), c.end) << c.body;
  }
}

TEST(JsonExtentTest, SkipsJsonSpaceOnly) {
  EXPECT_EQ(SkipJsonSpace(" \t\r\n1", 0), 4u);
  EXPECT_EQ(SkipJsonSpace("\v1", 0), 0u);  // not JSON white space
  // With nothing but white space left, the result is the size of the input.
  EXPECT_EQ(SkipJsonSpace("  ", 1), 2u);
}

}  // namespace
}  // namespace quarnel
