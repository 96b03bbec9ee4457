// Any text must load to a document or fail with an error; a document that
// loads must be written out and read back to the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cfgmap/value.h"
#include "internal/promengine/config/config.h"

namespace quarnel::promengine::config {

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Config> cfg = Load(text);
  if (!cfg.ok()) return 0;
  Plain once = ToPlain(*cfg, {.show_secrets = true});
  Result<Config> again = LoadValue(cfgmap::Value(once));
  if (!again.ok()) std::abort();  // what we wrote we must read
  if (ToPlain(*again, {.show_secrets = true}) != once) std::abort();
  (void)ToPlain(*cfg);
  return 0;
}

}  // namespace quarnel::promengine::config
