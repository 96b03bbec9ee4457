#include "lumbra/entry/timefmt.h"

#include <fmt/format.h>

#include <cstdlib>

namespace quarnel::entry {

std::string FormatRFC3339Nano(const Time& t) {
  using namespace std::chrono;
  auto local = t.time + seconds(t.offset_seconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto in_day = local - day;
  auto secs = duration_cast<seconds>(in_day).count();
  auto nanos = (in_day - seconds(secs)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = std::abs(t.offset_seconds) / 60;
    out += fmt::format("{}{:02}:{:02}", t.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
  }
  return out;
}

}  // namespace quarnel::entry
