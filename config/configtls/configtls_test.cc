/*
 * Checks the TLS settings from validation through to live connections. Certs has the openssl
 * command make two CAs and the leaves they sign in a temporary directory, and Shared makes that
 * set once for the process. The helpers turn file names into settings or client contexts, and
 * Handshake joins a server and a client context in memory and reports what was negotiated. The
 * reload tests replace files under fresh names between handshakes and move a hand-driven clock, so
 * due times don't depend on real time. They count certificate reads and log entries to tell a
 * reload from a cached pair.
 */
#include "config/configtls/configtls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cfgmap/yaml.h"
#include "internal/base/testing/tempdir.h"

namespace quarnel::configtls {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Certificates made with the openssl command in a fresh directory.
class Certs {
 public:
  // Only joins the name to the directory; the file need not exist, so tests can name files they
  // write later.
  std::string Path(const std::string& name) const { return dir_ / name; }

  // A self-signed CA: <name>.crt, <name>.key.
  void CA(const std::string& name) {
    // The -nodes option leaves the key unencrypted, which matters because the loaders refuse
    // encrypted keys. The /CN is the name itself, so a certificate can be recognised by its common
    // name.
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Path(name + ".key") +
        " -out " + Path(name + ".crt") + " -subj /CN=" + name + " -days 2");
  }
  // A leaf signed by ca for localhost: <name>.crt, <name>.key.
  void Leaf(const std::string& name, const std::string& ca) {
    // The host check of a client needs the subject alternative name, and the two key usages let
    // one kind of leaf act as server or as client. They go through a file because the x509 command
    // below takes extensions from -extfile.
    std::string ext = Path(name + ".ext");
    std::ofstream(ext) << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth,clientAuth\n";
    // First step: a new key and a signing request whose CN is the leaf's name. Handshake reads
    // that CN back to tell which certificate was served.
    Run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + Path(name + ".key") +
        " -out " + Path(name + ".csr") + " -subj /CN=" + name);
    // Second step: the CA signs the request, so CA(ca) must have run first to leave its .crt and
    // .key. The -CAcreateserial option makes the CA's serial number file if there is none yet.
    Run("openssl x509 -req -in " + Path(name + ".csr") + " -CA " + Path(ca + ".crt") + " -CAkey " + Path(ca + ".key") +
        " -CAcreateserial -out " + Path(name + ".crt") + " -days 2 -extfile " + ext);
  }
  // The key `name` encrypted with a pass phrase, as PKCS #8 in <p8> and in
  // the traditional form in <traditional>.
  void Encrypt(const std::string& name, const std::string& p8, const std::string& traditional) {
    // Gives a PEM block of type ENCRYPTED PRIVATE KEY, where the encryption shows in the label
    // itself.
    Run("openssl pkcs8 -topk8 -in " + Path(name) + " -out " + Path(p8) + " -passout pass:secret");
    // Gives the older EC form, whose label stays EC PRIVATE KEY and whose encryption shows only in
    // the headers inside the block. A loader has to recognise both forms.
    Run("openssl ec -in " + Path(name) + " -aes256 -out " + Path(traditional) + " -passout pass:secret");
  }
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string, not an
  // error.
  std::string Read(const std::string& name) const {
    std::ifstream f(Path(name));
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Replaces a file in one step: the text goes to <name>.tmp, which is then renamed over the
  // target. A handshake that reloads meanwhile finds the old content or the new, not a part of it.
  void Write(const std::string& name, const std::string& text) const {
    std::string tmp = Path(name + ".tmp");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename below.
    std::ofstream(tmp) << text;
    fs::rename(tmp, Path(name));
  }

 private:
  // Returns void because ASSERT_EQ needs that. The assertion leaves Run alone, so a caller goes on
  // to its next command with the failure recorded. Command output is dropped; the failure message
  // shows the command line.
  static void Run(const std::string& cmd) {
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cmd;
  }
  fstest::TempDir dir_{"tlscerts"};
};

// One set of certificates for the whole suite: two CAs, servers and clients.
Certs& Shared() {
  // A function-local static is built at the first call, so the certificates exist whichever test
  // runs first, also when a test is run by itself.
  static Certs c;
  // Initialising this static runs the commands once, even if threads call Shared at the same
  // moment. The CAs must come before the leaves, as Leaf reads the CA's files. The client2 leaf
  // comes from the other CA so that it can be refused by a server that accepts ca.
  static const bool made = [] {
    c.CA("ca");
    c.CA("ca2");
    c.Leaf("server-a", "ca");
    c.Leaf("server-b", "ca");
    c.Leaf("client", "ca");
    c.Leaf("client2", "ca2");
    return true;
  }();
  (void)made;
  return c;
}

// Outcome of one Handshake call. The served name, cipher and group are filled in only when ok is
// true, so comparing served with a name also fails when the handshake did.
struct HandshakeResult {
  bool ok = false;
  std::string served;  // CN of the server's certificate, as the client saw it
  // OpenSSL's own name: for TLS 1.3 it equals the IANA name, for TLS 1.2 it is a form such as
  // ECDHE-ECDSA-CHACHA20-POLY1305.
  std::string cipher;
  // The NID of the key exchange group, such as NID_secp384r1; 0 after a failure.
  int group = 0;
  // The reason text of the last OpenSSL error, or PrepareClient's message. It can be empty
  // although ok is false.
  std::string error;
};

// The zeroed buffer makes a subject without a common name come out as an empty string, since
// OpenSSL then leaves the buffer alone. A name of more than 255 bytes is cut.
std::string CommonName(X509* x) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof(buf));
  return buf;
}

// A full handshake between a server and a client context over a BIO pair,
// in process.
HandshakeResult Handshake(const TLSContext& server, const TLSContext& client, const std::string& host = "localhost") {
  // One thread drives both ends by turns. Nothing here is shared between calls except the two
  // contexts, so several threads may run handshakes on the same pair of contexts, as
  // OneReloadPerDueTime does.
  SSL* s = SSL_new(server.Ctx());
  SSL* c = SSL_new(client.Ctx());
  BIO *bs, *bc;
  // What is written to one BIO can be read from the other. Size 0 takes the library's default
  // buffer size.
  BIO_new_bio_pair(&bs, 0, &bc, 0);
  // With the same BIO given for reading and writing, the SSL object takes over the one reference.
  // SSL_free below therefore releases the BIO too, and it must not be freed separately.
  SSL_set_bio(s, bs, bs);
  SSL_set_bio(c, bc, bc);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  HandshakeResult r;
  // Must come before the first SSL_do_handshake: the server name is sent in the first client
  // message, and the host is checked while the server's certificate is verified.
  if (Error err = client.PrepareClient(c, host)) {
    r.error = err.Message();
  } else {
    bool sdone = false, cdone = false;
    // Each round lets the client go first, since it sends the first message, then the server.
    // WANT_READ only means that a side waits for its peer, so its turn comes again. Any other
    // result, such as a refused certificate, leaves the loop with that side not done. The limit of
    // 100 rounds keeps two sides that wait for each other from looping forever.
    for (int i = 0; i < 100 && !(sdone && cdone); ++i) {
      if (!cdone) {
        int rc = SSL_do_handshake(c);
        if (rc == 1) cdone = true;
        else if (SSL_get_error(c, rc) != SSL_ERROR_WANT_READ) break;
      }
      if (!sdone) {
        int rc = SSL_do_handshake(s);
        if (rc == 1) sdone = true;
        else if (SSL_get_error(s, rc) != SSL_ERROR_WANT_READ) break;
      }
    }
    // TLS 1.3 servers learn of a rejected client certificate after the
    // client finished: a read on the client reports the alert.
    if (sdone && cdone) {
      char b;
      // One byte sent from server to client shows that application data passes. Completing the
      // handshake is not enough for ok: the client must read exactly this byte.
      SSL_write(s, "x", 1);
      r.ok = SSL_read(c, &b, 1) == 1;
    }
    if (r.ok) {
      // The get1 form returns a reference the caller owns, hence the X509_free, which accepts
      // null.
      X509* peer = SSL_get1_peer_certificate(c);
      if (peer) r.served = CommonName(peer);
      X509_free(peer);
      r.cipher = SSL_get_cipher_name(c);
      r.group = SSL_get_negotiated_group(c);
    }
    // Looks at the newest entry of this thread's error queue without removing it. If a side just
    // stopped waiting and queued nothing, the error text stays empty.
    unsigned long e = ERR_peek_last_error();
    if (!r.ok && e != 0) r.error = ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "";
  }
  // The queue belongs to the thread, not to the connection, and SSL_get_error consults it. Entries
  // left behind could make the next handshake on this thread look failed or report an old reason.
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  return r;
}

// Takes file names inside the shared directory, not paths: "live.crt" becomes the full path of
// live.crt there.
Config WithFiles(const std::string& cert, const std::string& key) {
  Config c;
  c.cert_file = Shared().Path(cert);
  c.key_file = Shared().Path(key);
  return c;
}

// Returns settings, not a loaded context, so that a test can still change fields such as
// reload_interval before it calls LoadTLSConfig.
ServerConfig Server(const std::string& cert, const std::string& key) {
  ServerConfig s;
  s.config = WithFiles(cert, key);
  return s;
}

// Unlike Server, it takes the certificate as a name without extension: "client" stands for
// client.crt and client.key, and an empty name means no client certificate. The CA is a full file
// name and is the one the client trusts.
std::shared_ptr<TLSContext> Client(const std::string& cert = "", const std::string& ca = "ca.crt") {
  ClientConfig cc;
  cc.config.ca_file = Shared().Path(ca);
  if (!cert.empty()) {
    cc.config.cert_file = Shared().Path(cert + ".crt");
    cc.config.key_file = Shared().Path(cert + ".key");
  }
  Result<std::shared_ptr<TLSContext>> t = cc.LoadTLSConfig();
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return *t;
}

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because handshakes running on several threads may read the clock while the test moves
  // it.
  std::atomic<int64_t> offset_ms{0};
  // Taken once, so the time stands still between calls of Advance, however long a test really
  // runs.
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  LoadOptions Options() {
    LoadOptions o;
    // Captures this, so the clock must outlive the contexts loaded with these options. The tests
    // get that by declaring it before the server context.
    o.clock = [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
    return o;
  }
  void Advance(std::chrono::milliseconds d) { offset_ms += d.count(); }
};

TEST(ConfigTest, Validate) {
  // Starts from default settings and applies one change, so a case lists just the fields that
  // matter to it.
  auto cfg = [](auto fn) {
    Config c;
    fn(c);
    return c;
  };
  struct Case {
    const char* name;
    Config c;
    // An empty text means the settings are valid. In the case "max below default min", the empty
    // min_version counts as 1.2 (0x0303), which is above the maximum 1.1 (0x0302), so setting the
    // maximum alone is refused. An absent maximum is no cap, so a minimum of 1.3 alone passes.
    std::string want;
  } cases[] = {
      {"empty", Config{}, ""},
      {"ca twice", cfg([](Config& c) { c.ca_file = "a", c.ca_pem = "b"; }),
       "provide either a CA file or the PEM-encoded string, but not both"},
      {"cert twice", cfg([](Config& c) { c.cert_file = "a", c.cert_pem = "b", c.key_file = "k"; }),
       "provide either certificate file or PEM, but not both"},
      {"key twice", cfg([](Config& c) { c.cert_file = "a", c.key_file = "k", c.key_pem = "p"; }),
       "provide either key file or PEM, but not both"},
      {"cert without key", cfg([](Config& c) { c.cert_file = "a"; }),
       "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)"},
      {"key without cert", cfg([](Config& c) { c.key_pem = "k"; }),
       "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)"},
      {"min above max", cfg([](Config& c) { c.min_version = "1.3", c.max_version = "1.2"; }),
       "invalid TLS configuration: min_version cannot be greater than max_version"},
      {"no max", cfg([](Config& c) { c.min_version = "1.3"; }), ""},
      {"equal", cfg([](Config& c) { c.min_version = "1.1", c.max_version = "1.1"; }), ""},
      {"max below default min", cfg([](Config& c) { c.max_version = "1.1"; }),
       "invalid TLS configuration: min_version cannot be greater than max_version"},
      {"min 1.4", cfg([](Config& c) { c.min_version = "1.4"; }),
       "invalid TLS min_version: unsupported TLS version: \"1.4\" (accepted: 1.0, 1.1, 1.2, 1.3)"},
      {"min TLS1.2", cfg([](Config& c) { c.min_version = "TLS1.2"; }),
       "invalid TLS min_version: unsupported TLS version: \"TLS1.2\" (did you mean `1.2`? accepted: 1.0, 1.1, 1.2, "
       "1.3)"},
      {"min tls 1.3", cfg([](Config& c) { c.min_version = "tls 1.3"; }),
       "invalid TLS min_version: unsupported TLS version: \"tls 1.3\" (did you mean `1.3`? accepted: 1.0, 1.1, 1.2, "
       "1.3)"},
      {"max 2", cfg([](Config& c) { c.max_version = "2"; }),
       "invalid TLS max_version: unsupported TLS version: \"2\" (accepted: 1.0, 1.1, 1.2, 1.3)"},
  };
  for (const Case& c : cases) {
    // Message() of an Error that holds no failure is compared with the empty text, so valid and
    // invalid cases share one check.
    EXPECT_EQ(c.c.Validate().Message(), c.want) << c.name;
    ClientConfig client;
    client.config = c.c;
    // The client's own Validate must report the failure of the settings it wraps, with the same
    // text and nothing added.
    EXPECT_EQ(client.Validate().Message(), c.want) << c.name;
  }
  // A CA alone is enough for a client but not for a server, which has no certificate to present.
  ServerConfig only_ca;
  only_ca.config.ca_file = "ca.crt";
  EXPECT_EQ(only_ca.Validate().Message(),
            "TLS configuration must include both certificate and key for server connections");
  // Here ServerConfig differs from ClientConfig: its own Validate does not repeat the checks of
  // the nested settings. Code that wants the full verdict on a server has to go through
  // cfgmap::Validate, which visits the nested Config as well.
  ServerConfig cert_only;
  cert_only.config.cert_file = "a";
  EXPECT_FALSE(cert_only.Validate());  // held to the common rule by the walk
  EXPECT_EQ(cfgmap::Validate(cert_only).Message(),
            "TLS configuration must include both certificate and key (CertFile/CertPem and KeyFile/KeyPem)");
}

TEST(ConfigTest, DecodesSquashedKeys) {
  // The shared settings, such as ca_file, sit at the same level as the client's own insecure and
  // server_name_override, without a nested key for Config. The tpm settings do keep a level of
  // their own.
  Result<cfgmap::Value> v = cfgmap::ParseYAML(
      "tls: {ca_file: /ca.pem, insecure: true, server_name_override: example.com, reload_interval: 1m, "
      "cipher_suites: [TLS_AES_128_GCM_SHA256], key_pem: secret, tpm: {enabled: true, path: /dev/tpmrm0}}");
  ASSERT_TRUE(v.ok());
  Result<cfgmap::Conf> sub = cfgmap::Conf::NewFromStringMap(v->map()).Sub("tls");
  ASSERT_TRUE(sub.ok());
  ClientConfig c;
  // Unmarshal returns an Error, which is true on failure, so false means that decoding succeeded.
  ASSERT_FALSE(sub->Unmarshal(&c));
  EXPECT_EQ(c.config.ca_file, "/ca.pem");
  EXPECT_TRUE(c.insecure);
  EXPECT_EQ(c.server_name, "example.com");
  EXPECT_EQ(c.config.reload_interval, 1min);
  EXPECT_EQ(c.config.cipher_suites, std::vector<std::string>{"TLS_AES_128_GCM_SHA256"});
  // Getting at the secret text takes an explicit conversion.
  EXPECT_EQ(static_cast<std::string>(c.config.key_pem), "secret");
  EXPECT_TRUE(c.config.tpm.enabled);
  EXPECT_EQ(c.config.tpm.path, "/dev/tpmrm0");
  // Formatting the same value prints a marker in place of the secret, so a key that ends up in a
  // log line or message is not exposed.
  EXPECT_EQ(fmt::format("{}", c.config.key_pem), "[REDACTED]");
}

TEST(BuildTest, Defaults) {
  Result<std::shared_ptr<TLSContext>> t = ClientConfig{}.LoadTLSConfig();
  ASSERT_TRUE(t.ok());
  // 0x0303 is the wire value of TLS 1.2, the minimum used when min_version is empty. A maximum of
  // 0 means no cap, not a version.
  EXPECT_EQ((*t)->MinVersion(), 0x0303);
  EXPECT_EQ((*t)->MaxVersion(), 0);
  EXPECT_FALSE((*t)->HasCertificate());
  EXPECT_TRUE((*t)->CipherSuites().empty());
  // An empty preference list is replaced by the full list of names, whereas an empty suite list
  // stays empty and leaves the choice to OpenSSL.
  EXPECT_EQ((*t)->Curves(), CurveNames());
  EXPECT_EQ(SSL_CTX_get_min_proto_version((*t)->Ctx()), TLS1_2_VERSION);

  // The system roots option without a CA changes nothing.
  ClientConfig sys;
  sys.config.include_system_ca_certs_pool = true;
  Result<std::shared_ptr<TLSContext>> s = sys.LoadTLSConfig();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE((*s)->HasRoots());

  // Insecure without a CA is plain text; with one it is TLS.
  ClientConfig insecure;
  insecure.insecure = true;
  Result<std::shared_ptr<TLSContext>> none = insecure.LoadTLSConfig();
  ASSERT_TRUE(none.ok());
  // A successful result can hold a null pointer: that is how the loader says "connect in plain
  // text". Callers must check the pointer as well as ok().
  EXPECT_EQ(*none, nullptr);
  insecure.config.ca_file = Shared().Path("ca.crt");
  Result<std::shared_ptr<TLSContext>> some = insecure.LoadTLSConfig();
  ASSERT_TRUE(some.ok());
  ASSERT_NE(*some, nullptr);
  EXPECT_TRUE((*some)->HasRoots());
}

TEST(BuildTest, Failures) {
  // These cases call LoadTLSConfig without a Validate before it, so the loader itself has to
  // report bad settings, such as the unknown minimum version 1.4.
  auto cfg = [](auto fn) {
    ClientConfig c;
    fn(c.config);
    return c;
  };
  // A pair that loads. Cases about something else use it, so that the part under test is the one
  // that fails.
  std::string cert = Shared().Path("server-a.crt"), key = Shared().Path("server-a.key");
  // Two of the paths are chosen for their kind. /dev/zero never ends and is refused as a device.
  // /proc/self/pagemap counts as a regular file but reports size 0, so the 4 MiB limit has to be
  // applied to the bytes really read.
  struct Case {
    const char* name;
    ClientConfig c;
    std::string want;  // "" builds
  } cases[] = {
      {"two unknown suites", cfg([](Config& c) {
         // The unknown names are reported together, one line each in the configured order, and the
         // known name between them is left out: the text names BAD_ONE, then bad2.
         c.cipher_suites = {"BAD_ONE", "TLS_AES_128_GCM_SHA256", "bad2"};
       }),
       "failed to load TLS config: invalid TLS cipher suite: \"BAD_ONE\"\ninvalid TLS cipher suite: \"bad2\""},
      {"insecure suite not allowed", cfg([](Config& c) { c.cipher_suites = {"TLS_RSA_WITH_AES_128_GCM_SHA256"}; }),
       "failed to load TLS config: invalid TLS cipher suite: \"TLS_RSA_WITH_AES_128_GCM_SHA256\""},
      {"insecure suite allowed", cfg([](Config& c) {
         // The same suite is refused in the case above; the flag below is what makes the name
         // acceptable.
         c.cipher_suites = {"TLS_RSA_WITH_AES_128_GCM_SHA256"};
         c.include_insecure_cipher_suites = true;
       }),
       ""},
      {"lower case suite", cfg([](Config& c) { c.cipher_suites = {"tls_aes_128_gcm_sha256"}; }),
       "failed to load TLS config: invalid TLS cipher suite: \"tls_aes_128_gcm_sha256\""},
      {"lower case curve", cfg([](Config& c) {
         // Names are matched with regard to case: X25519 is accepted, p256 is not, and the message
         // lists the accepted spellings.
         c.curve_preferences = {"X25519", "p256"};
       }),
       "failed to load TLS config: invalid curve type: p256. Expected values are [P256 P384 P521 X25519 "
       "X25519MLKEM768]"},
      {"bad min version", cfg([](Config& c) { c.min_version = "1.4"; }),
       "failed to load TLS config: invalid TLS min_version: unsupported TLS version: \"1.4\" (accepted: 1.0, 1.1, "
       "1.2, 1.3)"},
      {"missing CA file", cfg([](Config& c) { c.ca_file = "/nonexistent/ca.crt"; }),
       "failed to load TLS config: failed to load CA CertPool File: failed to load cert /nonexistent/ca.crt: ca_file "
       "\"/nonexistent/ca.crt\" cannot be opened: No such file or directory"},
      {"CA file a device", cfg([](Config& c) { c.ca_file = "/dev/zero"; }),
       "failed to load TLS config: failed to load CA CertPool File: failed to load cert /dev/zero: ca_file "
       "\"/dev/zero\" is a character device, not a regular file"},
      {"CA PEM without certificates", cfg([](Config& c) { c.ca_pem = "not a pem"; }),
       "failed to load TLS config: failed to load CA CertPool PEM: failed to parse cert"},
      {"missing certificate file", cfg([&](Config& c) { c.cert_file = "/nonexistent/c.crt", c.key_file = key; }),
       "failed to load TLS config: failed to load TLS cert and key: cert_file \"/nonexistent/c.crt\" cannot be "
       "opened: No such file or directory"},
      {"key file without end", cfg([&](Config& c) { c.cert_file = cert, c.key_file = "/proc/self/pagemap"; }),
       "failed to load TLS config: failed to load TLS cert and key: key_file \"/proc/self/pagemap\" is larger than "
       "4 MiB"},
      {"key of another certificate", cfg([&](Config& c) {
         // Both files are well formed; only the comparison of the key with the certificate can
         // find the mismatch.
         c.cert_file = cert;
         c.key_file = Shared().Path("server-b.key");
       }),
       "failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key PEMs: private key "
       "does not match public key"},
      {"TPM without a path", cfg([&](Config& c) { c.cert_file = cert, c.key_file = key, c.tpm.enabled = true; }),
       "failed to load TLS config: failed to load TLS cert and key: failed to load private key from TPM: TPM path is "
       "not set"},
      {"TPM",
       cfg([&](Config& c) { c.cert_file = cert, c.key_file = key, c.tpm.enabled = true, c.tpm.path = "/dev/tpmrm0"; }),
       "failed to load TLS config: failed to load TLS cert and key: failed to load private key from TPM: failed to "
       "open TPM (/dev/tpmrm0): TPM-held keys are not supported by this build"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<TLSContext>> t = c.c.LoadTLSConfig();
    EXPECT_EQ(t.ok() ? "" : t.error().Message(), c.want) << c.name;
  }
}

// The load check refuses what LoadTLSConfig refuses, naming the files (or
// the inline keys) of the part that failed before the reason.
TEST(BuildTest, CheckLoadNamesTheFilesOfThePartThatFailed) {
  Certs& c = Shared();
  c.Write("garbage.crt", "not a certificate\n");
  // Both encrypted forms hold server-a's key, which does belong to the certificate, so the
  // encryption is the one reason to refuse them.
  c.Encrypt("server-a.key", "server-a.p8.key", "server-a.enc.key");
  const std::string cert = c.Path("server-a.crt"), key = c.Path("server-a.key"), other_key = c.Path("server-b.key");
  // Starts from a complete pair that loads; a case then breaks one part of it.
  auto server = [&](auto fn) {
    ServerConfig s;
    s.config.cert_file = cert;
    s.config.key_file = key;
    fn(s);
    return s;
  };
  struct Case {
    const char* name;
    ServerConfig s;
    std::string want;  // "" loads
  } cases[] = {
      {"complete pair", server([](ServerConfig&) {}), ""},
      {"key of another certificate", server([&](ServerConfig& s) { s.config.key_file = other_key; }),
       "cert_file \"" + cert + "\", key_file \"" + other_key +
           "\": failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key PEMs: "
           "private key does not match public key"},
      {"inline pair of two keys", server([&](ServerConfig& s) {
         // The file settings are cleared because a certificate or key may come from a file or from
         // inline text, not both. With both parts inline there is no path to show, so the message
         // names just the keys cert_pem and key_pem.
         s.config.cert_file.clear();
         s.config.key_file.clear();
         s.config.cert_pem = configopaque::String(c.Read("server-a.crt"));
         s.config.key_pem = configopaque::String(c.Read("server-b.key"));
       }),
       "cert_pem, key_pem: failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key "
       "PEMs: private key does not match public key"},
      {"CA file of garbage", server([&](ServerConfig& s) { s.config.ca_file = c.Path("garbage.crt"); }),
       "ca_file \"" + c.Path("garbage.crt") +
           "\": failed to load TLS config: failed to load CA CertPool File: failed to parse cert"},
      {"client CA file of garbage", server([&](ServerConfig& s) { s.client_ca_file = c.Path("garbage.crt"); }),
       "client_ca_file \"" + c.Path("garbage.crt") + "\": failed to load client CA CertPool: failed to parse CA " +
           c.Path("garbage.crt")},
      {"encrypted key, PKCS #8", server([&](ServerConfig& s) { s.config.key_file = c.Path("server-a.p8.key"); }),
       "cert_file \"" + cert + "\", key_file \"" + c.Path("server-a.p8.key") +
           "\": failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key PEMs: "
           "the private key of key_file \"" +
           c.Path("server-a.p8.key") + "\" is encrypted: encrypted private keys are not supported"},
      {"encrypted key, traditional form",
       server([&](ServerConfig& s) { s.config.key_file = c.Path("server-a.enc.key"); }),
       "cert_file \"" + cert + "\", key_file \"" + c.Path("server-a.enc.key") +
           "\": failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key PEMs: "
           "the private key of key_file \"" +
           c.Path("server-a.enc.key") + "\" is encrypted: encrypted private keys are not supported"},
      {"encrypted key, inline", server([&](ServerConfig& s) {
         // A mixed pair: the certificate stays in its file and the key is inline. The message
         // shows the path for the first and the bare key name for the second, so no key text
         // appears in it.
         s.config.key_file.clear();
         s.config.key_pem = configopaque::String(c.Read("server-a.p8.key"));
       }),
       "cert_file \"" + cert +
           "\", key_pem: failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key "
           "PEMs: the private key of key_pem is encrypted: encrypted private keys are not supported"},
      {"no key in the key file", server([&](ServerConfig& s) { s.config.key_file = cert; }),
       "cert_file \"" + cert + "\", key_file \"" + cert +
           "\": failed to load TLS config: failed to load TLS cert and key: failed to load TLS cert and key PEMs: "
           "no private key found in the key PEM text"},
      {"unknown curve: no file to name", server([](ServerConfig& s) { s.config.curve_preferences = {"P999"}; }),
       "failed to load TLS config: invalid curve type: P999. Expected values are [P256 P384 P521 X25519 "
       "X25519MLKEM768]"},
  };
  for (const Case& k : cases) {
    const Error err = k.s.CheckLoad();
    EXPECT_EQ(err ? err.Message() : "", k.want) << k.name;
    // The same failure as the load a start makes, after the names.
    Result<std::shared_ptr<TLSContext>> t = k.s.LoadTLSConfig();
    // CheckLoad and LoadTLSConfig must agree on whether the settings load, or a check could pass
    // settings that later fail at start.
    EXPECT_EQ(t.ok(), !err) << k.name;
    if (err) {
      // CheckLoad only puts the names in front of the loader's message. For the unknown curve
      // there is nothing to name, and the two texts are equal.
      EXPECT_TRUE(err.Message().ends_with(t.error().Message())) << k.name;
    }
  }

  ClientConfig client;
  // Default client settings name no files, so there is nothing to refuse.
  EXPECT_FALSE(client.CheckLoad());
  client.config.ca_file = c.Path("garbage.crt");
  const Error err = client.CheckLoad();
  EXPECT_EQ(err ? err.Message() : "", "ca_file \"" + c.Path("garbage.crt") +
                                          "\": failed to load TLS config: failed to load CA CertPool File: failed to "
                                          "parse cert");
}

TEST(HandshakeTest, VerifiesServerAndMutualTLS) {
  // These settings ask for no client certificate; the stricter server below is a copy with a
  // client CA added.
  ServerConfig sc = Server("server-a.crt", "server-a.key");
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig();
  ASSERT_TRUE(server.ok()) << server.error().Message();

  HandshakeResult ok = Handshake(**server, *Client());
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.served, "server-a");
  // The leaf's alternative name lists localhost alone, so a correctly signed certificate is still
  // refused for another host.
  EXPECT_FALSE(Handshake(**server, *Client(), "other.example").ok);  // host check
  EXPECT_FALSE(Handshake(**server, *Client("", "ca2.crt")).ok);      // unknown issuer

  // Client certificates required: none, or one from another CA, is refused.
  ServerConfig mtls = sc;
  // Setting this one field makes client certificates both required and verified. The three
  // handshakes below try none, one signed by ca2 and one signed by ca.
  mtls.client_ca_file = Shared().Path("ca.crt");
  Result<std::shared_ptr<TLSContext>> strict = mtls.LoadTLSConfig();
  ASSERT_TRUE(strict.ok()) << strict.error().Message();
  EXPECT_FALSE(Handshake(**strict, *Client()).ok);
  // client2 is a well-formed certificate with the right key usage; its issuer is the only reason
  // for the refusal.
  EXPECT_FALSE(Handshake(**strict, *Client("client2")).ok);
  HandshakeResult with_cert = Handshake(**strict, *Client("client"));
  EXPECT_TRUE(with_cert.ok) << with_cert.error;
}

// The configured suite and curve are negotiated (the library's defaults
// would pick others), also when client-CA reloading runs per handshake.
TEST(HandshakeTest, ConfiguredSuitesAndCurvesAreUsed) {
  // The 1.2 suite is an ECDSA one because the test certificates hold EC keys. Its expected name is
  // OpenSSL's, not the IANA name used in the settings. A want_group of 0 means the group is not
  // checked, as that case sets no curves.
  struct Case {
    const char* version;
    const char* suite;
    std::vector<std::string> curves;
    const char* want_cipher;
    int want_group;
  } cases[] = {
      {"1.3", "TLS_CHACHA20_POLY1305_SHA256", {"P384"}, "TLS_CHACHA20_POLY1305_SHA256", NID_secp384r1},
      {"1.2", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", {}, "ECDHE-ECDSA-CHACHA20-POLY1305", 0},
  };
  for (const Case& c : cases) {
    for (bool reload_ca : {false, true}) {
      SCOPED_TRACE(std::string(c.version) + (reload_ca ? " with client-CA reloading" : ""));
      ServerConfig sc = Server("server-a.crt", "server-a.key");
      // Equal bounds pin the protocol version. With no cap the 1.2 case would negotiate 1.3, to
      // which its suite does not apply.
      sc.config.min_version = sc.config.max_version = c.version;
      sc.config.cipher_suites = {c.suite};
      sc.config.curve_preferences = c.curves;
      if (reload_ca) {
        sc.client_ca_file = Shared().Path("ca.crt");
        // Turns on the callback at the start of each handshake. The suite and curve must come out
        // the same with it, which shows that reloading the CA does not drop them.
        sc.reload_client_ca_file = true;
      }
      Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig();
      ASSERT_TRUE(server.ok()) << server.error().Message();
      // The server requires a client certificate once it has a client CA, so the client must
      // present one in that round.
      HandshakeResult r = Handshake(**server, *Client(reload_ca ? "client" : ""));
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.cipher, c.want_cipher);
      if (c.want_group != 0) {
        EXPECT_EQ(r.group, c.want_group);
      }
    }
  }
}

TEST(ReloadTest, ReplacedCertificateIsServedAfterTheInterval) {
  Certs& c = Shared();
  // Works on copies under its own names, so replacing them does not disturb the pair other tests
  // load.
  c.Write("live.crt", c.Read("server-a.crt"));
  c.Write("live.key", c.Read("server-a.key"));
  FakeClock clock;
  ServerConfig sc = Server("live.crt", "live.key");
  // With the default of 0 the certificate would be read just once and the replacement below never
  // noticed.
  sc.config.reload_interval = 1min;
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig(clock.Options());
  ASSERT_TRUE(server.ok());
  auto client = Client();
  EXPECT_EQ(Handshake(**server, *client).served, "server-a");

  c.Write("live.crt", c.Read("server-b.crt"));
  c.Write("live.key", c.Read("server-b.key"));
  // The clock goes to 59 s, just short of the 60 s interval, then to 61 s. The handshake in
  // between must not restart the interval, or server-b would not be served yet.
  clock.Advance(59s);
  EXPECT_EQ(Handshake(**server, *client).served, "server-a");  // not yet due
  clock.Advance(2s);
  EXPECT_EQ(Handshake(**server, *client).served, "server-b");
}

// A renewal caught half way (the certificate rewritten, its key not yet)
// or garbage: the handshakes that try to reload fail, each distinct failure
// is logged once, naming the files and why, and the files are read again
// at each handshake until they load.
TEST(ReloadTest, APairThatDoesNotLoadFailsTheHandshakesAndIsLoggedOnce) {
  Certs& c = Shared();
  c.Write("half.crt", c.Read("server-a.crt"));
  c.Write("half.key", c.Read("server-a.key"));
  FakeClock clock;
  auto observed = std::make_shared<ObserverCore>();
  LoadOptions opts = clock.Options();
  // The observer keeps the entries the reloader logs, so the test can count them and read their
  // fields.
  opts.logger = Logger(observed);
  ServerConfig sc = Server("half.crt", "half.key");
  sc.config.reload_interval = 1min;
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig(opts);
  ASSERT_TRUE(server.ok());
  auto client = Client();
  EXPECT_EQ(Handshake(**server, *client).served, "server-a");

  const std::string failed =
      "Certificate reload failed; handshakes that need the certificate fail until the files load";
  const std::string named = "cert_file \"" + c.Path("half.crt") + "\", key_file \"" + c.Path("half.key") +
                            "\": failed to load TLS cert and key: failed to load TLS cert and key PEMs: ";
  // Leaves server-b's certificate beside server-a's key, as a renewal would between its two
  // writes.
  c.Write("half.crt", c.Read("server-b.crt"));  // its key not written yet
  clock.Advance(61s);
  // Three handshakes try the same broken pair. The old certificate is not used as a fallback, and
  // the repeated failure must give a single log entry.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Handshake(**server, *client).ok);
  std::vector<ObserverCore::Logged> logged = observed->WithMessage(failed);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, Level::Error);
  ASSERT_NE(logged[0].Find("error"), nullptr);
  EXPECT_EQ(logged[0].Find("error")->AsString(), named + "private key does not match public key");

  // Another failure is logged once too.
  c.Write("half.crt", "garbage");
  // The clock has not moved since the first failure. The reload is still due, so the new content
  // is read at once and fails for another reason, which earns a second entry.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Handshake(**server, *client).ok);
  logged = observed->WithMessage(failed);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[1].Find("error")->AsString(), named + "no certificate found in the certificate PEM text");

  // The renewal complete: served at the next handshake, without waiting for
  // another interval; nothing more logged.
  c.Write("half.crt", c.Read("server-b.crt"));
  c.Write("half.key", c.Read("server-b.key"));
  EXPECT_EQ(Handshake(**server, *client).served, "server-b");
  EXPECT_EQ(observed->WithMessage(failed).size(), 2u);
  // Read after the reload that worked. An unchanged count at the next handshake shows that success
  // restarted the interval.
  const uint64_t loads = (*server)->CertificateLoads();
  EXPECT_EQ(Handshake(**server, *client).served, "server-b");
  EXPECT_EQ((*server)->CertificateLoads(), loads);  // not due again for a minute
}

TEST(ReloadTest, PemCertificatesAreNeverReloaded) {
  FakeClock clock;
  ServerConfig sc;
  sc.config.cert_pem = configopaque::String(Shared().Read("server-a.crt"));
  sc.config.key_pem = configopaque::String(Shared().Read("server-a.key"));
  // The interval is set on purpose: inline text has no file to read again, so it must have no
  // effect.
  sc.config.reload_interval = 1min;
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig(clock.Options());
  ASSERT_TRUE(server.ok());
  // Ten intervals pass, yet the count below stays at the 1 of the first load.
  clock.Advance(10min);
  EXPECT_EQ(Handshake(**server, *Client()).served, "server-a");
  EXPECT_EQ((*server)->CertificateLoads(), 1u);
}

// Handshakes that all find the reload due read the files once: the first
// handshake of every thread waits, after its due check, until all of them
// found the reload due.
TEST(ReloadTest, OneReloadPerDueTime) {
  constexpr int kThreads = 8;
  FakeClock clock;
  std::barrier start(kThreads);
  std::atomic<int> arrivals{0};
  std::atomic<bool> concurrent{false};
  LoadOptions opts = clock.Options();
  // Runs between the due check and the exclusive lock. The first eight arrivals wait at the
  // barrier, so no thread can reload before all eight have found the reload due. Later arrivals
  // skip it, because a barrier for eight would hold a lone ninth forever.
  opts.before_reload = [&] {
    if (concurrent.load() && arrivals.fetch_add(1) < kThreads) start.arrive_and_wait();
  };
  ServerConfig sc = Server("server-a.crt", "server-a.key");
  sc.config.reload_interval = 1min;
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig(opts);
  ASSERT_TRUE(server.ok());
  auto client = Client();
  // Twice the interval, so the reload is due for the first handshakes. The clock then stands
  // still, so once one thread has reloaded nothing is due again.
  clock.Advance(2min);
  concurrent = true;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k) ok += Handshake(**server, *client).ok ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with four handshakes each: 32 successes, including those that waited while
  // another thread reloaded.
  EXPECT_EQ(ok.load(), 4 * kThreads);
  // One read at load and one reload. A thread that gets the lock after the reload has to check
  // again that it is still due, or the count would reach 9.
  EXPECT_EQ((*server)->CertificateLoads(), 2u);
}

TEST(ReloadTest, ClientCAFileIsReloadedWhenItsContentChanges) {
  Certs& c = Shared();
  // Starts as a copy of ca, so that the file can be replaced without touching ca.crt.
  c.Write("clients.crt", c.Read("ca.crt"));
  FakeClock clock;
  ServerConfig sc = Server("server-a.crt", "server-a.key");
  sc.client_ca_file = c.Path("clients.crt");
  sc.reload_client_ca_file = true;
  Result<std::shared_ptr<TLSContext>> server = sc.LoadTLSConfig(clock.Options());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  auto from_ca2 = Client("client2");
  EXPECT_TRUE(Handshake(**server, *Client("client")).ok);
  EXPECT_FALSE(Handshake(**server, *from_ca2).ok);

  c.Write("clients.crt", c.Read("ca2.crt"));
  // The clock stands 0.5 s after the load, so the file is not looked at again; the next step takes
  // it to 1.1 s, past the one-second limit.
  clock.Advance(500ms);
  EXPECT_FALSE(Handshake(**server, *from_ca2).ok);  // checked at most once a second
  clock.Advance(600ms);
  EXPECT_TRUE(Handshake(**server, *from_ca2).ok);
  // The new content replaces the old pool and is not added to it: a client of the former CA is
  // refused from now on.
  EXPECT_FALSE(Handshake(**server, *Client("client")).ok);

  // A deleted or broken file keeps the pool in use.
  fs::remove(c.Path("clients.crt"));
  // Two seconds make the next check due, so the handshake really meets the missing file. Unlike a
  // certificate reload that fails, this does not fail the handshake.
  clock.Advance(2s);
  EXPECT_TRUE(Handshake(**server, *from_ca2).ok);
  c.Write("clients.crt", "broken");
  clock.Advance(2s);
  EXPECT_TRUE(Handshake(**server, *from_ca2).ok);
  // Restored: read again.
  c.Write("clients.crt", c.Read("ca.crt"));
  // A failed check does not stop later ones: the next one due picks up the restored file.
  clock.Advance(2s);
  EXPECT_TRUE(Handshake(**server, *Client("client")).ok);

  // Without reloading the file is read once; certificates stay required.
  ServerConfig once = sc;
  once.reload_client_ca_file = false;
  // Loaded while the file holds ca again, which fixes the pool for the life of this context
  // whatever is written later.
  Result<std::shared_ptr<TLSContext>> fixed = once.LoadTLSConfig(clock.Options());
  ASSERT_TRUE(fixed.ok());
  c.Write("clients.crt", c.Read("ca2.crt"));
  clock.Advance(5s);
  EXPECT_TRUE(Handshake(**fixed, *Client("client")).ok);
  EXPECT_FALSE(Handshake(**fixed, *from_ca2).ok);
  // Still refused without a certificate: turning reloading off changes when the file is read, not
  // whether clients must identify themselves.
  EXPECT_FALSE(Handshake(**fixed, *Client()).ok);
}

TEST(ReloadTest, ClientCAFileFailures) {
  ServerConfig sc = Server("server-a.crt", "server-a.key");
  // At first load there is no earlier pool to keep, so a missing file is an error here, while
  // during reloading it is tolerated.
  sc.client_ca_file = "/nonexistent/clients.crt";
  Result<std::shared_ptr<TLSContext>> t = sc.LoadTLSConfig();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(),
            "failed to load client CA CertPool: failed to load CA /nonexistent/clients.crt: client_ca_file "
            "\"/nonexistent/clients.crt\" cannot be opened: No such file or directory");
  // A file that opens but holds no certificate is refused as well, with a parse failure in place
  // of an open failure. An empty pool would otherwise be accepted in silence.
  Shared().Write("empty.crt", "nothing here");
  sc.client_ca_file = Shared().Path("empty.crt");
  t = sc.LoadTLSConfig();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "failed to load client CA CertPool: failed to parse CA " + Shared().Path("empty.crt"));
}

}  // namespace
}  // namespace quarnel::configtls
