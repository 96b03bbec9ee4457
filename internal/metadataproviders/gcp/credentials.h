// Default credentials of the Compute Engine API: the service-account key
// file that GOOGLE_APPLICATION_CREDENTIALS names, else the metadata
// server's token of the instance's default service account.
//
// Key file: a JSON object with "type": "service_account", "client_email",
// "private_key" (PEM, RSA) and "token_uri" (HTTPS, or HTTP to a loopback
// address). An assertion (a JWT signed RS256 with the key, valid one hour)
// is exchanged there for an access token (POST, form-encoded,
// grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer). Credentials of
// other types are refused; external accounts whose source is a program are
// never run. Tokens are kept until a minute before they expire.
//
// Texts carry the prefix "credentials: " and never a key, an assertion or a
// token.
#pragma once

#include <chrono>
#include <cstdint>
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

namespace quarnel::metadataproviders::gcp {

class MetadataClient;

inline constexpr std::string_view kComputeReadOnlyScope = "https://www.googleapis.com/auth/compute.readonly";

// Wall-clock time (the assertion's iat and exp, token expiry).
using WallClock = std::function<std::chrono::system_clock::time_point()>;
using CredentialsEnv = std::function<std::optional<std::string>(const char* name)>;

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token, fetched within ctx's deadline when none is kept.
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string private_key_id;
  std::string token_uri;
};

// The key of a credentials file's text.
Result<ServiceAccountKey> DecodeCredentialsFile(std::string_view json);

// The signed assertion "<header>.<claims>.<signature>" (base64url, no
// padding) for key and scope, issued at now.
Result<std::string> SignAssertion(const ServiceAccountKey& key, std::string_view scope, int64_t now_unix);

// The token of the instance's default service account.
std::shared_ptr<TokenSource> NewMetadataTokenSource(std::shared_ptr<MetadataClient> metadata, WallClock now = {});

// The key file at path (read at the first Token), exchanged at its token_uri.
std::shared_ptr<TokenSource> NewKeyFileTokenSource(std::string path, std::shared_ptr<confighttp::Client> client,
                                                   WallClock now = {});

// The key file of GOOGLE_APPLICATION_CREDENTIALS when set and not empty,
// else the metadata server's token.
std::shared_ptr<TokenSource> NewDefaultTokenSource(const CredentialsEnv& env, std::shared_ptr<MetadataClient> metadata,
                                                   std::shared_ptr<confighttp::Client> client, WallClock now = {});

}  // namespace quarnel::metadataproviders::gcp
