// What the gRPC layer needs from one HTTP/2 stream, and an in-memory stream
// for tests.
//
// An HTTP/2 server hands each request stream to Server::Serve through an
// adapter implementing Stream. The layer calls, in this order: the request
// accessors; then either SendHeaders(h, /*end_stream=*/true) once (a
// "trailers-only" answer), or SendHeaders(h, false), any number of
// SendData, and SendTrailers once. It never calls a send operation after
// the stream ended or after one failed.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/io.h"
#include "internal/grpc/metadata.h"

namespace quarnel::grpc {

class Stream {
 public:
  virtual ~Stream() = default;
  // The request's header fields in arrival order, pseudo-headers included
  // (":method", ":path", ":authority" ...), names in lower case.
  virtual const HeaderList& RequestHeaders() const = 0;
  // The request's header fields for the layer to keep; a stream that owns
  // them moves them out (RequestHeaders() is then empty).
  virtual HeaderList TakeRequestHeaders() { return RequestHeaders(); }
  // The request body (the DATA frames' payloads): 0 at the end of the
  // stream, an error when the peer reset it or the connection failed.
  // Reads block until data, the end or an error; a context ending must make
  // them return an error.
  virtual Reader& RequestBody() = 0;
  // The response headers (":status" first); end_stream ends the stream.
  virtual Error SendHeaders(const HeaderList& headers, bool end_stream) = 0;
  // One chunk of the response body; the transport may split it into frames.
  virtual Error SendData(std::span<const uint8_t> data) = 0;
  // prefix then data as one chunk (a message and its frame prefix); a
  // stream that can send both without joining them first overrides this.
  virtual Error SendPrefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> data) {
    std::vector<uint8_t> joined;
    joined.reserve(prefix.size() + data.size());
    joined.insert(joined.end(), prefix.begin(), prefix.end());
    joined.insert(joined.end(), data.begin(), data.end());
    return SendData(joined);
  }
  // The trailers; they end the stream.
  virtual Error SendTrailers(const HeaderList& trailers) = 0;
  // A context that ends when the peer resets the stream or the connection
  // goes away; the layer derives the call's context (deadline, values) from
  // it.
  virtual Context StreamContext() const = 0;
  // The peer's address.
  virtual Peer RemotePeer() const = 0;
};

// A stream over an in-memory request; it records what was sent.
class MemoryStream final : public Stream {
 public:
  MemoryStream(HeaderList request_headers, std::vector<uint8_t> body, Context ctx = Context::Background(),
               Peer peer = {.network = "tcp", .address = "127.0.0.1:40000"});

  const HeaderList& RequestHeaders() const override { return request_headers_; }
  HeaderList TakeRequestHeaders() override { return std::exchange(request_headers_, {}); }
  Reader& RequestBody() override { return body_; }
  Error SendHeaders(const HeaderList& headers, bool end_stream) override;
  Error SendData(std::span<const uint8_t> data) override;
  Error SendTrailers(const HeaderList& trailers) override;
  Context StreamContext() const override { return ctx_; }
  Peer RemotePeer() const override { return peer_; }

  // What was sent. A trailers-only answer leaves Trailers() empty and
  // EndedWithHeaders() true.
  const HeaderList& Headers() const { return headers_; }
  const std::vector<uint8_t>& data() const { return data_; }
  const HeaderList& Trailers() const { return trailers_; }
  bool EndedWithHeaders() const { return ended_with_headers_; }
  bool Ended() const { return ended_; }
  // The value of a response header, else of a trailer, else "".
  std::string Find(std::string_view name) const;

 private:
  void CheckOpen() const;

  HeaderList request_headers_;
  BytesReader body_;
  Context ctx_;
  Peer peer_;
  HeaderList headers_;
  std::vector<uint8_t> data_;
  HeaderList trailers_;
  bool headers_sent_ = false;
  bool ended_with_headers_ = false;
  bool ended_ = false;
};

}  // namespace quarnel::grpc
