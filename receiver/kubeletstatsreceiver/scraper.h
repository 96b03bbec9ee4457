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
  std::shared_ptr<k8sclient::Informer> node_informer_;
  std::jthread informer_task_;
  mutable std::shared_mutex mu_;
  kubelet::CPUUsageCalculator cpu_usage_calculator_;
  kubelet::NodeCapacity node_info_;
};

// Whether the configuration enables a node-utilisation metric.
bool NeedsNodeCapacity(const metadata::MetricsConfig& m);

}  // namespace quarnel::kubeletstatsreceiver
