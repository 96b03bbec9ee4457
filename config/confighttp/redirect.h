// Following HTTP redirects, for clients that must (a GET of a document
// that moved):
//
//   Result<std::unique_ptr<nethttp::Response>> r = confighttp::FollowRedirects(*transport, req);
#pragma once

#include <memory>

#include "internal/nethttp/roundtripper.h"

namespace quarnel::confighttp {

// Sends req through rt and follows the redirects of a GET or HEAD request
// (301, 302, 303, 307 or 308 with a Location, resolved against the URL
// that answered), at most kMaxRedirects; the redirects' own bodies are not
// read. The credentials (the Authorization and Cookie headers) go only to
// the origin (scheme, host and port) of the first URL: a redirect
// elsewhere, from https to http on the same host too, drops them for the
// rest of the chain. One redirect too many is the error
// `Get "<url>": stopped after 10 redirects`.
inline constexpr int kMaxRedirects = 10;
Result<std::unique_ptr<nethttp::Response>> FollowRedirects(nethttp::RoundTripper& rt, nethttp::Request& req);

}  // namespace quarnel::confighttp
