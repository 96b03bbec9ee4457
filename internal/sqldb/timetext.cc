/*
 * Turns SQL timestamp text into nanoseconds since 1970 plus an offset, and such a time back into
 * RFC 3339 text. Parsing moves one index over date, time, fraction and offset, and gives up at the
 * first part that does not fit. Both directions go through whole days and the two calendar
 * helpers; the offset is subtracted on the way in and added on the way out, so the clock time
 * written is the one that was read.
 */
#include "internal/sqldb/timetext.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

namespace quarnel::sqldb {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  using namespace std::chrono;
  const year_month_day ymd{sys_days(days(z))};
  y = static_cast<int>(ymd.year());
  m = static_cast<unsigned>(ymd.month());
  d = static_cast<unsigned>(ymd.day());
}

// Reads exactly `n` digits at `pos`. A text that ends early or any other byte, a sign or space
// included, gives false, and `out` may then hold a partial value.
bool Digits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<Timestamp> ParseSqlTimestamp(std::string_view s) {
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // Four year digits prove only four bytes, so the size test has to come before s[4] and s[7] are
  // read.
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || mo < 1 || mo > 12 || d < 1 || d > 31) {
    return std::nullopt;
  }
  size_t i = 10;
  int64_t nanos = 0;
  if (i < s.size() && (s[i] == ' ' || s[i] == 'T')) {
    if (!Digits(s, i + 1, 2, h) || i + 3 >= s.size() || s[i + 3] != ':' || !Digits(s, i + 4, 2, mi) ||
        i + 6 >= s.size() || s[i + 6] != ':' || !Digits(s, i + 7, 2, se) || h > 23 || mi > 59 || se > 60) {
      return std::nullopt;
    }
    i += 9;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the ninth are skipped, so a longer fraction is cut, not rounded. The loop
        // below pads a shorter one: ".12" gives 12, then 120000000.
        if (digits < 9) {
          nanos = nanos * 10 + (s[i] - '0');
          ++digits;
        }
        ++i;
      }
      if (digits == 0) return std::nullopt;
      for (; digits < 9; ++digits) nanos *= 10;
    }
  }
  Timestamp t;
  if (i < s.size()) {
    if (s[i] == 'Z' && i + 1 == s.size()) {
      i = s.size();
    } else if (s[i] == '+' || s[i] == '-') {
      const int sign = s[i] == '-' ? -1 : 1;
      int64_t oh = 0, om = 0, os = 0;
      if (!Digits(s, i + 1, 2, oh)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == ':') {
        if (!Digits(s, i + 1, 2, om)) return std::nullopt;
        i += 3;
        if (i < s.size() && s[i] == ':') {
          if (!Digits(s, i + 1, 2, os)) return std::nullopt;
          i += 3;
        }
      }
      if (i != s.size()) return std::nullopt;
      t.offset_seconds = static_cast<int32_t>(sign * (oh * 3600 + om * 60 + os));
      t.utc = t.offset_seconds == 0;
    } else {
      return std::nullopt;
    }
  }
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  // The text holds local time, so 03:04:05+02 loses 7200 seconds and becomes 01:04:05 UTC. The
  // fraction counts forward even before 1970: 23:59:59.5 on 1969-12-31 is -1 s plus 500000000 ns.
  t.unix_nanos = (local - t.offset_seconds) * 1000000000 + nanos;
  return t;
}

std::string FormatRfc3339(const Timestamp& t) {
  const int32_t off = t.utc ? 0 : t.offset_seconds;
  int64_t secs = t.unix_nanos / 1000000000;
  int64_t nanos = t.unix_nanos % 1000000000;
  // Division truncates toward zero, so a negative time borrows a second: -500000000 splits into 0
  // s and -500000000 ns, and becomes -1 s and 500000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  // Added before the split into days, so that the offset can move the date as well.
  secs += off;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrow for days: -1 s becomes day -1 and second 86399, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, rem / 3600, rem % 3600 / 60,
                                rem % 60);
  // Padding to nine digits before trimming keeps leading zeros: 5000000 ns becomes "005000000" and
  // then ".005".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.utc || off == 0) {
    out += "Z";
  } else {
    const int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

}  // namespace quarnel::sqldb
