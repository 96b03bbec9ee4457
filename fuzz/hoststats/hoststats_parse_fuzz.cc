// Every parser of internal/hoststats/parse.h on the same input: none may
// crash, read out of bounds or leave a swap row whose sizes disagree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/hoststats/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::hoststats;  // NOLINT(google-build-using-namespace)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto st = ParseStat(text, 100); st.ok() && st->cpus.empty() && !st->total) std::abort();
  const MemInfo m = ParseMemInfo(text);
  if (m.cached < m.slab_reclaimable) std::abort();
  (void)ParseLoadAvg(text);
  (void)ParseVMStat(text);
  (void)ParseUptime(text);
  (void)ParseCPUInfo(text);
  if (auto rows = ParseSwaps(text); rows.ok()) {
    for (const PageFileStats& r : *rows) {
      if (r.used_bytes + r.free_bytes != r.total_bytes) std::abort();
    }
  }
  (void)StatusName(ParseProcStatState(text));
  return 0;
}
