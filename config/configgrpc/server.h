// The settings of a gRPC server, and the server they build.
//
//   configgrpc::ServerConfig cfg = configgrpc::NewDefaultServerConfig();   // decoded over these defaults
//   cfg.net_addr.endpoint = "localhost:4317";
//   Result<std::unique_ptr<grpc::Server>> srv = cfg.ToServer(ctx, host->GetExtensions(), set.telemetry);
//   (*srv)->RegisterService(...);   // then listen (cfg.net_addr.Listen) and hand streams to HandleStream
#pragma once

#include <memory>
#include <vector>

#include "cfgmap/codec.h"
#include "cfgmap/duration.h"
#include "component/component.h"
#include "config/configauth/configauth.h"
#include "config/configmiddleware/configmiddleware.h"
#include "config/confignet/confignet.h"
#include "config/configoptional/optional.h"
#include "config/configtls/configtls.h"
#include "extension/references.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/server.h"

namespace quarnel::configgrpc {

// Zero durations leave the server's defaults (see grpc::KeepaliveParams).
struct KeepaliveServerParameters {
  cfgmap::Duration max_connection_idle{};
  cfgmap::Duration max_connection_age{};
  cfgmap::Duration max_connection_age_grace{};
  cfgmap::Duration time{};
  cfgmap::Duration timeout{};

  static cfgmap::FieldList<KeepaliveServerParameters> Fields() {
    using K = KeepaliveServerParameters;
    return {cfgmap::Field("max_connection_idle", &K::max_connection_idle)
                .Doc("Close a connection that has had no active call for this long."),
            cfgmap::Field("max_connection_age", &K::max_connection_age).Doc("Close a connection once it is this old."),
            cfgmap::Field("max_connection_age_grace", &K::max_connection_age_grace)
                .Doc("Time a connection closed for its age gets to finish its calls."),
            cfgmap::Field("time", &K::time).Doc("Ping the client after this long without activity."),
            cfgmap::Field("timeout", &K::timeout)
                .Doc("Close the connection when a ping is not answered within this time.")};
  }
};

struct KeepaliveEnforcementPolicy {
  cfgmap::Duration min_time{};
  bool permit_without_stream = false;

  static cfgmap::FieldList<KeepaliveEnforcementPolicy> Fields() {
    return {cfgmap::Field("min_time", &KeepaliveEnforcementPolicy::min_time)
                .Doc("Shortest time between pings a client may send; faster clients are disconnected."),
            cfgmap::Field("permit_without_stream", &KeepaliveEnforcementPolicy::permit_without_stream)
                .Doc("Allow client pings while no call is open.")};
  }
};

struct KeepaliveServerConfig {
  configoptional::Optional<KeepaliveEnforcementPolicy> enforcement_policy;
  configoptional::Optional<KeepaliveServerParameters> server_parameters;

  static cfgmap::FieldList<KeepaliveServerConfig> Fields() {
    return {cfgmap::Field("enforcement_policy", &KeepaliveServerConfig::enforcement_policy)
                .Doc("What the server accepts of client keepalive pings."),
            cfgmap::Field("server_parameters", &KeepaliveServerConfig::server_parameters)
                .Doc("Keepalive settings the server applies to its connections.")};
  }
};

// An extra option for ToServer: one option of the gRPC server, carried
// unchanged. A null option is skipped.
class ToServerOption {
 public:
  const std::shared_ptr<netgrpc::ServerOption>& Option() const { return option_; }

 private:
  friend ToServerOption WithGrpcServerOption(std::shared_ptr<netgrpc::ServerOption> opt);
  explicit ToServerOption(std::shared_ptr<netgrpc::ServerOption> opt) : option_(std::move(opt)) {}
  std::shared_ptr<netgrpc::ServerOption> option_;
};

ToServerOption WithGrpcServerOption(std::shared_ptr<netgrpc::ServerOption> opt);

// The largest max_recv_msg_size_mib whose byte count fits a signed 64-bit
// integer.
inline constexpr int64_t kMaxRecvMsgSizeMiB = 8796093022207;

struct ServerConfig {
  confignet::AddrConfig net_addr;  // endpoint, transport, dialer
  configoptional::Optional<configauth::Config> auth;
  bool include_metadata = false;
  configoptional::Optional<KeepaliveServerConfig> keepalive;
  uint32_t max_concurrent_streams = 0;
  int64_t max_recv_msg_size_mib = 0;
  std::vector<configmiddleware::Config> middlewares;
  int64_t read_buffer_size = 0;
  configoptional::Optional<configtls::ServerConfig> tls;
  int64_t write_buffer_size = 0;

  static cfgmap::FieldList<ServerConfig> Fields() {
    return {cfgmap::Field(",squash", &ServerConfig::net_addr, "NetAddr"),
            cfgmap::Field("auth", &ServerConfig::auth)
                .Doc("Authentication of incoming calls by an authenticator extension."),
            cfgmap::Field("include_metadata", &ServerConfig::include_metadata)
                .Doc("Pass the request's headers on as client metadata (for batching by metadata keys)."),
            cfgmap::Field("keepalive", &ServerConfig::keepalive).Doc("Keepalive settings of the server's connections."),
            cfgmap::Field("max_concurrent_streams", &ServerConfig::max_concurrent_streams)
                .Doc("Most calls open at once on one connection; 0 is no limit."),
            cfgmap::Field("max_recv_msg_size_mib", &ServerConfig::max_recv_msg_size_mib)
                .Doc("Largest message accepted, in MiB; 0 takes 4 MiB."),
            cfgmap::Field("middlewares", &ServerConfig::middlewares)
                .Doc("Middleware extensions every call goes through, in order."),
            cfgmap::Field("read_buffer_size", &ServerConfig::read_buffer_size)
                .Doc("Size of each connection's read buffer, in bytes."),
            cfgmap::Field("tls", &ServerConfig::tls).Doc("TLS of the listener; absent, the server speaks plain text."),
            cfgmap::Field("write_buffer_size", &ServerConfig::write_buffer_size)
                .Doc("Size of each connection's write buffer, in bytes.")};
  }

  // A TCP `endpoint`, when given, that a listener cannot bind for its form
  // (confignet::ValidateListenEndpoint) is refused on its own, at its key
  // (an empty one is left to the component);
  // otherwise every check runs and the failures are joined one per line.
  Error Validate() const;
  // `auth::authenticator` names a server authenticator the service runs.
  Error CheckReferences(const cfgmap::ReferenceContext& refs) const;

  // A server not yet serving, with TLS, limits, keepalive, the client
  // information and authentication interceptors, self-instrumentation,
  // middleware options and the extra options, in that order. The message
  // compressors are those of Compressors().
  Result<std::unique_ptr<grpc::Server>> ToServer(const Context& ctx, const component::Extensions& extensions,
                                                 const component::TelemetrySettings& telemetry,
                                                 const std::vector<ToServerOption>& extra = {}) const;
};

KeepaliveServerConfig NewDefaultKeepaliveServerConfig();
ServerConfig NewDefaultServerConfig();

// The context of a call with its client information: the peer's address,
// and with include_metadata the call's metadata (":authority" also under
// "Host" when no "Host" is given).
Context ContextWithClient(const Context& ctx, bool include_metadata);

// A call's stream with a replacement context; every other operation goes to
// the wrapped stream.
class WrappedServerStream final : public grpc::ServerStream {
 public:
  WrappedServerStream(grpc::ServerStream& inner, Context ctx) : inner_(inner), ctx_(std::move(ctx)) {}
  Context GetContext() const override { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  Error SetHeader(const grpc::Metadata& md) override { return inner_.SetHeader(md); }
  Error SendHeader(const grpc::Metadata& md) override { return inner_.SendHeader(md); }
  void SetTrailer(const grpc::Metadata& md) override { inner_.SetTrailer(md); }
  Error SendMsg(std::span<const uint8_t> msg) override { return inner_.SendMsg(msg); }
  Result<bool> RecvMsg(std::vector<uint8_t>& out) override { return inner_.RecvMsg(out); }

 private:
  grpc::ServerStream& inner_;
  Context ctx_;
};

// stream itself with its context replaced when it is a WrappedServerStream,
// else a new wrapper made in storage.
grpc::ServerStream& WrapServerStream(const Context& ctx, grpc::ServerStream& stream,
                                     std::optional<WrappedServerStream>& storage);

// The interceptors ToServer installs, exposed for servers built otherwise.
grpc::UnaryServerInterceptor ClientInfoUnaryInterceptor(bool include_metadata);
grpc::StreamServerInterceptor ClientInfoStreamInterceptor(bool include_metadata);
grpc::UnaryServerInterceptor AuthUnaryInterceptor(std::shared_ptr<extensionauth::Server> authenticator);
grpc::StreamServerInterceptor AuthStreamInterceptor(std::shared_ptr<extensionauth::Server> authenticator);

}  // namespace quarnel::configgrpc
