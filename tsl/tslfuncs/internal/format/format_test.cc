/*
 * Tests Sprintf in two ways: tables of a format, its values and the exact text wanted, and a sweep
 * that takes the wanted text from the C library's snprintf. The tables hold what C has no equal
 * for, such as %v, %T, %q and the inline mismatch markers; the sweep crosses flags, sizes and
 * numeric verbs. F passes a list of values on as the span that Sprintf takes.
 */
#include "tsl/tslfuncs/internal/format/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "tsl/val.h"

namespace quarnel::tsl::format {
namespace {

std::string F(std::string_view f, std::vector<Val> vals) { return Sprintf(f, vals); }

// The views point at string literals, which outlive the table.
struct Case {
  std::string_view format;
  std::vector<Val> vals;
  std::string_view want;
};

TEST(FormatTest, VerbsAndValues) {
  // Several rows sit at edges: %v switches to exponent form between 123456 and 1e6 and between
  // 0.0001 and 0.00001; the minimum int64_t has no positive counterpart; %6.2v shows that %v takes
  // no precision, and its 7 characters already exceed the width.
  const std::vector<Case> cases = {
      {"%s-%d", {Val::Str("a"), Val::Int(5)}, "a-5"},
      {"%v", {Val::Float(1e6)}, "1e+06"},
      {"%v", {Val::Float(123456)}, "123456"},
      {"%v", {Val::Float(1234567)}, "1.234567e+06"},
      {"%v", {Val::Float(0.0001)}, "0.0001"},
      {"%v", {Val::Float(0.00001)}, "1e-05"},
      {"%v", {Val::Float(0.1 + 0.2)}, "0.30000000000000004"},
      {"%v", {Val::Float(-2.5)}, "-2.5"},
      {"%v", {Val::Float(std::nan(""))}, "NaN"},
      {"%v %v", {Val::Float(INFINITY), Val::Float(-INFINITY)}, "+Inf -Inf"},
      {"%g", {Val::Float(1e21)}, "1e+21"},
      {"%v", {Val::Nil()}, "<nil>"},
      {"%v", {Val::Bool(true)}, "true"},
      {"%t", {Val::Bool(false)}, "false"},
      {"%v|%s", {Val::Str("x y"), Val::Str("")}, "x y|"},
      {"%q", {Val::Str("a\"b\n")}, "\"a\\\"b\\n\""},
      {"%+q", {Val::Str("h\xc3\xa9llo \xf0\x9f\x98\x80")}, "\"h\\u00e9llo \\U0001f600\""},
      {"%q", {Val::Str("h\xc3\xa9")}, "\"h\xc3\xa9\""},
      {"%x %X", {Val::Str("hi"), Val::Str("\xff")}, "6869 FF"},
      {"%x %+x", {Val::Int(-255), Val::Int(255)}, "-ff +ff"},
      {"%#x %#o %b", {Val::Int(255), Val::Int(8), Val::Int(5)}, "0xff 010 101"},
      {"%c %U %q", {Val::Int(0x263A), Val::Int(0x263A), Val::Int('x')}, "\xe2\x98\xba U+263A 'x'"},
      {"%d", {Val::Int(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
      {"%5.2s|%-4s|%.1s", {Val::Str("abc"), Val::Str("a"), Val::Str("\xc3\xa9t\xc3\xa9")}, "   ab|a   |\xc3\xa9"},
      {"%T %T %T %T", {Val::Str("a"), Val::Int(1), Val::Float(1), Val::Bool(true)}, "string int64 float64 bool"},
      {"100%%", {}, "100%"},
      {"no verbs", {}, "no verbs"},
      {"%v", {Val::OfList({Val::Int(1), Val::Str("a")})}, "[1 a]"},
      {"%08.3f|%+d|% d", {Val::Float(-3.14159), Val::Int(3), Val::Int(3)}, "-003.142|+3| 3"},
      {"%6.2v|", {Val::Float(3.14159)}, "3.14159|"},
  };
  for (const Case& c : cases) EXPECT_EQ(F(c.format, c.vals), c.want) << c.format;
}

TEST(FormatTest, MismatchesAreWrittenInline) {
  // A mismatched value is used up where its marker stands; a lone % uses none, so the last row
  // gets both the NOVERB and the EXTRA marker.
  const std::vector<Case> cases = {
      {"%s %s", {Val::Str("a")}, "a %!s(MISSING)"},
      {"%d", {Val::Str("abc")}, "%!d(string=abc)"},
      {"%s", {Val::Int(5)}, "%!s(int64=5)"},
      {"%d", {Val::Float(1.5)}, "%!d(float64=1.5)"},
      {"%f", {Val::Int(2)}, "%!f(int64=2)"},
      {"%d", {Val::Nil()}, "%!d(<nil>)"},
      {"%t", {Val::Int(1)}, "%!t(int64=1)"},
      {"%s", {Val::Str("a"), Val::Int(1), Val::Nil()}, "a%!(EXTRA int64=1, <nil>)"},
      {"%z", {Val::Int(1)}, "%!z(int64=1)"},
      {"%z", {}, "%!z(MISSING)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%", {Val::Int(1)}, "%!(NOVERB)%!(EXTRA int64=1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(F(c.format, c.vals), c.want) << c.format;
}

// The numeric verbs with flags, widths and precisions read as C's printf
// writes them.
TEST(FormatTest, NumbersAsPrintfWritesThem) {
  const std::vector<std::string> flags = {"", "-", "+", " ", "0", "#", "-+", "+0"};
  const std::vector<std::string> sizes = {"", "8", "12", ".0", ".3", "10.4"};
  // -42 is tried only under %d; the maximum int64_t gives the longest digit strings.
  const std::vector<int64_t> ints = {0, 1, 42, -42, 255, 123456789, std::numeric_limits<int64_t>::max()};
  const std::vector<double> doubles = {0, 1, -1, 3.14159265358979, 1e-7, 2.5e10, -123.456, 1e300};
  // Every flag set meets every size, so combinations such as "-+" with "10.4" are covered without
  // a row each.
  for (const std::string& fl : flags) {
    for (const std::string& sz : sizes) {
      for (char verb : {'d', 'x', 'X', 'o'}) {
        for (int64_t i : ints) {
          // C writes the two's complement of a negative value there, and
          // ignores a sign flag: here the sign is the value's.
          if (verb != 'd' && (i < 0 || fl.find_first_of("+ ") != std::string::npos)) continue;
          if (fl.find('#') != std::string::npos && sz.find('.') != std::string::npos) continue;
          const std::string f = "%" + fl + sz + verb;
          char want[128];
          // snprintf needs the ll length modifier for a long long; Sprintf has none, so the two
          // formats differ: %+8d against %+8lld.
          std::snprintf(want, sizeof want, ("%" + fl + sz + "ll" + verb).c_str(), static_cast<long long>(i));
          EXPECT_EQ(F(f, {Val::Int(i)}), want) << f << " of " << i;
        }
      }
      for (char verb : {'e', 'E', 'f', 'g', 'G'}) {
        if (fl.find('#') != std::string::npos) continue;
        if ((verb == 'g' || verb == 'G') && sz.find('.') == std::string::npos) continue;  // %g alone is shortest
        for (double d : doubles) {
          const std::string f = "%" + fl + sz + verb;
          // 1e300 under %f has 301 digits before the point, so this buffer must be larger than the
          // one for integers.
          char want[512];
          std::snprintf(want, sizeof want, f.c_str(), d);
          EXPECT_EQ(F(f, {Val::Float(d)}), want) << f << " of " << d;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarnel::tsl::format
