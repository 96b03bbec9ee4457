/*
 * Turns a list of rules into one matcher: exact texts go into a set, and expressions are compiled
 * once, up front. Matching tries the set first, then the expressions in rule order, and stops at
 * the first hit. Validate returns a bad expression as an Error, where CreateFilter throws on it.
 */
#include "component/filter/filter.h"

#include <re2/re2.h>

#include <set>

namespace quarnel::filter {

namespace {

std::unique_ptr<RE2> Compile(const std::string& expr) {
  RE2::Options opts;
  // Both callers read the failure from ok() and error(), so RE2 need not log it as well.
  opts.set_log_errors(false);
  return std::make_unique<RE2>(expr, opts);
}

class CombinedFilter final : public Filter {
 public:
  bool Matches(const Plain& value) const override {
    if (!value.IsString()) return false;
    const std::string& s = value.AsString();
    if (stricts.count(s)) return true;
    for (const auto& re : regexes) {
      if (RE2::PartialMatch(s, *re)) return true;
    }
    return false;
  }

  std::set<std::string, std::less<>> stricts;
  std::vector<std::unique_ptr<RE2>> regexes;
};

}  // namespace

Error Config::Validate() const {
  if (strict.empty() && regex.empty()) return Error::New("must specify either strict or regex");
  if (!strict.empty() && !regex.empty()) return Error::New("strict and regex cannot be used together");
  if (!regex.empty()) {
    auto re = Compile(regex);
    if (!re->ok()) return Error::New(re->error());
  }
  return {};
}

std::shared_ptr<const Filter> CreateFilter(const std::vector<Config>& rules) {
  auto f = std::make_shared<CombinedFilter>();
  // A rule with both fields set adds both; a rule with neither adds nothing.
  for (const Config& rule : rules) {
    if (!rule.strict.empty()) f->stricts.insert(rule.strict);
    if (!rule.regex.empty()) {
      auto re = Compile(rule.regex);
      if (!re->ok()) Misuse(re->error());
      f->regexes.push_back(std::move(re));
    }
  }
  return f;
}

}  // namespace quarnel::filter
