// The OTLP receiver instance: one per configured receiver, shared by every
// pipeline that names it, serving the signals that have a consumer over
// gRPC and over HTTP.
//
//   Result<std::shared_ptr<OtlpReceiver>> r = OtlpReceiver::New(cfg, set);
//   (*r)->RegisterLogsConsumer(next);            // while the pipelines are built
//   (*r)->Start(ctx, host); ... (*r)->Shutdown(ctx);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "component/component.h"
#include "component/settings.h"
#include "consumer/consumer.h"
#include "internal/grpc/server.h"
#include "internal/httpserver/server.h"
#include "receiver/otlpreceiver/config.h"
#include "receiver/otlpreceiver/internal/http.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::otlpreceiver {

// Requests handled at once by one receiver over both transports; past it a
// request is answered ResourceExhausted / 429 with a one-second retry delay.
inline constexpr int64_t kDefaultMaxRequestsInFlight = 64;

struct ReceiverOptions {
  int64_t max_requests_in_flight = kDefaultMaxRequestsInFlight;
  // Serves the gRPC listener on the serve task until the server stops;
  // empty: grpc::Server::Serve. Tests replace it to make serving end on
  // its own.
  std::function<Error(grpc::Server&, httpserver::Listener)> serve_grpc{};
};

class OtlpReceiver final : public component::Component, public component::StopListener {
 public:
  // cfg must hold a Config record; it is kept (read-only) for the instance's
  // life.
  static Result<std::shared_ptr<OtlpReceiver>> New(component::ConfigPtr cfg, const component::CreateSettings& set,
                                                   ReceiverOptions opts = {});
  ~OtlpReceiver() override;

  // Replace any earlier consumer of the signal; before Start only.
  void RegisterTraceConsumer(consumer::ConsumerPtr<ttrace::Traces> next) { next_traces_ = std::move(next); }
  void RegisterMetricsConsumer(consumer::ConsumerPtr<tmetric::Metrics> next) { next_metrics_ = std::move(next); }
  void RegisterLogsConsumer(consumer::ConsumerPtr<tlog::Logs> next) { next_logs_ = std::move(next); }
  void RegisterProfilesConsumer(consumer::ConsumerPtr<tprofile::Profiles> next) { next_profiles_ = std::move(next); }

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  // The service's stop begins: both transports stop taking connections and
  // calls, and the wait for bodies still arriving counts from now, however
  // many receivers are shut down before this one.
  void StopBegins() override;

  // The bound addresses once started ("127.0.0.1:43210"), empty otherwise.
  std::string GRPCAddr() const { return grpc_addr_; }
  std::string HTTPAddr() const { return http_addr_; }

 private:
  OtlpReceiver(component::ConfigPtr cfg_holder, const Config& cfg, component::CreateSettings set, ReceiverOptions opts);

  Error StartGRPCServer(const Context& ctx, const std::shared_ptr<component::Host>& host);
  Error StartHTTPServer(const Context& ctx, const std::shared_ptr<component::Host>& host);
  nethttp::HandlerPtr Routes();

  component::ConfigPtr cfg_holder_;
  const Config& cfg_;
  component::CreateSettings settings_;
  std::shared_ptr<receiverhelper::ObsReport> obsrep_grpc_;
  std::shared_ptr<receiverhelper::ObsReport> obsrep_http_;
  std::shared_ptr<InflightLimiter> limiter_;
  std::shared_ptr<DecodeBudget> budget_;
  std::shared_ptr<FailedRequests> failures_;
  std::function<Error(grpc::Server&, httpserver::Listener)> serve_grpc_;

  consumer::ConsumerPtr<ttrace::Traces> next_traces_;
  consumer::ConsumerPtr<tmetric::Metrics> next_metrics_;
  consumer::ConsumerPtr<tlog::Logs> next_logs_;
  consumer::ConsumerPtr<tprofile::Profiles> next_profiles_;

  std::unique_ptr<grpc::Server> server_grpc_;
  std::jthread grpc_serve_;
  std::string grpc_addr_;

  std::unique_ptr<httpserver::Server> server_http_;
  std::string http_addr_;
  // HTTP requests inside the route handlers, waited for by Shutdown.
  struct HTTPDrain {
    std::mutex mu;
    std::condition_variable_any cv;
    int64_t active = 0;
    bool closing = false;
  };
  std::shared_ptr<HTTPDrain> http_drain_ = std::make_shared<HTTPDrain>();
  // When the stop began (StopBegins, or else this receiver's Shutdown).
  std::optional<std::chrono::steady_clock::time_point> stop_began_;
};

}  // namespace quarnel::otlpreceiver
