/*
 * Creates the receiver for metrics and logs pipelines so that both get the same instance when they
 * share a configuration object. Each create function calls LoadOrCreate, which looks the
 * configuration up in a process-wide map under a mutex, and then hands its own consumer to the
 * receiver found or made. Shutdown takes the entry out of the map again, after which the same
 * configuration would get a new instance.
 */
#include "receiver/k8sclusterreceiver/factory.h"

#include <map>
#include <mutex>

#include "receiver/k8sclusterreceiver/config.h"
#include "receiver/k8sclusterreceiver/k8sclusterreceiver.h"

namespace quarnel::k8sclusterreceiver {

namespace {

// The instance of one configuration in the pipelines. Start and Shutdown
// reach the instance once each, with the host of the first caller itself
// (the instance asks it for the pipelines' exporters).
class Shared final : public component::Component {
 public:
  Shared(std::shared_ptr<KubernetesReceiver> r, std::function<void()> remove)
      : r_(std::move(r)), remove_(std::move(remove)) {}
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override {
    // Concurrent callers wait here until the first has finished, so err_ is set before it is read.
    // Later callers get the first call's result, a failure included.
    std::call_once(start_, [&] { err_ = r_->Start(ctx, host); });
    return err_;
  }
  Error Shutdown(const Context& ctx) override {
    // Local, unlike err_: only the call that really stops the receiver reports its error, and
    // later calls return an empty one.
    Error err;
    std::call_once(stop_, [&] {
      err = r_->Shutdown(ctx);
      // Runs after the receiver has stopped; until then a lookup still finds this instance.
      remove_();
    });
    return err;
  }
  KubernetesReceiver& Unwrap() { return *r_; }

 private:
  std::shared_ptr<KubernetesReceiver> r_;
  std::function<void()> remove_;
  std::once_flag start_, stop_;
  Error err_;
};

struct Instances {
  std::mutex mu;
  // Keyed by ownership, not by content: two configurations with equal values are two entries. The
  // key also keeps its configuration alive for as long as the entry exists.
  std::map<std::shared_ptr<component::Config>, std::shared_ptr<Shared>, std::owner_less<>> by_config;
};

Instances& SharedInstances() {
  static auto* instances = new Instances();  // used until the process ends
  return *instances;
}

Result<std::shared_ptr<Shared>> LoadOrCreate(const component::CreateSettings& set, const component::ConfigPtr& cfg) {
  const Config* c = component::RecordOf<Config>(cfg);
  if (c == nullptr) return Error::New("configuration is not a Kubernetes cluster receiver configuration");
  Instances& all = SharedInstances();
  // Held across lookup, creation and insertion, so two pipelines cannot both create an instance
  // for one configuration. The mutex is not recursive: nothing called from here may shut a Shared
  // down or call LoadOrCreate.
  std::lock_guard lock(all.mu);
  // On a hit the settings in set are not used; the instance keeps those of the pipeline that was
  // created first.
  if (auto it = all.by_config.find(cfg); it != all.by_config.end()) return it->second;
  Result<std::shared_ptr<KubernetesReceiver>> r = NewReceiver(*c, set);
  // A failed creation leaves no entry, so the next call tries again.
  if (!r.ok()) return r.error();
  // Weak, so that the instance's callback does not by itself prolong the configuration's life.
  // While the entry exists its key holds the configuration, and the lock in the callback succeeds.
  std::weak_ptr<component::Config> key = cfg;
  auto shared = std::make_shared<Shared>(std::move(*r), [key] {
    Instances& inst = SharedInstances();
    std::lock_guard l(inst.mu);
    if (auto k = key.lock()) inst.by_config.erase(k);
  });
  all.by_config.emplace(cfg, shared);
  return shared;
}

}  // namespace

std::shared_ptr<xreceiver::Factory> NewFactory() {
  auto metrics = [](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                    consumer::ConsumerPtr<tmetric::Metrics> next) -> Result<std::shared_ptr<component::Component>> {
    Result<std::shared_ptr<Shared>> s = LoadOrCreate(set, cfg);
    if (!s.ok()) return s.error();
    (*s)->Unwrap().SetMetricsConsumer(std::move(next));
    return std::shared_ptr<component::Component>(*s);
  };
  auto logs = [](const Context&, const component::CreateSettings& set, component::ConfigPtr cfg,
                 consumer::ConsumerPtr<tlog::Logs> next) -> Result<std::shared_ptr<component::Component>> {
    Result<std::shared_ptr<Shared>> s = LoadOrCreate(set, cfg);
    if (!s.ok()) return s.error();
    (*s)->Unwrap().SetLogsConsumer(std::move(next));
    return std::shared_ptr<component::Component>(*s);
  };
  return xreceiver::NewFactory(
      component::MustNewType(metadata::kType), {[] { return component::NewConfig(CreateDefaultConfig()); }},
      {.metrics = {metrics, component::StabilityLevel::Beta}, .logs = {logs, component::StabilityLevel::Beta}});
}

}  // namespace quarnel::k8sclusterreceiver
