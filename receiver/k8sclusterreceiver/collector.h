// One collection: every cached object of every kind, in a fixed order of
// kinds, through its kind's recorder into one metrics batch; the node
// condition and allocatable gauges come last.
#pragma once

#include <string>
#include <vector>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::k8sclusterreceiver {

class DataCollector {
 public:
  DataCollector(Logger log, std::string version, const metadata::Store& store, std::vector<std::string> conditions,
                std::vector<std::string> allocatable, metadata::MetricsBuilder mb);
  tmetric::Metrics CollectMetricData(tcommon::Timestamp ts);

 private:
  Logger log_;
  std::string version_;
  const metadata::Store& store_;
  std::vector<std::string> conditions_;
  std::vector<std::string> allocatable_;
  metadata::MetricsBuilder mb_;
};

}  // namespace quarnel::k8sclusterreceiver
