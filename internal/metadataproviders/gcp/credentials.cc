/*
 * Supplies access tokens for the Compute Engine API from one of two sources behind a common cache.
 * The caching base returns the kept token while it is fresh and otherwise calls the subclass's
 * fetch, which either asks the metadata server or reads a key file, signs an assertion and posts
 * it to the key's token endpoint. Both end in the same decoder of the token answer. The choice
 * between them is made once, from the environment, when the default source is created.
 */
#include "internal/metadataproviders/gcp/credentials.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <simdjson.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "config/confighttp/client.h"
#include "internal/base/io.h"
#include "internal/base/loopback.h"
#include "internal/base/named_file.h"
#include "internal/base/plain.h"
#include "internal/base/query_escape.h"
#include "internal/metadataproviders/gcp/metadata.h"
#include "internal/metadataproviders/metadatahttp/get.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::metadataproviders::gcp {

namespace {

namespace sj = simdjson;

constexpr std::string_view kCredentialsVariable = "GOOGLE_APPLICATION_CREDENTIALS";
constexpr std::string_view kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
constexpr int64_t kAssertionLifetime = 3600;
// A token is renewed this long before it expires.
constexpr std::chrono::seconds kExpiryMargin{60};

// Turns standard base64 into the alphabet JWTs use and drops the padding: the bytes FB FF encode
// as "+/8=" and become "-_8".
std::string Base64Url(std::string_view bytes) {
  std::string s = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Values from the key file pass through the JSON writer instead of being put between quotes by
// hand, so a quote or backslash in them cannot break the assertion's JSON.
std::string JsonText(std::string_view s) { return ToJson(Plain(std::string(s))); }

// HTTPS anywhere; plain HTTP only to this host.
bool IsSafeTokenURI(std::string_view uri) {
  if (!metadatahttp::IsHeaderSafe(uri) || uri.find(' ') != std::string_view::npos) return false;
  if (uri.starts_with("https://")) return uri.size() > 8;
  if (!uri.starts_with("http://")) return false;
  std::string_view rest = uri.substr(7);
  // The authority ends at the first slash, question mark or hash: "localhost:8080/token" leaves
  // "localhost:8080", and the port is cut off below.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.find('@') != std::string_view::npos) return false;
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    // An IPv6 literal holds colons itself, so its end is the bracket, after which only a port may
    // follow. "[::1]:8080" becomes "[::1]", brackets kept.
    if (end == std::string_view::npos || (end + 1 < host.size() && host[end + 1] != ':')) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return IsLoopbackHost(host);
}

// An absent optional member gives "", but a member that is present must be a string even when
// optional. Errors name the member and leave out its value, since it may be the private key. The
// result is a copy, so it outlives the parser.
Result<std::string> Field(sj::dom::object& obj, std::string_view key, bool required) {
  sj::dom::element e;
  if (obj[key].get(e) != sj::SUCCESS) {
    if (required) return Error::New("credentials: key file without " + std::string(key));
    return std::string();
  }
  std::string_view s;
  if (e.get_string().get(s) != sj::SUCCESS) return Error::New("credentials: " + std::string(key) + " is not a string");
  if (required && s.empty()) return Error::New("credentials: key file with an empty " + std::string(key));
  return std::string(s);
}

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Signs data with RSA and SHA-256 and returns the raw signature bytes, not yet encoded.
Result<std::string> SignRS256(std::string_view pem, std::string_view data) {
  // Comes before the OpenSSL calls below, which depend on the library being loaded.
  if (Error err = tlslib::LoadCrypto()) return Errorf("credentials: {}", err);
  // The BIO reads pem in place without copying it. The parsed key does not refer to it, so the BIO
  // is freed right after parsing, on success and failure alike.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("credentials: out of memory");
  std::unique_ptr<EVP_PKEY, EvpKeyDeleter> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // OpenSSL keeps errors in a per-thread queue; entries left behind could be taken for the failure
  // of a later, unrelated call on this thread.
  ERR_clear_error();
  if (key == nullptr) return Error::New("credentials: private_key is not a PEM private key");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Error::New("credentials: private_key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
  size_t size = 0;
  // The call with a null buffer only reports the largest possible signature size, 256 bytes for a
  // 2048-bit key. The second call signs and sets size to the length written, to which the string
  // is then cut.
  if (md == nullptr || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Error::New("credentials: cannot sign the assertion");
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    ERR_clear_error();
    return Error::New("credentials: cannot sign the assertion");
  }
  sig.resize(size);
  return sig;
}

// Calling an empty std::function throws, so the default clock is put in place once, at
// construction.
WallClock OrSystemClock(WallClock now) {
  if (now) return now;
  return [] { return std::chrono::system_clock::now(); };
}

// A token kept until shortly before it expires; fetched without the lock,
// so a slow fetch holds up no other caller beyond its own deadline.
class CachingSource : public TokenSource {
 public:
  explicit CachingSource(WallClock now) : now_(OrSystemClock(std::move(now))) {}

  // Callers that find no fresh token at the same time each fetch their own, and the last to finish
  // decides which is kept. A failed fetch leaves the cache as it was, so the next call tries
  // again.
  Result<std::string> Token(const Context& ctx) final {
    {
      std::lock_guard lock(mu_);
      // With a lifetime of 3600 seconds a token is reused for the first 3540 and then renewed.
      if (!token_.empty() && now_() + kExpiryMargin < expiry_) return token_;
    }
    // The lifetime is counted from before the request, so time spent fetching makes the kept
    // expiry too early rather than too late.
    const auto start = now_();
    Result<AccessToken> got = Fetch(ctx);
    if (!got.ok()) return got.error();
    std::lock_guard lock(mu_);
    token_ = got->access_token;
    expiry_ = start + std::chrono::seconds(got->expires_in);
    return std::move(got->access_token);
  }

 protected:
  virtual Result<AccessToken> Fetch(const Context& ctx) = 0;
  const WallClock now_;

 private:
  std::mutex mu_;
  std::string token_;
  std::chrono::system_clock::time_point expiry_;
};

class MetadataSource final : public CachingSource {
 public:
  MetadataSource(std::shared_ptr<MetadataClient> metadata, WallClock now)
      : CachingSource(std::move(now)), metadata_(std::move(metadata)) {}

 private:
  Result<AccessToken> Fetch(const Context& ctx) override {
    Result<std::string> answer = metadata_->Get(ctx, "instance/service-accounts/default/token");
    if (!answer.ok()) return answer.error();
    return DecodeTokenAnswer(*answer);
  }

  std::shared_ptr<MetadataClient> metadata_;
};

Result<std::string> ReadKeyFile(const std::string& path) {
  Result<std::string> text = ReadNamedFile("key file", path, metadatahttp::kMaxBody);
  if (!text.ok()) return Errorf("credentials: {}", text.error());
  return text;
}

class KeyFileSource final : public CachingSource {
 public:
  KeyFileSource(std::string path, std::shared_ptr<confighttp::Client> client, WallClock now)
      : CachingSource(std::move(now)), path_(std::move(path)), client_(std::move(client)) {}

 private:
  Result<AccessToken> Fetch(const Context& ctx) override {
    // The file is read again for each exchange, so a replaced key takes effect at the next renewal
    // without a restart.
    Result<std::string> text = ReadKeyFile(path_);
    if (!text.ok()) return text.error();
    Result<ServiceAccountKey> key = DecodeCredentialsFile(*text);
    if (!key.ok()) return key.error();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
    Result<std::string> assertion = SignAssertion(*key, kComputeReadOnlyScope, now);
    if (!assertion.ok()) return assertion.error();
    // Both values are escaped because the body is form-encoded and the grant type contains colons.
    const std::string form = "grant_type=" + QueryEscape(kJwtBearerGrant) + "&assertion=" + QueryEscape(*assertion);
    nethttp::Request req{.ctx = ctx, .method = "POST", .url = key->token_uri};
    req.header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(form.begin(), form.end()));
    req.content_length = static_cast<int64_t>(form.size());
    Result<metadatahttp::Reply> r = metadatahttp::Do(*client_, req);
    if (!r.ok()) return Errorf("credentials: token exchange: {}", r.error());
    // Only the status is reported, not the body the endpoint sent.
    if (r->status != 200) {
      return Error::New("credentials: token endpoint answered status " + metadatahttp::StatusText(r->status));
    }
    Result<AccessToken> token = DecodeTokenAnswer(r->body);
    if (!token.ok()) return Errorf("credentials: token answer: {}", token.error());
    return token;
  }

  std::string path_;
  std::shared_ptr<confighttp::Client> client_;
};

}  // namespace

// The type is checked before the other members, so a file of another kind is refused for its type
// and not for a missing key.
Result<ServiceAccountKey> DecodeCredentialsFile(std::string_view json) {
  sj::dom::parser parser;
  sj::dom::element root;
  sj::dom::object obj;
  if (parser.parse(json.data(), json.size()).get(root) != sj::SUCCESS || root.get_object().get(obj) != sj::SUCCESS) {
    return Error::New("credentials: key file is not a JSON object");
  }
  Result<std::string> type = Field(obj, "type", true);
  if (!type.ok()) return type.error();
  if (*type == "external_account") {
    sj::dom::element executable;
    // A missing member at either level makes the lookup fail, so other external accounts fall
    // through to the general refusal below.
    if (obj["credential_source"]["executable"].get(executable) == sj::SUCCESS) {
      return Error::New(
          "credentials: external_account credentials sourced from an executable are refused: "
          "the agent runs no credential program");
    }
  }
  if (*type != "service_account") return Error::New("credentials: unsupported credentials type " + Quote(*type));
  ServiceAccountKey key;
  // The key ID is the one optional member; without it the assertion's header has no "kid".
  for (auto [name, out, required] :
       {std::tuple{"client_email", &key.client_email, true}, std::tuple{"private_key", &key.private_key, true},
        std::tuple{"private_key_id", &key.private_key_id, false}, std::tuple{"token_uri", &key.token_uri, true}}) {
    Result<std::string> v = Field(obj, name, required);
    if (!v.ok()) return v.error();
    *out = std::move(*v);
  }
  // The signed assertion is sent to this address, so it is checked before a key is returned.
  if (!IsSafeTokenURI(key.token_uri)) {
    return Error::New("credentials: token_uri " + Quote(key.token_uri) +
                      " is neither HTTPS nor HTTP to a loopback address");
  }
  return key;
}

// The signature covers the encoded header and claims joined by a dot, exactly as sent, so neither
// may be rebuilt after signing. The audience is the token endpoint itself. Issued at 1700000000,
// the assertion expires at 1700003600.
Result<std::string> SignAssertion(const ServiceAccountKey& key, std::string_view scope, int64_t now_unix) {
  std::string header = R"({"alg":"RS256","typ":"JWT")";
  if (!key.private_key_id.empty()) header += R"(,"kid":)" + JsonText(key.private_key_id);
  header += "}";
  const std::string claims = R"({"iss":)" + JsonText(key.client_email) + R"(,"scope":)" + JsonText(scope) +
                             R"(,"aud":)" + JsonText(key.token_uri) + R"(,"iat":)" + std::to_string(now_unix) +
                             R"(,"exp":)" + std::to_string(now_unix + kAssertionLifetime) + "}";
  std::string input = Base64Url(header) + "." + Base64Url(claims);
  Result<std::string> sig = SignRS256(key.private_key, input);
  if (!sig.ok()) return sig.error();
  return input + "." + Base64Url(*sig);
}

std::shared_ptr<TokenSource> NewMetadataTokenSource(std::shared_ptr<MetadataClient> metadata, WallClock now) {
  return std::make_shared<MetadataSource>(std::move(metadata), std::move(now));
}

std::shared_ptr<TokenSource> NewKeyFileTokenSource(std::string path, std::shared_ptr<confighttp::Client> client,
                                                   WallClock now) {
  return std::make_shared<KeyFileSource>(std::move(path), std::move(client), std::move(now));
}

std::shared_ptr<TokenSource> NewDefaultTokenSource(const CredentialsEnv& env, std::shared_ptr<MetadataClient> metadata,
                                                   std::shared_ptr<confighttp::Client> client, WallClock now) {
  // The variable's name views a string literal, so data() is null-terminated as the lookup
  // requires. An empty lookup function counts as an unset variable.
  std::optional<std::string> path = env ? env(kCredentialsVariable.data()) : std::nullopt;
  if (path && !path->empty()) return NewKeyFileTokenSource(std::move(*path), std::move(client), std::move(now));
  return NewMetadataTokenSource(std::move(metadata), std::move(now));
}

}  // namespace quarnel::metadataproviders::gcp
