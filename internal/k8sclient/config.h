// Cluster API connection settings: the settings record every component
// that talks to the cluster API carries (`APIConfig`), and the connection
// settings made from it (`RestConfig`), in-cluster or from a kubeconfig.
//
//   APIConfig api{.auth_type = "serviceAccount"};
//   if (Error err = api.Validate()) ...
//   Result<RestConfig> rc = CreateRestConfig(api);   // reads the environment
//
// Texts:
//   "invalid authType for kubernetes: <value>"
//   "kube_api_qps must be greater than 0", "kube_api_burst must be greater than 0"
//   "unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"
//   "error connecting to k8s with auth_type=kubeConfig: <cause>"; when no
//   kubeconfig could be read and the in-cluster settings are missing too,
//   the cause names each file refused ("kubeconfig "<path>" is a FIFO, not
//   a regular file; ...") before the in-cluster error: every path of
//   KUBECONFIG, and HOME's ~/.kube/config when it exists
//
// "none" sends no credentials and still verifies the server's certificate
// (against the service-account CA when the pod has one, else the system's
// roots). "tls" has no cluster connection of its own: CreateRestConfig
// refuses it. A kubeconfig whose server is plain http:// and whose user
// holds a token, a token file or a password is refused (credentials never
// travel in clear), naming the file and the server. Kubeconfig users that name an exec plugin or an auth provider
// are refused: this client runs no external program.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::k8sclient {

inline constexpr std::string_view kAuthTypeNone = "none";
inline constexpr std::string_view kAuthTypeServiceAccount = "serviceAccount";
inline constexpr std::string_view kAuthTypeKubeConfig = "kubeConfig";
inline constexpr std::string_view kAuthTypeTLS = "tls";

struct APIConfig {
  std::string auth_type{};  // auth_type
  std::string context{};    // context: with kubeConfig, instead of the file's current context
  float kube_api_qps = 0;   // 0: the client's default
  int kube_api_burst = 0;   // 0: the client's default

  Error Validate() const;
};

// The client's defaults when the settings leave the rate at 0.
inline constexpr float kDefaultQPS = 5;
inline constexpr int kDefaultBurst = 10;

// Where and how to connect. Data fields hold PEM text, file fields paths;
// a token file is read again whenever it changes (rotated tokens).
struct RestConfig {
  std::string host{};  // "https://10.0.0.1:443"
  std::string ca_file{};
  std::string ca_data{};
  std::string cert_file{};
  std::string cert_data{};
  std::string key_file{};
  std::string key_data{};
  bool insecure_skip_verify = false;
  std::string tls_server_name{};
  std::string bearer_token{};
  std::string bearer_token_file{};
  std::string username{};
  std::string password{};
  float qps = kDefaultQPS;
  int burst = kDefaultBurst;
};

// The process environment as CreateRestConfig reads it; tests replace it.
struct Environment {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::string service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
  static Environment FromProcess();
};

Result<RestConfig> CreateRestConfig(const APIConfig& cfg, const Environment& env = Environment::FromProcess());

// The in-cluster settings: the address from KUBERNETES_SERVICE_HOST/_PORT
// (an IPv6 host in brackets), the service account's token file and CA.
Result<RestConfig> InClusterConfig(const Environment& env);

// The settings of one context of a kubeconfig text (`context` empty: the
// file's current context). Relative file paths are taken from `base_dir`.
Result<RestConfig> ParseKubeconfig(std::string_view text, std::string_view context, std::string_view base_dir);

// The refusal of a kubeconfig's settings that would send a token or a
// password to a plain http:// server; none otherwise.
Error RefusePlainTextCredentials(const RestConfig& rc, std::string_view kubeconfig);

// How auth_type kubeConfig treats a plain http:// server, for the key's
// description in every component that reads a kubeconfig.
inline constexpr std::string_view kKubeConfigPlainTextDoc =
    " With kubeConfig, a plain http:// server is refused when the kubeconfig's user holds a token, a token file or a "
    "password: credentials are never sent in clear.";

}  // namespace quarnel::k8sclient
