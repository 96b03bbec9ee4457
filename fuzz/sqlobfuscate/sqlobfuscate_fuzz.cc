// Every dialect in both modes on the same input. A text the obfuscator
// accepts gives a text it accepts again, unchanged in the normalising mode
// (a "?" stays a "?", lists stay collapsed), and never longer than the
// input with its format characters gone. (In MySQL a control character
// after "--" opens a comment, so an output where removing a comment left
// one there is not read again the same way; such outputs are not read
// again.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sqlobfuscate/sqlobfuscate.h"

namespace {

bool HasControlChar(const std::string& s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != '\v') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel::sqlobfuscate;  // NOLINT(google-build-using-namespace)
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Dialect d : {Dialect::kGeneric, Dialect::kPostgreSQL, Dialect::kMySQL, Dialect::kMSSQL}) {
    for (const Mode mode : {Mode::kObfuscate, Mode::kObfuscateAndNormalize}) {
      const Options opts = {.dialect = d, .mode = mode, .remove_format_chars = true};
      auto once = Obfuscate(text, opts);
      if (!once.ok()) continue;
      if (once->size() > RemoveFormatChars(text).size()) std::abort();
      if (d == Dialect::kMySQL && HasControlChar(*once)) continue;
      auto twice = Obfuscate(*once, opts);
      if (!twice.ok()) std::abort();
      if (mode == Mode::kObfuscateAndNormalize && *twice != *once) std::abort();
    }
  }
  return 0;
}
