#include "internal/sqldb/sqlbrowser.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/resolve.h"

namespace quarnel::sqldb::detail {
namespace {

using Clock = std::chrono::steady_clock;

// The request for one instance's details (CLNT_UCAST_INST); its name is at
// most 32 bytes.
constexpr unsigned char kInstanceRequest = 0x04;
// The first byte of an answer (SVR_RESP), then its length, little-endian.
constexpr unsigned char kAnswer = 0x05;
constexpr size_t kMaxInstanceName = 32;
// An answer's data is at most 1,024 bytes for one instance.
constexpr size_t kMaxAnswer = 3 + 1024;

constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr auto kResend = std::chrono::seconds(1);

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// The host's addresses; the wait for the resolver ends with the context or
// the deadline.
Result<AddrInfoPtr> ResolveBrowser(const Context& ctx, const std::string& host, int port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  return Resolve(ctx, host, std::to_string(port), hints, deadline);
}

}  // namespace

const Error& NoValidPort() {
  static const Error e = Error::Sentinel("has no valid TCP port");
  return e;
}

Result<int> ParseBrowserAnswer(std::string_view answer, std::string_view instance) {
  if (answer.size() < 3 || static_cast<unsigned char>(answer[0]) != kAnswer) {
    return Error::New("not an SQL Browser answer");
  }
  const size_t size = static_cast<unsigned char>(answer[1]) | (static_cast<size_t>(answer[2]) & 0xff) << 8;
  if (size != answer.size() - 3) {
    return Errorf("SQL Browser answer of {} bytes says it holds {}", answer.size() - 3, size);
  }
  // Pairs of name;value;, an instance's list ending in ";;".
  std::string_view data = answer.substr(3);
  bool seen = false;  // the instance is in the answer
  bool ours = false;  // the pairs read are of the instance
  while (!data.empty()) {
    const size_t name_end = data.find(';');
    if (name_end == std::string_view::npos) break;
    const std::string_view name = data.substr(0, name_end);
    data.remove_prefix(name_end + 1);
    if (name.empty()) {
      // The end of one instance's list.
      ours = false;
      continue;
    }
    const size_t value_end = data.find(';');
    if (value_end == std::string_view::npos) break;
    const std::string_view value = data.substr(0, value_end);
    data.remove_prefix(value_end + 1);
    if (SameName(name, "InstanceName")) {
      ours = SameName(value, instance);
      seen = seen || ours;
    } else if (ours && SameName(name, "tcp")) {
      int port = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port <= 0 || port > 65535) {
        return Errorf("SQL Browser gives instance {} the TCP port {}", instance, Quote(value));
      }
      return port;
    }
  }
  if (!seen) return Errorf("SQL Browser does not know instance {}", instance);
  return Errorf("SQL Browser lists no TCP port for instance {}", instance);
}

Result<int> LookUpInstancePort(const Context& ctx, const std::string& host, const std::string& instance,
                               Clock::duration timeout, int browser_port) {
  if (instance.empty() || instance.size() > kMaxInstanceName) {
    return Errorf("instance name {} is not 1 to {} bytes", Quote(instance), kMaxInstanceName);
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  auto addresses = ResolveBrowser(ctx, host, browser_port, deadline);
  if (!addresses.ok()) return addresses.error();
  const addrinfo* to = addresses.value().get();
  const int fd = ::socket(to->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("SQL Browser at {}: {}", host, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Answers from the browser's address only.
  if (::connect(fd, to->ai_addr, to->ai_addrlen) != 0) {
    return Errorf("SQL Browser at {}: {}", host, std::strerror(errno));
  }
  std::string request(1, static_cast<char>(kInstanceRequest));
  request += instance;
  request += '\0';
  std::vector<char> answer(kMaxAnswer + 1);
  Clock::time_point next_send = Clock::now();
  // What went wrong with the last datagram, told at the end of the wait
  // rather than only that the time ran out: a malformed answer and none
  // are not the same fault.
  Error fault;
  for (;;) {
    if (ctx.Done()) {
      if (fault && Is(ctx.Err(), Context::DeadlineExceeded())) return fault;
      return ctx.Err();
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      if (fault) return fault;
      return Errorf("SQL Browser at {} did not answer for instance {}", host, instance);
    }
    if (now >= next_send) {
      // A refused earlier datagram (nothing listening) shows on this send.
      if (::send(fd, request.data(), request.size(), 0) < 0 && errno != ECONNREFUSED) {
        return Errorf("SQL Browser at {}: {}", host, std::strerror(errno));
      }
      next_send = now + kResend;
    }
    const auto wait = std::min({kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                std::chrono::duration_cast<std::chrono::milliseconds>(next_send - now)});
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 1)));
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == ECONNREFUSED) fault = Errorf("SQL Browser at {}: nothing listens on UDP {}", host, browser_port);
      continue;
    }
    if (static_cast<size_t>(n) > kMaxAnswer) {
      fault = Errorf("SQL Browser at {}: answer for {} {}: longer than {} bytes", host, instance, NoValidPort(),
                     kMaxAnswer);
      continue;
    }
    auto port = ParseBrowserAnswer(std::string_view(answer.data(), static_cast<size_t>(n)), instance);
    if (port.ok()) return port;
    // A datagram that is not the answer leaves the wait on.
    fault = Errorf("SQL Browser at {}: answer for {} {}: {}", host, instance, NoValidPort(), port.error());
  }
}

}  // namespace quarnel::sqldb::detail
