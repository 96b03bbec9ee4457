/*
 * Collects discovery statistics from several threads and renders them as a sorted list of metric
 * families. Recording methods hold mu_ just long enough to change a number or a map entry, and
 * Snapshot holds the same lock while it builds the whole list, so its figures belong to one
 * moment. Durations go through Window, which keeps lifetime totals beside a bounded set of recent
 * samples for the quantiles. Manager calls in here with its own mutex held, so these methods must
 * not call back into it.
 */
#include "internal/promengine/discovery/metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarnel::promengine::discovery {
namespace {

// A sample leaves the quantile window when it is older than ten minutes or when 500 newer ones
// exist, whichever comes first.
constexpr std::chrono::minutes kSdSummaryMaxAge{10};
constexpr size_t kSdSummaryMaxKept = 500;
constexpr double kSdSummaryQuantiles[] = {0.5, 0.9, 0.99};

constexpr std::string_view kSdKubeRoles[] = {"endpoints", "endpointslice", "ingress", "node", "pod", "service"};
constexpr std::string_view kSdKubeEvents[] = {"add", "delete", "update"};

// Keeps the fraction: 1,500,000,000 ns gives 1.5.
double SdSecondsOf(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Builds a family with one point and no labels, for totals that are not split by name or
// mechanism.
MetricFamily SdSingleCounter(std::string name, std::string help, uint64_t value) {
  return MetricFamily{.name = std::move(name),
                      .help = std::move(help),
                      .kind = MetricKind::Counter,
                      .points = {{.value = static_cast<double>(value)}}};
}

}  // namespace

// The sum and count cover the whole lifetime; only recent_ is trimmed. Trimming on each write
// bounds memory even if nobody reads: with 500 samples held, the next one pushes out the oldest.
void Metrics::Window::Observe(double v, std::chrono::steady_clock::time_point now) {
  sum_ += v;
  ++count_;
  recent_.emplace_back(now, v);
  while (recent_.size() > kSdSummaryMaxKept) recent_.pop_front();
  while (!recent_.empty() && now - recent_.front().first > kSdSummaryMaxAge) recent_.pop_front();
}

// Cannot trim recent_ because it is const, so it skips old samples by age. After a quiet spell the
// quantiles may have no samples left while sum and count keep their values.
MetricSummary Metrics::Window::Read(MetricLabelPairs labels, std::chrono::steady_clock::time_point now) const {
  std::vector<double> values;
  for (const auto& [at, v] : recent_) {
    // The age can be slightly negative when a sample was stamped after the reader took its time
    // but got the lock first; such a sample still counts.
    if (now - at <= kSdSummaryMaxAge) values.push_back(v);
  }
  std::sort(values.begin(), values.end());
  MetricSummary out{.labels = std::move(labels), .sum = sum_, .count = count_};
  for (double q : kSdSummaryQuantiles) {
    // NaN says there were no samples, which a zero would confuse with a very short duration.
    double v = std::numeric_limits<double>::quiet_NaN();
    if (!values.empty()) {
      // The nearest rank: the smallest value with at least q of them at or below it.
      auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
      // Ranks start at one and indexes at zero. For the sorted values 1, 2, 3, 4, q = 0.5 gives
      // rank 2 and value 2, while q = 0.9 gives 3.6, rounded up to rank 4 and value 4. The clamp
      // keeps the index inside the vector.
      v = values[std::clamp<size_t>(rank, 1, values.size()) - 1];
    }
    out.quantiles.emplace_back(q, v);
  }
  return out;
}

// Seeds the 18 pairs of role and event with zero, so their series exist before the first event.
Metrics::Metrics(std::string name) : name_(std::move(name)) {
  for (std::string_view role : kSdKubeRoles) {
    for (std::string_view event : kSdKubeEvents) kube_events_[{std::string(role), std::string(event)}] = 0;
  }
}

void Metrics::SetFailedConfigs(size_t n) {
  std::lock_guard lock(mu_);
  failed_configs_ = n;
}

// Replaces the whole map, so a job absent from per_job loses its series instead of keeping an old
// number.
void Metrics::SetDiscoveredTargets(const std::map<std::string, size_t>& per_job) {
  std::lock_guard lock(mu_);
  discovered_ = per_job;
}

void Metrics::ReceivedUpdate() {
  std::lock_guard lock(mu_);
  ++received_;
}

void Metrics::SentUpdate() {
  std::lock_guard lock(mu_);
  ++sent_;
}

void Metrics::DelayedUpdate() {
  std::lock_guard lock(mu_);
  ++delayed_;
}

// Makes a mechanism visible with zero counts before its first refresh. Repeating the call is
// harmless, as try_emplace leaves an existing entry alone.
void Metrics::AddRefreshMechanism(std::string_view mechanism) {
  std::lock_guard lock(mu_);
  refresh_.try_emplace(std::string(mechanism));
}

// A failed refresh adds to the failures and its duration is recorded too. A mechanism that was not
// added beforehand gets its entry here.
void Metrics::Refreshed(std::string_view mechanism, std::chrono::nanoseconds took, bool failed) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  auto& [failures, durations] = refresh_[std::string(mechanism)];
  if (failed) ++failures;
  durations.Observe(SdSecondsOf(took), now);
}

void Metrics::HTTPFailure() {
  std::lock_guard lock(mu_);
  ++http_failures_;
}

void Metrics::FileScanned(std::chrono::nanoseconds took) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  file_scan_.Observe(SdSecondsOf(took), now);
}

void Metrics::FileReadError() {
  std::lock_guard lock(mu_);
  ++file_read_errors_;
}

void Metrics::FileWatcherError() {
  std::lock_guard lock(mu_);
  ++file_watcher_errors_;
}

void Metrics::FileRead(const std::string& path, double mtime_seconds) {
  std::lock_guard lock(mu_);
  file_mtimes_[path] = mtime_seconds;
}

// Removes the series, so a file that is gone does not stay exported with its last mtime.
void Metrics::FileGone(const std::string& path) {
  std::lock_guard lock(mu_);
  file_mtimes_.erase(path);
}

// A pair outside the seeded ones gets its series on its first event.
void Metrics::KubernetesEvent(std::string_view role, std::string_view event) {
  std::lock_guard lock(mu_);
  ++kube_events_[{std::string(role), std::string(event)}];
}

void Metrics::KubernetesFailure() {
  std::lock_guard lock(mu_);
  ++kube_failures_;
}

std::vector<MetricFamily> Metrics::Snapshot() const {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::vector<MetricFamily> out;
  const MetricLabelPairs by_name{{"name", name_}};

  MetricFamily discovered{.name = "prometheus_sd_discovered_targets", .help = "Current number of discovered targets."};
  for (const auto& [job, n] : discovered_) {
    discovered.points.push_back({{{"config", job}, {"name", name_}}, static_cast<double>(n)});
  }
  out.push_back(std::move(discovered));
  out.push_back(MetricFamily{.name = "prometheus_sd_failed_configs",
                             .help = "Current number of service discovery configurations that failed to load.",
                             .points = {{by_name, static_cast<double>(failed_configs_)}}});
  out.push_back(MetricFamily{.name = "prometheus_sd_received_updates_total",
                             .help = "Total number of update events received from the SD providers.",
                             .kind = MetricKind::Counter,
                             .points = {{by_name, static_cast<double>(received_)}}});
  out.push_back(MetricFamily{.name = "prometheus_sd_updates_total",
                             .help = "Total number of update events sent to the SD consumers.",
                             .kind = MetricKind::Counter,
                             .points = {{by_name, static_cast<double>(sent_)}}});
  MetricFamily delayed{.name = "prometheus_sd_updates_delayed_total",
                       .help = "Total number of update events that couldn't be sent immediately.",
                       .kind = MetricKind::Counter};
  // Until the first delay this family is listed without a point, whereas the received and sent
  // counters show zero from the start.
  if (delayed_ > 0) delayed.points.push_back({by_name, static_cast<double>(delayed_)});
  out.push_back(std::move(delayed));

  MetricFamily failures{.name = "prometheus_sd_refresh_failures_total",
                        .help = "Number of refresh failures for the given SD mechanism.",
                        .kind = MetricKind::Counter};
  MetricFamily durations{.name = "prometheus_sd_refresh_duration_seconds",
                         .help = "The duration of a refresh in seconds for the given SD mechanism.",
                         .kind = MetricKind::Summary};
  // One pass fills both families, so a mechanism has a failure count and a duration summary under
  // the same label.
  for (const auto& [mechanism, state] : refresh_) {
    const MetricLabelPairs l{{"mechanism", mechanism}};
    failures.points.push_back({l, static_cast<double>(state.first)});
    durations.summaries.push_back(state.second.Read(l, now));
  }
  out.push_back(std::move(failures));
  out.push_back(std::move(durations));
  out.push_back(SdSingleCounter("prometheus_sd_http_failures_total",
                                "Number of HTTP service discovery refresh failures.", http_failures_));

  out.push_back(
      SdSingleCounter("prometheus_sd_file_read_errors_total", "The number of File-SD read errors.", file_read_errors_));
  out.push_back(SdSingleCounter("prometheus_sd_file_watcher_errors_total",
                                "The number of File-SD errors caused by filesystem watch failures.",
                                file_watcher_errors_));
  out.push_back(MetricFamily{.name = "prometheus_sd_file_scan_duration_seconds",
                             .help = "The duration of the File-SD scan in seconds.",
                             .kind = MetricKind::Summary,
                             .summaries = {file_scan_.Read({}, now)}});
  MetricFamily mtimes{.name = "prometheus_sd_file_mtime_seconds",
                      .help = "Timestamp (mtime) of files read by FileSD. Timestamp is set at read time."};
  for (const auto& [path, t] : file_mtimes_) mtimes.points.push_back({{{"filename", path}}, t});
  out.push_back(std::move(mtimes));

  MetricFamily events{.name = "prometheus_sd_kubernetes_events_total",
                      .help = "The number of Kubernetes events handled.",
                      .kind = MetricKind::Counter};
  for (const auto& [key, n] : kube_events_) {
    events.points.push_back({{{"role", key.first}, {"event", key.second}}, static_cast<double>(n)});
  }
  out.push_back(std::move(events));
  out.push_back(SdSingleCounter("prometheus_sd_kubernetes_failures_total", "The number of failed WATCH/LIST requests.",
                                kube_failures_));
  // Sorting by name makes the output order independent of the order of the blocks above.
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

}  // namespace quarnel::promengine::discovery
