// The Scaleway instance metadata: the first of the service addresses whose
// root answers 200 (the first address when none does), then GET
// <address>/conf?format=json; each request bound by the caller's context
// and by 3 s of its own.
//
// Texts: "scaleway: metadata request: %w", "scaleway: metadata request
// answered status %s", "scaleway: failed to decode metadata: %w".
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

namespace quarnel::metadataproviders::scaleway {

inline constexpr std::string_view kDefaultEndpoints[] = {"http://169.254.42.42", "http://[fd00:42::42]"};

struct Image {
  std::string id;
  std::string name;
};

struct Metadata {
  std::string id;
  std::string name;
  std::string organization;
  std::string commercial_type;
  std::string zone_id;  // of the location member
  Image image;
};

class Client {
 public:
  virtual ~Client() = default;
  // No document (and no error) for an answer that is the JSON literal null.
  virtual Result<std::optional<Metadata>> GetMetadataWithContext(const Context& ctx) = 0;
};

std::shared_ptr<Client> NewClient(std::vector<std::string> endpoints, std::shared_ptr<confighttp::Client> client);

Result<std::optional<Metadata>> DecodeMetadata(std::string_view json);

}  // namespace quarnel::metadataproviders::scaleway
