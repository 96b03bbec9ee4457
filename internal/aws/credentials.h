// AWS credentials and the chain that finds them, in this order: the
// environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN);
// the shared files (~/.aws/credentials, ~/.aws/config, AWS_PROFILE,
// AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE) with static keys or a web
// identity role; web identity from AWS_ROLE_ARN and
// AWS_WEB_IDENTITY_TOKEN_FILE (STS AssumeRoleWithWebIdentity); container
// credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI, with
// AWS_CONTAINER_AUTHORIZATION_TOKEN or _TOKEN_FILE); the instance role
// through IMDS. Credentials that expire are kept until five minutes before.
//
// credential_process (a program run to print credentials) and roles taken
// through source_profile are refused with an error that says so; a full
// container-credentials URI must be HTTPS, or HTTP to a loopback address
// or the ECS or EKS link-local hosts. Keys and tokens never appear in
// error texts or logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::aws {

namespace imds {
class Client;
}  // namespace imds

struct Credentials {
  std::string access_key_id{};
  std::string secret_access_key{};
  std::string session_token{};
  std::optional<std::chrono::system_clock::time_point> expires{};
  std::string source{};  // "environment", "shared files", "web identity", "container", "instance role"
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Result<Credentials> Retrieve(const Context& ctx) = 0;
};

struct ChainOptions {
  LookupEnv env{};                       // the process environment when unset
  std::string home{};                    // $HOME when empty
  std::shared_ptr<imds::Client> imds{};  // no instance role when null
  std::shared_ptr<confighttp::Client> http{};
  std::string container_endpoint = "http://169.254.170.2";
  std::string sts_endpoint = "https://sts.amazonaws.com";
  std::function<std::chrono::system_clock::time_point()> now{};
};

// Reads nothing yet: every Retrieve walks the chain (cached credentials
// first).
Result<std::shared_ptr<CredentialsProvider>> NewDefaultCredentialsChain(ChainOptions opts);

// A full container-credentials URI the chain may ask.
Error CheckContainerCredentialsURI(std::string_view uri);
// "2015-08-30T12:36:00Z" (RFC 3339, UTC or with an offset).
Result<std::chrono::system_clock::time_point> ParseTimestamp(std::string_view text);
// The credentials of a container or instance-role answer (JSON).
Result<Credentials> DecodeCredentialsJSON(std::string_view json);
// The credentials of an AssumeRoleWithWebIdentity answer (XML).
Result<Credentials> DecodeAssumeRoleWithWebIdentity(std::string_view xml);

}  // namespace quarnel::aws
