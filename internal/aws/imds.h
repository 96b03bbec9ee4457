// The EC2 instance metadata service (IMDSv2): a session token taken with a
// PUT and renewed before it expires (or when the service refuses it), the
// metadata items, the instance identity document and the instance role's
// credentials. Requests that fail on the transport, with 5xx or 429 are
// retried up to max_attempts times with a jittered exponential back-off of
// at most max_backoff; all is bound to the caller's context and every
// answer to 1 MiB. Tokens and credentials never appear in error texts.
//
//   imds::Client c({.endpoint = "http://169.254.169.254"}, http);
//   Result<std::string> id = c.GetMetadata(ctx, "instance-id");
//
// Texts: "imds: GET %s: %w" (transport), "imds: GET %s answered status %s"
// (an error carrying the status, StatusCodeOf), "imds: token: %w",
// "imds: token answered status %s", "imds: identity document: %w".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::aws::imds {

inline constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";

// An answer's HTTP status as an error.
class StatusError final : public ErrorBase {
 public:
  StatusError(std::string text, int status) : text_(std::move(text)), status_(status) {}
  std::string Message() const override { return text_; }
  int Status() const { return status_; }

 private:
  std::string text_{};
  int status_;
};
// The status of the first StatusError in err's tree, 0 when none.
int StatusCodeOf(const Error& err);

struct Options {
  std::string endpoint = std::string(kDefaultEndpoint);
  int max_attempts = 3;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
  std::chrono::seconds token_ttl = std::chrono::seconds(21600);
  // Injected time, sleep and randomness (tests); the steady clock,
  // Context::Sleep and a thread-local generator when unset.
  std::function<std::chrono::steady_clock::time_point()> now{};
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep{};
  std::function<double()> random{};
};

// The published instance identity document, the members read here.
struct InstanceIdentityDocument {
  std::string account_id{};
  std::string architecture{};
  std::string availability_zone{};
  std::string image_id{};
  std::string instance_id{};
  std::string instance_type{};
  std::string private_ip{};
  std::string region{};
};
Result<InstanceIdentityDocument> DecodeInstanceIdentityDocument(std::string_view json);

class Client {
 public:
  Client(Options opts, std::shared_ptr<confighttp::Client> http);
  // The text of the item at path under /latest/meta-data/.
  Result<std::string> GetMetadata(const Context& ctx, std::string_view path);
  // /latest/dynamic/instance-identity/document, decoded.
  Result<InstanceIdentityDocument> GetInstanceIdentityDocument(const Context& ctx);
  // Any path under the endpoint (such as /latest/dynamic/...).
  Result<std::string> Get(const Context& ctx, std::string_view path);

 private:
  Result<std::string> Once(const Context& ctx, const std::string& path, bool& retry);
  Result<std::string> SessionToken(const Context& ctx, bool& retry);
  std::chrono::steady_clock::time_point Now() const;

  Options opts_;
  std::shared_ptr<confighttp::Client> http_{};
  std::mutex mu_{};  // guards the token
  std::string token_{};
  std::chrono::steady_clock::time_point token_expiry_{};
  bool token_unsupported_ = false;  // the service answered the PUT with 403/404/405: IMDSv1
};

}  // namespace quarnel::aws::imds
