// Any list of image patterns (lines of the input, the last one the image)
// must compile or fail with one of the two item errors, never crash; a
// compiled matcher answers the same twice, and an image listed as a plain
// pattern of its own is always matched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docker/matcher.h"

namespace docker = quarnel::docker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos || lines.size() > 64) break;
    start = nl + 1;
  }
  const std::string image = lines.back();
  lines.pop_back();
  quarnel::Result<docker::StringMatcher> m = docker::StringMatcher::New(lines);
  if (!m.ok()) {
    const std::string msg = m.error().Message();
    if (!msg.starts_with("invalid regex item: ") && !msg.starts_with("invalid glob item: ")) std::abort();
    return 0;
  }
  if (m->Matches(image) != m->Matches(image)) std::abort();
  const bool plain = !image.starts_with('!') && image.find_first_of("*?[]{}!") == std::string::npos &&
                     !(image.size() > 2 && image.front() == '/' && image.back() == '/');
  if (plain) {
    lines.push_back(image);
    quarnel::Result<docker::StringMatcher> with = docker::StringMatcher::New(lines);
    if (!with.ok() || !with->Matches(image)) std::abort();
  }
  return 0;
}
