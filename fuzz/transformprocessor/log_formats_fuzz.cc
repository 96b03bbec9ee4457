// The log-format parsers on any text: the first byte picks ParseCEF,
// ParseLEEF, ParseCLF (common or combined) or ParseELF, the rest is the
// message. Each parses or fails without a fault; a parsed CEF message has
// its eight keys, a parsed ELF document its entries first and its fields
// last.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/base/log.h"
#include "processor/transformprocessor/internal/logparsingfuncs/logformats.h"

using namespace quarnel;
using namespace quarnel::transformprocessor::logparsingfuncs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      Result<ParsedMap> m = ParseCEF(text);
      if (m.ok() && (*m)->Len() != 8) std::abort();
      break;
    }
    case 1: {
      Result<ParsedMap> m = ParseLEEF(text);
      if (m.ok() && (*m)->Len() != 6) std::abort();
      break;
    }
    case 2: (void)ParseCLF(text, ClfFormat::kCommon); break;
    case 3: (void)ParseCLF(text, ClfFormat::kCombined); break;
    default: {
      static const Logger kLogger;
      Result<ParsedMap> m = ParseELF(text, kLogger);
      if (!m.ok()) break;
      tcommon::Map map = **m;
      int i = 0;
      std::string_view first, last;
      map.Range([&](std::string_view k, const tcommon::Value&) {
        if (i++ == 0) first = k;
        last = k;
        return true;
      });
      if (first != "elf.entries" || last != "elf.fields") std::abort();
    }
  }
  return 0;
}
