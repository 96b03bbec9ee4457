// The Compute Engine metadata server and the Compute Engine API, as the
// gcp detector needs them.
//
// Metadata: GET <endpoint>/computeMetadata/v1/<item> with the header
// `Metadata-Flavor: Google`; the process is on Google Cloud when the root
// of the endpoint answers 200 with that header.
//
// Compute: GET <compute endpoint>/projects/<p>/zones/<z>/instances/<name>
// with the bearer token of the default credentials (credentials.h).
//
// Texts: "metadata: item %q not defined" (IsNotDefined), "metadata: item %q
// answered status %s", "metadata: item %q: %w" (transport), "compute:
// failed to get token: %w", "compute: instances.get answered status %s",
// "compute: instances.get: %w", "compute: failed to decode instance: %w".
// Tokens never appear in texts or logs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::metadataproviders::gcp {

inline constexpr std::string_view kDefaultMetadataEndpoint = "http://169.254.169.254";
inline constexpr std::string_view kDefaultComputeEndpoint = "https://compute.googleapis.com/compute/v1";

class MetadataClient {
 public:
  virtual ~MetadataClient() = default;
  // The item's text as the server gives it.
  virtual Result<std::string> Get(const Context& ctx, std::string_view item) = 0;
  virtual bool OnGCE(const Context& ctx) = 0;
};

// Whether err says that the item does not exist (404).
bool IsNotDefined(const Error& err);

std::shared_ptr<MetadataClient> NewMetadataClient(std::string endpoint, std::shared_ptr<confighttp::Client> client);

struct InstanceRequest {
  std::string project;
  std::string zone;
  std::string instance;
};

struct Instance {
  std::string machine_type;  // a resource URL
  std::map<std::string, std::string> labels;
};

class InstancesAPI {
 public:
  virtual ~InstancesAPI() = default;
  virtual Error Close() = 0;
  virtual Result<Instance> Get(const Context& ctx, const InstanceRequest& req) = 0;
};

class TokenSource;

class InstancesBuilder {
 public:
  virtual ~InstancesBuilder() = default;
  virtual Result<std::unique_ptr<InstancesAPI>> BuildClient(const Context& ctx) = 0;
};

// Instances over REST, authorised by tokens' access tokens.
std::shared_ptr<InstancesBuilder> NewRESTInstancesBuilder(std::string compute_endpoint,
                                                          std::shared_ptr<TokenSource> tokens,
                                                          std::shared_ptr<confighttp::Client> client);

// The decoders of the two JSON answers.
Result<Instance> DecodeInstance(std::string_view json);
struct AccessToken {
  std::string access_token;
  int64_t expires_in = 0;  // seconds; 0 when the answer gives none
};

// A token answer ({"access_token": ..., "expires_in": ..., ...}).
Result<AccessToken> DecodeTokenAnswer(std::string_view json);
// Its access token alone.
Result<std::string> DecodeToken(std::string_view json);

}  // namespace quarnel::metadataproviders::gcp
