// User-agent parsing of arbitrary text: a family always comes out, and the
// cached parser answers as the shared rules do.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tsl/tslfuncs/internal/useragent/useragent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::tsl::useragent;
  static Parser* cached = new Parser(16);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Result r = Parse(text);
  if (r.agent.family.empty() || r.os.family.empty()) std::abort();
  const Result c = cached->Parse(text);
  if (c.agent.family != r.agent.family || VersionText(c.os) != VersionText(r.os)) std::abort();
  return 0;
}
