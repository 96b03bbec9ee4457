/*
 * Builds the processor's metric instruments from generated declarations and sends each recording
 * to the new-format set, the old-format set or both, as two feature gates decide. Kind and Event
 * values index the two tables of declarations and the builder's arrays of made counters alike, so
 * the rows must follow the order of the enums. NewTelemetryBuilder fills the arrays and gauges at
 * construction, and the Record methods read them without a lock. An instrument that could not be
 * made stays null and is skipped when recording. Association counters are made on demand and
 * cached under the mutex.
 */
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"

#include <algorithm>
#include <string>

#include "component/component.h"

namespace quarnel::k8sattributesprocessor::metadata {

// The span points into a static table, so callers may keep it without copying.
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

using Counter = metadatagen::Instrument<telemetry::Counter<int64_t>>;
// The event counters by Kind and Event; no old-format ones for cron jobs.
constexpr const Counter* kNewFormat[kKinds][3] = {
    {&kK8sWatcherCronjobAdded, &kK8sWatcherCronjobUpdated, &kK8sWatcherCronjobDeleted},
    {&kK8sWatcherDaemonsetAdded, &kK8sWatcherDaemonsetUpdated, &kK8sWatcherDaemonsetDeleted},
    {&kK8sWatcherDeploymentAdded, &kK8sWatcherDeploymentUpdated, &kK8sWatcherDeploymentDeleted},
    {&kK8sWatcherJobAdded, &kK8sWatcherJobUpdated, &kK8sWatcherJobDeleted},
    {&kK8sWatcherNamespaceAdded, &kK8sWatcherNamespaceUpdated, &kK8sWatcherNamespaceDeleted},
    {&kK8sWatcherNodeAdded, &kK8sWatcherNodeUpdated, &kK8sWatcherNodeDeleted},
    {&kK8sWatcherPodAdded, &kK8sWatcherPodUpdated, &kK8sWatcherPodDeleted},
    {&kK8sWatcherReplicasetAdded, &kK8sWatcherReplicasetUpdated, &kK8sWatcherReplicasetDeleted},
    {&kK8sWatcherStatefulsetAdded, &kK8sWatcherStatefulsetUpdated, &kK8sWatcherStatefulsetDeleted},
};
// The null first row keeps this table aligned with kNewFormat, so one pair of indexes serves both:
// kPod is 6 and kDeleted is 2, and [6][2] is the pod deletion counter in each table.
constexpr const Counter* kOldFormat[kKinds][3] = {
    {nullptr, nullptr, nullptr},
    {&kAgentsvcK8sDaemonsetAdded, &kAgentsvcK8sDaemonsetUpdated, &kAgentsvcK8sDaemonsetDeleted},
    {&kAgentsvcK8sDeploymentAdded, &kAgentsvcK8sDeploymentUpdated, &kAgentsvcK8sDeploymentDeleted},
    {&kAgentsvcK8sJobAdded, &kAgentsvcK8sJobUpdated, &kAgentsvcK8sJobDeleted},
    {&kAgentsvcK8sNamespaceAdded, &kAgentsvcK8sNamespaceUpdated, &kAgentsvcK8sNamespaceDeleted},
    {&kAgentsvcK8sNodeAdded, &kAgentsvcK8sNodeUpdated, &kAgentsvcK8sNodeDeleted},
    {&kAgentsvcK8sPodAdded, &kAgentsvcK8sPodUpdated, &kAgentsvcK8sPodDeleted},
    {&kAgentsvcK8sReplicasetAdded, &kAgentsvcK8sReplicasetUpdated, &kAgentsvcK8sReplicasetDeleted},
    {&kAgentsvcK8sStatefulsetAdded, &kAgentsvcK8sStatefulsetUpdated, &kAgentsvcK8sStatefulsetDeleted},
};

}  // namespace

const Logger& LoggerOf(const component::TelemetrySettings& set) { return set.logger; }

// The builder comes back non-null even next to an error, so a caller can log the error and carry
// on with the instruments that were made.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(const component::TelemetrySettings& set) {
  auto tb = std::make_shared<TelemetryBuilder>();
  tb->meter_ = set.meter_provider ? set.meter_provider->GetMeter(kScopeName) : nullptr;
  std::vector<Error> errs;
  auto fail = [&](std::string_view name) {
    errs.push_back(Error::New("failed to create instrument " + std::string(name)));
  };
  // Without a meter the members stay null, the Record methods do nothing and K8sPodAssociation
  // hands out null counters.
  if (!tb->meter_) return {tb, Error::New("no meter for " + std::string(kScopeName))};
  // Every instrument, made in the alphabetical order of metric names.
  struct Spec {
    // A gauge entry fills declared_gauge and gauge, a counter entry fills declared_counter; the
    // loop below tells them apart by whether gauge is null. The target pointers lead into *tb, so
    // sorting the specs does not disturb them.
    std::string_view name;
    const Counter* declared_counter = nullptr;
    const metadatagen::Instrument<telemetry::Gauge<int64_t>>* declared_gauge = nullptr;
    TelemetryBuilder::CounterPtr* counter = nullptr;  // null for gauges and the association counter
    TelemetryBuilder::GaugePtr* gauge = nullptr;
  };
  std::vector<Spec> specs;
  specs.push_back({kK8sPodAssociation.name, &kK8sPodAssociation});
  for (size_t k = 0; k < kKinds; ++k) {
    for (size_t e = 0; e < 3; ++e) {
      specs.push_back({kNewFormat[k][e]->name, kNewFormat[k][e], nullptr, &tb->new_format_[k][e]});
      // Skips the null cron-job row, whose name must not be read. Nine kinds with three events
      // each give 27 new-format specs and 24 old-format ones.
      if (kOldFormat[k][e] != nullptr) {
        specs.push_back({kOldFormat[k][e]->name, kOldFormat[k][e], nullptr, &tb->old_format_[k][e]});
      }
    }
  }
  specs.push_back(
      {kK8sWatcherPodCacheSize.name, nullptr, &kK8sWatcherPodCacheSize, nullptr, &tb->k8s_watcher_pod_cache_size});
  specs.push_back(
      {kAgentsvcK8sPodTableSize.name, nullptr, &kAgentsvcK8sPodTableSize, nullptr, &tb->otelsvc_k8s_pod_table_size});
  specs.push_back({kAgentsvcK8sIPLookupMiss.name, &kAgentsvcK8sIPLookupMiss, nullptr, &tb->otelsvc_k8s_ip_lookup_miss});
  // Failures are collected while walking this list, so the sort also fixes their order in the
  // joined error.
  std::sort(specs.begin(), specs.end(), [](const Spec& a, const Spec& b) { return a.name < b.name; });
  for (Spec& s : specs) {
    bool made = false;
    if (s.gauge != nullptr) {
      *s.gauge = s.declared_gauge->Make(*tb->meter_);
      made = *s.gauge != nullptr;
    } else {
      // The association counter is made per attribute combination on use;
      // this first one shows a refusing meter at construction.
      TelemetryBuilder::CounterPtr c = s.declared_counter->Make(*tb->meter_);
      made = c != nullptr;
      if (s.counter != nullptr) *s.counter = std::move(c);
    }
    if (!made) fail(s.name);
  }
  Error err;
  if (!errs.empty()) err = Join(std::move(errs));
  return {tb, err};
}

// The two gates are read separately on every call, so one event may count in both formats, in one
// or in neither. With both gates off, a pod event adds 1 to the old-format counter alone; with
// both on, to the new-format one alone.
void TelemetryBuilder::RecordEvent(Kind k, Event e) const {
  const bool always = k == Kind::kCronjob;
  if (always || EnableNewFormatMetricsGate().IsEnabled()) {
    if (const CounterPtr& c = new_format_[Index(k)][Index(e)]) c->Add(1);
  }
  // A cron job gets past this gate check too, but its old-format entry is null, so nothing is
  // added.
  if (!DisableOldFormatMetricsGate().IsEnabled()) {
    if (const CounterPtr& c = old_format_[Index(k)][Index(e)]) c->Add(1);
  }
}

// A gauge keeps the last value given, so n must be the current size and not a change in it.
void TelemetryBuilder::RecordPodCacheSize(int64_t n) const {
  if (EnableNewFormatMetricsGate().IsEnabled() && k8s_watcher_pod_cache_size) k8s_watcher_pod_cache_size->Record(n);
  if (!DisableOldFormatMetricsGate().IsEnabled() && otelsvc_k8s_pod_table_size) otelsvc_k8s_pod_table_size->Record(n);
}

// There is no new-format counterpart: once the old format is disabled, a miss is counted nowhere.
void TelemetryBuilder::RecordLookupMiss() const {
  if (!DisableOldFormatMetricsGate().IsEnabled() && otelsvc_k8s_ip_lookup_miss) otelsvc_k8s_ip_lookup_miss->Add(1);
}

TelemetryBuilder::CounterPtr TelemetryBuilder::K8sPodAssociation(std::string_view status,
                                                                 std::string_view pod_identifier,
                                                                 std::string_view signal) {
  // The separator keeps different combinations apart: without it, "a" with "bc" and "ab" with "c"
  // would both give the key "abc".
  std::string key = std::string(status) + '\x1f' + std::string(pod_identifier) + '\x1f' + std::string(signal);
  // The lock is held from the search through the insertion, so two threads asking for the same new
  // combination cannot both make an instrument.
  std::lock_guard lock(mu_);
  for (const Association& a : associations_) {
    if (a.key == key) return a.counter;
  }
  CounterPtr c;
  if (meter_) {
    c = kK8sPodAssociation.Make(*meter_, telemetry::AttributeSet{{"status", std::string(status)},
                                                                 {"pod_identifier", std::string(pod_identifier)},
                                                                 {"tessark.signal", std::string(signal)}});
  }
  // A null counter is cached as well, so a combination the meter refused is not tried again.
  associations_.push_back({std::move(key), c});
  return c;
}

// Clearing the list makes a second call a no-op. The instruments themselves are left in place, so
// later recordings still reach them.
void TelemetryBuilder::Shutdown() {
  std::lock_guard lock(mu_);
  for (const auto& r : registrations_) {
    if (r) (void)r->Unregister();
  }
  registrations_.clear();
}

}  // namespace quarnel::k8sattributesprocessor::metadata
