// The HTTP client of a scrape job, made from its http_client settings: a
// transport (TLS, proxy) under a stage that adds the job's authentication
// and headers to every request.
//
// Redirects of GET requests are followed when follow_redirects is set (at
// most 10: "stopped after 10 redirects"); the Authorization header goes only
// to the host it was given for.
//
// Credentials in files (password_file, credentials_file, header files) are
// read at every request, so a rotated token takes effect at the next
// scrape. TLS is set up on the first request, so an idle job never loads
// OpenSSL.
//
// Target names are looked up by the agent's resolver through
// SharedLookups() (lookups.h: c-ares, every lookup at once on one thread),
// not by libcurl: bounded in flight, and kept a minute.
//
// oauth2 runs the client-credentials grant: a form POST to token_url (the
// client's id and secret as HTTP Basic credentials, scopes and
// endpoint_params in the form), through a transport of the oauth2 block's
// own TLS and proxy settings. The token is kept and fetched again 10 s
// before expires_in runs out; the secret file is read at each fetch. A
// failed fetch fails the request ("oauth2: cannot fetch token: ...").
#pragma once

#include <memory>

#include "internal/base/error.h"
#include "internal/promengine/config/config.h"

namespace quarnel::nethttp {
class RoundTripper;
}

namespace quarnel::promengine::scrape {

Result<std::shared_ptr<nethttp::RoundTripper>> NewClient(const config::HTTPClientConfig& cfg);

}  // namespace quarnel::promengine::scrape
