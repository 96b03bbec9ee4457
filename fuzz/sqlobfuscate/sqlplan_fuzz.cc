// The JSON plan rewriter on any input: what it returns is JSON it accepts
// again, and rewriting that changes nothing more (every scalar already "?"
// or kept, every SQL value already obfuscated).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/sqlobfuscate/sqlobfuscate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::sqlobfuscate;  // NOLINT(google-build-using-namespace)
  static const PlanOptions kOpts = {
      .keep_keys = {"Node Type", "Plan Rows", "table", "k"},
      .sql_keys = {"Filter", "attached_condition", "q"},
      .sql = {.dialect = Dialect::kPostgreSQL, .mode = Mode::kObfuscateAndNormalize},
  };
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = ObfuscatePlan(text, kOpts);
  if (!once.ok()) return 0;
  if (text.empty() != once->empty()) std::abort();
  auto twice = ObfuscatePlan(*once, kOpts);
  if (!twice.ok() || *twice != *once) std::abort();
  return 0;
}
