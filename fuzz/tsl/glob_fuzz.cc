// Globs: the input cut at its first newline into a pattern and a text. A
// pattern that compiles matches in linear time; the text with every
// character escaped is a glob that matches exactly that text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/glob/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\n');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view text = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  using quarnel::glob::Glob;
  std::unique_ptr<Glob> g;
  if (Glob::Compile(pattern, g).empty()) (void)g->Match(text);
  std::string escaped;
  for (char c : text) {
    escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::unique_ptr<Glob> literal;
  // A text that is not UTF-8 cannot be written as a pattern.
  if (Glob::Compile(escaped, literal).empty() && !literal->Match(text)) std::abort();
  return 0;
}
