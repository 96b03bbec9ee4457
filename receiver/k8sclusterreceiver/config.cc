/*
 * Binds the receiver's configuration keys to struct members, supplies the defaults and checks the
 * result. A configuration starts from CreateDefaultConfig, the keys named by the two Fields lists
 * then overwrite members, and Validate judges the outcome. Defaults have to come first, because a
 * bare Config has no distribution and a zero collection interval, both of which Validate rejects.
 */
#include "receiver/k8sclusterreceiver/config.h"

#include <algorithm>

namespace quarnel::k8sclusterreceiver {

using cfgmap::Field;

cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  // The template arguments are spelled out because the members are inherited:
  // &APIConfig::auth_type has a pointer type of the base k8sclient::APIConfig, so deduction would
  // pick the base and not the record this list is for.
  return {Field<APIConfig, std::string>("auth_type", &APIConfig::auth_type)
              .Doc(std::string("How to reach the API server: serviceAccount, kubeConfig, tls or none.") +
                   std::string(k8sclient::kKubeConfigPlainTextDoc))
              .OneOf({"serviceAccount", "kubeConfig", "tls", "none"}),
          Field<APIConfig, std::string>("context", &APIConfig::context)
              .Doc("Context of the kubeconfig file (auth_type kubeConfig)."),
          Field<APIConfig, float>("kube_api_qps", &APIConfig::kube_api_qps)
              .Doc("Most requests per second to the API server; 0: the client's default."),
          Field<APIConfig, int>("kube_api_burst", &APIConfig::kube_api_burst)
              .Doc("Most requests in a burst to the API server; 0: the client's default.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  // The two ",squash" records take their keys from the receiver's own level, so auth_type and
  // metrics stand beside collection_interval and not under a key of their own. A new key here must
  // therefore not clash with one of theirs.
  return {
      Field(",squash", &Config::api_config, "APIConfig"),
      Field("collection_interval", &Config::collection_interval).Doc("Time between two collections of metrics."),
      Field("node_conditions_to_report", &Config::node_conditions_to_report)
          .Doc("Node condition types reported per node, each as a gauge k8s.node.condition_<type>."),
      Field("allocatable_types_to_report", &Config::allocatable_types_to_report)
          .Doc("Allocatable resources reported per node, each as a gauge k8s.node.allocatable_<name>."),
      Field("metadata_exporters", &Config::metadata_exporters)
          .Doc("IDs of metrics exporters that receive metadata updates (none of this agent's accepts them)."),
      Field("distribution", &Config::distribution)
          .Doc("kubernetes, or openshift to report cluster resource quotas too.")
          .OneOf({"kubernetes", "openshift"}),
      Field("metadata_collection_interval", &Config::metadata_collection_interval)
          .Doc("Resync period of the object caches, and the report interval of entity state events."),
      Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
      Field("namespace", &Config::namespace_name)
          .Doc("Observe this namespace only (nodes, namespaces and persistent volumes are then not observed)."),
      Field("namespaces", &Config::namespaces).Doc("Observe these namespaces only; when set, namespace is not read."),
      Field("k8s_leader_elector", &Config::k8s_leader_elector)
          .Doc("ID of a leader-election extension deciding when the receiver runs."),
  };
}

// Returns the first failure only, in the order of the checks; an empty Error means the values
// passed. The distribution is compared exactly, so "OpenShift" fails where "openshift" passes.
Error Config::Validate() const {
  if (distribution != kDistributionOpenShift && distribution != kDistributionKubernetes) {
    return Errorf("\"{}\" is not a supported distribution. Must be one of: \"openshift\", \"kubernetes\"",
                  distribution);
  }
  // The collection task needs a period above zero.
  if (collection_interval <= cfgmap::Duration::zero()) return Error::New("collection_interval must be greater than 0");
  const metadata::MetricsConfig& m = metrics_builder.metrics;
  // Both metrics are checked whether or not they are enabled. With attributes [k8s.namespace.name]
  // on the used metric, the search for "resource" reaches the end of the list and the error names
  // openshift.appliedclusterquota.used.
  for (const auto& [name, setting] :
       {std::pair{"openshift.appliedclusterquota.limit", &m.openshift_appliedclusterquota_limit},
        std::pair{"openshift.appliedclusterquota.used", &m.openshift_appliedclusterquota_used}}) {
    if (std::find(setting->attributes.begin(), setting->attributes.end(), "resource") == setting->attributes.end()) {
      return Errorf("resource is a required attribute for {} metric and must be included", name);
    }
  }
  return {};
}

// Members not set here keep the initializers of the struct: the metric settings come from
// NewDefaultMetricsBuilderConfig, and the namespace filters stay empty. Changes to these values
// show up in every configuration that leaves the key out.
Config CreateDefaultConfig() {
  Config c;
  c.api_config.auth_type = std::string(k8sclient::kAuthTypeServiceAccount);
  c.collection_interval = std::chrono::seconds(10);
  c.node_conditions_to_report = {"Ready"};
  c.distribution = std::string(kDistributionKubernetes);
  c.metadata_collection_interval = std::chrono::minutes(5);
  return c;
}

}  // namespace quarnel::k8sclusterreceiver
