// Nodes: what the cache keeps, the condition metric of the table, the
// configured per-condition and allocatable gauges, and the node's metadata.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::k8sclusterreceiver::node {

struct Condition {
  std::string type{};
  std::string status{};
};

struct Node : metadata::Meta {
  metadata::ResourceList allocatable{};
  std::string kubelet_version{};
  std::string container_runtime_version{};
  std::string os_image{};
  std::string operating_system{};
  std::vector<Condition> conditions{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
// "MemoryPressure" -> "memory_pressure", "hugepages-2Mi" -> "hugepages_2_mi".
std::string ToSnake(std::string_view s);
int64_t ConditionValue(std::string_view status);
// ("containerd", "1.7.2") of "containerd://1.7.2"; empty otherwise.
std::pair<std::string, std::string> GetContainerRuntimeInfo(std::string_view v);
void RecordMetrics(metadata::MetricsBuilder& mb, const Node& n, tcommon::Timestamp ts);
// Appends the node's configured gauges as one resource entry to out (none
// when both lists give nothing).
void CustomMetrics(const Logger& log, std::string_view version, metadata::ResourceBuilder& rb, const Node& n,
                   const std::vector<std::string>& conditions, const std::vector<std::string>& allocatable,
                   tcommon::Timestamp ts, tmetric::ResourceMetricsSlice out);
metadata::Snapshot GetMetadata(const Node& n);

}  // namespace quarnel::k8sclusterreceiver::node
