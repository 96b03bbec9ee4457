// The HTTP/2 frame path (nghttp2 with the server's callbacks: streams,
// headers, flow-controlled bodies, responses and trailers) over bytes held
// in memory; the input is what a client sends, connection preface first.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/httpserver/fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quarnel::httpserver::ServeBytesHTTP2(in, quarnel::httpserver::FuzzOptions());
  return 0;
}
