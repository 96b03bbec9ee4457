// The OpenStack Nova metadata service: the document by GET
// <endpoint>/openstack/latest/meta_data.json and the EC2-compatible
// instance type by GET <endpoint>/latest/meta-data/instance-type, each at
// most 2 s.
//
// Texts: "failed to query nova metadata service: %w", "metadata service
// returned %d: %s", "failed to decode nova metadata: %w", "instance ID
// (uuid) not found in metadata", "hostname not found in metadata",
// "metadata GET %s: %w", "metadata %s returned %d: %s". Answer bodies in
// texts are short excerpts.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::nova {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Document {
  std::string availability_zone;
  std::string hostname;
  std::string name;
  std::map<std::string, std::string> meta;  // text values only
  std::string project_id;
  std::string uuid;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Document> Get(const Context& ctx) = 0;
  virtual Result<std::string> InstanceType(const Context& ctx) = 0;
};

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client);

// A null document decodes to an empty one.
Result<Document> DecodeDocument(std::string_view json);

}  // namespace quarnel::metadataproviders::nova
