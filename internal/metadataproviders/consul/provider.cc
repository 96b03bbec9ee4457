/*
 * Reads the local agent's description of itself and reduces it to a small Metadata record.
 * DefaultClientConfig turns environment variables into a ClientConfig, and NewProvider settles
 * scheme and address, loads TLS settings if they are needed and builds a provider with one
 * transport that is reused for its requests. GetMetadata then has Self assemble and send the
 * request, and gives the body to DecodeAgentSelf, which checks the required members and filters
 * the node metadata by the allowed keys. Settings are fixed at construction, except for the
 * content of a token file.
 */
#include "internal/metadataproviders/consul/provider.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/confighttp/client_transport.h"
#include "config/configtls/configtls.h"
#include "internal/base/plain.h"
#include "internal/base/query_escape.h"
#include "internal/metadataproviders/metadatahttp/get.h"

namespace quarnel::metadataproviders::consul {

namespace {

using nlohmann::json;

// Accepts just these spellings, so "tRUE" or "yes" is an error rather than false. The name is
// there to tell the user which variable is wrong.
Result<bool> ParseBool(std::string_view name, std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return Error::New(std::string(name) + ": not a boolean: " + Quote(v));
}

// A text member of obj, or nothing when it is absent or not a text.
std::optional<std::string> Text(const json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class ConsulProvider final : public Provider {
 public:
  ConsulProvider(ClientConfig cfg, std::set<std::string, std::less<>> allowed,
                 std::shared_ptr<configtls::TLSContext> tls)
      : cfg_(std::move(cfg)),
        allowed_labels_(std::move(allowed)),
        transport_(std::make_shared<confighttp::Transport>(confighttp::TransportOptions{.tls = std::move(tls)})) {}

  Result<Metadata> GetMetadata(const Context& ctx) override {
    Result<metadatahttp::Reply> a = Self(ctx);
    if (!a.ok()) return Errorf("failed to get local agent information: {}", a.error());
    // Decoding errors go out without a further prefix because DecodeAgentSelf already words them
    // in full.
    return DecodeAgentSelf(a->body, allowed_labels_);
  }

 private:
  // Builds the request from cfg_ each time and returns a reply only for status 200, so the caller
  // can decode the body without looking at the status.
  Result<metadatahttp::Reply> Self(const Context& ctx) {
    std::vector<std::pair<std::string, std::string>> headers;
    // A token file, read again for every request, wins over a token text.
    std::string token = cfg_.token;
    if (!cfg_.token_file.empty()) {
      Result<std::string> t = metadatahttp::ReadSecretFile(cfg_.token_file);
      // An unreadable file fails the request instead of falling back to cfg_.token. A file that
      // reads as empty does fall back to it.
      if (!t.ok()) return t.error();
      if (!t->empty()) token = *t;
    }
    // Checked before the token is put into a header, where a line break could end the header
    // early.
    if (!metadatahttp::IsHeaderSafe(token)) return Error::New("the ACL token holds control characters");
    if (!token.empty()) headers.emplace_back("X-Consul-Token", token);
    if (!cfg_.http_auth.empty()) {
      headers.emplace_back(
          "Authorization",
          "Basic " + Base64Encode(reinterpret_cast<const uint8_t*>(cfg_.http_auth.data()), cfg_.http_auth.size()));
    }
    std::string query;
    const std::pair<const char*, const std::string*> params[] = {
        {"dc", &cfg_.datacenter}, {"ns", &cfg_.consul_namespace}, {"partition", &cfg_.partition}};
    // Empty settings are left out, and the first one present takes the "?". With datacenter "a",
    // no namespace and partition "b" the query is "?dc=a&partition=b". Values are escaped so that
    // an "&" in one cannot start another parameter.
    for (const auto& [name, value] : params) {
      if (value->empty()) continue;
      query += (query.empty() ? "?" : "&") + std::string(name) + "=" + PercentEscape(*value);
    }
    Result<metadatahttp::Reply> a = metadatahttp::Get(
        *transport_, ctx, cfg_.scheme + "://" + cfg_.address + "/v1/agent/self" + query, headers);
    if (!a.ok()) return a.error();
    if (a->status != 200) {
      return Error::New("unexpected response code: " + metadatahttp::StatusText(a->status) + " (" +
                        metadatahttp::Excerpt(a->body) + ")");
    }
    return a;
  }

  ClientConfig cfg_;
  std::set<std::string, std::less<>> allowed_labels_;
  std::shared_ptr<confighttp::Transport> transport_;
};

}  // namespace

// Keeps an unset variable (nullopt) apart from one set to an empty text. The name is copied
// because a string_view need not end in the null byte getenv relies on.
Getenv ProcessGetenv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Result<ClientConfig> DefaultClientConfig(const Getenv& getenv) {
  ClientConfig c;
  // Folds unset and empty into one case, so an empty variable leaves a default such as the address
  // in place.
  const auto get = [&](std::string_view name) { return getenv(name).value_or(""); };
  if (std::string v = get("CONSUL_HTTP_ADDR"); !v.empty()) c.address = v;
  c.token_file = get("CONSUL_HTTP_TOKEN_FILE");
  c.token = get("CONSUL_HTTP_TOKEN");
  c.http_auth = get("CONSUL_HTTP_AUTH");
  if (std::string v = get("CONSUL_HTTP_SSL"); !v.empty()) {
    Result<bool> ssl = ParseBool("CONSUL_HTTP_SSL", v);
    if (!ssl.ok()) return ssl.error();
    // A false value leaves the default "http". The scheme chosen here is provisional, as a scheme
    // written in the address replaces it in NewProvider.
    if (*ssl) c.scheme = "https";
  }
  if (std::string v = get("CONSUL_HTTP_SSL_VERIFY"); !v.empty()) {
    Result<bool> verify = ParseBool("CONSUL_HTTP_SSL_VERIFY", v);
    if (!verify.ok()) return verify.error();
    // The sense is reversed: "false" sets insecure_skip_verify to true, while an unset variable
    // leaves verification on.
    c.insecure_skip_verify = !*verify;
  }
  if (!get("CONSUL_CAPATH").empty()) {
    return Error::New("CONSUL_CAPATH is not supported: name one CA file in CONSUL_CACERT");
  }
  c.ca_file = get("CONSUL_CACERT");
  c.cert_file = get("CONSUL_CLIENT_CERT");
  c.key_file = get("CONSUL_CLIENT_KEY");
  c.tls_server_name = get("CONSUL_TLS_SERVER_NAME");
  c.consul_namespace = get("CONSUL_NAMESPACE");
  c.partition = get("CONSUL_PARTITION");
  return c;
}

// NodeName, Datacenter and NodeID are required and are checked in that order, so the first one
// absent or not a text decides the error. Meta is optional.
Result<Metadata> DecodeAgentSelf(std::string_view body, const std::set<std::string, std::less<>>& allowed) {
  // The false turns off exceptions, so malformed input gives a discarded value that the next test
  // catches.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Error::New("failed to get local agent information: the answer is not a JSON object");
  }
  const auto config = doc.find("Config");
  if (config == doc.end() || !config->is_object()) {
    return Error::New("failed getting consul agent configuration. was 'Config' returned by consul?");
  }
  Metadata md;
  std::optional<std::string> v = Text(*config, "NodeName");
  if (!v) return Error::New("failed getting consul hostname. was 'NodeName' returned by consul?");
  md.hostname = *v;
  v = Text(*config, "Datacenter");
  if (!v) return Error::New("failed getting consul datacenter. was 'Datacenter' returned by consul?");
  md.datacenter = *v;
  v = Text(*config, "NodeID");
  if (!v) return Error::New("failed getting node ID. was 'NodeID' returned by consul?");
  md.node_id = *v;
  const auto meta = doc.find("Meta");
  if (meta != doc.end() && meta->is_object()) {
    // Created before filtering, so a Meta section without an allowed key gives an empty map, not
    // an absent one.
    md.host_metadata.emplace();
    for (const auto& [key, value] : meta->items()) {
      // Node metadata values are texts; anything else is no label.
      if (allowed.contains(key) && value.is_string()) (*md.host_metadata)[key] = value.get<std::string>();
    }
  }
  return md;
}

Result<std::unique_ptr<Provider>> NewProvider(ClientConfig cfg, std::set<std::string, std::less<>> allowed_labels) {
  if (const size_t sep = cfg.address.find("://"); sep != std::string::npos) {
    const std::string scheme = cfg.address.substr(0, sep);
    if (scheme != "http" && scheme != "https") return Error::New("unknown protocol scheme: " + scheme);
    cfg.scheme = scheme;
    cfg.address = cfg.address.substr(sep + 3);
  }
  std::shared_ptr<configtls::TLSContext> tls;
  // Runs after the address has had its say on the scheme. With http, tls stays null and the
  // certificate settings are not read, so a bad file path among them causes no error.
  if (cfg.scheme == "https") {
    configtls::ClientConfig tc;
    tc.config.ca_file = cfg.ca_file;
    tc.config.cert_file = cfg.cert_file;
    tc.config.key_file = cfg.key_file;
    tc.server_name = cfg.tls_server_name;
    tc.insecure_skip_verify = cfg.insecure_skip_verify;
    Result<std::shared_ptr<configtls::TLSContext>> loaded = tc.LoadTLSConfig();
    if (!loaded.ok()) return loaded.error();
    tls = *loaded;
  }
  return std::unique_ptr<Provider>(
      std::make_unique<ConsulProvider>(std::move(cfg), std::move(allowed_labels), std::move(tls)));
}

}  // namespace quarnel::metadataproviders::consul
