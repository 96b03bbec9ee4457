// Containers, as their pod brings them: requests and limits, readiness,
// restarts, state and reason points, and the container's metadata.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"

namespace quarnel::k8sclusterreceiver::container {

// The id without its "<runtime>://" prefix.
std::string StripContainerID(std::string_view id);
void RecordSpecMetrics(const Logger& log, metadata::MetricsBuilder& mb, const pod::ContainerSpec& c, const pod::Pod& p,
                       tcommon::Timestamp ts);
metadata::KubernetesMetadata GetMetadata(const pod::Pod& p, const pod::ContainerStatus& cs, const Logger& log);

}  // namespace quarnel::k8sclusterreceiver::container
