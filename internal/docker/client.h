// The container engine's client: the set of running containers to monitor,
// kept current from the engine's events, and one statistics sample per
// container, fetched on demand or taken from a standing stream.
//
//   Result<std::shared_ptr<Client>> c = Client::New(cfg, logger);
//   (*c)->LoadContainerList(ctx);            // list, inspect, store
//   std::jthread events([&] { (*c)->ContainerEventLoop(loop_ctx); });
//   for (const Container& k : (*c)->Containers()) (*c)->FetchContainerStatsAsJSON(ctx, k);
//   (*c)->Close();
//
// Requests go over the HTTP client transport (a Unix socket through its
// dial option, TCP or TLS otherwise) under "/v<api_version>/". Every stream
// (the events and, with stream_stats, one stats stream per container) is a
// streamed transfer on the transport's one thread; the client adds one
// timer thread for retries. At most kMaxRequestsInFlight list, inspect and
// one-shot stats requests run at once; each object of an answer or stream
// is at most kMaxObjectBytes (a stream that sends a larger one is reopened
// with a warning). Container environments are kept for the configured
// mappings only and never logged.
//
// Errors: "could not load docker client TLS config: %w", "could not create
// docker client: %w", "could not determine docker client excluded images:
// %w"; engine answers other than 2xx are "Error response from daemon: ..."
// (IsNotFound tells a 404 apart); "object larger than %d bytes".
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/docker/config.h"
#include "internal/docker/types.h"

namespace quarnel::docker {

inline constexpr std::string_view kUserAgent = "Tessark Docker Stats Receiver/v0.0.1";
inline constexpr int kMaxRequestsInFlight = 32;

// What the engine client is made with.
struct EngineSettings {
  std::string host{};  // "unix:///path", "tcp://host:port", "http(s)://host:port"
  std::map<std::string, std::string> headers{};
  std::string api_version{};  // empty: the client's default (kDefaultAPIVersion)
  bool use_tls = false;
  Config tls_source{};  // its tls section, when use_tls
};
// Where the engine address may come from besides the configuration.
struct EngineOptions {
  bool host_from_env = false;  // DOCKER_HOST, when set, replaces the configured address
  std::string host{};          // when set, replaces both
};

// Whether err is the engine's "no such container" (404).
bool IsNotFound(const Error& err);

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(const Config& cfg, const Logger& logger, const EngineOptions& opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Lists the running containers (under `timeout`) and inspects and stores
  // the ones whose image is not excluded; only the list's failure is
  // returned.
  Error LoadContainerList(const Context& ctx);
  // Follows the engine's container events until ctx ends; resubscribes 3 s
  // after a failure from the newest event's time.
  void ContainerEventLoop(const Context& ctx);
  // The monitored containers: their shared descriptions and environments,
  // not copies.
  std::vector<Container> Containers() const;
  // One one-shot sample under `timeout`; a 404 forgets the container.
  Result<StatsJSON> FetchContainerStatsAsJSON(const Context& ctx, const Container& c);
  // The same into a sample that may hold an earlier one (see
  // DecodeStatsInto); `out` is left as it was on an error.
  Error FetchContainerStatsInto(const Context& ctx, const Container& c, StatsJSON& out);
  // The newest streamed sample, when there is one not older than max_age
  // (any age when max_age <= 0).
  std::shared_ptr<const StatsJSON> LatestContainerStats(std::string_view id, std::chrono::nanoseconds max_age) const;
  // Inspects and stores (or forgets) the container; its new description
  // when it is of interest and stored.
  std::shared_ptr<const ContainerJSON> InspectAndPersistContainer(const Context& ctx, std::string_view id);
  void RemoveContainer(std::string_view id);
  // The engine's system information, and one container's inspection by
  // name or id (percent-encoded in the path), neither stored; both bound
  // by ctx alone.
  Result<SystemInfo> Info(const Context& ctx);
  Result<ContainerJSON> ContainerInspect(const Context& ctx, std::string_view name_or_id);
  // Stops every stats stream and waits for them.
  Error Close();

  // The clock of stream samples' receipt (tests move it).
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  void SetClockForTesting(Clock clock);

  struct Engine;
  struct Retry;

 private:
  Client() = default;
  std::shared_ptr<const ContainerJSON> InspectedContainerIsOfInterest(const Context& ctx, std::string_view id);
  void PersistContainer(std::shared_ptr<const ContainerJSON> c);
  void StartContainerStream(const std::string& id);
  void OpenStatsStream(const std::string& id, const Context& ctx);

  struct State;
  std::shared_ptr<State> state_;
  std::unique_ptr<Engine> engine_;
  // Its thread must never be the one to end it: owned here, not by the
  // state that retry jobs may be the last to hold.
  std::unique_ptr<Retry> retry_;
};

}  // namespace quarnel::docker
