// Where a component connects or listens: endpoint, transport and dial
// timeout.
#pragma once

#include <string>
#include <string_view>

#include "cfgmap/conf.h"
#include "internal/base/context.h"

namespace quarnel::confignet {

// "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6", "unix",
// "unixgram", "unixpacket", "npipe" or "".
class TransportType {
 public:
  static constexpr bool kTextKind = true;
  TransportType() = default;
  TransportType(const char* name) : name_(name) {}  // NOLINT
  const std::string& String() const { return name_; }
  std::string MarshalText() const { return name_; }
  // Fails with "unsupported transport type %q".
  Error UnmarshalText(std::string_view text);
  bool IsZero() const { return name_.empty(); }
  friend bool operator==(const TransportType& a, const TransportType& b) { return a.name_ == b.name_; }

 private:
  std::string name_;
};

struct DialerConfig {
  cfgmap::Duration timeout{};  // 0: no limit
  static cfgmap::FieldList<DialerConfig> Fields() {
    return {cfgmap::Field("timeout", &DialerConfig::timeout).Doc("Time a connection attempt may take.")};
  }
};

// An open socket, closed when destroyed.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

struct AddrConfig {
  DialerConfig dialer_config;
  std::string endpoint;  // host:port, or a path for unix sockets and named pipes
  TransportType transport;

  Error Validate() const;
  Result<Socket> Dial(const Context& ctx) const;
  Result<Socket> Listen(const Context& ctx) const;

  static cfgmap::FieldList<AddrConfig> Fields() {
    return {cfgmap::Field("dialer", &AddrConfig::dialer_config).Doc("Settings of outgoing connections."),
            cfgmap::Field("endpoint", &AddrConfig::endpoint).Doc("Address as host:port, or a path for unix sockets."),
            cfgmap::Field("transport", &AddrConfig::transport).Doc("Transport protocol: tcp or unix.")};
  }
};

// An address whose transport is always "tcp".
struct TCPAddrConfig {
  DialerConfig dialer_config;
  std::string endpoint;

  Result<Socket> Dial(const Context& ctx) const;
  Result<Socket> Listen(const Context& ctx) const;

  static cfgmap::FieldList<TCPAddrConfig> Fields() {
    return {cfgmap::Field("dialer", &TCPAddrConfig::dialer_config).Doc("Settings of outgoing connections."),
            cfgmap::Field("endpoint", &TCPAddrConfig::endpoint).Doc("Address as host:port.")};
  }
};

// Checks the form of an endpoint a TCP listener binds: "host:port",
// "[IPv6]:port" or ":port", the port a number from 0 to 65535 (empty: any
// free port, as 0). Whether the host resolves and the port is free is left
// to the listener. Failures:
//   "address %q has no port (accepted: host:port, [IPv6]:port or :port)"
//   "port %q of address %q is not a number (accepted: 0 to 65535)"
//   "port %q of address %q is out of range (accepted: 0 to 65535)"
Error ValidateListenEndpoint(std::string_view endpoint);

// Whether a listener of the transport binds a host and port (tcp, tcp4,
// tcp6) rather than a path.
bool IsTCPTransport(const TransportType& transport);

// Checks a named pipe path (\\server\pipe\name).
Error ValidateNamedPipePath(std::string_view path);

}  // namespace quarnel::confignet
