/*
 * Serves the aggregated status of the components over HTTP and gRPC. Component events enter
 * through HealthCheckExtension, which holds most of them back until the pipelines are ready and
 * then records them in one aggregator shared by both servers. The HTTP server reads the aggregator
 * for each request and turns the result into JSON and a status code; the gRPC server answers
 * single checks the same way and streams changes from a subscription. Optional health rules decide
 * when an error counts as unhealthy. Shutdown closes the aggregator before it stops the servers.
 */
#include "extension/healthcheckextension/shared.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cmath>
#include <utility>

#include "extension/healthcheckextension/healthcheck.h"

namespace quarnel::healthcheckextension {

using CStatus = componentstatus::Status;
using SysClock = std::chrono::system_clock;

namespace {

void AppendText(std::string& out, std::string_view s) {
  size_t from = out.size();
  AppendJsonString(out, s);
  std::string escaped;
  for (size_t i = from; i < out.size(); ++i) {
    switch (out[i]) {
      case '<': escaped += "\\u003c"; break;
      case '>': escaped += "\\u003e"; break;
      case '&': escaped += "\\u0026"; break;
      default: escaped += out[i];
    }
  }
  out.resize(from);
  out += escaped;
}

// Writes v recursively and stops at the first value JSON cannot express. On an error out keeps the
// part written so far, so callers must discard it.
Error AppendValue(std::string& out, const Plain& v) {
  switch (v.kind()) {
    case Plain::Kind::String: AppendText(out, v.AsString()); return {};
    case Plain::Kind::Bytes: out += '"' + Base64Encode(v.AsBytes().data(), v.AsBytes().size()) + '"'; return {};
    case Plain::Kind::List: {
      out += '[';
      bool first = true;
      for (const Plain& item : v.AsList()) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendValue(out, item)) return err;
      }
      out += ']';
      return {};
    }
    case Plain::Kind::Map: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.AsMap()) {
        if (!first) out += ',';
        first = false;
        AppendText(out, key);
        out += ':';
        if (Error err = AppendValue(out, item)) return err;
      }
      out += '}';
      return {};
    }
    case Plain::Kind::Other: return Errorf("json: unsupported type: {}", v.TypeName());
    default:
      // JSON has no form for NaN or the infinities, so they fail the whole encoding instead of
      // producing text that a parser would reject.
      if (v.IsFloat() && !std::isfinite(v.AsFloat())) {
        return Errorf("json: unsupported value: {}", ToJson(v));
      }
      AppendJson(out, v);
      return {};
  }
}

// Writes one node and then its children, depth first. node.event must not be null, as it is
// dereferenced unchecked. opts is shared by the whole recursion and changed on the way, which is
// why SerializeStatus takes its own copy.
Error AppendStatus(std::string& out, const status::AggregateStatus& node, SerializeOptions& opts) {
  out += '{';
  if (opts.start_time) {
    out += "\"start_time\":\"" + FormatTime(*opts.start_time) + "\",";
    opts.start_time.reset();  // only the outermost object carries it
  }
  const status::Event& ev = *node.event;
  // Without a healthy callback, that is without configured rules, each node reports true, even one
  // with a fatal error.
  bool healthy = !opts.healthy || opts.healthy(ev);
  out += fmt::format("\"healthy\":{},\"status\":\"{}\"", healthy ? "true" : "false",
                     componentstatus::StatusString(ev.Status()));
  if (ev.Err()) {
    out += ",\"error\":";
    AppendText(out, ev.Err().Message());
  }
  out += ",\"status_time\":\"" + FormatTime(ev.Timestamp()) + "\",\"attributes\":";
  tcommon::Map attrs = ev.Attributes();
  if (opts.include_attributes && attrs.Len() > 0) {
    if (Error err = AppendValue(out, Plain(attrs.AsRaw()))) return err;
  } else {
    out += "{}";
  }
  if (!node.component_status_map.empty()) {
    out += ",\"components\":{";
    bool first = true;
    for (const auto& [key, child] : node.component_status_map) {
      if (!first) out += ',';
      first = false;
      AppendText(out, key);
      out += ':';
      if (Error err = AppendStatus(out, child, opts)) return err;
    }
    out += '}';
  }
  out += '}';
  return {};
}

// Sends code and either the body or, if serialization failed, an object with "error_message". The
// failure changes only the body, not the code. Content type and code go out before the text, since
// headers cannot be changed once the body has begun; a failed write can therefore only be logged.
void RespondWithJSON(nethttp::ResponseWriter& w, int code, const Result<std::string>& body, const Logger& logger) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  std::string text;
  if (body.ok()) {
    text = *body;
  } else {
    text = "{\"error_message\":";
    AppendText(text, body.error().Message());
    text += '}';
  }
  if (Error err = w.Write(text)) logger.Warn(err.Message());
}

// Like the three below, this error is built on first use and then shared; C++ makes the
// initialization of a local static thread-safe, so concurrent calls may ask for it.
const Error& ErrNotFound() {
  static const Error e = grpc::StatusErrorOf(grpc::Code::NotFound, "Service not found.");
  return e;
}
const Error& ErrShuttingDown() {
  static const Error e = grpc::StatusErrorOf(grpc::Code::Canceled, "Server shutting down.");
  return e;
}
const Error& ErrSending() {
  static const Error e = grpc::StatusErrorOf(grpc::Code::Canceled, "Error sending; stream terminated.");
  return e;
}
const Error& ErrStreamEnded() {
  static const Error e = grpc::StatusErrorOf(grpc::Code::Canceled, "Stream has ended.");
  return e;
}

std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

Result<std::string> EncodePlainJSON(const Plain& value) {
  std::string out;
  if (Error err = AppendValue(out, value)) return err;
  return out;
}

// The HTTP code before any rules apply: recoverable and permanent errors still count as 200, a
// fatal error is 500, and the remaining states, such as starting or stopped, are 503. ServeStatus
// may replace the result with 500.
int StatusCode(CStatus s) {
  switch (s) {
    case CStatus::StatusOK:
    case CStatus::StatusRecoverableError:
    case CStatus::StatusPermanentError: return 200;
    case CStatus::StatusFatalError: return 500;
    default: return 503;
  }
}

grpc::ServingStatus ServingStatusOf(CStatus s) {
  switch (s) {
    case CStatus::StatusOK:
    case CStatus::StatusRecoverableError:
    case CStatus::StatusPermanentError: return grpc::ServingStatus::Serving;
    default: return grpc::ServingStatus::NotServing;
  }
}

Result<std::string> SerializeStatus(const status::AggregateStatus& node, SerializeOptions opts) {
  std::string out;
  if (Error err = AppendStatus(out, node, opts)) return err;
  return out;
}

// Applies the configured rules to one event at the time now. A recoverable error stays healthy for
// recovery_duration when the rules include it: with 60 s and an event at 12:00:00 it is healthy at
// 12:00:59 and unhealthy from 12:01:00 on. An error kind the rules leave out is healthy, a fatal
// one never is, and states such as starting pass as healthy.
bool IsHealthy(const ComponentHealthConfig& rules, const status::Event& event, SysClock::time_point now) {
  CStatus s = event.Status();
  if (s == CStatus::StatusPermanentError) return !rules.include_permanent_errors;
  if (s == CStatus::StatusRecoverableError && rules.include_recoverable_errors) {
    return now < event.Timestamp() + std::chrono::duration_cast<SysClock::duration>(rules.recovery_duration);
  }
  return s != CStatus::StatusFatalError;
}

// ---------------------------------------------------------------- HTTP side

StatusHTTPServer::StatusHTTPServer(HTTPConfig config, std::optional<ComponentHealthConfig> rules,
                                   component::TelemetrySettings telemetry,
                                   std::shared_ptr<status::Aggregator> aggregator)
    : telemetry_(std::move(telemetry)),
      http_config_(std::move(config)),
      rules_(rules),
      start_time_(SysClock::now()),
      aggregator_(std::move(aggregator)) {
  // A constructor cannot return an Error, so a refused route is kept in route_err_ and Start
  // reports it. The handlers capture this without owning it, so the server must stop before this
  // object goes away; the destructor sees to that.
  auto router = std::make_shared<Router>();
  if (http_config_.status.enabled) {
    route_err_ = router->Handle(http_config_.status.path,
                                nethttp::MakeHandler([this](auto& w, auto& r) { ServeStatus(w, r); }));
  }
  if (!route_err_ && http_config_.config.enabled) {
    route_err_ = router->Handle(http_config_.config.path,
                                nethttp::MakeHandler([this](auto& w, auto& r) { ServeConfig(w, r); }));
  }
  mux_ = router;
}

StatusHTTPServer::~StatusHTTPServer() {
  if (http_server_) http_server_->Shutdown();
}

// Problems before serving, such as a bad route or a port in use, are returned and fail the start.
// A failure of Serve itself is reported as a permanent error of the component while Start
// succeeds; http_server_ then stays empty and Shutdown has nothing to do.
Error StatusHTTPServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (route_err_) return route_err_;
  component::Extensions extensions = host ? host->GetExtensions() : component::Extensions{};
  Result<std::unique_ptr<httpserver::Server>> srv = http_config_.server_config.ToServer(ctx, &extensions, telemetry_,
                                                                                        mux_);
  if (!srv.ok()) return srv.error();
  Result<httpserver::Listener> l = http_config_.server_config.ToListener(ctx, telemetry_.logger);
  if (!l.ok()) {
    return Errorf("failed to bind to address {}: {}", http_config_.server_config.net_addr.endpoint, l.error());
  }
  if (Error err = (*srv)->Serve(std::move(*l))) {
    componentstatus::ReportStatus(host.get(), componentstatus::NewPermanentErrorEvent(err));
    return {};
  }
  http_server_ = std::move(*srv);
  return {};
}

Error StatusHTTPServer::Shutdown(const Context&) {
  if (!http_server_) return {};
  http_server_->Shutdown();
  return {};
}

// Encodes the effective configuration once, so that requests only hand out finished text. If
// encoding fails, the previously stored text stays in use.
Error StatusHTTPServer::NotifyConfigSnapshot(const Context&,
                                             std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) {
  std::optional<cfgmap::Conf> eff = snapshot ? snapshot->Effective() : std::nullopt;
  Plain tree = eff ? eff->ToStringMap() : Plain();
  Result<std::string> json = EncodePlainJSON(tree);
  if (!json.ok()) {
    telemetry_.logger.Warn("could not marshal config", {ErrorField(json.error())});
    return json.error();
  }
  // The text is built before the lock is taken and never modified afterwards. A request that
  // already copied the old pointer finishes with the old text, so the lock covers just the
  // exchange of pointers.
  auto bytes = std::make_shared<const std::string>(std::move(*json));
  std::lock_guard l(mu_);
  colconf_ = std::move(bytes);
  return {};
}

void StatusHTTPServer::ServeStatus(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  std::vector<std::string> pipeline = r.QueryValues("pipeline");
  // Only the first value of each parameter counts, and a missing pipeline gives the empty scope.
  // Verbose is on for any value but "false", so verbose=0 turns it on too.
  std::string scope = pipeline.empty() ? std::string() : pipeline.front();
  std::vector<std::string> verbose_values = r.QueryValues("verbose");
  bool verbose = !verbose_values.empty() && verbose_values.front() != "false";
  auto [node, found] = aggregator_->GetAggregateStatus(scope, verbose);
  if (!found || !node) {
    w.WriteHeader(404);
    return;
  }
  SerializeOptions opts{
      .start_time = start_time_, .healthy = {}, .include_attributes = http_config_.status.include_attributes};
  int code = StatusCode(node->Status());
  if (rules_) {
    // One time is used for the code and for all nodes, so a recovery period that ends during
    // serialization cannot make the code and the "healthy" fields disagree.
    SysClock::time_point now = SysClock::now();
    opts.healthy = [rules = *rules_, now](const status::Event& ev) { return IsHealthy(rules, ev, now); };
    // The rules can only worsen the answer: a permanent error they include turns 200 into 500,
    // while a starting component, healthy by the rules, keeps its 503.
    if (!IsHealthy(*rules_, *node->event, now)) code = 500;
  }
  RespondWithJSON(w, code, SerializeStatus(*node, std::move(opts)), telemetry_.logger);
}

// Answers 503 until the first configuration has been stored. The pointer is copied under the lock
// and the text is written without it, so a slow client does not block a new snapshot.
void StatusHTTPServer::ServeConfig(nethttp::ResponseWriter& w, nethttp::ServerRequest&) {
  std::shared_ptr<const std::string> conf;
  {
    std::lock_guard l(mu_);
    conf = colconf_;
  }
  if (!conf) {
    w.WriteHeader(503);
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  if (Error err = w.Write(*conf)) telemetry_.logger.Warn(err.Message());
}

// ---------------------------------------------------------------- gRPC side

HealthGRPCServer::HealthGRPCServer(GRPCConfig config, ComponentHealthConfig rules,
                                   component::TelemetrySettings telemetry,
                                   std::shared_ptr<status::Aggregator> aggregator)
    : config_(std::move(config)), rules_(rules), telemetry_(std::move(telemetry)), aggregator_(std::move(aggregator)) {}

// Stop must come before join, since the thread sits in Serve until the server stops. Destroying a
// std::thread that is still joinable would end the process.
HealthGRPCServer::~HealthGRPCServer() {
  if (grpc_server_) grpc_server_->Stop();
  if (serving_.joinable()) serving_.join();
}

// Builds the method table of the health service. The handlers hold a weak pointer because this
// object owns the server that keeps them; a shared one would form a cycle and neither would be
// freed. The object has to be owned by a shared_ptr before this runs, otherwise the weak pointer
// is empty and Check and Watch answer "Server shutting down."
grpc::ServiceDesc HealthGRPCServer::Desc() {
  std::weak_ptr<HealthGRPCServer> weak = weak_from_this();
  grpc::ServiceDesc d{.service_name = std::string(grpc::kHealthServiceName), .methods = {}, .streams = {}};
  d.methods.push_back({.method_name = "Check",
                       .handler = [weak](const Context&, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                         std::optional<std::string> service = grpc::DecodeHealthCheckRequest(AsText(req));
                         if (!service) return grpc::StatusErrorOf(grpc::Code::Internal, "failed to decode the request");
                         auto self = weak.lock();
                         if (!self) return ErrShuttingDown();
                         Result<grpc::ServingStatus> st = self->Check(*service);
                         if (!st.ok()) return st.error();
                         std::string msg = grpc::EncodeHealthCheckResponse(*st);
                         return std::vector<uint8_t>(msg.begin(), msg.end());
                       }});
  d.methods.push_back(
      {.method_name = "List", .handler = [](const Context&, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
         return grpc::StatusErrorOf(grpc::Code::Unimplemented, "method List not implemented");
       }});
  d.streams.push_back({.stream_name = "Watch",
                       .handler = grpc::ServerStreamingHandler(
                           [weak](const Context& ctx, std::span<const uint8_t> req, grpc::ServerStream& out) -> Error {
                             std::optional<std::string> service = grpc::DecodeHealthCheckRequest(AsText(req));
                             if (!service) {
                               return grpc::StatusErrorOf(grpc::Code::Internal, "failed to decode the request");
                             }
                             auto self = weak.lock();
                             if (!self) return ErrShuttingDown();
                             return self->Watch(ctx, *service, out);
                           }),
                       .server_streams = true,
                       .client_streams = false});
  return d;
}

// Applies the rules on top of the plain mapping. With a recovery_duration of 60 s, an included
// recoverable error from 12:00:00 is Serving up to and including 12:01:00 and NotServing after
// that. Errors the rules leave out fall through to ServingStatusOf, which serves them.
grpc::ServingStatus HealthGRPCServer::ToServingStatus(const status::Event& event, SysClock::time_point now) const {
  if (rules_.include_recoverable_errors && event.Status() == CStatus::StatusRecoverableError &&
      now > event.Timestamp() + std::chrono::duration_cast<SysClock::duration>(rules_.recovery_duration)) {
    return grpc::ServingStatus::NotServing;
  }
  if (rules_.include_permanent_errors && event.Status() == CStatus::StatusPermanentError) {
    return grpc::ServingStatus::NotServing;
  }
  return ServingStatusOf(event.Status());
}

// An unknown service is an error here, whereas Watch sends ServiceUnknown and keeps the stream
// open for a service that may appear later.
Result<grpc::ServingStatus> HealthGRPCServer::Check(std::string_view service) const {
  auto [node, found] = aggregator_->GetAggregateStatus(std::string(service), status::kConcise);
  if (!found || !node) return ErrNotFound();
  return ToServingStatus(*node->event, SysClock::now());
}

// Streams the serving status of one service until the client leaves, a send fails or the queue
// closes. One loop handles both new aggregates and the recovery timer: a recoverable error does
// not change the answer at once, but turns it into NotServing if nothing better arrives before the
// timer runs out.
Error HealthGRPCServer::Watch(const Context& ctx, std::string_view service, grpc::ServerStream& out) {
  auto [queue, unsubscribe] = aggregator_->Subscribe(std::string(service), status::kConcise);
  // The guard ends the subscription on every return path.
  struct Unsubscriber {
    status::UnsubscribeFunc fn;
    ~Unsubscriber() {
      if (fn) fn();
    }
  } guard{unsubscribe};

  std::optional<grpc::ServingStatus> last;
  // The recovery timer's expiry, when armed (a plain time point and a flag:
  // GCC at -O1 takes an optional's payload here for uninitialised).
  std::chrono::steady_clock::time_point timer{};
  bool timer_armed = false;
  auto send = [&](grpc::ServingStatus st) -> Error {
    // Repeated states are dropped, so the client gets a message only when the answer changes; the
    // first one is sent because last is still empty.
    if (last == st) return {};
    last = st;
    std::string msg = grpc::EncodeHealthCheckResponse(st);
    if (out.SendMsg(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()))) {
      return ErrSending();
    }
    return {};
  };
  // The longest single wait, so the loop looks at ctx and the timer again at least every 100 ms or
  // so even when no events arrive.
  constexpr auto kPoll = std::chrono::milliseconds(100);
  for (;;) {
    if (ctx.Done()) return ErrStreamEnded();
    auto wait = kPoll;
    if (timer_armed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(timer - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        timer_armed = false;
        if (last != grpc::ServingStatus::NotServing) {
          if (Error err = send(grpc::ServingStatus::NotServing)) return err;
        }
        continue;
      }
      // left was cut down to whole milliseconds, so one is added to avoid waking just before the
      // expiry: 30.6 ms left becomes a wait of 31 ms, and 5 s left is capped at 100 ms.
      wait = std::min(wait, left + std::chrono::milliseconds(1));
    }
    std::optional<std::optional<status::AggregateStatus>> item = queue->PopFor(wait, ctx.StopToken());
    // An empty outer optional means that nothing was popped: either the queue was closed, which
    // ends the stream, or the wait just ran out. An empty inner optional, handled below, is a real
    // message saying that the service is unknown.
    if (!item) {
      if (queue->Closed()) return ErrShuttingDown();
      continue;
    }
    grpc::ServingStatus candidate;
    if (!item->has_value()) {
      candidate = grpc::ServingStatus::ServiceUnknown;
    } else if ((*item)->Status() == CStatus::StatusRecoverableError && rules_.include_recoverable_errors &&
               rules_.recovery_duration.count() > 0) {
      // Only the first recoverable error arms the timer; later ones do not extend it. With 60 s,
      // errors at 0 s and 30 s expire at 60 s, not at 90 s. Until then the last answer is
      // repeated, or Serving if none was sent yet.
      if (!timer_armed) {
        timer = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(rules_.recovery_duration);
        timer_armed = true;
      }
      candidate = last.value_or(grpc::ServingStatus::Serving);
    } else {
      // Any other status ends the recovery period, so a component that is OK again is not turned
      // to NotServing by an old timer. A recoverable error with a zero recovery_duration also
      // lands here and is judged at once.
      timer_armed = false;
      candidate = ToServingStatus(*(*item)->event, SysClock::now());
    }
    if (Error err = send(candidate)) return err;
  }
}

Error HealthGRPCServer::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  component::Extensions extensions = host ? host->GetExtensions() : component::Extensions{};
  Result<std::unique_ptr<grpc::Server>> srv = config_.server_config.ToServer(ctx, extensions, telemetry_);
  if (!srv.ok()) return srv.error();
  (*srv)->RegisterService(Desc());
  Result<confignet::Socket> sock = config_.server_config.net_addr.Listen(ctx);
  if (!sock.ok()) return sock.error();
  // The listener gets a descriptor of its own, so that it does not depend on the lifetime of sock,
  // which still holds the first one.
  int fd = ::dup(sock->fd());
  if (fd < 0) return Errorf("failed to listen on {}: dup failed", config_.server_config.net_addr.endpoint);
  httpserver::Listener l(fd);
  // The port is read before l moves into the thread.
  port_ = l.Port();
  grpc_server_ = std::move(*srv);
  // The thread uses a plain pointer to the server, which stays valid because Shutdown and the
  // destructor join the thread before the server is destroyed. The captured host keeps the target
  // of a late error report alive. A stop on request also ends Serve with an error,
  // ErrServerStopped, which must not be reported as a fault.
  serving_ = std::thread([server = grpc_server_.get(), host, l = std::move(l)]() mutable {
    Error err = server->Serve(std::move(l));
    if (err && !Is(err, grpc::ErrServerStopped())) {
      componentstatus::ReportStatus(host.get(), componentstatus::NewPermanentErrorEvent(err));
    }
  });
  return {};
}

// Does nothing if Start never got as far as a server. The joinable check makes a second call
// harmless, as a thread can be joined only once.
Error HealthGRPCServer::Shutdown(const Context&) {
  if (!grpc_server_) return {};
  grpc_server_->GracefulStop();
  grpc_server_->Stop();
  if (serving_.joinable()) serving_.join();
  return {};
}

// ---------------------------------------------------------------- extension

HealthCheckExtension::HealthCheckExtension(SharedConfig config, const extension::Settings& set)
    : config_(std::move(config)),
      telemetry_(set.telemetry),
      self_(componentstatus::NewInstanceID(set.id, component::Kind::Extension())) {
  const ComponentHealthConfig* rules = config_.component_health.Get();
  // The aggregate shows one error for a whole group, so the kind that the rules count has to win.
  // If only recoverable errors count and a group has one of each kind, putting the permanent one
  // first would make the group look healthy and hide the recoverable one.
  bool recoverable_first = rules != nullptr && rules->include_recoverable_errors && !rules->include_permanent_errors;
  aggregator_ = std::make_shared<status::Aggregator>(recoverable_first ? status::ErrorPriority::RecoverableFirst
                                                                       : status::ErrorPriority::PermanentFirst);
  if (const GRPCConfig* g = config_.grpc.Get()) {
    subcomponents_.push_back(
        std::make_shared<HealthGRPCServer>(*g, rules ? *rules : ComponentHealthConfig{}, telemetry_, aggregator_));
  }
  if (const HTTPConfig* h = config_.http.Get()) {
    // The gRPC server gets default rules when none are configured, but the HTTP server must be
    // able to tell the difference: without rules it skips the health test and uses StatusCode
    // alone.
    std::optional<ComponentHealthConfig> opt_rules;
    if (rules != nullptr) opt_rules = *rules;
    subcomponents_.push_back(std::make_shared<StatusHTTPServer>(*h, opt_rules, telemetry_, aggregator_));
  }
}

HealthCheckExtension::~HealthCheckExtension() = default;

Error HealthCheckExtension::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  telemetry_.logger.Debug("Starting health check extension V2");
  {
    std::lock_guard l(mu_);
    host_ = host;
  }
  // Stops at the first failure. Servers started before it keep running until Shutdown or
  // destruction, and Shutdown copes with those that never started.
  for (const auto& sub : subcomponents_) {
    if (Error err = sub->Start(ctx, host)) return err;
  }
  return {};
}

void HealthCheckExtension::ComponentStatusChanged(const componentstatus::InstanceID& source,
                                                  const componentstatus::Event& event) {
  // mu_ guards ready_, closed_ and pending_ and stays held while an event is recorded, so events
  // enter the aggregator in the order in which they took the lock.
  std::unique_lock l(mu_);
  if (closed_) {
    l.unlock();
    telemetry_.logger.Info("discarding event received after shutdown",
                           {{"source", source.ComponentID().String()},
                            {"event", std::string(componentstatus::StatusString(event.Status()))}});
    return;
  }
  // Until Ready, only starting events go straight to the aggregator; the others wait in pending_
  // in their order of arrival.
  if (!ready_ && event.Status() != CStatus::StatusStarting) {
    pending_.emplace_back(source, event);
    return;
  }
  aggregator_->RecordStatus(source, event);
}

Error HealthCheckExtension::NotifyConfigSnapshot(
    const Context& ctx, std::shared_ptr<const extensioncapabilities::ConfigSnapshot> snapshot) {
  std::vector<Error> errs;
  for (const auto& sub : subcomponents_) {
    if (auto* w = dynamic_cast<extensioncapabilities::ConfigSnapshotWatcher*>(sub.get())) {
      // An error is collected instead of returned at once, so one failing watcher does not keep
      // the snapshot from the others.
      if (Error err = w->NotifyConfigSnapshot(ctx, snapshot)) errs.push_back(err);
    }
  }
  return Join(errs);
}

Error HealthCheckExtension::Ready() {
  std::lock_guard l(mu_);
  if (ready_ || closed_) return {};
  ready_ = true;
  // The replay runs under the lock, so a new event cannot overtake an older one from the queue and
  // then be overwritten by it. A second Ready, or one after shutdown, changes nothing.
  for (const auto& [source, event] : pending_) aggregator_->RecordStatus(source, event);
  pending_.clear();
  return {};
}

// Leaves ready_ set, so events that arrive while the pipelines stop are still recorded directly
// and show up in the answers.
Error HealthCheckExtension::NotReady() { return {}; }

// The work runs once; a concurrent caller waits for it, and later calls return no error.
Error HealthCheckExtension::Shutdown(const Context& ctx) {
  Error result;
  std::call_once(shutdown_once_, [&] {
    std::shared_ptr<component::Host> host;
    {
      std::lock_guard l(mu_);
      host = host_;
    }
    // The stop is reported before closed_ is set, as an event that comes back through
    // ComponentStatusChanged would otherwise be discarded. It is also reported without holding
    // mu_, which that method takes.
    if (host) componentstatus::ReportStatus(host.get(), componentstatus::NewEvent(CStatus::StatusStopped));
    {
      std::lock_guard l(mu_);
      closed_ = true;
      pending_.clear();
    }
    // Closing comes before the servers stop because a quiet Watch stream ends only when its queue
    // closes or its context is done, and a graceful stop waits for open streams.
    aggregator_->Close();
    std::vector<Error> errs;
    for (const auto& sub : subcomponents_) {
      if (Error err = sub->Shutdown(ctx)) errs.push_back(err);
    }
    result = Join(errs);
  });
  return result;
}

std::shared_ptr<HealthCheckExtension> NewHealthCheckExtension(SharedConfig config, const extension::Settings& set) {
  return std::make_shared<HealthCheckExtension>(std::move(config), set);
}

}  // namespace quarnel::healthcheckextension
