// Discovery bodies, JSON and YAML: a list of groups or an error, within
// the size and nesting limits, never a crash or a deep recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const ParseLimits limits{.max_bytes = 32 * 1024, .max_depth = 16};
  for (Format f : {Format::Json, Format::Yaml}) {
    Result<Groups> g = ParseGroups(body, f, limits);
    if (!g.ok()) continue;
    for (const TargetGroup& tg : *g) {
      for (const labels::Labels& t : tg.targets) {
        if (!t.Has(labels::kAddressLabel) && !t.empty()) std::abort();
      }
    }
  }
  return 0;
}

}  // namespace quarnel::promengine::discovery
