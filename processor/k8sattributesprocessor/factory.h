// The Kubernetes attributes processor: adds the metadata of the pod a
// resource came from (its namespace, node, containers and owning
// workloads) to the resource of every batch, from a cache kept in step
// with the cluster API. Attributes the resource already holds with a
// non-empty value are never replaced.
//
//   processors:
//     k8s_attributes:
//       auth_type: serviceAccount
//       extract: {metadata: [k8s.pod.name, k8s.deployment.name]}
//
// With the gate "processor.k8sattributes.ShareProcessorBetweenPipelines"
// on, every pipeline listing one processor ID shares one instance and one
// watch client, started by the first Start and stopped by the first
// Shutdown; every Start sees the first start's result.
#pragma once

#include <memory>

#include "component/processor/processor.h"

namespace quarnel::k8sattributesprocessor {

// "k8s_attributes", alias "k8sattributes".
const component::Type& ComponentType();

// Traces, metrics and logs Stable, profiles Development.
std::shared_ptr<xprocessor::Factory> NewFactory();

}  // namespace quarnel::k8sattributesprocessor
