// The `openshift` detector: the cluster name and, on a known cloud, its
// provider, platform and region, from the OpenShift API server's
// infrastructure description.
//
// The bearer token goes over https, or to a loopback address only: an
// "http://" address elsewhere fails the creation. A token taken from the
// service account's file is read again at every detection.
//
// Texts: "openshift metadata unavailable: %w"; error line "OpenShift
// detector metadata retrieval failed".
#pragma once

#include <memory>
#include <string_view>

#include "processor/resourcedetectionprocessor/internal/openshift/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace quarnel::metadataproviders::openshift {
class Provider;
}  // namespace quarnel::metadataproviders::openshift

namespace quarnel::resourcedetectionprocessor::openshift {

inline constexpr std::string_view kTypeStr = "openshift";

// cfg holds a Config (or nothing: the defaults).
Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// The same with another environment.
Result<std::shared_ptr<internal::Detector>> NewDetectorIn(const component::CreateSettings& set, Config cfg,
                                                          bool fail_on_missing_metadata,
                                                          const k8sclient::Environment& env);

// Fails for an "http://" address whose host is not a loopback one.
Error CheckAddress(std::string_view address);

}  // namespace quarnel::resourcedetectionprocessor::openshift
