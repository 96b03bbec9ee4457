// The gRPC layer on the HTTP server core: one Stream per HTTP/2 request.
// The stream takes over the request's method, target, host and header
// fields (moved, not copied): a handler that makes one reads them from the
// stream from then on.
//
//   auto handler = grpc::NewHTTPHandler(server, "tcp");   // what Server::Serve installs
//   // or, by hand, inside any nethttp::Handler:
//   grpc::HTTPStream s(w, r, "tcp");
//   server.HandleStream(s);
//
// The request's context is the core's: it ends when the client resets the
// stream or the connection goes; the body reads then fail. A trailers-only
// answer (SendHeaders with end_stream) goes out as a header block with the
// transport headers, then the status and metadata as trailers: the core
// sends headers and trailers as two HTTP/2 header blocks, which every gRPC
// client reads as a call without messages.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "internal/grpc/stream.h"
#include "internal/httpserver/handler.h"

namespace quarnel::grpc {

class Server;

class HTTPStream final : public Stream {
 public:
  // network: "tcp" or "unix", as the listener serves.
  HTTPStream(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, std::string network);

  const HeaderList& RequestHeaders() const override { return headers_; }
  HeaderList TakeRequestHeaders() override { return std::exchange(headers_, {}); }
  Reader& RequestBody() override { return *r_.body; }
  Error SendHeaders(const HeaderList& headers, bool end_stream) override;
  Error SendData(std::span<const uint8_t> data) override;
  Error SendPrefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> data) override;
  Error SendTrailers(const HeaderList& trailers) override;
  Context StreamContext() const override { return r_.ctx; }
  Peer RemotePeer() const override { return {.network = network_, .address = r_.remote_addr}; }

 private:
  nethttp::ResponseWriter& w_;
  nethttp::ServerRequest& r_;
  std::string network_;
  HeaderList headers_;
};

// Serves every HTTP/2 request with srv (which must outlive the handler). A
// request over HTTP/1.x is answered 505: gRPC needs HTTP/2 trailers.
nethttp::HandlerPtr NewHTTPHandler(const Server& srv, std::string network);

}  // namespace quarnel::grpc
