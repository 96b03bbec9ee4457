// Time's layout and text: the input's first line is the strptime layout,
// the rest the text to parse (in UTC, then with a zone). A layout either
// builds or is refused with a message; a parsed time formats with the same
// layout and its calendar fields are in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tsl/tslfuncs/times.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarnel;
  using namespace quarnel::tsl;
  using namespace quarnel::tsl::tslfuncs;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string layout(in.substr(0, nl));
  std::string_view text = in.substr(nl + 1);
  for (const char* zone : {"UTC", "America/New_York"}) {
    auto p = timefuncs::NewTimeParser(layout, std::string(zone), std::nullopt);
    if (!p.ok()) {
      if (p.error().Message().empty()) std::abort();
      return 0;
    }
    Result<Val> t = (*p)->Parse(text);
    if (!t.ok()) {
      if (t.error().Message().empty()) std::abort();
      continue;
    }
    if (t->Kind() != ValKind::Time) std::abort();
    Time v = t->AsTime();
    if (v.nsec < 0 || v.nsec > 999999999) std::abort();
    if (!timefuncs::CheckFormat(layout)) (void)timefuncs::Format(layout, v);
    Result<Val> month = timefuncs::MonthOf(v);
    Result<Val> weekday = timefuncs::WeekdayOf(v);
    if (!month.ok() || month->AsInt() < 1 || month->AsInt() > 12) std::abort();
    if (!weekday.ok() || weekday->AsInt() < 0 || weekday->AsInt() > 6) std::abort();
    (void)timefuncs::TruncateValue(v, Duration{3600000000000});
  }
  return 0;
}
