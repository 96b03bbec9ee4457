/*
 * Refuses a negative item limit; zero passes because it means no limit.
 */
#include "tests/components/passthrough/config.h"

namespace quarnel::passthrough {

Error Config::Validate() const {
  if (max_items < 0) return Errorf("max_items must not be negative, got {}", max_items);
  return {};
}

}  // namespace quarnel::passthrough
