/*
 * Turns a ServerConfig into a gRPC server that is ready for services to be registered. ToServer
 * collects the settings as a list of options and applies them in order to one ServerOptions at the
 * end, so a later option sees, and can override, what earlier ones set. The interceptors hand
 * information on through the call's Context: the client's address and metadata go in first, then
 * the authenticator's context replaces it. For streams, that context travels in a
 * WrappedServerStream. TelemetryStats brackets a call with BeginCall and EndCall, which share the
 * span through the context.
 */
#include "config/configgrpc/server.h"

#include <fmt/format.h>

#include "client/client.h"
#include "component/telemetry/propagation.h"
#include "config/configgrpc/compressor.h"
#include "internal/grpc/status.h"

namespace quarnel::configgrpc {

namespace {

// A call's incoming metadata as a propagator's carrier: keys are looked up
// in lower case, as the metadata holds them; nothing is written.
class MetadataCarrier final : public telemetry::TextMapCarrier {
 public:
  // The metadata is borrowed and must outlive the carrier. Null is allowed and reads as empty.
  explicit MetadataCarrier(const grpc::Metadata* md) : md_(md) {}
  std::optional<std::string> Get(std::string_view key) const override {
    const std::vector<std::string>* v = Find(key);
    if (v == nullptr || v->empty()) return std::nullopt;
    return v->front();
  }
  std::vector<std::string> Values(std::string_view key) const override {
    const std::vector<std::string>* v = Find(key);
    return v == nullptr ? std::vector<std::string>{} : *v;
  }
  void Set(std::string_view, std::string_view) override {}

 private:
  const std::vector<std::string>* Find(std::string_view key) const {
    if (md_ == nullptr) return nullptr;
    std::string lower(key);
    // Folds ASCII letters only, independent of the locale: "Traceparent" is looked up as
    // "traceparent".
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    auto it = md_->find(lower);
    return it == md_->end() ? nullptr : &it->second;
  }
  const grpc::Metadata* md_;
};

// Traces and measures every call with the component's telemetry. The trace
// context a call carries in its metadata, read by the process-wide
// propagator of the time the server is built, is the parent of the call's
// span; the handler runs under that span, or under the incoming context
// when the span does not record.
class TelemetryStats final : public grpc::StatsHandler {
 public:
  // The propagator is fetched once, here, so replacing the process-wide one later does not affect
  // this server. Without a tracer or meter provider the matching member stays null, and that half
  // of the telemetry is skipped.
  explicit TelemetryStats(const component::TelemetrySettings& set) : propagator_(telemetry::GetTextMapPropagator()) {
    if (set.tracer_provider) tracer_ = set.tracer_provider->GetTracer("quarnel/grpc/server");
    if (set.meter_provider) {
      // The meter the default views select as the gRPC instrumentation's.
      if (auto meter = set.meter_provider->GetMeter("quarnel/configgrpc")) {
        duration_ = meter->Float64Histogram("rpc.server.duration",
                                            {.description = "Duration of the calls served.", .unit = "ms"});
      }
    }
  }

  // Opens the call's span and returns the context that EndCall needs to find it again. For
  // "/pkg.Service/Method" the span is named "pkg.Service/Method".
  Context BeginCall(const Context& ctx, const grpc::CallStats& call) override {
    std::string_view name = call.full_method;
    if (name.starts_with('/')) name.remove_prefix(1);
    // With no tracer the context carries no CallSpan, and EndCall then only records the duration.
    if (!tracer_) return ctx;
    const Context parent = propagator_->Extract(ctx, MetadataCarrier(grpc::IncomingMetadata(ctx)));
    telemetry::Span span = tracer_->Start(parent, name);
    if (span.IsRecording()) {
      // Splits at the last slash: "pkg.Service/Method" gives service "pkg.Service" and method
      // "Method". A name without a slash gives an empty service and the whole name as method.
      size_t slash = name.rfind('/');
      std::string service(name.substr(0, slash == std::string_view::npos ? 0 : slash));
      std::string method(slash == std::string_view::npos ? name : name.substr(slash + 1));
      span.SetAttributes({{"rpc.system", std::string("grpc")},
                          {"rpc.service", service},
                          {"rpc.method", method},
                          {"net.sock.peer.addr", call.peer.address}});
    }
    // The span is stored a second time under the private CallSpan type, so that EndCall ends the
    // span started here even if a handler has made another span current.
    return telemetry::ContextWithSpan(parent, span).WithValue(CallSpan{span});
  }

  // Expects a context derived from the one BeginCall returned. The status has to be set on the
  // span before End closes it.
  void EndCall(const Context& ctx, const grpc::CallStats& call, const grpc::Status& status) override {
    if (const auto* cs = ctx.Value<CallSpan>()) {
      telemetry::Span span = cs->span;
      span.SetAttributes({{"rpc.grpc.status_code", static_cast<int64_t>(status.code)}});
      if (!status.ok()) span.SetError(status.message);
      span.End();
    }
    if (duration_ && duration_->Enabled()) {
      // The steady clock keeps the duration right when the wall clock is changed. It is recorded
      // in fractional milliseconds: 1500 microseconds become 1.5.
      std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - call.begin;
      duration_->Record(d.count());
    }
  }

 private:
  struct CallSpan {
    telemetry::Span span;
  };
  std::shared_ptr<const telemetry::TextMapPropagator> propagator_;
  std::shared_ptr<telemetry::Tracer> tracer_;
  std::shared_ptr<telemetry::Histogram<double>> duration_;
};

// Copies the metadata into a plain std::map, so that the receiver can keep or change it without
// touching the call's own.
std::map<std::string, std::vector<std::string>> PlainMetadata(const grpc::Metadata& md) {
  return {md.begin(), md.end()};
}

// An error that carries a gRPC status keeps its code, so an authenticator can answer
// PermissionDenied, for example. Other errors become Unauthenticated with their message.
Error AuthFailure(const Error& err) {
  if (As<grpc::StatusError>(err) != nullptr) return grpc::StatusErrorOf(grpc::StatusFromError(err));
  return grpc::StatusErrorOf(grpc::Code::Unauthenticated, err.Message());
}

}  // namespace

ToServerOption WithGrpcServerOption(std::shared_ptr<netgrpc::ServerOption> opt) {
  return ToServerOption(std::move(opt));
}

KeepaliveServerConfig NewDefaultKeepaliveServerConfig() {
  // Both sections are present but zero. Present, they are visited by ToServer; zero, their
  // durations change nothing, and permit_without_stream is set to false.
  return {.enforcement_policy = configoptional::Optional<KeepaliveEnforcementPolicy>::Some({}),
          .server_parameters = configoptional::Optional<KeepaliveServerParameters>::Some({})};
}

ServerConfig NewDefaultServerConfig() {
  ServerConfig cfg;
  cfg.net_addr.transport = "tcp";
  cfg.keepalive = configoptional::Optional<KeepaliveServerConfig>::Some(NewDefaultKeepaliveServerConfig());
  return cfg;
}

Error ServerConfig::Validate() const {
  // Other transports, such as Unix sockets, have endpoints that are not host and port, so this
  // check does not apply to them.
  if (confignet::IsTCPTransport(net_addr.transport) && !net_addr.endpoint.empty()) {
    if (Error err = confignet::ValidateListenEndpoint(net_addr.endpoint)) return cfgmap::AtField("endpoint", err);
  }
  std::vector<Error> errs;
  // 0 means unset and passes; negative values and those above the maximum are refused. At the
  // maximum, 8796093022207 * 1048576 is still below 2^63, and one more MiB would reach it.
  if (max_recv_msg_size_mib != 0 && (max_recv_msg_size_mib < 1 || max_recv_msg_size_mib > kMaxRecvMsgSizeMiB)) {
    errs.push_back(Errorf("invalid max_recv_msg_size_mib value, must be between 1 and {}: {}", kMaxRecvMsgSizeMiB,
                          max_recv_msg_size_mib));
  }
  if (read_buffer_size < 0) errs.push_back(Error::New("read_buffer_size value must be greater than or equal to 0"));
  if (write_buffer_size < 0) errs.push_back(Error::New("write_buffer_size value must be greater than or equal to 0"));
  return Join(errs, "\n");
}

Error ServerConfig::CheckReferences(const cfgmap::ReferenceContext& refs) const {
  // Without an auth section there is no reference to check.
  const configauth::Config* a = auth.Get();
  if (a == nullptr) return {};
  return extension::CheckReference(refs, "auth::authenticator", a->authenticator,
                                   extension::Offer::ServerAuthenticator);
}

Context ContextWithClient(const Context& ctx, bool include_metadata) {
  // Starts from the client information already in the context, so that fields not set below are
  // kept. The address changes only when the context has a peer.
  client::Info info = client::FromContext(ctx);
  if (const grpc::Peer* peer = grpc::PeerFromContext(ctx)) {
    info.addr = client::Addr{.network = peer->network, .address = peer->address};
  }
  if (include_metadata) {
    if (const grpc::Metadata* md = grpc::IncomingMetadata(ctx)) {
      std::map<std::string, std::vector<std::string>> copy = PlainMetadata(*md);
      // A key counts as given only with at least one non-empty value; a "Host" holding just empty
      // strings is replaced below.
      auto has = [&copy](const std::string& key) {
        auto it = copy.find(key);
        if (it == copy.end()) return false;
        for (const std::string& v : it->second) {
          if (!v.empty()) return true;
        }
        return false;
      };
      // With ":authority" set to "localhost:4317" and no "Host", both keys end up holding
      // "localhost:4317".
      if (!has("Host") && has(":authority")) copy["Host"] = copy[":authority"];
      info.metadata = client::NewMetadata(std::move(copy));
    }
  }
  return client::NewContext(ctx, std::move(info));
}

grpc::ServerStream& WrapServerStream(const Context& ctx, grpc::ServerStream& stream,
                                     std::optional<WrappedServerStream>& storage) {
  // Reusing the wrapper keeps stacked interceptors from nesting one around another: the client
  // information interceptor makes it, and authentication only swaps its context. The swap is also
  // visible to whoever already holds that wrapper. storage stays empty in this case.
  if (auto* w = dynamic_cast<WrappedServerStream*>(&stream)) {
    w->SetContext(ctx);
    return *w;
  }
  // The result refers into storage, so storage must live as long as the returned stream is used.
  return storage.emplace(stream, ctx);
}

grpc::UnaryServerInterceptor ClientInfoUnaryInterceptor(bool include_metadata) {
  return [include_metadata](const Context& ctx, std::span<const uint8_t> req, const grpc::UnaryServerInfo&,
                            const grpc::UnaryHandler& next) {
    return next(ContextWithClient(ctx, include_metadata), req);
  };
}

grpc::StreamServerInterceptor ClientInfoStreamInterceptor(bool include_metadata) {
  return [include_metadata](grpc::ServerStream& s, const grpc::StreamServerInfo&, const grpc::StreamHandler& next) {
    // Lives in this frame until next returns; the handler must not keep the stream beyond that.
    std::optional<WrappedServerStream> storage;
    return next(WrapServerStream(ContextWithClient(s.GetContext(), include_metadata), s, storage));
  };
}

grpc::UnaryServerInterceptor AuthUnaryInterceptor(std::shared_ptr<extensionauth::Server> authenticator) {
  // The captured shared_ptr keeps the authenticator alive as long as the interceptor.
  return [authenticator](const Context& ctx, std::span<const uint8_t> req, const grpc::UnaryServerInfo&,
                         const grpc::UnaryHandler& next) -> Result<std::vector<uint8_t>> {
    const grpc::Metadata* md = grpc::IncomingMetadata(ctx);
    // A context without incoming metadata is refused before the authenticator is asked. Metadata
    // that is present but empty is passed on for it to judge.
    if (md == nullptr) return Error::New("no request metadata found");
    Result<Context> authed = authenticator->Authenticate(ctx, PlainMetadata(*md));
    if (!authed.ok()) return AuthFailure(authed.error());
    // The handler gets the authenticator's context instead of the original, which is how identity
    // data reaches it.
    return next(*authed, req);
  };
}

// The stream counterpart of AuthUnaryInterceptor. Authentication happens once, before the handler
// starts, and not again for each message.
grpc::StreamServerInterceptor AuthStreamInterceptor(std::shared_ptr<extensionauth::Server> authenticator) {
  return
      [authenticator](grpc::ServerStream& s, const grpc::StreamServerInfo&, const grpc::StreamHandler& next) -> Error {
        Context ctx = s.GetContext();
        const grpc::Metadata* md = grpc::IncomingMetadata(ctx);
        if (md == nullptr) return Error::New("no request metadata found");
        Result<Context> authed = authenticator->Authenticate(ctx, PlainMetadata(*md));
        if (!authed.ok()) return AuthFailure(authed.error());
        std::optional<WrappedServerStream> storage;
        return next(WrapServerStream(*authed, s, storage));
      };
}

// The steps that can fail (TLS loading, the authenticator lookup, middleware options) return their
// error before a server is made. The options capture copies of the settings, so they do not depend
// on this config staying alive.
Result<std::unique_ptr<grpc::Server>> ServerConfig::ToServer(const Context& ctx,
                                                             const component::Extensions& extensions,
                                                             const component::TelemetrySettings& telemetry,
                                                             const std::vector<ToServerOption>& extra) const {
  using netgrpc::NewServerOption;
  std::vector<std::shared_ptr<netgrpc::ServerOption>> opts;

  if (const configtls::ServerConfig* t = tls.Get()) {
    Result<std::shared_ptr<configtls::TLSContext>> loaded = t->LoadTLSConfig({.logger = telemetry.logger});
    if (!loaded.ok()) return loaded.error();
    opts.push_back(NewServerOption([c = *loaded](grpc::ServerOptions& o) { o.transport.tls = c; }));
  }
  // The range is tested again so that the multiplication cannot overflow on a config that was not
  // validated; an out-of-range value leaves the server's default. A setting of 4 gives 4194304
  // bytes.
  if (max_recv_msg_size_mib > 0 && max_recv_msg_size_mib <= kMaxRecvMsgSizeMiB) {
    int64_t bytes = max_recv_msg_size_mib * 1024 * 1024;
    opts.push_back(NewServerOption([bytes](grpc::ServerOptions& o) { o.max_recv_msg_size = bytes; }));
  }
  // 0 sets no option and leaves the transport's own value in place; the buffer sizes below do the
  // same for 0 and for negatives.
  if (max_concurrent_streams != 0) {
    opts.push_back(NewServerOption(
        [n = max_concurrent_streams](grpc::ServerOptions& o) { o.transport.max_concurrent_streams = n; }));
  }
  if (read_buffer_size > 0) {
    opts.push_back(
        NewServerOption([n = read_buffer_size](grpc::ServerOptions& o) { o.transport.read_buffer_size = n; }));
  }
  if (write_buffer_size > 0) {
    opts.push_back(
        NewServerOption([n = write_buffer_size](grpc::ServerOptions& o) { o.transport.write_buffer_size = n; }));
  }
  if (const KeepaliveServerConfig* ka = keepalive.Get()) {
    if (const KeepaliveServerParameters* p = ka->server_parameters.Get()) {
      opts.push_back(NewServerOption([p = *p](grpc::ServerOptions& o) {
        // A zero duration keeps the server's default.
        auto set = [](std::chrono::nanoseconds& dst, cfgmap::Duration v) {
          if (v != cfgmap::Duration::zero()) dst = v;
        };
        grpc::KeepaliveParams& k = o.transport.keepalive_params;
        set(k.max_connection_idle, p.max_connection_idle);
        set(k.max_connection_age, p.max_connection_age);
        set(k.max_connection_age_grace, p.max_connection_age_grace);
        set(k.time, p.time);
        set(k.timeout, p.timeout);
      }));
    }
    if (const KeepaliveEnforcementPolicy* ep = ka->enforcement_policy.Get()) {
      opts.push_back(NewServerOption([ep = *ep](grpc::ServerOptions& o) {
        if (ep.min_time != cfgmap::Duration::zero()) o.transport.keepalive_policy.min_time = ep.min_time;
        // Unlike min_time, this is copied even when false, because a bool has no value that could
        // mean unset.
        o.transport.keepalive_policy.permit_without_stream = ep.permit_without_stream;
      }));
    }
  }

  // Client information is listed ahead of authentication, so that the authenticator is given a
  // context that already holds the client's address and metadata. Keep the unary and stream lists
  // in the same order.
  std::vector<grpc::UnaryServerInterceptor> unary{ClientInfoUnaryInterceptor(include_metadata)};
  std::vector<grpc::StreamServerInterceptor> stream{ClientInfoStreamInterceptor(include_metadata)};
  if (const configauth::Config* a = auth.Get()) {
    Result<std::shared_ptr<extensionauth::Server>> authenticator = a->GetServerAuthenticator(ctx, extensions);
    if (!authenticator.ok()) return authenticator.error();
    unary.push_back(AuthUnaryInterceptor(*authenticator));
    stream.push_back(AuthStreamInterceptor(*authenticator));
  }

  // Built here, so the process-wide propagator must be installed before ToServer is called.
  auto stats = std::make_shared<TelemetryStats>(telemetry);
  opts.push_back(NewServerOption([stats](grpc::ServerOptions& o) { o.stats_handlers.push_back(stats); }));
  // Appends rather than assigns, so interceptors already in the options survive. Middleware
  // options are applied later and find these in place.
  opts.push_back(NewServerOption([unary](grpc::ServerOptions& o) {
    o.unary_interceptors.insert(o.unary_interceptors.end(), unary.begin(), unary.end());
  }));
  opts.push_back(NewServerOption([stream](grpc::ServerOptions& o) {
    o.stream_interceptors.insert(o.stream_interceptors.end(), stream.begin(), stream.end());
  }));

  // Middlewares add their options in configured order, and the first one that fails stops the
  // build.
  for (const configmiddleware::Config& mw : middlewares) {
    Result<std::vector<std::shared_ptr<netgrpc::ServerOption>>> got = mw.GetGRPCServerOptions(ctx, extensions);
    if (!got.ok()) return Errorf("failed to get gRPC server options from middleware: {}", got.error());
    opts.insert(opts.end(), got->begin(), got->end());
  }
  for (const ToServerOption& o : extra) {
    if (o.Option()) opts.push_back(o.Option());
  }

  grpc::ServerOptions so;
  // Set before the options run, so that an option may still replace the compressor lookup.
  so.compressors = grpc::LookupIn(Compressors());
  for (const auto& o : opts) {
    // Middleware may supply null options; they are skipped here.
    if (o) o->Apply(so);
  }
  return std::make_unique<grpc::Server>(std::move(so));
}

}  // namespace quarnel::configgrpc
