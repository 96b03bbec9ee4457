// What the system detector knows about the machine: host name and its DNS
// forms, operating system, a stable host identifier, architecture, network
// addresses and interfaces, CPU identification. Every call asks the
// platform afresh; nothing is cached. Files are read under the host-root
// environment of the context (HOST_ETC, HOST_VAR, HOST_PROC) and never
// beyond 1 MiB.
//
// Texts: "OSVersion failed to get os version: %w", "OSName failed to get
// platform: %w", "OSBuildID failed to get host info: %w", "LookupCNAME
// failed to get hostname: %w", "LookupCNAME failed to get CNAME: %w",
// "ReverseLookupHost failed to get hostname: %w", "hostnameToDomainName
// failed to convert hostname to IP addresses: %w", "reverseLookup failed to
// convert IP addresses to name: %w", "failed to obtain %q: %w", "failed to
// obtain %q", "empty %q", "host id not found in: <file> or <file>".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/hoststats/parse.h"

namespace quarnel::metadataproviders::system {

// The name services the provider uses; tests replace them. A lookup ends
// with its context.
struct NameInfoProvider {
  std::function<Result<std::string>()> os_hostname;
  std::function<Result<std::string>(const Context& ctx, const std::string& name)> lookup_cname;
  // Addresses as text.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& name)> lookup_host;
  // Names.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& addr)> lookup_addr;
};
// Over gethostname and the system resolver, whose waits end with the
// context (a DNS server that never answers holds no start).
NameInfoProvider NewNameInfoProvider();

// One network interface as enumerated.
struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;
  unsigned flags = 0;                  // IFF_* bits
  std::vector<std::string> addresses;  // IPv4 and IPv6 in their standard text form
};
// The printed form of an interface in error texts.
std::string InterfaceString(const Interface& ifc);
using InterfacesFunc = std::function<Result<std::vector<Interface>>()>;
// Over getifaddrs, every interface once, in enumeration order.
Result<std::vector<Interface>> SystemInterfaces();

// Resource attributes as one SDK resource detector reports them.
using SdkAttributes = std::vector<std::pair<std::string, std::string>>;
using SdkDetectorFunc = std::function<Result<SdkAttributes>(const Context& ctx)>;
// Builds a resource by running the detector given as its option.
using NewResourceFunc = std::function<Result<SdkAttributes>(const Context& ctx, const SdkDetectorFunc& option)>;
// Runs the option once.
Result<SdkAttributes> NewSdkResource(const Context& ctx, const SdkDetectorFunc& option);

// The SDK detectors: "host.id" from the machine-id files, "os.description"
// from os-release and the kernel's identification.
Result<SdkAttributes> HostIDDetector(const Context& ctx);
Result<SdkAttributes> OSDescriptionDetector(const Context& ctx);

// The value of key in os-release text: the rest of the first line starting
// "key=", with '"' removed from both ends; empty when there is none.
std::string ParseOSReleaseValue(std::string_view content, std::string_view key);
// The first name of a hosts file line listing name among its names, when
// that first name is a valid host name; empty when no line does.
std::string LookupHostsFile(std::string_view content, std::string_view name);

// A whole file up to limit bytes; a longer one fails with "read <path>:
// file larger than <limit> bytes".
Result<std::string> ReadFileLimited(const std::string& path, size_t limit = 1 << 20);

// The operating system's identity from os-release and uname.
struct HostInfo {
  std::string platform;          // os-release ID ("ubuntu")
  std::string platform_version;  // os-release VERSION_ID ("22.04")
  std::string kernel_version;    // uname release
};
Result<HostInfo> ReadHostInfo(const Context& ctx);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<std::vector<hoststats::CPUInfo>> CPUInfo(const Context& ctx) = 0;
  virtual Result<std::string> FQDN(const Context& ctx) = 0;
  virtual Result<std::string> HostArch() = 0;
  virtual Result<std::string> HostID(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> HostIPs() = 0;
  virtual Result<std::vector<Interface>> HostInterfaces() = 0;
  virtual Result<std::vector<std::vector<uint8_t>>> HostMACs() = 0;
  virtual Result<std::string> Hostname() = 0;
  virtual Result<std::string> LookupCNAME(const Context& ctx) = 0;
  virtual Result<std::string> OSBuildID(const Context& ctx) = 0;
  virtual Result<std::string> OSDescription(const Context& ctx) = 0;
  virtual Result<std::string> OSName(const Context& ctx) = 0;
  virtual Result<std::string> OSType() = 0;
  virtual Result<std::string> OSVersion() = 0;
  virtual Result<std::string> ReverseLookupHost(const Context& ctx) = 0;
};

struct ProviderOptions {
  NameInfoProvider names = NewNameInfoProvider();
  NewResourceFunc new_resource = NewSdkResource;
  InterfacesFunc interfaces = SystemInterfaces;
  // The context of the calls that take none (OSVersion, FQDN's hosts file).
  Context base = Context::Background();
};

std::unique_ptr<Provider> NewProvider(ProviderOptions opts = {});

}  // namespace quarnel::metadataproviders::system
