// The blob service's List Blobs answers as the Event Hub receiver reads them
// (ownership records and checkpoints), on any bytes: a list that reads has
// a name for every blob, ETags in the quoted form conditions send, and
// metadata names in lower case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "receiver/azureeventhubreceiver/internal/blob.h"

using namespace quarnel::azureeventhubreceiver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  quarnel::Result<BlobPage> page = ParseBlobList(xml);
  if (!page.ok()) return 0;
  for (const BlobItem& b : page->blobs) {
    if (b.name.empty()) std::abort();
    if (!b.etag.empty() && b.etag.front() != '"' && b.etag.rfind("W/", 0) != 0) std::abort();
    for (const auto& [name, value] : b.metadata) {
      for (char c : name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
    }
  }
  return 0;
}
