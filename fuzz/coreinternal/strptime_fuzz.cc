// A strptime layout and a value, split at the first NUL byte. Any input
// must parse or fail without a fault; a value that parsed must parse again
// to the same instant through the remembered reference-date layout, and
// the layout taken as a reference-date layout must parse and format
// without a fault too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/coreinternal/timeutils/timeutils.h"

using namespace quarnel::timeutils;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string_view layout = in.substr(0, nul);
  std::string_view value = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  if (layout.size() > 256 || value.size() > 256) return 0;

  auto parser = NewStrptimeParser(layout);
  if (parser.ok()) {
    auto t = (*parser)->Parse(value, UTC());
    if (t.ok()) {
      auto again = ParseReftime((*parser)->LastLayout(), value, UTC());
      if (!again.ok() || *again != *t) std::abort();
      (void)FormatStrptime(layout, *t);
    }
  }
  auto r = ParseInLocation(layout, value, UTC());
  if (r.ok()) (void)FormatTime(layout, *r);
  (void)ValidateReftime(layout);
  return 0;
}
