// Trace-state texts and identifier texts: parsing never crashes, what parses
// renders back to a text that parses to the same list, insertion keeps the
// list within 32 members, and identifiers round-trip through their hex form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/ascii.h"
#include "tsl/contexts/internal/ctxcommon/accessors.h"
#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"
#include "tsl/contexts/internal/ctxspan/tracestate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarnel::tsl::ctxspan::TraceState;
  namespace ctxcommon = quarnel::tsl::ctxcommon;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto ts = TraceState::Parse(text);
  if (ts.ok()) {
    if (ts->Members().size() > TraceState::kMaxMembers) std::abort();
    std::string rendered = ts->String();
    auto again = TraceState::Parse(rendered);
    if (!again.ok() || again->String() != rendered) std::abort();
    // The text's first half as a key, the rest as a value.
    std::string_view key = text.substr(0, size / 2);
    std::string_view value = text.substr(size / 2);
    if (!ts->Insert(key, value)) {
      if (ts->Members().size() > TraceState::kMaxMembers || ts->Get(key) != value) std::abort();
      if (!TraceState::Parse(ts->String()).ok()) std::abort();
    }
  }

  if (auto id = ctxcommon::ParseSpanID(text); id.ok() && ctxcommon::HexOf(*id) != quarnel::AsciiLower(text))
    std::abort();
  if (auto id = ctxcommon::ParseTraceID(text); id.ok() && ctxcommon::HexOf(*id) != quarnel::AsciiLower(text))
    std::abort();
  return 0;
}
