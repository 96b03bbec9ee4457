/*
 * Works out a server's address and port from the host text in its status document, recognises
 * loopback hosts, reads the local host name and derives an instance ID from address and port. Host
 * text goes through a strict host:port split first, then bracket trimming, then a guess for IPv6
 * addresses written without brackets. Address checks rest on inet_pton, so no name is looked up.
 */
#include "receiver/mongodbreceiver/identity.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/common/uuid/uuid.h"

namespace quarnel::mongodbreceiver {

namespace {

// Tries IPv4, then IPv6. A caller's out buffer needs 16 bytes, of which IPv4 fills only the first
// four; v4 is left alone when the text is no address.
bool IsIP(std::string_view text, bool* v4 = nullptr, unsigned char* out = nullptr) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char buf[16];
  unsigned char* b = out != nullptr ? out : buf;
  if (inet_pton(AF_INET, s.c_str(), b) == 1) {
    if (v4 != nullptr) *v4 = true;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    if (v4 != nullptr) *v4 = false;
    return true;
  }
  return false;
}

// host:port or [host]:port; false when the text has no colon or more than
// one outside brackets.
bool SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text.front() == '[') {
    const size_t end = text.find(']');
    // "[::1]" stops here for lack of a port; ServerAddressAndPort then strips the brackets and
    // uses the default port.
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') return false;
    host = text.substr(1, end - 1);
    port = text.substr(end + 2);
    return host.find_first_of("[]") == std::string_view::npos && port.find_first_of(":[]") == std::string_view::npos;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  if (text.find_first_of("[]") != std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// from_chars takes no leading plus, so it is skipped by hand. The whole text must be used up:
// "80x" fails, though out already holds 80 by then.
bool ParseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && b != s.data() + s.size();
}

}  // namespace

Result<std::pair<std::string, int64_t>> ServerAddressAndPort(const Document& server_status) {
  const Value* hv = server_status.Find("host");
  if (hv == nullptr || hv->AsText() == nullptr) return Error::New("host field not found in server status");
  const std::string& text = *hv->AsText();
  std::string_view host, port;
  if (SplitHostPort(text, host, port)) {
    int64_t p = 0;
    // A text that splits is settled here: "db1:" is a port error and never reaches the fallbacks
    // below.
    if (!ParseDecimal(port, p)) {
      return Errorf("failed to parse port: parsing {}: invalid syntax", Quote(port));
    }
    return std::pair{std::string(host), p};
  }
  std::string_view trimmed = text;
  while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
  while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
  if (trimmed.find(':') == std::string_view::npos) return std::pair{std::string(trimmed), kDefaultPort};
  // Must come before the split below. "fe80::1:2701" is a valid address as a whole and keeps the
  // default port, while the five digits in "fe80::1:27018" rule that out and leave 27018 to be
  // split off.
  if (IsIP(trimmed)) return std::pair{std::string(trimmed), kDefaultPort};
  std::string h;
  int64_t p = 0;
  if (SplitUnbracketedIPv6HostPort(trimmed, h, p)) return std::pair{std::move(h), p};
  return Errorf("unexpected host format: {}", text);
}

bool SplitUnbracketedIPv6HostPort(std::string_view text, std::string& host, int64_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view h = text.substr(0, colon);
  const std::string_view p = text.substr(colon + 1);
  if (!IsIP(h)) return false;
  // Checked separately because ParseDecimal would let "+1" through.
  if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
  int64_t n = 0;
  if (!ParseDecimal(p, n) || n < 1 || n > 65535) return false;
  // Written only after every check has passed, so a false result leaves the caller's values as
  // they were.
  host = std::string(h);
  port = n;
  return true;
}

bool IsLoopbackHost(std::string_view host) {
  // Nine is the length of "localhost"; the test keeps both indexes in range.
  if (host.size() == 9) {
    bool same = true;
    for (size_t i = 0; i < 9; ++i) {
      if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) same = false;
    }
    if (same) return true;
  }
  bool v4 = false;
  unsigned char b[16];
  if (!IsIP(host, &v4, b)) return false;
  if (v4) return b[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Comparing bytes rather than text also matches longer spellings such as "0:0:0:0:0:0:0:1".
  return std::memcmp(b, kLoop6, 16) == 0;
}

std::string ResolveCollectorHostName(const Logger& logger) {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) {
    logger.Warn(
        "Failed to resolve the collector host name; a loopback server.address will be reported as configured and "
        "may not be unique across machines",
        {{"error", std::string(std::strerror(errno))}});
    return {};
  }
  // POSIX leaves it open whether a truncated name is terminated.
  buf[sizeof(buf) - 1] = '\0';
  return std::string(buf);
}

Result<std::string> GenerateInstanceID(std::string_view address, int64_t port) {
  // Parsed once, on the first call. Changing this value, or the "address:port" text hashed below,
  // changes every generated ID.
  static const Result<uuid::Bytes> kNamespace = uuid::Parse("4d63009a-8d0f-11ee-aad7-4c796ed8e320");
  if (!kNamespace.ok()) return kNamespace.error();
  return uuid::V5(*kNamespace, fmt::format("{}:{}", address, port));
}

}  // namespace quarnel::mongodbreceiver
