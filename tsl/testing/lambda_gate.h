// For tests: the lambda gate (tsl.functions.enableLambda) set for the life
// of the object, and put back as it was afterwards.
#pragma once

#include <gtest/gtest.h>

#include "featuregate/registry.h"
#include "tsl/internal/metadata/metadata.h"

namespace quarnel::tsl::testing {

class LambdaGate {
 public:
  explicit LambdaGate(bool on) {
    metadata::RegisterGates();
    was_ = metadata::EnableLambdaGate().IsEnabled();
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(metadata::EnableLambdaGate().ID(), on));
  }
  ~LambdaGate() { EXPECT_FALSE(featuregate::GlobalRegistry().Set(metadata::EnableLambdaGate().ID(), was_)); }
  LambdaGate(const LambdaGate&) = delete;
  LambdaGate& operator=(const LambdaGate&) = delete;

 private:
  bool was_ = false;
};

}  // namespace quarnel::tsl::testing
