// Any text as an engine API version must normalise or fail with "invalid
// version", never crash; a normalised version normalises to itself and is
// not below itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/docker/config.h"

namespace docker = quarnel::docker;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarnel::Result<std::string> v = docker::NewAPIVersion(text);
  if (!v.ok()) {
    if (!v.error().Message().starts_with("invalid version ")) std::abort();
    return 0;
  }
  quarnel::Result<std::string> again = docker::NewAPIVersion(*v);
  if (!again.ok() || *again != *v) std::abort();
  if (docker::VersionIsValidAndGTE(*v, *v)) std::abort();
  (void)docker::VersionIsValidAndGTE(text, docker::kMinimumAPIVersion);
  (void)docker::IsTCPEndpoint(text);
  return 0;
}
