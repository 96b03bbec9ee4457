// Horizontal pod autoscalers (cached whole): replica bounds and counts, and their metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::hpa {

// Filled by Transform and afterwards read through const references by the two functions below.
struct HorizontalPodAutoscaler : metadata::Meta {
  // Empty when the spec gives no minimum, in which case RecordMetrics leaves that point out.
  std::optional<int64_t> min_replicas{};
  int64_t max_replicas = 0;
  int64_t current_replicas = 0;
  int64_t desired_replicas = 0;
  // The scale target's three parts, from spec.scaleTargetRef; used as entity attributes, not as
  // metadata.
  std::string target_api_version{};
  std::string target_kind{};
  std::string target_name{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const HorizontalPodAutoscaler& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const HorizontalPodAutoscaler& o);

}  // namespace quarnel::k8sclusterreceiver::hpa
