// Replication controllers: desired and available pods, and their metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::replicationcontroller {

struct ReplicationController : metadata::Meta {
  // From the spec; nullopt if it was not given, in which case RecordMetrics reports nothing.
  std::optional<int64_t> replicas{};
  // From the status; 0 also stands for a missing value.
  int64_t available = 0;
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
// Reports both counts or neither, depending on whether replicas is set.
void RecordMetrics(metadata::MetricsBuilder& mb, const ReplicationController& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const ReplicationController& o);

}  // namespace quarnel::k8sclusterreceiver::replicationcontroller
