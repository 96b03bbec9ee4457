// The health_check extension's factory: the pipeline-readiness
// implementation while the gate "extension.healthcheck.useComponentStatus"
// is off, the status-driven one when it is on.
//
// Texts (warn log, gate on with only the legacy keys):
//   "Feature gate enabled but using legacy config format. Please migrate to v2 config format (http/grpc
//    fields). See: <documentation link>"   (one line)
#pragma once

#include <memory>

#include "extension/extension.h"
#include "extension/healthcheckextension/config.h"

namespace quarnel::healthcheckextension {

// "health_check"
const component::Type& ComponentType();

// Stability Alpha, default configuration DefaultConfig().
std::shared_ptr<extension::Factory> NewFactory();

// The extension for cfg (never an error): the gate decides which one.
std::shared_ptr<extension::Extension> CreateExtension(const extension::Settings& set, Config cfg);

}  // namespace quarnel::healthcheckextension
