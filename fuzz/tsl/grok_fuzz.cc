// Grok expressions: the input's first line is an expression (expanded over
// the built-in library, with a definition of its own when the second line
// reads NAME=definition), the rest a text to match. Expansion stays within
// its bound and failures are errors, never crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tsl/tslfuncs/internal/grok/grok.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::tsl::grok;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto line = [&in] {
    const size_t nl = in.find('\n');
    std::string_view l = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    return l;
  };
  const std::string_view expr = line();
  Definitions defs;
  const std::string_view def = line();
  if (const size_t eq = def.find('='); eq != std::string_view::npos) {
    (void)defs.Add(def.substr(0, eq), def.substr(eq + 1));
  }
  std::unique_ptr<Expression> e;
  const bool named_only = !expr.empty() && (expr[0] & 1);
  if (Expression::Compile(defs, expr, {.named_captures_only = named_only, .from_telemetry = true}, e)) return 0;
  if (e->Regex().size() > kMaxExpandedBytes) std::abort();
  std::vector<Capture> caps;
  bool matched = false;
  (void)e->Match(in, caps, matched);
  if (!matched && !caps.empty()) std::abort();
  return 0;
}
