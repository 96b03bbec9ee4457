/*
 * Works out how the monitored server is named in telemetry: its address and port, a host:port
 * instance ID, and the seed and UUID of the other instance ID form. Each starts from the
 * configured endpoint, split by SplitHostPort, and replaces a loopback host with this machine's
 * name, since "localhost" would mean a different server on each machine. The host name comes
 * through a HostnameFunc passed in by the caller. Problems with the endpoint or host name are
 * logged as warnings and answered with a fallback, so they don't stop the receiver.
 */
#include "receiver/postgresqlreceiver/identity.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "internal/common/uuid/uuid.h"
#include "receiver/postgresqlreceiver/config.h"

namespace quarnel::postgresqlreceiver {

namespace {

// Part of the input to each UUID: changing it changes the service.instance.id of servers already
// being reported.
constexpr std::string_view kNamespace = "4d63009a-8d0f-11ee-aad7-4c796ed8e320";

bool EqualFoldLocalhost(std::string_view h) {
  static constexpr std::string_view kLocal = "localhost";
  if (h.size() != kLocal.size()) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocal[i]) return false;
  }
  return true;
}

bool LoopbackAddress(const std::string& h) {
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback address.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

Error ParsePort(const std::string& text, int64_t& port) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Comparing p with the end rejects trailing text: "54x" parses as 54 but stops at the x. In that
  // case port already holds 54 although an error is returned.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) {
    return Errorf("invalid port {}", Quote(text));
  }
  return {};
}

// The added leading slash makes the path absolute, and normalizing removes doubled slashes and
// dots: host "var//run/./pg" with port "5432" gives "/var/run/pg/.s.PGSQL.5432".
std::string SocketPath(const std::string& host, const std::string& port) {
  return std::filesystem::path("/" + host + "/.s.PGSQL." + port).lexically_normal().string();
}

}  // namespace

HostnameFunc SystemHostname() {
  return []() -> Result<std::string> {
    // Zero-filled and one byte larger than the length passed on, so the name ends in a NUL even if
    // it was cut short.
    char buf[256] = {};
    if (gethostname(buf, sizeof(buf) - 1) != 0) return Error::New("gethostname failed");
    if (buf[0] == '\0') return Error::New("empty host name");
    return std::string(buf);
  };
}

std::string ResolveLoopbackHost(const std::string& host, const Logger& logger, const HostnameFunc& hostname) {
  // Other hosts return here without a host name lookup, so a failing lookup matters only for
  // loopback endpoints.
  if (!EqualFoldLocalhost(host) && !LoopbackAddress(host)) return host;
  Result<std::string> name = hostname();
  if (!name.ok()) {
    logger.Warn("Failed to resolve the collector host name; reporting the configured loopback address instead",
                {{"host", host}, ErrorField(name.error())});
    return host;
  }
  return *name;
}

Error ServerEndpointAttributes(const Config& cfg, const Logger& logger, const HostnameFunc& hostname,
                               std::string& address, int64_t& port) {
  std::string host, port_text;
  if (Error err = SplitHostPort(cfg.addr.endpoint, host, port_text)) return err;
  if (Error err = ParsePort(port_text, port)) return err;
  address = cfg.addr.transport.String() == "unix" ? SocketPath(host, port_text)
                                                  : ResolveLoopbackHost(host, logger, hostname);
  return {};
}

ServerEndpoint NewServerEndpoint(const Config& cfg, const Logger& logger, const HostnameFunc& hostname) {
  ServerEndpoint e;
  if (Error err = ServerEndpointAttributes(cfg, logger, hostname, e.address, e.port)) {
    logger.Warn("Failed to parse endpoint; server.address and server.port will not be reported",
                {{"endpoint", cfg.addr.endpoint}, ErrorField(err)});
    // Returns a fresh record instead of e, whose port may have been written before the error.
    return ServerEndpoint{};
  }
  e.resolved = true;
  return e;
}

std::string ResolveServiceInstanceSeed(const Config& cfg, const Logger& logger, const HostnameFunc& hostname) {
  const std::string& endpoint = cfg.addr.endpoint;
  std::string host, port_text;
  if (cfg.addr.transport.String() == "unix") {
    std::string path = endpoint;
    int64_t port = 0;
    // The number is parsed only to check it; the path is built from the port's text.
    Error err = SplitHostPort(endpoint, host, port_text);
    if (!err) err = ParsePort(port_text, port);
    if (err) {
      logger.Warn("Failed to parse Unix endpoint for service.instance.id; using raw endpoint in UUID seed",
                  {{"endpoint", endpoint}, ErrorField(err)});
    } else {
      path = SocketPath(host, port_text);
    }
    std::string name;
    if (Result<std::string> h = hostname(); h.ok()) {
      name = *h;
    } else {
      logger.Warn(
          "Failed to resolve hostname for service.instance.id; UUID may not be unique for identical sockets on "
          "different machines",
          {{"endpoint", endpoint}, ErrorField(h.error())});
    }
    std::string seed = "unix";
    // NUL can't occur in a host name or a path, so the three parts can't run together into the
    // same seed. It is appended as a char because a string literal would end at it. With no host
    // name the middle part is empty.
    seed += '\0';
    seed += name;
    seed += '\0';
    seed += path;
    return seed;
  }
  // Unlike the unix branch, this one does not check that the port is a number: "localhost:abc" on
  // host db1 gives "db1:abc".
  if (Error err = SplitHostPort(endpoint, host, port_text)) {
    logger.Warn("Failed to parse endpoint for service.instance.id; using raw endpoint as UUID seed",
                {{"endpoint", endpoint}, ErrorField(err)});
    return endpoint;
  }
  const std::string resolved = ResolveLoopbackHost(host, logger, hostname);
  // An unchanged host returns the endpoint as written, which keeps brackets that splitting
  // removed, as in "[fe80::1]:5432".
  if (resolved == host) return endpoint;
  if (resolved.find(':') != std::string::npos) return "[" + resolved + "]:" + port_text;
  return resolved + ":" + port_text;
}

std::string GetInstanceID(const std::string& endpoint, const Logger& logger, const HostnameFunc& hostname) {
  std::string host, port;
  if (Error err = SplitHostPort(endpoint, host, port)) {
    logger.Warn("Unable to determine actual instance ID for constructing service.instance.id", {ErrorField(err)});
    return "unknown:5432";
  }
  // Adds no brackets, unlike the seed: "[::1]:5432" on a host named "fe80::2" gives
  // "fe80::2:5432".
  return ResolveLoopbackHost(host, logger, hostname) + ":" + port;
}

Result<std::string> ServiceInstanceUUID(const std::string& seed) {
  // Parsed once, on the first call, and reused. The same seed gives the same UUID across runs and
  // machines.
  static const Result<uuid::Bytes> ns = uuid::Parse(kNamespace);
  if (!ns.ok()) return ns.error();
  return uuid::V5(*ns, seed);
}

}  // namespace quarnel::postgresqlreceiver
