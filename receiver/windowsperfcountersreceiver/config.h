// The Windows performance counters receiver's configuration: the
// controller settings, the metrics to make and the performance objects to
// read. On this platform the receiver validates its section and refuses to
// be created.
//
//   receivers:
//     windows_perf_counters:
//       metrics:
//         bytes.committed: {description: the number of bytes committed to memory, unit: By, gauge: {}}
//       perfcounters:
//         - object: Memory
//           counters: [{name: Committed Bytes, metric: bytes.committed}]
//
// Validation texts (all joined): "collection_interval must be a positive
// duration", "must specify at least one perf counter", "sum metric %q
// includes an invalid aggregation", "perf counter for object %q does not
// specify any counters", "perf counter for object %q includes an undefined
// metric", "perf counter for object %q includes an empty instance", "must
// specify object name for all perf counters".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "internal/base/error.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::windowsperfcountersreceiver {

struct GaugeMetric {
  static cfgmap::FieldList<GaugeMetric> Fields() { return {}; }
};

struct SumMetric {
  std::string aggregation{};
  bool monotonic = false;
  static cfgmap::FieldList<SumMetric> Fields();
};

struct MetricConfig {
  std::string unit{};
  std::string description{};
  GaugeMetric gauge{};
  SumMetric sum{};
  static cfgmap::FieldList<MetricConfig> Fields();
};

struct MetricRep {
  std::string metric{};
  std::map<std::string, std::string> attributes{};
  static cfgmap::FieldList<MetricRep> Fields();
};

struct CounterConfig {
  std::string name{};
  MetricRep rep{};
  bool recreate_query = false;
  static cfgmap::FieldList<CounterConfig> Fields();
};

struct ObjectConfig {
  std::string object{};
  std::vector<std::string> instances{};
  std::string aggregation_name{};
  std::vector<CounterConfig> counters{};
  static cfgmap::FieldList<ObjectConfig> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller = DefaultControllerConfig();
  std::map<std::string, MetricConfig> metrics{};
  std::vector<ObjectConfig> perfcounters{};

  static scraperhelper::ControllerConfig DefaultControllerConfig();
  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

}  // namespace quarnel::windowsperfcountersreceiver
