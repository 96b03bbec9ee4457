// Pods: what the cache keeps of a pod, its metrics (phase, status reason,
// then each container's) and its metadata, joined with its owners and the
// service that selects it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::pod {

struct ContainerSpec {
  std::string name{};
  metadata::ResourceList limits{};
  metadata::ResourceList requests{};
};

struct ContainerState {
  bool present = false;
  std::string reason{};      // waiting, terminated
  std::string started_at{};  // running, terminated
};

struct ContainerStatus {
  std::string name{};
  std::string image{};
  // Parsed once when cached: the repository and tag, or why the image
  // reference could not be parsed.
  std::string image_name{};
  std::string image_tag{};
  std::string image_error{};
  std::string container_id{};  // without its "<runtime>://" prefix
  bool ready = false;
  int64_t restart_count = 0;
  ContainerState running{}, waiting{}, terminated{};
  std::optional<std::string> last_terminated_reason{};
};

struct Pod : metadata::Meta {
  std::string node_name{};
  std::vector<ContainerSpec> containers{};
  std::string phase{};
  std::string reason{};
  std::string qos_class{};
  std::vector<ContainerStatus> container_statuses{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
int64_t PhaseToInt(std::string_view phase);
int64_t ReasonToInt(std::string_view reason);
void RecordMetrics(const Logger& log, metadata::MetricsBuilder& mb, const Pod& p, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const Pod& p, const metadata::Store& store, const Logger& log);

}  // namespace quarnel::k8sclusterreceiver::pod
