// The HTTP/1.1 request path (parsing, body streaming with its limits,
// responses) over bytes held in memory.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/httpserver/server.h"

namespace quarnel::httpserver {
namespace {

const Options& FuzzOptions() {
  static const Options kOpts{
      .handler = nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
        std::vector<uint8_t> body;
        Error err = ReadAll(*r.body, body, 1 << 16);
        w.Headers().Set("X-Path", r.path);
        (void)r.QueryValues("q");
        if (err) return nethttp::PlainError(w, err.Message(), 413);
        (void)w.Write(body);
      }),
      .workers = 1,
      .max_header_bytes = 4096,
      .max_body_bytes = 2048,
      .max_streams_per_connection = 8,
      .body_window = 256,
      .response_window = 512,
  };
  return kOpts;
}

}  // namespace
}  // namespace quarnel::httpserver

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quarnel::httpserver::ServeBytesHTTP1(in, quarnel::httpserver::FuzzOptions());
  return 0;
}
