#include "processor/resourcedetectionprocessor/internal/system/config.h"

namespace quarnel::resourcedetectionprocessor::system {

cfgmap::FieldList<ResourceAttributesConfig> ResourceAttributesConfig::Fields() {
  using cfgmap::Field;
  using R = ResourceAttributesConfig;
  return {Field("host.arch", &R::host_arch),
          Field("host.cpu.cache.l2.size", &R::host_cpu_cache_l2_size),
          Field("host.cpu.family", &R::host_cpu_family),
          Field("host.cpu.model.id", &R::host_cpu_model_id),
          Field("host.cpu.model.name", &R::host_cpu_model_name),
          Field("host.cpu.stepping", &R::host_cpu_stepping),
          Field("host.cpu.vendor.id", &R::host_cpu_vendor_id),
          Field("host.id", &R::host_id),
          Field("host.interface", &R::host_interface),
          Field("host.ip", &R::host_ip),
          Field("host.mac", &R::host_mac),
          Field("host.name", &R::host_name),
          Field("os.build.id", &R::os_build_id),
          Field("os.description", &R::os_description),
          Field("os.name", &R::os_name),
          Field("os.type", &R::os_type),
          Field("os.version", &R::os_version)};
}

ResourceAttributesConfig DefaultResourceAttributesConfig() {
  ResourceAttributesConfig c;
  c.host_name.enabled = true;
  c.os_type.enabled = true;
  return c;
}

cfgmap::FieldList<Config> Config::Fields() {
  return {cfgmap::Field("hostname_sources", &Config::hostname_sources),
          cfgmap::Field("resource_attributes", &Config::resource_attributes)};
}

Error Config::Validate() const {
  for (const std::string& s : hostname_sources) {
    if (s != "dns" && s != "os" && s != "cname" && s != "lookup") {
      return Error::New("hostname_sources contains invalid value: " + Quote(s));
    }
  }
  return {};
}

void ResourceBuilder::Str(const ResourceAttributeConfig& c, std::string_view key, std::string_view v) {
  if (c.enabled) res_->Attributes().PutStr(key, v);
}

void ResourceBuilder::Int(const ResourceAttributeConfig& c, std::string_view key, int64_t v) {
  if (c.enabled) res_->Attributes().PutInt(key, v);
}

void ResourceBuilder::List(const ResourceAttributeConfig& c, std::string_view key, const std::vector<std::string>& v) {
  if (!c.enabled) return;
  const tcommon::Slice s = res_->Attributes().PutEmptySlice(key);
  for (const std::string& item : v) s.AppendEmpty().SetStr(item);
}

tdata::Owned<tcommon::Resource> ResourceBuilder::Emit() {
  tdata::Owned<tcommon::Resource> out = res_;
  res_ = tcommon::NewResource();
  return out;
}

}  // namespace quarnel::resourcedetectionprocessor::system
