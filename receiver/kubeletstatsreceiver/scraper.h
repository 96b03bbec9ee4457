// The kubelet stats scraper: each scrape reads the kubelet's summary (and
// its pod list when an extra metadata label or a limit or request
// utilisation needs it), turns it into metrics (internal/kubelet/
// accumulator.h) and returns one batch. Beside it, when a node-utilisation
// metric is on, a watch of the node keeps its CPU and memory capacity; and
// the persistent-volume sources of claim-backed volumes are kept per pod
// volume (forgotten once the pod leaves the summary).
//
// Every request runs under the scrape's context (the controller bounds it
// by `timeout`, else by collection_interval).
//
// Logged: "call to /stats/summary endpoint failed", "call to /pods endpoint
// failed" (errors, with the field error; the scrape fails with the error),
// "error adding event handler to node informer". Texts:
// "PersistentVolumeClaim %s does not have a volume name".
//
// Given an emit function (SetEmit, by the controller), a summary of
// kPartedSummaryBytes or more is checked whole first (a bad one fails the
// scrape with nothing handed on), then handed on in parts: every
// kPodsPerPart pods, the batch recorded so far (the first part holds the
// node's entries too), so that the metrics of a large node are never held
// whole; the batch the scrape returns holds the rest. A part the consumer
// refuses is recorded by the receive operation that carried it and not
// sent again; the scrape goes on with the next pods.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "component/component.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/informer.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/rest.h"
#include "scraper/scraper.h"

namespace quarnel::kubeletstatsreceiver {

// The pods whose metrics make one part handed on during a scrape: with the
// default metrics and 10 containers a pod about 20 KB a pod, a part of
// about 5 MB.
inline constexpr size_t kPodsPerPart = 256;
// The size from which a summary is handed on in parts; a smaller one is
// decoded once and returned whole.
inline constexpr size_t kPartedSummaryBytes = size_t{1} << 20;

struct ScraperOptions {
  std::vector<std::string> extra_metadata_labels{};
  kubelet::AccumulatorOptions accumulator{};
  std::shared_ptr<k8sclient::Client> k8s_api_client{};
};

class KubeletScraper {
 public:
  KubeletScraper(std::shared_ptr<kubelet::RestClient> rc, const scraper::Settings& set, ScraperOptions opts,
                 const metadata::MetricsBuilderConfig& mbc, std::string node_name);
  ~KubeletScraper();

  Error Start();
  scraper::Scraped<tmetric::Metrics> Scrape(const Context& ctx);
  void SetEmit(scraper::EmitMetricsFunc emit) { emit_ = std::move(emit); }
  // Tests: parts of pods_per_part pods from summaries of min_bytes.
  void SetPartsForTesting(size_t pods_per_part, size_t min_bytes) {
    pods_per_part_ = pods_per_part;
    parted_bytes_ = min_bytes;
  }
  // Safe without Start and more than once.
  Error Shutdown();

  kubelet::NodeCapacity Node() const;
  // Stores the capacity of a node object (the watch's handlers).
  void AddOrUpdateNode(const k8sclient::ObjectPtr& obj);
  size_t CachedVolumeSources() const { return cached_volume_source_.size(); }

 private:
  Error DetailedPVCLabels(const Context& ctx, metadata::ResourceBuilder& rb, const std::string& key,
                          const std::string& claim, const std::string& ns);

  kubelet::StatsProvider stats_provider_;
  kubelet::MetadataProvider metadata_provider_;
  Logger logger_;
  ScraperOptions opts_;
  std::unordered_map<std::string, kubelet::VolumeSource> cached_volume_source_;
  kubelet::MetricsBuilders mbs_;
  bool needs_resources_ = false;
  kubelet::PodListFields pod_fields_;  // what the metadata reads of the pod list
  std::shared_ptr<k8sclient::Informer> node_informer_;
  std::jthread informer_task_;
  mutable std::shared_mutex mu_;
  kubelet::CPUUsageCalculator cpu_usage_calculator_;
  kubelet::NodeCapacity node_info_;
  scraper::EmitMetricsFunc emit_{};
  size_t pods_per_part_ = kPodsPerPart;
  size_t parted_bytes_ = kPartedSummaryBytes;
};

// Whether the configuration enables a node-utilisation metric.
bool NeedsNodeCapacity(const metadata::MetricsConfig& m);

}  // namespace quarnel::kubeletstatsreceiver
