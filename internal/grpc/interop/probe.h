// The services that clients written elsewhere (libgrpc++, grpcio) call in
// the interop tests, served by our gRPC server through configgrpc:
//
//   "quarnel.test.Probe"
//     Echo       unary: answers the request; each "x-echo-*" metadata entry
//                comes back as a header and, with "-t" appended to the key,
//                as a trailer.
//     Fail       unary: the request "CODE:text" fails the call with that
//                code and text and one detail (type URL kDetailType, the
//                request as value).
//     Sleep      unary: waits until the call's context ends (at most 20 s)
//                and remembers why.
//     LastSleep  unary: the reason the last Sleep ended ("" before one
//                ended; waits up to 5 s for it).
//     Count      server streaming: the request "N" gets N messages "0".."N-1".
//   the health service, and the OTLP logs export service (answering the
//   number of records as rejected, so that a client sees its batch read).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config/configgrpc/server.h"
#include "internal/base/error.h"
#include "internal/grpc/health.h"
#include "internal/grpc/server.h"

namespace quarnel::grpc::interop {

inline constexpr std::string_view kProbeService = "quarnel.test.Probe";
inline constexpr std::string_view kDetailType = "type.googleapis.com/quarnel.test.Detail";
inline constexpr std::string_view kLogsService = "opentelemetry.proto.collector.logs.v1.LogsService";

struct ProbeState {
  std::mutex mu;
  std::condition_variable cv;
  int sleeping = 0;        // Sleep calls in their handler
  std::string last_sleep;  // why the last one ended
  bool slept = false;
  // Until a Sleep call is in its handler; false after 10 s without one.
  bool WaitSleeping();
};

struct ProbeServer {
  std::unique_ptr<Server> server;
  std::shared_ptr<HealthServer> health;
  std::shared_ptr<ProbeState> state;
};

// A server built by cfg.ToServer with the probe, health and logs services.
Result<ProbeServer> NewProbeServer(const configgrpc::ServerConfig& cfg);

// A probe server listening on cfg's address, served on its own thread
// until destroyed.
struct RunningProbe {
  ProbeServer probe;
  std::string addr;  // "127.0.0.1:43210", or the socket's path
  Error served;      // what Serve returned
  std::thread thread;
  ~RunningProbe();
};
Result<std::unique_ptr<RunningProbe>> StartProbe(const configgrpc::ServerConfig& cfg);

}  // namespace quarnel::grpc::interop
