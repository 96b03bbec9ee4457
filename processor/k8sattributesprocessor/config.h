// The configuration of the Kubernetes attributes processor
// ("k8s_attributes"): how it reaches the cluster API, what it attaches,
// which objects it watches, how resources are matched to pods and which
// pods it never enriches.
//
//   processors:
//     k8s_attributes:
//       extract:
//         metadata: [k8s.pod.name, k8s.namespace.name]
//         labels: [{key: app, from: pod}]
//       pod_association:
//         - sources: [{from: resource_attribute, name: k8s.pod.ip}]
//
// Validation texts: "watch_sync_period must be greater than or equal to 0",
// "pod_delete_grace_period must be greater than or equal to 0",
// "too many association sources. limit is 4", "duplicate pod association: <key>",
// "Out of Key or KeyRegex only one option is expected to be configured at a time, currently Key:<k> and KeyRegex:<r>",
// "<from> is not a valid choice for From. Must be one of: pod, namespace, deployment, replicaset, statefulset,
// daemonset, job, cronjob, node",
// "\"<name>\" is not a supported metadata field",
// "'<op>' is not a valid label filter operation for key=<k>, value=<v>",
// "invalid pod exclude name \"<name>\": <cause>",
// "`node_from_env_var` is configured but envvar \"<name>\" is not set".
#pragma once

#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "internal/base/error.h"
#include "internal/k8sclient/config.h"

namespace quarnel::k8sattributesprocessor {

// The cluster API settings, their keys at the processor's level.
struct APIConfig : k8sclient::APIConfig {
  static cfgmap::FieldList<APIConfig> Fields();
};

struct FieldExtractConfig {
  std::string tag_name{};
  std::string key{};
  std::string key_regex{};
  std::string from{};  // "" means "pod"
  static cfgmap::FieldList<FieldExtractConfig> Fields();
};

struct ExtractConfig {
  std::vector<std::string> metadata{};
  std::vector<FieldExtractConfig> annotations{};
  std::vector<FieldExtractConfig> labels{};
  bool otel_annotations = false;
  static cfgmap::FieldList<ExtractConfig> Fields();
};

struct FieldFilterConfig {
  std::string key{};
  std::string value{};
  std::string op{};  // "" means "equals"
  static cfgmap::FieldList<FieldFilterConfig> Fields();
};

struct FilterConfig {
  std::string node{};
  std::string node_from_env_var{};
  std::string namespace_name{};
  std::vector<FieldFilterConfig> fields{};
  std::vector<FieldFilterConfig> labels{};
  static cfgmap::FieldList<FilterConfig> Fields();
  Error Validate() const;
};

struct PodAssociationSourceConfig {
  std::string from{};
  std::string name{};
  static cfgmap::FieldList<PodAssociationSourceConfig> Fields();
};

struct PodAssociationConfig {
  std::vector<PodAssociationSourceConfig> sources{};
  static cfgmap::FieldList<PodAssociationConfig> Fields();
};

struct ExcludePodConfig {
  std::string name{};
  static cfgmap::FieldList<ExcludePodConfig> Fields();
};

struct ExcludeConfig {
  std::vector<ExcludePodConfig> pods{};
  static cfgmap::FieldList<ExcludeConfig> Fields();
};

struct Config {
  APIConfig api_config{};
  bool passthrough = false;
  ExtractConfig extract{};
  FilterConfig filter{};
  std::vector<PodAssociationConfig> association{};
  ExcludeConfig exclude{};
  bool wait_for_metadata = false;
  cfgmap::Duration wait_for_metadata_timeout{};
  cfgmap::Duration watch_sync_period{};
  cfgmap::Duration pod_delete_grace_period{};

  static cfgmap::FieldList<Config> Fields();
  // The first problem found.
  Error Validate() const;
};

// The defaults: auth_type "serviceAccount", the default metadata list of
// the gates' current state, the two excluded pod names, 10 s, 5 min, 2 min.
Config CreateDefaultConfig();

// The comparison key of one association: each source as "from/name",
// sorted and joined with ",".
std::string PodAssociationKey(const std::vector<PodAssociationSourceConfig>& sources);

// The metadata names the default configuration lists, under the gates' current state.
std::vector<std::string> EnabledAttributes();

}  // namespace quarnel::k8sattributesprocessor
