/*
 * Runs the kubelet client against in-process servers, so a request crosses a real loopback
 * connection and, outside plain mode, a real TLS handshake. A typical test starts a FakeKubelet,
 * derives a ClientConfig and ClientOptions from its files, and passes them to Build, which folds
 * the two construction steps into one result. Failures fall into two groups: those found while
 * building, checked by their exact message, and those that need a connection, which show up only
 * in Get. The fake is declared before the client built from it, so it is destroyed after that
 * client.
 */
#include "internal/kubelet/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/k8sclient/k8stest/fake_server.h"
#include "internal/kubelet/kubelettest/fake_kubelet.h"

namespace quarnel::kubelet {
namespace {

using kubelettest::FakeKubelet;
using namespace std::chrono_literals;

// Truncates first, so a shorter token leaves no tail of a longer one behind. The stream is closed
// on return, so the next reader finds the whole text.
void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ClientConfig Mode(std::string_view auth_type) {
  ClientConfig c;
  c.api_config.auth_type = std::string(auth_type);
  return c;
}

// Holds either a client and an empty error, or a null client and the error; tests check err before
// they touch client.
struct Built {
  std::shared_ptr<Client> client;
  Error err;
};

// Both NewClientProvider and BuildClient can fail. Their errors come back through the same field,
// so a test doesn't depend on which of the two steps reports a bad setting.
Built Build(std::string_view endpoint, const ClientConfig& cfg, const ClientOptions& opts = {},
            const Logger& log = Logger()) {
  Result<std::unique_ptr<ClientProvider>> p = NewClientProvider(endpoint, cfg, log, opts);
  if (!p.ok()) return {nullptr, p.error()};
  Result<std::shared_ptr<Client>> c = (*p)->BuildClient();
  if (!c.ok()) return {nullptr, c.error()};
  return {*c, {}};
}

// A service-account directory holding the kubelet's CA and a token.
ClientOptions ServiceAccount(const FakeKubelet& k, std::string_view token) {
  const std::string dir = k.Dir() + "/sa";
  std::filesystem::create_directories(dir);
  // Without overwrite_existing a second call for the same kubelet would fail on the ca.crt already
  // there.
  std::filesystem::copy_file(k.CAFile(), dir + "/ca.crt", std::filesystem::copy_options::overwrite_existing);
  // The file ends in a newline while the fake compares the header with the bare token, so the
  // tests also cover a token file whose last line is terminated.
  WriteFile(dir + "/token", std::string(token) + "\n");
  // The other options keep their defaults, so the token is read again only after a minute unless
  // the test shortens token_refresh.
  return {.service_account_dir = dir};
}

TEST(KubeletClientTest, EachModeReadsTheSummary) {
  FakeKubelet plain({.mode = FakeKubelet::Mode::kPlain});
  FakeKubelet mtls({.mode = FakeKubelet::Mode::kClientCert});
  FakeKubelet bearer({.mode = FakeKubelet::Mode::kBearer, .token = "sa-token"});
  // One body for all three servers lets the loop below compare every mode with the same text.
  for (FakeKubelet* k : {&plain, &mtls, &bearer}) k->SetSummary(R"({"node":{"nodeName":"n1"}})");

  ClientConfig tls = Mode("tls");
  tls.tls.ca_file = mtls.CAFile();
  tls.tls.cert_file = mtls.ClientCertFile();
  tls.tls.key_file = mtls.ClientKeyFile();
  ClientConfig no_cert = Mode("tls");
  no_cert.tls.ca_file = mtls.CAFile();
  no_cert.tls.cert_file = mtls.ClientCertFile();
  no_cert.tls.key_file = mtls.ClientKeyFile();

  struct Case {
    std::string name;
    std::string endpoint;
    ClientConfig cfg;
    ClientOptions opts;
    std::string base_url;
  };
  // The first two endpoints carry no scheme, so base_url shows which one the mode puts in front.
  // The third is already a full URL and has to come back unchanged.
  const std::vector<Case> cases = {
      {"none, host and port", plain.HostPort(), Mode("none"), {}, "http://" + plain.HostPort()},
      {"tls, client certificate", mtls.HostPort(), tls, {}, "https://" + mtls.HostPort()},
      {"serviceAccount", bearer.URL(), Mode("serviceAccount"), ServiceAccount(bearer, "sa-token"), bearer.URL()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = Build(c.endpoint, c.cfg, c.opts);
    ASSERT_FALSE(b.err) << b.err.Message();
    EXPECT_EQ(b.client->BaseURL(), c.base_url);
    Result<std::string> body = b.client->Get(Context::Background(), "/stats/summary");
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, R"({"node":{"nodeName":"n1"}})");
  }

  // Without the client certificate the kubelet refuses the handshake.
  ClientConfig anonymous = Mode("serviceAccount");
  // The CA is the right one, so the client accepts the server and the missing client certificate
  // is what makes the request fail. Build still succeeds, because nothing connects before Get.
  anonymous.tls.ca_file = mtls.CAFile();
  Built b = Build(mtls.URL(), anonymous, ServiceAccount(mtls, "x"));
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_FALSE(b.client->Get(Context::Background(), "/stats/summary").ok());
}

TEST(KubeletClientTest, KubeConfigGoesThroughTheNodeProxy) {
  FakeKubelet kubelet({.mode = FakeKubelet::Mode::kPlain});
  kubelet.SetPods(R"({"items":[]})");
  k8sclient::k8stest::FakeServer api;
  // Plays the API server's node proxy: a path below node-7's proxy prefix is handed to the fake
  // kubelet. The path needs no rewriting, because FakeKubelet::Serve matches on its ending, so
  // ".../node-7/proxy/pods" is answered like "/pods".
  api.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    const std::string prefix = "/api/v1/nodes/node-7/proxy/";
    if (r.path.rfind(prefix, 0) != 0) return false;
    kubelet.Serve(w, r);
    return true;
  });
  const std::string kubeconfig = api.WriteKubeconfig();
  ClientOptions opts;
  // Only KUBECONFIG has a value, so the environment of the machine running the test can't change
  // the outcome.
  opts.environment.getenv = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "KUBECONFIG") return kubeconfig;
    return std::nullopt;
  };
  Built b = Build("node-7", Mode("kubeConfig"), opts);
  ASSERT_FALSE(b.err) << b.err.Message();
  Result<std::string> body = b.client->Get(Context::Background(), "/pods");
  ASSERT_TRUE(body.ok()) << body.error().Message();
  EXPECT_EQ(*body, R"({"items":[]})");
  // The recorded path shows that the node name and the proxy segment were inserted, and that the
  // leading slash of "/pods" was not doubled.
  EXPECT_EQ(api.Requests().back(), "/api/v1/nodes/node-7/proxy/pods");
}

TEST(KubeletClientTest, EndpointNormalisation) {
  // A fixed host name makes the two default endpoints predictable on every machine.
  ClientOptions host{.hostname = [] { return Result<std::string>(std::string("worker-3")); }};
  struct Case {
    std::string endpoint;
    bool https;
    std::string want;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:10255", false, "http://10.0.0.1:10255", false},
      {"10.0.0.1:10250", true, "https://10.0.0.1:10250", false},
      {"https://10.0.0.1:10250", false, "https://10.0.0.1:10250", false},
      {"http://10.0.0.1:10255", true, "http://10.0.0.1:10255", false},
      {"", true, "https://worker-3:10250", true},
      {"", false, "http://worker-3:10255", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint + (c.https ? " https" : " http"));
    // Each case gets a new observer, so the count below starts from zero and a warning from an
    // earlier case can't satisfy a later one.
    auto observed = std::make_shared<ObserverCore>(Level::Debug);
    Result<std::string> ep = BuildEndpoint(c.endpoint, c.https, Logger(observed), host);
    ASSERT_TRUE(ep.ok());
    EXPECT_EQ(*ep, c.want);
    EXPECT_EQ(observed->WithMessage("Kubelet endpoint not defined, using default endpoint " + c.want).size(),
              c.warned ? 1u : 0u);
  }
  // Without a host name there is nothing to build a default from, so the lookup's error is
  // returned behind the prefix "unable to get hostname for default endpoint".
  ClientOptions broken{.hostname = [] { return Result<std::string>(Error::New("no name")); }};
  Result<std::string> ep = BuildEndpoint("", true, Logger(), broken);
  ASSERT_FALSE(ep.ok());
  EXPECT_EQ(ep.error().Message(), "unable to get hostname for default endpoint: no name");
  EXPECT_EQ(JoinURLPath("https://a:1/api/v1/nodes/n/proxy/", "/pods"), "https://a:1/api/v1/nodes/n/proxy/pods");
}

TEST(KubeletClientTest, CreationErrors) {
  // This server supplies certificate files and a directory. The cases below fail while the client
  // is being built, so an endpoint such as "x" is never contacted.
  FakeKubelet k({.mode = FakeKubelet::Mode::kTLS});
  const std::string not_ca = k.Dir() + "/not-a-ca.pem";
  // The file can be read but holds no certificate, which has to give a different message from a
  // file that can't be opened.
  WriteFile(not_ca, "hello\n");
  // With ca_file empty the path in the message is empty too, hence the two spaces in "cert path
  // could".
  ClientConfig tls_without_ca = Mode("tls");
  ClientConfig tls_bad_ca = Mode("tls");
  tls_bad_ca.tls.ca_file = not_ca;
  // The CA is valid, so loading gets past it and stops at the missing client certificate.
  ClientConfig tls_without_cert = Mode("tls");
  tls_without_cert.tls.ca_file = k.CAFile();
  ClientConfig tls_http = Mode("tls");
  tls_http.tls.ca_file = k.CAFile();
  tls_http.tls.cert_file = k.ClientCertFile();
  tls_http.tls.key_file = k.ClientKeyFile();
  // The directory is never created, so both ca.crt and token are missing; the CA is reported
  // first.
  ClientOptions empty_sa{.service_account_dir = k.Dir() + "/nothing"};
  // A configured ca_file is used in place of the directory's ca.crt, so this case gets as far as
  // the missing token.
  ClientConfig sa_with_ca = Mode("serviceAccount");
  sa_with_ca.tls.ca_file = k.CAFile();
  struct Case {
    std::string name;
    std::string endpoint;
    ClientConfig cfg;
    ClientOptions opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown mode", "x", Mode("password"), {}, "AuthType [password] not supported"},
      {"tls without ca_file", "x", tls_without_ca, {}, "cert path  could not be read: ca_file names no file"},
      {"tls, CA file without a certificate", "x", tls_bad_ca, {}, "X509_STORE_add_cert failed"},
      {"tls without a client certificate", "x", tls_without_cert, {}, "cert_file names no file"},
      {"tls over http",
       "http://10.0.0.1:10250",
       tls_http,
       {},
       "auth_type tls sends credentials: refusing the plain-text endpoint http://10.0.0.1:10250"},
      {"serviceAccount without its CA", "x", Mode("serviceAccount"), empty_sa,
       "cert path " + k.Dir() + "/nothing/ca.crt could not be read: the service account CA " +
           Quote(k.Dir() + "/nothing/ca.crt") + " cannot be opened: No such file or directory"},
      {"serviceAccount with ca_file but no token", "x", sa_with_ca, empty_sa,
       "unable to read token file " + k.Dir() + "/nothing/token: the service account token " +
           Quote(k.Dir() + "/nothing/token") + " cannot be opened: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = Build(c.endpoint, c.cfg, c.opts);
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err.Message(), c.want);
  }
  // The token in clear: refused for serviceAccount too.
  Built sa_http = Build("http://10.0.0.1:10250", Mode("serviceAccount"), ServiceAccount(k, "t"));
  // The directory holds a CA and a token here, so the refusal comes from the scheme and not from a
  // missing file.
  ASSERT_TRUE(sa_http.err);
  EXPECT_EQ(sa_http.err.Message(),
            "auth_type serviceAccount sends credentials: refusing the plain-text endpoint http://10.0.0.1:10250");
}

TEST(KubeletClientTest, InsecureSkipVerifyWarnsAndAcceptsAnyCertificate) {
  FakeKubelet k({.mode = FakeKubelet::Mode::kBearer, .token = "t"});
  k.SetSummary("{}");
  auto observed = std::make_shared<ObserverCore>(Level::Debug);
  ClientOptions sa = ServiceAccount(k, "t");
  // The pod's CA is not the kubelet's: only skipping verification connects.
  std::filesystem::copy_file(k.ClientCertFile(), sa.service_account_dir + "/ca.crt",
                             std::filesystem::copy_options::overwrite_existing);
  ClientConfig strict = Mode("serviceAccount");
  // A CA that doesn't match the kubelet is no error while building, since it is a valid
  // certificate file; the mismatch appears at the handshake inside Get.
  Built refused = Build(k.URL(), strict, sa);
  ASSERT_FALSE(refused.err) << refused.err.Message();
  EXPECT_FALSE(refused.client->Get(Context::Background(), "/stats/summary").ok());
  // Differs from strict in one field, so the changed outcome can only come from skipping
  // verification.
  ClientConfig lax = strict;
  lax.insecure_skip_verify = true;
  Built b = Build(k.URL(), lax, sa, Logger(observed));
  ASSERT_FALSE(b.err) << b.err.Message();
  // The warning is already there before the first request, once per built client.
  EXPECT_EQ(observed->WithMessage("insecure_skip_verify is set: the kubelet's certificate is not verified").size(), 1u);
  // The fake is in kBearer mode, so success also shows that the token is still sent when the
  // certificate isn't checked.
  EXPECT_TRUE(b.client->Get(Context::Background(), "/stats/summary").ok());
}

TEST(KubeletClientTest, AnswerErrors) {
  FakeKubelet k({.mode = FakeKubelet::Mode::kPlain});
  // Longer than kMaxQuotedBody, so the error text below must keep 1024 of the 5000 characters.
  std::string big_error(5000, 'e');
  k.SetIntercept([&](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (r.path == "/unauthorized") {
      w.WriteHeader(401);
      (void)w.Write("Unauthorized");
    } else if (r.path == "/broken") {
      w.WriteHeader(500);
      (void)w.Write(big_error);
    } else if (r.path == "/huge") {
      std::string chunk(1 << 20, ' ');
      // Offers 200 MiB against a limit of 64 MiB (67108864 bytes). The loop ends early once a
      // write fails, as it can when the client stops reading.
      for (int i = 0; i < 200; ++i) {
        if (w.Write(chunk)) break;
      }
    } else if (r.path == "/slow") {
      // Far longer than the 200 ms the client allows. Serve calls the hook without holding its
      // mutex, so the wait doesn't block other requests.
      r.ctx.Sleep(5s);
    } else if (r.path == "/empty") {
      // Has to be answered here: Serve itself turns an empty body into a 404.
      w.WriteHeader(200);
    } else {
      return false;
    }
    return true;
  });
  Built b = Build(k.HostPort(), Mode("none"));
  ASSERT_FALSE(b.err);
  Result<std::string> r = b.client->Get(Context::Background(), "/unauthorized");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "kubelet request GET " + k.URL() +
                                     "/unauthorized failed - \"401 Unauthorized\", "
                                     "response: \"Unauthorized\"");
  r = b.client->Get(Context::Background(), "/broken");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "kubelet request GET " + k.URL() +
                                     "/broken failed - \"500 Internal Server Error\", "
                                     "response: \"" +
                                     std::string(kMaxQuotedBody, 'e') + "\"");
  r = b.client->Get(Context::Background(), "/huge");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "failed to read Kubelet response body: kubelet response body larger than 67108864 bytes");
  auto [ctx, cancel] = Context::Background().WithTimeout(200ms);
  r = b.client->Get(ctx, "/slow");
  cancel();
  ASSERT_FALSE(r.ok());
  // Is looks through the wrapping, so the check holds whatever text the client adds around the
  // deadline error.
  EXPECT_TRUE(Is(r.error(), Context::DeadlineExceeded())) << r.error().Message();
  // The same client is used after four failed requests, and an empty body with status 200 counts
  // as success, not as an error.
  r = b.client->Get(Context::Background(), "/empty");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
}

TEST(KubeletClientTest, RotatedTokenIsPickedUp) {
  FakeKubelet k({.mode = FakeKubelet::Mode::kBearer, .token = "first"});
  k.SetSummary("{}");
  ClientOptions sa = ServiceAccount(k, "first");
  // Long enough for the stale request below to run before the next read of the file, and short
  // enough to wait out. The steps from here to that request must fit into 400 ms.
  sa.token_refresh = 400ms;
  Built b = Build(k.URL(), Mode("serviceAccount"), sa);
  ASSERT_FALSE(b.err) << b.err.Message();
  ASSERT_TRUE(b.client->Get(Context::Background(), "/stats/summary").ok());
  // The server changes at once, while the client keeps the token it has already read.
  k.SetToken("second");
  WriteFile(sa.service_account_dir + "/token", "second\n");
  // Until the file is read again the old token is sent.
  Result<std::string> stale = b.client->Get(Context::Background(), "/stats/summary");
  ASSERT_FALSE(stale.ok());
  EXPECT_NE(stale.error().Message().find("401 Unauthorized"), std::string::npos);
  // At least 450 ms pass after the stale request, so the 400 ms period has run out whenever the
  // last read took place.
  std::this_thread::sleep_for(450ms);
  Result<std::string> fresh = b.client->Get(Context::Background(), "/stats/summary");
  EXPECT_TRUE(fresh.ok()) << fresh.error().Message();
}

}  // namespace
}  // namespace quarnel::kubelet
