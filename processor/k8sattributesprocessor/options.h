// The processor's rules from its configuration: one settings record,
// filled from the configuration at every Start.
#pragma once

#include <vector>

#include "internal/base/error.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

namespace quarnel::k8sattributesprocessor {

// The processor record's settings.
struct ProcessorSettings {
  k8sclient::APIConfig api_config{};
  bool passthrough_mode = false;
  kube::ExtractionRules rules{};
  kube::Filters filters{};
  std::vector<kube::Association> pod_associations{};
  kube::Excludes pod_ignore{};
  bool wait_for_metadata = false;
  cfgmap::Duration wait_for_metadata_timeout{};
  cfgmap::Duration watch_sync_period{};
  cfgmap::Duration pod_delete_grace_period{};
};

// Sets the record from a configuration, in this order, and returns the
// first step's error: passthrough (when on), metadata, labels,
// annotations, otel annotations, node filter, namespace filter, label
// filters, field filters, API settings (its validation), associations,
// excludes (a name that does not compile), wait timeout, sync period,
// delete grace period, wait (when on). The steps before a failing one stay
// applied.
Error ApplyConfig(const Config& cfg, ProcessorSettings& p);

// The rules of the configured label or annotation rules; the first
// pattern that does not compile is the error.
Result<std::vector<kube::FieldExtractionRule>> ExtractFieldRules(const std::vector<FieldExtractConfig>& fields);

}  // namespace quarnel::k8sattributesprocessor
