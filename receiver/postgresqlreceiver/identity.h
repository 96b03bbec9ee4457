// The identity of the monitored server: `server.address` and `server.port`
// from the endpoint (a loopback host becomes this machine's host name; with
// transport unix the address is the socket path), and `service.instance.id`:
// host:port in the legacy resource model, a version 5 UUID of a seed in the
// single server model (gate receiver.postgresql.useOTelSemconv).
//
// Warnings (logged when a scraper is made): "Failed to parse endpoint;
// server.address and server.port will not be reported", "Failed to resolve
// the collector host name; reporting the configured loopback address
// instead", "Failed to parse Unix endpoint for service.instance.id; using raw
// endpoint in UUID seed", "Failed to resolve hostname for
// service.instance.id; UUID may not be unique for identical sockets on
// different machines", "Failed to parse endpoint for service.instance.id;
// using raw endpoint as UUID seed", "Unable to determine actual instance ID
// for constructing service.instance.id".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace quarnel::postgresqlreceiver {

struct Config;

// This machine's host name; tests give their own.
using HostnameFunc = std::function<Result<std::string>()>;
HostnameFunc SystemHostname();

struct ServerEndpoint {
  std::string address;
  int64_t port = 0;
  bool resolved = false;
};

// "localhost" in any case and loopback addresses become the host name.
std::string ResolveLoopbackHost(const std::string& host, const Logger& logger, const HostnameFunc& hostname);
Error ServerEndpointAttributes(const Config& cfg, const Logger& logger, const HostnameFunc& hostname,
                               std::string& address, int64_t& port);
ServerEndpoint NewServerEndpoint(const Config& cfg, const Logger& logger, const HostnameFunc& hostname);
std::string ResolveServiceInstanceSeed(const Config& cfg, const Logger& logger, const HostnameFunc& hostname);
std::string GetInstanceID(const std::string& endpoint, const Logger& logger, const HostnameFunc& hostname);
// The UUID text of the seed in the receiver's namespace.
Result<std::string> ServiceInstanceUUID(const std::string& seed);

}  // namespace quarnel::postgresqlreceiver
