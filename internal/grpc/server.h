// Our gRPC server over any transport stream: unary and server-streaming
// methods registered by "/package.Service/Method", interceptor chains,
// message limits and compression, deadlines, metadata and status trailers.
//
//   grpc::Server srv({.compressors = grpc::LookupIn(configgrpc::Compressors())});
//   srv.RegisterService({.service_name = "demo.Echo",
//                        .methods = {{"Say", [](const Context& ctx, std::span<const uint8_t> req)
//                                         -> Result<std::vector<uint8_t>> { return {{req.begin(), req.end()}}; }}}});
//   srv.HandleStream(h2_stream);   // once per request stream, on the stream's own task
//
// Serve puts the server on a listener of the HTTP server core (HTTP/2 in
// clear text with prior knowledge, or h2 over TLS by ALPN), which enforces
// what Options().transport carries (streams, buffers, keepalive, TLS):
//
//   std::thread t([&] { (void)srv.Serve(std::move(listener)); });   // blocks until stopped
//   srv.GracefulStop();                                              // or Stop()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/configgrpc/compressor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/framing.h"
#include "internal/grpc/metadata.h"
#include "internal/grpc/status.h"
#include "internal/grpc/stream.h"
#include "internal/httpserver/server.h"

namespace quarnel::configtls {
class TLSContext;
}  // namespace quarnel::configtls

namespace quarnel::grpc {

// The handler side of a call's stream.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual Context GetContext() const = 0;
  // Adds to the response headers (sent with the first message or the end).
  virtual Error SetHeader(const Metadata& md) = 0;
  // Sends the response headers now, with md added.
  virtual Error SendHeader(const Metadata& md) = 0;
  // Adds to the trailers.
  virtual void SetTrailer(const Metadata& md) = 0;
  virtual Error SendMsg(std::span<const uint8_t> msg) = 0;
  // The next request message into out; false at the end of the requests.
  virtual Result<bool> RecvMsg(std::vector<uint8_t>& out) = 0;
};

using UnaryHandler = std::function<Result<std::vector<uint8_t>>(const Context&, std::span<const uint8_t> request)>;
using StreamHandler = std::function<Error(ServerStream&)>;

struct UnaryServerInfo {
  std::string full_method;  // "/package.Service/Method"
};
struct StreamServerInfo {
  std::string full_method;
  bool is_client_stream = false;
  bool is_server_stream = false;
};

// Interceptors wrap every call; the first of a list is the outermost. They
// may change the context, answer without calling next, or wrap the stream.
using UnaryServerInterceptor = std::function<Result<std::vector<uint8_t>>(
    const Context&, std::span<const uint8_t> request, const UnaryServerInfo&, const UnaryHandler& next)>;
using StreamServerInterceptor = std::function<Error(ServerStream&, const StreamServerInfo&, const StreamHandler& next)>;

// Adds to the response headers or trailers of the call that ctx belongs to
// (from a unary handler); fails outside a call.
Error SetHeader(const Context& ctx, const Metadata& md);
Error SetTrailer(const Context& ctx, const Metadata& md);

struct MethodDesc {
  std::string method_name;  // "Check"
  UnaryHandler handler;
};

struct StreamDesc {
  std::string stream_name;  // "Watch"
  StreamHandler handler;
  bool server_streams = true;
  bool client_streams = false;
};

struct ServiceDesc {
  std::string service_name;  // "grpc.health.v1.Health"
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
};

// A server-streaming handler from a function of the single request message.
StreamHandler ServerStreamingHandler(
    std::function<Error(const Context&, std::span<const uint8_t> request, ServerStream& out)> fn);

// The parts of a call that a statistics handler sees.
struct CallStats {
  std::string full_method;
  Peer peer;
  std::chrono::steady_clock::time_point begin{};
  int64_t received_messages = 0;
  int64_t sent_messages = 0;
};

// Observes every call (tracing, metrics). BeginCall may return a context
// carrying its own state; EndCall gets that context.
class StatsHandler {
 public:
  virtual ~StatsHandler() = default;
  virtual Context BeginCall(const Context& ctx, const CallStats& call) = 0;
  virtual void EndCall(const Context& ctx, const CallStats& call, const Status& status) = 0;
};

// Message compressors a call may name; empty: identity only.
struct CompressorLookup {
  std::function<std::shared_ptr<configgrpc::Compressor>(std::string_view name)> get{};
  std::vector<std::string> names{};  // advertised in "grpc-accept-encoding"
};
// The lookup over a registry (configgrpc::Compressors() for the process);
// inline, so that only its callers link the registry.
inline CompressorLookup LookupIn(const configgrpc::CompressorRegistry& registry) {
  return {.get = [&registry](std::string_view name) { return registry.Get(name); }, .names = registry.Names()};
}

struct KeepaliveParams {
  using Duration = std::chrono::nanoseconds;
  static constexpr Duration kInfinity = Duration::max();
  Duration max_connection_idle = kInfinity;
  Duration max_connection_age = kInfinity;
  Duration max_connection_age_grace = kInfinity;
  Duration time = std::chrono::hours(2);
  Duration timeout = std::chrono::seconds(20);
};

struct KeepalivePolicy {
  std::chrono::nanoseconds min_time = std::chrono::minutes(5);
  bool permit_without_stream = false;
};

// What the HTTP/2 transport enforces; the defaults are what clients see when
// the settings leave a value open.
struct TransportOptions {
  uint32_t max_concurrent_streams = UINT32_MAX;
  int64_t read_buffer_size = 32 * 1024;
  int64_t write_buffer_size = 32 * 1024;
  KeepaliveParams keepalive_params{};
  KeepalivePolicy keepalive_policy{};
  std::shared_ptr<configtls::TLSContext> tls{};  // null: plain text
  // The core's threads: sockets, and calls handled at once per listener
  // (0: the core's defaults). A streaming call holds its worker while it
  // runs.
  int io_threads = 0;
  int workers = 64;
};

struct ServerOptions {
  int64_t max_recv_msg_size = kDefaultMaxRecvMsgSize;
  TransportOptions transport{};
  CompressorLookup compressors{};
  std::vector<UnaryServerInterceptor> unary_interceptors{};
  std::vector<StreamServerInterceptor> stream_interceptors{};
  std::vector<std::shared_ptr<StatsHandler>> stats_handlers{};
};

// What Serve returns once the server is stopped.
const Error& ErrServerStopped();

struct ServeState;
std::shared_ptr<ServeState> NewServeState();

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  // Stops serving (Stop).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service; a service name registered twice is a programming error
  // (MisuseError).
  void RegisterService(ServiceDesc desc);
  const ServiceDesc* FindService(std::string_view service_name) const;
  const ServerOptions& Options() const { return opts_; }

  // Serves one call on stream and returns when it has ended. Safe to call
  // concurrently for different streams once the services are registered.
  void HandleStream(Stream& stream) const;

  // Serves l until the server stops, then returns ErrServerStopped(); an
  // error when l cannot be served. The listener gets the TLS context of
  // the options unless it carries one. May be called for several listeners
  // (from several threads); services are registered before.
  Error Serve(httpserver::Listener l);
  // Closes every listener and connection; running calls see their context
  // cancelled. Serve returns.
  void Stop();
  // New calls are refused (Unavailable), the listeners close and the
  // connections get a GOAWAY; returns at once. GracefulStop finishes it.
  void Drain();
  // Drains (unless Drain came first); returns once every running call has
  // ended and the answers went out, then stops. A connection whose call's
  // message is still arriving is waited for until a second after the
  // drain began.
  void GracefulStop();

  // The core's options for serving with handler, from Options().transport.
  httpserver::Options HTTPOptions(nethttp::HandlerPtr handler) const;

 private:
  ServerOptions opts_;
  std::string accept_encoding_;  // "grpc-accept-encoding" of every answer; empty: none
  std::map<std::string, ServiceDesc, std::less<>> services_;
  std::shared_ptr<ServeState> serving_ = NewServeState();
};

}  // namespace quarnel::grpc

namespace quarnel::netgrpc {

// One server option, as middleware extensions and components hand them on
// (forward-declared in extension/nettypes.h): a change to the options of
// the server being built, applied in the order the options are collected.
class ServerOption {
 public:
  virtual ~ServerOption() = default;
  virtual void Apply(grpc::ServerOptions& opts) const = 0;
};

std::shared_ptr<ServerOption> NewServerOption(std::function<void(grpc::ServerOptions&)> apply);

}  // namespace quarnel::netgrpc
