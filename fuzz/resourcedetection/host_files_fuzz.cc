// The os-release and hosts readers on any content: an os-release value is
// the rest of one line without its outer quotes; a name from the hosts file
// is a valid host name that the content holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/metadataproviders/system/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sys = quarnel::metadataproviders::system;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {"BUILD_ID", "ID", "VERSION_ID", "NAME"}) {
    const std::string v = sys::ParseOSReleaseValue(text, key);
    if (v.find('\n') != std::string::npos) std::abort();
    if (!v.empty() && (v.front() == '"' || v.back() == '"')) std::abort();
    if (text.find(v) == std::string_view::npos) std::abort();
  }
  for (std::string_view name : {"node1", "localhost"}) {
    const std::string h = sys::LookupHostsFile(text, name);
    if (h.empty()) continue;
    if (h.size() > 254 || text.find(h) == std::string_view::npos) std::abort();
    for (char c : h) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.';
      if (!ok) std::abort();
    }
  }
  return 0;
}
