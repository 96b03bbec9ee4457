// The processor's rules from its configuration: a list of options, each
// applied to the processor record at every Start, in order.
#pragma once

#include <functional>
#include <vector>

#include "internal/base/error.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

namespace quarnel::k8sattributesprocessor {

// What the options set on the processor record.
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

using Option = std::function<Error(ProcessorSettings&)>;

// passthrough (when on), metadata, labels, annotations, otel annotations,
// node filter, namespace filter, label filters, field filters, API
// settings, associations, excludes, wait timeout, sync period, delete
// grace period, wait (when on).
std::vector<Option> CreateProcessorOpts(const Config& cfg);

// The rules of the configured label or annotation rules; the first
// pattern that does not compile is the error.
Result<std::vector<kube::FieldExtractionRule>> ExtractFieldRules(const std::vector<FieldExtractConfig>& fields);

// The options, each on its own.
Option WithPassthrough();
Option WithExtractMetadata(std::vector<std::string> names);
Option WithExtractLabels(std::vector<FieldExtractConfig> labels);
Option WithExtractAnnotations(std::vector<FieldExtractConfig> annotations);
Option WithOtelAnnotations(bool on);
Option WithFilterNode(std::string node, std::string node_from_env_var);
Option WithFilterNamespace(std::string ns);
Option WithFilterLabels(std::vector<FieldFilterConfig> filters);
Option WithFilterFields(std::vector<FieldFilterConfig> filters);
Option WithAPIConfig(k8sclient::APIConfig api);
Option WithExtractPodAssociations(std::vector<PodAssociationConfig> associations);
Option WithExcludes(ExcludeConfig exclude);
Option WithWaitForMetadataTimeout(cfgmap::Duration d);
Option WithWatchSyncPeriod(cfgmap::Duration d);
Option WithPodDeleteGracePeriod(cfgmap::Duration d);
Option WithWaitForMetadata();

}  // namespace quarnel::k8sattributesprocessor
