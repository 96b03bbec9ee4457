#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

#include <algorithm>
#include <string>

#include "component/component.h"

namespace quarnel::k8sattributesprocessor::metadata {

std::span<const ResourceAttributeDefault> DefaultResourceAttributesConfig() {
  static constexpr ResourceAttributeDefault kTable[] = {
      {"container.id", false},        {"container.image.name", true},  {"container.image.repo_digests", false},
      {"container.image.tag", true},  {"container.image.tags", true},  {"k8s.cluster.uid", false},
      {"k8s.container.name", false},  {"k8s.cronjob.name", false},     {"k8s.cronjob.uid", false},
      {"k8s.daemonset.name", false},  {"k8s.daemonset.uid", false},    {"k8s.deployment.name", true},
      {"k8s.deployment.uid", false},  {"k8s.job.name", false},         {"k8s.job.uid", false},
      {"k8s.namespace.name", true},   {"k8s.node.name", true},         {"k8s.node.uid", false},
      {"k8s.pod.hostname", false},    {"k8s.pod.ip", false},           {"k8s.pod.name", true},
      {"k8s.pod.start_time", true},   {"k8s.pod.uid", true},           {"k8s.replicaset.name", false},
      {"k8s.replicaset.uid", false},  {"k8s.statefulset.name", false}, {"k8s.statefulset.uid", false},
      {"service.instance.id", false}, {"service.name", false},         {"service.namespace", false},
      {"service.version", false},
  };
  return kTable;
}

namespace {

struct KindNames {
  std::string_view name;         // in metric names
  std::string_view description;  // in descriptions
};
// In the order of Kind, which is the alphabetical order of the names.
constexpr KindNames kKindNames[kKinds] = {
    {"cronjob", "cronjob"}, {"daemonset", "daemonset"},   {"deployment", "deployment"},
    {"job", "job"},         {"namespace", "namespace"},   {"node", "node"},
    {"pod", "pod"},         {"replicaset", "ReplicaSet"}, {"statefulset", "statefulset"},
};
constexpr std::string_view kEventWords[3] = {"added", "updated", "deleted"};
constexpr std::string_view kEventVerbs[3] = {"add", "update", "delete"};

std::string Description(size_t kind, size_t event) {
  return "Number of " + std::string(kKindNames[kind].description) + " " + std::string(kEventVerbs[event]) +
         " events received [Development]";
}

}  // namespace

const Logger& LoggerOf(const component::TelemetrySettings& set) { return set.logger; }

std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(const component::TelemetrySettings& set) {
  auto tb = std::make_shared<TelemetryBuilder>();
  tb->meter_ = set.meter_provider ? set.meter_provider->GetMeter(kScopeName) : nullptr;
  std::vector<Error> errs;
  auto fail = [&](std::string_view name) {
    errs.push_back(Error::New("failed to create instrument " + std::string(name)));
  };
  if (!tb->meter_) return {tb, Error::New("no meter for " + std::string(kScopeName))};
  // Every instrument, made in the alphabetical order of metric names.
  struct Spec {
    std::string name;
    std::string description;
    std::string unit;
    TelemetryBuilder::CounterPtr* counter = nullptr;  // null for gauges and the association counter
    TelemetryBuilder::GaugePtr* gauge = nullptr;
  };
  std::vector<Spec> specs;
  specs.push_back(
      {"tessark.k8s.pod.association", "Number of pod associations' evaluations [Development]", "{resources}"});
  for (size_t k = 0; k < kKinds; ++k) {
    for (size_t e = 0; e < 3; ++e) {
      specs.push_back({"tessark.k8s.watcher." + std::string(kKindNames[k].name) + "." + std::string(kEventWords[e]),
                       Description(k, e), "1", &tb->new_format_[k][e]});
      if (k == static_cast<size_t>(Kind::kCronjob)) continue;
      specs.push_back({"tessark_agentsvc_k8s_" + std::string(kKindNames[k].name) + "_" + std::string(kEventWords[e]),
                       Description(k, e), "1", &tb->old_format_[k][e]});
    }
  }
  specs.push_back({"tessark.k8s.watcher.pod_cache.size", "Size of cache table containing pod info [Development]", "1",
                   nullptr, &tb->k8s_watcher_pod_cache_size});
  specs.push_back({"tessark_agentsvc_k8s_pod_table_size", "Size of table containing pod info [Development]", "1",
                   nullptr, &tb->otelsvc_k8s_pod_table_size});
  specs.push_back({"tessark_agentsvc_k8s_ip_lookup_miss",
                   "[DEPRECATED] Number of times pod by IP lookup failed [Deprecated]", "1",
                   &tb->otelsvc_k8s_ip_lookup_miss});
  std::sort(specs.begin(), specs.end(), [](const Spec& a, const Spec& b) { return a.name < b.name; });
  for (Spec& s : specs) {
    telemetry::InstrumentOptions o{.description = s.description, .unit = s.unit};
    bool made = false;
    if (s.gauge != nullptr) {
      *s.gauge = tb->meter_->Int64Gauge(s.name, o);
      made = *s.gauge != nullptr;
    } else {
      // The association counter is made per attribute combination on use;
      // this first one shows a refusing meter at construction.
      TelemetryBuilder::CounterPtr c = tb->meter_->Int64Counter(s.name, o);
      made = c != nullptr;
      if (s.counter != nullptr) *s.counter = std::move(c);
    }
    if (!made) fail(s.name);
  }
  Error err;
  if (!errs.empty()) err = Join(std::move(errs));
  return {tb, err};
}

void TelemetryBuilder::RecordEvent(Kind k, Event e) const {
  const bool always = k == Kind::kCronjob;
  if (always || EnableNewFormatMetricsGate().IsEnabled()) {
    if (const CounterPtr& c = new_format_[Index(k)][Index(e)]) c->Add(1);
  }
  if (!DisableOldFormatMetricsGate().IsEnabled()) {
    if (const CounterPtr& c = old_format_[Index(k)][Index(e)]) c->Add(1);
  }
}

void TelemetryBuilder::RecordPodCacheSize(int64_t n) const {
  if (EnableNewFormatMetricsGate().IsEnabled() && k8s_watcher_pod_cache_size) k8s_watcher_pod_cache_size->Record(n);
  if (!DisableOldFormatMetricsGate().IsEnabled() && otelsvc_k8s_pod_table_size) otelsvc_k8s_pod_table_size->Record(n);
}

void TelemetryBuilder::RecordLookupMiss() const {
  if (!DisableOldFormatMetricsGate().IsEnabled() && otelsvc_k8s_ip_lookup_miss) otelsvc_k8s_ip_lookup_miss->Add(1);
}

TelemetryBuilder::CounterPtr TelemetryBuilder::K8sPodAssociation(std::string_view status,
                                                                 std::string_view pod_identifier,
                                                                 std::string_view signal) {
  std::string key = std::string(status) + '\x1f' + std::string(pod_identifier) + '\x1f' + std::string(signal);
  std::lock_guard lock(mu_);
  for (const Association& a : associations_) {
    if (a.key == key) return a.counter;
  }
  CounterPtr c;
  if (meter_) {
    c = meter_->Int64Counter("tessark.k8s.pod.association",
                             {.description = "Number of pod associations' evaluations [Development]",
                              .unit = "{resources}",
                              .attributes = telemetry::AttributeSet{{"status", std::string(status)},
                                                                    {"pod_identifier", std::string(pod_identifier)},
                                                                    {"tessark.signal", std::string(signal)}}});
  }
  associations_.push_back({std::move(key), c});
  return c;
}

void TelemetryBuilder::Shutdown() {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) {
    if (r) (void)r->Unregister();
  }
  registrations_.clear();
}

}  // namespace quarnel::k8sattributesprocessor::metadata
