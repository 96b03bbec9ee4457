#include "internal/docker/matcher.h"

#include <re2/re2.h>

#include "internal/glob/glob.h"
#include "internal/regexopts/regexopts.h"

namespace quarnel::docker {

StringMatcher::StringMatcher() = default;
StringMatcher::~StringMatcher() = default;
StringMatcher::StringMatcher(StringMatcher&&) noexcept = default;
StringMatcher& StringMatcher::operator=(StringMatcher&&) noexcept = default;

Result<StringMatcher> StringMatcher::New(const std::vector<std::string>& patterns) {
  StringMatcher m;
  for (const std::string& pattern : patterns) {
    std::string_view text = pattern;
    bool negated = false;
    if (text.starts_with('!')) {
      negated = true;
      text.remove_prefix(1);
    }
    if (text.size() > 2 && text.front() == '/' && text.back() == '/') {
      auto re = std::make_shared<const re2::RE2>(text.substr(1, text.size() - 2), regexopts::Defined());
      if (!re->ok()) return Errorf("invalid regex item: {}", Error::New(re->error()));
      m.regex_items_.push_back({std::move(re), negated});
      continue;
    }
    if (text.find_first_of("*?[]{}!") == std::string_view::npos) {
      m.standard_items_.insert_or_assign(std::string(text), negated);
      m.any_negated_standards_ = m.any_negated_standards_ || negated;
      continue;
    }
    std::unique_ptr<glob::Glob> g;
    if (std::string err = glob::Glob::Compile(text, g); !err.empty()) {
      return Errorf("invalid glob item: {}", Error::New(err));
    }
    m.glob_items_.push_back({std::shared_ptr<const glob::Glob>(std::move(g)), negated});
  }
  return m;
}

bool StringMatcher::Matches(std::string_view image) const {
  if (auto it = standard_items_.find(image); it != standard_items_.end()) return !it->second;
  if (any_negated_standards_) return true;
  for (const RegexItem& r : regex_items_) {
    if (re2::RE2::PartialMatch(image, *r.re) != r.negated) return true;
  }
  for (const GlobItem& g : glob_items_) {
    if (g.glob->Match(image) != g.negated) return true;
  }
  return false;
}

}  // namespace quarnel::docker
