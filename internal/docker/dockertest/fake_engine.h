// A fake container engine for tests: the Engine API over the agent's HTTP
// server on a Unix socket. Containers with list filters, inspect, one-shot
// and streamed stats (a sample per interval), events with `since` replay
// and filters, 404 for unknown containers, inspection by id or by name
// (percent-decoded, the leading "/" optional), system information; samples shaped as a cgroup v1 or
// v2 host reports them.
//
//   FakeEngine engine;                          // serving on a socket of its own
//   engine.Add({.id = "c1", .name = "/web", .image = "nginx:1.25"});
//   docker::Config cfg;  cfg.endpoint = engine.Endpoint();
//   engine.Stop("c1");                          // state "exited", event "die" then "stop"
//   engine.Destroy("c1");                       // gone: 404 from now on, event "destroy"
//
// The clock (event times, `read` of samples) is injectable; every change
// makes one event at the clock's time. Scripting: `SetIntercept` sees
// every request first and may answer it itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/handler.h"

namespace quarnel::docker::dockertest {

struct FakeContainer {
  std::string id{};
  std::string name{};  // "/web"
  std::string image{};
  std::string status = "running";  // "created", "running", "paused", "exited", ...
  std::string health{};            // "" (no health check), "starting", "healthy", "unhealthy"
  std::vector<std::string> env{};
  std::map<std::string, std::string> labels{};
  std::vector<std::string> cmd{};
  std::string hostname{};
  std::string cpuset_cpus{};
  int64_t nano_cpus = 0;
  int64_t restart_count = 0;
};

struct FakeEngineOptions {
  bool cgroup_v2 = false;
  std::chrono::milliseconds sample_interval{1000};  // of stats streams
  bool start = true;                                // false: Start() later (an engine down at first)
};

class FakeEngine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit FakeEngine(FakeEngineOptions opts = {});
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Serving on the same socket each time; Shutdown ends every connection.
  Error Start();
  void Shutdown();

  std::string SocketPath() const;
  std::string Endpoint() const;  // "unix://<socket path>"

  // Container changes; each adds its events.
  void Add(FakeContainer c);  // "start" when running
  void Stop(std::string_view id);
  void StartAgain(std::string_view id);
  void Pause(std::string_view id);
  void Unpause(std::string_view id);
  void SetHealth(std::string_view id, std::string health);
  void Destroy(std::string_view id);  // "destroy"; later requests get 404

  // The running containers' ids, sorted: what a client should hold.
  std::vector<std::string> RunningIDs() const;
  // Stats streams open now; requests served since the start.
  int OpenStatsStreams() const;
  int OpenEventStreams() const;
  int64_t Requests() const;

  void SetClock(Clock clock);
  // What GET /info answers as the host's name and operating system.
  void SetInfo(std::string name, std::string os_type);
  // Sees every request first; true when it answered it.
  using Intercept = std::function<bool(nethttp::ResponseWriter&, nethttp::ServerRequest&)>;
  void SetIntercept(Intercept fn);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::docker::dockertest
