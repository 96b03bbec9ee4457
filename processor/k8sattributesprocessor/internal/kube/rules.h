// The rule records the processor makes from its configuration and hands to
// the watch client: what to extract, which pods to watch, how resources
// are matched to pods and which pods are ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace quarnel::k8sattributesprocessor::kube {

// One label or annotation rule.
struct FieldExtractionRule {
  std::string name{};  // the attribute key ("tag_name"), possibly empty or with "$1" references
  std::string key{};   // the exact key to read; empty with a pattern
  std::shared_ptr<const re2::RE2> key_regex{};  // anchored at both ends
  bool has_key_regex_reference = false;         // the pattern has a capture group
  std::string from = "pod";                     // the kind of object the rule reads
};

// One flag per metadata name, in the order of the names' table.
struct ExtractionRules {
  bool cron_job_name = false;
  bool cron_job_uid = false;
  bool deployment_name = false;
  bool deployment_uid = false;
  bool daemon_set_uid = false;
  bool daemon_set_name = false;
  bool job_uid = false;
  bool job_name = false;
  bool namespace_name = false;
  bool pod_name = false;
  bool pod_uid = false;
  bool pod_host_name = false;
  bool pod_ip = false;
  bool replica_set_id = false;
  bool replica_set_name = false;
  bool stateful_set_uid = false;
  bool stateful_set_name = false;
  bool node = false;
  bool node_uid = false;
  bool start_time = false;
  bool container_name = false;
  bool container_id = false;
  bool container_image_name = false;
  bool container_image_repo_digests = false;
  bool container_image_tag = false;
  bool container_image_tags = false;
  bool cluster_uid = false;
  bool service_namespace = false;
  bool service_name = false;
  bool service_version = false;
  bool service_instance_id = false;

  std::vector<FieldExtractionRule> annotations{};  // configured order, then the built-in one
  std::vector<FieldExtractionRule> labels{};

  // An owner (workload) name or UID is asked for, or else service.name.
  bool IncludesOwnerMetadata() const;
  // One of the eight container rules is on.
  bool IncludesContainers() const;
  // A label rule, or else an annotation rule, reads from this kind.
  bool ReadsFrom(std::string_view kind) const;
};

// The flag of a metadata name ("k8s.pod.name"); null for an unknown name.
bool ExtractionRules::*RuleFlag(std::string_view metadata_name);
// Turns on the flags of the names (unknown names are ignored).
void EnableMetadata(ExtractionRules& rules, const std::vector<std::string>& metadata_names);

// Selector operators: "=", "!=", "exists", "!" (and for direct callers
// "==", "gt", "lt", "in", "notin").
struct FieldFilter {
  std::string key{};
  std::string value{};
  std::string op = "=";
};
using LabelFilter = FieldFilter;

struct Filters {
  std::string node{};
  std::string namespace_name{};
  std::vector<FieldFilter> fields{};
  std::vector<LabelFilter> labels{};
};

struct AssociationSource {
  std::string from{};  // "connection", "resource_attribute", or another word (contributes nothing)
  std::string name{};  // the attribute key; empty for "connection"
  friend bool operator==(const AssociationSource&, const AssociationSource&) = default;
};

inline constexpr std::string_view kConnectionSource = "connection";
inline constexpr std::string_view kResourceSource = "resource_attribute";

struct Association {
  std::vector<AssociationSource> sources{};
};

struct ExcludePods {
  std::shared_ptr<const re2::RE2> name{};  // matched anywhere in a pod's name
};

struct Excludes {
  std::vector<ExcludePods> pods{};
};

// The built-in annotation rule of `otel_annotations`: every pod annotation
// "resource.opentelemetry.io/<key>" with a value becomes the attribute <key>.
FieldExtractionRule OtelAnnotations();

}  // namespace quarnel::k8sattributesprocessor::kube
