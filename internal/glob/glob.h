// Glob patterns, matched against a whole text.
//
//   *  **     any run of characters, the empty run included ("/" too: there
//              are no separator characters)
//   ?          exactly one character (a UTF-8 code point; a byte that begins
//              no well-formed sequence, in the text or the pattern, is one
//              character, the same for all such bytes: U+FFFD)
//   [abc] [a-z]    one character of the set or range; [!...] outside it
//   {a,b,...}  any one of the alternatives, which may hold globs themselves
//   \x         the character x itself
//
// Matching takes time linear in the text whatever the pattern (the glob is
// compiled to an automaton, never backtracked). Compile errors:
// "unterminated character class", "unterminated alternatives",
// "unexpected closing brace", "empty character class", "invalid range",
// "trailing backslash", and "glob too complex" when the compiled form would
// exceed its memory budget.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace quarnel::glob {

class Glob {
 public:
  // Empty on success; else why the pattern is refused.
  static std::string Compile(std::string_view pattern, std::unique_ptr<Glob>& out);

  ~Glob();
  bool Match(std::string_view text) const;
  const std::string& Pattern() const { return pattern_; }

 private:
  Glob(std::string pattern, std::unique_ptr<re2::RE2> re);
  std::string pattern_;
  std::unique_ptr<re2::RE2> re_;
};

// The regular expression a glob compiles to (RE2 syntax, anchored by the
// caller), or empty with err set. Exposed for tests.
std::string ToRegex(std::string_view pattern, std::string& err);

}  // namespace quarnel::glob
