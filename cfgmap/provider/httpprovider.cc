/*
 * Downloads configuration over HTTP or HTTPS with libcurl and hands the body on as YAML. Each
 * Retrieve stands alone: it checks the URI, builds a Client with the TLS settings, runs one
 * blocking transfer and sorts the outcome into errors. During the transfer libcurl calls back into
 * OnWrite, OnProgress and OnSslContext, which reach the state of that call through Transfer and
 * Client pointers. One class serves both schemes, and the two factories at the end differ only in
 * the SchemeType they pass.
 */
#include "cfgmap/provider/httpprovider.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "cfgmap/provider/fileprovider.h"
#include "internal/nethttp/curl_global.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::cfgmap::configurablehttpprovider {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Client {
  bool https = false;
  bool insecure_skip_verify = false;
  std::vector<X509Ptr> extra_cas;
};

// ctx is borrowed from Retrieve, and too_large tells a write refused for size from other write
// errors.
struct Transfer {
  std::string body;
  size_t limit = 0;
  bool too_large = false;
  const Context* ctx = nullptr;
};

// A body of exactly limit bytes is accepted. The test comes before the append, so body never grows
// past limit.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->body.size() + len > t->limit) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, len);
  return len;
}

// A nonzero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context stops a download under way.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Done() ? 1 : 0;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  auto* client = static_cast<Client*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  // The store takes its own reference to each certificate, so the X509Ptr still has to free its
  // own. These add to the authorities libcurl has already loaded.
  for (const auto& cert : client->extra_cas) X509_STORE_add_cert(store, cert.get());
  return CURLE_OK;
}

class HttpProvider final : public Provider {
 public:
  // libcurl is set up by the first retrieval, not here: the program makes
  // every provider at start, and most never fetch anything.
  HttpProvider(SchemeType scheme, Options opts) : scheme_(scheme), opts_(std::move(opts)) {}

  std::string Scheme() const override { return scheme_ == SchemeType::HTTPS ? "https" : "http"; }
  Error Shutdown(const Context&) override { return {}; }

  Result<Retrieved> Retrieve(const Context& ctx, std::string_view uri_view, const WatcherFunc&) override {
    std::string scheme = Scheme();
    if (Error err = CheckURIScheme(uri_view, scheme)) return err;
    // Before any other libcurl call.
    if (Error err = nethttp::CurlGlobalInit()) return Errorf("unable to configure http transport layer: {}", err);
    std::string uri(uri_view);

    // An absolute URI with a host.
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, uri.c_str(), 0);
    char* host = nullptr;
    // The host is fetched only to learn whether there is one; uc keeps the first failure, and
    // curl_free accepts null.
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_free(host);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) return Errorf("invalid uri {}: {}", Quote(uri), Error::New(curl_url_strerror(uc)));

    // Built anew each time, so a CA file changed on disk is read again at the next retrieval.
    Result<Client> client = CreateClient();
    if (!client.ok()) return Errorf("unable to configure http transport layer: {}", client.error());

    CURL* h = curl_easy_init();
    if (h == nullptr) {
      return Errorf("unable to download the file via HTTP GET for uri {}: {} ", Quote(uri),
                    Error::New("cannot create an HTTP client"));
    }
    std::unique_ptr<CURL, void (*)(CURL*)> guard(h, curl_easy_cleanup);
    Transfer t;
    t.limit = opts_.max_body_size;
    t.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {0};

    long timeout_ms = static_cast<long>(opts_.timeout.count());
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
      // 0 would mean no timeout to libcurl, so a deadline already passed becomes 1 ms.
      if (left < 1) left = 1;
      // The shorter one wins: 30000 from the options and 5000 left give 5000. With no positive
      // timeout in the options the deadline alone counts.
      if (timeout_ms <= 0 || left < timeout_ms) timeout_ms = static_cast<long>(left);
    }
    // An https URI may not be redirected to plain http; the other way is allowed.
    const char* protocols = scheme_ == SchemeType::HTTPS ? "https" : "http,https";
    curl_easy_setopt(h, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A name still being looked up when the transfer ends is left to finish
    // on the resolver's thread instead of being waited for.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    // Stops early when the announced length is over the limit; OnWrite covers bodies that come
    // without one.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opts_.max_body_size));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Without this libcurl never calls OnProgress.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // The http provider keeps libcurl's defaults here, even when it is redirected to https.
    if (client->https) {
      long verify = client->insecure_skip_verify ? 0L : 1L;
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
      // 2 asks for the certificate to match the host name, 0 turns that check off.
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify * 2);
      if (!client->extra_cas.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*client);
      }
    }

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    auto cause = [&]() -> Error {
      // Tested first, since a write refused by OnWrite reaches rc only as a general write error.
      if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return Errorf("response body exceeds the limit of {} bytes", opts_.max_body_size);
      }
      if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
      return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    };
    // No response arrived at all, for example because the name lookup or the connection failed.
    if (status == 0) {
      return Errorf("unable to download the file via HTTP GET for uri {}: {} ", Quote(uri), cause());
    }
    // Comes before the rc test, so a 404 whose body breaks off is reported by its status. Other
    // 2xx codes are refused too.
    if (status != 200) return Errorf("failed to load resource from uri {}. status code: {}", Quote(uri), status);
    if (rc != CURLE_OK) return Errorf("fail to read the response body from uri {}: {}", Quote(uri), cause());
    return NewRetrievedFromYAML(t.body);
  }

 private:
  Result<Client> CreateClient() const {
    Client c;
    if (scheme_ == SchemeType::HTTP) return c;
    c.https = true;
    // Comes first because the PEM reading below already needs OpenSSL.
    if (Error err = tlslib::LoadSsl()) return err;
    c.insecure_skip_verify = opts_.insecure_skip_verify;
    if (!opts_.ca_cert_path.empty()) {
      std::string path = fileprovider::CleanPath(opts_.ca_cert_path);
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        return Errorf("unable to read CA from {} URI: {}", Quote(opts_.ca_cert_path),
                      Errorf("open {}: {}", path, std::strerror(errno)));
      }
      std::ostringstream ss;
      ss << in.rdbuf();
      std::string pem = ss.str();
      // The BIO reads pem in place, so pem must outlive it. The loop takes one certificate per
      // turn and ends at the first failed read, so a file with two gives two entries.
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) c.extra_cas.emplace_back(x);
      BIO_free(bio);
      if (c.extra_cas.empty()) return Errorf("unable to add CA from uri: {} into the cert pool", opts_.ca_cert_path);
    }
    return c;
  }

  SchemeType scheme_;
  Options opts_;
};

}  // namespace

std::unique_ptr<Provider> New(SchemeType scheme, const ProviderSettings&, Options opts) {
  return std::make_unique<HttpProvider>(scheme, std::move(opts));
}

}  // namespace quarnel::cfgmap::configurablehttpprovider

namespace quarnel::cfgmap::httpprovider {
ProviderFactory NewFactory(configurablehttpprovider::Options opts) {
  // opts is captured by copy, so the factory can outlive this call and make several providers.
  return NewProviderFactory([opts](const ProviderSettings& s) {
    return configurablehttpprovider::New(configurablehttpprovider::SchemeType::HTTP, s, opts);
  });
}
}  // namespace quarnel::cfgmap::httpprovider

namespace quarnel::cfgmap::httpsprovider {
ProviderFactory NewFactory(configurablehttpprovider::Options opts) {
  return NewProviderFactory([opts](const ProviderSettings& s) {
    return configurablehttpprovider::New(configurablehttpprovider::SchemeType::HTTPS, s, opts);
  });
}
}  // namespace quarnel::cfgmap::httpsprovider
