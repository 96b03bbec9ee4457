// The one table of quoting cases. The agent's Quote (internal/base/error.h)
// and the launcher's own quoting (launcher/launcher.h: the message form and
// the YAML scalar of the supervisor file) are all checked against it. The
// launcher links nothing of the agent, so its quoting is a separate copy;
// this table keeps the copies escaping the same characters: controls,
// separators other than the ASCII space, format characters, private use,
// non-characters, surrogates and bytes that are not UTF-8.
//
// For tests only; header-only, so that every test binary can include it
// without linking anything new.
#pragma once

#include <string_view>

namespace quarnel::quotecases {

struct Case {
  std::string_view name;
  std::string_view in;
  // Quote(in), and the launcher's message quoting of in.
  std::string_view quoted;
  // The launcher's YAML scalar of in: the same characters escaped, hex
  // digits in upper case, and only the escapes a double-quoted YAML scalar
  // knows (\a, \b, \f, \v are written as \x07, \x08, \x0C, \x0B).
  std::string_view yaml;
};

inline constexpr Case kCases[] = {
    {"empty", "", R"("")", R"("")"},
    {"plain text", "/etc/a.yaml", R"("/etc/a.yaml")", R"("/etc/a.yaml")"},
    {"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"short escapes", "\x07\x08\x0c\x0a\x0d\x09\x0b", R"("\a\b\f\n\r\t\v")", R"("\x07\x08\x0C\n\r\t\x0B")"},
    {"controls", std::string_view("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")", R"("\x00\x01\x1B\x7F")"},
    {"printable non-ASCII", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ${env:X} #c: 'x'",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ${env:X} #c: 'x'\"",
     "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 ${env:X} #c: 'x'\""},
    {"invalid bytes", "\xff\xfe", R"("\xff\xfe")", R"("\xFF\xFE")"},
    {"truncated sequence", "\xc3", R"("\xc3")", R"("\xC3")"},
    {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xED\xA0\x80")"},
    {"C1 control", "\xc2\x85", R"("\u0085")", R"("\x85")"},
    {"no-break space", "\xc2\xa0", R"("\u00a0")", R"("\u00A0")"},
    {"soft hyphen", "\xc2\xad", R"("\u00ad")", R"("\u00AD")"},
    {"Arabic number sign (format)", "\xd8\x80", R"("\u0600")", R"("\u0600")"},
    {"Arabic end of ayah (format)", "\xdb\x9d", R"("\u06dd")", R"("\u06DD")"},
    {"Syriac abbreviation mark (format)", "\xdc\x8f", R"("\u070f")", R"("\u070F")"},
    {"Arabic pound mark above (format)", "\xe0\xa2\x90", R"("\u0890")", R"("\u0890")"},
    {"Ogham space mark", "\xe1\x9a\x80", R"("\u1680")", R"("\u1680")"},
    {"zero-width space", "\xe2\x80\x8b", R"("\u200b")", R"("\u200B")"},
    {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
    {"unassigned among the invisible operators", "\xe2\x81\xa5", R"("\u2065")", R"("\u2065")"},
    {"ideographic space", "\xe3\x80\x80", R"("\u3000")", R"("\u3000")"},
    {"private use", "\xee\x80\x80", R"("\ue000")", R"("\uE000")"},
    {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")", R"("\uFEFF")"},
    {"non-character", "\xef\xbf\xbf", R"("\uffff")", R"("\uFFFF")"},
    {"Kaithi number sign (format)", "\xf0\x91\x82\xbd", R"("\U000110bd")", R"("\U000110BD")"},
    {"musical beam (format)", "\xf0\x9d\x85\xb3", R"("\U0001d173")", R"("\U0001D173")"},
    {"tag character", "\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000E0001")"},
    {"printable between escapes",
     "a\xd8\x80"
     "b\xc3\xa9\xe2\x80\x8b"
     "c",
     "\"a\\u0600b\xc3\xa9\\u200bc\"", "\"a\\u0600b\xc3\xa9\\u200Bc\""},
};

}  // namespace quarnel::quotecases
