// Decode over arbitrary input: the first byte picks a base64 variant or a
// character set, the rest is decoded. Base64 output is checked against a
// second encoding of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsl/tslfuncs/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::tsl::tslfuncs::encodingfuncs;
  if (size == 0) return 0;
  static constexpr std::string_view kNames[] = {"base64", "base64-raw", "base64-url", "base64-raw-url",
                                                "latin1", "utf-16",     "utf-8",      "shift_jis"};
  const std::string_view name = kNames[data[0] % 8];
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  Result<Decoder> d = Decoder::ByName(name);
  if (!d.ok()) return 0;
  Result<tsl::Val> r = d->Decode(in);
  if (!r.ok() || data[0] % 8 >= 4) return 0;
  // Decoded base64 encodes back to the input without its line breaks
  // (bits past the last byte aside): decoding that gives the same bytes.
  const Base64Variant v = *Base64VariantByName(name);
  Result<std::string> again = Base64Decode(v, Base64Encode(v, r->AsStr()));
  if (!again.ok() || *again != r->AsStr()) std::abort();
  return 0;
}
