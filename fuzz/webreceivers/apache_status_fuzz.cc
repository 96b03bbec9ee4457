// Apache's machine-readable status page and its scoreboard come from the
// server: any bytes must parse without crashing. Every parsed pair stands in
// the page as "key: value" on one line; the scoreboard counts one state per
// character, the eleven known states always present and "unknown" only when
// counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "receiver/apachereceiver/scraper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::apachereceiver;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : ParseStats(page)) {
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    if (key.find(": ") != std::string::npos) std::abort();
    if (page.find(key + ": " + value) == std::string_view::npos) std::abort();
  }
  const auto counts = ParseScoreboard(page);
  int64_t total = 0;
  for (const auto& [label, n] : counts) {
    if (n < 0) std::abort();
    total += n;
  }
  const size_t known = counts.count("unknown") == 1 ? counts.size() - 1 : counts.size();
  if (known != 11) std::abort();
  if (counts.count("unknown") == 1 && counts.at("unknown") == 0) std::abort();
  // One to four bytes a character.
  if (static_cast<size_t>(total) > size || static_cast<size_t>(total) * 4 < size) std::abort();
  return 0;
}
