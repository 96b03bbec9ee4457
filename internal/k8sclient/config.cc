/*
 * Turns an auth type into the address, credentials and rate limits for the cluster API.
 * CreateRestConfig picks the source: for kubeConfig, FromKubeconfig reads a file, ParseKubeconfig
 * turns its text into settings and RefusePlainTextCredentials checks them; the in-cluster types
 * start from the service variables and the service account directory. Variables and that directory
 * come in through the Environment argument, so calls share no state here. Rate overrides go on
 * last, whatever the source. Validate is a separate step that CreateRestConfig does not call.
 */
#include "internal/k8sclient/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "cfgmap/yaml.h"
#include "internal/base/base64.h"
#include "internal/base/named_file.h"

namespace quarnel::k8sclient {
namespace {

// A null map gives a null result, so Str and Bool treat a missing parent like a missing key.
const cfgmap::Value* Get(const cfgmap::Value* v, std::string_view key) { return v == nullptr ? nullptr : v->Find(key); }

// A missing key, a value that is not a string and an empty string all come back as empty; callers
// cannot tell them apart.
std::string Str(const cfgmap::Value* v, std::string_view key) {
  const cfgmap::Value* f = Get(v, key);
  return f != nullptr && f->IsString() ? f->str() : std::string();
}

// Only a scalar of boolean kind can give true. Anything else reads as false, which leaves
// certificate checking on for insecure-skip-tls-verify.
bool Bool(const cfgmap::Value* v, std::string_view key) {
  const cfgmap::Value* f = Get(v, key);
  return f != nullptr && f->IsScalar() && f->scalar().kind() == Plain::Kind::Bool && f->scalar().AsBool();
}

// The element of a named list ("clusters", "users", "contexts") by name.
const cfgmap::Value* Named(const cfgmap::Value& root, std::string_view list, std::string_view name,
                           std::string_view inner) {
  const cfgmap::Value* l = root.Find(list);
  if (l == nullptr || !l->IsList()) return nullptr;
  for (const cfgmap::Value& e : l->list()) {
    // The first entry with the name decides. If its inner value is not a map the result is null,
    // and later entries of the same name are not tried.
    if (Str(&e, "name") == name) {
      const cfgmap::Value* in = e.Find(inner);
      return in != nullptr && in->IsMap() ? in : nullptr;
    }
  }
  return nullptr;
}

std::string Resolve(std::string_view base_dir, const std::string& path) {
  // An unset field must stay empty, not become the directory itself. With base_dir "/x",
  // "certs/ca.pem" becomes "/x/certs/ca.pem", while "" and "/a.pem" are returned unchanged.
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return std::string(base_dir) + "/" + path;
}

// A file field or its inline "-data" twin (base64).
Error FileOrData(const cfgmap::Value* v, std::string_view key, std::string_view base_dir, std::string& file,
                 std::string& data) {
  file = Resolve(base_dir, Str(v, key));
  std::string encoded = Str(v, std::string(key) + "-data");
  // Without the inline twin, data keeps what it held. When both forms are given both are filled
  // in, and no preference is settled here.
  if (encoded.empty()) return {};
  // Padded or not, one encoding per byte string.
  std::optional<std::string> decoded = Base64Decode(encoded, {.padding_optional = true, .canonical = true});
  // Names the field only, so the rejected key or certificate text does not end up in the error.
  if (!decoded) return Errorf("{}-data is not valid base64", key);
  data = std::move(*decoded);
  return {};
}

}  // namespace

Error APIConfig::Validate() const {
  if (auth_type != kAuthTypeNone && auth_type != kAuthTypeServiceAccount && auth_type != kAuthTypeKubeConfig &&
      auth_type != kAuthTypeTLS) {
    return Errorf("invalid authType for kubernetes: {}", auth_type);
  }
  // Only negative rates are refused: 0 passes, because it selects the client's default.
  if (kube_api_qps < 0) return Error::New("kube_api_qps must be greater than 0");
  if (kube_api_burst < 0) return Error::New("kube_api_burst must be greater than 0");
  return {};
}

Environment Environment::FromProcess() {
  Environment env;
  env.getenv = [](std::string_view name) -> std::optional<std::string> {
    // The name is copied first because a string_view need not end in a null byte, which
    // std::getenv requires. An unset variable gives nullopt, a set but empty one gives "".
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return env;
}

namespace {

Result<std::string> InClusterHost(const Environment& env) {
  std::optional<std::string> host = env.getenv("KUBERNETES_SERVICE_HOST");
  std::optional<std::string> port = env.getenv("KUBERNETES_SERVICE_PORT");
  if (!host || !port || host->empty() || port->empty()) {
    return Error::New("unable to load k8s config, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  if (host->find(':') != std::string::npos) return "https://[" + *host + "]:" + *port;
  return "https://" + *host + ":" + *port;
}

}  // namespace

Result<RestConfig> InClusterConfig(const Environment& env) {
  Result<std::string> host = InClusterHost(env);
  if (!host.ok()) return host.error();
  RestConfig rc;
  rc.host = std::move(*host);
  rc.bearer_token_file = env.service_account_dir + "/token";
  // The read only proves that the token can be had; its text is dropped and the path alone is
  // kept, so a rotated token can be picked up later.
  Result<std::string> token = ReadNamedFile("the service account token", rc.bearer_token_file);
  if (!token.ok()) return token.error();
  rc.ca_file = env.service_account_dir + "/ca.crt";
  return rc;
}

Error RefusePlainTextCredentials(const RestConfig& rc, std::string_view kubeconfig) {
  // A username alone does not count as a credential, and neither does a client certificate.
  const bool credentials = !rc.bearer_token.empty() || !rc.bearer_token_file.empty() || !rc.password.empty();
  if (!credentials || rc.host.rfind("http://", 0) != 0) return {};
  return Errorf(
      "kubeconfig {}: refusing to send the user's token or password in plain text to {}: give the cluster an "
      "https:// server, or a user without them",
      kubeconfig, rc.host);
}

Result<RestConfig> ParseKubeconfig(std::string_view text, std::string_view context, std::string_view base_dir) {
  Result<cfgmap::Value> parsed = cfgmap::ParseYAML(text);
  if (!parsed.ok()) return parsed.error();
  const cfgmap::Value& root = *parsed;
  if (!root.IsMap()) return Error::New("invalid configuration: no configuration has been provided");
  std::string ctx_name = context.empty() ? Str(&root, "current-context") : std::string(context);
  if (ctx_name.empty()) return Error::New("invalid configuration: no context chosen");
  const cfgmap::Value* ctx = Named(root, "contexts", ctx_name, "context");
  if (ctx == nullptr) return Errorf("context was not found for specified context: {}", ctx_name);
  std::string cluster_name = Str(ctx, "cluster");
  const cfgmap::Value* cluster = Named(root, "clusters", cluster_name, "cluster");
  if (cluster == nullptr) return Errorf("cluster {} of context {} was not found", Quote(cluster_name), ctx_name);
  RestConfig rc;
  rc.host = Str(cluster, "server");
  if (rc.host.empty()) return Errorf("cluster {} has no server", Quote(cluster_name));
  rc.insecure_skip_verify = Bool(cluster, "insecure-skip-tls-verify");
  rc.tls_server_name = Str(cluster, "tls-server-name");
  if (Error err = FileOrData(cluster, "certificate-authority", base_dir, rc.ca_file, rc.ca_data)) return err;
  std::string user_name = Str(ctx, "user");
  // A context may leave out its user; the settings then carry no credentials.
  if (!user_name.empty()) {
    const cfgmap::Value* user = Named(root, "users", user_name, "user");
    if (user == nullptr) return Errorf("user {} of context {} was not found", Quote(user_name), ctx_name);
    // The presence of the key is enough for refusal, even when the user also has a token.
    if (user->Find("exec") != nullptr) {
      return Errorf("user {}: exec credential plugins are not supported", Quote(user_name));
    }
    if (user->Find("auth-provider") != nullptr) {
      return Errorf("user {}: auth providers are not supported", Quote(user_name));
    }
    if (Error err = FileOrData(user, "client-certificate", base_dir, rc.cert_file, rc.cert_data)) return err;
    if (Error err = FileOrData(user, "client-key", base_dir, rc.key_file, rc.key_data)) return err;
    rc.bearer_token = Str(user, "token");
    rc.bearer_token_file = Resolve(base_dir, Str(user, "tokenFile"));
    rc.username = Str(user, "username");
    rc.password = Str(user, "password");
  }
  // Either form counts, so a certificate from a file may go with an inline key. With no user both
  // sides are false and the check passes.
  bool has_cert = !rc.cert_file.empty() || !rc.cert_data.empty();
  bool has_key = !rc.key_file.empty() || !rc.key_data.empty();
  if (has_cert != has_key) return Errorf("user {}: a client certificate needs its key", Quote(user_name));
  return rc;
}

namespace {

// The first file that can be read settles the outcome: its parse error or missing context is
// returned as it is, and later paths are neither tried nor merged.
Result<RestConfig> FromKubeconfig(const APIConfig& cfg, const Environment& env) {
  std::vector<std::string> paths;
  bool named = false;  // by KUBECONFIG, where a missing file is a refusal too
  if (std::optional<std::string> list = env.getenv("KUBECONFIG"); list && !list->empty()) {
    named = true;
    std::string_view rest = *list;
    // Empty entries are skipped: "/a::/b" gives "/a" and "/b". A list of colons alone gives no
    // paths, yet HOME is still not consulted.
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view p = rest.substr(0, colon);
      if (!p.empty()) paths.emplace_back(p);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  } else if (std::optional<std::string> home = env.getenv("HOME"); home && !home->empty()) {
    paths.push_back(*home + "/.kube/config");
  }
  // Why each named file could not be read, told when nothing else is found.
  std::vector<Error> refusals;
  for (const std::string& path : paths) {
    Result<std::string> text = ReadNamedFile("kubeconfig", path);
    if (!text.ok()) {
      std::error_code ec;
      // HOME's path is only a default, so its absence is not worth reporting. symlink_status does
      // not follow links, so a dangling link counts as present and is reported.
      if (named || std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
        refusals.push_back(text.error());
      }
      continue;
    }
    // Relative paths inside the file are taken from its own directory: "/home/u/.kube/config"
    // gives "/home/u/.kube". A bare file name gives "", which leaves them as written.
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash);
    Result<RestConfig> rc = ParseKubeconfig(*text, cfg.context, dir);
    if (rc.ok()) {
      if (Error err = RefusePlainTextCredentials(*rc, path)) return err;
    }
    return rc;
  }
  // No kubeconfig: the in-cluster settings stand in, unless a context was
  // asked for, which only a kubeconfig has.
  Result<RestConfig> in_cluster = cfg.context.empty()
                                      ? InClusterConfig(env)
                                      : Result<RestConfig>(
                                            Errorf("context was not found for specified context: {}", cfg.context));
  // Success drops the refusals collected on the way.
  if (in_cluster.ok() || refusals.empty()) return in_cluster;
  refusals.push_back(in_cluster.error());
  return Join(refusals, "; ");
}

}  // namespace

Result<RestConfig> CreateRestConfig(const APIConfig& cfg, const Environment& env) {
  // A placeholder: each branch below either replaces it or returns.
  Result<RestConfig> rc = Error::New("unset");
  if (cfg.auth_type == kAuthTypeKubeConfig) {
    rc = FromKubeconfig(cfg, env);
    if (!rc.ok()) return Errorf("error connecting to k8s with auth_type={}: {}", kAuthTypeKubeConfig, rc.error());
  } else {
    // The address comes before the auth type is looked at, so outside a cluster the missing
    // variables are what gets reported.
    Result<std::string> host = InClusterHost(env);
    if (!host.ok()) return host.error();
    if (cfg.auth_type == kAuthTypeNone) {
      RestConfig none;
      none.host = std::move(*host);
      // No credentials, but the server is still verified.
      std::string ca = env.service_account_dir + "/ca.crt";
      // The CA path is set only when the file can be read; otherwise it stays empty and the
      // connection is not tied to a file that is not there.
      if (ReadNamedFile("the service account CA", ca).ok()) none.ca_file = ca;
      rc = std::move(none);
    } else if (cfg.auth_type == kAuthTypeServiceAccount) {
      rc = InClusterConfig(env);
      if (!rc.ok()) return rc.error();
    } else if (cfg.auth_type == kAuthTypeTLS) {
      return Error::New("auth_type tls has no cluster API connection settings");
    } else {
      return Errorf("invalid authType for kubernetes: {}", cfg.auth_type);
    }
  }
  // Failures have already returned, so rc holds a value here. A rate of 0 leaves the RestConfig
  // default in place.
  if (cfg.kube_api_qps > 0) rc->qps = cfg.kube_api_qps;
  if (cfg.kube_api_burst > 0) rc->burst = cfg.kube_api_burst;
  return rc;
}

}  // namespace quarnel::k8sclient
