// The browser and operating-system rules of uap-core's regexes.yaml,
// generated into the binary (gen_rules.py). Each rule: an expression, its
// case-insensitivity flag, and up to five replacements (family, then the
// version parts), null where the file has none.
#pragma once

#include <cstddef>

namespace quarnel::tsl::useragent {

struct Rule {
  const char* regex;
  bool case_insensitive;
  const char* replacements[5];
};

extern const Rule kBrowserRules[];
extern const size_t kBrowserRulesCount;
extern const Rule kOsRules[];
extern const size_t kOsRulesCount;

}  // namespace quarnel::tsl::useragent
