// Persistent volume claims: what the cache keeps, the phase, request and
// capacity points and the claim's metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::persistentvolumeclaim {

struct PersistentVolumeClaim : metadata::Meta {
  metadata::ResourceList limits{};
  metadata::ResourceList requests{};
  std::string volume_name{};
  std::optional<std::string> storage_class{};
  std::string phase{};
  metadata::ResourceList capacity{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const PersistentVolumeClaim& c, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const PersistentVolumeClaim& c);

}  // namespace quarnel::k8sclusterreceiver::persistentvolumeclaim
