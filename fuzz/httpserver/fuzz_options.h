// The server settings both HTTP fuzz targets serve their input with: small
// limits and windows, so that short inputs reach the refusals and the
// flow-control waits; the handler echoes the body and sets a trailer. It
// answers from memory and says so, so that requests whose body fits the
// window run on the connection's thread and the others on the worker.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/httpserver/server.h"

namespace quarnel::httpserver {

inline const Options& FuzzOptions() {
  static const Options kOpts{
      .handler = nethttp::MakeNonBlockingHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
        std::vector<uint8_t> body;
        Error err = ReadAll(*r.body, body, 1 << 16);
        w.Headers().Set("X-Path", r.path);
        (void)r.QueryValues("q");
        if (err) return nethttp::PlainError(w, err.Message(), 413);
        w.Trailers().Set("grpc-status", "0");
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

}  // namespace quarnel::httpserver
