// Excluded-image matching: one compiled list of image patterns.
//
//   Result<StringMatcher> m = StringMatcher::New({"nginx", "/^redis:/", "*busybox*", "!keep"});
//   m->Matches("library/busybox:1.36")   // true
//
// Each pattern may start with "!" (negated). After it, a text longer than
// two characters between two slashes is an unanchored RE2 expression; a
// text holding none of "*?[]{}!" is plain; anything else is a glob over the
// whole image, its stars crossing "/" and ":" (internal/glob).
//
// Deciding for an image: a plain pattern equal to it answers (true, or
// false when negated); else any negated plain pattern makes it true; else
// the first expression, then glob, whose match differs from its negation
// makes it true; else false. So one negated plain pattern turns the list
// into an allow-list of plain texts.
//
// Errors: "invalid regex item: %w", "invalid glob item: %w".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace re2 {
class RE2;
}
namespace quarnel::glob {
class Glob;
}

namespace quarnel::docker {

class StringMatcher {
 public:
  static Result<StringMatcher> New(const std::vector<std::string>& patterns);

  StringMatcher();
  ~StringMatcher();
  StringMatcher(StringMatcher&&) noexcept;
  StringMatcher& operator=(StringMatcher&&) noexcept;

  bool Matches(std::string_view image) const;

 private:
  struct RegexItem {
    std::shared_ptr<const re2::RE2> re;
    bool negated = false;
  };
  struct GlobItem {
    std::shared_ptr<const glob::Glob> glob;
    bool negated = false;
  };
  std::map<std::string, bool, std::less<>> standard_items_;  // text to negation
  bool any_negated_standards_ = false;
  std::vector<RegexItem> regex_items_;
  std::vector<GlobItem> glob_items_;
};

}  // namespace quarnel::docker
