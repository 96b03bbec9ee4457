// The process metrics' twin rule: each legacy metric and its `@v1` twin are
// reconciled once, when a builder is made, under the v1 gate.
#include <string>
#include <vector>

#include "featuregate/registry.h"
#include "internal/base/log.h"
#include "receiver/hostmetricsreceiver/internal/scraper/processscraper/internal/metadata/metadata.h"

namespace quarnel::processscraper::metadata {

namespace {

enum class Kind : uint8_t { Gauge, Sum };

// The pointers lead into the config handed to ReconcileTwins, so a const row can still switch
// metrics on and off, and no row may outlive that config. twin_set_by_user is a copy taken when
// the table is built.
struct Pair {
  std::string_view key;  // the legacy metric's
  bool* legacy_enabled;
  bool* twin_enabled;
  bool twin_set_by_user;
  // True when both metrics are emitted under the key's name. Only such a pair can lose its legacy
  // metric; the others may run side by side.
  bool same_name;
  Kind legacy_kind, twin_kind;
  // Compared as whole vectors, so order counts as well as content. They are fixed per pair and
  // don't follow the attributes chosen in the config.
  std::vector<std::string> legacy_ids, latest_ids;
};

Plain::List Texts(const std::vector<std::string>& ids) {
  Plain::List out;
  for (const std::string& id : ids) out.emplace_back(id);
  return out;
}

}  // namespace

// Edits cfg in place, so it has to run before the enabled flags are acted on. With the v1 gate on
// and default settings, process.cpu.time is enabled and its twin isn't set by the user: the twin
// goes on, {"state"} differs from {"cpu.mode"}, a warning is logged and the legacy metric goes
// off. A second run under the same gate would then change and log nothing.
void ReconcileTwins(MetricsBuilderConfig& cfg, const Logger& logger) {
  MetricsConfig& m = cfg.metrics;
  // In reconciliation order.
  const Pair pairs[] = {
      {"process.context_switches",
       &m.process_context_switches.enabled,
       &m.process_context_switches_v1.enabled,
       m.process_context_switches_v1.enabled_set_by_user,
       true,
       Kind::Sum,
       Kind::Sum,
       {"context_switch_type"},
       {"process.context_switch.type"}},
      {"process.cpu.time",
       &m.process_cpu_time.enabled,
       &m.process_cpu_time_v1.enabled,
       m.process_cpu_time_v1.enabled_set_by_user,
       true,
       Kind::Sum,
       Kind::Sum,
       {"state"},
       {"cpu.mode"}},
      {"process.cpu.utilization",
       &m.process_cpu_utilization.enabled,
       &m.process_cpu_utilization_v1.enabled,
       m.process_cpu_utilization_v1.enabled_set_by_user,
       true,
       Kind::Gauge,
       Kind::Gauge,
       {"state"},
       {"cpu.mode"}},
      {"process.disk.io",
       &m.process_disk_io.enabled,
       &m.process_disk_io_v1.enabled,
       m.process_disk_io_v1.enabled_set_by_user,
       true,
       Kind::Sum,
       Kind::Sum,
       {"direction"},
       {"disk.io.direction"}},
      {"process.handles",
       &m.process_handles.enabled,
       &m.process_windows_handle_count_v1.enabled,
       m.process_windows_handle_count_v1.enabled_set_by_user,
       false,
       Kind::Sum,
       Kind::Sum,
       {},
       {}},
      {"process.open_file_descriptors",
       &m.process_open_file_descriptors.enabled,
       &m.process_unix_file_descriptor_count_v1.enabled,
       m.process_unix_file_descriptor_count_v1.enabled_set_by_user,
       false,
       Kind::Sum,
       Kind::Sum,
       {},
       {}},
      {"process.paging.faults",
       &m.process_paging_faults.enabled,
       &m.process_paging_faults_v1.enabled,
       m.process_paging_faults_v1.enabled_set_by_user,
       true,
       Kind::Sum,
       Kind::Sum,
       {"paging_fault_type"},
       {"system.paging.fault.type"}},
      {"process.threads",
       &m.process_threads.enabled,
       &m.process_thread_count_v1.enabled,
       m.process_thread_count_v1.enabled_set_by_user,
       false,
       Kind::Sum,
       Kind::Sum,
       {},
       {}},
  };
  const bool v1 = EmitV1SystemConventionsGate().IsEnabled();
  for (const Pair& p : pairs) {
    const std::string legacy(p.key);
    // Must come before the same-name check, which reads the twin's flag as left here. An explicit
    // user setting wins, including an explicit off; a disabled legacy metric leaves the twin as it
    // was.
    if (v1 && *p.legacy_enabled && !p.twin_set_by_user) *p.twin_enabled = true;
    if (v1 && p.same_name && *p.legacy_enabled && *p.twin_enabled) {
      const bool kinds_differ = p.legacy_kind != p.twin_kind;
      if (kinds_differ) {
        logger.Warn("[WARNING] Legacy metric `" + legacy + "` disabled: same emitted name as `" + legacy +
                    "@v1` with different type; only latest will be emitted");
      }
      // Differing attributes switch the legacy metric off here, whether or not the kinds differ
      // too; the else branch covers a difference in kind alone. A same-name pair equal in both
      // would keep both metrics.
      if (p.legacy_ids != p.latest_ids) {
        logger.Warn(
            "[WARNING] Legacy metric `" + legacy + "` disabled: same emitted name as `" + legacy +
                "@v1` with different attributes; only latest will be emitted with combined attributes",
            {{"legacy_attributes", Plain(Texts(p.legacy_ids))}, {"latest_attributes", Plain(Texts(p.latest_ids))}});
        *p.legacy_enabled = false;
      } else if (kinds_differ) {
        *p.legacy_enabled = false;
      }
    }
    // Without the gate a twin can't stay on, even when the user set it; the legacy flag isn't
    // touched.
    if (!v1 && *p.twin_enabled) {
      // The twin's key: the legacy key with `@v1`, or the new name's.
      std::string twin = legacy + "@v1";
      // Pairs with a new name need their own text here, as legacy plus `@v1` isn't their twin's
      // key. A further row with same_name false needs a line as well.
      if (p.key == "process.handles") twin = "process.windows.handle.count@v1";
      if (p.key == "process.open_file_descriptors") twin = "process.unix.file_descriptor.count@v1";
      if (p.key == "process.threads") twin = "process.thread.count@v1";
      logger.Warn("[WARNING] metric `" + twin + "` requires feature gate `" +
                  std::string(kEmitV1SystemConventionsGateID) + "` to be enabled, metric has been disabled");
      *p.twin_enabled = false;
    }
  }
}

}  // namespace quarnel::processscraper::metadata
