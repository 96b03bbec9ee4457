// The DigitalOcean droplet metadata: GET <endpoint>/metadata/v1.json, each
// request bound by the caller's context and by 2 s of its own.
//
// Texts: "unexpected response from metadata API, status %d: %s" (the
// start of the body), "digitalocean: metadata request: %w",
// "digitalocean: failed to decode metadata: %w".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::digitalocean {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Metadata {
  int64_t droplet_id = 0;
  std::string hostname;
  std::string region;
};

class Client {
 public:
  virtual ~Client() = default;
  // No document (and no error) for an answer that is the JSON literal null.
  virtual Result<std::optional<Metadata>> GetMetadata(const Context& ctx) = 0;
};

std::shared_ptr<Client> NewClient(std::string endpoint, std::shared_ptr<confighttp::Client> client);

Result<std::optional<Metadata>> DecodeMetadata(std::string_view json);

}  // namespace quarnel::metadataproviders::digitalocean
