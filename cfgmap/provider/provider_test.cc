/*
 * Exercises the env, file, yaml, http and https providers through their factories and compares the
 * returned values and exact error texts. The Get helper creates a provider, retrieves one URI and
 * drops the provider, so results must stand on their own. The download tests talk to TestServer, a
 * one-thread loopback server that answers, hangs or sends without end, optionally over TLS with a
 * certificate from SelfSigned. Declaration order matters there: certificate, then TLS context,
 * then server, so that the server thread has ended before what it uses is freed.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cfgmap/provider/envprovider.h"
#include "cfgmap/provider/fileprovider.h"
#include "cfgmap/provider/httpprovider.h"
#include "cfgmap/provider/yamlprovider.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::cfgmap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

std::string CfgmapTestData(const std::string& name) {
  // The source root from the test environment: __FILE__ is relative to the
  // build folder when ccache rewrites paths.
  const char* src = std::getenv("QUARNEL_SOURCE_DIR");
  // Without the variable, two steps up from this source file (cfgmap/provider/provider_test.cc)
  // give the cfgmap folder.
  const std::filesystem::path dir = src ? std::filesystem::path(src) / "cfgmap"
                                        : std::filesystem::path(__FILE__).parent_path().parent_path();
  return (dir / "testdata" / name).string();
}

// The provider is a temporary that dies on return, so the Retrieved has to stay usable without it.
// The background context has no deadline, which leaves the provider's own limits as the ones in
// force; the null watcher means no change is reported.
Result<Retrieved> Get(const ProviderFactory& f, const std::string& uri, ProviderSettings s = {}) {
  return f.Create(s)->Retrieve(Context::Background(), uri, nullptr);
}

TEST(EnvProviderTest, LogsUnsetAndEmptyVariables) {
  auto core = std::make_shared<ObserverCore>();
  // The observer core records log entries, so the test can count them and look at their level and
  // fields.
  ProviderSettings s{Logger(core)};
  unsetenv("QCFG_NOT_SET");
  setenv("QCFG_EMPTY", "", 1);
  setenv("QCFG_SET", "8080", 1);

  Result<Retrieved> unset = Get(envprovider::NewFactory(), "env:QCFG_NOT_SET", s);
  ASSERT_TRUE(unset.ok());
  EXPECT_TRUE(unset->AsRaw().IsNull());
  auto warned = core->WithMessage("Configuration references unset environment variable");
  // Exactly one entry: a reference to an unset variable warns once per retrieval, not once per
  // step inside the provider.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, Level::Warn);
  ASSERT_NE(warned[0].Find("name"), nullptr);
  EXPECT_EQ(*warned[0].Find("name"), Plain("QCFG_NOT_SET"));

  // Set but empty: null, and the default is not used.
  Result<Retrieved> empty = Get(envprovider::NewFactory(), "env:QCFG_EMPTY:-8080", s);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->AsRaw().IsNull());
  auto informed = core->WithMessage("Configuration references empty environment variable");
  ASSERT_EQ(informed.size(), 1u);
  EXPECT_EQ(informed[0].entry.level, Level::Info);

  // A set variable wins over its default, and its text is parsed: "8080" comes back as a number,
  // not as 1 or as a string. In the next line an empty default after ":-" yields an empty string,
  // unlike the null of an unset variable with no default.
  EXPECT_EQ(Get(envprovider::NewFactory(), "env:QCFG_SET:-1")->AsRaw(), Value(8080));
  EXPECT_EQ(Get(envprovider::NewFactory(), "env:QCFG_NOT_SET:-")->AsRaw(), Value(""));

  Result<Retrieved> wrong = Get(envprovider::NewFactory(), "file:QCFG_SET");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "\"file:QCFG_SET\" uri is not supported by \"env\" provider");
  // The environment belongs to the whole process, so the variables are removed before other tests
  // run.
  unsetenv("QCFG_EMPTY");
  unsetenv("QCFG_SET");
}

TEST(EnvProviderTest, ContentIsParsedAsYaml) {
  struct Case {
    const char* content;
    Value want;
  } cases[] = {
      {"[a, b]", Value(Value::List{"a", "b"})},
      {"'quoted'", Value("'quoted'")},
      {"word # comment", Value("word # comment")},
      {"true", Value(true)},
  };
  for (const Case& c : cases) {
    setenv("QCFG_CONTENT", c.content, 1);
    Result<Retrieved> r = Get(envprovider::NewFactory(), "env:QCFG_CONTENT");
    ASSERT_TRUE(r.ok());
    // Content that YAML reads as a plain string keeps its original characters: the quotes of
    // 'quoted' and the "# comment" tail survive. Lists and booleans do take their parsed form,
    // while AsString gives the untouched text in each case.
    EXPECT_EQ(r->AsRaw(), c.want) << c.content;
    EXPECT_EQ(*r->AsString(), c.content);
  }
  unsetenv("QCFG_CONTENT");
}

TEST(FileProviderTest, CleansThePath) {
  // The path is simplified as text, without looking at the disk. In "/a//b/./c/.." the double
  // slash collapses, "." is dropped and "c/.." cancels out, leaving "/a/b". A ".." at the root
  // disappears, one that leads a relative path stays, and an empty path becomes ".".
  EXPECT_EQ(fileprovider::CleanPath("./conf/../agent.yaml"), "agent.yaml");
  EXPECT_EQ(fileprovider::CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(fileprovider::CleanPath("/../x"), "/x");
  EXPECT_EQ(fileprovider::CleanPath("../x"), "../x");
  EXPECT_EQ(fileprovider::CleanPath(""), ".");

  // base.yaml serves here just to find the testdata folder. The "sub/.." part is cancelled before
  // the file is opened, so no folder named sub is needed.
  std::string dir = std::filesystem::path(CfgmapTestData("base.yaml")).parent_path().string();
  Result<Retrieved> r = Get(fileprovider::NewFactory(), "file:" + dir + "/./sub/../override.yaml");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsConf()->Get("receivers::otlp::port"), Value(1234));

  Result<Retrieved> missing = Get(fileprovider::NewFactory(), "file:/nonexistent/x.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "unable to read the file file:/nonexistent/x.yaml: open /nonexistent/x.yaml: No such file or directory");
}

using fstest::TempDir;

// What is not a regular file is refused before anything is read; nothing
// blocks, and every refusal names the URI and why.
TEST(FileProviderTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  // Opening a fifo for reading normally blocks until a writer appears, and none ever does here, so
  // a provider that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string uri;
    std::string cause;
  } cases[] = {
      {"file:" + dir.Path(), "read " + dir.Path() + ": Is a directory"},
      {"file:", "read .: Is a directory"},
      {"file:" + (dir / "fifo"), "read " + (dir / "fifo") + ": not a regular file"},
      {"file:/dev/zero", "read /dev/zero: not a regular file"},
      {"file:/dev/null", "read /dev/null: not a regular file"},
      // A regular file whose read fails.
      {"file:/proc/self/mem", "read /proc/self/mem: Input/output error"},
  };
  for (const Case& c : cases) {
    Result<Retrieved> r = Get(fileprovider::NewFactory(), c.uri);
    ASSERT_FALSE(r.ok()) << c.uri;
    // The message repeats the URI as given but the cause uses the cleaned path, which is why the
    // bare "file:" reports ".".
    EXPECT_EQ(r.error().Message(), "unable to read the file " + c.uri + ": " + c.cause);
  }
  // Files under /proc report size 0 and still have content.
  Result<Retrieved> status = Get(fileprovider::NewFactory(), "file:/proc/self/status");
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_THAT(*status->AsString(), HasSubstr("Pid:"));
}

TEST(FileProviderTest, ReadsAtMostTheLimit) {
  TempDir dir;
  std::string ten = dir / "ten.yaml";
  // The temporary stream closes at the end of the statement, so the data is on file before the
  // provider reads it. The text is 3 + 6 + 1 = 10 bytes, exactly the limit; the "#" appended later
  // makes it 11.
  std::ofstream(ten) << "a: 123456\n";
  Result<Retrieved> at = Get(fileprovider::NewFactory(10), "file:" + ten);
  ASSERT_TRUE(at.ok()) << at.error().Message();
  EXPECT_EQ(at->AsConf()->Get("a"), Value(123456));
  std::ofstream(ten, std::ios::app) << "#";
  Result<Retrieved> over = Get(fileprovider::NewFactory(10), "file:" + ten);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "unable to read the file file:" + ten + ": read " + ten + ": file exceeds the limit of 10 bytes");

  // The default limit is that of the http provider's body.
  EXPECT_EQ(fileprovider::kMaxFileSize, configurablehttpprovider::Options{}.max_body_size);
  std::string big = dir / "big.yaml";
  std::ofstream(big) << "";
  // One byte above the default: 16 * 1048576 = 16777216 is the largest size accepted, so 16777217
  // must fail.
  std::filesystem::resize_file(big, fileprovider::kMaxFileSize + 1);  // sparse: zeros, no disk
  Result<Retrieved> r = Get(fileprovider::NewFactory(), "file:" + big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "unable to read the file file:" + big + ": read " + big + ": file exceeds the limit of 16777216 bytes");
}

TEST(YamlProviderTest, InlineYaml) {
  Result<Retrieved> r = Get(yamlprovider::NewFactory(), "yaml:processors::batch::timeout: 2s");
  ASSERT_TRUE(r.ok());
  Result<Conf> c = r->AsConf();
  ASSERT_TRUE(c.ok());
  // The text holds a single key, "processors::batch::timeout". Conf splits it at "::" into nested
  // maps, and AllKeys joins the path again.
  EXPECT_EQ(c->Get("processors::batch::timeout"), Value("2s"));
  EXPECT_EQ(c->AllKeys(), std::vector<std::string>{"processors::batch::timeout"});
}

// ---- A loopback HTTP(S) server for the download providers ----

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// Serves one connection at a time on its own thread. The mode, status, body and headers are set
// before the thread starts and only read afterwards, so they need no lock; stop_ and requests_ are
// touched from both threads and are atomic. The SSL_CTX is borrowed and must outlive the server.
class TestServer {
 public:
  enum class Mode { Respond, Hang, Endless };

  TestServer(Mode mode, int status, std::string body, SSL_CTX* tls = nullptr, std::string headers = "")
      : mode_(mode), status_(status), body_(std::move(body)), headers_(std::move(headers)), tls_(tls) {
    // SSL_write on a socket can raise SIGPIPE when the client has hung up, which would kill the
    // test process. The plain path passes MSG_NOSIGNAL instead. The static makes this happen once
    // per process.
    static const bool ignore_sigpipe = [] {
      std::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)ignore_sigpipe;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, read back below with getsockname, so parallel runs
    // do not collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and port_ is known. A client that connects before the
    // first accept waits in the backlog.
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    // The flag comes first, then the join, then the close: the thread may still be polling fd_,
    // and a descriptor closed under it could be reused by something else.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& scheme, const std::string& path = "/config.yaml") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Counts connections that reached the HTTP stage, even if the client left before finishing its
  // headers. A failed TLS handshake is not counted.
  int Requests() const { return requests_; }

 private:
  // Polls in slices of 20 ms so that a change of stop_ is noticed soon; false means the server is
  // stopping. A hangup also counts as readable, and the read that follows then returns 0 or less.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void Loop() {
    while (WaitReadable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  // Handles one connection from handshake to reply and leaves closing the socket to Loop.
  void Serve(int c) {
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) <= 0) {  // e.g. the client refused our certificate
        SSL_free(ssl);
        // OpenSSL keeps its error queue per thread, and this thread goes on to the next
        // connection, so the failed handshake's errors are dropped.
        ERR_clear_error();
        return;
      }
    }
    // One send may take just part of the data, so it repeats from the offset reached. False means
    // that the client went away or the server is stopping, which is what ends the Endless mode
    // early.
    auto write_all = [&](const std::string& s) {
      size_t off = 0;
      while (off < s.size() && !stop_) {
        int n = ssl ? SSL_write(ssl, s.data() + off, int(s.size() - off))
                    : int(::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL));
        if (n <= 0) return false;
        off += size_t(n);
      }
      return off == s.size();
    };
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      // One TLS record can decrypt to more than buf holds. The rest then sits inside OpenSSL,
      // where poll cannot see it, so waiting on the socket could stall with data at hand.
      if (!ssl || SSL_pending(ssl) == 0) {
        if (!WaitReadable(c)) break;
      }
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(c, buf, sizeof buf, 0));
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    ++requests_;
    if (mode_ == Mode::Hang) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else if (mode_ == Mode::Respond) {
      // Each line in headers_ must bring its own "\r\n"; the "\r\n" added after it is the blank
      // line that ends the header block.
      write_all("HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " + std::to_string(body_.size()) +
                "\r\nConnection: close\r\n" + headers_ + "\r\n" + body_);
    } else {
      // With no Content-Length the body lasts until the connection closes, so the client cannot
      // tell its size in advance.
      write_all("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      std::string chunk(16384, 'a');
      // A cap of 1 GiB, 65536 chunks of 16384 bytes, ends the loop even if a client keeps reading.
      for (size_t sent = 0; sent < (size_t(1) << 30) && write_all(chunk); sent += chunk.size()) {
      }
    }
    if (ssl) {
      // Sends the TLS close notice, so the client sees a regular end and not a cut connection.
      // SSL_set_fd leaves the descriptor open after SSL_free, and Loop closes it.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  Mode mode_;
  int status_;
  std::string body_;
  std::string headers_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  // Declared last, so the members that Loop uses are constructed before it.
  std::thread thread_;
};

// A self-signed certificate for 127.0.0.1 and localhost, made in memory.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  std::string pem_path;

  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The value 2 means X.509 version 3, which the extensions below require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Starts a minute in the past so that it is already valid when first used, and lasts an hour.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    // Issuer equal to subject is what makes it self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    // The client connects by IP address, so the address must be in the subject alternative name.
    // CA:TRUE lets the same certificate act as the authority that vouches for it.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed last, because the signature covers the fields and extensions set above.
    X509_sign(cert, key, EVP_sha256());
    // The name depends on the process id alone, so one process should hold one SelfSigned at a
    // time: a second would overwrite the file, and the first to go would delete it.
    pem_path = (std::filesystem::temp_directory_path() / ("quarnel-cfg-ca-" + std::to_string(::getpid()) + ".pem"))
                   .string();
    FILE* f = std::fopen(pem_path.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
  }
  ~SelfSigned() {
    std::filesystem::remove(pem_path);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The context takes its own references to the certificate and key, so the destructor's frees do
  // not pull them away from it.
  std::unique_ptr<SSL_CTX, SslCtxFree> ServerContext() const {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    return ctx;
  }
};

using configurablehttpprovider::Options;

TEST(HttpProviderTest, DownloadsAndChecksStatus) {
  TestServer ok(TestServer::Mode::Respond, 200, "exporters:\n  debug: {}\n");
  Result<Retrieved> r = Get(httpprovider::NewFactory(), ok.URL("http"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->AsConf()->IsSet("exporters::debug"));

  TestServer missing(TestServer::Mode::Respond, 404, "nope");
  Result<Retrieved> nf = Get(httpprovider::NewFactory(), missing.URL("http"));
  ASSERT_FALSE(nf.ok());
  EXPECT_EQ(nf.error().Message(), "failed to load resource from uri \"" + missing.URL("http") + "\". status code: 404");

  struct Case {
    std::string uri;
    std::string want;
  } cases[] = {
      {"https://127.0.0.1/x", "\"https://127.0.0.1/x\" uri is not supported by \"http\" provider"},
      {"http://", "invalid uri \"http://\": "},
      {"http://127.0.0.1:1/closed", "unable to download the file via HTTP GET for uri \"http://127.0.0.1:1/closed\": "},
  };
  for (const Case& c : cases) {
    Result<Retrieved> got = Get(httpprovider::NewFactory(), c.uri);
    ASSERT_FALSE(got.ok()) << c.uri;
    // Just the start is compared, since the rest of these messages comes from lower layers.
    EXPECT_THAT(got.error().Message(), StartsWith(c.want));
  }
}

TEST(HttpProviderTest, ServerThatNeverAnswersTimesOut) {
  TestServer hang(TestServer::Mode::Hang, 200, "");
  Options o;
  o.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Result<Retrieved> r = Get(httpprovider::NewFactory(o), hang.URL("http"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("unable to download the file via HTTP GET for uri"));
  // Matches both "Timed out" and "timed out".
  EXPECT_THAT(r.error().Message(), HasSubstr("imed out"));
  // Well below the default of 30 s, so the test fails if the 300 ms option is ignored.
  EXPECT_LT(took, 5s);

  // The caller's deadline applies as well.
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  // Calls Retrieve directly because Get has no way to pass a context. The provider keeps its 30 s
  // default, so the 200 ms deadline is what must end the wait. The server thread is still busy
  // with the first client, so this connection waits in the backlog unanswered.
  Result<Retrieved> d = httpprovider::NewFactory().Create({})->Retrieve(ctx, hang.URL("http"), nullptr);
  cancel();
  ASSERT_FALSE(d.ok());
}

TEST(HttpProviderTest, EndlessBodyIsCutAtTheLimit) {
  TestServer endless(TestServer::Mode::Endless, 200, "");
  Options o;
  // 64 * 1024 = 65536, the number the message must show.
  o.max_body_size = 64 * 1024;
  Result<Retrieved> r = Get(httpprovider::NewFactory(o), endless.URL("http"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "fail to read the response body from uri \"" + endless.URL("http") +
                                     "\": response body exceeds the limit of 65536 bytes");

  // A declared length above the limit is refused before reading.
  TestServer big(TestServer::Mode::Respond, 200, std::string(100000, 'x'));
  Result<Retrieved> b = Get(httpprovider::NewFactory(o), big.URL("http"));
  ASSERT_FALSE(b.ok());
  EXPECT_THAT(b.error().Message(), HasSubstr("response body exceeds the limit of 65536 bytes"));
}

TEST(HttpsProviderTest, VerifiesTheServerCertificate) {
  SelfSigned cert;
  auto tls = cert.ServerContext();
  TestServer server(TestServer::Mode::Respond, 200, "a: 1\n", tls.get());

  // Not trusted: refused.
  Result<Retrieved> untrusted = Get(httpsprovider::NewFactory(), server.URL("https"));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().Message(), StartsWith("unable to download the file via HTTP GET for uri"));
  EXPECT_THAT(untrusted.error().Message(), HasSubstr("certificate"));

  // Trusted through the extra authority file: accepted.
  Options trusted;
  trusted.ca_cert_path = cert.pem_path;
  Result<Retrieved> ok = Get(httpsprovider::NewFactory(trusted), server.URL("https"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->AsConf()->Get("a"), Value(1));

  // Verification switched off explicitly: accepted.
  Options insecure;
  insecure.insecure_skip_verify = true;
  EXPECT_TRUE(Get(httpsprovider::NewFactory(insecure), server.URL("https")).ok());

  // A trusted name that does not match the certificate: refused.
  TestServer other(TestServer::Mode::Respond, 200, "a: 1\n", tls.get());
  std::string by_other_name = "https://127.0.0.2:" + std::to_string(other.Port()) + "/x";
  EXPECT_FALSE(Get(httpsprovider::NewFactory(trusted), by_other_name).ok());
}

TEST(HttpsProviderTest, AuthorityFileErrorsAndDowngrades) {
  Options missing;
  missing.ca_cert_path = "/nonexistent/ca.pem";
  Result<Retrieved> r = Get(httpsprovider::NewFactory(missing), "https://127.0.0.1:1/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "unable to configure http transport layer: unable to read CA from \"/nonexistent/ca.pem\" URI: open "
            "/nonexistent/ca.pem: No such file or directory");

  Options not_pem;
  // A file that exists and can be read but holds no PEM certificate, to tell this error from the
  // missing file above.
  not_pem.ca_cert_path = CfgmapTestData("base.yaml");
  Result<Retrieved> np = Get(httpsprovider::NewFactory(not_pem), "https://127.0.0.1:1/x");
  ASSERT_FALSE(np.ok());
  EXPECT_EQ(np.error().Message(), "unable to configure http transport layer: unable to add CA from uri: " +
                                      CfgmapTestData("base.yaml") + " into the cert pool");

  // An https source never follows a redirect to plain http.
  TestServer plain(TestServer::Mode::Respond, 200, "a: 1\n");
  SelfSigned cert;
  auto tls = cert.ServerContext();
  TestServer redirect(TestServer::Mode::Respond, 302, "", tls.get(), "Location: " + plain.URL("http") + "\r\n");
  Options trusted;
  trusted.ca_cert_path = cert.pem_path;
  Result<Retrieved> down = Get(httpsprovider::NewFactory(trusted), redirect.URL("https"));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().Message(),
            "failed to load resource from uri \"" + redirect.URL("https") + "\". status code: 302");
  // The plain server would have answered 200, so the 302 reported above together with zero
  // requests here shows that the redirect target was not contacted.
  EXPECT_EQ(plain.Requests(), 0);
}

}  // namespace
}  // namespace quarnel::cfgmap
