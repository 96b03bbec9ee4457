/*
 * Caches services and endpoint slices and derives endpoint counts, metrics, metadata and pod tags
 * from them. CountEndpoints adds slices into a map by service, and RecordMetrics takes one
 * service's counts from such a map, so all slices must be counted before a service is recorded.
 * The pod code calls GetPodServiceTags to find a service that selects a pod.
 */
#include "receiver/k8sclusterreceiver/internal/service/service.h"

namespace quarnel::k8sclusterreceiver::service {

using k8sclient::ObjectView;

// A prefix test, so keys that merely begin with the annotation name are skipped as well.
bool ShouldSkipAnnotation(std::string_view key) { return key.starts_with(kLastAppliedConfigAnnotation); }

k8sclient::ObjectPtr Transform(const ObjectView& v) {
  auto s = std::make_shared<Service>();
  metadata::TransformObjectMeta(v, *s);
  v.At({"metadata"}).ForEachField({"annotations"}, [&](std::string_view k, const ObjectView& val) {
    if (!ShouldSkipAnnotation(k)) s->annotations.emplace(k, val.String());
  });
  s->type = v.String({"spec", "type"});
  v.ForEachField({"spec", "selector"},
                 [&](std::string_view k, const ObjectView& val) { s->selector.emplace(k, val.String()); });
  s->publish_not_ready_addresses = v.Bool({"spec", "publishNotReadyAddresses"}).value_or(false);
  if (ObjectView td = v.At({"spec", "trafficDistribution"})) s->traffic_distribution = std::string(td.String());
  // Only the number of ingress entries is kept; their addresses are ignored.
  v.ForEachItem({"status", "loadBalancer", "ingress"}, [&](const ObjectView&) { ++s->load_balancer_ingress; });
  return s;
}

void RecordMetrics(const Logger&, metadata::MetricsBuilder& mb, const Service& s, const EndpointCountsByKey* counts,
                   tcommon::Timestamp ts) {
  using Condition = metadata::AttributeK8sServiceEndpointCondition;
  // A null counts means there is no endpoint data: the endpoint points are left out, but the rest
  // is still recorded and the resource emitted.
  if (counts != nullptr) {
    for (const auto& [key, c] : *counts) {
      const auto at = metadata::AttributeK8sServiceEndpointAddressTypeFromText(key.address_type);
      // An address type whose text maps to the enum's zero value has no valid attribute, so its
      // counts are skipped.
      if (at == metadata::AttributeK8sServiceEndpointAddressType{}) continue;
      mb.RecordK8sServiceEndpointCountDataPoint(ts, c.ready, at, Condition::kReady, key.zone);
      mb.RecordK8sServiceEndpointCountDataPoint(ts, c.serving, at, Condition::kServing, key.zone);
      mb.RecordK8sServiceEndpointCountDataPoint(ts, c.terminating, at, Condition::kTerminating, key.zone);
    }
  }
  // Recorded for load balancers even at 0, which shows one still waiting for its ingress; other
  // types get no point.
  if (s.type == "LoadBalancer") mb.RecordK8sServiceLoadBalancerIngressCountDataPoint(ts, s.load_balancer_ingress);
  metadata::ResourceBuilder rb = mb.NewResourceBuilder();
  rb.SetK8sServiceName(s.name);
  rb.SetK8sServiceUID(s.uid);
  rb.SetK8sNamespaceName(s.ns);
  rb.SetK8sServiceType(s.type);
  if (s.traffic_distribution) rb.SetK8sServiceTrafficDistribution(*s.traffic_distribution);
  rb.SetK8sServicePublishNotReadyAddresses(s.publish_not_ready_addresses);
  // res owns the built resource and has to outlive the EmitForResource call, which is handed a
  // reference to it.
  tdata::Owned<tcommon::Resource> res = rb.Emit();
  mb.EmitForResource({metadata::WithResource(*res)});
}

metadata::Snapshot GetMetadata(const Service& s) {
  metadata::KubernetesMetadata md{
      .entity_type = "k8s.service", .resource_id_key = "k8s.service.uid", .resource_id = s.uid};
  auto& m = md.metadata;
  m["k8s.namespace.name"] = s.ns;
  m["k8s.service.name"] = s.name;
  m["k8s.service.creation_timestamp"] = s.creation_timestamp;
  for (const auto& [k, v] : s.selector) m["k8s.service.selector." + k] = v;
  for (const auto& [k, v] : s.labels) m["k8s.service.label." + k] = v;
  for (const auto& [k, v] : s.annotations) m["k8s.service.annotation." + k] = v;
  return metadata::OneEntry(std::move(md));
}

std::map<std::string, std::string> GetPodServiceTags(const pod::Pod& p, const metadata::Caches& services) {
  // Caches are keyed either by the cluster-wide key or by namespace, so both are tried and a
  // missing one is passed over.
  for (std::string_view scope : {metadata::kClusterWideInformerKey, std::string_view(p.ns)}) {
    auto it = services.find(scope);
    if (it == services.end()) continue;
    for (const k8sclient::ObjectPtr& o : it->second->List()) {
      const auto* s = dynamic_cast<const Service*>(o.get());
      // The cluster-wide cache holds services of all namespaces, but a selector applies only to
      // pods of its own.
      if (s == nullptr || s->ns != p.ns) continue;
      bool match = true;
      // Every selector pair must be among the pod's labels: app=web, tier=api matches a pod that
      // also has extra labels, but not one with app=web alone.
      for (const auto& [k, v] : s->selector) {
        auto l = p.labels.find(k);
        if (l == p.labels.end() || l->second != v) {
          match = false;
          break;
        }
      }
      if (match) return {{"k8s.service." + s->name, ""}};
    }
  }
  return {};
}

}  // namespace quarnel::k8sclusterreceiver::service

namespace quarnel::k8sclusterreceiver::service {

// The conditions stay optional here, so that CountEndpoints can apply defaults that differ by
// condition.
k8sclient::ObjectPtr TransformEndpointSlice(const ObjectView& v) {
  auto s = std::make_shared<EndpointSlice>();
  metadata::TransformObjectMeta(v, *s);
  s->address_type = v.String({"addressType"});
  v.ForEachItem({"endpoints"}, [&](const ObjectView& e) {
    s->endpoints.push_back({.zone = std::string(e.String({"zone"})),
                            .ready = e.Bool({"conditions", "ready"}),
                            .serving = e.Bool({"conditions", "serving"}),
                            .terminating = e.Bool({"conditions", "terminating"})});
  });
  return s;
}

void CountEndpoints(const EndpointSlice& s, std::map<std::string, EndpointCountsByKey>& by_service) {
  auto label = s.labels.find(kServiceNameLabel);
  // A slice without the service name label cannot be assigned to a service and adds nothing.
  if (label == s.labels.end()) return;
  // The entry is created even when the slice has no endpoints. Several slices of one service add
  // up in the same entry, so the map must start empty for each new count.
  EndpointCountsByKey& counts = by_service[s.ns + "/" + label->second];
  for (const Endpoint& e : s.endpoints) {
    EndpointCounts& c = counts[EndpointKey{.address_type = s.address_type, .zone = e.zone}];
    // Missing conditions follow the Kubernetes defaults: ready counts as true, serving follows
    // ready, terminating is false. An endpoint with none set adds 1 to ready and serving; one with
    // only ready = false adds nothing. The conditions are counted separately, so one endpoint may
    // add to several totals.
    const bool ready = e.ready.value_or(true);
    const bool serving = e.serving.value_or(ready);
    const bool terminating = e.terminating.value_or(false);
    c.ready += ready ? 1 : 0;
    c.serving += serving ? 1 : 0;
    c.terminating += terminating ? 1 : 0;
  }
}

}  // namespace quarnel::k8sclusterreceiver::service
