// The Prometheus receiver (`prometheus`): an embedded scrape engine whose
// scrapes become metric batches (transaction.h), with its discovery
// engine, the target allocator client (allocator.h) and, when enabled, the
// API server (apiserver.h).
//
// Start: registers the discovery engine's metrics, builds both engines on
// a context of their own, applies the scrape configuration through the
// target allocator client (its failure fails Start), releases the scrape
// task, then starts the API server (a failure there is only logged).
// Shutdown: cancels the engines' context, stops the scrape engine, stops
// the target allocator client, unregisters the engines' metrics, shuts the
// API server down and returns its error. A failing scrape engine is logged
// ("Scrape manager failed") and reported as a fatal error.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "component/receiver/receiver.h"
#include "receiver/prometheusreceiver/config.h"
#include "receiver/prometheusreceiver/factory.h"

namespace quarnel::featuregate {
class Gate;
}
namespace quarnel::promengine::scrape {
class Manager;
}
namespace quarnel::promengine::discovery {
class Manager;
class Metrics;
}  // namespace quarnel::promengine::discovery

namespace quarnel::prometheusreceiver {

class SharedPromConfig;
class TargetAllocatorManager;
class APIServerManager;
class Registerer;
class Registry;
struct RegistryFamily;

// The scrape engine's own metrics, read from its pools and targets:
// "prometheus_target_scrape_pools" and, per job (label scrape_job),
// "prometheus_target_active_targets", "prometheus_target_up_targets" and
// "prometheus_target_dropped_targets".
std::vector<RegistryFamily> ScrapeEngineMetrics(const promengine::scrape::Manager& m);

// The discovery engine's and its mechanisms' metrics (prometheus_sd_*,
// promengine/discovery/metrics.h) as registry families.
std::vector<RegistryFamily> DiscoveryEngineMetrics(const promengine::discovery::Metrics& m);

inline constexpr std::string_view kType = "prometheus";

// receiver.prometheusreceiver.EnableCreatedTimestampZeroIngestion (alpha)
// and receiver.prometheusreceiver.IgnoreScopeInfoMetric (stable, read
// nowhere); register on first call.
const featuregate::Gate& EnableCreatedTimestampZeroIngestionGate();
const featuregate::Gate& IgnoreScopeInfoMetricGate();

class PrometheusReceiver final : public component::Component {
 public:
  static Result<std::shared_ptr<PrometheusReceiver>> New(Config cfg, consumer::ConsumerPtr<tmetric::Metrics> next,
                                                         const component::CreateSettings& set);
  ~PrometheusReceiver() override;

  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // For tests: the scrape engine once started, the shared configuration,
  // the API server's address.
  const promengine::scrape::Manager* ScrapeManager() const { return scrape_.get(); }
  const std::shared_ptr<SharedPromConfig>& SharedConfig() const { return shared_; }
  std::string APIServerAddr() const;
  // For tests: the private registry.
  const std::shared_ptr<Registry>& MetricsRegistry() const;

 private:
  PrometheusReceiver() = default;
  Error InitPrometheusComponents(const std::shared_ptr<component::Host>& host);

  Config cfg_;
  consumer::ConsumerPtr<tmetric::Metrics> next_;
  std::unique_ptr<component::CreateSettings> settings_;
  std::shared_ptr<SharedPromConfig> shared_;
  std::unique_ptr<TargetAllocatorManager> allocator_;
  std::unique_ptr<APIServerManager> api_server_;
  // The private registry, seen through the `receiver` label; the engines'
  // metrics are registered from Start to Shutdown.
  std::unique_ptr<Registerer> registerer_;
  std::vector<uint64_t> metrics_ids_;
  Context::CancelFunc cancel_;
  std::unique_ptr<promengine::discovery::Manager> discovery_;
  std::unique_ptr<promengine::scrape::Manager> scrape_;
  // Set once the configuration is applied (loaded) or the receiver stops
  // (released without loading); the scrape task waits for it.
  void Release(bool loaded);
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false, loaded_ = false;
  std::thread discovery_task_, scrape_task_;
};

}  // namespace quarnel::prometheusreceiver
