// One bounded request to an instance metadata service: the caller's
// context (its deadline and cancellation) travels with the request, and the
// answer's body is read up to a limit.
//
//   nethttp::Request req{.ctx = ctx, .url = endpoint};
//   Result<Reply> r = metadatahttp::Do(client, req);
//
// Texts: "metadata answer larger than 1048576 bytes".
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::confighttp {
class Client;
}  // namespace quarnel::confighttp

namespace quarnel::component {
struct TelemetrySettings;
}  // namespace quarnel::component

namespace quarnel::metadataproviders::metadatahttp {

inline constexpr size_t kMaxBody = size_t{1} << 20;

struct Reply {
  int status = 0;
  std::string body;
};

// Sends req and reads the whole body; a transport failure or a body above
// max bytes is an error (the body is closed either way).
Result<Reply> Do(const confighttp::Client& client, nethttp::Request& req, size_t max = kMaxBody);

// "404 Not Found": the code and its reason phrase ("599" alone when the
// code has none).
std::string StatusText(int code);

// A client with default settings and no time-out of its own: the
// detection's deadline bounds each request.
Result<std::shared_ptr<confighttp::Client>> NewDefaultClient(const component::TelemetrySettings& set);

}  // namespace quarnel::metadataproviders::metadatahttp
