/*
 * Changes the case of text in two ways. Lower and upper decode UTF-8 and map code points beyond
 * ASCII through range tables, while snake and camel trim the ends and then work byte by byte,
 * knowing only ASCII letters and digits. ParseTextCase turns a name into the TextCase that
 * ConvertTextCase switches on.
 */
#include "tsl/tslfuncs/case.h"

#include <algorithm>

#include "internal/base/utf8.h"
#include "tsl/tslfuncs/case_tables.h"
#include "tsl/tslfuncs/utf8_text.h"

namespace quarnel::tsl::tslfuncs {

namespace {

// Needs ranges sorted by lo and not overlapping, since only the last range starting at or below c
// is tried. With lo 0x100, stride 2 and delta 1, 0x102 becomes 0x103 while 0x101 comes back
// unchanged.
char32_t MapRune(char32_t c, std::span<const CaseRange> ranges) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c, [](char32_t v, const CaseRange& r) { return v < r.lo; });
  if (it == ranges.begin()) return c;
  const CaseRange& r = *(it - 1);
  if (c > r.hi || (c - r.lo) % static_cast<char32_t>(r.stride) != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + r.delta);
}

std::string MapText(std::string_view s, std::span<const CaseRange> ranges, char a, char z) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char b = s[i];
    if (static_cast<unsigned char>(b) < 0x80) {
      // a and z bound the ASCII letters to change; flipping bit 0x20 turns 'A' (0x41) into 'a'
      // (0x61) and back.
      out.push_back(b >= a && b <= z ? static_cast<char>(b ^ 0x20) : b);
      ++i;
      continue;
    }
    Utf8Rune r = DecodeUtf8(s, i);
    if (r.valid) {
      AppendUtf8(out, MapRune(r.cp, ranges));
    } else {
      // Malformed bytes are copied as they are, not replaced.
      out.append(s.substr(i, r.len));
    }
    i += r.len;
  }
  return out;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == ' ' || c == '-' || c == '.' || c == '_'; }
char Lowered(char c) { return IsUpper(c) ? static_cast<char>(c + ('a' - 'A')) : c; }
char Uppered(char c) { return IsLower(c) ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

const std::vector<ParamSpec>& ConvertCaseParams() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}, {"ToCase", "string"}};
  return kParams;
}

Result<TextCase> ParseTextCase(std::string_view name) {
  if (name == "lower") return TextCase::Lower;
  if (name == "upper") return TextCase::Upper;
  if (name == "snake") return TextCase::Snake;
  if (name == "camel") return TextCase::Camel;
  return Errorf("invalid case: {}, allowed cases are: lower, upper, snake, camel", name);
}

std::string ToLowerText(std::string_view s) { return MapText(s, LowerCaseRanges(), 'A', 'Z'); }
std::string ToUpperText(std::string_view s) { return MapText(s, UpperCaseRanges(), 'a', 'z'); }

// "HTTPServer2" gives "http_server_2": the S followed by a lower-case letter gets its underscore
// in front, the r before the digit gets one behind. Separators are not merged, so "a--b" gives
// "a__b".
std::string ToSnakeText(std::string_view s) {
  s = TrimUnicodeSpace(s);
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i + 1 < s.size()) {
      const char next = s[i + 1];
      const bool change = (IsUpper(c) && (IsLower(next) || IsDigit(next))) ||
                          (IsLower(c) && (IsUpper(next) || IsDigit(next))) ||
                          (IsDigit(c) && (IsUpper(next) || IsLower(next)));
      if (change) {
        // The last capital of a run of capitals starts the next word.
        if (IsUpper(c) && IsLower(next) && i > 0 && IsUpper(s[i - 1])) out.push_back('_');
        out.push_back(Lowered(c));
        if (IsLower(c) || IsDigit(c) || IsDigit(next)) out.push_back('_');
        continue;
      }
    }
    out.push_back(IsSeparator(c) ? '_' : Lowered(c));
  }
  return out;
}

std::string ToCamelText(std::string_view s) {
  s = TrimUnicodeSpace(s);
  std::string out;
  out.reserve(s.size());
  bool capitalise = true;
  bool previous_upper = false;
  for (const char c : s) {
    char w = c;
    if (capitalise) {
      w = Uppered(c);
    } else if (previous_upper) {
      w = Lowered(c);
    }
    // Looks at the input byte, not the written one: in "aB" the a is written as A, yet B still
    // keeps its case.
    previous_upper = IsUpper(c);
    if (IsUpper(c) || IsLower(c)) {
      out.push_back(w);
      capitalise = false;
    } else if (IsDigit(c)) {
      out.push_back(c);
      capitalise = true;
    } else {
      // The byte itself is dropped. A separator capitalises the next letter, but another symbol
      // cancels that: "a_$b" gives "Ab".
      capitalise = IsSeparator(c);
    }
  }
  return out;
}

Val ConvertTextCase(const Text& target, TextCase to) {
  std::string_view s = target.View();
  if (s.empty()) return target.v;
  switch (to) {
    case TextCase::Lower: return Val::Str(ToLowerText(s));
    case TextCase::Upper: return Val::Str(ToUpperText(s));
    case TextCase::Snake: return Val::Str(ToSnakeText(s));
    case TextCase::Camel: return Val::Str(ToCamelText(s));
  }
  return target.v;
}

}  // namespace quarnel::tsl::tslfuncs
