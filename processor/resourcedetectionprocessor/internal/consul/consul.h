// The `consul` detector: the node's name, datacenter and ID from the local
// Consul agent, and the node metadata of the keys listed in `meta`
// (prefixed "consul.meta." while the gate
// processor.resourcedetection.consul.prefixMetaAttributes is on). The
// request is bound to the detection's deadline.
//
// Texts: "failed creating consul client: %w", "failed to get consul
// metadata: %w"; debug line "consul metadata unavailable".
#pragma once

#include <memory>
#include <string_view>

#include "featuregate/registry.h"
#include "internal/metadataproviders/consul/provider.h"
#include "processor/resourcedetectionprocessor/internal/consul/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor::consul {

inline constexpr std::string_view kTypeStr = "consul";

// Registered on first call.
const featuregate::Gate& PrefixMetaAttributesGate();

// cfg holds a Config (or nothing: the defaults).
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same with another environment.
Result<std::shared_ptr<internal::Detector>> NewDetectorIn(const component::CreateSettings& set, const Config& cfg,
                                                          bool fail_on_missing_metadata,
                                                          const metadataproviders::consul::Getenv& getenv);

}  // namespace quarnel::resourcedetectionprocessor::consul
