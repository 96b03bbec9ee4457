// The Alibaba Cloud ECS instance metadata service: a token by PUT
// <endpoint>/latest/api/token with `X-aliyun-ecs-metadata-token-ttl-seconds:
// 21600` (the whole body is the token), kept until 21300 s after it was
// taken; then each item by GET <endpoint>/latest/meta-data/<item> carrying
// `X-aliyun-ecs-metadata-token`. The seven items are read at once; one
// failure cancels the others.
//
// Texts: "failed to get metadata token: %w", "failed to read token
// response: %w", "token request returned %d: %s", "failed to get metadata
// %s: %w", "failed to read metadata %s: %w", "metadata %s returned %d: %s",
// "failed to get %s: %w". Answer bodies in texts are short quoted excerpts;
// the token never appears.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::alibabaecs {

inline constexpr std::string_view kDefaultEndpoint = "http://100.100.100.200";
inline constexpr std::chrono::seconds kTokenTTL{21600};
inline constexpr std::chrono::seconds kTokenKept{21300};

struct Metadata {
  std::string hostname;
  std::string image_id;
  std::string instance_id;
  std::string instance_type;
  std::string owner_account_id;
  std::string region_id;
  std::string zone_id;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Metadata> GetMetadata(const Context& ctx) = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Each request also ends after 5 s. now: the clock of token expiry
// (steady_clock::now when unset).
std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client, Clock now = {});

}  // namespace quarnel::metadataproviders::alibabaecs
