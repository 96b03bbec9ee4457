/*
 * Turns per-job discovery settings into running threads and forwards what they find as one merged
 * set. ApplyConfig stops the previous discoverers, builds new ones and starts a thread for each;
 * their callbacks store groups in targets_ and raise triggered_. Run checks that flag once per
 * update_interval, takes a copy through AllGroups and tries to push it to sync_. All of this state
 * is shared under mu_, which must not be held while discoverer threads are joined, because their
 * callbacks take it too.
 */
#include <system_error>

#include "internal/base/thread.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

// Reports once and returns without watching the context, so its thread ends right after the first
// update.
class StaticDiscoverer final : public Discoverer {
 public:
  explicit StaticDiscoverer(Groups groups) : groups_(std::move(groups)) {}
  void Run(const Context&, const Update& up) override { up(groups_); }

 private:
  Groups groups_;
};

}  // namespace

std::unique_ptr<Discoverer> NewStatic(Groups groups) { return std::make_unique<StaticDiscoverer>(std::move(groups)); }

Configs Configs::Of(const config::ScrapeConfig& job) {
  return Configs{.static_configs = job.static_configs,
                 .file_sd_configs = job.file_sd_configs,
                 .http_sd_configs = job.http_sd_configs,
                 .kubernetes_sd_configs = job.kubernetes_sd_configs};
}

// The thread is declared last so that it is destroyed first: its join finishes while the
// discoverer it runs still exists.
struct Manager::Provider {
  std::string job{};
  std::unique_ptr<Discoverer> discoverer{};
  Context::CancelFunc cancel{};
  std::jthread thread{};
};

Manager::Manager(Context ctx, Options opts) : ctx_(ctx), opts_(std::move(opts)) {
  if (!opts_.metrics) opts_.metrics = std::make_shared<Metrics>();
  auto [own, cancel] = ctx.WithCancel();
  ctx_ = own;
  cancel_ = cancel;
}

Manager::~Manager() {
  cancel_();
  StopProviders();
}

void Manager::StopProviders() {
  std::vector<std::unique_ptr<Provider>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(providers_);
    // Updates still coming from the old ones are ignored from here on.
    targets_.clear();
    ++generation_;
  }
  // Every context is cancelled before the first join, so the threads wind down side by side. The
  // lock is already released here; otherwise a callback waiting for mu_ could not finish and the
  // join would hang.
  for (auto& p : old) {
    if (p) p->cancel();
  }
  old.clear();  // joins
}

Error Manager::ApplyConfig(const std::map<std::string, Configs>& jobs) {
  StopProviders();
  std::vector<std::unique_ptr<Provider>> made;
  std::vector<Error> failures;
  auto add = [&](const std::string& job, Result<std::unique_ptr<Discoverer>> d) {
    if (!d.ok()) {
      opts_.logger.Error("Cannot create service discovery", {{"job", job}, ErrorField(d.error())});
      failures.push_back(Errorf("job {}: {}", Quote(job), d.error()));
      return;
    }
    // The position in made later becomes the key in targets_. If job a has a static list and one
    // file config, and job b has one HTTP config, a gets 0 and 1 and b gets 2.
    made.push_back(std::make_unique<Provider>(Provider{.job = job, .discoverer = std::move(*d)}));
  };
  for (const auto& [job, cfgs] : jobs) {
    if (!cfgs.static_configs.empty()) add(job, NewStatic(cfgs.static_configs));
    for (const config::FileSDConfig& f : cfgs.file_sd_configs) {
      add(job, NewFile(f, FileOptions{.logger = opts_.logger, .settle = opts_.file.settle, .metrics = opts_.metrics}));
    }
    for (const config::HTTPSDConfig& h : cfgs.http_sd_configs) {
      if (!opts_.http) {
        add(job, Error::New("HTTP discovery has no client"));
        continue;
      }
      add(job, NewHTTP(h, opts_.http,
                       HTTPOptions{.logger = opts_.logger, .limits = opts_.limits, .metrics = opts_.metrics}));
    }
    for (const config::KubernetesSDConfig& k : cfgs.kubernetes_sd_configs) {
      add(job, opts_.kubernetes ? opts_.kubernetes(k)
                                : NewKubernetes(k, {.logger = opts_.logger, .metrics = opts_.metrics}));
    }
  }
  opts_.metrics->SetFailedConfigs(failures.size());
  std::lock_guard lock(mu_);
  jobs_.clear();
  std::map<std::string, size_t> none;
  for (const auto& [job, unused] : jobs) {
    jobs_.push_back(job);
    none[job] = 0;
  }
  // Jobs no longer configured go; the others count again from the next update.
  opts_.metrics->SetDiscoveredTargets(none);
  // Forces a send even if no discoverer reports, so the receiver learns of removed jobs.
  triggered_ = true;
  for (size_t i = 0; i < made.size(); ++i) {
    Provider& p = *made[i];
    auto derived = ctx_.WithCancel();
    Context pctx = derived.first;
    p.cancel = derived.second;
    size_t gen = generation_;
    try {
      // The reference to p stays valid when made is moved, since each Provider lives on the heap.
      // An early callback blocks on mu_ until providers_ is assigned below.
      p.thread = std::jthread([this, &p, pctx, gen, i] {
        NameThisThread("prom-discovery");
        p.discoverer->Run(pctx, [this, gen, i](Groups groups) {
          std::lock_guard lock(mu_);
          if (gen != generation_) return;
          opts_.metrics->ReceivedUpdate();
          auto& mine = targets_[i];
          // Merges by source: a group in this update replaces the earlier one whole, and a source
          // not mentioned keeps what it had.
          for (TargetGroup& g : groups) mine[g.source] = std::move(g);
          triggered_ = true;
        });
      });
    } catch (const std::system_error& e) {
      // The job's other discoverers go on; this one finds nothing.
      opts_.logger.Error("Cannot start service discovery", {{"job", p.job}, {"error", e.what()}});
      failures.push_back(Errorf("job {}: cannot start service discovery thread: {}", Quote(p.job), e.what()));
    }
  }
  providers_ = std::move(made);
  return Join(failures);
}

// The caller must hold mu_. Groups are copied, so targets_ stays complete for the next send.
JobGroups Manager::AllGroups() {
  JobGroups out;
  std::map<std::string, size_t> counts;
  for (const std::string& job : jobs_) {
    // Creates an empty entry, so a job that has found nothing yet is still sent.
    out[job];
    counts[job] = 0;
  }
  for (const auto& [i, groups] : targets_) {
    if (i >= providers_.size()) continue;
    const std::string& job = providers_[i]->job;
    Groups& dst = out[job];
    for (const auto& [source, g] : groups) {
      dst.push_back(g);
      counts[job] += g.targets.size();
    }
  }
  opts_.metrics->SetDiscoveredTargets(counts);
  return out;
}

void Manager::Run() {
  NameThisThread("prom-discovery");
  while (ctx_.Sleep(opts_.update_interval)) {
    std::unique_lock lock(mu_);
    if (!triggered_) continue;
    JobGroups all = AllGroups();
    // Cleared with the state taken: a change from here on is sent next time.
    triggered_ = false;
    lock.unlock();
    if (sync_.TryPush(all)) {
      opts_.metrics->SentUpdate();
    } else {
      opts_.metrics->DelayedUpdate();
      opts_.logger.Debug("Discovery receiver's channel was full so will retry the next cycle");
      // Raises the flag again so the next cycle retries with a fresh copy, which also includes
      // updates that arrived meanwhile.
      lock.lock();
      triggered_ = true;
    }
  }
  StopProviders();
  sync_.Close();
}

}  // namespace quarnel::promengine::discovery
