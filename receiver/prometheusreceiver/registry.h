// The receiver's private registry of its own metrics, written in the
// Prometheus text exposition format for the API server's "/metrics".
//
//   auto reg = std::make_shared<Registry>();
//   Registerer r(reg, {{"receiver", "prometheus/scrape1"}});
//   uint64_t id = r.Register([] { return std::vector<RegistryFamily>{...}; });
//   reg->Gather();   // families by name, every sample labelled receiver=...
//   r.Unregister(id);
//
// Collectors run at each Gather; they must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::prometheusreceiver {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

struct RegistrySample {
  MetricLabels labels{};
  double value = 0;
  // Written after the family's name: "_sum" and "_count" for a summary's
  // totals, empty for its quantiles (label quantile) and other samples.
  std::string suffix{};
};

struct RegistryFamily {
  std::string name{};
  std::string help{};
  std::string type = "gauge";  // "gauge", "counter" or "summary"
  std::vector<RegistrySample> samples{};
};

using Collector = std::function<std::vector<RegistryFamily>()>;

class Registry {
 public:
  uint64_t Register(Collector c);
  void Unregister(uint64_t id);
  // Families sorted by name (those of one name merged), samples in
  // collection order; labels and help escaped.
  std::string Gather() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Collector> collectors_;
};

// Registers on a registry with constant labels added to every sample.
class Registerer {
 public:
  Registerer(std::shared_ptr<Registry> registry, MetricLabels constant)
      : registry_(std::move(registry)), constant_(std::move(constant)) {}
  uint64_t Register(Collector c) const;
  void Unregister(uint64_t id) const { registry_->Unregister(id); }
  const std::shared_ptr<Registry>& Underlying() const { return registry_; }

 private:
  std::shared_ptr<Registry> registry_;
  MetricLabels constant_;
};

}  // namespace quarnel::prometheusreceiver
