/*
 * Answers questions about the Linux host by combining uname, os-release, machine-id, the hosts
 * file, the resolver and the interface list. SystemProvider holds only its ProviderOptions; name
 * lookups, detectors and the interface list are reached through functions stored there, so they
 * can be replaced. Identifier and description calls run a detector through new_resource and pick
 * one key from its result, while OS name, version and build go through ReadHostInfo. Name calls
 * start from os_hostname and continue with canonical or reverse lookups, whose default versions
 * return names with a closing dot that the provider strips.
 */
#include "internal/metadataproviders/system/metadata.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/resolve.h"
#include "internal/hostrootenv/hostrootenv.h"
#include "internal/hoststats/hoststats.h"

namespace quarnel::metadataproviders::system {

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Keeps what lies between the first and last characters outside kSpace. Once b is found, the
// search from the end must succeed too: "  0123abcd\n" gives b = 2, last = 9 and a length of 8.
// The result is a view into the caller's text.
std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string TrimDots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::string EtcPath(const Context& ctx, std::string_view file) {
  return hostrootenv::GetEnvWithContext(ctx, "HOST_ETC", "/etc", {file});
}

// os-release of the host, else the one under usr/lib.
Result<std::string> ReadOSRelease(const Context& ctx) {
  Result<std::string> rel = ReadFileLimited(EtcPath(ctx, "os-release"));
  // Any read failure leads here, an oversized file as well as an absent one. The ".." steps from
  // the etc directory to its parent, so with /etc this names /usr/lib/os-release.
  if (!rel.ok()) rel = ReadFileLimited(hostrootenv::JoinPath({EtcPath(ctx, ".."), "usr/lib/os-release"}));
  return rel;
}

bool ValidHostName(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> Uname(std::string* kernel_release) {
  struct utsname u {};
  if (::uname(&u) != 0) return Error::New(std::string("uname: ") + std::strerror(errno));
  if (kernel_release != nullptr) *kernel_release = u.release;
  return std::string(u.sysname) + " " + u.nodename + " " + u.release + " " + u.version + " " + u.machine;
}

// Runs option through new_resource and returns the value of the first attribute named key. A
// present but empty value is an error with its own text, so success here means non-empty text.
Result<std::string> FromOption(const NewResourceFunc& new_resource, const Context& ctx, const SdkDetectorFunc& option,
                               std::string_view key) {
  Result<SdkAttributes> attrs = new_resource(ctx, option);
  if (!attrs.ok()) return Errorf("failed to obtain {}: {}", Quote(key), attrs.error());
  for (const auto& [k, v] : *attrs) {
    if (k != key) continue;
    if (v.empty()) return Error::New("empty " + Quote(key));
    return v;
  }
  return Error::New("failed to obtain " + Quote(key));
}

// The first name that a reverse lookup of one of addrs gives (the next
// address when one gives none), else the last lookup's error.
Result<std::string> FirstReverseName(const Context& ctx, const NameInfoProvider& names,
                                     const std::vector<std::string>& addrs) {
  Error last;
  for (const std::string& a : addrs) {
    if (ctx.Done()) return ctx.Err();
    Result<std::vector<std::string>> found = names.lookup_addr(ctx, a);
    if (!found.ok()) {
      last = found.error();
    } else if (!found->empty()) {
      return found->front();
    } else {
      last = Error::New("no name for " + a);
    }
  }
  if (!last) last = Error::New("no address");
  return last;
}

class SystemProvider final : public Provider {
 public:
  explicit SystemProvider(ProviderOptions opts) : o_(std::move(opts)) {}

  Result<std::vector<hoststats::CPUInfo>> CPUInfo(const Context& ctx) override { return hoststats::CPUInfos(ctx); }

  // Tries the hosts file, then the canonical name, then a reverse lookup of the host's addresses,
  // moving on while name is empty. An unreadable hosts file or a failed canonical lookup just
  // leads to the next source, while a failing host name or reverse step ends the call.
  Result<std::string> FQDN(const Context& ctx) override {
    Result<std::string> host = o_.names.os_hostname();
    if (!host.ok()) return host.error();
    std::string name;
    if (Result<std::string> hosts = ReadFileLimited(EtcPath(o_.base, "hosts")); hosts.ok()) {
      name = LookupHostsFile(*hosts, *host);
    }
    if (name.empty()) {
      Result<std::string> cname = o_.names.lookup_cname(ctx, *host);
      if (cname.ok()) name = *cname;
      // The error of lookup_cname is dropped above, so an ended context has to be caught here;
      // otherwise the call would go on into the address lookup. The check applies even when a
      // canonical name was found.
      if (ctx.Done()) return ctx.Err();
    }
    if (name.empty()) {
      Result<std::vector<std::string>> addrs = o_.names.lookup_host(ctx, *host);
      if (!addrs.ok()) return addrs.error();
      Result<std::string> reverse = FirstReverseName(ctx, o_.names, *addrs);
      if (!reverse.ok()) return reverse.error();
      name = *reverse;
    }
    // Removes one closing dot, as in "node1.from-hosts."; a name that was only "." becomes empty
    // and is refused below.
    if (name.back() == '.') name.pop_back();
    if (name.empty()) return Error::New("no name found for " + Quote(*host));
    return name;
  }

  Result<std::string> HostArch() override { return std::string("amd64"); }

  Result<std::string> HostID(const Context& ctx) override {
    return FromOption(o_.new_resource, ctx, HostIDDetector, "host.id");
  }

  // Filters twice: first whole interfaces that are down or loopback, then loopback addresses that
  // sit on other interfaces. One unparsable address fails the whole call.
  Result<std::vector<std::string>> HostIPs() override {
    Result<std::vector<Interface>> ifs = o_.interfaces();
    if (!ifs.ok()) return ifs.error();
    std::vector<std::string> out;
    for (const Interface& ifc : *ifs) {
      if ((ifc.flags & IFF_UP) == 0 || (ifc.flags & IFF_LOOPBACK) != 0) continue;
      for (const std::string& a : ifc.addresses) {
        in6_addr v6{};
        in_addr v4{};
        if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) {
          if ((ntohl(v4.s_addr) >> 24) == 127) continue;
        } else if (::inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
          if (IN6_IS_ADDR_LOOPBACK(&v6)) continue;
        } else {
          return Errorf("failed to parse address {} from interface {}: invalid address", Quote(a),
                        InterfaceString(ifc));
        }
        out.push_back(a);
      }
    }
    return out;
  }

  Result<std::vector<Interface>> HostInterfaces() override { return o_.interfaces(); }

  Result<std::vector<std::vector<uint8_t>>> HostMACs() override {
    Result<std::vector<Interface>> ifs = o_.interfaces();
    if (!ifs.ok()) return ifs.error();
    std::vector<std::vector<uint8_t>> out;
    for (const Interface& ifc : *ifs) {
      if ((ifc.flags & IFF_UP) == 0 || (ifc.flags & IFF_LOOPBACK) != 0) continue;
      // An interface without a hardware address still adds an empty entry, so callers have to
      // expect zero-length items.
      out.push_back(ifc.hardware_addr);
    }
    return out;
  }

  Result<std::string> Hostname() override { return o_.names.os_hostname(); }

  // Strips every trailing dot, where FQDN strips one: "node1.example.org.." becomes
  // "node1.example.org".
  Result<std::string> LookupCNAME(const Context& ctx) override {
    Result<std::string> host = o_.names.os_hostname();
    if (!host.ok()) return Errorf("LookupCNAME failed to get hostname: {}", host.error());
    Result<std::string> cname = o_.names.lookup_cname(ctx, *host);
    if (!cname.ok()) return Errorf("LookupCNAME failed to get CNAME: {}", cname.error());
    return TrimDots(*cname);
  }

  // Returns BUILD_ID from the os-release under etc, otherwise the kernel release; an empty
  // BUILD_ID counts as missing. ReadHostInfo runs first, so a failing uname ends the call even if
  // BUILD_ID could be read.
  Result<std::string> OSBuildID(const Context& ctx) override {
    Result<HostInfo> info = ReadHostInfo(ctx);
    if (!info.ok()) return Errorf("OSBuildID failed to get host info: {}", info.error());
    if (Result<std::string> rel = ReadFileLimited(EtcPath(ctx, "os-release")); rel.ok()) {
      std::string id = ParseOSReleaseValue(*rel, "BUILD_ID");
      if (!id.empty()) return id;
    }
    return info->kernel_version;
  }

  Result<std::string> OSDescription(const Context& ctx) override {
    return FromOption(o_.new_resource, ctx, OSDescriptionDetector, "os.description");
  }

  // Succeeds with an empty string when os-release is unreadable or has no ID, because ReadHostInfo
  // treats only uname as required.
  Result<std::string> OSName(const Context& ctx) override {
    Result<HostInfo> info = ReadHostInfo(ctx);
    if (!info.ok()) return Errorf("OSName failed to get platform: {}", info.error());
    return info->platform;
  }

  Result<std::string> OSType() override { return std::string("linux"); }

  Result<std::string> OSVersion() override {
    Result<HostInfo> info = ReadHostInfo(o_.base);
    if (!info.ok()) return Errorf("OSVersion failed to get os version: {}", info.error());
    return info->platform_version;
  }

  Result<std::string> ReverseLookupHost(const Context& ctx) override {
    Result<std::string> host = o_.names.os_hostname();
    if (!host.ok()) return Errorf("ReverseLookupHost failed to get hostname: {}", host.error());
    Result<std::vector<std::string>> addrs = o_.names.lookup_host(ctx, *host);
    if (!addrs.ok()) {
      return Errorf("hostnameToDomainName failed to convert hostname to IP addresses: {}", addrs.error());
    }
    Result<std::string> name = FirstReverseName(ctx, o_.names, *addrs);
    if (!name.ok()) return Errorf("reverseLookup failed to convert IP addresses to name: {}", name.error());
    return TrimDots(*name);
  }

 private:
  ProviderOptions o_;
};

}  // namespace

Result<std::string> ReadFileLimited(const std::string& path, size_t limit) {
  return hoststats::ReadFileUpTo(path, limit);
}

std::string ParseOSReleaseValue(std::string_view content, std::string_view key) {
  size_t i = 0;
  while (i <= content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view line = content.substr(i, j - i);
    // The size test keeps line[key.size()] in range, and the '=' must follow directly, so BUILD_ID
    // does not match "BUILD_ID_LIKE=x".
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      // The first matching line decides, even with an empty value. Only '"' is removed, so a '\r'
      // before the newline stays in the result.
      return std::string(v);
    }
    i = j + 1;
  }
  return {};
}

std::string LookupHostsFile(std::string_view content, std::string_view name) {
  size_t i = 0;
  while (i < content.size()) {
    size_t j = content.find('\n', i);
    if (j == std::string_view::npos) j = content.size();
    std::string_view line = content.substr(i, j - i);
    // Advanced before the checks below, since their continue would otherwise repeat this line
    // without end.
    i = j + 1;
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    for (size_t k = 0; k < line.size();) {
      const size_t b = line.find_first_not_of(kSpace, k);
      if (b == std::string_view::npos) break;
      size_t e = line.find_first_of(kSpace, b);
      if (e == std::string_view::npos) e = line.size();
      fields.push_back(line.substr(b, e - b));
      k = e;
    }
    if (fields.size() < 2 || !ValidHostName(fields[1])) continue;
    for (size_t f = 1; f < fields.size(); ++f) {
      if (fields[f] == name) return std::string(fields[1]);
    }
  }
  return {};
}

Result<HostInfo> ReadHostInfo(const Context& ctx) {
  HostInfo info;
  Result<std::string> ident = Uname(&info.kernel_version);
  if (!ident.ok()) return ident.error();
  // No os-release leaves the platform empty: the host is still described.
  Result<std::string> rel = ReadOSRelease(ctx);
  if (rel.ok()) {
    info.platform = ParseOSReleaseValue(*rel, "ID");
    info.platform_version = ParseOSReleaseValue(*rel, "VERSION_ID");
  }
  return info;
}

Result<SdkAttributes> NewSdkResource(const Context& ctx, const SdkDetectorFunc& option) { return option(ctx); }

Result<SdkAttributes> HostIDDetector(const Context& ctx) {
  const std::string etc = EtcPath(ctx, "machine-id");
  const std::string dbus = hostrootenv::GetEnvWithContext(ctx, "HOST_VAR", "/var", {"lib/dbus/machine-id"});
  Result<std::string> id = ReadFileLimited(etc);
  // The second file is read only when the first cannot be. A readable but blank machine-id does
  // not fall back; it yields an empty value, which FromOption turns into an error.
  if (!id.ok()) id = ReadFileLimited(dbus);
  if (!id.ok()) return Error::New("host id not found in: " + etc + " or " + dbus);
  return SdkAttributes{{"host.id", std::string(Trim(*id))}};
}

Result<SdkAttributes> OSDescriptionDetector(const Context& ctx) {
  Result<std::string> kernel = Uname(nullptr);
  if (!kernel.ok()) return kernel.error();
  Result<std::string> rel = ReadOSRelease(ctx);
  std::string release;
  if (rel.ok()) {
    const std::string name = ParseOSReleaseValue(*rel, "NAME");
    std::string version = ParseOSReleaseValue(*rel, "VERSION");
    if (version.empty()) version = ParseOSReleaseValue(*rel, "VERSION_ID");
    // NAME and a version are joined only when both exist. NAME=Plain with VERSION_ID=7 gives
    // "Plain 7", while VERSION_ID=3.19 without NAME falls back to PRETTY_NAME.
    release = !name.empty() && !version.empty() ? name + " " + version : ParseOSReleaseValue(*rel, "PRETTY_NAME");
  }
  return SdkAttributes{{"os.description", release.empty() ? *kernel : release + " (" + *kernel + ")"}};
}

std::string InterfaceString(const Interface& ifc) {
  std::string mac;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < ifc.hardware_addr.size(); ++i) {
    if (i > 0) mac += ':';
    mac += kHex[ifc.hardware_addr[i] >> 4];
    mac += kHex[ifc.hardware_addr[i] & 0xf];
  }
  return "{" + std::to_string(ifc.index) + " " + std::to_string(ifc.mtu) + " " + ifc.name + " " + mac + " " +
         std::to_string(ifc.flags) + "}";
}

Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error::New(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<Interface> out;
  // getifaddrs can list an interface several times, once per address, so entries are merged by
  // name. The returned reference points into out and holds only until the next emplace_back; the
  // loop below fetches it anew for each entry.
  const auto find = [&](const char* name) -> Interface& {
    for (Interface& i : out) {
      if (i.name == name) return i;
    }
    Interface& i = out.emplace_back();
    i.name = name;
    i.index = static_cast<int>(::if_nametoindex(name));
    return i;
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    Interface& ifc = find(a->ifa_name);
    ifc.flags = a->ifa_flags;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      // sll_halen can exceed the 8 bytes of sll_addr, as with 20-byte InfiniBand addresses, so the
      // copy is capped at the array's size.
      ifc.hardware_addr.assign(ll->sll_addr, ll->sll_addr + std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr)));
    } else if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) ifc.addresses.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text)) != nullptr) ifc.addresses.emplace_back(text);
    }
  }
  ::freeifaddrs(list);
  // The MTU is asked for by interface name through an ioctl, which needs some open socket but
  // sends nothing. If the socket or the ioctl fails, mtu stays 0 and the interface is still
  // returned.
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    for (Interface& ifc : out) {
      ifreq req{};
      std::strncpy(req.ifr_name, ifc.name.c_str(), IFNAMSIZ - 1);
      if (::ioctl(sock, SIOCGIFMTU, &req) == 0) ifc.mtu = req.ifr_mtu;
    }
    ::close(sock);
  }
  return out;
}

NameInfoProvider NewNameInfoProvider() {
  NameInfoProvider p;
  p.os_hostname = []() -> Result<std::string> {
    char buf[256] = {};
    if (::gethostname(buf, sizeof(buf) - 1) != 0)
      return Error::New(std::string("gethostname: ") + std::strerror(errno));
    return std::string(buf);
  };
  p.lookup_cname = [](const Context& ctx, const std::string& name) -> Result<std::string> {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    Result<AddrInfoPtr> res = Resolve(ctx, name, "", hints);
    if (!res.ok()) return res.error();
    const addrinfo* first = res->get();
    std::string out = first != nullptr && first->ai_canonname != nullptr ? first->ai_canonname : "";
    if (out.empty()) return Error::New("lookup " + name + ": no canonical name");
    // The dot marks the name as fully qualified; FQDN and LookupCNAME remove it.
    return out + ".";
  };
  p.lookup_host = [](const Context& ctx, const std::string& name) -> Result<std::vector<std::string>> {
    addrinfo hints{};
    // Without a socket type, getaddrinfo repeats each address once per type; this hint keeps one
    // entry per address.
    hints.ai_socktype = SOCK_STREAM;
    Result<AddrInfoPtr> res = Resolve(ctx, name, "", hints);
    if (!res.ok()) return res.error();
    return NumericAddresses(res->get());
  };
  p.lookup_addr = [](const Context& ctx, const std::string& addr) -> Result<std::vector<std::string>> {
    // NI_NAMEREQD makes an address without a name an error instead of returning its numeric text
    // as if it were a name.
    Result<std::string> name = NameOf(ctx, addr, NI_NAMEREQD);
    if (!name.ok()) return name.error();
    return std::vector<std::string>{*name + "."};
  };
  return p;
}

std::unique_ptr<Provider> NewProvider(ProviderOptions opts) {
  return std::make_unique<SystemProvider>(std::move(opts));
}

}  // namespace quarnel::metadataproviders::system
