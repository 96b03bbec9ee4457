// Persistent volumes: what the cache keeps, the phase and capacity points
// and the volume's metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::persistentvolume {

struct ClaimRef {
  std::string name{}, ns{}, uid{};
};

struct PersistentVolume : metadata::Meta {
  metadata::ResourceList capacity{};
  std::string reclaim_policy{};
  std::string storage_class{};
  std::optional<ClaimRef> claim_ref{};
  std::string phase{};
};

bool ShouldSkipAnnotation(std::string_view key);
k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const PersistentVolume& pv, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const PersistentVolume& pv);

}  // namespace quarnel::k8sclusterreceiver::persistentvolume
