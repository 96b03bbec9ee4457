// The `system` section and its resource attributes.
//
//   system:
//     hostname_sources: [dns, os]      # also "cname", "lookup"; empty: dns, os
//     resource_attributes:
//       host.id: {enabled: true}
//
// Validate: "hostname_sources contains invalid value: %q".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "processor/resourcedetectionprocessor/internal/resourceattributes.h"
#include "tdata/tcommon/resource.h"

namespace quarnel::resourcedetectionprocessor::system {

using internal::ResourceAttributeConfig;

// One entry per attribute, in key order.
struct ResourceAttributesConfig {
  ResourceAttributeConfig host_arch;
  ResourceAttributeConfig host_cpu_cache_l2_size;
  ResourceAttributeConfig host_cpu_family;
  ResourceAttributeConfig host_cpu_model_id;
  ResourceAttributeConfig host_cpu_model_name;
  ResourceAttributeConfig host_cpu_stepping;
  ResourceAttributeConfig host_cpu_vendor_id;
  ResourceAttributeConfig host_id;
  ResourceAttributeConfig host_interface;
  ResourceAttributeConfig host_ip;
  ResourceAttributeConfig host_mac;
  ResourceAttributeConfig host_name;
  ResourceAttributeConfig os_build_id;
  ResourceAttributeConfig os_description;
  ResourceAttributeConfig os_name;
  ResourceAttributeConfig os_type;
  ResourceAttributeConfig os_version;

  static cfgmap::FieldList<ResourceAttributesConfig> Fields();
};

// host.name and os.type on, the rest off.
ResourceAttributesConfig DefaultResourceAttributesConfig();

struct Config {
  std::vector<std::string> hostname_sources;
  ResourceAttributesConfig resource_attributes = DefaultResourceAttributesConfig();

  static cfgmap::FieldList<Config> Fields();
  Error Validate() const;
};

// Puts only the enabled attributes; Emit hands the resource over and
// starts an empty one.
class ResourceBuilder {
 public:
  explicit ResourceBuilder(const ResourceAttributesConfig& cfg) : config_(cfg), res_(tcommon::NewResource()) {}
  void SetHostArch(std::string_view v) { Str(config_.host_arch, "host.arch", v); }
  void SetHostCPUCacheL2Size(int64_t v) { Int(config_.host_cpu_cache_l2_size, "host.cpu.cache.l2.size", v); }
  void SetHostCPUFamily(std::string_view v) { Str(config_.host_cpu_family, "host.cpu.family", v); }
  void SetHostCPUModelID(std::string_view v) { Str(config_.host_cpu_model_id, "host.cpu.model.id", v); }
  void SetHostCPUModelName(std::string_view v) { Str(config_.host_cpu_model_name, "host.cpu.model.name", v); }
  void SetHostCPUStepping(std::string_view v) { Str(config_.host_cpu_stepping, "host.cpu.stepping", v); }
  void SetHostCPUVendorID(std::string_view v) { Str(config_.host_cpu_vendor_id, "host.cpu.vendor.id", v); }
  void SetHostID(std::string_view v) { Str(config_.host_id, "host.id", v); }
  void SetHostInterface(const std::vector<std::string>& v) { List(config_.host_interface, "host.interface", v); }
  void SetHostIP(const std::vector<std::string>& v) { List(config_.host_ip, "host.ip", v); }
  void SetHostMac(const std::vector<std::string>& v) { List(config_.host_mac, "host.mac", v); }
  void SetHostName(std::string_view v) { Str(config_.host_name, "host.name", v); }
  void SetOSBuildID(std::string_view v) { Str(config_.os_build_id, "os.build.id", v); }
  void SetOSDescription(std::string_view v) { Str(config_.os_description, "os.description", v); }
  void SetOSName(std::string_view v) { Str(config_.os_name, "os.name", v); }
  void SetOSType(std::string_view v) { Str(config_.os_type, "os.type", v); }
  void SetOSVersion(std::string_view v) { Str(config_.os_version, "os.version", v); }
  tdata::Owned<tcommon::Resource> Emit();

 private:
  void Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v);
  void Int(const ResourceAttributeConfig& c, std::string_view key, int64_t v);
  void List(const ResourceAttributeConfig& c, std::string_view key, const std::vector<std::string>& v);

  ResourceAttributesConfig config_;
  tdata::Owned<tcommon::Resource> res_;
};

}  // namespace quarnel::resourcedetectionprocessor::system
