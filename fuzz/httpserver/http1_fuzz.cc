// The HTTP/1.1 request path (parsing, body streaming with its limits,
// responses) over bytes held in memory; then the input's first line as the
// Transfer-Encoding of a request whose body is a request of its own: framed
// as chunked, that body is no chunk; framed any other way, the request is
// refused. Either way the inner request never runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/httpserver/fuzz_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const quarnel::httpserver::Options& opts = quarnel::httpserver::FuzzOptions();
  (void)quarnel::httpserver::ServeBytesHTTP1(in, opts);

  std::string_view codings = in.substr(0, in.find_first_of("\r\n"));
  std::string request = "POST /outer HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ";
  request.append(codings);
  request += "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  std::string out = quarnel::httpserver::ServeBytesHTTP1(request, opts);
  if (out.find("X-Path: /smuggled") != std::string::npos) std::abort();
  return 0;
}
