// The Azure instance metadata service's compute document: one GET of the
// compute endpoint with the header `Metadata: true` and the query
// api-version=2020-09-01&format=json.
//
// Texts: "failed to create request: %w", "failed to query Azure IMDS: %w",
// "Azure IMDS replied with status code: %s" (e.g. "404 Not Found"),
// "failed to read Azure IMDS reply: %w", "failed to decode Azure IMDS
// reply: %w".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::azure {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254/metadata/instance/compute";

struct OSProfile {
  std::string computer_name;
};

struct ComputeTagsListMetadata {
  std::string name;
  std::string value;
};

struct ComputeMetadata {
  std::string location;
  std::string name;
  std::string vm_id;
  std::string vm_size;
  std::string subscription_id;
  std::string resource_group_name;
  std::string vm_scale_set_name;
  std::string availability_zone;
  OSProfile os_profile;
  std::vector<ComputeTagsListMetadata> tags_list;
};

class Provider {
 public:
  virtual ~Provider() = default;
  // No record (and no error) for a reply that is the JSON literal null.
  virtual Result<std::optional<ComputeMetadata>> Metadata(const Context& ctx) = 0;
};

// endpoint: the compute URL (kDefaultEndpoint on Azure).
std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client);

// Member names match regardless of letter case (an exact match wins, a
// later duplicate replaces an earlier one); other members are ignored.
Result<std::optional<ComputeMetadata>> DecodeComputeMetadata(std::string_view json);

}  // namespace quarnel::metadataproviders::azure
