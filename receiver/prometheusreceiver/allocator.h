// The target allocator client: applies the receiver's scrape configuration
// to the scrape and discovery engines at start and, with a
// `target_allocator` section, keeps it in step with the allocator's job
// list ("<endpoint>/scrape_configs"), each allocated job discovering its
// targets over HTTP at "<endpoint>/jobs/<job>/targets?collector_id=<id>".
//
// Only a 200 answer of at most kMaxJobListBytes is read as a job list;
// anything else fails the synchronisation and the jobs applied before stay.
// Without `http_scrape_config`, the allocated jobs' local credential files
// (bearer token, authorization credentials, passwords, client secrets,
// client certificates and keys) are dropped with a warning: the allocator
// chooses where those jobs send their requests.
//
// Start retries the first synchronisation with exponential back-off (500
// ms first, x1.5, randomised by 0.5, at most 60 s a wait, 15 minutes in
// all; after a refused connection 1 s, the back-off starting over).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/promengine/config/config.h"
#include "receiver/prometheusreceiver/allocator_config.h"
#include "receiver/prometheusreceiver/shared_config.h"

namespace quarnel::component {
struct CreateSettings;
class Host;
}  // namespace quarnel::component

namespace quarnel::confighttp {
class Client;
}

namespace quarnel::promengine::scrape {
class Manager;
}
namespace quarnel::promengine::discovery {
class Manager;
}

namespace quarnel::prometheusreceiver {

inline constexpr size_t kMaxJobListBytes = size_t{16} << 20;

// FNV-1a 64 over each job name in byte order followed by its job in the
// engine's plain form (deterministic text).
Result<uint64_t> HashJobList(const std::map<std::string, promengine::config::ScrapeConfig>& jobs);

// A job list body: "$(SHARD)" replaced by shard, then read as a map from
// job name to job (the global settings give the defaults).
Result<std::map<std::string, promengine::config::ScrapeConfig>> ParseJobList(
    std::string body, std::string_view shard, const promengine::config::GlobalConfig& global);

// The allocator's TLS (PEM texts base64-decoded, versions as "TLS12") and
// proxy settings on a per-job discovery's client, which follows no
// redirects. Texts: "failed to decode CA: %w" (Cert, Key), "unsupported TLS
// version: %s".
Error ConfigureSDHTTPClientConfigFromTA(const TargetAllocatorConfig& ta, promengine::config::HTTPClientConfig& hc);

// Applies cfg to both engines: "could not get scrape configs: %w", the
// engines' errors.
Error ApplyScrapeConfig(const promengine::config::Config& cfg, promengine::scrape::Manager* scrape,
                        promengine::discovery::Manager* discovery, const Logger& logger);

// Whether an allocator endpoint is plain HTTP (scheme in any case) to a
// host other than localhost or a loopback address: Start warns then.
bool PlainHTTPOffLoopback(std::string_view endpoint);

// The time source of the retries and the synchronisation ticker.
struct AllocatorClock {
  std::function<std::chrono::steady_clock::time_point()> now{};
  // Waits d unless ctx ends first (false then).
  std::function<bool(const Context& ctx, std::chrono::nanoseconds d)> sleep{};
};

class TargetAllocatorManager {
 public:
  TargetAllocatorManager(const component::CreateSettings& settings, std::optional<TargetAllocatorConfig> cfg,
                         std::shared_ptr<SharedPromConfig> prom_cfg,
                         std::vector<promengine::config::ScrapeConfig> initial_jobs, AllocatorClock clock = {});
  ~TargetAllocatorManager();
  TargetAllocatorManager(const TargetAllocatorManager&) = delete;
  TargetAllocatorManager& operator=(const TargetAllocatorManager&) = delete;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host, promengine::scrape::Manager* scrape,
              promengine::discovery::Manager* discovery);
  // Stops the synchronisation task and waits for it; once.
  void Shutdown();

  // One synchronisation: the new hash, or the last one when nothing changed.
  Result<uint64_t> Sync(const Context& ctx, uint64_t last_hash);

 private:
  Result<std::map<std::string, promengine::config::ScrapeConfig>> FetchJobList(const Context& ctx);
  Error ConfigureJob(const std::string& name, promengine::config::ScrapeConfig& job) const;

  std::unique_ptr<component::CreateSettings> settings_;
  Logger logger_;
  std::optional<TargetAllocatorConfig> cfg_;
  std::shared_ptr<SharedPromConfig> prom_cfg_;
  std::vector<promengine::config::ScrapeConfig> initial_jobs_;
  AllocatorClock clock_;
  promengine::scrape::Manager* scrape_ = nullptr;
  promengine::discovery::Manager* discovery_ = nullptr;
  std::unique_ptr<confighttp::Client> client_;
  Context::CancelFunc stop_;
  std::thread task_;
};

}  // namespace quarnel::prometheusreceiver
