/*
 * Answers questions about the current container and its Docker engine through an engine client.
 * NewProvider combines the caller's options with the DOCKER_* environment variables, creates the
 * client and picks the source of the host name. Each provider method then makes a fresh client
 * call and keeps nothing, so later answers can differ. The host name serves only to find the
 * container, while Hostname reports the name the engine gives for itself.
 */
#include "internal/metadataproviders/docker/metadata.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarnel::metadataproviders::docker {

namespace {

namespace engine = quarnel::docker;

class EngineProvider final : public Provider {
 public:
  EngineProvider(std::shared_ptr<engine::Client> client, HostnameFunc hostname)
      : client_(std::move(client)), hostname_(std::move(hostname)) {}

  // Looks up the container by this process's own host name, which works because Docker by default
  // names a container's host after its short ID. A container started with another host name may
  // not be found this way.
  Result<engine::ContainerJSON> ContainerInfo(const Context& ctx) override {
    Result<std::string> host = hostname_();
    if (!host.ok()) return host.error();
    Result<engine::ContainerJSON> c = client_->ContainerInspect(ctx, *host);
    if (!c.ok()) return Errorf("failed to fetch container information: {}", c.error());
    return c;
  }

  Result<std::string> Hostname(const Context& ctx) override {
    Result<engine::SystemInfo> info = client_->Info(ctx);
    if (!info.ok()) return Errorf("failed to fetch Docker information: {}", info.error());
    return info->name;
  }

  Result<std::string> OSType(const Context& ctx) override {
    Result<engine::SystemInfo> info = client_->Info(ctx);
    if (!info.ok()) return Errorf("failed to fetch Docker OS type: {}", info.error());
    return OSTypeAttribute(info->os_type);
  }

 private:
  std::shared_ptr<engine::Client> client_;
  HostnameFunc hostname_;
};

Result<std::string> OSHostname() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text ends in a
  // null byte even if a long name is cut off.
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Error::New(std::string("gethostname: ") + std::strerror(errno));
  return std::string(buf);
}

}  // namespace

// Translates the two engine names that differ from the attribute values; others, such as "linux",
// pass through unchanged.
std::string OSTypeAttribute(std::string_view engine_os_type) {
  if (engine_os_type == "zos") return "z_os";
  if (engine_os_type == "dragonfly") return "dragonflybsd";
  return std::string(engine_os_type);
}

Result<std::unique_ptr<Provider>> NewProvider(const engine::EngineOptions& opts, const Logger& logger,
                                              ProviderSources src) {
  const LookupEnv env = src.env ? src.env : LookupEnv(ProcessEnv);
  engine::Config cfg;
  cfg.endpoint = std::string(engine::kDefaultEndpoint);
  cfg.docker_api_version.clear();  // the client's default unless the environment names one
  if (std::optional<std::string> v = env("DOCKER_API_VERSION"); v && !v->empty()) cfg.docker_api_version = *v;
  // A certificate directory is what switches on these TLS settings, with fixed file names inside
  // it. Without it DOCKER_TLS_VERIFY is not even read.
  if (std::optional<std::string> certs = env("DOCKER_CERT_PATH"); certs && !certs->empty()) {
    configtls::ClientConfig& tls = cfg.tls.GetOrInsertDefault();
    tls.config.ca_file = *certs + "/ca.pem";
    tls.config.cert_file = *certs + "/cert.pem";
    tls.config.key_file = *certs + "/key.pem";
    const std::optional<std::string> verify = env("DOCKER_TLS_VERIFY");
    // Presence decides, not the value: unset or empty skips verification, while any other text,
    // even "0", keeps it on.
    tls.insecure_skip_verify = !verify || verify->empty();
  }
  engine::EngineOptions all = opts;
  // A host in the caller's options wins, and DOCKER_HOST only fills the gap. The change goes into
  // a copy because opts is const.
  if (std::optional<std::string> host = env("DOCKER_HOST"); host && !host->empty() && all.host.empty()) {
    all.host = *host;
  }
  Result<std::shared_ptr<engine::Client>> client = engine::Client::New(cfg, logger, all);
  if (!client.ok()) return Errorf("could not initialize Docker client: {}", client.error());
  return std::unique_ptr<Provider>(
      std::make_unique<EngineProvider>(std::move(*client), src.hostname ? src.hostname : HostnameFunc(OSHostname)));
}

}  // namespace quarnel::metadataproviders::docker
