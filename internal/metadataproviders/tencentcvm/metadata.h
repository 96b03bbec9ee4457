// The Tencent Cloud metadata service: seven items by GET
// <endpoint>/latest/meta-data/<item>, read at once, each ended after 5 s;
// one failure cancels the others.
//
// Texts: "failed to get %s: %w" (the item's label) around the item texts
// of metadatahttp::Item.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::tencentcvm {

inline constexpr std::string_view kDefaultEndpoint = "http://metadata.tencentyun.com";

struct Metadata {
  std::string instance_name;
  std::string image_id;
  std::string instance_id;
  std::string instance_type;
  std::string app_id;
  std::string region_id;
  std::string zone_id;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<Metadata> GetMetadata(const Context& ctx) = 0;
};

std::unique_ptr<Provider> NewProvider(std::string endpoint, std::shared_ptr<confighttp::Client> client);

}  // namespace quarnel::metadataproviders::tencentcvm
