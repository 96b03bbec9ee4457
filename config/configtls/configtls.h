// TLS settings of clients and servers, and the OpenSSL contexts built from
// them.
//
//   Result<std::shared_ptr<configtls::TLSContext>> tls = cfg.tls.LoadTLSConfig();
//   SSL* ssl = SSL_new(tls->get()->Ctx());      // per connection
//   tls->get()->PrepareClient(ssl, host);       // clients: server name and host check
//
// A context holds its own reloading state: the certificate callback (run by
// OpenSSL for each handshake that needs this side's certificate, on servers
// and on clients) serves the certificate and key, re-reading the files once
// `reload_interval` has passed (a pair that does not load, such as a
// certificate renewed before its key, fails the handshakes that try it and
// is logged once, until the files load); a server with `client_ca_file_reload`
// re-reads the client-CA file at most once a second, when its content
// changed, from a callback at the start of each handshake. The configured
// cipher suites and curves hold for every handshake, reloaded or not.
//
// Validation texts (first failure wins):
//   "provide either a CA file or the PEM-encoded string, but not both"
//   "provide either certificate file or PEM, but not both"
//   "provide either key file or PEM, but not both"
//   "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)"
//   "invalid TLS min_version: unsupported TLS version: \"<v>\" (accepted: 1.0,
//   1.1, 1.2, 1.3)" (likewise max_version)
//   "invalid TLS configuration: min_version cannot be greater than max_version"
//   servers: "TLS configuration must include both certificate and key for server connections"
// Build texts: "failed to load TLS config: <cause>" around "failed to load CA
// CertPool File: ...", "failed to load TLS cert and key: ...", "invalid TLS
// cipher suite: \"<name>\"" (one line per unknown name), "invalid curve type:
// <name>. Expected values are [P256 P384 P521 X25519 X25519MLKEM768]" ...
// The load check (CheckLoad) puts the files of the part that failed first:
//   cert_file "/etc/agent/tls.crt", key_file "/etc/agent/tls.key": failed to
//   load TLS config: failed to load TLS cert and key: failed to load TLS cert
//   and key PEMs: private key does not match public key
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfgmap/conf.h"
#include "config/configopaque/opaque.h"
#include "internal/base/log.h"

typedef struct ssl_ctx_st SSL_CTX;  // NOLINT: the C library's own name
typedef struct ssl_st SSL;          // NOLINT: the C library's own name

namespace quarnel::configtls {

struct TPMConfig {
  configopaque::String auth;        // password of the key object
  bool enabled = false;             // the key text is a TPM 2.0 key file
  configopaque::String owner_auth;  // password of the owner hierarchy
  std::string path;                 // device or socket of the TPM

  static cfgmap::FieldList<TPMConfig> Fields();
};

struct Config {
  std::string ca_file;
  configopaque::String ca_pem;
  std::string cert_file;
  configopaque::String cert_pem;
  std::vector<std::string> cipher_suites;      // IANA names; empty: the library's defaults
  std::vector<std::string> curve_preferences;  // empty: every supported curve
  bool include_insecure_cipher_suites = false;
  bool include_system_ca_certs_pool = false;
  std::string key_file;
  configopaque::String key_pem;
  std::string max_version;             // "1.0" .. "1.3"; empty: no cap
  std::string min_version;             // empty: "1.2"
  cfgmap::Duration reload_interval{};  // 0: the certificate is read once
  TPMConfig tpm;

  Error Validate() const;
  static cfgmap::FieldList<Config> Fields();
};

// The wire value of a version text: "1.0" 0x0301 ... "1.3" 0x0304; empty
// gives `empty`. Fails with "unsupported TLS version: \"<v>\"" and the
// versions accepted, after the one meant when v is one with "TLS" or "v" in
// front ("(did you mean `1.2`? accepted: 1.0, 1.1, 1.2, 1.3)").
Result<int> ConvertVersion(std::string_view v, int empty);

// The accepted cipher suite and curve names.
const std::vector<std::string>& SecureCipherSuites();
const std::vector<std::string>& InsecureCipherSuites();
const std::vector<std::string>& CurveNames();

// Optional knobs of the loaders: where a certificate reload that failed is
// logged (the owner's logger; none: the process-wide plain log), and for
// tests a clock
// replacing the steady clock and a function called by a handshake that found
// a certificate reload due, between the shared and the exclusive lock.
struct LoadOptions {
  std::function<std::chrono::steady_clock::time_point()> clock{};
  std::function<void()> before_reload{};
  std::optional<Logger> logger{};
};

// The keys a load failure names its files by: the settings' own, or those
// of a configuration that sets the same files under other names.
struct FileKeys {
  std::string_view ca_file = "ca_file";
  std::string_view cert_file = "cert_file";
  std::string_view key_file = "key_file";
};

class CertReloader;
class ClientCAReloader;
struct ClientConfig;
struct ServerConfig;

// An OpenSSL context for one role with its reloading state. Lives as long as
// any connection made from it (SSL objects keep the SSL_CTX referenced; keep
// the TLSContext alive as long as the listener or client that loaded it).
class TLSContext {
 public:
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;

  SSL_CTX* Ctx() const { return ctx_; }
  bool IsServer() const { return server_; }

  // Clients: sets the name sent (SNI) and verified: `server_name_override`
  // when set, else host. No host check when `insecure_skip_verify`.
  Error PrepareClient(SSL* ssl, std::string_view host) const;

  // Clients whose TLS layer makes its own context per connection (libcurl):
  // puts this context's roots, versions, cipher suites, curves, certificate
  // callback and verify mode on `other`. This context must outlive `other`.
  void ApplyTo(SSL_CTX* other) const;

  // What the context was built with.
  int MinVersion() const { return min_version_; }
  int MaxVersion() const { return max_version_; }                                  // 0: no cap
  const std::vector<std::string>& CipherSuites() const { return cipher_suites_; }  // IANA names
  const std::vector<std::string>& Curves() const { return curves_; }               // our names
  bool HasCertificate() const { return cert_reloader_ != nullptr; }
  bool HasRoots() const { return has_roots_; }
  const std::string& ServerName() const { return server_name_; }
  bool InsecureSkipVerify() const { return insecure_skip_verify_; }
  // How many times the certificate was read (first load included).
  uint64_t CertificateLoads() const;

 private:
  friend struct Builder;
  friend struct ClientConfig;
  friend struct ServerConfig;
  TLSContext() = default;
  SSL_CTX* ctx_ = nullptr;
  bool server_ = false;
  int min_version_ = 0, max_version_ = 0;
  std::vector<std::string> cipher_suites_, curves_;
  std::string tls13_list_, tls12_list_, groups_list_;  // as given to OpenSSL
  bool has_roots_ = false;
  std::string server_name_;
  bool insecure_skip_verify_ = false;
  std::shared_ptr<CertReloader> cert_reloader_;
  std::shared_ptr<ClientCAReloader> client_ca_reloader_;
};

struct ClientConfig {
  Config config;
  bool insecure = false;              // plain text unless a CA is configured
  bool insecure_skip_verify = false;  // accept any server certificate
  std::string server_name;            // server_name_override

  Error Validate() const;
  static cfgmap::FieldList<ClientConfig> Fields();

  // None (and no error) when `insecure` is set and no CA is configured: the
  // caller connects in plain text.
  Result<std::shared_ptr<TLSContext>> LoadTLSConfig(const LoadOptions& opts = {}) const;

  // What LoadTLSConfig refuses, the context it builds dropped (the load
  // walk, cfgmap::CheckLoads): the failure after the files, or the inline
  // keys, of the part it failed on. Settings left at their defaults load
  // nothing and pass.
  Error CheckLoad(const FileKeys& keys = {}) const;
};

struct ServerConfig {
  Config config;
  std::string client_ca_file;          // client certificates required and verified against it
  bool reload_client_ca_file = false;  // client_ca_file_reload

  Error Validate() const;
  static cfgmap::FieldList<ServerConfig> Fields();

  Result<std::shared_ptr<TLSContext>> LoadTLSConfig(const LoadOptions& opts = {}) const;

  // What LoadTLSConfig refuses, as for clients.
  Error CheckLoad() const;
};

}  // namespace quarnel::configtls
