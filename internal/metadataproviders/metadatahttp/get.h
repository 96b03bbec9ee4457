// One bounded request to a metadata source: the caller's context (its
// deadline and cancellation) travels with the request, and the answer's
// body is read up to a limit and closed in every case; and the short,
// sanitised excerpt of an answer that error texts may carry.
//
//   nethttp::Request req{.ctx = ctx, .url = endpoint};
//   Result<Reply> r = metadatahttp::Do(client, req);
//   Result<Reply> a = metadatahttp::Get(*transport, ctx, url, {{"Authorization", "Bearer " + token}});
//
// Secrets for headers come from ReadSecretFile, read again for every
// request (tokens rotate).
//
// Texts: "metadata answer larger than 1048576 bytes".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A GET of url with these headers over a bare transport, read as Do reads.
Result<Reply> Get(nethttp::RoundTripper& rt, const Context& ctx, const std::string& url,
                  const std::vector<std::pair<std::string, std::string>>& headers, size_t max = kMaxBody);

// One text item of a metadata tree: GET url with these headers, ended
// after timeout at the latest; the body as it arrived. Texts: "failed to
// get metadata %s: %w", "failed to read metadata %s: %w", "metadata %s
// returned %d: %s" (the item, a short excerpt of the answer with secret
// redacted).
Result<std::string> Item(const confighttp::Client& client, const Context& ctx, const std::string& url,
                         std::string_view item, const std::vector<std::pair<std::string, std::string>>& headers,
                         std::chrono::milliseconds timeout, std::string_view secret = {});

// Runs fn(group, i) for every i below n, each on a task of its own, under
// a group context that the first failure cancels; returns that failure.
Error RunGroup(const Context& ctx, size_t n, const std::function<Error(const Context& group, size_t i)>& fn);

// "404 Not Found": the code and its reason phrase ("599" alone when the
// code has none).
std::string StatusText(int code);

// At most 64 bytes of text, quoted, with control and non-ASCII bytes
// escaped, and "..." when cut.
std::string Excerpt(std::string_view body);
// The same with every occurrence of secret (a token the answer may echo)
// written as "[redacted]" first.
std::string Excerpt(std::string_view body, std::string_view secret);

// A header value that holds no control character (CR and LF above all).
bool IsHeaderSafe(std::string_view value);

// The content of a file holding a secret (a token), without surrounding
// white space, up to 64 KiB; fails when it cannot be read, is larger, or
// is not a safe header value.
Result<std::string> ReadSecretFile(const std::string& path);

// A client with default settings and no time-out of its own: the
// detection's deadline bounds each request.
Result<std::shared_ptr<confighttp::Client>> NewDefaultClient(const component::TelemetrySettings& set);

}  // namespace quarnel::metadataproviders::metadatahttp
