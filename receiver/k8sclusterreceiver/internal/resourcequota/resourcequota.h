// Resource quotas (cached whole): hard limits and usage per resource. No metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::resourcequota {

struct ResourceQuota : metadata::Meta {
  metadata::ResourceList hard{};
  metadata::ResourceList used{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const ResourceQuota& o, tcommon::Timestamp ts);

}  // namespace quarnel::k8sclusterreceiver::resourcequota
