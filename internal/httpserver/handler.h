// The request and response types that HTTP handlers see, whatever the
// protocol (HTTP/1.1 or HTTP/2) and whatever the transport (TCP, TLS, Unix
// sockets). extension/nettypes.h forward-declares nethttp::Handler for the
// middleware contracts; this header defines it.
//
//   class Echo : public nethttp::Handler {
//     void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) override {
//       std::vector<uint8_t> body;
//       if (Error err = ReadAll(*r.body, body)) return nethttp::PlainError(w, err.Message(), 400);
//       w.Headers().Set("Content-Type", "application/octet-stream");
//       w.WriteHeader(200);
//       (void)w.Write(body);   // fails only once the peer has gone
//     }
//   };
//
// A handler runs on a worker thread of the server and may block (reading
// the body, writing the response, calling a pipeline). The request body
// streams: Read blocks until the peer has sent more, and the peer is held
// back (TCP or HTTP/2 flow control) while the handler does not read. The
// response streams too: Write blocks while more than the server's response
// window is waiting to be sent. HTTP/2 carries both at once; on HTTP/1.1 a
// handler should read the body before writing more than the response window,
// as from then on body reads fail (httpserver::kBodyAfterResponse).
//
// gRPC over HTTP/2 uses the same types: request headers (pseudo-headers
// removed; ":authority" is `host`, ":path" is `target`), the body as a
// Reader, response headers set before the first Write, body writes, and
// trailers (Trailers(), filled before the handler returns; sent as an
// HTTP/2 trailer block after the last data frame, ignored over HTTP/1.1).
// `ctx` of the request is cancelled when the peer resets the stream or the
// connection closes, and when the server shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"

namespace quarnel::nethttp {

// Header fields in arrival order; names compare without regard to case.
class HeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  // Every value of name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field of name (any case) by one field with this exact name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& Fields() const { return fields_; }
  // Moves the fields out, leaving this empty.
  std::vector<Field> TakeFields() { return std::exchange(fields_, {}); }
  // Room for n fields in all, so that adding them allocates once.
  void Reserve(size_t n) { fields_.reserve(n); }
  bool empty() const { return fields_.empty(); }
  // Each name (as first written) with all its values.
  std::map<std::string, std::vector<std::string>> ToMap() const;

 private:
  std::vector<Field> fields_;
};

struct ServerRequest {
  std::string method;       // upper case as sent ("GET", "POST" ...)
  std::string target;       // path and query as sent ("/v1/logs?x=1")
  std::string path;         // target up to "?"
  std::string raw_query;    // target after "?", without it
  std::string proto;        // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0"
  std::string host;         // "Host" (HTTP/1.1) or ":authority" (HTTP/2)
  std::string remote_addr;  // "ip:port", "[ipv6]:port", or the Unix socket's path ("" when unnamed)
  bool tls = false;
  HeaderFields header;
  int64_t content_length = -1;       // -1: not known
  std::unique_ptr<ReadCloser> body;  // never null; empty when the request has none
  Context ctx = Context::Background();

  // The values of one query parameter, decoded, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers of the response; changes after WriteHeader (or the first Write)
  // are not sent.
  virtual HeaderFields& Headers() = 0;
  // Sends the status line and headers; later calls do nothing. Without a
  // call, the first Write or the end of the handler sends 200.
  virtual void WriteHeader(int status) = 0;
  // Queues body bytes; blocks while the response window is full. Fails once
  // the peer has gone or the server has closed the connection.
  virtual Error Write(std::span<const uint8_t> data) = 0;
  Error Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Queues a then b as one write (a length prefix and what it announces).
  virtual Error WriteJoined(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (Error err = Write(a)) return err;
    return Write(b);
  }
  // Trailer fields, sent after the body (HTTP/2 only).
  virtual HeaderFields& Trailers() = 0;
  // The status sent, or 0 before WriteHeader.
  virtual int Status() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void ServeHTTP(ResponseWriter& w, ServerRequest& r) = 0;
  // True for a handler that never waits: it answers from memory, never
  // calls out, and writes a small response. The server may then run it on
  // the connection's own thread, once the whole request body is in.
  virtual bool NeverBlocks() const { return false; }
};

using HandlerPtr = std::shared_ptr<Handler>;
using HandlerFunc = std::function<void(ResponseWriter&, ServerRequest&)>;

// A handler calling fn.
HandlerPtr MakeHandler(HandlerFunc fn);
// A handler calling fn that declares it never blocks (see Handler::NeverBlocks).
HandlerPtr MakeNonBlockingHandler(HandlerFunc fn);

// The plain error reply: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", no "Content-Length",
// and the message followed by a newline.
void PlainError(ResponseWriter& w, std::string_view message, int status);

}  // namespace quarnel::nethttp
