/*
 * Turns a kubelet endpoint and an auth mode into an HTTP client that fetches paths from it.
 * NewClientProvider picks a ClientProvider by auth_type; its BuildClient then reads the credential
 * files, settles the base URL, builds the TLS context where the mode needs one and hands back an
 * HTTPClient. Errors in files or endpoints therefore surface in BuildClient, not when the provider
 * is chosen. Tokens and basic credentials are attached before the client is returned, and a token
 * backed by a file is read again while the client is in use.
 */
#include "internal/kubelet/client.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "cfgmap/codec.h"
#include "config/confighttp/client_transport.h"
#include "internal/base/base64.h"
#include "internal/base/loopback.h"
#include "internal/base/named_file.h"
#include "internal/common/sanitize/sanitize.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::kubelet {

using cfgmap::Field;

// The accepted auth_type values are listed here, while NewClientProvider tests the mode on its
// own; a new mode needs a change in both places.
cfgmap::FieldList<APIConfig> APIConfig::Fields() {
  return {Field<APIConfig, std::string>("auth_type", &APIConfig::auth_type)
              .Doc(std::string("How to reach the kubelet: tls, serviceAccount, none or kubeConfig.") +
                   std::string(k8sclient::kKubeConfigPlainTextDoc))
              .OneOf({"tls", "serviceAccount", "none", "kubeConfig"}),
          Field<APIConfig, std::string>("context", &APIConfig::context)
              .Doc("Context of the kubeconfig file (auth_type kubeConfig)."),
          Field<APIConfig, float>("kube_api_qps", &APIConfig::kube_api_qps)
              .Doc("Requests per second of the cluster settings (kubeConfig); kubelet requests are not limited."),
          Field<APIConfig, int>("kube_api_burst", &APIConfig::kube_api_burst)
              .Doc("Burst of the cluster settings (kubeConfig); kubelet requests are not limited.")};
}

// The providers copy ca_file, cert_file and key_file out of tls one by one, so another tls setting
// takes effect only once BuildClient passes it on.
cfgmap::FieldList<ClientConfig> ClientConfig::Fields() {
  return {Field(",squash", &ClientConfig::api_config, "APIConfig"), Field(",squash", &ClientConfig::tls, "Config"),
          Field("insecure_skip_verify", &ClientConfig::insecure_skip_verify)
              .Doc("Accept any certificate of the kubelet (or of the API server with kubeConfig).")};
}

namespace {

// Strips trailing whitespace only, so "abc\r\n" becomes "abc" while leading blanks stay. Token
// files often end in a newline, which must not get into a header value.
std::string TrimToken(std::string t) {
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) t.pop_back();
  return t;
}

// A hostname callback in the options takes the place of the system call, and its error is passed
// on as is.
Result<std::string> Hostname(const ClientOptions& opts) {
  if (opts.hostname) return opts.hostname();
  // Zero-filled and offered one byte short, so the buffer ends in a NUL even if gethostname cuts a
  // long name without terminating it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::New(std::strerror(errno));
  return std::string(buf);
}

// The CA pool's PEM text: the file's certificates, beside the system's roots.
Result<std::string> CertPoolPlusPath(std::string_view what, const std::string& path) {
  Result<std::string> pem = ReadNamedFile(what, path);
  if (!pem.ok()) return Errorf("cert path {} could not be read: {}", path, pem.error());
  if (pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos) return Error::New("X509_STORE_add_cert failed");
  return pem;
}

// A bearer token read from its file, read again once `refresh` has passed.
class TokenSource {
 public:
  // An empty path makes the token fixed: Get then returns it unchanged, whatever the refresh
  // interval.
  TokenSource(std::string token, std::string path, std::chrono::milliseconds refresh)
      : token_(std::move(token)), path_(std::move(path)), refresh_(refresh) {}
  // The lock is held across the file read, so concurrent callers wait and then share the new
  // token. It returns a copy, which stays valid when token_ is replaced later.
  std::string Get() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (!path_.empty() && now - read_at_ >= refresh_) {
      // Set before the read, so a failed attempt also counts: with a one-minute refresh, a missing
      // file is tried again a minute later and not on every request.
      read_at_ = now;
      // A file that cannot be read keeps the last token.
      if (Result<std::string> t = ReadNamedFile("bearer_token_file", path_); t.ok()) token_ = TrimToken(std::move(*t));
    }
    return token_;
  }

 private:
  std::mutex mu_;
  std::string token_;
  std::string path_;
  std::chrono::milliseconds refresh_;
  // Starts at construction time because the token passed in counts as fresh; the first re-read
  // comes one full interval later.
  std::chrono::steady_clock::time_point read_at_ = std::chrono::steady_clock::now();
};

class HTTPClient final : public Client {
 public:
  HTTPClient(std::string base_url, std::shared_ptr<confighttp::Transport> transport, Logger logger)
      : base_url_(std::move(base_url)), transport_(std::move(transport)), logger_(std::move(logger)) {}

  // The setters take no lock and Get reads these members freely, so call them before the client is
  // shared, as the BuildClient methods do.
  void SetToken(std::unique_ptr<TokenSource> token) { token_ = std::move(token); }
  void SetBasicAuth(std::string user, std::string password) {
    // Basic authentication encodes "user:password" as one string: user "a" with password "b" gives
    // "Basic YTpi". It is built once, since these credentials don't change.
    std::string up = user + ":" + password;
    basic_ = "Basic " + Base64Encode(up);
  }

  const std::string& BaseURL() const override { return base_url_; }

  // Sends one GET and returns the whole body. Any status but 200 is an error, including other 2xx
  // codes.
  Result<std::string> Get(const Context& ctx, std::string_view path) override {
    const std::string url = JoinURLPath(base_url_, path);
    nethttp::Request req{.ctx = ctx, .method = "GET", .url = url};
    req.header.Set("Content-Type", "application/json");
    if (req.header.Get("Authorization").empty()) {
      // A token source shuts out basic credentials even when its token is empty; the request then
      // goes out with no Authorization header.
      if (token_ != nullptr) {
        if (std::string t = token_->Get(); !t.empty()) req.header.Set("Authorization", "Bearer " + t);
      } else if (!basic_.empty()) {
        req.header.Set("Authorization", basic_);
      }
    }
    Result<std::unique_ptr<nethttp::Response>> r = transport_->RoundTrip(req);
    if (!r.ok()) return r.error();
    nethttp::Response& resp = **r;
    std::string body;
    // The read error is kept until the body has been closed, so that the close happens on both
    // outcomes. A failed close is only logged, as the bytes are already in hand.
    Error read_err = ReadBody(*resp.body, body);
    if (Error err = resp.body->Close()) logger_.Warn("failed to close response body", {ErrorField(err)});
    if (read_err) return Errorf("failed to read Kubelet response body: {}", read_err);
    if (resp.status_code != 200) {
      // Limits how much of the reply ends up in the error text; the view points into body and
      // copies nothing.
      std::string_view shown(body.data(), std::min(body.size(), kMaxQuotedBody));
      return Errorf("kubelet request GET {} failed - {}, response: {}", sanitize::URL(url),
                    Quote(metadataproviders::metadatahttp::StatusText(resp.status_code)), Quote(shown));
    }
    return body;
  }

 private:
  // Reads straight into the string's spare capacity: stretch to capacity, read into the tail, cut
  // back to what arrived. A read of zero bytes means the end.
  static Error ReadBody(ReadCloser& in, std::string& body) {
    for (;;) {
      // A full string must grow first, or Read would get an empty span and its zero result would
      // pass for the end. Growth doubles from at least 64 KiB: a full 65536 becomes 131072.
      if (body.size() == body.capacity()) body.reserve(std::max<size_t>(body.capacity() * 2, 64 * 1024));
      const size_t at = body.size();
      body.resize(body.capacity());
      Result<size_t> n = in.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(body.data()) + at, body.size() - at));
      body.resize(at + (n.ok() ? *n : 0));
      if (!n.ok()) return n.error();
      if (*n == 0) return {};
      // Tested after each read, so a body of exactly kMaxBodyBytes passes, and memory use is
      // bounded even when the server never stops sending.
      if (body.size() > kMaxBodyBytes) return Errorf("kubelet response body larger than {} bytes", kMaxBodyBytes);
    }
  }

  std::string base_url_;
  std::shared_ptr<confighttp::Transport> transport_;
  Logger logger_;
  std::unique_ptr<TokenSource> token_;
  std::string basic_;
};

confighttp::TransportOptions BaseTransportOptions() {
  confighttp::TransportOptions t;
  return t;
}

// Validation comes first, so a contradictory configuration is reported before any TLS material is
// loaded.
Result<std::shared_ptr<configtls::TLSContext>> LoadTLS(const configtls::ClientConfig& tc) {
  if (Error err = tc.Validate()) return err;
  return tc.LoadTLSConfig();
}

Error RefusePlainText(std::string_view mode, const std::string& base_url) {
  if (base_url.rfind("http://", 0) == 0) {
    return Errorf("auth_type {} sends credentials: refusing the plain-text endpoint {}", mode, base_url);
  }
  return {};
}

// Authenticates with a client certificate. The CA, certificate and key files must all be readable,
// or BuildClient fails before it looks at the endpoint.
class TLSClientProvider final : public ClientProvider {
 public:
  TLSClientProvider(std::string endpoint, ClientConfig cfg, Logger logger, ClientOptions opts)
      : endpoint_(std::move(endpoint)), cfg_(std::move(cfg)), logger_(std::move(logger)), opts_(std::move(opts)) {}

  Result<std::shared_ptr<Client>> BuildClient() override {
    Result<std::string> pool = CertPoolPlusPath("ca_file", cfg_.tls.ca_file);
    if (!pool.ok()) return pool.error();
    // The client certificate must be there: both files read before the TLS
    // layer parses them.
    if (Result<std::string> c = ReadNamedFile("cert_file", cfg_.tls.cert_file); !c.ok()) return c.error();
    if (Result<std::string> k = ReadNamedFile("key_file", cfg_.tls.key_file); !k.ok()) return k.error();
    configtls::ClientConfig tc;
    tc.config.ca_pem = configopaque::String(*pool);
    tc.config.include_system_ca_certs_pool = true;
    tc.config.cert_file = cfg_.tls.cert_file;
    tc.config.key_file = cfg_.tls.key_file;
    tc.insecure_skip_verify = cfg_.insecure_skip_verify;
    Result<std::shared_ptr<configtls::TLSContext>> tls = LoadTLS(tc);
    if (!tls.ok()) return tls.error();
    Result<std::string> base = BuildEndpoint(endpoint_, true, logger_, opts_);
    if (!base.ok()) return base.error();
    if (Error err = RefusePlainText(k8sclient::kAuthTypeTLS, *base)) return err;
    confighttp::TransportOptions t = BaseTransportOptions();
    t.tls = *tls;
    return std::shared_ptr<Client>(
        std::make_shared<HTTPClient>(*base, std::make_shared<confighttp::Transport>(std::move(t)), logger_));
  }

 private:
  std::string endpoint_;
  ClientConfig cfg_;
  Logger logger_;
  ClientOptions opts_;
};

// Sends no credentials and sets no TLS options, hence the plain http default and no call to
// RefusePlainText.
class ReadOnlyClientProvider final : public ClientProvider {
 public:
  ReadOnlyClientProvider(std::string endpoint, Logger logger, ClientOptions opts)
      : endpoint_(std::move(endpoint)), logger_(std::move(logger)), opts_(std::move(opts)) {}

  Result<std::shared_ptr<Client>> BuildClient() override {
    Result<std::string> base = BuildEndpoint(endpoint_, false, logger_, opts_);
    if (!base.ok()) return base.error();
    return std::shared_ptr<Client>(
        std::make_shared<HTTPClient>(*base, std::make_shared<confighttp::Transport>(BaseTransportOptions()), logger_));
  }

 private:
  std::string endpoint_;
  Logger logger_;
  ClientOptions opts_;
};

// Authenticates with the bearer token from the service account directory. A configured ca_file
// replaces that directory's ca.crt.
class ServiceAccountClientProvider final : public ClientProvider {
 public:
  // Both paths are taken from opts before it is moved into opts_. Members are initialised in
  // declaration order, so opts_ must stay declared after them.
  ServiceAccountClientProvider(std::string endpoint, ClientConfig cfg, Logger logger, ClientOptions opts)
      : endpoint_(std::move(endpoint)),
        ca_cert_path_(opts.service_account_dir + "/ca.crt"),
        cfg_(std::move(cfg)),
        token_path_(opts.service_account_dir + "/token"),
        logger_(std::move(logger)),
        opts_(std::move(opts)) {}

  Result<std::shared_ptr<Client>> BuildClient() override {
    const std::string& ca = cfg_.tls.ca_file.empty() ? ca_cert_path_ : cfg_.tls.ca_file;
    Result<std::string> pool = CertPoolPlusPath(cfg_.tls.ca_file.empty() ? "the service account CA" : "ca_file", ca);
    if (!pool.ok()) return pool.error();
    // Unlike later refreshes, this first read must succeed: there is no earlier token to fall back
    // on.
    Result<std::string> token = ReadNamedFile("the service account token", token_path_);
    if (!token.ok()) return Errorf("unable to read token file {}: {}", token_path_, token.error());
    configtls::ClientConfig tc;
    tc.config.ca_pem = configopaque::String(*pool);
    tc.config.include_system_ca_certs_pool = true;
    tc.insecure_skip_verify = cfg_.insecure_skip_verify;
    Result<std::shared_ptr<configtls::TLSContext>> tls = LoadTLS(tc);
    if (!tls.ok()) return tls.error();
    Result<std::string> base = BuildEndpoint(endpoint_, true, logger_, opts_);
    if (!base.ok()) return base.error();
    if (Error err = RefusePlainText(k8sclient::kAuthTypeServiceAccount, *base)) return err;
    confighttp::TransportOptions t = BaseTransportOptions();
    t.tls = *tls;
    // Kept as HTTPClient until the token is set, and converted to Client only on return.
    auto c = std::make_shared<HTTPClient>(*base, std::make_shared<confighttp::Transport>(std::move(t)), logger_);
    c->SetToken(std::make_unique<TokenSource>(TrimToken(std::move(*token)), token_path_, opts_.token_refresh));
    return std::shared_ptr<Client>(c);
  }

 private:
  std::string endpoint_;
  std::string ca_cert_path_;
  ClientConfig cfg_;
  std::string token_path_;
  Logger logger_;
  ClientOptions opts_;
};

// Reaches the kubelet through the API server's node proxy. Here the endpoint is the node's name in
// the URL path, so BuildEndpoint and its default ports play no part.
class KubeConfigClientProvider final : public ClientProvider {
 public:
  KubeConfigClientProvider(std::string endpoint, ClientConfig cfg, Logger logger, ClientOptions opts)
      : endpoint_(std::move(endpoint)), cfg_(std::move(cfg)), logger_(std::move(logger)), opts_(std::move(opts)) {}

  Result<std::shared_ptr<Client>> BuildClient() override {
    Result<k8sclient::RestConfig> rc = k8sclient::CreateRestConfig(cfg_.api_config, opts_.environment);
    if (!rc.ok()) return rc.error();
    if (cfg_.insecure_skip_verify) {
      rc->insecure_skip_verify = true;
      // Clearing both CA sources also makes the test further down choose the system pool.
      rc->ca_file.clear();
      rc->ca_data.clear();
    }
    const bool tls = rc->host.rfind("https://", 0) == 0;
    if (!tls && rc->host.rfind("http://", 0) != 0) return Errorf("invalid cluster API address {}", Quote(rc->host));
    confighttp::TransportOptions t = BaseTransportOptions();
    if (tls) {
      configtls::ClientConfig tc;
      // Inline data wins over a file for the CA, certificate and key alike; the path is blanked so
      // that only one source is passed on.
      tc.config.ca_file = rc->ca_data.empty() ? rc->ca_file : std::string();
      tc.config.ca_pem = configopaque::String(rc->ca_data);
      // System roots are used only when the kubeconfig names no CA, whereas the tls and
      // serviceAccount modes add them to the given one.
      tc.config.include_system_ca_certs_pool = rc->ca_file.empty() && rc->ca_data.empty();
      tc.config.cert_file = rc->cert_data.empty() ? rc->cert_file : std::string();
      tc.config.cert_pem = configopaque::String(rc->cert_data);
      tc.config.key_file = rc->key_data.empty() ? rc->key_file : std::string();
      tc.config.key_pem = configopaque::String(rc->key_data);
      tc.insecure_skip_verify = rc->insecure_skip_verify;
      tc.server_name = rc->tls_server_name;
      Result<std::shared_ptr<configtls::TLSContext>> ctx = LoadTLS(tc);
      if (!ctx.ok()) return ctx.error();
      t.tls = *ctx;
    }
    const std::string base = JoinURLPath(JoinURLPath(rc->host, "/api/v1/nodes/"), endpoint_) + "/proxy/";
    auto c = std::make_shared<HTTPClient>(base, std::make_shared<confighttp::Transport>(std::move(t)), logger_);
    if (!rc->bearer_token.empty() || !rc->bearer_token_file.empty()) {
      // The file's token takes precedence. If the file can't be read, the inline token serves
      // until a later refresh succeeds, so the failure is not fatal here.
      std::string first = rc->bearer_token;
      if (!rc->bearer_token_file.empty()) {
        if (Result<std::string> f = ReadNamedFile("bearer_token_file", rc->bearer_token_file); f.ok()) {
          first = TrimToken(std::move(*f));
        }
      }
      c->SetToken(std::make_unique<TokenSource>(first, rc->bearer_token_file, opts_.token_refresh));
    } else if (!rc->username.empty() || !rc->password.empty()) {
      c->SetBasicAuth(rc->username, rc->password);
    }
    return std::shared_ptr<Client>(c);
  }

 private:
  std::string endpoint_;
  ClientConfig cfg_;
  Logger logger_;
  ClientOptions opts_;
};

}  // namespace

std::string JoinURLPath(std::string_view base, std::string_view path) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  out += '/';
  out += path;
  return out;
}

Result<std::string> BuildEndpoint(std::string_view endpoint, bool https, const Logger& logger,
                                  const ClientOptions& opts) {
  if (!endpoint.empty()) {
    if (endpoint.rfind("http://", 0) == 0 || endpoint.rfind("https://", 0) == 0) return std::string(endpoint);
    return std::string(https ? "https://" : "http://") + std::string(endpoint);
  }
  Result<std::string> host = Hostname(opts);
  if (!host.ok()) return Errorf("unable to get hostname for default endpoint: {}", host.error());
  std::string ep = https ? "https://" + *host + ":10250" : "http://" + *host + ":10255";
  logger.Warn("Kubelet endpoint not defined, using default endpoint " + ep);
  return ep;
}

// Providers receive their own copies of the settings, so the caller's may change or go away
// afterwards. An unknown or empty mode is an error, not a default.
Result<std::unique_ptr<ClientProvider>> NewClientProvider(std::string_view endpoint, const ClientConfig& cfg,
                                                          const Logger& logger, const ClientOptions& opts) {
  const std::string& mode = cfg.api_config.auth_type;
  std::unique_ptr<ClientProvider> p;
  if (mode == k8sclient::kAuthTypeTLS) {
    p = std::make_unique<TLSClientProvider>(std::string(endpoint), cfg, logger, opts);
  } else if (mode == k8sclient::kAuthTypeNone) {
    p = std::make_unique<ReadOnlyClientProvider>(std::string(endpoint), logger, opts);
  } else if (mode == k8sclient::kAuthTypeKubeConfig) {
    p = std::make_unique<KubeConfigClientProvider>(std::string(endpoint), cfg, logger, opts);
  } else if (mode == k8sclient::kAuthTypeServiceAccount) {
    p = std::make_unique<ServiceAccountClientProvider>(std::string(endpoint), cfg, logger, opts);
  } else {
    return Errorf("AuthType [{}] not supported", mode);
  }
  // Placed after the mode check, so an unsupported mode returns its error without this warning.
  if (cfg.insecure_skip_verify) logger.Warn("insecure_skip_verify is set: the kubelet's certificate is not verified");
  return p;
}

}  // namespace quarnel::kubelet
