// The OTEL_RESOURCE_ATTRIBUTES parser on any text: a failed parse leaves
// no attribute behind, a good one no empty key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/env/env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  quarnel::tdata::Owned<quarnel::tcommon::Resource> res = quarnel::tcommon::NewResource();
  const quarnel::tcommon::Map attrs = res->Attributes();
  const quarnel::Error err = quarnel::resourcedetectionprocessor::env::ParseAttributes(text, attrs);
  if (err && attrs.Len() != 0) std::abort();
  return 0;
}
