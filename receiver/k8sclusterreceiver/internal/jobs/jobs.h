// Jobs: what the cache keeps, their pod counts and their metadata.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::jobs {

struct Job : metadata::Meta {
  std::optional<int64_t> parallelism{};
  std::optional<int64_t> completions{};
  int64_t active = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const Job& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const Job& o);

}  // namespace quarnel::k8sclusterreceiver::jobs
