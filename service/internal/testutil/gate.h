// Switches a feature gate of the global registry for the life of a scope.
#pragma once

#include <string>

#include "featuregate/registry.h"

namespace quarnel::service::testutil {

class ScopedGate {
 public:
  ScopedGate(const featuregate::Gate& gate, bool enabled) : id_(gate.ID()), was_(gate.IsEnabled()) {
    (void)featuregate::GlobalRegistry().Set(id_, enabled);
  }
  ~ScopedGate() { (void)featuregate::GlobalRegistry().Set(id_, was_); }
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  std::string id_;
  bool was_;
};

}  // namespace quarnel::service::testutil
