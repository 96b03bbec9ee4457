#include "internal/promengine/scrape/client.h"

#include <fstream>
#include <sstream>

#include "config/confighttp/client_transport.h"
#include "internal/base/plain.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::promengine::scrape {
namespace {

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("unable to read {}", Quote(path));
  std::ostringstream s;
  s << in.rdbuf();
  std::string out = s.str();
  // Files written by editors and tools end in a newline that is no part of
  // the secret.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

Result<std::string> Pick(const std::string& value, const std::string& file) {
  if (file.empty()) return value;
  return ReadSecretFile(file);
}

// "TLS12" (the configuration's form) to "1.2" (the transport's).
std::string TLSVersion(const std::string& v) {
  if (v.size() == 5 && v.rfind("TLS1", 0) == 0) return std::string("1.") + v[4];
  return v;
}

// scheme://host[:port] of a URL.
std::string_view Host(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const size_t end = url.find_first_of("/?#", scheme + 3);
  return url.substr(0, end);
}

// A Location against the URL it answered: absolute, from the host's root,
// or relative to the path's directory.
std::string Resolve(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  if (location.rfind("//", 0) == 0) return std::string(base.substr(0, base.find("://") + 1)) + std::string(location);
  const std::string_view host = Host(base);
  if (location.rfind('/', 0) == 0) return std::string(host) + std::string(location);
  std::string_view path = base.substr(host.size());
  path = path.substr(0, path.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  return std::string(host) + std::string(slash == std::string_view::npos ? "/" : path.substr(0, slash + 1)) +
         std::string(location);
}

// Adds the job's headers and credentials, and follows redirects of GET
// requests when the job does (at most 10).
class AuthStage final : public nethttp::RoundTripper {
 public:
  AuthStage(config::HTTPClientConfig cfg, std::shared_ptr<nethttp::RoundTripper> next)
      : cfg_(std::move(cfg)), next_(std::move(next)) {}

  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override {
    for (const auto& [name, h] : cfg_.http_headers) {
      for (const std::string& v : h.values) req.header.Add(name, v);
      for (const config::Secret& v : h.secrets) req.header.Add(name, v.Value());
      for (const std::string& f : h.files) {
        Result<std::string> v = ReadSecretFile(f);
        if (!v.ok()) return Errorf("unable to read header {}: {}", Quote(name), v.error());
        req.header.Add(name, *v);
      }
    }
    if (const auto& b = cfg_.basic_auth) {
      Result<std::string> user = Pick(b->username, b->username_file);
      if (!user.ok()) return Errorf("unable to read basic auth username: {}", user.error());
      Result<std::string> pass = Pick(b->password.Value(), b->password_file);
      if (!pass.ok()) return Errorf("unable to read basic auth password: {}", pass.error());
      const std::string plain = *user + ":" + *pass;
      req.header.Set("Authorization",
                     "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
    } else if (const auto& a = cfg_.authorization) {
      Result<std::string> cred = Pick(a->credentials.Value(), a->credentials_file);
      if (!cred.ok()) return Errorf("unable to read authorization credentials: {}", cred.error());
      req.header.Set("Authorization", (a->type.empty() ? std::string("Bearer") : a->type) + " " + *cred);
    }
    for (int redirects = 0;; ++redirects) {
      Result<std::unique_ptr<nethttp::Response>> resp = next_->RoundTrip(req);
      if (!resp.ok() || !cfg_.follow_redirects || req.method != "GET") return resp;
      const int code = (*resp)->status_code;
      const std::string location = (*resp)->header.Get("Location");
      if ((code != 301 && code != 302 && code != 303 && code != 307 && code != 308) || location.empty()) return resp;
      (void)(*resp)->body->Close();  // the redirect's own body is not read
      if (redirects == 10) return Errorf("Get {}: stopped after 10 redirects", Quote(req.url));
      const std::string next = Resolve(req.url, location);
      // Credentials go to the host they were given for only.
      if (Host(next) != Host(req.url)) req.header.Del("Authorization");
      req.url = next;
    }
  }

 private:
  config::HTTPClientConfig cfg_;
  std::shared_ptr<nethttp::RoundTripper> next_;
};

}  // namespace

Result<std::shared_ptr<nethttp::RoundTripper>> NewClient(const config::HTTPClientConfig& cfg) {
  if (cfg.oauth2) return Error::New("oauth2 is not supported by the scrape client");
  confighttp::TransportOptions topts{.proxy_url = cfg.proxy_url};
  if (!cfg.proxy_from_environment && cfg.proxy_url.empty()) topts.environment = {};
  const config::TLSConfig& t = cfg.tls_config;
  const bool tls_set = !t.ca.empty() || !t.ca_file.empty() || !t.cert.empty() || !t.cert_file.empty() ||
                       !t.key.empty() || !t.key_file.empty() || !t.server_name.empty() || t.insecure_skip_verify ||
                       !t.min_version.empty() || !t.max_version.empty();
  if (tls_set) {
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
    topts.tls_loader = [tc] { return tc.LoadTLSConfig(); };
  }
  auto transport = std::make_shared<confighttp::Transport>(std::move(topts));
  return std::shared_ptr<nethttp::RoundTripper>(std::make_shared<AuthStage>(cfg, std::move(transport)));
}

}  // namespace quarnel::promengine::scrape
