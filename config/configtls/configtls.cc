#include "config/configtls/configtls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "internal/base/ascii.h"
#include "internal/base/named_file.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::configtls {

using Clock = std::chrono::steady_clock;

// ---- records ----------------------------------------------------------------

cfgmap::FieldList<TPMConfig> TPMConfig::Fields() {
  using cfgmap::Field;
  return {Field("auth", &TPMConfig::auth).Doc("Password of the key in the TPM."),
          Field("enabled", &TPMConfig::enabled).Doc("Load the private key from a TPM."),
          Field("owner_auth", &TPMConfig::owner_auth).Doc("Owner password of the TPM."),
          Field("path", &TPMConfig::path).Doc("Device path of the TPM.")};
}

cfgmap::FieldList<Config> Config::Fields() {
  using cfgmap::Field;
  return {Field("ca_file", &Config::ca_file).Doc("File of the CA certificates that verify the peer."),
          Field("ca_pem", &Config::ca_pem).Doc("The CA certificates themselves, in PEM."),
          Field("cert_file", &Config::cert_file).Doc("File of this side's certificate."),
          Field("cert_pem", &Config::cert_pem).Doc("This side's certificate itself, in PEM."),
          Field("cipher_suites", &Config::cipher_suites)
              .Doc("Cipher suites allowed for TLS 1.2 and lower; empty takes a safe default list."),
          Field("curve_preferences", &Config::curve_preferences)
              .Doc("Elliptic curves for the key exchange, in order of preference."),
          Field("include_insecure_cipher_suites", &Config::include_insecure_cipher_suites)
              .Doc("Also allow cipher suites known to be weak."),
          Field("include_system_ca_certs_pool", &Config::include_system_ca_certs_pool)
              .Doc("Trust the system's CA certificates besides ca_file or ca_pem."),
          Field("key_file", &Config::key_file).Doc("File of this side's private key, not encrypted."),
          Field("key_pem", &Config::key_pem)
              .Doc("This side's private key itself, in PEM, not encrypted; kept secret when printed."),
          Field("max_version", &Config::max_version)
              .Doc("Highest TLS version allowed (1.0 to 1.3); empty allows the newest.")
              .OneOf({"", "1.0", "1.1", "1.2", "1.3"}),
          Field("min_version", &Config::min_version)
              .Doc("Lowest TLS version allowed (1.0 to 1.3); empty takes 1.2.")
              .OneOf({"", "1.0", "1.1", "1.2", "1.3"}),
          Field("reload_interval", &Config::reload_interval)
              .Doc("Read the certificate files again this often; 0 reads them once. While a pair does not load "
                   "(a renewal half written) handshakes fail, each distinct failure logged once with its files."),
          Field("tpm", &Config::tpm).Doc("Loading the private key from a TPM.")};
}

cfgmap::FieldList<ClientConfig> ClientConfig::Fields() {
  using cfgmap::Field;
  return {Field(",squash", &ClientConfig::config, "Config"),
          Field("insecure", &ClientConfig::insecure)
              .Doc("Without ca_file or ca_pem, load no TLS settings: a client that chooses TLS by this switch (gRPC, "
                   "databases) connects in clear; an HTTP client goes by its endpoint's scheme."),
          Field("insecure_skip_verify", &ClientConfig::insecure_skip_verify)
              .Doc("Accept any server certificate; for tests only."),
          Field("server_name_override", &ClientConfig::server_name)
              .Doc("Name to verify the server's certificate against, instead of the endpoint's host.")};
}

cfgmap::FieldList<ServerConfig> ServerConfig::Fields() {
  using cfgmap::Field;
  return {Field(",squash", &ServerConfig::config, "Config"),
          Field("client_ca_file", &ServerConfig::client_ca_file)
              .Doc("File of the CA certificates that verify clients; set, clients must present a certificate."),
          Field("client_ca_file_reload", &ServerConfig::reload_client_ca_file)
              .Doc("Read client_ca_file again when it changes.")};
}

Result<int> ConvertVersion(std::string_view v, int empty) {
  if (v.empty()) return empty;
  if (v == "1.0") return 0x0301;
  if (v == "1.1") return 0x0302;
  if (v == "1.2") return 0x0303;
  if (v == "1.3") return 0x0304;
  // The version meant when it is written with the protocol's name in
  // front ("TLS1.2", "tls 1.3", "v1.2"); a number of its own ("1.4") is
  // one edit from every version, so none is offered for it.
  std::string bare = AsciiLower(v);
  for (std::string_view lead : {"tlsv", "tls", "v"}) {
    if (bare.starts_with(lead)) {
      bare.erase(0, lead.size());
      break;
    }
  }
  while (!bare.empty() && (bare.front() == ' ' || bare.front() == '_' || bare.front() == '-')) bare.erase(0, 1);
  const std::vector<std::string> versions = {"1.0", "1.1", "1.2", "1.3"};
  std::string hint = "(accepted: 1.0, 1.1, 1.2, 1.3)";
  if (std::find(versions.begin(), versions.end(), bare) != versions.end()) {
    hint = "(did you mean `" + bare + "`? accepted: 1.0, 1.1, 1.2, 1.3)";
  }
  return Errorf("unsupported TLS version: {} {}", Quote(v), hint);
}

namespace {

bool CertSet(const Config& c) { return !c.cert_file.empty() || !c.cert_pem.IsZero(); }
bool KeySet(const Config& c) { return !c.key_file.empty() || !c.key_pem.IsZero(); }

}  // namespace

Error Config::Validate() const {
  if (!ca_file.empty() && !ca_pem.IsZero()) {
    return Error::New("provide either a CA file or the PEM-encoded string, but not both");
  }
  if (!cert_file.empty() && !cert_pem.IsZero()) {
    return Error::New("provide either certificate file or PEM, but not both");
  }
  if (!key_file.empty() && !key_pem.IsZero()) return Error::New("provide either key file or PEM, but not both");
  if (CertSet(*this) != KeySet(*this)) {
    return Error::New("TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)");
  }
  Result<int> min = ConvertVersion(min_version, 0x0303);
  if (!min.ok()) return Errorf("invalid TLS min_version: {}", min.error());
  Result<int> max = ConvertVersion(max_version, 0);
  if (!max.ok()) return Errorf("invalid TLS max_version: {}", max.error());
  if (*max != 0 && *max < *min) {
    return Error::New("invalid TLS configuration: min_version cannot be greater than max_version");
  }
  return {};
}

Error ClientConfig::Validate() const { return config.Validate(); }

Error ServerConfig::Validate() const {
  if (!CertSet(config) && !KeySet(config)) {
    return Error::New("TLS configuration must include both certificate and key for server connections");
  }
  return {};
}

const std::vector<std::string>& SecureCipherSuites() {
  static const std::vector<std::string> v = {
      "TLS_AES_128_GCM_SHA256",
      "TLS_AES_256_GCM_SHA384",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
      "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  return v;
}

const std::vector<std::string>& InsecureCipherSuites() {
  static const std::vector<std::string> v = {
      "TLS_RSA_WITH_RC4_128_SHA",
      "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA",
      "TLS_RSA_WITH_AES_256_CBC_SHA",
      "TLS_RSA_WITH_AES_128_CBC_SHA256",
      "TLS_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
      "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
      "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
  };
  return v;
}

const std::vector<std::string>& CurveNames() {
  static const std::vector<std::string> v = {"P256", "P384", "P521", "X25519", "X25519MLKEM768"};
  return v;
}

// ---- OpenSSL helpers --------------------------------------------------------------

namespace {

std::string OpenSSLErrorText() {
  unsigned long e = ERR_get_error();
  std::string text;
  while (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    const char* reason = ERR_reason_error_string(e);
    text = reason ? reason : buf;
    e = ERR_get_error();  // keep the last (innermost) reason
  }
  return text.empty() ? "unknown error" : text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

std::string CleanPath(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }

// Every certificate of a PEM text.
std::vector<X509Ptr> ParseCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (x == nullptr) break;
    out.emplace_back(x);
  }
  ERR_clear_error();
  return out;
}

// A certificate pool: empty, or the system's trusted roots first.
Result<std::shared_ptr<X509_STORE>> NewPool(bool system_roots) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), StoreFree());
  if (!store) return Error::New("cannot create a certificate pool");
  if (system_roots && X509_STORE_set_default_paths(store.get()) != 1) {
    return Errorf("cannot load the system's trusted roots: {}", OpenSSLErrorText());
  }
  ERR_clear_error();
  return store;
}

Result<std::shared_ptr<X509_STORE>> LoadCertPem(std::string_view pem, bool system_roots, bool* added_any) {
  Result<std::shared_ptr<X509_STORE>> pool = NewPool(system_roots);
  if (!pool.ok()) return pool.error();
  size_t added = 0;
  for (X509Ptr& x : ParseCertificates(pem)) {
    if (X509_STORE_add_cert(pool->get(), x.get()) == 1) ++added;
    ERR_clear_error();
  }
  *added_any = added > 0;
  return pool;
}

// The CA pool of the common settings; none when no CA is configured.
Result<std::shared_ptr<X509_STORE>> LoadCACertPool(const Config& c) {
  if (!c.ca_file.empty() && !c.ca_pem.IsZero()) {
    return Error::New("failed to load CA CertPool: provide either a CA file or the PEM-encoded string, but not both");
  }
  bool added = false;
  if (!c.ca_file.empty()) {
    Result<std::string> text = ReadNamedFile("ca_file", CleanPath(c.ca_file));
    if (!text.ok()) {
      return Errorf("failed to load CA CertPool File: {}",
                    Errorf("failed to load cert {}: {}", c.ca_file, text.error()));
    }
    Result<std::shared_ptr<X509_STORE>> pool = LoadCertPem(*text, c.include_system_ca_certs_pool, &added);
    if (!pool.ok()) return Errorf("failed to load CA CertPool File: {}", pool.error());
    if (!added) return Errorf("failed to load CA CertPool File: {}", Error::New("failed to parse cert"));
    return pool;
  }
  if (!c.ca_pem.IsZero()) {
    Result<std::shared_ptr<X509_STORE>> pool = LoadCertPem(static_cast<std::string>(c.ca_pem),
                                                           c.include_system_ca_certs_pool, &added);
    if (!pool.ok()) return Errorf("failed to load CA CertPool PEM: {}", pool.error());
    if (!added) return Errorf("failed to load CA CertPool PEM: {}", Error::New("failed to parse cert"));
    return pool;
  }
  return std::shared_ptr<X509_STORE>();
}

}  // namespace

// ---- certificates ---------------------------------------------------------------

// A certificate chain and its key, never changed once made.
struct CertifiedKey {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;  // after the leaf
  PKeyPtr key;
};

namespace {

// Asked for the pass phrase of an encrypted key: there is none, so the
// read fails instead of prompting on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Whether the PEM text holds an encrypted private key: PKCS #8
// ("ENCRYPTED PRIVATE KEY") or a traditional one ("Proc-Type: 4,ENCRYPTED").
bool HoldsEncryptedKey(std::string_view pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
}

// key_named: where the key text comes from (`key_file "/path"`, `key_pem`).
Result<std::shared_ptr<const CertifiedKey>> ParsePair(std::string_view cert_pem, std::string_view key_pem,
                                                      const std::string& key_named) {
  std::vector<X509Ptr> certs = ParseCertificates(cert_pem);
  if (certs.empty()) return Error::New("no certificate found in the certificate PEM text");
  BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    if (HoldsEncryptedKey(key_pem)) {
      return Errorf("the private key of {} is encrypted: encrypted private keys are not supported", key_named);
    }
    return Error::New("no private key found in the key PEM text");
  }
  if (X509_check_private_key(certs[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match public key");
  }
  auto ck = std::make_shared<CertifiedKey>();
  ck->leaf = std::move(certs[0]);
  for (size_t i = 1; i < certs.size(); ++i) ck->chain.push_back(std::move(certs[i]));
  ck->key = std::move(key);
  return std::shared_ptr<const CertifiedKey>(std::move(ck));
}

Result<std::shared_ptr<const CertifiedKey>> LoadCertificate(const Config& c) {
  if (CertSet(c) != KeySet(c)) return Error::New("for auth via TLS, provide both certificate and key, or neither");
  if (!CertSet(c)) return std::shared_ptr<const CertifiedKey>();
  if (!c.cert_file.empty() && !c.cert_pem.IsZero()) {
    return Error::New("for auth via TLS, provide either a certificate or the PEM-encoded string, but not both");
  }
  if (!c.key_file.empty() && !c.key_pem.IsZero()) {
    return Error::New("for auth via TLS, provide either a key or the PEM-encoded string, but not both");
  }
  std::string cert_text, key_text;
  if (!c.cert_file.empty()) {
    Result<std::string> t = ReadNamedFile("cert_file", c.cert_file);
    if (!t.ok()) return t.error();
    cert_text = std::move(*t);
  } else {
    cert_text = static_cast<std::string>(c.cert_pem);
  }
  if (!c.key_file.empty()) {
    Result<std::string> t = ReadNamedFile("key_file", c.key_file);
    if (!t.ok()) return t.error();
    key_text = std::move(*t);
  } else {
    key_text = static_cast<std::string>(c.key_pem);
  }
  if (c.tpm.enabled) {
    Error cause = c.tpm.path.empty() ? Error::New("TPM path is not set")
                                     : Errorf("failed to open TPM ({}): {}", c.tpm.path,
                                              Error::New("TPM-held keys are not supported by this build"));
    return Errorf("failed to load private key from TPM: {}", cause);
  }
  Result<std::shared_ptr<const CertifiedKey>> pair = ParsePair(
      cert_text, key_text, c.key_file.empty() ? std::string("key_pem") : "key_file " + Quote(c.key_file));
  if (!pair.ok()) return Errorf("failed to load TLS cert and key PEMs: {}", pair.error());
  return pair;
}

// The part of the settings a build failed on: what its failure names.
enum class TLSPart { Other, Roots, Certificate, ClientCAs };

// A file key and its path, or the inline key when the text stands there;
// empty when neither is set.
std::string NamedBy(std::string_view file_key, const std::string& path, std::string_view pem_key,
                    const configopaque::String& pem) {
  if (!path.empty()) return std::string(file_key) + " " + Quote(path);
  if (!pem.IsZero()) return std::string(pem_key);
  return "";
}

// The failure of a load, after the files (or inline keys) of the part it
// failed on: `cert_file "/etc/agent/tls.crt", key_file "/etc/agent/tls.key": ...`.
Error NamingFiles(const Config& c, const std::string& client_ca_file, TLSPart part, Error err,
                  const FileKeys& keys = {}) {
  std::vector<std::string> names;
  switch (part) {
    case TLSPart::Roots: names = {NamedBy(keys.ca_file, c.ca_file, "ca_pem", c.ca_pem)}; break;
    case TLSPart::Certificate:
      names = {NamedBy(keys.cert_file, c.cert_file, "cert_pem", c.cert_pem),
               NamedBy(keys.key_file, c.key_file, "key_pem", c.key_pem)};
      break;
    case TLSPart::ClientCAs: names = {"client_ca_file " + Quote(client_ca_file)}; break;
    case TLSPart::Other: break;
  }
  std::string named;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    named += (named.empty() ? "" : ", ") + n;
  }
  if (named.empty()) return err;
  return Errorf("{}: {}", named, err);
}

}  // namespace

class CertReloader {
 public:
  CertReloader(Config settings, std::function<Clock::time_point()> clock, std::function<void()> before_reload,
               std::optional<Logger> logger)
      : settings_(std::move(settings)),
        clock_(std::move(clock)),
        before_reload_(std::move(before_reload)),
        logger_(std::move(logger)) {}

  Error Init() {
    Result<std::shared_ptr<const CertifiedKey>> c = LoadCertificate(settings_);
    loads_.fetch_add(1);
    if (!c.ok()) return Errorf("failed to load TLS cert and key: {}", c.error());
    cert_ = *c;
    next_reload_ = clock_() + settings_.reload_interval;
    return {};
  }

  // The certificate to serve now, read again first when due.
  Result<std::shared_ptr<const CertifiedKey>> GetCertificate() {
    Clock::time_point now = clock_();
    {
      std::shared_lock<std::shared_mutex> l(mu_);
      if (!Due(now)) return cert_;
    }
    if (before_reload_) before_reload_();
    std::unique_lock<std::shared_mutex> l(mu_);
    // Checked again: handshakes that found the reload due together reload once.
    if (!Due(now)) return cert_;
    Result<std::shared_ptr<const CertifiedKey>> c = LoadCertificate(settings_);
    loads_.fetch_add(1);
    if (!c.ok()) {
      // A renewal caught half way (the certificate rewritten, its key not
      // yet) or a broken file: the handshake fails, the previous pair stays
      // installed and the next handshake reads the files again. Each
      // distinct failure is logged once, naming the files and why, so that
      // the failed handshakes have a cause in the log.
      Error err = NamingFiles(settings_, "", TLSPart::Certificate,
                              Errorf("failed to load TLS cert and key: {}", c.error()));
      if (err.Message() != last_failure_) {
        last_failure_ = err.Message();
        constexpr std::string_view kFailed =
            "Certificate reload failed; handshakes that need the certificate fail until the files load";
        if (logger_) {
          logger_->Error(std::string(kFailed), {ErrorField(err)});
        } else {
          PrintProcessLog(std::string(kFailed) + ": " + err.Message());
        }
      }
      return err;
    }
    cert_ = *c;
    last_failure_.clear();
    next_reload_ = now + settings_.reload_interval;
    return cert_;
  }

  uint64_t Loads() const { return loads_.load(); }

 private:
  bool Due(Clock::time_point now) const {
    return settings_.reload_interval.count() != 0 && next_reload_ < now &&
           (!settings_.cert_file.empty() || !settings_.key_file.empty());
  }

  const Config settings_;
  std::function<Clock::time_point()> clock_;
  std::function<void()> before_reload_;
  std::optional<Logger> logger_;
  std::shared_mutex mu_;
  std::shared_ptr<const CertifiedKey> cert_;
  Clock::time_point next_reload_;
  std::string last_failure_;  // of the last reload, when it failed: logged
  std::atomic<uint64_t> loads_{0};
};

namespace {

struct FileIdentity {
  bool exists = false;
  std::array<uint8_t, 32> sum{};
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity IdentifyFile(const std::string& path) {
  FileIdentity id;
  Result<std::string> text = ReadNamedFile("client_ca_file", CleanPath(path));
  if (!text.ok()) return id;
  unsigned int n = 0;
  if (EVP_Digest(text->data(), text->size(), id.sum.data(), &n, EVP_sha256(), nullptr) != 1) return FileIdentity();
  id.exists = true;
  return id;
}

// The client-CA pool from `client_ca_file`.
Result<std::shared_ptr<X509_STORE>> LoadClientCAFile(const ServerConfig& s) {
  Result<std::string> text = ReadNamedFile("client_ca_file", CleanPath(s.client_ca_file));
  if (!text.ok()) return Errorf("failed to load CA {}: {}", s.client_ca_file, text.error());
  bool added = false;
  Result<std::shared_ptr<X509_STORE>> pool = LoadCertPem(*text, s.config.include_system_ca_certs_pool, &added);
  if (!pool.ok()) return pool.error();
  if (!added) return Errorf("failed to parse CA {}", s.client_ca_file);
  return pool;
}

}  // namespace

class ClientCAReloader {
 public:
  ClientCAReloader(ServerConfig settings, std::function<Clock::time_point()> clock)
      : settings_(std::move(settings)), clock_(std::move(clock)) {}

  Error Init() {
    id_ = IdentifyFile(settings_.client_ca_file);
    Result<std::shared_ptr<X509_STORE>> pool = LoadClientCAFile(settings_);
    if (!pool.ok()) return Errorf("failed to load client CA CertPool: {}", pool.error());
    pool_ = *pool;
    last_check_ = clock_();
    return {};
  }

  // The pool to verify client certificates with now, re-read first when the
  // file's content changed (checked at most once a second). A failed re-read
  // keeps the previous pool.
  std::shared_ptr<X509_STORE> Current() {
    std::lock_guard<std::mutex> l(mu_);
    Clock::time_point now = clock_();
    if (now - last_check_ < std::chrono::seconds(1)) return pool_;
    last_check_ = now;
    FileIdentity id = IdentifyFile(settings_.client_ca_file);
    if (id == id_) return pool_;
    id_ = id;
    Result<std::shared_ptr<X509_STORE>> pool = LoadClientCAFile(settings_);
    if (pool.ok()) {
      pool_ = *pool;
      ++reloads_;
    }
    return pool_;
  }

  std::shared_ptr<X509_STORE> Initial() const { return pool_; }

 private:
  const ServerConfig settings_;
  std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  std::shared_ptr<X509_STORE> pool_;
  Clock::time_point last_check_;
  FileIdentity id_;
  uint64_t reloads_ = 0;
};

// ---- building contexts -------------------------------------------------------------

namespace {

int CertCallback(SSL* ssl, void* arg) {
  auto* reloader = static_cast<CertReloader*>(arg);
  Result<std::shared_ptr<const CertifiedKey>> c = reloader->GetCertificate();
  if (!c.ok()) {
    ERR_raise_data(ERR_LIB_SSL, SSL_R_CERT_CB_ERROR, "%s", c.error().Message().c_str());
    return 0;
  }
  if (!*c) return 1;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const X509Ptr& x : (*c)->chain) sk_X509_push(chain, x.get());
  int ok = SSL_use_cert_and_key(ssl, (*c)->leaf.get(), (*c)->key.get(), chain, 1);
  sk_X509_free(chain);
  return ok == 1 ? 1 : 0;
}

int ClientHelloCallback(SSL* ssl, int* alert, void* arg) {
  auto* reloader = static_cast<ClientCAReloader*>(arg);
  std::shared_ptr<X509_STORE> pool = reloader->Current();
  if (SSL_set1_verify_cert_store(ssl, pool.get()) != 1) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

bool IsTLS13Suite(const std::string& name) {
  return name == "TLS_AES_128_GCM_SHA256" || name == "TLS_AES_256_GCM_SHA384" || name == "TLS_CHACHA20_POLY1305_SHA256";
}

const char* OpenSSLGroupName(const std::string& curve) {
  if (curve == "P256") return "P-256";
  if (curve == "P384") return "P-384";
  if (curve == "P521") return "P-521";
  if (curve == "X25519") return "X25519";
  return nullptr;  // X25519MLKEM768: not offered by this OpenSSL
}

std::function<Clock::time_point()> ClockOf(const LoadOptions& opts) {
  if (opts.clock) return opts.clock;
  return [] { return Clock::now(); };
}

}  // namespace

struct Builder {
  static Result<std::shared_ptr<TLSContext>> Build(const Config& c, bool server,
                                                   const std::function<Clock::time_point()>& clock,
                                                   const std::function<void()>& before_reload,
                                                   const std::optional<Logger>& logger, TLSPart* failed) {
    *failed = TLSPart::Other;
    if (Error err = tlslib::LoadSsl()) return err;
    std::shared_ptr<TLSContext> t(new TLSContext());
    t->server_ = server;
    t->ctx_ = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (t->ctx_ == nullptr) return Errorf("cannot create a TLS context: {}", OpenSSLErrorText());
    SSL_CTX* ctx = t->ctx_;

    // 1. Trusted roots.
    Result<std::shared_ptr<X509_STORE>> pool = LoadCACertPool(c);
    if (!pool.ok()) {
      *failed = TLSPart::Roots;
      return pool.error();
    }
    if (*pool) {
      X509_STORE_up_ref(pool->get());
      SSL_CTX_set_cert_store(ctx, pool->get());
      t->has_roots_ = true;
    } else if (!server) {
      SSL_CTX_set_default_verify_paths(ctx);
      ERR_clear_error();
    }

    // 2. Certificate, served through the reloader on every handshake.
    if (!c.cert_file.empty() || !c.cert_pem.IsZero() || !c.key_file.empty() || !c.key_pem.IsZero()) {
      auto reloader = std::make_shared<CertReloader>(c, clock, before_reload, logger);
      if (Error err = reloader->Init()) {
        *failed = TLSPart::Certificate;
        return err;
      }
      t->cert_reloader_ = reloader;
      SSL_CTX_set_cert_cb(ctx, CertCallback, reloader.get());
    }

    // 3. Versions.
    Result<int> min = ConvertVersion(c.min_version, 0x0303);
    if (!min.ok()) return Errorf("invalid TLS min_version: {}", min.error());
    Result<int> max = ConvertVersion(c.max_version, 0);
    if (!max.ok()) return Errorf("invalid TLS max_version: {}", max.error());
    t->min_version_ = *min;
    t->max_version_ = *max;
    SSL_CTX_set_min_proto_version(ctx, *min);
    SSL_CTX_set_max_proto_version(ctx, *max);

    // 4. Cipher suites, in the configured order.
    std::vector<Error> errs;
    std::string tls13, tls12;
    for (const std::string& name : c.cipher_suites) {
      const auto& secure = SecureCipherSuites();
      const auto& insecure = InsecureCipherSuites();
      bool known = std::find(secure.begin(), secure.end(), name) != secure.end() ||
                   (c.include_insecure_cipher_suites &&
                    std::find(insecure.begin(), insecure.end(), name) != insecure.end());
      if (!known) {
        errs.push_back(Errorf("invalid TLS cipher suite: {}", Quote(name)));
        continue;
      }
      t->cipher_suites_.push_back(name);
      if (IsTLS13Suite(name)) {
        tls13 += (tls13.empty() ? "" : ":") + name;
      } else if (const char* ossl = OPENSSL_cipher_name(name.c_str());
                 ossl != nullptr && std::strcmp(ossl, "(NONE)") != 0) {
        tls12 += (tls12.empty() ? "" : ":") + std::string(ossl);
      }
    }
    if (Error err = Join(errs, "\n")) return err;
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
      return Errorf("cannot use the TLS 1.3 cipher suites {}: {}", tls13, OpenSSLErrorText());
    }
    if (!tls12.empty() && SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
      return Errorf("none of the configured TLS 1.2 cipher suites is available: {}", OpenSSLErrorText());
    }
    t->tls13_list_ = tls13;
    t->tls12_list_ = tls12;
    if (tls12.empty() && tls13.empty() && !t->cipher_suites_.empty()) {
      return Error::New("none of the configured cipher suites is available in this TLS library");
    }

    // 5. Curves.
    std::vector<std::string> curves = c.curve_preferences.empty() ? CurveNames() : c.curve_preferences;
    std::string groups;
    for (const std::string& name : curves) {
      const auto& known = CurveNames();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        std::string expected;
        for (const std::string& k : known) expected += (expected.empty() ? "" : " ") + k;
        return Errorf("invalid curve type: {}. Expected values are [{}]", name, expected);
      }
      t->curves_.push_back(name);
      if (const char* g = OpenSSLGroupName(name)) groups += (groups.empty() ? "" : ":") + std::string(g);
    }
    if (groups.empty()) return Error::New("none of the configured curves is available in this TLS library");
    if (SSL_CTX_set1_groups_list(ctx, groups.c_str()) != 1) {
      return Errorf("cannot use the curves {}: {}", groups, OpenSSLErrorText());
    }
    t->groups_list_ = groups;
    return t;
  }

  static Result<std::shared_ptr<TLSContext>> Client(const ClientConfig& c, const LoadOptions& opts, TLSPart* failed) {
    *failed = TLSPart::Other;
    if (c.insecure && c.config.ca_file.empty() && c.config.ca_pem.IsZero()) return std::shared_ptr<TLSContext>();
    Result<std::shared_ptr<TLSContext>> t = Build(c.config, false, ClockOf(opts), opts.before_reload, opts.logger,
                                                  failed);
    if (!t.ok()) return Errorf("failed to load TLS config: {}", t.error());
    (*t)->server_name_ = c.server_name;
    (*t)->insecure_skip_verify_ = c.insecure_skip_verify;
    SSL_CTX_set_verify((*t)->Ctx(), c.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    return t;
  }

  static Result<std::shared_ptr<TLSContext>> Server(const ServerConfig& s, const LoadOptions& opts, TLSPart* failed) {
    ServerConfig copy = s;
    Result<std::shared_ptr<TLSContext>> t = Build(copy.config, true, ClockOf(opts), opts.before_reload, opts.logger,
                                                  failed);
    if (!t.ok()) return Errorf("failed to load TLS config: {}", t.error());
    if (!copy.client_ca_file.empty()) {
      auto reloader = std::make_shared<ClientCAReloader>(copy, ClockOf(opts));
      if (Error err = reloader->Init()) {
        *failed = TLSPart::ClientCAs;
        return err;
      }
      (*t)->client_ca_reloader_ = reloader;
      SSL_CTX* ctx = (*t)->Ctx();
      SSL_CTX_set1_verify_cert_store(ctx, reloader->Initial().get());
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      if (copy.reload_client_ca_file) SSL_CTX_set_client_hello_cb(ctx, ClientHelloCallback, reloader.get());
    }
    return t;
  }
};

TLSContext::~TLSContext() { SSL_CTX_free(ctx_); }

uint64_t TLSContext::CertificateLoads() const { return cert_reloader_ ? cert_reloader_->Loads() : 0; }

Error TLSContext::PrepareClient(SSL* ssl, std::string_view host) const {
  std::string name = server_name_.empty() ? std::string(host) : server_name_;
  if (!name.empty() && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    return Errorf("cannot set the server name {}: {}", Quote(name), OpenSSLErrorText());
  }
  if (insecure_skip_verify_) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    return {};
  }
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (!name.empty()) {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return Errorf("cannot verify the server name {}", Quote(name));
  }
  return {};
}

void TLSContext::ApplyTo(SSL_CTX* other) const {
  if (X509_STORE* store = SSL_CTX_get_cert_store(ctx_)) SSL_CTX_set1_cert_store(other, store);
  SSL_CTX_set_min_proto_version(other, min_version_);
  SSL_CTX_set_max_proto_version(other, max_version_);
  // The lists were accepted by OpenSSL when this context was built.
  if (!tls13_list_.empty()) SSL_CTX_set_ciphersuites(other, tls13_list_.c_str());
  if (!tls12_list_.empty()) SSL_CTX_set_cipher_list(other, tls12_list_.c_str());
  if (!groups_list_.empty()) SSL_CTX_set1_groups_list(other, groups_list_.c_str());
  if (cert_reloader_) SSL_CTX_set_cert_cb(other, CertCallback, cert_reloader_.get());
  SSL_CTX_set_verify(other, SSL_CTX_get_verify_mode(ctx_), nullptr);
}

Result<std::shared_ptr<TLSContext>> ClientConfig::LoadTLSConfig(const LoadOptions& opts) const {
  TLSPart failed = TLSPart::Other;
  return Builder::Client(*this, opts, &failed);
}

Result<std::shared_ptr<TLSContext>> ServerConfig::LoadTLSConfig(const LoadOptions& opts) const {
  TLSPart failed = TLSPart::Other;
  return Builder::Server(*this, opts, &failed);
}

Error ClientConfig::CheckLoad(const FileKeys& keys) const {
  // Settings left at their defaults name nothing that could be refused:
  // no TLS library is loaded for them.
  Result<cfgmap::Value> shown = cfgmap::Encode(*this, true);
  Result<cfgmap::Value> default_shown = cfgmap::Encode(ClientConfig{}, true);
  if (shown.ok() && default_shown.ok() && *shown == *default_shown) return {};
  TLSPart failed = TLSPart::Other;
  Result<std::shared_ptr<TLSContext>> t = Builder::Client(*this, {}, &failed);
  if (t.ok()) return {};
  return NamingFiles(config, "", failed, t.error(), keys);
}

Error ServerConfig::CheckLoad() const {
  TLSPart failed = TLSPart::Other;
  Result<std::shared_ptr<TLSContext>> t = Builder::Server(*this, {}, &failed);
  if (t.ok()) return {};
  return NamingFiles(config, client_ca_file, failed, t.error());
}

}  // namespace quarnel::configtls
