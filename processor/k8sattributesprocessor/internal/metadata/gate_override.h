// Tests: sets a gate for the scope of the object, then restores it.
#pragma once

#include <gtest/gtest.h>

#include "featuregate/registry.h"

namespace quarnel::k8sattributesprocessor::metadata {

class GateOverride {
 public:
  GateOverride(const featuregate::Gate& gate, bool on) : gate_(gate), was_(gate.IsEnabled()) {
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(gate_.ID(), on));
  }
  ~GateOverride() { (void)featuregate::GlobalRegistry().Set(gate_.ID(), was_); }
  GateOverride(const GateOverride&) = delete;
  GateOverride& operator=(const GateOverride&) = delete;

 private:
  const featuregate::Gate& gate_;
  bool was_;
};

}  // namespace quarnel::k8sattributesprocessor::metadata
