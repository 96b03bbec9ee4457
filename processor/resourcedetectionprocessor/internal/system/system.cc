/*
 * Turns the answers of a host metadata provider into one resource. Detect first gathers the values
 * whose failure ends the detection, then walks the configured host name sources; the first one
 * that answers leads to filling the builder, adding the best-effort values and emitting the
 * result. The builder outlives a single call, so it is filled and emitted under one mutex. If no
 * source answers, the builder has not been touched and an error is returned.
 */
#include "processor/resourcedetectionprocessor/internal/system/system.h"

#include <mutex>

namespace quarnel::resourcedetectionprocessor::system {

namespace {

namespace mp = metadataproviders::system;

// Pairs a configured source name with the provider call behind it. The lambdas in the table
// capture nothing, so they convert to this plain function pointer and the table can be constexpr.
struct Source {
  std::string_view name;
  Result<std::string> (*get)(mp::Provider& p, const Context& ctx);
  std::string_view failure;  // the debug line's prefix
};
// Searched by name, so the order of the rows has no effect; the order of attempts comes from
// hostname_sources.
constexpr Source kSources[] = {
    {"os", [](mp::Provider& p, const Context&) { return p.Hostname(); }, "failed getting OS hostname: "},
    {"dns", [](mp::Provider& p, const Context& ctx) { return p.FQDN(ctx); }, "getFQDN failed getting FQDN: "},
    {"cname", [](mp::Provider& p, const Context& ctx) { return p.LookupCNAME(ctx); },
     "lookupCNAME failed to get CNAME: "},
    {"lookup", [](mp::Provider& p, const Context& ctx) { return p.ReverseLookupHost(ctx); },
     "reverseLookupHost failed to lookup host: "},
};

class Detector final : public internal::Detector {
 public:
  // rb_ is built from the member cfg_, since the parameter has already been moved from by then.
  // This relies on cfg_ being declared before rb_.
  Detector(Logger logger, Config cfg, std::unique_ptr<mp::Provider> p)
      : logger_(std::move(logger)), cfg_(std::move(cfg)), provider_(std::move(p)), rb_(cfg_.resource_attributes) {
    // With an empty list the loop in Detect would never run and each detection would end in the
    // "all hostname sources failed" error.
    if (cfg_.hostname_sources.empty()) cfg_.hostname_sources = {"dns", "os"};
  }

  Result<internal::Detected> Detect(const Context& ctx) override {
    const ResourceAttributesConfig& ra = cfg_.resource_attributes;
    // OS type, version and architecture are asked for whatever the switches say, so a failure here
    // ends the detection even when the attribute is off. The OS description below behaves the same
    // way.
    Result<std::string> os_type = provider_->OSType();
    if (!os_type.ok()) return Errorf("failed getting OS type: {}", os_type.error());
    Result<std::string> os_version = provider_->OSVersion();
    if (!os_version.ok()) return Errorf("failed getting OS version: {}", os_version.error());
    Result<std::string> arch = provider_->HostArch();
    if (!arch.ok()) return Errorf("failed getting host architecture: {}", arch.error());
    std::vector<std::string> ips, macs, interfaces;
    // Addresses, MACs and interfaces are asked for only when switched on, so a failing query
    // cannot end a detection that does not want them. When off, the vector stays empty and is
    // still passed to the builder.
    if (ra.host_ip.enabled) {
      Result<std::vector<std::string>> r = provider_->HostIPs();
      if (!r.ok()) return Errorf("failed getting host IP addresses: {}", r.error());
      ips = std::move(*r);
    }
    if (ra.host_mac.enabled) {
      Result<std::vector<std::vector<uint8_t>>> r = provider_->HostMACs();
      if (!r.ok()) return Errorf("failed to get host MAC addresses: {}", r.error());
      for (const std::vector<uint8_t>& m : *r) macs.push_back(ToIEEERA(m));
    }
    if (ra.host_interface.enabled) {
      Result<std::vector<mp::Interface>> r = provider_->HostInterfaces();
      if (!r.ok()) return Errorf("failed to get host network interfaces: {}", r.error());
      for (const mp::Interface& i : *r) interfaces.push_back(i.name);
    }
    Result<std::string> desc = provider_->OSDescription(ctx);
    if (!desc.ok()) return Errorf("failed getting OS description: {}", desc.error());
    std::vector<hoststats::CPUInfo> cpus;
    // One CPUInfo call serves six attributes, so a single enabled one is enough to make it, and
    // its failure then ends the detection.
    const bool want_cpu = ra.host_cpu_cache_l2_size.enabled || ra.host_cpu_family.enabled ||
                          ra.host_cpu_model_id.enabled || ra.host_cpu_model_name.enabled ||
                          ra.host_cpu_stepping.enabled || ra.host_cpu_vendor_id.enabled;
    if (want_cpu) {
      Result<std::vector<hoststats::CPUInfo>> r = provider_->CPUInfo(ctx);
      if (!r.ok()) return Errorf("failed getting host cpuinfo: {}", r.error());
      cpus = std::move(*r);
    }

    // A name listed twice is tried twice, and each failure writes its own debug line.
    for (const std::string& name : cfg_.hostname_sources) {
      const Source* src = nullptr;
      for (const Source& s : kSources) src = s.name == name ? &s : src;
      if (src == nullptr) continue;  // refused by Validate
      Result<std::string> host = src->get(*provider_, ctx);
      if (!host.ok()) {
        logger_.Debug(std::string(src->failure) + host.error().Message());
        continue;
      }
      // Taken only once a host name is known, so a failed source leaves the builder untouched. It
      // is held until the return, across Emit and the best-effort queries, so that two detections
      // cannot mix their values.
      std::lock_guard<std::mutex> lock(mu_);
      rb_.SetHostName(*host);
      rb_.SetOSType(*os_type);
      rb_.SetOSVersion(*os_version);
      // Host ID, OS name and build ID are best effort: a failure is logged as a warning and the
      // attribute is left out, but the detection still succeeds.
      if (ra.host_id.enabled) {
        Result<std::string> id = provider_->HostID(ctx);
        if (id.ok()) {
          rb_.SetHostID(*id);
        } else {
          logger_.Warn("failed to get host ID", {ErrorField(id.error())});
        }
      }
      rb_.SetHostArch(*arch);
      rb_.SetHostIP(ips);
      rb_.SetHostMac(macs);
      rb_.SetHostInterface(interfaces);
      rb_.SetOSDescription(*desc);
      if (ra.os_name.enabled) {
        Result<std::string> os_name = provider_->OSName(ctx);
        if (os_name.ok()) {
          rb_.SetOSName(*os_name);
        } else {
          logger_.Warn("failed to get OS name", {ErrorField(os_name.error())});
        }
      }
      if (ra.os_build_id.enabled) {
        Result<std::string> build = provider_->OSBuildID(ctx);
        if (build.ok()) {
          rb_.SetOSBuildID(*build);
        } else {
          logger_.Warn("failed to get OS build id", {ErrorField(build.error())});
        }
      }
      if (!cpus.empty()) {
        // Only the first CPU is described; later entries are ignored even if they differ.
        const hoststats::CPUInfo& c = cpus.front();
        logger_.Debug("getting host's cpuinfo", {{"coreID", c.core_id}});
        rb_.SetHostCPUVendorID(c.vendor_id);
        rb_.SetHostCPUFamily(c.family);
        // An empty model leaves the attribute out, while an empty family is still set as an empty
        // string.
        if (!c.model.empty()) rb_.SetHostCPUModelID(c.model);
        rb_.SetHostCPUModelName(c.model_name);
        rb_.SetHostCPUStepping(std::to_string(c.stepping));
        rb_.SetHostCPUCacheL2Size(c.cache_size);
      }
      internal::Detected out;
      out.resource = rb_.Emit();
      out.schema_url = std::string(kSchemaURL);
      return out;
    }
    return Error::New("all hostname sources failed to get hostname");
  }

 private:
  Logger logger_;
  Config cfg_;
  std::unique_ptr<mp::Provider> provider_;
  std::mutex mu_;  // the builder is filled by one detection at a time
  ResourceBuilder rb_;
};

}  // namespace

// Splits each byte into its high and low four bits and uses them as indexes into kHex: 0x1b gives
// 1 and 11, hence "1B". The dash goes before each byte but the first, so an empty address gives an
// empty string.
std::string ToIEEERA(std::span<const uint8_t> mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i > 0) out += '-';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 0xf];
  }
  return out;
}

std::shared_ptr<internal::Detector> NewDetectorWithProvider(Logger logger, Config cfg,
                                                            std::unique_ptr<mp::Provider> p) {
  return std::make_shared<Detector>(std::move(logger), std::move(cfg), std::move(p));
}

Result<std::shared_ptr<internal::Detector>> NewDetector(const component::CreateSettings& set,
                                                        const internal::DetectorConfig& cfg, bool) {
  Config c = internal::SectionOrDefaults<Config>(cfg);
  return NewDetectorWithProvider(set.telemetry.logger, std::move(c), mp::NewProvider());
}

}  // namespace quarnel::resourcedetectionprocessor::system
