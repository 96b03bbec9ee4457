// The HTTP/1.1 request path (parsing, body streaming with its limits,
// responses) over bytes held in memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/httpserver/fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quarnel::httpserver::ServeBytesHTTP1(in, quarnel::httpserver::FuzzOptions());
  return 0;
}
