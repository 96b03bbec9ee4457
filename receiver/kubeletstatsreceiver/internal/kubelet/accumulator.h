// One summary into metrics: the node and its system containers, every pod,
// its containers and its volumes, each recorded on its builder and emitted
// as one resource entry with its own start time. CPU usage comes, with the
// gate receiver.kubeletstats.cpuUsageScrapeBased (on by default), from the
// change of the CPU time counter between two scrapes (CPUUsageCalculator);
// without it, from the kubelet's own usage figure.
//
//   CPUUsageCalculator calc;                    // kept across scrapes
//   tmetric::Metrics out = tmetric::NewMetrics();
//   MetricsData(log, summary, meta, {.groups = ..., .all_interfaces = ...}, mbs, calc, out);
//
// Or as a decoder hands out the node and the pods one at a time, so that
// no summary is kept whole:
//
//   ScrapeAccumulator acc(log, meta, opts, mbs, calc, out);
//   Error err = decoder.DecodeEach(body, [&](auto& n) { acc.Node(n); }, [&](auto& p) { acc.Pod(p); });
//   err ? acc.Abandon() : acc.Finish();
//
// Warnings (the entity is skipped for the scrape): "failed to fetch
// container metrics" (fields pod, container, error) and "Failed to gather
// additional volume metadata. Skipping metric collection." (pod, volume,
// error), both errors wrapped as "failed to set extra labels from
// metadata: %w".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/podmetadata.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"
#include "receiver/kubeletstatsreceiver/internal/metadata/metadata.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::kubeletstatsreceiver::kubelet {

inline constexpr std::string_view kGroupContainer = "container";
inline constexpr std::string_view kGroupPod = "pod";
inline constexpr std::string_view kGroupNode = "node";
inline constexpr std::string_view kGroupVolume = "volume";

// The node, pod, container and volume builders.
struct MetricsBuilders {
  metadata::MetricsBuilder node;
  metadata::MetricsBuilder pod;
  metadata::MetricsBuilder container;
  metadata::MetricsBuilder other;
};

// CPU usage from two samples of the CPU time counter. A key left out of one
// scrape loses its sample.
class CPUUsageCalculator {
 public:
  CPUUsageCalculator() = default;
  // The order of the last scrape points into the samples: a move keeps
  // them, a copy would not.
  CPUUsageCalculator(const CPUUsageCalculator&) = delete;
  CPUUsageCalculator& operator=(const CPUUsageCalculator&) = delete;
  CPUUsageCalculator(CPUUsageCalculator&&) = default;
  CPUUsageCalculator& operator=(CPUUsageCalculator&&) = default;
  void StartScrape();
  // Usage in cores, or none (first sample, no time elapsed, counter reset).
  std::optional<double> CalculateUsage(const std::string& key, int64_t sample_time, double cpu_seconds);
  void EndScrape();
  // Puts back the samples as they were before StartScrape (a scrape that
  // failed after some entities were asked for).
  void AbandonScrape();
  size_t Size() const { return previous_.size(); }

 private:
  struct Sample {
    double cpu_seconds = 0;
    int64_t time = 0;
    uint64_t scrape = 0;  // the last scrape that asked for the key
  };
  using Entry = std::pair<const std::string, Sample>;
  std::unordered_map<std::string, Sample> previous_;
  uint64_t scrape_ = 0;
  // The entries in the order the scrape before asked for them, and this
  // scrape's: a scrape asks in the summary's order, mostly the same from
  // one to the next, so the entry at the same place is tried before the
  // map (no hashing).
  std::vector<Entry*> order_, next_order_;
  size_t at_ = 0;
  // What this scrape changed: the entry and its sample before (none: the
  // entry is new).
  std::vector<std::pair<Entry*, std::optional<Sample>>> undo_;
};

struct AccumulatorOptions {
  bool container = true, pod = true, node = true, volume = false;  // metric groups
  bool node_all_interfaces = false, pod_all_interfaces = false;
};

class Accumulator;

// One scrape fed entity by entity. Finish appends the resource entries to
// out: the node's, then the pods', the containers' and the volumes', each
// group in the order fed. Abandon (or neither) drops what was recorded and
// leaves the calculator as before.
class ScrapeAccumulator {
 public:
  ScrapeAccumulator(const Logger& logger, const Metadata& meta, const AccumulatorOptions& opts, MetricsBuilders& mbs,
                    CPUUsageCalculator& calc, tmetric::Metrics& out);
  ~ScrapeAccumulator();
  ScrapeAccumulator(const ScrapeAccumulator&) = delete;
  ScrapeAccumulator& operator=(const ScrapeAccumulator&) = delete;

  void Node(const NodeStats& n);
  // The pod, then its containers and its volumes.
  void Pod(const PodStats& p);
  // What was recorded so far, in Finish's order, as a batch of its own (a
  // part of the scrape handed on while it runs); Finish appends only what
  // follows. Abandon cannot take a part back.
  tmetric::Metrics TakePart();
  void Finish();
  void Abandon();

 private:
  std::unique_ptr<Accumulator> acc_;
  MetricsBuilders& mbs_;
  CPUUsageCalculator& calc_;
  bool done_ = false;
};

// Appends the scrape's resource entries to out: the node's, then the
// pods', the containers' and the volumes', each group in summary order.
void MetricsData(const Logger& logger, const Summary& summary, const Metadata& meta, const AccumulatorOptions& opts,
                 MetricsBuilders& mbs, CPUUsageCalculator& calc, tmetric::Metrics& out);

}  // namespace quarnel::kubeletstatsreceiver::kubelet
