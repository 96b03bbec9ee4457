// The UpCloud metadata service: the document by GET <endpoint> (by default
// http://169.254.169.254/metadata/v1.json), at most 2 s.
//
// Texts: "query Upcloud metadata: %w", "Upcloud metadata replied with
// status code: %s", "read Upcloud metadata: %w", "decode Upcloud metadata:
// %w".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::upcloud {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254/metadata/v1.json";

struct Metadata {
  std::string cloud_name;
  std::string hostname;
  std::string instance_id;
  std::string region;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Metadata> GetMetadata(const Context& ctx) = 0;
};

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client);

// A null document is an error ("no document").
Result<Metadata> DecodeMetadata(std::string_view json);

}  // namespace quarnel::metadataproviders::upcloud
