// Services: what the cache keeps, the endpoint and load-balancer ingress
// counts (on a resource made by the resource builder, without entity
// reference), the service's metadata and the service tag of a pod.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "receiver/k8sclusterreceiver/internal/pod/pod.h"

namespace quarnel::k8sclusterreceiver::service {

inline constexpr std::string_view kLastAppliedConfigAnnotation = "kubectl.kubernetes.io/last-applied-configuration";

struct Service : metadata::Meta {
  std::string type{};
  metadata::Labels selector{};
  bool publish_not_ready_addresses = false;
  std::optional<std::string> traffic_distribution{};
  int64_t load_balancer_ingress = 0;
};

struct EndpointKey {
  std::string address_type{};
  std::string zone{};
  friend auto operator<=>(const EndpointKey&, const EndpointKey&) = default;
};
struct EndpointCounts {
  int64_t ready = 0, serving = 0, terminating = 0;
};
using EndpointCountsByKey = std::map<EndpointKey, EndpointCounts>;

bool ShouldSkipAnnotation(std::string_view key);
k8sclient::ObjectPtr Transform(const k8sclient::ObjectView& v);
void RecordMetrics(const Logger& log, metadata::MetricsBuilder& mb, const Service& s, const EndpointCountsByKey* counts,
                   tcommon::Timestamp ts);
metadata::Snapshot GetMetadata(const Service& s);
// {"k8s.service.<name>": ""} for the first service of the pod's namespace
// whose selector matches the pod; empty when none does.
std::map<std::string, std::string> GetPodServiceTags(const pod::Pod& p, const metadata::Caches& services);

}  // namespace quarnel::k8sclusterreceiver::service

namespace quarnel::k8sclusterreceiver::service {

// An endpoint slice as the cache keeps it: its address type and endpoints
// (zone and conditions; addresses are not needed for counting).
struct Endpoint {
  std::string zone{};
  std::optional<bool> ready{}, serving{}, terminating{};
};
struct EndpointSlice : metadata::Meta {
  std::string address_type{};
  std::vector<Endpoint> endpoints{};
};
inline constexpr std::string_view kServiceNameLabel = "kubernetes.io/service-name";
k8sclient::ObjectPtr TransformEndpointSlice(const k8sclient::ObjectView& v);
// Adds the slice's endpoints to its service's counts (by "namespace/name").
void CountEndpoints(const EndpointSlice& s, std::map<std::string, EndpointCountsByKey>& by_service);

}  // namespace quarnel::k8sclusterreceiver::service
