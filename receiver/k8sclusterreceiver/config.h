// The cluster receiver's configuration.
//
//   receivers:
//     k8s_cluster:
//       auth_type: serviceAccount            # none, serviceAccount, kubeConfig, tls
//       collection_interval: 10s
//       node_conditions_to_report: [Ready, MemoryPressure]
//       allocatable_types_to_report: [cpu, memory]
//       distribution: kubernetes             # or openshift (cluster resource quotas)
//       metadata_collection_interval: 5m     # resync, and the interval of entity state events
//       namespaces: [shop, web]              # only these (no nodes, namespaces, volumes then)
//       metrics: {k8s.service.endpoint.count: {enabled: true}}
//
// Validation texts: "\"<value>\" is not a supported distribution. Must be
// one of: \"openshift\", \"kubernetes\"", "collection_interval must be
// greater than 0", "resource is a required attribute for <metric> metric
// and must be included", and those of the nested records.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "cfgmap/duration.h"
#include "component/identity.h"
#include "internal/base/error.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/config.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"

namespace quarnel::k8sclusterreceiver {

inline constexpr std::string_view kDistributionKubernetes = "kubernetes";
inline constexpr std::string_view kDistributionOpenShift = "openshift";

struct APIConfig : k8sclient::APIConfig {
  static cfgmap::FieldList<APIConfig> Fields();
};

struct Config {
  APIConfig api_config{};
  cfgmap::Duration collection_interval{};
  std::vector<std::string> node_conditions_to_report{};
  std::vector<std::string> allocatable_types_to_report{};
  std::vector<std::string> metadata_exporters{};
  std::string distribution{};
  cfgmap::Duration metadata_collection_interval{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  std::string namespace_name{};  // key namespace
  std::vector<std::string> namespaces{};
  std::optional<component::ID> k8s_leader_elector{};

  // Not configuration keys: a client for tests instead of one made from
  // the API settings, and the limit of the first sync of each factory.
  std::function<Result<std::shared_ptr<k8sclient::Client>>()> make_client{};
  std::chrono::milliseconds initial_sync_timeout{std::chrono::minutes(10)};
  // Waits out one informer back-off (between 5 and 60 s); empty: the clock.
  std::function<bool(const Context& ctx, std::chrono::milliseconds delay)> wait_backoff{};

  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

Config CreateDefaultConfig();

}  // namespace quarnel::k8sclusterreceiver
