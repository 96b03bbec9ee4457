/*
 * Builds the HTTP client of a scrape job as a chain of round trippers. NewClient puts an AuthStage
 * in front of a transport made from the job's TLS and proxy settings; the stage writes headers and
 * credentials into each request, then passes it on directly or through the redirect follower. With
 * oauth2, the stage asks a TokenSource for its Authorization value, and that source fetches tokens
 * over a second transport of its own. The token and its expiry are the state kept between requests
 * here, guarded by the source's mutex. Secrets in files are read while a request is being made, so
 * a file that cannot be read fails that request and not NewClient.
 */
#include "internal/promengine/scrape/client.h"

#include <simdjson.h>

#include <chrono>
#include <mutex>

#include "config/confighttp/client_transport.h"
#include "config/confighttp/redirect.h"
#include "internal/base/ascii.h"
#include "internal/base/io.h"
#include "internal/base/plain.h"
#include "internal/base/query_escape.h"
#include "internal/nethttp/roundtripper.h"
#include "internal/promengine/scrape/lookups.h"

namespace quarnel::promengine::scrape {
namespace {

// "TLS12" (the configuration's form) to "1.2" (the transport's).
std::string TLSVersion(const std::string& v) {
  // "TLS12" has five characters and v[4] is '2', which gives "1.2". Other text, the empty string
  // included, is passed on unchanged.
  if (v.size() == 5 && v.rfind("TLS1", 0) == 0) return std::string("1.") + v[4];
  return v;
}

// The largest token answer read.
constexpr size_t kMaxTokenAnswer = size_t{1} << 20;
// A token is renewed this long before it expires.
constexpr std::chrono::seconds kExpiryMargin{10};

// The first bytes of an answer, for an error text: printable ASCII only.
std::string Excerpt(std::string_view body) {
  std::string out;
  // Works byte by byte: a line break becomes one '?', and a two-byte UTF-8 character becomes two.
  // This keeps an error text on one line whatever the server sent.
  for (char c : body.substr(0, 128)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// The access token of an OAuth2 client-credentials grant, fetched from the
// token URL on first use and again shortly before it expires.
class TokenSource {
 public:
  TokenSource(config::OAuth2 cfg, std::shared_ptr<nethttp::RoundTripper> transport)
      : cfg_(std::move(cfg)), transport_(std::move(transport)) {}

  // "<type> <token>" for the Authorization header.
  Result<std::string> Header() {
    // Held through the fetch as well, so requests that arrive while a token is being fetched wait
    // for it and then use it, rather than each asking for their own.
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // With expires_in of 3600 the token is used for 3590 s and the next call after that fetches a
    // new one. A token that lives 10 s or less is fetched again at each call, and one without a
    // known expiry is kept.
    if (header_.empty() || (expires_ && now + kExpiryMargin >= *expires_)) {
      // A failed fetch fails this call even if the old token has a few seconds left. header_ and
      // expires_ are left as they were, so the next call tries again.
      if (Error err = Fetch(now)) return err;
    }
    return header_;
  }

 private:
  // Must be called with mu_ held. now is the time before the request was sent, so the lifetime is
  // counted from slightly too early and the token is renewed early rather than late. header_ is
  // written at the very end, once the answer has passed every check.
  Error Fetch(std::chrono::steady_clock::time_point now) {
    Result<std::string> secret = config::SecretOrFile(cfg_.client_secret.Value(), "client_secret_file",
                                                      cfg_.client_secret_file);
    if (!secret.ok()) return Errorf("unable to read oauth2 client secret: {}", secret.error());
    std::string body = "grant_type=client_credentials";
    if (!cfg_.scopes.empty()) {
      std::string scopes;
      // Scopes are joined by spaces first and escaped as one value: read and write become
      // scope=read+write.
      for (const std::string& sc : cfg_.scopes) scopes += (scopes.empty() ? "" : " ") + sc;
      body += "&scope=" + QueryEscape(scopes);
    }
    // Keys are escaped as well as values, so an & or = in either cannot split the form.
    for (const auto& [k, v] : cfg_.endpoint_params) body += "&" + QueryEscape(k) + "=" + QueryEscape(v);
    nethttp::Request req{.method = "POST", .url = cfg_.token_url};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.header.Set("Accept", "application/json");
    // The client's name and secret, form-encoded, as HTTP Basic credentials.
    const std::string plain = QueryEscape(cfg_.client_id) + ":" + QueryEscape(*secret);
    req.header.Set("Authorization",
                   "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(body.begin(), body.end()));
    Result<std::unique_ptr<nethttp::Response>> resp = transport_->RoundTrip(req);
    if (!resp.ok()) return Errorf("oauth2: cannot fetch token: {}", resp.error());
    std::vector<uint8_t> bytes;
    // The result is kept while the body is closed and looked at afterwards, so the body is closed
    // whether or not the read worked.
    Error read = ReadAll(*(*resp)->body, bytes, kMaxTokenAnswer);
    (void)(*resp)->body->Close();
    if (read) return Errorf("oauth2: cannot fetch token: {}", read);
    const std::string text(bytes.begin(), bytes.end());
    const int code = (*resp)->status_code;
    // Checked after the body has been read, so that the error can quote the start of the server's
    // answer.
    if (code < 200 || code > 299) return Errorf("oauth2: cannot fetch token: {}: {}", code, Excerpt(text));
    // token and type below are views into memory the parser owns. They hold only while it lives,
    // which is why header_ is built from copies of them.
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
      return Errorf("oauth2: cannot parse token answer: {}", Excerpt(text));
    }
    std::string_view token, type = "Bearer";
    if (doc["access_token"].get(token) != simdjson::SUCCESS || token.empty()) {
      return Error::New("oauth2: server response missing access_token");
    }
    // A missing or non-string token_type counts as Bearer. An empty or lower-case one is turned
    // into the same spelling; any other type is sent as the server wrote it.
    if (doc["token_type"].get(type) != simdjson::SUCCESS) type = "Bearer";
    if (type.empty() || type == "bearer") type = "Bearer";
    // Clears the previous token's expiry, which would otherwise be applied to a new token that
    // comes without one.
    expires_.reset();
    simdjson::dom::element exp;
    if (doc["expires_in"].get(exp) == simdjson::SUCCESS) {
      double secs = 0;
      std::string_view t;
      // expires_in is accepted as a number or as a string such as "3600". Text that strtod cannot
      // read gives 0, which the range check below turns into no expiry.
      if (exp.is_number()) {
        secs = exp.get_double().value_unsafe();
      } else if (exp.get(t) == simdjson::SUCCESS) {
        secs = std::strtod(std::string(t).c_str(), nullptr);
      }
      // The upper bound keeps the conversion to clock ticks in range: 1e9 s is 1e18 ns, which
      // still fits a signed 64-bit count. NaN fails both comparisons and sets nothing.
      if (secs > 0 && secs < 1e9) {
        expires_ = now +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(secs));
      }
    }
    header_ = std::string(type) + " " + std::string(token);
    return {};
  }

  config::OAuth2 cfg_;
  std::shared_ptr<nethttp::RoundTripper> transport_;
  // Guards header_ and expires_; cfg_ and transport_ are not reassigned after construction.
  std::mutex mu_;
  // Empty until the first successful fetch, which is how Header() knows that it has to fetch.
  std::string header_;
  // Unset when the last answer gave no usable lifetime.
  std::optional<std::chrono::steady_clock::time_point> expires_;
};

// Adds the job's headers and credentials, and follows redirects
// (confighttp::FollowRedirects) when the job does.
class AuthStage final : public nethttp::RoundTripper {
 public:
  AuthStage(config::HTTPClientConfig cfg, std::shared_ptr<TokenSource> oauth2,
            std::shared_ptr<nethttp::RoundTripper> next)
      : cfg_(std::move(cfg)), oauth2_(std::move(oauth2)), next_(std::move(next)) {}

  // Writes into the caller's request, not into a copy, so a request sent through here twice gets
  // the job's headers added twice. Any credential that cannot be read ends the call before
  // anything is sent to the target.
  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    // A header's plain values, secrets and file contents are all added under one name, in that
    // order, so it may carry several values.
    for (const auto& [name, h] : cfg_.http_headers) {
      for (const std::string& v : h.values) req.header.Add(name, v);
      for (const config::Secret& v : h.secrets) req.header.Add(name, v.Value());
      for (const std::string& f : h.files) {
        Result<std::string> v = config::ReadSecretFile("files", f);
        if (!v.ok()) return Errorf("unable to read header {}: {}", Quote(name), v.error());
        req.header.Add(name, *v);
      }
    }
    // At most one kind of credentials is used: basic_auth comes before authorization, and
    // authorization before oauth2.
    if (const auto& b = cfg_.basic_auth) {
      Result<std::string> user = config::SecretOrFile(b->username, "username_file", b->username_file);
      if (!user.ok()) return Errorf("unable to read basic auth username: {}", user.error());
      Result<std::string> pass = config::SecretOrFile(b->password.Value(), "password_file", b->password_file);
      if (!pass.ok()) return Errorf("unable to read basic auth password: {}", pass.error());
      // Joined without escaping, unlike the client id and secret of the token request, which go
      // through QueryEscape first.
      const std::string plain = *user + ":" + *pass;
      req.header.Set("Authorization",
                     "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    } else if (const auto& a = cfg_.authorization) {
      Result<std::string> cred = config::SecretOrFile(a->credentials.Value(), "credentials_file", a->credentials_file);
      if (!cred.ok()) return Errorf("unable to read authorization credentials: {}", cred.error());
      req.header.Set("Authorization", (a->type.empty() ? std::string("Bearer") : a->type) + " " + *cred);
    } else if (oauth2_) {
      // May fetch a token first, in which case the scrape waits for the token server.
      Result<std::string> h = oauth2_->Header();
      if (!h.ok()) return h.error();
      req.header.Set("Authorization", *h);
    }
    if (!cfg_.follow_redirects) return next_->RoundTrip(req);
    return confighttp::FollowRedirects(*next_, req);
  }

 private:
  config::HTTPClientConfig cfg_;
  // Null when the job has no oauth2 block.
  std::shared_ptr<TokenSource> oauth2_;
  std::shared_ptr<nethttp::RoundTripper> next_;
};

// Without enable_http2 only HTTP/1.1 is offered, over TLS settings of the
// transport's own (the defaults when the job sets none): the transport
// offers HTTP/2 whenever it leaves TLS to libcurl.
std::shared_ptr<confighttp::Transport> MakeTransport(const config::TLSConfig& t, const std::string& proxy_url,
                                                     bool proxy_from_environment, bool enable_http2) {
  confighttp::TransportOptions topts{.proxy_url = proxy_url, .force_attempt_http2 = enable_http2};
  // Names are looked up by the agent's resolver, bounded in flight.
  // A scrape that waited for its name's lookup before it asked carries the
  // outcome.
  topts.resolve = [lookups = SharedLookups()](const Context& ctx, const std::string& host) {
    // The carried outcome holds for one host name. Any other name asked for under the same
    // context, such as a redirect's target, goes to the shared lookups. The host is lowered before
    // comparing, so l->host has to be in lower case to match.
    if (const LookedUp* l = ctx.Value<LookedUp>(); l != nullptr && l->host == AsciiLower(host)) return l->addresses;
    return lookups->Addresses(ctx, host);
  };
  // environment is emptied when the job neither names a proxy nor asks for the environment's; in
  // the other cases it keeps its default.
  if (!proxy_from_environment && proxy_url.empty()) topts.environment = {};
  // One setting is enough to count. A new TLS field has to be added both here and to the copy
  // below, or a job that sets nothing else would have it ignored.
  const bool tls_set = !t.ca.empty() || !t.ca_file.empty() || !t.cert.empty() || !t.cert_file.empty() ||
                       !t.key.empty() || !t.key_file.empty() || !t.server_name.empty() || t.insecure_skip_verify ||
                       !t.min_version.empty() || !t.max_version.empty();
  if (tls_set || !enable_http2) {
    configtls::ClientConfig tc;
    tc.config.ca_file = t.ca_file;
    tc.config.ca_pem = configopaque::String(t.ca);
    tc.config.cert_file = t.cert_file;
    tc.config.cert_pem = configopaque::String(t.cert);
    tc.config.key_file = t.key_file;
    tc.config.key_pem = configopaque::String(t.key.Value());
    tc.config.min_version = TLSVersion(t.min_version);
    tc.config.max_version = TLSVersion(t.max_version);
    tc.insecure_skip_verify = t.insecure_skip_verify;
    tc.server_name = t.server_name;
    // Takes tc by value, since the loader outlives this block. The certificates are loaded when it
    // is called, not here.
    topts.tls_loader = [tc] { return tc.LoadTLSConfig(); };
  }
  return std::make_shared<confighttp::Transport>(std::move(topts));
}

}  // namespace

Result<std::shared_ptr<nethttp::RoundTripper>> NewClient(const config::HTTPClientConfig& cfg) {
  std::shared_ptr<TokenSource> oauth2;
  if (cfg.oauth2) {
    // The two flags mean that the token transport takes no proxy from the environment and may
    // offer HTTP/2, whatever the job's own settings say.
    oauth2 = std::make_shared<TokenSource>(*cfg.oauth2,
                                           MakeTransport(cfg.oauth2->tls_config, cfg.oauth2->proxy_url, false, true));
  }
  auto transport = MakeTransport(cfg.tls_config, cfg.proxy_url, cfg.proxy_from_environment, cfg.enable_http2);
  // The stage takes a copy of cfg and shares ownership of the token source, so the client does not
  // depend on the caller's configuration staying alive.
  return std::shared_ptr<nethttp::RoundTripper>(std::make_shared<AuthStage>(cfg, oauth2, std::move(transport)));
}

}  // namespace quarnel::promengine::scrape
