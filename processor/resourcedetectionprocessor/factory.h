// The resource detection processor: adds what the configured detectors find
// about where the agent runs (host, operating system, …) to the resource of
// every batch. Detection runs at start (and at refresh_interval); batches
// are merged with the latest snapshot, with no detection, I/O or lock on
// their path. All pipelines listing one processor ID share one provider.
//
//   processors:
//     resource_detection:
//       detectors: [env, system]
//       override: false
#pragma once

#include <map>
#include <memory>

#include "component/processor/processor.h"
#include "processor/resourcedetectionprocessor/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::resourcedetectionprocessor {

// "resource_detection", alias "resourcedetection".
const component::Type& ComponentType();

// Traces, metrics and logs at Beta, profiles at Development; detectors from
// the built-in registry.
std::shared_ptr<xprocessor::Factory> NewFactory();
// Registers the detectors' gates (consul, elasticbeanstalk) in the
// process-wide registry; NewFactory calls it too.
void RegisterGates();
// The built-in registry: every detector by its name.
std::map<internal::DetectorType, internal::DetectorFactory> BuiltInDetectors();
// The same over another registry (tests, benchmarks).
std::shared_ptr<xprocessor::Factory> NewFactoryWithDetectors(
    std::map<internal::DetectorType, internal::DetectorFactory> detectors, internal::ProviderOptions opts = {});

}  // namespace quarnel::resourcedetectionprocessor
