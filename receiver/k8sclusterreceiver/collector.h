// One collection: every cached object of every kind, in a fixed order of
// kinds, through its kind's recorder into one metrics batch; the node
// condition and allocatable gauges come last.
//
// Given an emit function, the batch recorded so far is handed on through it
// every kObjectsPerPart objects, so that the metrics of a large cluster are
// never held whole; the batch returned holds what was recorded after the
// last part. A part the consumer refuses is not sent again; the collection
// goes on.
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "scraper/scraper.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::k8sclusterreceiver {

// The objects whose metrics make one part handed on during a collection:
// with the default metrics about 2.5 KB a pod of two containers, a part of
// about 2.5 MB.
inline constexpr size_t kObjectsPerPart = 1024;

class DataCollector {
 public:
  DataCollector(Logger log, std::string version, const metadata::Store& store, std::vector<std::string> conditions,
                std::vector<std::string> allocatable, metadata::MetricsBuilder mb);
  tmetric::Metrics CollectMetricData(tcommon::Timestamp ts, const Context& ctx = Context::Background(),
                                     const scraper::EmitMetricsFunc& emit = {});

 private:
  Logger log_;
  std::string version_;
  const metadata::Store& store_;
  std::vector<std::string> conditions_;
  std::vector<std::string> allocatable_;
  metadata::MetricsBuilder mb_;
};

}  // namespace quarnel::k8sclusterreceiver
