// The management API client: one authenticated GET per document, its JSON
// answer decoded into the records of internal/models.
//
//   Result<std::unique_ptr<Client>> c = NewClient(ctx, cfg, host, logger, set.telemetry);
//   Result<std::vector<models::Queue>> q = (*c)->GetQueues(ctx);   // endpoint + "/api/queues"
//
// The URL is the endpoint followed by the path, as written. Every request
// carries HTTP Basic credentials; redirects are followed as
// confighttp::FollowRedirects does (at most 10, the credentials only to the
// same scheme, host and port). Answers are read up to kMaxBodyBytes ("failed to read response
// payload: response body exceeds %d bytes"); the body of an answer other
// than 200 is logged at debug level, cut to kMaxErrorBodyBytes.
//
// Texts: "failed to create HTTP Client: %w", "failed to create get request
// for path %s: %w", "failed to make http request: %w", "non 200 code
// returned %d", "failed to decode response payload: %w", "response body
// exceeds %d bytes".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "component/component.h"
#include "config/confighttp/client.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "receiver/rabbitmqreceiver/internal/models/models.h"

namespace quarnel::rabbitmqreceiver {

struct Config;

inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;
inline constexpr size_t kMaxErrorBodyBytes = 4096;

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::string> GetClusterName(const Context& ctx) = 0;
  virtual Result<std::vector<models::Exchange>> GetExchanges(const Context& ctx) = 0;
  virtual Result<std::vector<models::Node>> GetNodes(const Context& ctx) = 0;
  virtual Result<std::vector<models::Queue>> GetQueues(const Context& ctx) = 0;
};

// Builds the HTTP client from cfg's client settings and the host's
// extensions. Warns when credentials would cross the network in the clear
// (http:// to a host other than this machine).
// max_body: the answer size refused (tests pass a small one).
Result<std::unique_ptr<Client>> NewClient(const Context& ctx, const Config& cfg, const component::Host* host,
                                          const Logger& logger, const component::TelemetrySettings& set,
                                          size_t max_body = kMaxBodyBytes);

}  // namespace quarnel::rabbitmqreceiver
