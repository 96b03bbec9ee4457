/*
 * Checks the path from auth type to finished connection settings, using scratch files and a map
 * that stands in for the process environment. The fixture gives each test a fresh directory; the
 * test writes the token, CA or kubeconfig files it needs, sets variables in vars_ and calls
 * CreateRestConfig with env_. Validate and ParseKubeconfig are also called directly, since they
 * need no environment. Steps inside a test depend on their order, because files and variables set
 * earlier stay in place for the later checks.
 */
#include "internal/k8sclient/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

namespace quarnel::k8sclient {
namespace {

// A scratch directory with an environment of its own.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/k8sconfig_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Looks into vars_ at the time of the call, so a variable changed halfway through a test takes
    // effect in the next CreateRestConfig. A name not in the map reads as unset.
    env_.getenv = [this](std::string_view name) -> std::optional<std::string> {
      auto it = vars_.find(std::string(name));
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    // Only the path is set. The directory does not exist until a test writes into it, which is how
    // the missing-token case arises.
    env_.service_account_dir = (dir_ / "sa").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Creates the parent directories, replaces an earlier file of the same name and returns the full
  // path, ready for KUBECONFIG.
  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(p) << text;
    return p.string();
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  Environment env_;
};

TEST_F(ConfigTest, ValidateChecksInOrder) {
  // An empty want stands for no error. The rows with several bad fields fix the order: auth type,
  // then qps, then burst. "ServiceAccount" shows that case matters.
  struct Case {
    APIConfig cfg;
    std::string want;
  } cases[] = {
      {{.auth_type = "serviceAccount"}, ""},
      {{.auth_type = "none", .kube_api_qps = 0, .kube_api_burst = 0}, ""},
      {{.auth_type = "kubeConfig", .kube_api_qps = 20, .kube_api_burst = 40}, ""},
      {{.auth_type = "tls"}, ""},
      {{.auth_type = "ServiceAccount"}, "invalid authType for kubernetes: ServiceAccount"},
      {{.auth_type = ""}, "invalid authType for kubernetes: "},
      {{.auth_type = "bogus", .kube_api_qps = -1}, "invalid authType for kubernetes: bogus"},
      {{.auth_type = "none", .kube_api_qps = -1, .kube_api_burst = -1}, "kube_api_qps must be greater than 0"},
      {{.auth_type = "none", .kube_api_burst = -1}, "kube_api_burst must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfg.auth_type);
    EXPECT_EQ(c.cfg.Validate().Message(), c.want);
  }
}

TEST_F(ConfigTest, InClusterAddressAndCredentials) {
  const std::string kMissing =
      "unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined";
  // Outside a cluster the variables are reported before the token is looked for.
  for (const char* auth : {"serviceAccount", "none"}) {
    Result<RestConfig> rc = CreateRestConfig({.auth_type = auth}, env_);
    ASSERT_FALSE(rc.ok());
    EXPECT_EQ(rc.error().Message(), kMissing);
  }
  // A port that is set but empty must give the same error as one that is unset.
  vars_["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  vars_["KUBERNETES_SERVICE_PORT"] = "";
  EXPECT_EQ(CreateRestConfig({.auth_type = "serviceAccount"}, env_).error().Message(), kMissing);

  vars_["KUBERNETES_SERVICE_PORT"] = "443";
  // With the address complete, the failure moves on to the token file. This has to run before the
  // token is written below.
  Result<RestConfig> no_token = CreateRestConfig({.auth_type = "serviceAccount"}, env_);
  ASSERT_FALSE(no_token.ok());
  EXPECT_NE(no_token.error().Message().find("/sa/token"), std::string::npos);

  // The contents play no part in these checks; the files only have to be readable.
  Write("sa/token", "abc\n");
  Write("sa/ca.crt", "-----BEGIN CERTIFICATE-----\n");
  // Only the host with colons gets brackets; the IPv4 address and the DNS name are joined to the
  // port as they are.
  struct Case {
    std::string host, want;
  } hosts[] = {{"10.0.0.1", "https://10.0.0.1:443"},
               {"fd00::1", "https://[fd00::1]:443"},
               {"kubernetes.default.svc", "https://kubernetes.default.svc:443"}};
  for (const Case& c : hosts) {
    vars_["KUBERNETES_SERVICE_HOST"] = c.host;
    // Only qps is set, so the loop also shows that one rate can be overridden while the other
    // keeps its default.
    Result<RestConfig> rc = CreateRestConfig({.auth_type = "serviceAccount", .kube_api_qps = 50}, env_);
    ASSERT_TRUE(rc.ok()) << rc.error().Message();
    EXPECT_EQ(rc->host, c.want);
    EXPECT_EQ(rc->bearer_token_file, (dir_ / "sa/token").string());
    EXPECT_EQ(rc->ca_file, (dir_ / "sa/ca.crt").string());
    EXPECT_EQ(rc->qps, 50);
    EXPECT_EQ(rc->burst, kDefaultBurst);
  }
  // "none": no credentials, but the server is verified (the pod's CA).
  Result<RestConfig> none = CreateRestConfig({.auth_type = "none"}, env_);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->bearer_token.empty());
  EXPECT_TRUE(none->bearer_token_file.empty());
  EXPECT_FALSE(none->insecure_skip_verify);
  EXPECT_EQ(none->ca_file, (dir_ / "sa/ca.crt").string());

  // The service variables must still be set here, because CreateRestConfig reports a missing
  // address before it gets to the tls refusal.
  Result<RestConfig> tls = CreateRestConfig({.auth_type = "tls"}, env_);
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().Message(), "auth_type tls has no cluster API connection settings");
}

// One context for each outcome: dev has a relative CA path and a token, prod has inline data, and
// basic has a password with an absolute token file. The plugin and provider contexts name users
// that are refused, and orphan names a cluster that is not listed.
constexpr const char* kKubeconfig = R"(apiVersion: v1
kind: Config
current-context: dev
clusters:
- name: dev-cluster
  cluster:
    server: https://dev.example.com:6443
    certificate-authority: certs/ca.pem
- name: prod-cluster
  cluster:
    server: https://prod.example.com
    certificate-authority-data: LS0tLS1CRUdJTg==
    tls-server-name: api.prod
users:
- name: dev-user
  user:
    token: t0ken
- name: prod-user
  user:
    client-certificate-data: Y2VydA==
    client-key-data: a2V5
- name: basic
  user:
    username: admin
    password: s3cret
    tokenFile: /var/run/token
- name: plugin
  user:
    exec:
      command: get-credentials
      apiVersion: client.authentication.k8s.io/v1
- name: provider
  user:
    auth-provider:
      name: oidc
contexts:
- name: dev
  context: {cluster: dev-cluster, user: dev-user}
- name: prod
  context: {cluster: prod-cluster, user: prod-user}
- name: basic
  context: {cluster: dev-cluster, user: basic}
- name: plugin
  context: {cluster: dev-cluster, user: plugin}
- name: provider
  context: {cluster: dev-cluster, user: provider}
- name: orphan
  context: {cluster: missing, user: dev-user}
)";

TEST_F(ConfigTest, KubeconfigContexts) {
  // The empty context argument falls back to current-context, which is dev, and the relative CA
  // path is joined to the base directory given here.
  Result<RestConfig> dev = ParseKubeconfig(kKubeconfig, "", "/home/u/.kube");
  ASSERT_TRUE(dev.ok()) << dev.error().Message();
  EXPECT_EQ(dev->host, "https://dev.example.com:6443");
  EXPECT_EQ(dev->ca_file, "/home/u/.kube/certs/ca.pem");
  EXPECT_EQ(dev->bearer_token, "t0ken");

  Result<RestConfig> prod = ParseKubeconfig(kKubeconfig, "prod", "/x");
  ASSERT_TRUE(prod.ok()) << prod.error().Message();
  EXPECT_EQ(prod->ca_data, "-----BEGIN");
  EXPECT_EQ(prod->cert_data, "cert");
  EXPECT_EQ(prod->key_data, "key");
  EXPECT_EQ(prod->tls_server_name, "api.prod");
  // Nothing from dev-user may leak into another context's settings.
  EXPECT_TRUE(prod->bearer_token.empty());

  Result<RestConfig> basic = ParseKubeconfig(kKubeconfig, "basic", "/x");
  ASSERT_TRUE(basic.ok());
  EXPECT_EQ(basic->username, "admin");
  EXPECT_EQ(basic->password, "s3cret");
  // The path is absolute, so the base directory "/x" is not put in front of it.
  EXPECT_EQ(basic->bearer_token_file, "/var/run/token");

  // Each row stops at a different step: the two refused kinds of user, the cluster lookup and the
  // context lookup.
  struct Case {
    std::string context, want;
  } failures[] = {
      {"plugin", "user \"plugin\": exec credential plugins are not supported"},
      {"provider", "user \"provider\": auth providers are not supported"},
      {"orphan", "cluster \"missing\" of context orphan was not found"},
      {"nope", "context was not found for specified context: nope"},
  };
  for (const Case& c : failures) {
    Result<RestConfig> rc = ParseKubeconfig(kKubeconfig, c.context, "/x");
    ASSERT_FALSE(rc.ok()) << c.context;
    EXPECT_EQ(rc.error().Message(), c.want);
  }
  // The list is never closed, so the YAML parser's own error comes back before any lookup.
  EXPECT_FALSE(ParseKubeconfig("clusters: [", "", "").ok());
  // The certificate decodes and only the key is bad, so the message has to name the field that
  // failed and not the first one read.
  Result<RestConfig> bad_data = ParseKubeconfig(
      "current-context: c\nclusters:\n- name: k\n  cluster: {server: 'https://h'}\n"
      "users:\n- name: u\n  user: {client-certificate-data: Y2VydA==, client-key-data: '!!'}\n"
      "contexts:\n- name: c\n  context: {cluster: k, user: u}\n",
      "", "");
  ASSERT_FALSE(bad_data.ok());
  EXPECT_EQ(bad_data.error().Message(), "client-key-data is not valid base64");
}

TEST_F(ConfigTest, KubeconfigAuthTypeReadsTheFileWithoutServiceVariables) {
  std::string path = Write("kube/config", kKubeconfig);
  // The first path does not exist and is passed over, even though KUBECONFIG names it; the second
  // one supplies the settings. No service variable is set, so this auth type must not ask for
  // them.
  vars_["KUBECONFIG"] = "/nonexistent/config:" + path;
  Result<RestConfig> rc = CreateRestConfig({.auth_type = "kubeConfig", .context = "prod", .kube_api_burst = 7}, env_);
  ASSERT_TRUE(rc.ok()) << rc.error().Message();
  EXPECT_EQ(rc->host, "https://prod.example.com");
  EXPECT_EQ(rc->burst, 7);
  EXPECT_EQ(rc->qps, kDefaultQPS);

  // The second file can be read, so its missing context is the final answer. The message has that
  // one cause: the in-cluster settings are not tried and the refusal of the first path is dropped.
  Result<RestConfig> missing = CreateRestConfig({.auth_type = "kubeConfig", .context = "staging"}, env_);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "error connecting to k8s with auth_type=kubeConfig: context was not found for specified context: staging");

  // HOME's kubeconfig when KUBECONFIG is unset.
  vars_.erase("KUBECONFIG");
  vars_["HOME"] = (dir_ / "home").string();
  Write("home/.kube/config", kKubeconfig);
  // The base directory is that of the file found, so the relative CA path lands under home/.kube.
  Result<RestConfig> home = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home->ca_file, (dir_ / "home/.kube/certs/ca.pem").string());
}

// A kubeconfig that cannot be read is passed over for the next one and the
// in-cluster settings; when neither is there, the error says why each
// named file was refused, before the in-cluster error.
TEST_F(ConfigTest, AnUnreadableKubeconfigIsNamedWhenNothingElseIsFound) {
  const std::string fifo = (dir_ / "fifo").string();
  // A plain open for reading would wait until some process opens the FIFO for writing, so this
  // case also guards against a hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir_ / "missing").string();
  // Both paths are named by KUBECONFIG, so both refusals are expected, in list order, with the
  // in-cluster error after them and "; " between the parts.
  vars_["KUBECONFIG"] = fifo + ":" + missing;
  Result<RestConfig> none = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            "error connecting to k8s with auth_type=kubeConfig: kubeconfig \"" + fifo +
                "\" is a FIFO, not a regular file; kubeconfig \"" + missing +
                "\" cannot be opened: No such file or directory; unable to load k8s config, KUBERNETES_SERVICE_HOST "
                "and KUBERNETES_SERVICE_PORT must be defined");

  // A context asked for, which only a kubeconfig has.
  Result<RestConfig> context = CreateRestConfig({.auth_type = "kubeConfig", .context = "prod"}, env_);
  ASSERT_FALSE(context.ok());
  EXPECT_NE(context.error().Message().find("is a FIFO, not a regular file"), std::string::npos)
      << context.error().Message();
  // With a context asked for, the missing context takes the place of the in-cluster error at the
  // end of the message.
  EXPECT_NE(context.error().Message().find("context was not found for specified context: prod"), std::string::npos);

  // HOME's kubeconfig is named only when something stands there.
  vars_.erase("KUBECONFIG");
  vars_["HOME"] = (dir_ / "home").string();
  // No file stands under HOME yet, so the message goes straight to the in-cluster error without
  // naming the path.
  Result<RestConfig> no_home_file = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
  ASSERT_FALSE(no_home_file.ok());
  EXPECT_EQ(no_home_file.error().Message(),
            "error connecting to k8s with auth_type=kubeConfig: unable to load k8s config, KUBERNETES_SERVICE_HOST "
            "and KUBERNETES_SERVICE_PORT must be defined");
  // A directory now stands where the file is expected, which is enough for HOME's path to be
  // reported.
  std::filesystem::create_directories(dir_ / "home/.kube/config");
  Result<RestConfig> home_dir = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
  ASSERT_FALSE(home_dir.ok());
  EXPECT_NE(home_dir.error().Message().find("is a directory, not a regular file"), std::string::npos)
      << home_dir.error().Message();

  // The in-cluster settings, when there, stand in as before.
  vars_["KUBECONFIG"] = fifo;
  vars_["KUBERNETES_SERVICE_HOST"] = "10.0.0.1";
  vars_["KUBERNETES_SERVICE_PORT"] = "443";
  // The token alone is enough: no CA file is written in this test, and InClusterConfig does not
  // read one.
  Write("sa/token", "abc\n");
  // HOME still points at the directory made above, but it is not looked at while KUBECONFIG is
  // set. The refused FIFO leaves no trace once the in-cluster settings succeed.
  Result<RestConfig> in_cluster = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
  ASSERT_TRUE(in_cluster.ok()) << in_cluster.error().Message();
  EXPECT_EQ(in_cluster->host, "https://10.0.0.1:443");
}

TEST_F(ConfigTest, KubeconfigCredentialsNeverGoToAPlainHttpServer) {
  struct Case {
    std::string name;
    std::string server;
    // Pasted in after four spaces of indentation, so a second field must bring its own line break
    // and four spaces, as the "basic" row does.
    std::string user;  // the user's fields
    bool refused;
  };
  const std::vector<Case> cases = {
      {"token", "http://127.0.0.1:8080", "token: secret-token", true},
      {"token file", "http://10.0.0.1:8080", "tokenFile: /var/token", true},
      {"basic", "http://api.example.com", "username: admin\n    password: secret-pass", true},
      {"nothing to send", "http://127.0.0.1:8080", "username: admin", false},
      {"https", "https://127.0.0.1:6443", "token: secret-token", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so each row has a file of its own and the expected
    // message can name it.
    const std::string path = Write("kube/" + c.name,
                                   "apiVersion: v1\nkind: Config\ncurrent-context: c\n"
                                   "clusters:\n- name: k\n  cluster:\n    server: " +
                                       c.server +
                                       "\n"
                                       "contexts:\n- name: c\n  context:\n    cluster: k\n    "
                                       "user: u\n"
                                       "users:\n- name: u\n  user:\n    " +
                                       c.user + "\n");
    vars_["KUBECONFIG"] = path;
    Result<RestConfig> rc = CreateRestConfig({.auth_type = "kubeConfig"}, env_);
    if (!c.refused) {
      EXPECT_TRUE(rc.ok()) << rc.error().Message();
      // Accepted rows have no message to compare.
      continue;
    }
    ASSERT_FALSE(rc.ok());
    // The full text pins both the file and the server, the two things a user needs to find the
    // entry.
    EXPECT_EQ(rc.error().Message(), "error connecting to k8s with auth_type=kubeConfig: kubeconfig " + path +
                                        ": refusing to send the user's token or password in plain text to " + c.server +
                                        ": give the cluster an https:// server, or a user without them");
    // The sample token and password both contain "secret" and the message's fixed wording does
    // not, so a hit would mean that a credential was copied into the error.
    EXPECT_EQ(rc.error().Message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace quarnel::k8sclient
