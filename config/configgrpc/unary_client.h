// A small unary gRPC client on libcurl, for senders that make one call at a
// time (the agent's own OTLP/gRPC exporters): HTTP/2 with prior knowledge in
// plain text, or h2 by ALPN over TLS; one length-prefixed request message,
// gzip-compressed when asked; the status read from the trailers.
//
//   Result<std::unique_ptr<configgrpc::UnaryClient>> c = configgrpc::UnaryClient::New(
//       {.endpoint = "http://localhost:4317", .compression = "gzip", .timeout = std::chrono::seconds(10)});
//   Result<std::vector<uint8_t>> resp = (*c)->Call(ctx, "/pkg.Service/Method", request_bytes);
//   // a failed call is a grpc::StatusError: grpc::StatusFromError(resp.error()).code
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/metadata.h"

namespace quarnel::configgrpc {

struct UnaryClientOptions {
  // "http://host:port" (plain text), "https://host:port" (TLS), or
  // "host:port": plain text when insecure, else TLS. A path is not used.
  std::string endpoint{};
  bool insecure = false;
  // TLS: the roots to trust (the system's when empty) and a client
  // certificate with its key.
  std::string ca_file{};
  std::string cert_file{};
  std::string key_file{};
  // Sent with every call; names in lower case.
  grpc::Metadata metadata{};
  // "" (none) or "gzip".
  std::string compression{};
  // Bounds each call, with the caller's context; zero: only the context.
  std::chrono::milliseconds timeout{0};
};

class UnaryClient {
 public:
  // Fails on an endpoint without host and port ("invalid gRPC endpoint
  // %q"), or a compression other than gzip ("unsupported compression %q").
  static Result<std::unique_ptr<UnaryClient>> New(UnaryClientOptions opts);
  ~UnaryClient();
  UnaryClient(const UnaryClient&) = delete;
  UnaryClient& operator=(const UnaryClient&) = delete;

  // Calls full_method ("/package.Service/Method") with one request message
  // and returns the response message. A failed call is a grpc::StatusError
  // with the server's status and message; no connection, or an answer that
  // is not gRPC, is Unavailable (or the code its HTTP status maps to), a
  // time-out DeadlineExceeded, a cancelled context Canceled. Calls are made
  // one at a time; a TLS connection is kept for the next call, a plain-text
  // call has a connection of its own.
  Result<std::vector<uint8_t>> Call(const Context& ctx, std::string_view full_method,
                                    std::span<const uint8_t> request) const;

  // The base URL calls go to ("http://host:port").
  const std::string& BaseURL() const { return base_url_; }

 private:
  explicit UnaryClient(UnaryClientOptions opts) : opts_(std::move(opts)) {}

  UnaryClientOptions opts_;
  std::string base_url_;
  mutable std::mutex mu_;
  void* share_ = nullptr;  // the libcurl share that keeps the connection
};

}  // namespace quarnel::configgrpc
