// The Kubernetes attributes processor's feature gates and instruments
// (generated from metadata.py), the builder of its own metrics and the table
// of metadata names with their defaults.
//
//   metadata::RegisterGates();                       // at process start (components::RegisterGates)
//   if (metadata::EmitV1K8sConventionsGate().IsEnabled()) ...
//   auto [tb, err] = metadata::NewTelemetryBuilder(settings);
//   tb->RecordEvent(metadata::Kind::kPod, metadata::Event::kAdded);
//
// Event counters: "tessark.k8s.watcher.<kind>.<added|updated|deleted>"
// (new format) and "tessark_agentsvc_k8s_<kind>_<added|updated|deleted>"
// (old format, none for cron jobs); gauges
// "tessark.k8s.watcher.pod_cache.size" and
// "tessark_agentsvc_k8s_pod_table_size"; counters
// "tessark.k8s.pod.association" (with attributes) and
// "tessark_agentsvc_k8s_ip_lookup_miss". Old-format instruments record
// while "processor.k8sattributes.telemetry.disableOldFormatMetrics" is off,
// new-format ones while "processor.k8sattributes.telemetry.enableNewFormatMetrics"
// is on; cron-job counters and the association counter always record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "component/telemetry/telemetry.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "processor/k8sattributesprocessor/internal/metadata/gates/metadata.h"  // generated: gates, instruments

namespace quarnel::component {
struct TelemetrySettings;
}

namespace quarnel::k8sattributesprocessor::metadata {

// The meter of the processor's own metrics.
inline constexpr std::string_view kScopeName = "quarnel/processor/k8sattributesprocessor";

// Legacy label and annotation keys (and image tag) are written while this holds.
inline bool LegacyKeysOn() { return !DontEmitV0K8sConventionsGate().IsEnabled(); }
// Stable keys (and image tags lists) are written while this holds.
inline bool StableKeysOn() { return EmitV1K8sConventionsGate().IsEnabled(); }

// One metadata name and whether it is on by default, sorted by name.
struct ResourceAttributeDefault {
  std::string_view name;
  bool enabled;
};
std::span<const ResourceAttributeDefault> DefaultResourceAttributesConfig();

enum class Kind : uint8_t {
  kCronjob,
  kDaemonset,
  kDeployment,
  kJob,
  kNamespace,
  kNode,
  kPod,
  kReplicaset,
  kStatefulset
};
inline constexpr size_t kKinds = 9;
enum class Event : uint8_t { kAdded, kUpdated, kDeleted };

class TelemetryBuilder {
 public:
  using CounterPtr = std::shared_ptr<telemetry::Counter<int64_t>>;
  using GaugePtr = std::shared_ptr<telemetry::Gauge<int64_t>>;

  // The event counters of one kind; old-format ones are null for cron jobs.
  CounterPtr K8sWatcher(Kind k, Event e) const { return new_format_[Index(k)][Index(e)]; }
  CounterPtr OtelsvcK8s(Kind k, Event e) const { return old_format_[Index(k)][Index(e)]; }

  GaugePtr k8s_watcher_pod_cache_size;
  GaugePtr otelsvc_k8s_pod_table_size;
  CounterPtr otelsvc_k8s_ip_lookup_miss;

  // Counts one informer event under the gates' scheme.
  void RecordEvent(Kind k, Event e) const;
  // Records the pod cache's size under the gates' scheme.
  void RecordPodCacheSize(int64_t n) const;
  // Counts a missed pod lookup (old format only).
  void RecordLookupMiss() const;

  // The association counter with its attributes bound ("status",
  // "pod_identifier", "tessark.signal"); instruments are made once per
  // attribute combination.
  CounterPtr K8sPodAssociation(std::string_view status, std::string_view pod_identifier, std::string_view signal);

  // Undoes the builder's registrations (it makes none).
  void Shutdown();

 private:
  friend std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(
      const component::TelemetrySettings& set);
  template <class E>
  static constexpr size_t Index(E e) {
    return static_cast<size_t>(e);
  }

  std::shared_ptr<telemetry::Meter> meter_;
  std::array<std::array<CounterPtr, 3>, kKinds> new_format_{};
  std::array<std::array<CounterPtr, 3>, kKinds> old_format_{};
  std::mutex mu_;  // guards registrations_ and associations_
  std::vector<std::shared_ptr<telemetry::Registration>> registrations_;
  struct Association {
    std::string key;
    CounterPtr counter;
  };
  std::vector<Association> associations_;
};

// The logger of the settings (for code that does not include the
// component model's header).
const Logger& LoggerOf(const component::TelemetrySettings& set);

// Every instrument is attempted; the failures are joined in creation order.
// A meter that yields no instrument counts as a failure of that instrument.
std::pair<std::shared_ptr<TelemetryBuilder>, Error> NewTelemetryBuilder(const component::TelemetrySettings& set);

}  // namespace quarnel::k8sattributesprocessor::metadata
