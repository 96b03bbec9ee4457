/*
 * Turns socket addresses into text, listen addresses into socket addresses and IP addresses into
 * cached host names, and reads byte sizes from configuration. The state is in IPResolver: callers
 * share its cache under `mu_`, a thread of its own prunes that cache at each interval, and Stop
 * cancels lookups before it ends and joins the thread. Byte sizes arrive as text with an optional
 * unit or as a plain number, and both ways end in an int64_t or an error.
 */
#include "lumbra/operator/helper/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>

#include "internal/base/listen_address.h"
#include "internal/base/resolve.h"

namespace quarnel::helper {

namespace {

// How long a looked-up name may stay cached, counted from the end of its lookup; a cache hit does
// not extend it.
constexpr std::chrono::seconds kTTL(300);

// Decodes the text as the contents of a JSON string.
Result<std::string> JsonStringContents(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return Error::New("invalid character in string literal");
    // A bare quote would end the JSON string, so whatever followed it would be outside the value.
    if (c == '"') return Error::New("invalid character after top-level value");
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (++i >= s.size()) return Error::New("unexpected end of JSON input");
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = 0;
        // `i` is on the "u", so the four digits are at i + 1 to i + 4 and the last one must still
        // lie inside the text.
        if (i + 4 >= s.size()) return Error::New("invalid character in string escape code");
        auto res = std::from_chars(s.data() + i + 1, s.data() + i + 5, cp, 16);
        // Checking `ptr` makes all four characters count: "12g4" parses as far as "12" and is
        // refused.
        if (res.ec != std::errc() || res.ptr != s.data() + i + 5) {
          return Error::New("invalid character in string escape code");
        }
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xc0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
          out += static_cast<char>(0xe0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
          out += static_cast<char>(0x80 | (cp & 0x3f));
        }
        i += 4;
        break;
      }
      default: return Error::New("invalid character in string escape code");
    }
  }
  return out;
}

}  // namespace

// The numeric flags keep getnameinfo from asking a name server. Other families, such as Unix
// sockets, give an empty Endpoint, as a failure does.
Endpoint DescribeAddress(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return {};
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  return {host, serv, true};
}

Endpoint PeerEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return DescribeAddress(ss, len);
}

Endpoint LocalEndpoint(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return DescribeAddress(ss, len);
}

// A colon in the host means IPv6, which needs brackets to set the port apart: "::1" and "80" give
// "[::1]:80". Pass the host without brackets.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

Result<std::pair<sockaddr_storage, socklen_t>> ResolveListenAddress(const Context& ctx, std::string_view address,
                                                                    int socktype) {
  Result<AddrInfoPtr> res = ListenAddresses(ctx, address, AF_UNSPEC, socktype);
  if (!res.ok()) {
    if (const auto* lookup = As<LookupError>(res.error())) return Errorf("lookup {}: {}", address, lookup->Reason());
    return res.error();
  }
  std::pair<sockaddr_storage, socklen_t> out{};
  const addrinfo* ai = ListenOrder(res->get()).front();
  // Copied by value because the address list is freed with `res` on return.
  std::memcpy(&out.first, ai->ai_addr, ai->ai_addrlen);
  out.second = ai->ai_addrlen;
  return out;
}

// Never fails: without a name the address itself is the answer. A root dot at the end is cut, so
// "db1.lan." becomes "db1.lan".
std::string ReverseLookup(const Context& ctx, const std::string& address) {
  Result<std::string> name = NameOf(ctx, address, NI_NAMEREQD);
  if (!name.ok() || name->empty()) return address;
  if (name->back() == '.') name->pop_back();
  return *name;
}

IPResolver::IPResolver(Lookup lookup, std::chrono::nanoseconds invalidation_interval)
    : lookup_(lookup ? std::move(lookup) : Lookup(ReverseLookup)), interval_(invalidation_interval) {
  std::tie(lookups_, end_lookups_) = Context::Background().WithCancel();
  task_ = std::thread([this] {
    std::unique_lock lock(done_mu_);
    // wait_for returns false when the interval passes with `done_` unset, which is the time to
    // prune. The lock is dropped meanwhile so that Stop can set `done_` without waiting for Prune.
    while (!done_cv_.wait_for(lock, interval_, [this] { return done_; })) {
      lock.unlock();
      Prune(std::chrono::system_clock::now());
      lock.lock();
    }
  });
}

IPResolver::~IPResolver() { Stop(); }

std::string IPResolver::GetHostFromIP(const std::string& address) {
  {
    std::shared_lock lock(mu_);
    auto it = cache_.find(address);
    if (it != cache_.end()) return it->second.hostname;
  }
  if (lookups_.Done()) return address;
  // No lock is held during the lookup, so a slow one does not block cache hits. Two callers may
  // look up the same address at once; the later result replaces the earlier.
  std::string name = lookup_(lookups_, address);
  if (lookups_.Done()) return address;  // ended by Stop: not a name to keep
  std::unique_lock lock(mu_);
  cache_.insert_or_assign(address, CacheEntry{name, std::chrono::system_clock::now() + kTTL});
  return name;
}

void IPResolver::Prune(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mu_);
  std::erase_if(cache_, [now](const auto& kv) { return kv.second.expire_time < now; });
}

void IPResolver::Stop() {
  {
    // Only the first caller goes on to cancel and join; a later one, such as the destructor after
    // an explicit Stop, returns at once.
    std::unique_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  end_lookups_();
  {
    // Set under the mutex the thread waits with; otherwise the notify could fall between its check
    // and its wait, and the join would last up to a whole interval.
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  if (task_.joinable()) task_.join();
}

// For "1.5 KiB" the pattern yields "1.5" and "KiB"; the unit is lowercased to "kib" and 1.5 * 1024
// gives 1536. Without a unit the factor is 1. The pattern has no sign, so negative text is
// refused. `bytes` changes only on success.
Error ByteSize::UnmarshalText(std::string_view text) {
  auto decoded = JsonStringContents(text);
  if (!decoded.ok()) return Errorf("failed to unmarshal to int64, float64, or string: {}", decoded.error());
  const std::string& s = decoded.value();
  static const RE2* pattern = new RE2(R"(^(\d+\.?\d*)\s*([kKmMgGtTpP]i?[bB])?$)");
  std::string number, unit;
  if (!RE2::FullMatch(s, *pattern, &number, &unit)) return Errorf("invalid byte size '{}'", s);
  float f = 0;
  auto res = std::from_chars(number.data(), number.data() + number.size(), f);
  if (res.ec != std::errc() || !std::isfinite(f)) return Errorf("invalid numeric base '{}'", number);
  for (char& c : unit) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  // Holds every unit the pattern lets through, in lower case; a unit added to one must be added to
  // the other.
  static const std::map<std::string, double, std::less<>> kUnits = {{"", 1},
                                                                    {"kb", 1e3},
                                                                    {"mb", 1e6},
                                                                    {"gb", 1e9},
                                                                    {"tb", 1e12},
                                                                    {"pb", 1e15},
                                                                    {"kib", 1024.0},
                                                                    {"mib", 1048576.0},
                                                                    {"gib", 1073741824.0},
                                                                    {"tib", 1099511627776.0},
                                                                    {"pib", 1125899906842624.0}};
  auto it = kUnits.find(unit);
  if (it == kUnits.end()) return Errorf("invalid unit '{}'", unit);
  double count = std::trunc(static_cast<double>(f) * it->second);
  // The bound is 2^63, the first double too large for int64_t, and casting it would be undefined.
  // 8192 PiB is exactly that and is refused.
  if (!(count < 9223372036854775808.0)) return Errorf("invalid byte size '{}'", s);
  bytes = static_cast<int64_t>(count);
  return {};
}

// Handles numbers only; a scalar of another kind is reported as not applicable. Unlike text, a
// number may be negative here.
Error ByteSize::UnmarshalScalar(cfgmap::ScalarValue& v) {
  const cfgmap::Value& raw = v.GetRaw();
  if (!raw.IsScalar()) return cfgmap::ErrNotApplicable();
  const Plain& p = raw.scalar();
  if (p.IsSigned()) {
    bytes = p.AsInt();
    return {};
  }
  if (p.IsUnsigned()) {
    if (p.AsUint() > uint64_t{std::numeric_limits<int64_t>::max()}) return Errorf("invalid byte size '{}'", p.AsUint());
    bytes = static_cast<int64_t>(p.AsUint());
    return {};
  }
  if (p.IsFloat()) {
    double f = std::trunc(p.AsFloat());
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // fraction is cut toward zero before this: -1.9 becomes -1.
    if (!(f >= -9223372036854775808.0 && f < 9223372036854775808.0)) {
      return Errorf("invalid byte size '{}'", p.AsFloat());
    }
    bytes = static_cast<int64_t>(f);
    return {};
  }
  return cfgmap::ErrNotApplicable();
}

Result<std::shared_ptr<extensionauth::Server>> AuthConfig::GetServer(
    const Context& ctx, const std::shared_ptr<component::Host>& host) const {
  // Success with a null pointer means that no authentication is configured, so callers must test
  // the pointer as well as the result.
  if (!IsConfigured()) return std::shared_ptr<extensionauth::Server>();
  if (!host) return Error::New("an authenticator is configured but no host is available to resolve it");
  return auth.GetServerAuthenticator(ctx, host->GetExtensions());
}

}  // namespace quarnel::helper
