// Daemon sets: what the cache keeps, their four node counts and their metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::daemonset {

struct DaemonSet : metadata::Meta {
  int64_t current_scheduled = 0;
  int64_t desired_scheduled = 0;
  int64_t misscheduled = 0;
  int64_t ready = 0;
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const DaemonSet& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const DaemonSet& o);

}  // namespace quarnel::k8sclusterreceiver::daemonset
