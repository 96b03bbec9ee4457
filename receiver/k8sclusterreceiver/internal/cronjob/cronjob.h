// Cron jobs (cached whole): active jobs, and metadata with schedule and concurrency policy.
#pragma once

#include <optional>
#include <string>

#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver::cronjob {

struct CronJob : metadata::Meta {
  int64_t active_jobs = 0;
  std::string schedule{};
  std::string concurrency_policy{};
};

k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(metadata::MetricsBuilder& mb, const CronJob& o, tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const CronJob& o);

}  // namespace quarnel::k8sclusterreceiver::cronjob
