// What the docker detector asks the container engine: its host's name and
// operating-system type, and the inspection of the container named like
// this host (the agent's own, when it runs in one).
//
//   Result<std::unique_ptr<Provider>> p = NewProvider({}, logger);
//   Result<std::string> os = (*p)->OSType(ctx);   // "linux", "z_os", ...
//
// The engine client takes the given options and then the standard client
// variables: DOCKER_HOST (default "unix:///var/run/docker.sock"),
// DOCKER_API_VERSION, DOCKER_CERT_PATH (ca.pem, cert.pem, key.pem) and
// DOCKER_TLS_VERIFY (any non-empty value verifies the engine's certificate).
//
// Texts: "could not initialize Docker client: %w", "failed to fetch Docker
// information: %w", "failed to fetch Docker OS type: %w", "failed to fetch
// container information: %w".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/env.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/docker/client.h"

namespace quarnel::metadataproviders::docker {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<quarnel::docker::ContainerJSON> ContainerInfo(const Context& ctx) = 0;
  virtual Result<std::string> Hostname(const Context& ctx) = 0;
  virtual Result<std::string> OSType(const Context& ctx) = 0;
};

// The operating system's host name.
using HostnameFunc = std::function<Result<std::string>()>;

struct ProviderSources {
  LookupEnv env{};          // empty: the process environment
  HostnameFunc hostname{};  // empty: gethostname
};

Result<std::unique_ptr<Provider>> NewProvider(const quarnel::docker::EngineOptions& opts, const Logger& logger,
                                              ProviderSources src = {});

// "zos" is "z_os" and "dragonfly" "dragonflybsd"; other values unchanged.
std::string OSTypeAttribute(std::string_view engine_os_type);

}  // namespace quarnel::metadataproviders::docker
