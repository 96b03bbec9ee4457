// Namespaces (cached whole): the phase point and their metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::k8snamespace {

struct Namespace : metadata::Meta {
  std::string phase{};
};

// "Active" 1, the empty phase -1, any other 0.
int64_t PhaseValue(std::string_view phase);
k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const Namespace& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const Namespace& o);

}  // namespace quarnel::k8sclusterreceiver::k8snamespace
