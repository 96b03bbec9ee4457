/*
 * Turns the receiver's YAML section into a Config and refuses settings that cannot work together.
 * The Fields tables map keys to members, Unmarshal decodes through them and fills in the default
 * metric groups, and Validate then checks combinations of settings in the decoded record. The
 * label check stands apart in ValidateMetadataLabelsConfig, which GetReceiverOptions calls when a
 * receiver is created, so a bad label passes loading and fails at creation.
 */
#include "receiver/kubeletstatsreceiver/config.h"

#include <set>

#include "cfgmap/codec.h"
#include "internal/k8sclient/config.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/accumulator.h"

namespace quarnel::kubeletstatsreceiver {

using cfgmap::Field;

cfgmap::FieldList<NetworkInterfacesConfig> NetworkInterfacesConfig::Fields() {
  return {Field("pod", &NetworkInterfacesConfig::pod)
              .Doc("Pod network metrics for every interface, not only the default one."),
          Field("node", &NetworkInterfacesConfig::node)
              .Doc("Node network metrics for every interface, not only the default one.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  // The squashed records have no key of their own: auth_type and endpoint sit beside node in the
  // section. OneOf does not refuse other values at load; a metric_groups entry such as pods is
  // turned down later, by GetReceiverOptions.
  return {
      Field(",squash", &Config::controller, "ControllerConfig"),
      Field(",squash", &Config::client, "ClientConfig"),
      Field(",squash", &Config::tcp_addr, "TCPAddrConfig"),
      Field("extra_metadata_labels", &Config::extra_metadata_labels)
          .Doc("Resource attributes read from the kubelet's pod list: container.id and k8s.volume.type.")
          .OneOf({"container.id", "k8s.volume.type"}),
      Field("metric_groups", &Config::metric_groups)
          .Doc("Statistics that become metrics: container, pod, node, volume (absent: container, pod, node).")
          .OneOf({"container", "pod", "node", "volume"}),
      Field("k8s_api_config", &Config::k8s_api_config)
          .Doc("Connection to the API server, for the node's capacity and the volume claims' details."),
      Field("node", &Config::node).Doc("Name of the node the agent runs on; needed by the node-utilisation metrics."),
      Field(",squash", &Config::metrics_builder, "MetricsBuilderConfig"),
      Field("collect_all_network_interfaces", &Config::collect_all_network_interfaces)
          .Doc("Network metrics for every interface of pods and nodes.")};
}

Error Config::Unmarshal(cfgmap::Conf& conf) {
  if (conf.IsNil()) return {};
  cfgmap::Conf own = conf;
  // Set on the copy, so that decoding into this record does not come back to this method without
  // end.
  own.SetSkipTopLevelUnmarshaler(true);
  if (Error err = own.Unmarshal(this)) return err;
  // Asks for the key, not for an empty list: "metric_groups: []" stays empty and switches the
  // groups off, while a missing key gives three groups, without volume.
  if (!conf.IsSet("metric_groups")) {
    metric_groups = {std::string(kubelet::kGroupContainer), std::string(kubelet::kGroupPod),
                     std::string(kubelet::kGroupNode)};
  }
  return {};
}

Error Config::Validate() const {
  // Through the API server's node proxy the endpoint is the node's name:
  // without it every request would go to "/api/v1/nodes//proxy/...".
  if (client.api_config.auth_type == k8sclient::kAuthTypeKubeConfig && tcp_addr.endpoint.empty()) {
    return Error::New("with auth_type kubeConfig, endpoint must name the node whose kubelet is read");
  }
  if (!node.empty()) return {};
  const metadata::MetricsConfig& m = metrics_builder.metrics;
  // The order matters: the first enabled entry is the one the error names, so container CPU is
  // reported ahead of pod CPU when both are on.
  const std::pair<bool, std::string_view> needs_node[] = {
      {m.k8s_container_cpu_node_utilization.enabled, "k8s.container.cpu.node.utilization"},
      {m.k8s_pod_cpu_node_utilization.enabled, "k8s.pod.cpu.node.utilization"},
      {m.k8s_container_memory_node_utilization.enabled, "k8s.container.memory.node.utilization"},
      {m.k8s_pod_memory_node_utilization.enabled, "k8s.pod.memory.node.utilization"},
  };
  for (const auto& [enabled, name] : needs_node) {
    if (enabled) {
      return Errorf("for {} node setting is required. Check the readme on how to set the required setting", name);
    }
  }
  return {};
}

Error ValidateMetadataLabelsConfig(const std::vector<std::string>& labels) {
  // The views point into labels, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& l : labels) {
    if (l != kubelet::kLabelContainerID && l != kubelet::kLabelVolumeType) {
      return Errorf("label {} is not supported", Quote(l));
    }
    // insert reports false for a label already in the set, so [container.id, container.id] fails
    // at its second entry.
    if (!seen.insert(l).second) return Errorf("duplicate metadata label: {}", Quote(l));
  }
  return {};
}

}  // namespace quarnel::kubeletstatsreceiver
