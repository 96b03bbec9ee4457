/*
 * Warns about list items that a walk left unvisited.
 */
#include "processor/transformprocessor/internal/common/walk.h"

namespace quarnel::transformprocessor::common::internal {

void GrowthNote::Cut() const {
  // The exchange lets one caller through even when several arrive together; the flag guards no
  // other data, so relaxed order is enough.
  if (logged_.exchange(true, std::memory_order_relaxed)) return;
  logger_.Warn(
      "statements appended items to a list while visiting items appended in the same pass; those were not visited",
      {{"context", context_}});
}

}  // namespace quarnel::transformprocessor::common::internal
