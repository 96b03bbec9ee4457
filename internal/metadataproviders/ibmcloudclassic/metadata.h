// The IBM Cloud classic infrastructure's resource metadata API: five texts
// by GET <endpoint>/<name>, read at once, each ended after 5 s and trimmed;
// one failure cancels the others.
//
// Texts: "request for %s failed: %w", "failed to read response for %s:
// %w", "%s returned %d: %s" (a short excerpt of the answer), inside
// "failed to get %s: %w" (the text's label).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::ibmcloudclassic {

inline constexpr std::string_view kDefaultEndpoint =
    "https://api.service.softlayer.com/rest/v3.1/SoftLayer_Resource_Metadata";

struct InstanceMetadata {
  std::string id;
  std::string hostname;
  std::string datacenter;
  std::string account_id;
  std::string global_identifier;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<InstanceMetadata> GetInstanceMetadata(const Context& ctx) = 0;
};

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client);

}  // namespace quarnel::metadataproviders::ibmcloudclassic
