// Any text must parse as a quantity or fail, never crash or overflow (UBSan
// checks the arithmetic); both figures round up, so for a quantity x the
// value v = ceil(x) and the milli-value m = ceil(1000 x) keep
// (v - 1) × 1000 < m ≤ v × 1000 wherever neither saturates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "internal/k8sclient/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarnel::Result<quarnel::k8sclient::Quantity> q = quarnel::k8sclient::ParseQuantity(text);
  if (!q.ok()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = q->Value(), m = q->MilliValue();
  if (v < kMax / 1000 && v > -(kMax / 1000) && m != kMax && (m > v * 1000 || m <= (v - 1) * 1000)) std::abort();
  return 0;
}
