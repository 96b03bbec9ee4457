// The infrastructure answer decoder on any text: it decodes or fails,
// never throws or crashes, and decoded texts come from the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/metadataproviders/openshift/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace mp = quarnel::metadataproviders::openshift;
  quarnel::Result<mp::InfrastructureAPIResponse> r = mp::DecodeInfrastructure(text);
  if (r.ok() && r->status.infrastructure_name.size() > size) std::abort();
  return 0;
}
