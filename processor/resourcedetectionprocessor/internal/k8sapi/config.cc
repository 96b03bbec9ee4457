#include "processor/resourcedetectionprocessor/internal/k8sapi/config.h"

#include <cstdlib>
#include "processor/resourcedetectionprocessor/internal/k8sapi/resource_attributes.inc"  // generated definitions

namespace quarnel::resourcedetectionprocessor::k8sapi {

cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  return {cfgmap::Field("auth_type", &APIConfig::auth_type), cfgmap::Field("context", &APIConfig::context),
          cfgmap::Field("kube_api_qps", &APIConfig::kube_api_qps),
          cfgmap::Field("kube_api_burst", &APIConfig::kube_api_burst)};
}

k8sclient::APIConfig APIConfig::ToClientConfig() const {
  return {.auth_type = auth_type, .context = context, .kube_api_qps = kube_api_qps, .kube_api_burst = kube_api_burst};
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field(",squash", &Config::api_config, "APIConfig"),
          cfgmap::Field("node_from_env_var", &Config::node_from_env_var),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

Error Config::UpdateDefaults() {
  if (node_from_env_var.empty()) node_from_env_var = "K8S_NODE_NAME";
  const char* v = std::getenv(node_from_env_var.c_str());
  if (v == nullptr || *v == '\0') {
    return Error::New("node name can't be found. Check the readme on how to set the required env variable");
  }
  return {};
}

}  // namespace quarnel::resourcedetectionprocessor::k8sapi
