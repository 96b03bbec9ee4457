// The `gcp` detector: which Google Cloud platform the agent runs on (Bare
// Metal Solution, Kubernetes Engine, Compute Engine, Cloud Run services,
// jobs and worker pools, Cloud Functions, App Engine) and the cloud, host,
// function and cluster identity there; on Compute Engine also the instance
// labels whose keys match the configured patterns (as
// "gcp.gce.instance.labels.<key>"). Off Google Cloud it reports nothing and
// no error, whatever fail_on_missing_metadata says.
//
// Texts: "location must be zone or region. Got %v"; info line "Fallible
// detector failed. This attribute will not be available."; warnings
// "failed reading GCE metadata for labels", "failed to build GCE instances
// client", "failed fetching GCE labels".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/gcp/config.h"
#include "processor/resourcedetectionprocessor/internal/gcp/platform.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quarnel::resourcedetectionprocessor::gcp {

inline constexpr std::string_view kTypeStr = "gcp";
inline constexpr std::string_view kSchemaURL = "https://opentelemetry.io/schemas/1.40.0";

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);

// The parts a detector is made of; tests inject their own.
struct Sources {
  std::shared_ptr<metadataproviders::gcp::MetadataClient> metadata;
  LookupEnv env;
  std::shared_ptr<metadataproviders::gcp::InstancesBuilder> instances;
};
// Fails with the compiler's error on a label pattern that does not compile.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                                   bool fail_on_missing_metadata, Sources sources);

// The metadata server's address: the section's metadata_endpoint, unless
// that is the default and GCE_METADATA_HOST names a host (and port), which
// is then asked over plain HTTP.
std::string MetadataEndpoint(const Config& cfg, const LookupEnv& env);

// The labels whose key one of the patterns finds, read under a 2 s bound
// inside ctx.
Result<std::map<std::string, std::string>> FetchGCELabels(const Context& ctx, metadataproviders::gcp::InstancesAPI& api,
                                                          const metadataproviders::gcp::InstanceRequest& req,
                                                          const std::vector<std::unique_ptr<re2::RE2>>& patterns);

}  // namespace quarnel::resourcedetectionprocessor::gcp
