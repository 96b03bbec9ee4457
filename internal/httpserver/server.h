// The HTTP server core: HTTP/1.1 and HTTP/2 on one listener.
//
//   auto srv = httpserver::Server::New({.handler = h, .io_threads = 2, .workers = 16});
//   Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
//   if (Error err = srv->Serve(std::move(*l))) ...   // returns at once; serves in the background
//   ...
//   srv->Shutdown();                                  // stops accepting, closes connections, joins
//
// Protocols: over TLS, ALPN picks "h2" or "http/1.1" (no ALPN: HTTP/1.1);
// in clear text, a connection that opens with the HTTP/2 connection preface
// is HTTP/2 (prior knowledge, as gRPC clients do), anything else HTTP/1.1.
//
// Threads: `io_threads` threads run every socket; handlers run on a pool of
// `workers` threads, so a handler that blocks never stalls a socket, and at
// most `workers` requests are handled at once per server (the others wait,
// holding only their headers and at most one body window). A request goes
// to a worker once its body is in, or a window of it (HTTP/2: half the
// stream's window), or it failed: a client that never finishes a short body
// holds no worker, and one that stops in the middle of a long one holds it
// for `body_idle_timeout` at most.
//
// Memory bounds per connection: request headers up to `max_header_bytes`
// (HTTP/1.1: answered 431; HTTP/2: the stream is reset), at most
// `max_streams_per_connection` concurrent HTTP/2 streams (advertised and
// enforced), at most `body_window` bytes of request body received ahead of
// the handler per request (TCP back-pressure on HTTP/1.1, stream flow
// control on HTTP/2), and at most `response_window` bytes of response
// queued per request. A body longer than `max_body_bytes` (above 0) fails
// the handler's read with "request body too large" and the connection is
// not reused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/httpserver/handler.h"

namespace quarnel::httpserver {

// The text of the error a body read returns past `max_body_bytes`.
inline constexpr std::string_view kBodyTooLarge = "request body too large";
// The text of the error a body read returns on HTTP/1.1 once the handler
// has written more than `response_window` before reading the body to its
// end: the connection then sends the response and stops reading the body.
inline constexpr std::string_view kBodyAfterResponse = "request body unavailable once the response is under way";

// A listening socket, optionally with the TLS context every accepted
// connection is served with.
class Listener {
 public:
  Listener() = default;
  // Takes ownership of a listening socket.
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  // A TCP listener on "host:port" ("[v6]:port", ":port" for every address;
  // port 0: any free port). The lookup of a host name ends with ctx.
  static Result<Listener> Tcp(const Context& ctx, std::string_view endpoint);
  // The same with no end to the lookup, for a numeric host (a test's
  // "127.0.0.1:0").
  static Result<Listener> Tcp(std::string_view endpoint) { return Tcp(Context::Background(), endpoint); }

  // Serve TLS with ctx (referenced while the listener or a connection lives).
  // owner is kept alive as long as the listener and its server.
  void SetTLS(SSL_CTX* ctx, std::shared_ptr<void> owner);
  SSL_CTX* TLSContext() const { return tls_; }
  int fd() const { return fd_; }
  int Release();
  // The bound address ("127.0.0.1:43210"), the port alone, for tests.
  std::string Addr() const;
  int Port() const;

 private:
  friend class Server;
  int fd_ = -1;
  SSL_CTX* tls_ = nullptr;
  std::shared_ptr<void> tls_owner_;
};

// Sets the server side ALPN of ctx to "h2" then "http/1.1", replacing any
// earlier choice.
void SetServerALPN(SSL_CTX* ctx);

// HTTP/2 connection lifetime and liveness; a zero duration turns its rule
// off.
struct HTTP2Keepalive {
  using Duration = std::chrono::milliseconds;
  Duration max_idle{0};       // GOAWAY once the connection had no stream this long
  Duration max_age{0};        // GOAWAY at this age; running streams go on
  Duration max_age_grace{0};  // after that GOAWAY, close this long later (0: when the streams end)
  Duration ping_time{0};      // PING after this long without a frame from the peer
  Duration ping_timeout{0};   // then close unless the ACK came within this
  // Peer PINGs closer together than this (2 hours on a connection without
  // streams unless permitted) are strikes; after the server sent headers or
  // data the count restarts; a third strike ends the connection with GOAWAY
  // ENHANCE_YOUR_CALM "too_many_pings". 0: any PING is fine.
  Duration min_ping_interval{0};
  bool permit_ping_without_stream = false;
};

struct Options {
  nethttp::HandlerPtr handler{};
  int io_threads = 2;
  int workers = 16;  // requests handled at once
  size_t max_header_bytes = 1 << 20;
  int64_t max_body_bytes = 0;  // 0: no limit at this layer
  uint32_t max_streams_per_connection = 100;
  uint32_t body_window = 64 * 1024;
  size_t response_window = 256 * 1024;
  std::chrono::milliseconds read_header_timeout{0};  // 0: none
  std::chrono::milliseconds read_timeout{0};         // the whole request; 0: none
  std::chrono::milliseconds write_timeout{0};        // each response write; 0: none
  std::chrono::milliseconds idle_timeout{0};         // between requests; 0: read_timeout, then none
  // How long a request body may go without a byte while the server waits
  // for the peer (not for a handler slow to read): the handler's read then
  // fails and the connection (HTTP/2: the stream) ends, so a peer that stops
  // sending cannot hold a worker. 0: no limit.
  std::chrono::milliseconds body_idle_timeout{std::chrono::seconds(30)};
  bool keep_alives = true;
  // Connections open at once; beyond it a connection is accepted only once
  // an earlier one closed (it waits in the listener's queue). 0 or below:
  // no limit.
  int64_t max_connections = 0;
  HTTP2Keepalive h2_keepalive{};
  // The core's own failures (TLS handshakes, protocol errors), one line each.
  std::function<void(std::string_view)> error_log{};
};

class Server {
 public:
  static std::unique_ptr<Server> New(Options opts);
  ~Server();
  // Starts serving l in the background. Fails when already serving.
  Error Serve(Listener l);
  // Stops accepting, cancels requests in progress (their context, their
  // reads and writes), closes every connection and joins every thread.
  // Safe at any time and more than once.
  void Shutdown();
  // Stops accepting (the listener closes; a connection accepted as it
  // closes is closed at once, unserved). HTTP/2 connections get a GOAWAY:
  // no new streams (those the peer opened before it read the GOAWAY are
  // still taken); each closes once its running streams ended and their
  // answers went out. A connection that holds no request yet (in its TLS
  // handshake, or before its first bytes told the protocol) is closed; an
  // HTTP/1.1 connection waiting for its next request too, and one with a
  // request in progress once its answer, with "Connection: close", went
  // out. Returns at once.
  void Drain();
  // Connections and handler calls in progress, for tests.
  size_t ActiveConnections() const;
  size_t ActiveRequests() const;
  // Requests whose handler was called and whose answer has not gone out
  // yet (nor their stream or connection ended): what a stop waits for
  // once it drained, unlike a connection still reading a request's body.
  size_t AnswersPending() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// In-memory feeding of the protocol layers, for fuzzing: runs the HTTP/1.1
// or the HTTP/2 server path over bytes (no socket, no threads; the handler
// runs inline) and returns what the server wrote back.
std::string ServeBytesHTTP1(std::string_view input, const Options& opts);
std::string ServeBytesHTTP2(std::string_view input, const Options& opts);

}  // namespace quarnel::httpserver
