/*
 * Builds the Prometheus receiver and runs it on two threads, one for target discovery and one for
 * scraping. New reloads the configuration and creates the parts without starting them. Start
 * creates both engines, lets the allocator manager start on them, and only then releases the
 * scrape thread, which until that point waits on mu_ and cv_. Scraped samples go through an
 * Appendable to the next consumer. Shutdown stops the engines, joins the threads and withdraws the
 * metric callbacks, and it also runs from the destructor.
 */
#include "receiver/prometheusreceiver/receiver.h"

#include <fmt/format.h>

#include <system_error>

#include "component/componentstatus/status.h"
#include "config/confighttp/client_transport.h"
#include "featuregate/registry.h"
#include "internal/promengine/discovery/discovery.h"
#include "internal/promengine/scrape/manager.h"
#include "receiver/prometheusreceiver/allocator.h"
#include "receiver/prometheusreceiver/apiserver.h"
#include "receiver/prometheusreceiver/registry.h"
#include "receiver/prometheusreceiver/shared_config.h"
#include "receiver/prometheusreceiver/transaction.h"
#include "receiver/prometheusreceiver/translate.h"
#include "receiver/receiverhelper/obsreport.h"

namespace quarnel::prometheusreceiver {

// The gate is registered on the first call, and the static reference keeps later calls from
// registering the same id again. InitPrometheusComponents reads it once, so a change after Start
// does not affect a running scrape manager.
const featuregate::Gate& EnableCreatedTimestampZeroIngestionGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "receiver.prometheusreceiver.EnableCreatedTimestampZeroIngestion", featuregate::Stage::Alpha,
      {.description = "Enables the Prometheus created-timestamps-zero-injection feature. Created timestamps are "
                      "injected as 0-valued samples when appropriate. This is disabled by default due to worse CPU "
                      "performance with higher metric volumes.",
       .from_version = "v0.113.0"});
  return gate;
}

const featuregate::Gate& IgnoreScopeInfoMetricGate() {
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "receiver.prometheusreceiver.IgnoreScopeInfoMetric", featuregate::Stage::Stable,
      {.description = "When enabled, the `otel_scope_info` metric is ignored for scope attribute extraction.",
       .from_version = "v0.148.0",
       .to_version = "v0.164.0"});
  return gate;
}

Result<std::shared_ptr<PrometheusReceiver>> PrometheusReceiver::New(Config cfg,
                                                                    consumer::ConsumerPtr<tmetric::Metrics> next,
                                                                    const component::CreateSettings& set) {
  // Reloading comes first, so a bad configuration fails before anything is created.
  if (Error err = cfg.config.Reload()) return Errorf("failed to reload Prometheus config: {}", err);
  std::shared_ptr<PrometheusReceiver> r(new PrometheusReceiver());
  // cfg is moved from here, so the lines below read r->cfg_ instead.
  r->cfg_ = std::move(cfg);
  r->next_ = std::move(next);
  r->settings_ = std::make_unique<component::CreateSettings>(set);
  // The API server manager and the allocator manager are handed this same object, which is how
  // they share one configuration.
  r->shared_ = std::make_shared<SharedPromConfig>(r->cfg_.config.doc);
  r->registerer_ = std::make_unique<Registerer>(std::make_shared<Registry>(),
                                                MetricLabels{{"receiver", set.id.String()}});
  if (r->cfg_.api_server.enabled) {
    r->api_server_ = std::make_unique<APIServerManager>(set, r->cfg_.api_server, r->shared_,
                                                        r->registerer_->Underlying());
  }
  // Stays empty when no target allocator is configured; the manager is created either way, because
  // Start relies on it.
  std::optional<TargetAllocatorConfig> ta;
  if (const TargetAllocatorConfig* t = r->cfg_.target_allocator.Get()) ta = *t;
  r->allocator_ = std::make_unique<TargetAllocatorManager>(set, std::move(ta), r->shared_,
                                                           r->cfg_.config.doc.scrape_configs);
  return r;
}

// Destroying a std::thread that is still joinable ends the process, so the threads must be joined
// here if nobody called Shutdown. A destructor cannot return the error, so it is dropped.
PrometheusReceiver::~PrometheusReceiver() { (void)Shutdown(Context::Background()); }

// Computes the values afresh on each call. A job with three targets, two of them up, gives active
// 3 and up 2.
std::vector<RegistryFamily> ScrapeEngineMetrics(const promengine::scrape::Manager& m) {
  RegistryFamily pools{.name = "prometheus_target_scrape_pools", .help = "Number of scrape pools."};
  RegistryFamily active{.name = "prometheus_target_active_targets", .help = "Number of active targets per job."};
  RegistryFamily up{.name = "prometheus_target_up_targets",
                    .help = "Number of targets per job whose last scrape succeeded."};
  RegistryFamily dropped{.name = "prometheus_target_dropped_targets",
                         .help = "Number of targets per job dropped by relabelling in the last sync."};
  std::vector<std::string> names = m.ScrapePools();
  pools.samples.push_back({.value = static_cast<double>(names.size())});
  std::map<std::string, std::vector<std::shared_ptr<promengine::scrape::Target>>> targets = m.TargetsActive();
  std::map<std::string, size_t> drops = m.TargetsDroppedCounts();
  // The pool names decide which jobs are reported. Both maps are read with operator[], so a pool
  // without targets or drops gets samples of 0 instead of being left out.
  for (const std::string& job : names) {
    const auto& ts = targets[job];
    size_t healthy = 0;
    for (const auto& t : ts) healthy += t->Status().health == promengine::scrape::Health::Up ? 1 : 0;
    const MetricLabels l{{"scrape_job", job}};
    active.samples.push_back({l, static_cast<double>(ts.size())});
    up.samples.push_back({l, static_cast<double>(healthy)});
    dropped.samples.push_back({l, static_cast<double>(drops[job])});
  }
  return {std::move(pools), std::move(active), std::move(up), std::move(dropped)};
}

// Turns the discovery engine's snapshot into registry families, moving names, help texts and
// labels out of the snapshot.
std::vector<RegistryFamily> DiscoveryEngineMetrics(const promengine::discovery::Metrics& m) {
  std::vector<RegistryFamily> out;
  for (promengine::discovery::MetricFamily& f : m.Snapshot()) {
    RegistryFamily r{.name = std::move(f.name), .help = std::move(f.help)};
    switch (f.kind) {
      case promengine::discovery::MetricKind::Gauge: r.type = "gauge"; break;
      case promengine::discovery::MetricKind::Counter: r.type = "counter"; break;
      case promengine::discovery::MetricKind::Summary: r.type = "summary"; break;
    }
    for (promengine::discovery::MetricPoint& p : f.points) r.samples.push_back({std::move(p.labels), p.value});
    // A summary is flattened into samples: quantiles 0.5 and 0.9 give two samples with a quantile
    // label, then one with the suffix _sum and one with _count.
    for (promengine::discovery::MetricSummary& s : f.summaries) {
      for (const auto& [q, v] : s.quantiles) {
        MetricLabels l = s.labels;
        l.emplace_back("quantile", fmt::format("{}", q));
        r.samples.push_back({std::move(l), v});
      }
      r.samples.push_back({s.labels, s.sum, "_sum"});
      // The labels may be moved only in this last use; moving them earlier would leave the samples
      // after it without labels.
      r.samples.push_back({std::move(s.labels), static_cast<double>(s.count), "_count"});
    }
    out.push_back(std::move(r));
  }
  return out;
}

const std::shared_ptr<Registry>& PrometheusReceiver::MetricsRegistry() const { return registerer_->Underlying(); }

std::string PrometheusReceiver::APIServerAddr() const { return api_server_ ? api_server_->Addr() : std::string(); }

// Creates both engines and starts their threads, though the scrape thread waits until Release.
// After an early error return, what was already started stays in the members, and Shutdown cleans
// it up.
Error PrometheusReceiver::InitPrometheusComponents(const std::shared_ptr<component::Host>& host) {
  const Logger& logger = settings_->telemetry.logger;
  // Derived from the background context and not from the one passed to Start, as the engines must
  // keep running after Start returns. cancel_ is stored before a thread starts, so Shutdown can
  // end discovery even if a later step fails.
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel_ = cancel;
  // The discovery engine's metrics are counted from its creation on.
  auto sd_metrics = std::make_shared<promengine::discovery::Metrics>("scrape");
  // The callback holds its own shared pointer to the metrics, so it does not depend on the
  // discovery manager's lifetime.
  metrics_ids_.push_back(registerer_->Register([sd_metrics] { return DiscoveryEngineMetrics(*sd_metrics); }));
  auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
  discovery_ = std::make_unique<promengine::discovery::Manager>(
      ctx, promengine::discovery::Manager::Options{.logger = logger,
                                                   .update_interval = cfg_.engine_reload_interval,
                                                   .http = promengine::discovery::RoundTripperFetcher(transport),
                                                   .metrics = sd_metrics});
  // std::thread reports a failed start by throwing; the exception is turned into an Error so that
  // callers see one kind of failure.
  try {
    discovery_task_ = std::thread([this, logger] {
      logger.Info("Starting discovery manager");
      discovery_->Run();
    });
  } catch (const std::system_error& e) {
    return Errorf("cannot start the discovery manager's thread: {}", e.what());
  }

  Result<std::shared_ptr<receiverhelper::ObsReport>> obs = receiverhelper::ObsReport::New(
      {.receiver_id = settings_->id, .transport = "http", .receiver_settings = *settings_});
  if (!obs.ok()) return obs.error();
  auto appendable = std::make_shared<Appendable>(
      AppendableSettings{.sink = next_,
                         .use_metadata = !cfg_.ignore_metadata,
                         .external_labels = shared_->Get().global.external_labels,
                         .trim_suffixes = cfg_.trim_metric_suffixes,
                         .logger = logger,
                         .build_version = settings_->build_info.version,
                         .obsrecv = *obs});
  promengine::scrape::ManagerOptions opts{
      .logger = logger,
      .user_agent = settings_->build_info.command + "/" + settings_->build_info.version,
      .pass_metadata = true,
      .start_timestamps = EnableCreatedTimestampZeroIngestionGate().IsEnabled(),
      .scrape_on_shutdown = cfg_.scrape_on_shutdown,
      .discovery_reload_on_startup = cfg_.discovery_reload_on_startup,
      .skip_offsetting = cfg_.skip_offsetting,
      .discovery_reload_interval = cfg_.engine_reload_interval,
  };
  // An offset of zero or less leaves the option as the manager has it by default. The cast drops
  // any part below a millisecond.
  if (cfg_.initial_scrape_offset > cfgmap::Duration::zero()) {
    opts.initial_scrape_offset = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.initial_scrape_offset);
  }
  scrape_ = std::make_unique<promengine::scrape::Manager>(std::move(opts), appendable);
  // This callback holds a raw pointer to the scrape manager, so it has to be unregistered before
  // scrape_ is destroyed. Shutdown does that.
  metrics_ids_.push_back(registerer_->Register([s = scrape_.get()] { return ScrapeEngineMetrics(*s); }));
  // A weak pointer keeps the scrape thread from prolonging the host's life; if the host is gone,
  // the error is only logged.
  std::weak_ptr<component::Host> weak_host = host;
  auto run_scrapes = [this, logger, weak_host] {
    {
      std::unique_lock lock(mu_);
      // The condition is tested under the lock, so a Release that came before the wait is still
      // seen. The lock is dropped before Run, which would otherwise hold mu_ for as long as
      // scraping goes on.
      cv_.wait(lock, [this] { return released_; });
      if (!loaded_) return;
    }
    logger.Info("Starting scrape manager");
    if (Error err = scrape_->Run(discovery_->SyncCh())) {
      logger.Error("Scrape manager failed", {ErrorField(err)});
      if (auto h = weak_host.lock()) componentstatus::ReportStatus(h.get(), componentstatus::NewFatalErrorEvent(err));
    }
  };
  try {
    scrape_task_ = std::thread(std::move(run_scrapes));
  } catch (const std::system_error& e) {
    return Errorf("cannot start the scrape manager's thread: {}", e.what());
  }
  return {};
}

// The first call decides. After Start has released with true, the Release(false) in Shutdown
// changes nothing; if Shutdown comes first, the waiting thread wakes with loaded_ false and ends.
void PrometheusReceiver::Release(bool loaded) {
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  loaded_ = loaded;
  cv_.notify_all();
}

Error PrometheusReceiver::Start(const Context& ctx, const std::shared_ptr<component::Host>& host) {
  const Logger& logger = settings_->telemetry.logger;
  if (Error err = InitPrometheusComponents(host)) {
    logger.Error("Failed to initPrometheusComponents Prometheus components", {ErrorField(err)});
    return err;
  }
  // Must come before Release, so that scraping does not begin until the allocator manager has
  // started with both engines. On failure the scrape thread stays waiting until Shutdown.
  if (Error err = allocator_->Start(ctx, host, scrape_.get(), discovery_.get())) return err;
  Release(true);
  if (api_server_) {
    // A failure here is logged but does not fail Start: scraping goes on without the API server.
    if (Error err = api_server_->Start(ctx, host, scrape_.get())) {
      logger.Error("Failed to start APIServer", {ErrorField(err)});
    }
  }
  return {};
}

// May run twice, first by a direct call and again from the destructor: finished threads are no
// longer joinable, and the list of callback ids is empty by then. The engines are told to stop
// before the joins, which would otherwise wait for threads that have no reason to end.
Error PrometheusReceiver::Shutdown(const Context& ctx) {
  if (cancel_) cancel_();
  if (scrape_) scrape_->Stop();
  // A scrape task still waiting for the configuration ends without running.
  Release(false);
  if (scrape_task_.joinable()) scrape_task_.join();
  if (discovery_task_.joinable()) discovery_task_.join();
  if (allocator_) allocator_->Shutdown();
  // Taking the ids out of the member with exchange means a second call unregisters nothing.
  for (uint64_t id : std::exchange(metrics_ids_, {})) registerer_->Unregister(id);
  Error err;
  // The API server's error is the only one returned; the steps before it report none.
  if (api_server_) err = api_server_->Shutdown(ctx);
  return err;
}

}  // namespace quarnel::prometheusreceiver
