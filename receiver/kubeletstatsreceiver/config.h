// The kubelet stats receiver's configuration.
//
//   receivers:
//     kubelet_stats:
//       collection_interval: 10s
//       auth_type: serviceAccount          # tls, serviceAccount, none, kubeConfig
//       endpoint: ${env:K8S_NODE_NAME}:10250
//       insecure_skip_verify: false
//       node: ${env:K8S_NODE_NAME}         # needed by the node-utilisation metrics
//       metric_groups: [container, pod, node, volume]
//       extra_metadata_labels: [container.id, k8s.volume.type]
//       k8s_api_config: {auth_type: serviceAccount}   # node capacity, volume claims
//       collect_all_network_interfaces: {pod: true, node: false}
//
// Validation texts: "with auth_type kubeConfig, endpoint must name the node
// whose kubelet is read" (an empty endpoint there), "for <metric> node
// setting is required. Check the readme on how to set the required setting"
// (the four node-utilisation metrics, with node empty), and those of the
// nested records.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cfgmap/conf.h"
#include "config/confignet/confignet.h"
#include "internal/base/error.h"
#include "internal/kubelet/client.h"
#include "receiver/kubeletstatsreceiver/internal/metadata/metadata.h"
#include "scraper/scraperhelper/controller.h"

namespace quarnel::kubeletstatsreceiver {

struct NetworkInterfacesConfig {
  bool pod = false;
  bool node = false;
  static cfgmap::FieldList<NetworkInterfacesConfig> Fields();
};

struct Config {
  scraperhelper::ControllerConfig controller{};
  quarnel::kubelet::ClientConfig client{};
  confignet::TCPAddrConfig tcp_addr{};
  std::vector<std::string> extra_metadata_labels{};
  std::vector<std::string> metric_groups{};
  std::optional<quarnel::kubelet::APIConfig> k8s_api_config{};
  std::string node{};
  metadata::MetricsBuilderConfig metrics_builder = metadata::NewDefaultMetricsBuilderConfig();
  NetworkInterfacesConfig collect_all_network_interfaces{};

  static cfgmap::FieldList<Config> Fields();
  // Without a metric_groups key: container, pod and node.
  Error Unmarshal(cfgmap::Conf& conf);
  Error Validate() const;
};

// An error for the first unsupported or repeated label: "label %q is not
// supported", "duplicate metadata label: %q".
Error ValidateMetadataLabelsConfig(const std::vector<std::string>& labels);

}  // namespace quarnel::kubeletstatsreceiver
