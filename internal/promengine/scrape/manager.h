// Scrape pools and the manager that runs them.
//
//   scrape::Manager m({.logger = log, .user_agent = "agent/1.0"}, appendable);
//   m.ApplyConfig(cfg);                      // one pool per job
//   std::thread run([&] { (void)m.Run(discovery.SyncCh()); });
//   ...
//   m.Stop();                                // stops every loop; Run returns
//
// A pool turns its job's discovered groups into targets through the job's
// relabelling and runs one loop per target. A target that stays (same
// labels, same URL) keeps its loop, its status and its metadata; a target
// that goes writes stale markers for its series; a target that is new gets
// a loop. Targets dropped by relabelling are kept for the API, at most
// keep_dropped_targets of them when the job sets it. Past the job's
// target_limit every scrape of the pool fails with "target_limit exceeded
// (number of targets: %d, limit: %d)".
//
// A changed job (ApplyConfig with other settings under the same name)
// restarts its loops with the new settings; targets that stay keep their
// status and stale-marker memory. A job that is gone stops its pool and its
// targets' series go stale.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/promengine/config/config.h"
#include "internal/promengine/scrape/loop.h"

namespace quarnel::promengine::scrape {

using JobGroups = std::map<std::string, std::vector<config::TargetGroup>>;

struct ManagerOptions {
  Logger logger{};
  std::string user_agent{};
  bool pass_metadata = true;
  bool start_timestamps = false;
  // A last scrape of every target when the manager stops.
  bool scrape_on_shutdown = false;
  // Apply the first discovery update at once instead of at the next reload.
  bool discovery_reload_on_startup = false;
  std::optional<std::chrono::milliseconds> initial_scrape_offset{};
  bool skip_offsetting = false;
  // Discovery updates are applied at most this often.
  std::chrono::milliseconds discovery_reload_interval{5000};
  // Makes a job's HTTP client; NewClient when unset.
  std::function<Result<std::shared_ptr<nethttp::RoundTripper>>(const config::ScrapeConfig&)> client_factory{};
  size_t max_tracked_series = kMaxTrackedSeries;
  // The threads that run every pool's scrapes, at most (started as the
  // scrapes need them).
  size_t scrape_workers = kDefaultScrapeWorkers;
  // Starts the manager's threads; a plain std::jthread when unset.
  Scheduler::ThreadStarter start_thread{};
};

class Pool {
 public:
  Pool(std::shared_ptr<const config::ScrapeConfig> job, LoopOptions loop_options, Logger logger);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The job's targets are now those of groups.
  void Sync(const std::vector<config::TargetGroup>& groups);
  // The job's settings changed: every loop restarts with them.
  void Reload(std::shared_ptr<const config::ScrapeConfig> job, LoopOptions loop_options);
  // Stops every loop, scraping once more first when final_scrape, writing
  // stale markers when stale_markers.
  void Stop(bool final_scrape, bool stale_markers);

  const std::string& Name() const { return job_->job_name; }
  std::vector<std::shared_ptr<Target>> ActiveTargets() const;
  // The discovered labels of targets that relabelling dropped.
  std::vector<labels::Labels> DroppedTargets() const;
  // All targets dropped in the last sync, counted even past
  // keep_dropped_targets.
  size_t DroppedCount() const;

 private:
  void SyncLocked(const std::vector<config::TargetGroup>& groups);
  std::unique_ptr<Loop> NewLoop(std::shared_ptr<Target> target);
  void ApplyTargetLimit();

  Logger logger_;
  mutable std::mutex mu_;
  std::shared_ptr<const config::ScrapeConfig> job_;
  LoopOptions loop_options_;
  std::vector<config::TargetGroup> groups_;
  std::map<uint64_t, std::unique_ptr<Loop>> loops_;
  std::vector<labels::Labels> dropped_;
  size_t dropped_count_ = 0;
};

class Manager {
 public:
  Manager(ManagerOptions opts, std::shared_ptr<Appendable> appendable);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One pool per job of cfg (scrape_config_files included): new jobs get a
  // pool, changed ones are reloaded, gone ones stopped. A job whose client
  // cannot be made is left out and its error returned, joined with others.
  Error ApplyConfig(const config::Config& cfg);

  // Takes discovery updates from ch and applies them to the pools, at most
  // once per discovery_reload_interval, until Stop or until ch is closed.
  // Fails at once when the threads that run the scrapes cannot start.
  Error Run(BoundedQueue<JobGroups>& ch);
  // Stops Run and every loop (a last scrape first with scrape_on_shutdown).
  void Stop();

  std::vector<std::string> ScrapePools() const;
  std::map<std::string, std::vector<std::shared_ptr<Target>>> TargetsActive() const;
  std::map<std::string, std::vector<labels::Labels>> TargetsDropped() const;
  std::map<std::string, size_t> TargetsDroppedCounts() const;

 private:
  Result<LoopOptions> OptionsFor(const std::shared_ptr<const config::ScrapeConfig>& job);
  void Apply(const JobGroups& update);

  ManagerOptions opts_;
  std::shared_ptr<Appendable> appendable_;
  std::shared_ptr<Scheduler> scheduler_;
  // The refused commits of every loop, bounded in rate.
  std::shared_ptr<LossLog> losses_;
  uint64_t seed_;
  std::stop_source stop_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<std::string, std::shared_ptr<const config::ScrapeConfig>> jobs_;
  std::map<std::string, std::unique_ptr<Pool>> pools_;
  JobGroups groups_;  // the last groups of every job
};

}  // namespace quarnel::promengine::scrape
