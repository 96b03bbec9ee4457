/*
 * Keeps one pool of scrape loops per job and matches both to the current configuration and the
 * discovered targets. Run gathers target groups from a queue and hands them to Apply, which syncs
 * the pool of each named job; ApplyConfig adds, reloads or removes pools. A pool relabels the
 * groups into targets, keys its loops by target hash, and starts or stops the difference. The
 * manager's lock is taken before a pool's lock. Once the manager has stopped, neither Apply nor
 * ApplyConfig changes anything.
 */
#include "internal/promengine/scrape/manager.h"

#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>

#include "internal/base/plain.h"
#include "internal/base/thread.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/relabel/target.h"
#include "internal/promengine/scrape/client.h"
#include "internal/promengine/scrape/lookups.h"

namespace quarnel::promengine::scrape {
namespace {

// A label that does not parse, or that gives zero or less, yields the job's own setting, so the
// result is positive whenever the fallback is.
std::chrono::milliseconds DurationLabel(const labels::Labels& ls, std::string_view name,
                                        std::chrono::milliseconds fallback) {
  Result<config::Duration> d = config::ParseDuration(ls.Get(name));
  return d.ok() && d->count() > 0 ? *d : fallback;
}

// The threads that run last scrapes side by side, at most.
constexpr size_t kLastScrapeThreads = 16;

// Stops the loops together: each is asked first, so that none waits for
// the others' scrapes to end; last scrapes run side by side, on a few
// threads and the caller's (alone when no thread can start).
void StopAll(std::vector<std::unique_ptr<Loop>>& loops, bool final_scrape, bool stale_markers) {
  // With no final scrape the loops are stopped one after another below; having been asked here,
  // they wind down meanwhile.
  for (auto& l : loops) l->RequestStop();
  if (!final_scrape) {
    for (auto& l : loops) l->Stop(false, stale_markers);
    return;
  }
  // Shared index that deals out the loops: each next++ gives a different number, so no loop is
  // stopped twice and a slow one holds up only the thread that took it.
  std::atomic<size_t> next{0};
  auto stop_some = [&] {
    for (size_t i = next++; i < loops.size(); i = next++) loops[i]->Stop(true, stale_markers);
  };
  // Declared after next and stop_some, so it is destroyed first: the jthreads join there, and the
  // function returns only when every last scrape is done and nothing uses those locals any more.
  std::vector<std::jthread> last;
  // Counts from 1 because the caller is one of the workers: 5 loops start 4 threads, 40 loops
  // start 15, and one loop starts none.
  for (size_t i = 1; i < std::min(loops.size(), kLastScrapeThreads); ++i) {
    try {
      last.emplace_back([&stop_some] {
        NameThisThread("scrape-last");
        stop_some();
      });
    } catch (const std::system_error&) {
      break;  // the threads there are, and this one, do the rest
    }
  }
  stop_some();
}

// The buffer starts zeroed and its last byte is never offered to gethostname, so strlen finds an
// end even for a name that was cut off. A failed lookup gives seed 0.
uint64_t HostSeed() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return 0;
  return XXH64(host, std::strlen(host), 0);
}

}  // namespace

// ---- Pool ----

Pool::Pool(std::shared_ptr<const config::ScrapeConfig> job, LoopOptions loop_options, Logger logger)
    : logger_(std::move(logger)), job_(std::move(job)), loop_options_(std::move(loop_options)) {}

// Loops still held here end without a last scrape or stale markers. After an explicit Stop there
// are none left, so this does nothing.
Pool::~Pool() { Stop(false, false); }

std::unique_ptr<Loop> Pool::NewLoop(std::shared_ptr<Target> target) {
  return std::make_unique<Loop>(std::move(target), loop_options_);
}

// The groups are kept because Reload has to relabel them again under a new job without waiting for
// discovery to send them.
void Pool::Sync(const std::vector<config::TargetGroup>& groups) {
  std::lock_guard lock(mu_);
  groups_ = groups;
  SyncLocked(groups_);
}

// The caller holds mu_. Works by difference: builds the wanted targets, takes out loops whose hash
// is no longer wanted, adds loops for new hashes, and starts whatever is not running. A loop whose
// hash stays keeps its Target object, and the equal one built here is discarded.
void Pool::SyncLocked(const std::vector<config::TargetGroup>& groups) {
  std::vector<Error> failures;
  std::map<uint64_t, std::shared_ptr<Target>> wanted;
  dropped_.clear();
  dropped_count_ = 0;
  const uint64_t keep_dropped = job_->limits.keep_dropped_targets;
  for (const config::TargetGroup& g : groups) {
    for (relabel::Target& t : relabel::TargetsFromGroup(g, *job_, failures)) {
      if (t.Dropped()) {
        ++dropped_count_;
        // A limit of 0 keeps the labels of every dropped target. With a limit of 2 and 5 dropped
        // targets, two label sets are kept while the count still says 5.
        if (keep_dropped == 0 || dropped_.size() < keep_dropped) dropped_.push_back(std::move(t.discovered));
        continue;
      }
      std::string url = relabel::TargetURL(t.labels, *job_);
      const auto interval = DurationLabel(t.labels, labels::kScrapeIntervalLabel, job_->scrape_interval);
      const auto timeout = DurationLabel(t.labels, labels::kScrapeTimeoutLabel, job_->scrape_timeout);
      auto target = std::make_shared<Target>(std::move(t.labels), std::move(t.discovered), std::move(url), interval,
                                             timeout);
      // std::move is only a cast here, so Hash still reads a whole target; the pointer is moved
      // from inside emplace, after both arguments exist.
      wanted.emplace(target->Hash(), std::move(target));  // the first of equal targets stays
    }
  }
  // Targets that could not be built are logged only; the rest of the sync goes on without them.
  for (const Error& err : failures) {
    logger_.Error("Creating target failed", {{"scrape_pool", job_->job_name}, ErrorField(err)});
  }

  std::vector<std::unique_ptr<Loop>> gone;
  for (auto it = loops_.begin(); it != loops_.end();) {
    if (wanted.contains(it->first)) {
      ++it;
    } else {
      gone.push_back(std::move(it->second));
      it = loops_.erase(it);
    }
  }
  for (auto& [hash, target] : wanted) {
    if (!loops_.contains(hash)) loops_.emplace(hash, NewLoop(target));
  }
  // The limit holds before a new loop's first scrape.
  ApplyTargetLimit();
  // A loop that cannot start now is started at the next sync.
  for (auto& [hash, loop] : loops_) {
    if (loop->Running()) continue;
    if (Error err = loop->Start()) {
      logger_.Error("Starting scrape loop failed",
                    {{"scrape_pool", job_->job_name}, {"target", loop->GetTarget()->URL()}, ErrorField(err)});
    }
  }
  // Targets that went away: their series go stale.
  StopAll(gone, false, true);
}

// The limit fails the whole pool, not just the excess: with a limit of 100 and 101 loops, all 101
// get the error. Back at 100, err stays empty and setting it clears the earlier error, which is
// why it is set on every call. A limit of 0 means no limit.
void Pool::ApplyTargetLimit() {
  const uint64_t limit = job_->limits.target_limit;
  Error err;
  if (limit != 0 && loops_.size() > limit) {
    err = Errorf("target_limit exceeded (number of targets: {}, limit: {})", loops_.size(), limit);
  }
  for (auto& [hash, loop] : loops_) loop->SetForcedError(err);
}

// The new job and options must be in place before NewLoop and SyncLocked, which read them. The old
// loops are stopped before their series are inherited, so that nothing is still writing to them,
// and without stale markers, since most of the targets may well continue.
void Pool::Reload(std::shared_ptr<const config::ScrapeConfig> job, LoopOptions loop_options) {
  std::lock_guard lock(mu_);
  job_ = std::move(job);
  loop_options_ = std::move(loop_options);
  // Every loop restarts under the new settings; a target that stays keeps
  // its status and what its loop wrote last.
  std::vector<std::unique_ptr<Loop>> old;
  for (auto& [hash, loop] : loops_) old.push_back(std::move(loop));
  loops_.clear();
  StopAll(old, false, false);
  for (auto& loop : old) {
    auto fresh = NewLoop(loop->GetTarget());
    fresh->InheritSeries(*loop);
    // The fresh loop is not started yet. SyncLocked either starts it or, when its target is no
    // longer wanted, stops it with the markers for the series it inherited.
    loops_.emplace(fresh->GetTarget()->Hash(), std::move(fresh));
  }
  // The targets are built again under the new relabelling: those that
  // change or go write their stale markers, the others start again.
  SyncLocked(groups_);
}

// The loops are moved out under the lock and stopped outside it, so ActiveTargets and the other
// readers do not wait for last scrapes. A second call finds no loops.
void Pool::Stop(bool final_scrape, bool stale_markers) {
  std::vector<std::unique_ptr<Loop>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [hash, loop] : loops_) all.push_back(std::move(loop));
    loops_.clear();
  }
  StopAll(all, final_scrape, stale_markers);
}

// The pointers share ownership, so a target stays valid for the caller even after its loop is
// gone.
std::vector<std::shared_ptr<Target>> Pool::ActiveTargets() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Target>> out;
  for (const auto& [hash, loop] : loops_) out.push_back(loop->GetTarget());
  return out;
}

std::vector<labels::Labels> Pool::DroppedTargets() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t Pool::DroppedCount() const {
  std::lock_guard lock(mu_);
  return dropped_count_;
}

// ---- Manager ----

Manager::Manager(ManagerOptions opts, std::shared_ptr<Appendable> appendable)
    : opts_(std::move(opts)),
      appendable_(std::move(appendable)),
      scheduler_(std::make_shared<Scheduler>(Scheduler::Options{
          .max_workers = opts_.scrape_workers, .logger = opts_.logger, .start_thread = opts_.start_thread})),
      losses_(LossLog::New(opts_.logger)),
      seed_(HostSeed()) {}

Manager::~Manager() { Stop(); }

// Reads seed_, so ApplyConfig calls it under the lock and after setting the seed. The only failure
// is a client that cannot be built.
Result<LoopOptions> Manager::OptionsFor(const std::shared_ptr<const config::ScrapeConfig>& job) {
  Result<std::shared_ptr<nethttp::RoundTripper>> client = opts_.client_factory ? opts_.client_factory(*job)
                                                                               : NewClient(job->http_client);
  if (!client.ok())
    return Errorf("error creating HTTP client for scrape pool {}: {}", Quote(job->job_name), client.error());
  // The job's client looks names up there unless a proxy may take the
  // request.
  const bool looks_up = !opts_.client_factory && job->http_client.proxy_url.empty() &&
                        !job->http_client.proxy_from_environment;
  return LoopOptions{.client = std::move(*client),
                     .appendable = appendable_,
                     .logger = opts_.logger,
                     .losses = losses_,
                     .job = job,
                     .user_agent = opts_.user_agent,
                     .pass_metadata = opts_.pass_metadata,
                     .start_timestamps = opts_.start_timestamps,
                     .jitter_seed = seed_,
                     .skip_offsetting = opts_.skip_offsetting,
                     .initial_offset = opts_.initial_scrape_offset,
                     .max_tracked_series = opts_.max_tracked_series,
                     .scheduler = scheduler_,
                     .lookups = looks_up ? SharedLookups() : nullptr};
}

// Jobs that cannot be read return an error before anything is touched, so the running pools carry
// on. Later, one job's failure does not hold back the others; their errors are collected and
// returned together.
Error Manager::ApplyConfig(const config::Config& cfg) {
  Result<std::vector<config::ScrapeConfig>> jobs = cfg.GetScrapeConfigs();
  if (!jobs.ok()) return jobs.error();
  std::lock_guard lock(mu_);
  if (stopped_) return {};
  seed_ = HostSeed() ^ cfg.global.external_labels.Hash();
  std::vector<Error> errs;
  std::map<std::string, std::shared_ptr<const config::ScrapeConfig>> next;
  for (config::ScrapeConfig& j : *jobs) {
    // The name is copied first because the other argument moves j away, and the order in which
    // arguments are evaluated is not fixed. Of jobs with the same name the first stays.
    std::string name = j.job_name;
    next.emplace(std::move(name), std::make_shared<const config::ScrapeConfig>(std::move(j)));
  }
  // Jobs that are gone: their targets' series go stale.
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (next.contains(it->first)) {
      ++it;
    } else {
      it->second->Stop(false, true);
      it = pools_.erase(it);
    }
  }
  for (auto& [name, job] : next) {
    auto pool = pools_.find(name);
    auto old = jobs_.find(name);
    // Secrets are compared in full, so a job where only a password changed still counts as changed
    // and gets a new client.
    const bool same = old != jobs_.end() && config::ToPlain(*old->second, {.show_secrets = true}) ==
                                                config::ToPlain(*job, {.show_secrets = true});
    if (pool != pools_.end() && same) {
      // Keeps the job object from the earlier call, and the pool's loops run on undisturbed.
      job = old->second;
      continue;
    }
    Result<LoopOptions> lo = OptionsFor(job);
    if (!lo.ok()) {
      opts_.logger.Error("Error reloading scrape pool", {{"scrape_pool", name}, ErrorField(lo.error())});
      errs.push_back(lo.error());
      // Without a client the old pool is not left running under outdated settings; it ends and its
      // series go stale.
      if (pool != pools_.end()) {
        pool->second->Stop(false, true);
        pools_.erase(pool);
      }
      continue;
    }
    if (pool != pools_.end()) {
      pool->second->Reload(job, std::move(*lo));
    } else {
      auto p = std::make_unique<Pool>(job, std::move(*lo), opts_.logger);
      // Groups may have arrived before the job did, as Apply stores them even for names without a
      // pool. The new pool starts from those at once.
      if (auto g = groups_.find(name); g != groups_.end()) p->Sync(g->second);
      pools_.emplace(name, std::move(p));
    }
  }
  // Only jobs with a pool count as applied: a failed one is tried again.
  std::erase_if(next, [&](const auto& kv) { return !pools_.contains(kv.first); });
  jobs_ = std::move(next);
  return Join(errs, kErrorListSeparator);
}

// An update replaces the groups of the jobs it names in full and leaves other jobs as they are.
void Manager::Apply(const JobGroups& update) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  for (const auto& [name, groups] : update) {
    groups_[name] = groups;
    if (auto p = pools_.find(name); p != pools_.end()) p->second->Sync(groups);
  }
}

// Blocks until Stop is called or the queue is closed, and fails only if the scheduler cannot
// start. Updates are gathered and applied once per interval: with 5 s, those arriving at 1 s and 2
// s are applied together at 5 s.
Error Manager::Run(BoundedQueue<JobGroups>& ch) {
  if (Error err = scheduler_->Start()) return err;
  const std::stop_token stop = stop_.get_token();
  std::optional<JobGroups> pending;
  bool first = true;
  auto next_reload = std::chrono::steady_clock::now() + opts_.discovery_reload_interval;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<JobGroups> update = ch.PopFor(next_reload > now ? next_reload - now : std::chrono::nanoseconds(0),
                                                stop);
    if (update) {
      if (!pending) pending.emplace();
      // A later update of the same job replaces the earlier one, so only its newest groups are
      // applied.
      for (auto& [name, groups] : *update) (*pending)[name] = std::move(groups);
      // The first update can skip the wait, so scraping need not sit idle for a whole interval.
      // The deadline does not move.
      if (first && opts_.discovery_reload_on_startup) {
        Apply(*pending);
        pending.reset();
      }
      first = false;
    } else if (ch.Closed()) {
      break;
    }
    // Checked after updates as well as after timeouts, so a steady stream of updates cannot put
    // the reload off. The next deadline counts from the end of Apply, so a slow one is not
    // followed by a burst of catching up.
    if (std::chrono::steady_clock::now() >= next_reload) {
      if (pending) Apply(*pending);
      pending.reset();
      next_reload = std::chrono::steady_clock::now() + opts_.discovery_reload_interval;
    }
  }
  return {};
}

// Setting stopped_ and taking the pools under one lock means no pool can be added afterwards. The
// waiting is done without the lock, and a repeated call, such as the destructor's, finds no pools.
void Manager::Stop() {
  stop_.request_stop();
  std::map<std::string, std::unique_ptr<Pool>> pools;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    pools.swap(pools_);
  }
  // Every loop of every pool is asked to stop before any is waited for.
  std::vector<Pool*> all;
  for (auto& [name, p] : pools) all.push_back(p.get());
  for (Pool* p : all) p->Stop(opts_.scrape_on_shutdown, false);
  pools.clear();
  // Comes after the pools are gone, so what their loops reported while stopping is included.
  losses_->Flush();
}

std::vector<std::string> Manager::ScrapePools() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, p] : pools_) out.push_back(name);
  return out;
}

std::map<std::string, std::vector<std::shared_ptr<Target>>> Manager::TargetsActive() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::shared_ptr<Target>>> out;
  for (const auto& [name, p] : pools_) out[name] = p->ActiveTargets();
  return out;
}

std::map<std::string, std::vector<labels::Labels>> Manager::TargetsDropped() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<labels::Labels>> out;
  for (const auto& [name, p] : pools_) out[name] = p->DroppedTargets();
  return out;
}

// Can exceed the number of label sets from TargetsDropped, which keep_dropped_targets may cut
// short.
std::map<std::string, size_t> Manager::TargetsDroppedCounts() const {
  std::lock_guard lock(mu_);
  std::map<std::string, size_t> out;
  for (const auto& [name, p] : pools_) out[name] = p->DroppedCount();
  return out;
}

}  // namespace quarnel::promengine::scrape
