/*
 * Maps metadata names to the flags of ExtractionRules and answers which groups of data a rule set
 * needs. One table ties each name to a pointer to member; RuleFlag searches it and EnableMetadata
 * sets what it finds. The Includes and ReadsFrom queries then let the pod reduction and the watch
 * client skip fields and informers that nothing reads.
 */
#include "processor/k8sattributesprocessor/internal/kube/rules.h"

#include <re2/re2.h>

#include <string_view>

namespace quarnel::k8sattributesprocessor::kube {

namespace {

// Holds a pointer to member, not an address, so one constant table serves every ExtractionRules
// object.
struct NamedFlag {
  std::string_view name;
  bool ExtractionRules::*flag;
};
// A name missing here cannot be switched on: RuleFlag returns null for it and EnableMetadata
// passes over it without an error.
constexpr NamedFlag kFlags[] = {
    {"container.id", &ExtractionRules::container_id},
    {"container.image.name", &ExtractionRules::container_image_name},
    {"container.image.repo_digests", &ExtractionRules::container_image_repo_digests},
    {"container.image.tag", &ExtractionRules::container_image_tag},
    {"container.image.tags", &ExtractionRules::container_image_tags},
    {"k8s.cluster.uid", &ExtractionRules::cluster_uid},
    {"k8s.container.name", &ExtractionRules::container_name},
    {"k8s.cronjob.name", &ExtractionRules::cron_job_name},
    {"k8s.cronjob.uid", &ExtractionRules::cron_job_uid},
    {"k8s.daemonset.name", &ExtractionRules::daemon_set_name},
    {"k8s.daemonset.uid", &ExtractionRules::daemon_set_uid},
    {"k8s.deployment.name", &ExtractionRules::deployment_name},
    {"k8s.deployment.uid", &ExtractionRules::deployment_uid},
    {"k8s.job.name", &ExtractionRules::job_name},
    {"k8s.job.uid", &ExtractionRules::job_uid},
    {"k8s.namespace.name", &ExtractionRules::namespace_name},
    {"k8s.node.name", &ExtractionRules::node},
    {"k8s.node.uid", &ExtractionRules::node_uid},
    {"k8s.pod.hostname", &ExtractionRules::pod_host_name},
    {"k8s.pod.ip", &ExtractionRules::pod_ip},
    {"k8s.pod.name", &ExtractionRules::pod_name},
    {"k8s.pod.start_time", &ExtractionRules::start_time},
    {"k8s.pod.uid", &ExtractionRules::pod_uid},
    {"k8s.replicaset.name", &ExtractionRules::replica_set_name},
    {"k8s.replicaset.uid", &ExtractionRules::replica_set_id},
    {"k8s.statefulset.name", &ExtractionRules::stateful_set_name},
    {"k8s.statefulset.uid", &ExtractionRules::stateful_set_uid},
    {"service.instance.id", &ExtractionRules::service_instance_id},
    {"service.name", &ExtractionRules::service_name},
    {"service.namespace", &ExtractionRules::service_namespace},
    {"service.version", &ExtractionRules::service_version},
};

}  // namespace

// The comparison is exact and case-sensitive. The caller applies the result to its own rules, as
// in rules.*flag.
bool ExtractionRules::*RuleFlag(std::string_view metadata_name) {
  for (const NamedFlag& f : kFlags) {
    if (f.name == metadata_name) return f.flag;
  }
  return nullptr;
}

// Flags are only ever turned on, so repeated names do no harm and flags set earlier stay set.
void EnableMetadata(ExtractionRules& rules, const std::vector<std::string>& metadata_names) {
  for (const std::string& n : metadata_names) {
    if (bool ExtractionRules::*flag = RuleFlag(n)) rules.*flag = true;
  }
}

// RemoveUnnecessaryPodData copies a pod's owner references only when this holds, so a new rule
// that walks owners has to be added here too.
bool ExtractionRules::IncludesOwnerMetadata() const {
  return cron_job_name || cron_job_uid || deployment_name || deployment_uid || daemon_set_uid || daemon_set_name ||
         job_name || job_uid || replica_set_id || replica_set_name || stateful_set_uid || stateful_set_name ||
         service_name;
}

// Gates both the container specs and the statuses of the reduced pod. A rule left out here would
// find those lists empty.
bool ExtractionRules::IncludesContainers() const {
  return container_image_name || container_name || container_image_tag || container_image_tags ||
         container_image_repo_digests || container_id || service_version || service_instance_id;
}

// Compares `from` as it stands: a rule with an empty `from` does not match "pod" here, unlike in
// the pod reduction.
bool ExtractionRules::ReadsFrom(std::string_view kind) const {
  for (const FieldExtractionRule& r : labels) {
    if (r.from == kind) return true;
  }
  for (const FieldExtractionRule& r : annotations) {
    if (r.from == kind) return true;
  }
  return false;
}

FieldExtractionRule OtelAnnotations() {
  // The pattern is compiled once, on the first call, and shared by all rules returned. For
  // "resource.opentelemetry.io/team" the group captures "team", which "$1" turns into the
  // attribute name.
  static const std::shared_ptr<const re2::RE2> kRe = std::make_shared<const re2::RE2>(
      R"(^resource\.opentelemetry\.io/(.+)$)");
  return FieldExtractionRule{.name = "$1", .key = {}, .key_regex = kRe, .has_key_regex_reference = true, .from = "pod"};
}

}  // namespace quarnel::k8sattributesprocessor::kube
