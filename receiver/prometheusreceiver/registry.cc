/*
 * Keeps collector callbacks by id and turns the families they return into Prometheus text. Gather
 * copies the callbacks under the mutex, runs them unlocked in id order, merges their families by
 * name and then writes them out. Registerer wraps a callback so that its constant labels are added
 * on each run, before the merge.
 */
#include "receiver/prometheusreceiver/registry.h"

#include <fmt/format.h>

#include <cmath>

#include "internal/base/exposition.h"

namespace quarnel::prometheusreceiver {
namespace {

std::string RegistryValue(double v) {
  // fmt would write nan and inf, not the spellings of the text format.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

}  // namespace

uint64_t Registry::Register(Collector c) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_++;
  collectors_.emplace(id, std::move(c));
  return id;
}

void Registry::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  collectors_.erase(id);
}

std::string Registry::Gather() const {
  std::vector<Collector> collectors;
  {
    // Copied so that no collector runs under mu_, where one that registers or unregisters would
    // deadlock. A copy taken here may still run after its Unregister.
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : collectors_) collectors.push_back(c);
  }
  std::map<std::string, RegistryFamily> families;
  for (const Collector& c : collectors) {
    for (RegistryFamily& f : c()) {
      // The first family of a name sets help and type; later ones only add samples.
      auto [it, fresh] = families.try_emplace(f.name, f);
      if (!fresh) it->second.samples.insert(it->second.samples.end(), f.samples.begin(), f.samples.end());
    }
  }
  std::string out;
  for (const auto& [name, f] : families) {
    if (f.samples.empty()) continue;
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, ExpositionEscaped(f.help, false), name, f.type);
    for (const RegistrySample& s : f.samples) {
      out += name;
      out += s.suffix;
      for (size_t i = 0; i < s.labels.size(); ++i) {
        out += fmt::format("{}{}=\"{}\"", i == 0 ? "{" : ",", s.labels[i].first,
                           ExpositionEscaped(s.labels[i].second, true));
      }
      if (!s.labels.empty()) out += "}";
      out += " " + RegistryValue(s.value) + "\n";
    }
  }
  return out;
}

uint64_t Registerer::Register(Collector c) const {
  // The lambda holds its own copy of the labels, so it may outlive this Registerer.
  return registry_->Register([c = std::move(c), constant = constant_] {
    std::vector<RegistryFamily> families = c();
    for (RegistryFamily& f : families) {
      for (RegistrySample& s : f.samples) s.labels.insert(s.labels.end(), constant.begin(), constant.end());
    }
    return families;
  });
}

}  // namespace quarnel::prometheusreceiver
