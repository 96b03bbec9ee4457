// The decoders of the cloud metadata services' answers on any bytes: the
// first byte picks the decoder, the rest is the answer. A decoder either
// fails or yields a record, never crashes, and keeps nothing it was not
// given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/metadataproviders/azure/metadata.h"

namespace {

namespace mp = quarnel::metadataproviders;

void Azure(std::string_view text) {
  auto md = mp::azure::DecodeComputeMetadata(text);
  if (!md.ok() || !md->has_value()) return;
  const mp::azure::ComputeMetadata& m = **md;
  if (m.tags_list.size() > text.size() || m.location.size() > text.size() || m.name.size() > text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 1) {
    default: Azure(text);
  }
  return 0;
}
