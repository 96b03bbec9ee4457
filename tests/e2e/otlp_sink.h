// A loopback OTLP/HTTP server for tests and benchmarks: it takes whatever
// an exporter posts, undoes gzip/zstd with zlib and libzstd, and keeps the
// bodies (or only counts them) so a test can decode them with libprotobuf.
// The answer to each request comes from a responder, 200 by default.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpserver/server.h"

namespace quarnel::e2e {

struct SinkRequest {
  std::string path{};
  std::string content_type{};
  std::string content_encoding{};
  std::string body{};  // decompressed
};

struct SinkReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// "gzip" or "zstd" are undone; anything else is returned unchanged. A body
// that does not decompress gives an empty result and false.
bool Decompress(const std::string& encoding, const std::string& in, std::string& out);

class OTLPSink {
 public:
  using Responder = std::function<SinkReply(const SinkRequest&)>;

  struct Options {
    Responder responder{};
    // false: bodies are read and dropped, only counted (benchmarks).
    bool keep = true;
    // false: the responder still sees each body, but none is held.
    bool retain = true;
    int workers = 4;
  };

  explicit OTLPSink(Options opts);
  OTLPSink() : OTLPSink(Options{}) {}
  ~OTLPSink();
  OTLPSink(const OTLPSink&) = delete;
  OTLPSink& operator=(const OTLPSink&) = delete;

  // "http://127.0.0.1:<port>"; empty when the server could not start.
  const std::string& Base() const { return base_; }
  // The requests answered with 2xx, in arrival order (empty unless keep).
  std::vector<SinkRequest> Accepted() const;
  // Every request, whatever its answer.
  uint64_t Requests() const { return requests_.load(); }
  uint64_t BytesReceived() const { return bytes_.load(); }

 private:
  void Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);

  Options opts_;
  std::unique_ptr<httpserver::Server> server_;
  std::string base_;
  mutable std::mutex mu_;
  std::vector<SinkRequest> accepted_;
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> bytes_{0};
};

}  // namespace quarnel::e2e
