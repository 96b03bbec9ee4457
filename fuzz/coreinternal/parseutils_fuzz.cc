// The text splitters on any input. The first byte picks the CSV delimiter
// and lazy quotes; the rest is the text. Splitting never yields an empty
// piece; key-value pairs never yield more keys than pairs; CSV rows and
// URIs parse or fail without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/coreinternal/parseutils/parseutils.h"

using namespace quarnel::parseutils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr char32_t kDelims[] = {U',', U';', U'\t', U'|', U' ', U'§'};
  char32_t delim = kDelims[data[0] % 6];
  bool lazy = (data[0] & 0x80) != 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  (void)ReadCSVRow(text, delim, lazy);

  auto pieces = SplitString(text, " ");
  if (pieces.ok()) {
    for (const std::string& p : *pieces) {
      if (p.empty()) std::abort();
    }
    auto [map, err] = ParseKeyValuePairs(*pieces, "=");
    if (map.size() > pieces->size()) std::abort();
    (void)err;
  }
  (void)ParseURI(text, true);
  (void)ParseURI(text, false);
  return 0;
}
