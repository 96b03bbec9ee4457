#include "config/confignet/confignet.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "internal/base/listen_address.h"
#include "internal/base/resolve.h"

namespace quarnel::confignet {

namespace {

constexpr std::array<std::string_view, 14> kTransports = {
    "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6", "unix", "unixgram", "unixpacket", "npipe", ""};

Error NpipeUnsupported() { return Error::New("npipe transport is only supported on Windows"); }

bool IsIP(std::string_view n) { return n.rfind("tcp", 0) == 0 || n.rfind("udp", 0) == 0; }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("address {}: missing port in address", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{host, std::string(addr.substr(colon + 1))};
}

int Family(std::string_view network) {
  if (network.back() == '4') return AF_INET;
  if (network.back() == '6') return AF_INET6;
  return AF_UNSPEC;
}

Error OpError(const char* op, std::string_view network, std::string_view addr, const char* call, int err) {
  return Errorf("{} {} {}: {}: {}", op, network, addr, call, std::strerror(err));
}

// Connects fd to sa within the time left; 0 on success, else an errno.
int ConnectWithin(int fd, const sockaddr* sa, socklen_t len, const Context& ctx, cfgmap::Duration timeout,
                  Error* ctx_err) {
  auto deadline = Context::Clock::now() + (timeout.count() > 0 ? timeout : std::chrono::hours(24 * 365));
  if (auto d = ctx.Deadline()) deadline = std::min(deadline, *d);
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, sa, len);
  if (rc != 0 && errno != EINPROGRESS) return errno;
  if (rc != 0) {
    while (true) {
      if (ctx.Done()) {
        *ctx_err = ctx.Err();
        return ETIMEDOUT;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Context::Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, int(std::min<long long>(left, 50)));
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

Result<Socket> DialNetwork(const Context& ctx, std::string_view network, std::string_view addr,
                           cfgmap::Duration timeout) {
  if (network == "npipe") return NpipeUnsupported();
  if (network == "unix" || network == "unixgram" || network == "unixpacket") {
    int type = network == "unix" ? SOCK_STREAM : network == "unixgram" ? SOCK_DGRAM : SOCK_SEQPACKET;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (addr.size() >= sizeof sa.sun_path) return OpError("dial", network, addr, "connect", ENAMETOOLONG);
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    Socket s(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return OpError("dial", network, addr, "socket", errno);
    Error ctx_err;
    if (int err = ConnectWithin(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, ctx, timeout, &ctx_err)) {
      if (ctx_err) return Errorf("dial {} {}: {}", network, addr, ctx_err);
      return OpError("dial", network, addr, "connect", err);
    }
    return s;
  }
  if (!IsIP(network)) return Errorf("dial {}: unknown network {}", network, network);
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  if (!hp.ok()) return Errorf("dial {} {}: {}", network, addr, hp.error());
  addrinfo hints{};
  hints.ai_family = Family(network);
  hints.ai_socktype = network.rfind("tcp", 0) == 0 ? SOCK_STREAM : SOCK_DGRAM;
  std::string host = hp->first.empty() ? "localhost" : hp->first;
  // The lookup counts in the dial's time, and the context ends it.
  std::optional<Context::Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Context::Clock::now() + timeout;
  Result<AddrInfoPtr> res = Resolve(ctx, host, hp->second, hints, deadline);
  if (!res.ok()) return Errorf("dial {} {}: {}", network, addr, res.error());
  int last = ECONNREFUSED;
  for (addrinfo* ai = res->get(); ai != nullptr; ai = ai->ai_next) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = errno;
      continue;
    }
    Error ctx_err;
    int err = ConnectWithin(s.fd(), ai->ai_addr, ai->ai_addrlen, ctx, timeout, &ctx_err);
    if (ctx_err) return Errorf("dial {} {}: {}", network, addr, ctx_err);
    if (err == 0) return s;
    last = err;
  }
  if (last == ETIMEDOUT) return Errorf("dial {} {}: i/o timeout", network, addr);
  return OpError("dial", network, addr, "connect", last);
}

Result<Socket> ListenNetwork(const Context& ctx, std::string_view network, std::string_view addr) {
  if (network == "npipe") return NpipeUnsupported();
  if (network == "unix" || network == "unixpacket") {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (addr.size() >= sizeof sa.sun_path) return OpError("listen", network, addr, "bind", ENAMETOOLONG);
    std::memcpy(sa.sun_path, addr.data(), addr.size());
    Socket s(::socket(AF_UNIX, (network == "unix" ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0));
    if (s.fd() < 0) return OpError("listen", network, addr, "socket", errno);
    if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return OpError("listen", network, addr, "bind", errno);
    }
    if (::listen(s.fd(), SOMAXCONN) != 0) return OpError("listen", network, addr, "listen", errno);
    return s;
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("listen {}: unknown network {}", network, network);  // only stream transports listen
  }
  // The lookup of a name ends with the context.
  Result<AddrInfoPtr> res = ListenAddresses(ctx, addr, Family(network), SOCK_STREAM);
  if (!res.ok()) return Errorf("listen {} {}: {}", network, addr, res.error());
  int last = EADDRNOTAVAIL;
  for (const addrinfo* ai : ListenOrder(res->get())) {
    Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (s.fd() < 0) {
      last = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.fd(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(s.fd(), SOMAXCONN) != 0) {
      last = errno;
      continue;
    }
    return s;
  }
  return OpError("listen", network, addr, "bind", last);
}

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Error TransportType::UnmarshalText(std::string_view text) {
  if (std::find(kTransports.begin(), kTransports.end(), text) == kTransports.end()) {
    return Errorf("unsupported transport type {}", Quote(text));
  }
  name_ = std::string(text);
  return {};
}

Error ValidateListenEndpoint(std::string_view endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address {} has no port (accepted: host:port, [IPv6]:port or :port)", Quote(endpoint));
  }
  const std::string_view port = endpoint.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Errorf("port {} of address {} is not a number (accepted: 0 to 65535)", Quote(port), Quote(endpoint));
  }
  const size_t digits = port.find_first_not_of('0');
  if (digits != std::string_view::npos && (port.size() - digits > 5 || std::stoi(std::string(port)) > 65535)) {
    return Errorf("port {} of address {} is out of range (accepted: 0 to 65535)", Quote(port), Quote(endpoint));
  }
  return {};
}

bool IsTCPTransport(const TransportType& transport) {
  const std::string& t = transport.String();
  return t == "tcp" || t == "tcp4" || t == "tcp6";
}

Error ValidateNamedPipePath(std::string_view path) {
  constexpr size_t kMax = 256;
  if (path.size() > kMax) {
    return Errorf("named pipe path {} exceeds maximum length of {} characters", Quote(path), kMax);
  }
  if (path.substr(0, 2) != "\\\\") return Errorf("named pipe path must start with \"\\\\\": {}", Quote(path));
  std::string lower(path);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t at = lower.find("\\pipe\\", 2);
  if (at == std::string::npos) return Errorf("named pipe path must contain \"\\pipe\\\": {}", Quote(path));
  if (at == 2) return Errorf("named pipe path must have a non-empty server name: {}", Quote(path));
  std::string_view name = path.substr(at + 6);
  if (name.empty()) {
    return Errorf("named pipe path must have a non-empty pipe name after \"\\pipe\\\": {}", Quote(path));
  }
  if (name.find('\\') != std::string_view::npos) {
    return Errorf("named pipe name must not contain backslashes: {}", Quote(path));
  }
  return {};
}

Error AddrConfig::Validate() const {
  const std::string& t = transport.String();
  if (t == "npipe") return ValidateNamedPipePath(endpoint);
  if (t.empty() || std::find(kTransports.begin(), kTransports.end(), t) == kTransports.end()) {
    return Errorf("invalid transport type {}", Quote(t));
  }
  return {};
}

Result<Socket> AddrConfig::Dial(const Context& ctx) const {
  return DialNetwork(ctx, transport.String(), endpoint, dialer_config.timeout);
}
Result<Socket> AddrConfig::Listen(const Context& ctx) const { return ListenNetwork(ctx, transport.String(), endpoint); }
Result<Socket> TCPAddrConfig::Dial(const Context& ctx) const {
  return DialNetwork(ctx, "tcp", endpoint, dialer_config.timeout);
}
Result<Socket> TCPAddrConfig::Listen(const Context& ctx) const { return ListenNetwork(ctx, "tcp", endpoint); }

}  // namespace quarnel::confignet
