#include "receiver/otlpreceiver/otlp.h"

#include <unistd.h>
#include <chrono>

#include <algorithm>
#include <map>
#include <string>

#include "component/componentstatus/status.h"
#include "component/internal/telemetry.h"
#include "config/configgrpc/compressor.h"
#include "internal/base/allocator.h"
#include "internal/base/thread.h"
#include "receiver/otlpreceiver/internal/export.h"

namespace quarnel::otlpreceiver {

namespace {

// How long a stop waits for the last answers to be written, once their
// handlers have returned; and, from the stop's beginning, for a request
// whose body is still arriving.
constexpr auto kAnswersOutBound = std::chrono::seconds(1);

// The steps of one export call over gRPC.
template <class Sig>
Result<std::vector<uint8_t>> ExportOverGRPC(const Context& ctx, std::span<const uint8_t> message,
                                            const ExportService<Sig>& svc, InflightLimiter& limiter,
                                            DecodeBudget& budget) {
  if constexpr (std::is_same_v<Sig, ProfilesSignal>) {
    static const grpc::Metadata kNone;
    const grpc::Metadata* md = grpc::IncomingMetadata(ctx);
    if (Error err = Sig::Export::CheckCall(md != nullptr ? *md : kNone)) return err;
  }
  if (!limiter.TryAcquire()) return grpc::StatusErrorOf(TooManyRequestsStatus());
  struct Release {
    InflightLimiter& l;
    ~Release() { l.Release(); }
  } release{limiter};
  // Declared before the request, so it runs after it is gone: a large
  // request's pages go back to the system.
  struct ReturnFreed {
    size_t bytes;
    ~ReturnFreed() { allocator::AfterRelease(bytes); }
  } return_freed{message.size()};
  // The message (held by the server until the call ends) and its decoded
  // form are charged to the budget until the pipeline has answered.
  typename Sig::Request req = Sig::NewRequest();
  DecodeBudget::Lease lease(budget);
  tdata::Arena& arena = req.GetState()->GetArena();
  Error err;
  bool prepare = false;
  if (!lease.TryCharge(static_cast<int64_t>(message.size())) || !DecodeWithin(lease, arena, err, [&] {
        if (Error bad = req.UnmarshalProto(message)) return bad;
        prepare = true;
        return Sig::Export::PrepareRequest(*req.GetOrig(), arena);
      })) {
    return grpc::StatusErrorOf(budget.Refusal());
  }
  if (err && !prepare) {
    return grpc::StatusErrorOf(grpc::Code::Internal, "failed to unmarshal the request: " + err.Message());
  }
  if (err) return err;
  ExportResult<Sig> res = svc.Export(ctx, req);
  if (res.err) return res.err;
  return kProtoEncoder.MarshalResponse<Sig>(res.response);
}

// One gRPC service of a signal, with its single unary method "Export". An
// exception ends the call with Internal, never the server's worker.
template <class Sig>
grpc::ServiceDesc GRPCService(std::shared_ptr<ExportService<Sig>> svc, std::shared_ptr<InflightLimiter> limiter,
                              std::shared_ptr<DecodeBudget> budget, std::shared_ptr<FailedRequests> failures) {
  grpc::UnaryHandler handler =
      [svc = std::move(svc), limiter = std::move(limiter), budget = std::move(budget), failures = std::move(failures)](
          const Context& ctx, std::span<const uint8_t> message) -> Result<std::vector<uint8_t>> {
    try {
      return ExportOverGRPC<Sig>(ctx, message, *svc, *limiter, *budget);
    } catch (const MisuseError&) {
      throw;  // a programming error is left to the server's own handler
    } catch (...) {
      failures->Note("grpc");
      return grpc::StatusErrorOf(FailedRequests::Answer());
    }
  };
  return grpc::ServiceDesc{.service_name = std::string(Sig::kServiceName),
                           .methods = {{.method_name = "Export", .handler = std::move(handler)}},
                           .streams = {}};
}

// Exact-path routing; anything else is 404.
class Mux final : public nethttp::Handler {
 public:
  void Handle(const std::string& path, nethttp::HandlerPtr h) { routes_[path] = std::move(h); }
  bool Has(const std::string& path) const { return routes_.count(path) != 0; }
  void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) override {
    auto it = routes_.find(r.path);
    if (it == routes_.end()) return nethttp::PlainError(w, "404 page not found", 404);
    it->second->ServeHTTP(w, r);
  }

 private:
  std::map<std::string, nethttp::HandlerPtr, std::less<>> routes_;
};

// The largest body either server accepts (after decompression): the HTTP
// server's max_request_body_size, gRPC's receive limit.
int64_t LargestBody(const Config& cfg) {
  int64_t largest = 0;
  if (const HTTPConfig* hc = cfg.protocols.http.Get()) {
    int64_t n = hc->server_config.max_request_body_size;
    largest = std::max(largest, n > 0 ? n : confighttp::kDefaultMaxRequestBodySize);
  }
  if (const configgrpc::ServerConfig* gc = cfg.protocols.grpc.Get()) {
    int64_t mib = gc->max_recv_msg_size_mib;
    largest = std::max(largest,
                       mib > 0 && mib <= configgrpc::kMaxRecvMsgSizeMiB ? mib << 20 : grpc::kDefaultMaxRecvMsgSize);
  }
  return largest;
}

}  // namespace

Result<std::shared_ptr<OtlpReceiver>> OtlpReceiver::New(component::ConfigPtr cfg, const component::CreateSettings& set,
                                                        ReceiverOptions opts) {
  const Config* rc = component::RecordOf<Config>(cfg);
  if (rc == nullptr) return Error::New("configuration is not an OTLP receiver configuration record");
  component::CreateSettings own = set;
  own.telemetry = component::DropInjectedAttributes(own.telemetry, {"tessark.signal"});
  own.telemetry.logger.Debug("created signal-agnostic logger");
  std::shared_ptr<OtlpReceiver> r(new OtlpReceiver(cfg, *rc, std::move(own), opts));
  Result<std::shared_ptr<receiverhelper::ObsReport>> g = receiverhelper::ObsReport::New(
      {.receiver_id = r->settings_.id,
       .transport = "grpc",
       .long_lived_ctx = false,
       .receiver_settings = r->settings_});
  if (!g.ok()) return g.error();
  r->obsrep_grpc_ = std::move(*g);
  Result<std::shared_ptr<receiverhelper::ObsReport>> h = receiverhelper::ObsReport::New(
      {.receiver_id = r->settings_.id,
       .transport = "http",
       .long_lived_ctx = false,
       .receiver_settings = r->settings_});
  if (!h.ok()) return h.error();
  r->obsrep_http_ = std::move(*h);
  return r;
}

OtlpReceiver::OtlpReceiver(component::ConfigPtr cfg_holder, const Config& cfg, component::CreateSettings set,
                           ReceiverOptions opts)
    : cfg_holder_(std::move(cfg_holder)),
      cfg_(cfg),
      settings_(std::move(set)),
      limiter_(std::make_shared<InflightLimiter>(opts.max_requests_in_flight)),
      budget_(std::make_shared<DecodeBudget>(DecodeBudget::ForBodySize(LargestBody(cfg)))),
      failures_(std::make_shared<FailedRequests>(settings_.telemetry.logger)),
      serve_grpc_(std::move(opts.serve_grpc)) {}

OtlpReceiver::~OtlpReceiver() { (void)Shutdown(Context::Background()); }  // the result has no reader here

Error OtlpReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  if (Error err = StartGRPCServer(ctx, host)) return err;
  if (Error err = StartHTTPServer(ctx, host)) {
    Error stopped = Shutdown(ctx);
    return Join({err, stopped}, kErrorListSeparator);
  }
  return {};
}

Error OtlpReceiver::StartGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const configgrpc::ServerConfig* gc = cfg_.protocols.grpc.Get();
  if (gc == nullptr) return {};
  Result<std::unique_ptr<grpc::Server>> srv = gc->ToServer(ctx, host->GetExtensions(), settings_.telemetry);
  if (!srv.ok()) return srv.error();
  server_grpc_ = std::move(*srv);
  if (next_traces_) {
    server_grpc_->RegisterService(GRPCService<TracesSignal>(
        std::make_shared<ExportService<TracesSignal>>(next_traces_, obsrep_grpc_), limiter_, budget_, failures_));
  }
  if (next_metrics_) {
    server_grpc_->RegisterService(GRPCService<MetricsSignal>(
        std::make_shared<ExportService<MetricsSignal>>(next_metrics_, obsrep_grpc_), limiter_, budget_, failures_));
  }
  if (next_logs_) {
    server_grpc_->RegisterService(GRPCService<LogsSignal>(
        std::make_shared<ExportService<LogsSignal>>(next_logs_, obsrep_grpc_), limiter_, budget_, failures_));
  }
  if (next_profiles_) {
    server_grpc_->RegisterService(GRPCService<ProfilesSignal>(
        std::make_shared<ExportService<ProfilesSignal>>(next_profiles_, obsrep_grpc_), limiter_, budget_, failures_));
  }
  Result<confignet::Socket> sock = gc->net_addr.Listen(ctx);
  if (!sock.ok()) return sock.error();
  int fd = ::dup(sock->fd());
  if (fd < 0) return Error::New(std::string("listen: ") + std::strerror(errno));
  httpserver::Listener l(fd);
  grpc_addr_ = l.Addr();
  settings_.telemetry.logger.Info("Starting GRPC server", {{"endpoint", grpc_addr_}});
  grpc_serve_ = std::jthread([this, host, l = std::move(l)]() mutable {
    NameThisThread("otlp-grpc");
    Error err = serve_grpc_ ? serve_grpc_(*server_grpc_, std::move(l)) : server_grpc_->Serve(std::move(l));
    if (err && !Is(err, grpc::ErrServerStopped())) {
      componentstatus::ReportStatus(host.get(), componentstatus::NewFatalErrorEvent(err));
    }
  });
  return {};
}

nethttp::HandlerPtr OtlpReceiver::Routes() {
  auto mux = std::make_shared<Mux>();
  std::shared_ptr<HTTPDrain> drain = http_drain_;
  std::shared_ptr<InflightLimiter> limiter = limiter_;
  std::shared_ptr<DecodeBudget> budget = budget_;
  std::shared_ptr<FailedRequests> failures = failures_;
  // Each route counts its requests so that Shutdown can wait for them; the
  // count is given back however the request ends.
  auto route = [&]<class Sig>(const std::string& path, consumer::ConsumerPtr<typename Sig::Batch> next) {
    auto svc = std::make_shared<ExportService<Sig>>(std::move(next), obsrep_http_);
    mux->Handle(path, nethttp::MakeHandler([svc, drain, limiter, budget, failures](nethttp::ResponseWriter& w,
                                                                                   nethttp::ServerRequest& r) {
                  {
                    std::lock_guard lock(drain->mu);
                    if (drain->closing) {
                      grpc::Status st{
                          .code = grpc::Code::Unavailable, .message = "server is shutting down", .details = {}};
                      return ErrorHandler(w, r, st.message, 503);
                    }
                    ++drain->active;
                  }
                  struct Leave {
                    HTTPDrain& d;
                    ~Leave() {
                      std::lock_guard lock(d.mu);
                      if (--d.active == 0) d.cv.notify_all();
                    }
                  } leave{*drain};
                  HandleExport<Sig>(w, r, *svc, *limiter, *budget, *failures);
                }));
  };
  const HTTPConfig& hc = *cfg_.protocols.http.Get();
  if (next_traces_) route.template operator()<TracesSignal>(hc.traces_url_path.Path(), next_traces_);
  if (next_metrics_) route.template operator()<MetricsSignal>(hc.metrics_url_path.Path(), next_metrics_);
  if (next_logs_) route.template operator()<LogsSignal>(hc.logs_url_path.Path(), next_logs_);
  if (next_profiles_) route.template operator()<ProfilesSignal>(std::string(kProfilesURLPath), next_profiles_);
  return mux;
}

Error OtlpReceiver::StartHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const HTTPConfig* hc = cfg_.protocols.http.Get();
  if (hc == nullptr) return {};
  // Every served route must be its own.
  std::vector<std::string> paths;
  if (next_traces_) paths.push_back(hc->traces_url_path.Path());
  if (next_metrics_) paths.push_back(hc->metrics_url_path.Path());
  if (next_logs_) paths.push_back(hc->logs_url_path.Path());
  if (next_profiles_) paths.emplace_back(kProfilesURLPath);
  for (size_t i = 0; i < paths.size(); ++i) {
    for (size_t j = i + 1; j < paths.size(); ++j) {
      if (paths[i] == paths[j]) return Errorf("two signals are routed to the same HTTP path {}", Quote(paths[i]));
    }
  }
  confighttp::ServerConfig server_cfg = hc->server_config;  // ToServer writes its defaults back
  component::Extensions extensions = host->GetExtensions();
  Result<std::unique_ptr<httpserver::Server>> srv = server_cfg.ToServer(ctx, &extensions, settings_.telemetry, Routes(),
                                                                        {.err_handler = ErrorHandler});
  if (!srv.ok()) return srv.error();
  server_http_ = std::move(*srv);
  Result<httpserver::Listener> l = server_cfg.ToListener(ctx, settings_.telemetry.logger);
  if (!l.ok()) return l.error();
  http_addr_ = l->Addr();
  settings_.telemetry.logger.Info("Starting HTTP server", {{"endpoint", http_addr_}});
  {
    std::lock_guard lock(http_drain_->mu);
    http_drain_->closing = false;
  }
  if (Error err = server_http_->Serve(std::move(*l))) return err;
  return {};
}

void OtlpReceiver::StopBegins() {
  if (stop_began_) return;  // each pipeline node of the shared instance tells it
  stop_began_ = std::chrono::steady_clock::now();
  // Both transports stop taking calls at once: each one's wait for bodies
  // still arriving shares the stop's first second with the other's, and
  // with every other receiver's.
  if (server_grpc_) server_grpc_->Drain();
  if (server_http_) server_http_->Drain();
}

Error OtlpReceiver::Shutdown(const Context& ctx) {
  Error err;
  StopBegins();  // a shutdown without the service's notice (a failed start)
  if (server_http_) {
    // No new connections or requests; the running ones finish within ctx.
    const auto began = *stop_began_;
    std::unique_lock lock(http_drain_->mu);
    http_drain_->closing = true;
    if (!ctx.Wait(http_drain_->cv, lock, [&] { return http_drain_->active == 0; })) err = ctx.Err();
    lock.unlock();
    // The answers of the last requests go out before the connections are
    // closed (a drained connection closes once its answer is written): a
    // client told nothing would not know whether its data was taken. A
    // request whose body is still arriving (a client that sent half of
    // one) has until a second after the stop began, the same second as
    // the exports held above: not a second of its own after them.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    const auto answers_by = now() + kAnswersOutBound;
    const auto bodies_by = began + kAnswersOutBound;
    while (!err && server_http_->ActiveConnections() > 0 && now() < answers_by &&
           (now() < bodies_by || server_http_->AnswersPending() > 0) && ctx.Sleep(std::chrono::milliseconds(5))) {
    }
    server_http_->Shutdown();
    server_http_.reset();
  }
  if (server_grpc_) {
    server_grpc_->GracefulStop();
    if (grpc_serve_.joinable()) grpc_serve_.join();
    server_grpc_.reset();
  }
  return err;
}

}  // namespace quarnel::otlpreceiver
