// The processor record: its rules (filled by the options at every Start),
// its watch client, and the enrichment of one resource.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "internal/base/context.h"
#include "processor/k8sattributesprocessor/config.h"
#include "processor/k8sattributesprocessor/internal/kube/kube.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"
#include "processor/k8sattributesprocessor/internal/metadata/metadata.h"
#include "processor/k8sattributesprocessor/options.h"
#include "tdata/tcommon/value.h"

namespace quarnel::k8sattributesprocessor {

class KubernetesProcessor final : public component::Component, public ProcessorSettings {
 public:
  KubernetesProcessor(const component::TelemetrySettings& set, component::ConfigPtr cfg);

  // Sets the record from the configuration (ApplyConfig), makes the watch
  // client once and starts it.
  Error Start(const Context& ctx, const std::shared_ptr<component::Host>& host) override;
  Error Shutdown(const Context& ctx) override;

  // Enriches one resource's attributes; signal: "traces", "metrics", "logs", "profiles".
  void ProcessResource(const Context& ctx, tcommon::Map attrs, std::string_view signal);

  component::ConfigPtr cfg;
  component::TelemetrySettings telemetry_settings;
  std::shared_ptr<metadata::TelemetryBuilder> telemetry;
  Logger logger;
  std::shared_ptr<kube::Client> kc;
  kube::ClientMaker client_maker;  // kube::New; tests replace it

 private:
  void AddContainerAttributes(tcommon::Map attrs, const kube::Pod& pod) const;
  void CountAssociation(bool success, int matched, const kube::PodIdentifier& id, std::string_view signal);
  // The association counters of every identifier text the associations
  // can give: index 0 for the empty identifier, then one per association
  // (or "connection" without associations). Made by Start, read-only after.
  void MakeAssociationCounters();

  // Association counters by identifier text, made on first use.
  struct AssociationCounters {
    std::string pod_identifier;
    std::array<std::array<metadata::TelemetryBuilder::CounterPtr, 4>, 2> counters;  // [error, success][signal]
  };
  std::vector<AssociationCounters> association_counters_;
};

// The identifier of a resource: the first association whose sources all
// found a value, or the built-in order without associations.
// matched: the index of the association that gave it (0 without
// associations), -1 when none did.
kube::PodIdentifier ExtractPodID(const Context& ctx, tcommon::Map attrs, const std::vector<kube::Association>& assocs,
                                 int* matched = nullptr);
kube::PodIdentifier ExtractPodIDNoAssociations(const Context& ctx, tcommon::Map attrs);
// "resource_attribute/k8s.pod.name+resource_attribute/k8s.namespace.name"; values never appear.
std::string BuildPodIdentifierString(const kube::PodIdentifier& id);
std::string_view StringAttributeFromMap(tcommon::Map attrs, std::string_view key);
// Writes only when the key is absent or its value's text is empty.
void SetResourceAttribute(tcommon::Map attrs, std::string_view key, std::string_view value);
// "wrong attribute type <Type>, expected int"
Result<int64_t> IntFromAttribute(const tcommon::Value& v);

}  // namespace quarnel::k8sattributesprocessor
