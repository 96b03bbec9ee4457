// For tests: the lambda gate (tsl.functions.enableLambda) set for the life
// of the object, and put back as it was afterwards.
#pragma once

#include "featuregate/testing/gate.h"
#include "tsl/internal/metadata/metadata.h"

namespace quarnel::tsl::testing {

class LambdaGate : public featuregate::testing::ScopedGate {
 public:
  explicit LambdaGate(bool on) : ScopedGate(metadata::EnableLambdaGate(), on) {}
};

}  // namespace quarnel::tsl::testing
