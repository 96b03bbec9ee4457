// The discovery engine's own counters and gauges, shared by a manager and
// the mechanisms it makes, read as a snapshot from any thread.
//
//   auto m = std::make_shared<discovery::Metrics>("scrape");
//   discovery::Manager mgr(ctx, {.metrics = m, ...});
//   for (const discovery::MetricFamily& f : m->Snapshot()) ...
//
// Names, types, help texts and label names are those of the standard
// Prometheus service-discovery metrics:
//   prometheus_sd_discovered_targets{config,name}      gauge
//   prometheus_sd_failed_configs{name}                 gauge
//   prometheus_sd_received_updates_total{name}         counter
//   prometheus_sd_updates_total{name}                  counter
//   prometheus_sd_updates_delayed_total{name}          counter (once one is delayed)
//   prometheus_sd_refresh_failures_total{mechanism}    counter (once a mechanism of that kind exists)
//   prometheus_sd_refresh_duration_seconds{mechanism}  summary (same)
//   prometheus_sd_http_failures_total                  counter
//   prometheus_sd_file_read_errors_total               counter
//   prometheus_sd_file_watcher_errors_total            counter
//   prometheus_sd_file_scan_duration_seconds           summary
//   prometheus_sd_file_mtime_seconds{filename}         gauge (files read, until gone)
//   prometheus_sd_kubernetes_events_total{role,event}  counter (every role and add/update/delete)
//   prometheus_sd_kubernetes_failures_total            counter (failed lists and watches)
// A summary's quantiles (0.5, 0.9, 0.99) are exact over the observations
// of the last 10 minutes, at most the latest 500 of them; NaN when there
// are none. Sum and count cover every observation.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnel::promengine::discovery {

using MetricLabelPairs = std::vector<std::pair<std::string, std::string>>;

enum class MetricKind : uint8_t { Gauge, Counter, Summary };

struct MetricPoint {
  MetricLabelPairs labels{};
  double value = 0;
};

struct MetricSummary {
  MetricLabelPairs labels{};
  double sum = 0;
  uint64_t count = 0;
  std::vector<std::pair<double, double>> quantiles{};  // quantile, value
};

struct MetricFamily {
  std::string name{};
  std::string help{};
  MetricKind kind = MetricKind::Gauge;
  std::vector<MetricPoint> points{};       // gauges and counters
  std::vector<MetricSummary> summaries{};  // summaries
};

class Metrics {
 public:
  // name: the manager's name label ("scrape").
  explicit Metrics(std::string name = "scrape");

  // Families sorted by name; samples sorted by labels.
  std::vector<MetricFamily> Snapshot() const;

  // The manager's.
  void SetFailedConfigs(size_t n);
  // Replaces every job's count of discovered targets.
  void SetDiscoveredTargets(const std::map<std::string, size_t>& per_job);
  void ReceivedUpdate();
  void SentUpdate();
  void DelayedUpdate();

  // Mechanisms refreshed on an interval ("http").
  void AddRefreshMechanism(std::string_view mechanism);
  void Refreshed(std::string_view mechanism, std::chrono::nanoseconds took, bool failed);
  void HTTPFailure();

  // File discovery.
  void FileScanned(std::chrono::nanoseconds took);
  void FileReadError();
  void FileWatcherError();
  void FileRead(const std::string& path, double mtime_seconds);
  void FileGone(const std::string& path);

  // Kubernetes discovery: event is "add", "update" or "delete".
  void KubernetesEvent(std::string_view role, std::string_view event);
  void KubernetesFailure();

 private:
  class Window {
   public:
    void Observe(double v, std::chrono::steady_clock::time_point now);
    MetricSummary Read(MetricLabelPairs labels, std::chrono::steady_clock::time_point now) const;

   private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, double>> recent_;
    double sum_ = 0;
    uint64_t count_ = 0;
  };

  const std::string name_;
  mutable std::mutex mu_;
  size_t failed_configs_ = 0;
  std::map<std::string, size_t> discovered_;
  uint64_t received_ = 0, sent_ = 0, delayed_ = 0;
  std::map<std::string, std::pair<uint64_t, Window>, std::less<>> refresh_;  // failures, durations
  uint64_t http_failures_ = 0;
  uint64_t file_read_errors_ = 0, file_watcher_errors_ = 0;
  Window file_scan_;
  std::map<std::string, double> file_mtimes_;
  std::map<std::pair<std::string, std::string>, uint64_t> kube_events_;  // role, event
  uint64_t kube_failures_ = 0;
};

}  // namespace quarnel::promengine::discovery
