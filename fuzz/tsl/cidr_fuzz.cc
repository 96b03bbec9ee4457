// Arbitrary text as an address and as a network; a network that parses
// contains its own base address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsl/tslfuncs/internal/cidr/cidr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quarnel::tsl::cidr;
  std::optional<Address> a = ParseAddress(text);
  if (a && a->size != 4 && a->size != 16) std::abort();
  std::optional<Network> n = ParseNetwork(text);
  if (n && !Contains(*n, n->base)) std::abort();
  if (n && a) (void)Contains(*n, *a);
  return 0;
}
