// Stateful sets: what the cache keeps, their pod counts and their metadata with revisions.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::statefulset {

struct StatefulSet : metadata::Meta {
  std::optional<int64_t> replicas{};
  int64_t ready = 0;
  int64_t current = 0;
  int64_t updated = 0;
  int64_t available = 0;
  std::string current_revision{};
  std::string update_revision{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const StatefulSet& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const StatefulSet& o);

}  // namespace quarnel::k8sclusterreceiver::statefulset
