// The pipeline-readiness health check: unavailable until the service reports
// every pipeline ready, available until its shutdown begins, served as one
// HTTP route.
//
//   HealthCheck hc;                      // unavailable
//   hc.Set(Status::Ready);               // "Health Check state change" logged
//   server handler: hc.Handler()         // 200/503 with the JSON answer
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "component/componentstatus/status.h"
#include "extension/extension.h"
#include "extension/extensioncapabilities/capabilities.h"
#include "extension/healthcheckextension/config.h"
#include "internal/base/log.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"

namespace quarnel::healthcheckextension {

using TimePoint = std::chrono::system_clock::time_point;

// RFC 3339 in the process's local zone, up to nine fractional digits with
// trailing zeros dropped, "Z" for UTC. The zero time (nullopt) is
// "0001-01-01T00:00:00Z".
std::string FormatTime(std::optional<TimePoint> t);

// An elapsed time as duration text: "0s", "1.5ms", "1m30s", "1h0m0s".
std::string FormatElapsed(std::chrono::nanoseconds d);

// A request router: a pattern ending in "/" matches every path below it,
// any other pattern only itself; the longest matching pattern wins.
// Unmatched requests get "404 page not found".
class Router : public nethttp::Handler {
 public:
  // Fails on a pattern that does not start with "/" or is already routed.
  Error Handle(std::string pattern, nethttp::HandlerPtr handler);
  void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) override;

 private:
  std::map<std::string, nethttp::HandlerPtr, std::less<>> routes_;
};

enum class Status : int { Unavailable = 0, Ready = 1 };

// "unavailable", "ready".
std::string_view StatusText(Status s);

class HealthCheck {
 public:
  struct State {
    Status status = Status::Unavailable;
    std::optional<TimePoint> up_since{};  // set only while ready
  };

  // Unavailable, zero time; logs nothing until SetLogger.
  HealthCheck();

  void SetLogger(Logger logger);
  Status Get() const;
  State GetState() const;
  void Ready() { Set(Status::Ready); }
  // Stores the new state, keeping the up-since time across ready → ready,
  // and logs "Health Check state change".
  void Set(Status status);

  // The JSON answer: 503 {"status":"Server not available",...} or 200
  // {"status":"Server available","upSince":...,"uptime":...}.
  nethttp::HandlerPtr Handler() const;

  // The body for a state, with the uptime measured at now.
  static std::string CreateRespBody(const State& state, TimePoint now);

 private:
  mutable std::mutex mu_;
  State state_{};
  Logger logger_{};
};

// The extension of the gate-off implementation.
class PipelineHealthCheckExtension : public extension::Extension, public extensioncapabilities::PipelineWatcher {
 public:
  PipelineHealthCheckExtension(Config config, component::TelemetrySettings settings);
  ~PipelineHealthCheckExtension() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;
  Error Ready() override;
  Error NotReady() override;

  const HealthCheck& State() const { return state_; }

 private:
  Config config_;
  Logger logger_;
  HealthCheck state_;
  std::unique_ptr<httpserver::Server> server_;
  component::TelemetrySettings settings_;
};

}  // namespace quarnel::healthcheckextension
