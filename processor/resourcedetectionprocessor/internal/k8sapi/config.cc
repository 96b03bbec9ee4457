/*
 * Maps the section's keys to their fields, converts the connection settings for the cluster client
 * and settles which environment variable names the node. UpdateDefaults has to run before
 * node_from_env_var is used, as that field may be empty until then.
 */
#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"

#include <cstdlib>
#include "processor/resourcedetectionprocessor/internal/k8sapi/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::k8sapi {

cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  return {
      cfgmap::Field("auth_type", &APIConfig::auth_type)
          .Doc("How to reach the API server: serviceAccount, kubeConfig, tls or none."),
      cfgmap::Field("context", &APIConfig::context).Doc("Context of the kubeconfig file (auth_type kubeConfig)."),
      cfgmap::Field("kube_api_qps", &APIConfig::kube_api_qps).Doc("Most requests per second to the API server."),
      cfgmap::Field("kube_api_burst", &APIConfig::kube_api_burst).Doc("Most requests in a burst to the API server.")};
}

k8sclient::APIConfig APIConfig::ToClientConfig() const {
  return {.auth_type = auth_type, .context = context, .kube_api_qps = kube_api_qps, .kube_api_burst = kube_api_burst};
}

cfgmap::FieldList<Config> Config::Fields() {
  // Squashed: the connection keys stand directly in the section, so auth_type is written beside
  // node_from_env_var and not under a key of its own.
  return {cfgmap::Field(",squash", &Config::api_config, "APIConfig"),
          cfgmap::Field("node_from_env_var", &Config::node_from_env_var)
              .Doc("Environment variable that holds the node's name."),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)
              .Doc("Which of the detector's resource attributes are set.")};
}

Error Config::UpdateDefaults() {
  // Written back to the field, and kept even when the check below fails, so that a later lookup
  // uses the same variable.
  if (node_from_env_var.empty()) node_from_env_var = "K8S_NODE_NAME";
  const char* v = std::getenv(node_from_env_var.c_str());
  if (v == nullptr || *v == '\0') {
    return Error::New("node name can't be found. Check the readme on how to set the required env variable");
  }
  return {};
}

}  // namespace quarnel::resourcedetectionprocessor::k8sapi
