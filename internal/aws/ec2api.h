// The EC2 Query API calls that detectors make: DescribeTags and
// DescribeInstances, signed with SigV4, answers read as XML (first page
// only: no page size and no continuation token are sent). Bound to the
// caller's context, answers to 1 MiB; credentials never appear in texts.
//
// Texts: "ec2: %s: %w" (transport or credentials), "ec2: %s answered status
// %s: %s" (the service's error code), "ec2: %s: failed to decode the
// answer: %w".
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::aws {
class CredentialsProvider;
}  // namespace quarnel::aws

namespace quarnel::aws::ec2api {

struct Filter {
  std::string name{};
  std::vector<std::string> values{};
};

struct TagDescription {
  std::string key{};
  std::string resource_id{};
  std::string resource_type{};
  std::string value{};
};

struct Tag {
  std::string key{};
  std::string value{};
};

struct Instance {
  std::string instance_id{};
  std::string image_id{};
  std::string instance_type{};
  std::string private_dns_name{};
  std::vector<Tag> tags{};
};

struct Reservation {
  std::string owner_id{};
  std::vector<Instance> instances{};
};

class API {
 public:
  virtual ~API() = default;
  virtual Result<std::vector<TagDescription>> DescribeTags(const Context& ctx, const std::vector<Filter>& filters) = 0;
  virtual Result<std::vector<Reservation>> DescribeInstances(const Context& ctx,
                                                             const std::vector<std::string>& instance_ids) = 0;
};

struct ClientOptions {
  std::string region{};
  // Empty: https://ec2.<region>.amazonaws.com.
  std::string endpoint{};
  std::shared_ptr<CredentialsProvider> credentials{};
  std::shared_ptr<confighttp::Client> http{};
  std::function<std::chrono::system_clock::time_point()> now{};  // the signing time; the system clock when unset
  // The standard retry: transport failures, 5xx and throttling answers,
  // up to max_attempts with a jittered back-off of at most max_backoff.
  int max_attempts = 3;
  std::chrono::nanoseconds max_backoff = std::chrono::seconds(20);
  std::function<bool(const Context&, std::chrono::nanoseconds)> sleep{};  // Context::Sleep when unset
};

std::unique_ptr<API> NewClient(ClientOptions opts);

// The regional endpoint of the EC2 API.
std::string DefaultEndpoint(std::string_view region);

// The answers' decoders.
Result<std::vector<TagDescription>> DecodeDescribeTags(std::string_view xml);
Result<std::vector<Reservation>> DecodeDescribeInstances(std::string_view xml);

}  // namespace quarnel::aws::ec2api
