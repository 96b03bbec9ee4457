// The Akamai Cloud (Linode) metadata service: a token by PUT
// <endpoint>/v1/token with `Metadata-Token-Expiry-Seconds: 3600` (a JSON
// list whose first element is the token), then the instance document by
// GET <endpoint>/v1/instance carrying `Metadata-Token`. The token is taken
// at the first request, kept until shortly before it expires, and taken
// anew after a 401.
//
// Texts: "akamai: token request: %w", "akamai: token request answered
// status %s", "akamai: failed to decode token: %w", "akamai: instance
// request: %w", "akamai: instance request answered status %s", "akamai:
// failed to decode instance: %w". The token never appears in texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::akamai {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

struct Image {
  std::string id;
  std::string label;
};

struct Instance {
  int64_t id = 0;
  std::string label;
  std::string region;
  std::string type;
  std::string account_euuid;
  Image image;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Instance> GetInstance(const Context& ctx) = 0;
};

// now: the clock of token expiry (steady_clock::now when unset).
std::shared_ptr<Client> NewClient(std::string endpoint, std::shared_ptr<confighttp::Client> client,
                                  std::function<std::chrono::steady_clock::time_point()> now = {});

Result<Instance> DecodeInstance(std::string_view json);
Result<std::string> DecodeToken(std::string_view json);

}  // namespace quarnel::metadataproviders::akamai
