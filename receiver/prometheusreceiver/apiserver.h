// The receiver's Prometheus API server (api_server.enabled): the HTTP API
// v1 in agent mode over the receiver's scrape engine under "/api/v1/",
// "/metrics", and 404 for every other path. Read-only: remote write and
// OTLP write answer 404. Its configuration is the shared holder's at each
// request.
//
// "/metrics" serves the receiver's private registry. At most
// max_connections connections are served at once (0 or below: no limit);
// each request gets a span named by its method and path.
//
// Start texts: "failed to compile combined CORS allowed origins into regex:
// %w", "failed to create listener: %w", the server builder's errors.
// Serving failures are logged as "API server failed" (field error) and
// returned by Shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "receiver/prometheusreceiver/config.h"
#include "receiver/prometheusreceiver/shared_config.h"

namespace quarnel::component {
struct CreateSettings;
class Host;
}  // namespace quarnel::component
namespace quarnel::httpserver {
class Server;
}
namespace quarnel::promengine::scrape {
class Manager;
}

namespace quarnel::prometheusreceiver {

// The origins joined with "|", matched against the whole Origin; empty
// when there are none.
std::string CombinedCORSOrigins(const std::vector<std::string>& origins);

class Registry;

class APIServerManager {
 public:
  APIServerManager(const component::CreateSettings& settings, APIServerConfig cfg,
                   std::shared_ptr<SharedPromConfig> prom_cfg, std::shared_ptr<Registry> registry);
  ~APIServerManager();
  APIServerManager(const APIServerManager&) = delete;
  APIServerManager& operator=(const APIServerManager&) = delete;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host,
              const promengine::scrape::Manager* scrape);
  Error Shutdown(const Context& ctx);
  // The bound address once started ("127.0.0.1:9090").
  std::string Addr() const { return addr_; }

 private:
  std::unique_ptr<component::CreateSettings> settings_;
  APIServerConfig cfg_;
  std::shared_ptr<SharedPromConfig> prom_cfg_;
  std::shared_ptr<Registry> registry_;
  std::unique_ptr<httpserver::Server> server_;
  std::string addr_;
};

}  // namespace quarnel::prometheusreceiver
