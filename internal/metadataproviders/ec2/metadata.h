// The EC2 instance's metadata as the ec2 and eks detectors read it: the
// identity document, host name, instance ID and the instance tags exposed
// through the instance metadata service.
//
// Texts: "failed to get instance identity document: %w", "failed to list
// tag keys from IMDS: %w", "failed to get %s from IMDS: %w".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/aws/imds.h"

namespace quarnel::metadataproviders::ec2 {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<aws::imds::InstanceIdentityDocument> Get(const Context& ctx) = 0;
  virtual Result<std::string> Hostname(const Context& ctx) = 0;
  virtual Result<std::string> InstanceID(const Context& ctx) = 0;
  virtual Result<std::string> Tag(const Context& ctx, std::string_view key) = 0;
  // The keys of tags/instance, one a line, trimmed, blank lines dropped.
  virtual Result<std::vector<std::string>> Tags(const Context& ctx) = 0;
};

std::unique_ptr<Provider> NewProvider(std::shared_ptr<aws::imds::Client> client);

// The non-blank trimmed lines of a tag listing.
std::vector<std::string> SplitTagKeys(std::string_view listing);

}  // namespace quarnel::metadataproviders::ec2
