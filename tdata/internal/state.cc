/*
 * Implements the holder count, the shared-access error and the pooling gate.
 */
#include "tdata/internal/state.h"

#include "internal/base/misuse.h"
#include "tdata/internal/pool.h"

namespace quarnel::tdata {

void ThrowSharedAccess() { Misuse("invalid access to shared data"); }

// fetch_sub returns the old count: 1 yields true for the last holder, while 0 leaves -1 and ends
// in Misuse.
bool State::Unref() {
  int32_t left = refs_.fetch_sub(1, std::memory_order_seq_cst) - 1;
  if (left > 0) return false;
  if (left == 0) return true;
  Misuse("Cannot unref freed data");
}

const featuregate::Gate& UseProtoPoolingGate() {
  // Static initialisation registers the gate once even when threads race here.
  static const featuregate::Gate& gate = featuregate::GlobalRegistry().MustRegister(
      "tdata.useProtoPooling", featuregate::Stage::Alpha,
      {.description = "When enabled, enable using local memory pools for underlying data that the tdata messages "
                      "are pushed to.",
       .from_version = "v0.133.0"});
  return gate;
}

}  // namespace quarnel::tdata
