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
    return next_->RoundTrip(req);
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
