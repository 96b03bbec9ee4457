/*
 * Sends a request in a loop, rewriting its URL after each redirect, until an answer is no
 * redirect, a step fails or the limit is reached. The caller's request is changed in place:
 * afterwards it holds the last URL sent, and its credentials may be gone.
 */
#include "config/confighttp/redirect.h"

#include "internal/coreinternal/parseutils/url.h"

namespace quarnel::confighttp {

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// scheme://host:port, the port made explicit.
std::string Origin(const parseutils::URL& u) {
  // With the port filled in, an https URL without a port and one that spells out 443 compare
  // equal.
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  return u.scheme + "://" + u.Hostname() + ":" + port;
}

}  // namespace

Result<std::unique_ptr<nethttp::Response>> FollowRedirects(nethttp::RoundTripper& rt, nethttp::Request& req) {
  if (req.method != "GET" && req.method != "HEAD") return rt.RoundTrip(req);
  const std::string op = req.method == "GET" ? "Get" : "Head";
  Result<parseutils::URL> first = parseutils::ParseURL(req.url);
  if (!first.ok()) return rt.RoundTrip(req);  // the transport names the fault
  parseutils::URL at = *first;
  const std::string origin = Origin(at);
  for (int redirects = 0;; ++redirects) {
    Result<std::unique_ptr<nethttp::Response>> resp = rt.RoundTrip(req);
    if (!resp.ok()) return resp;
    nethttp::Response& r = **resp;
    if (!IsRedirect(r.status_code)) return resp;
    const std::string location = r.header.Get("Location");
    if (location.empty()) return resp;
    if (r.body != nullptr) (void)r.body->Close();
    // redirects counts the hops already followed, so ten are followed, and a redirect in answer to
    // the eleventh request is the error.
    if (redirects == kMaxRedirects) return Errorf("{} {}: stopped after 10 redirects", op, Quote(req.url));
    Result<parseutils::URL> loc = parseutils::ParseURL(location);
    if (!loc.ok())
      return Errorf("{} {}: failed to parse Location header {}: {}", op, Quote(req.url), Quote(location), loc.error());
    at = parseutils::ResolveReference(at, *loc);
    if (Origin(at) != origin) {
      // Deleted from req itself, so a later hop back to the first origin goes without them too.
      req.header.Del("Authorization");
      req.header.Del("Cookie");
    }
    req.url = at.String();
  }
}

}  // namespace quarnel::confighttp
