// The built-in grok pattern library, generated from patterns/*.txt into the
// binary: the base set first, then the application sets. Each file's text
// holds "NAME definition" lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel::tsl::grok {

struct PatternFile {
  std::string_view name;
  std::string_view text;
};

extern const PatternFile kPatternFiles[];
extern const size_t kPatternFileCount;

}  // namespace quarnel::tsl::grok
