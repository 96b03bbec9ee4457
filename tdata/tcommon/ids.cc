/*
 * Converts timestamps to and from clock time and formats them as UTC text.
 */
#include "tdata/tcommon/ids.h"

#include <fmt/format.h>

namespace quarnel::tcommon {

Timestamp Timestamp::FromTime(std::chrono::system_clock::time_point t) {
  // One nanosecond before the epoch counts as -1 and is stored as 2^64 - 1; AsTime's signed cast
  // turns it back.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Timestamp(static_cast<uint64_t>(ns));
}

std::chrono::sys_time<std::chrono::nanoseconds> Timestamp::AsTime() const {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(static_cast<int64_t>(nanos_)));
}

std::string Timestamp::String() const {
  using namespace std::chrono;
  auto t = AsTime();
  // Floor, unlike truncation, keeps rest non-negative before the epoch: -1 ns falls on 1969-12-31
  // at 23:59:59.999999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto rest = t - day;  // within [0, 1 day)
  auto h = duration_cast<hours>(rest);
  auto m = duration_cast<minutes>(rest - h);
  auto s = duration_cast<seconds>(rest - h - m);
  auto ns = (rest - h - m - s).count();
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(),
                                m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 ns gives 005000000, trimmed to 005. A
    // nonzero ns guarantees a digit that stops the loop.
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += " +0000 UTC";
  return out;
}

}  // namespace quarnel::tcommon
