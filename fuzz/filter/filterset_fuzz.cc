// Match sets built from any texts must match any text without crashing: the
// input's first byte picks the match type and the cache size, the rest is
// split at newlines into filter texts and, after an empty line, the texts
// asked (each twice, so that cached answers are read back). A strict set
// must answer exactly membership, and a cached answer must equal the first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/filter/filterset/filterset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  if (size == 0 || size > 4096) return 0;
  const uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> filters;
  std::vector<std::string> texts;
  bool asking = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() && !asking) {
      asking = true;
      continue;
    }
    (asking ? texts : filters).emplace_back(line);
  }
  filterset::Config cfg{.match_type = std::string(mode & 1 ? filterset::kRegexp : filterset::kStrict)};
  if (mode & 2) cfg.regexp = filterset::regexp::Config{.cacheenabled = true, .cachemaxnumentries = (mode >> 2) % 4};
  Result<std::shared_ptr<const filterset::FilterSet>> fs = filterset::CreateFilterSet(filters, cfg);
  if (!fs.ok()) return 0;
  const std::set<std::string, std::less<>> members(filters.begin(), filters.end());
  for (const std::string& t : texts) {
    bool first = (*fs)->Matches(t);
    if ((*fs)->Matches(t) != first) std::abort();
    if (!(mode & 1) && first != (members.count(t) == 1)) std::abort();
  }
  return 0;
}
