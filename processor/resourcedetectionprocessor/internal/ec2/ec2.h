// The `ec2` detector: an EC2 instance's cloud and host identity from the
// instance metadata service and, when tag patterns are set, the instance's
// tags whose keys match one of them (as "ec2.tag.<key>"), read from the
// EC2 API or from IMDS.
//
// Texts: "failed getting identity document: %w", "failed getting hostname:
// %w", "failed to get tag value for key %q: %w"; debug lines "EC2 metadata
// unavailable", "EC2 instance identity document unavailable", "EC2
// hostname unavailable", "failed to fetch tags from IMDS", "Error
// retrieving client from context thus creating default", "failed to build
// ec2 client", "failed fetching ec2 instance tags".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aws/ec2api.h"
#include "internal/metadataproviders/ec2/metadata.h"
#include "processor/resourcedetectionprocessor/internal/ec2/config.h"
#include "processor/resourcedetectionprocessor/internal/resourcedetection.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quarnel::resourcedetectionprocessor::ec2 {

inline constexpr std::string_view kTypeStr = "ec2";

// Makes the EC2 API client of one detection, for the identity document's
// region, over the given HTTP client.
using ClientBuilder = std::function<Result<std::unique_ptr<aws::ec2api::API>>(
    const Context& ctx, const std::string& region, std::shared_ptr<confighttp::Client> http)>;

struct Sources {
  std::unique_ptr<metadataproviders::ec2::Provider> metadata{};
  ClientBuilder build_client{};
  // The HTTP client of detections whose context carries none.
  std::shared_ptr<confighttp::Client> default_http{};
};

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg,
                                                        bool fail_on_missing_metadata);
// Fails with the compiler's error on a tag pattern that does not compile.
Result<std::shared_ptr<internal::Detector>> NewDetectorWithSources(Logger logger, const Config& cfg,
                                                                   bool fail_on_missing_metadata, Sources sources);

using Patterns = std::vector<std::unique_ptr<re2::RE2>>;
// The selected tags of the first DescribeTags page for the instance.
Result<std::map<std::string, std::string>> FetchTagsFromAPI(const Context& ctx, aws::ec2api::API& api,
                                                            const std::string& instance_id, const Patterns& patterns);
// The selected tags read from IMDS, with every failed value's error joined.
Result<std::map<std::string, std::string>> FetchTagsFromIMDS(const Context& ctx,
                                                             metadataproviders::ec2::Provider& provider,
                                                             const Patterns& patterns, Error& failures);

}  // namespace quarnel::resourcedetectionprocessor::ec2
