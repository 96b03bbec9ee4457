// The agent self-description decoder on any text: it decodes or fails,
// never throws or crashes, and keeps only allowed metadata keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/metadataproviders/consul/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace mp = quarnel::metadataproviders::consul;
  const std::set<std::string, std::less<>> allowed = {"rack", "zone"};
  quarnel::Result<mp::Metadata> md = mp::DecodeAgentSelf(text, allowed);
  if (md.ok() && md->host_metadata) {
    for (const auto& [key, value] : *md->host_metadata) {
      if (!allowed.contains(key)) std::abort();
    }
  }
  return 0;
}
