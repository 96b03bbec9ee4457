// The kubeadm cluster configuration reader on any text: it returns a name
// or an error, never throws, recurses without bound or crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/metadataproviders/kubeadm/provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarnel::Result<std::string> name = quarnel::metadataproviders::kubeadm::ParseClusterName(text);
  if (name.ok() && name->size() > text.size()) std::abort();
  return 0;
}
