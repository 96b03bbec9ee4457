/*
 * Converts between seconds since the epoch, calendar dates and named time zones. A location either
 * has a database zone, whose periods are looked up and then kept for later calls, or a single
 * fixed offset. Date turns wall-clock fields into seconds by asking the location which offset
 * applies, and Fields goes the other way, from the instant's offset to the civil date. Named,
 * local and UTC locations live until the process ends and are handed out without a reference
 * count, whereas fixed zones are counted.
 */
#include "internal/coreinternal/timeutils/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <exception>
#include <limits>
#include <map>
#include <mutex>

namespace quarnel::timeutils {

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity where C++ division truncates, so that times before 1970 land in
// the right day or second: FloorDiv(-1, 86400) is -1, not 0. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since the epoch of a date (month 1..12) of the proleptic Gregorian
// calendar; the year is taken to 16 bits as date::year holds it.
int64_t DaysFromCivil(int64_t year, int m, int d) {
  int64_t y = static_cast<int16_t>(static_cast<int>(year));
  // The year is counted from March, which puts the leap day last; January and February thus belong
  // to the year before. 1970-01-01 gives y = 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

// A pointer to a location that lives as long as the process: no reference
// count (an empty owner).
LocationPtr Immortal(const Location* loc) { return LocationPtr(LocationPtr(), loc); }

// Two days: more than any difference between the offsets of two periods.
constexpr int64_t kOffsetMargin = 2 * kSecondsPerDay;

date::sys_seconds SysSeconds(int64_t s) { return date::sys_seconds(std::chrono::seconds(s)); }

// Turns the library's exception for an unknown name into null, which both callers test.
const date::time_zone* LocateZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

const Location* MakeLocal() {
  const char* tz = std::getenv("TZ");
  // A TZ that is set wins over the system's zone, even when empty or unknown: both of these give
  // UTC. Only an unset TZ leads to current_zone.
  if (tz != nullptr) {
    std::string_view name(tz);
    if (!name.empty() && name.front() == ':') name.remove_prefix(1);
    if (name.empty() || name == "UTC") return new Location("Local", nullptr, "UTC", 0);
    if (const date::time_zone* z = LocateZone(name)) return new Location("Local", z, "", 0);
    return new Location("Local", nullptr, "UTC", 0);
  }
  try {
    return new Location("Local", date::current_zone(), "", 0);
  } catch (const std::exception&) {
    return new Location("Local", nullptr, "UTC", 0);
  }
}

}  // namespace

// month must be 1..12, as it indexes the table unchecked. February 1900 has 28 days and February
// 2000 has 29.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

// Needs a database zone, since zone_ is used without a null test. Kept periods are scanned without
// the lock: the acquire load of count pairs with the release store below, so every entry under n
// is fully written.
ZoneRef Location::FindZone(int64_t unix_seconds) const {
  const size_t n = periods_->count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    const Period& p = periods_->kept[i];
    if (p.Holds(unix_seconds)) {
      last_.store(&p, std::memory_order_release);
      return ZoneRef{*p.abbreviation, p.offset};
    }
  }
  date::sys_info info = zone_->get_info(SysSeconds(unix_seconds));
  const int64_t begin = info.begin.time_since_epoch().count();
  const int64_t end = info.end.time_since_epoch().count();
  const int offset = static_cast<int>(info.offset.count());
  std::lock_guard lock(periods_->mu);
  const std::string* abbreviation = nullptr;
  // Periods point at these strings, so each abbreviation is stored once and must stay where it is
  // for as long as the periods are used.
  for (const std::string& a : periods_->abbreviations) {
    if (a == info.abbrev) abbreviation = &a;
  }
  if (abbreviation == nullptr) abbreviation = &periods_->abbreviations.emplace_back(std::move(info.abbrev));
  // Another thread may have kept the period meanwhile.
  const size_t kept = periods_->count.load(std::memory_order_relaxed);
  const Period* found = nullptr;
  // The first n entries were already searched above; only those added since then can match.
  for (size_t i = n; i < kept; ++i) {
    if (periods_->kept[i].begin == begin) found = &periods_->kept[i];
  }
  if (found == nullptr && kept < Periods::kMax) {
    // The entry is filled in before count is raised, or a reader without the lock could see it
    // half written. Once kMax periods are kept, further ones are still answered but looked up anew
    // each time.
    periods_->kept[kept] = Period{begin, end, offset, abbreviation};
    periods_->count.store(kept + 1, std::memory_order_release);
    found = &periods_->kept[kept];
  }
  if (found != nullptr) last_.store(found, std::memory_order_release);
  return ZoneRef{*abbreviation, offset};
}

int Location::OffsetOfWallClock(int64_t wall_seconds) const {
  if (zone_ == nullptr) return offset_;
  // Well inside a period found before, the wall-clock time is neither
  // skipped nor repeated and belongs to that period.
  auto inside = [&](const Period& p) {
    int64_t s = wall_seconds - p.offset;
    // With a period of 1000000 to 2000000 and offset 3600, wall time 1403600 gives s = 1400000,
    // which is inside; 1103600 gives 1100000, less than 172800 past the start, and goes to the
    // database.
    return p.begin <= s - kOffsetMargin && s + kOffsetMargin < p.end;
  };
  if (const Period* p = last_.load(std::memory_order_acquire); p != nullptr && inside(*p)) return p->offset;
  const size_t n = periods_->count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) {
    if (inside(periods_->kept[i])) return periods_->kept[i].offset;
  }
  date::local_info info = zone_->get_info(date::local_seconds(std::chrono::seconds(wall_seconds)));
  // For a skipped or repeated wall-clock time, first is the period before the change. In New York,
  // 02:30 on the spring change is read at five hours west, which is 07:30 UTC and shows as 03:30.
  return static_cast<int>(info.first.offset.count());
}

std::optional<int> Location::OffsetOfAbbreviation(std::string_view abbreviation, int64_t wall_seconds) const {
  if (zone_ == nullptr) {
    if (abbreviation == abbreviation_) return offset_;
    return std::nullopt;
  }
  date::local_info info = zone_->get_info(date::local_seconds(std::chrono::seconds(wall_seconds)));
  if (info.first.abbrev == abbreviation) return static_cast<int>(info.first.offset.count());
  // In the repeated hour the abbreviation decides: 01:30 EDT matches first, 01:30 EST matches
  // second.
  if (info.result == date::local_info::ambiguous && info.second.abbrev == abbreviation) {
    return static_cast<int>(info.second.offset.count());
  }
  // A zone of that name in the neighbouring periods (EST in July in New
  // York): a few changes back and forth.
  date::sys_info back = info.first;
  date::sys_info fwd = info.first;
  for (int i = 0; i < 4; ++i) {
    if (back.begin > date::sys_seconds::min() + std::chrono::seconds(1)) {
      // One second before begin lies in the previous period, while end is exclusive and so already
      // belongs to the next. The nearest periods are tried first, the earlier one before the
      // later.
      back = zone_->get_info(back.begin - std::chrono::seconds(1));
      if (back.abbrev == abbreviation) return static_cast<int>(back.offset.count());
    }
    if (fwd.end < date::sys_seconds::max() - std::chrono::seconds(1)) {
      fwd = zone_->get_info(fwd.end);
      if (fwd.abbrev == abbreviation) return static_cast<int>(fwd.offset.count());
    }
  }
  return std::nullopt;
}

const LocationPtr& UTC() {
  static const LocationPtr utc = Immortal(new Location("UTC", nullptr, "UTC", 0));
  return utc;
}

// TZ is read on the first call only; later changes to it have no effect.
const LocationPtr& Local() {
  static const LocationPtr local = Immortal(MakeLocal());
  return local;
}

LocationPtr FixedZone(std::string name, int offset_seconds) {
  // The copy must be taken before name is moved from.
  std::string abbreviation = name;
  return std::make_shared<const Location>(std::move(name), nullptr, std::move(abbreviation), offset_seconds);
}

Result<LocationPtr> LoadLocation(std::string_view name) {
  if (name == "UTC") return UTC();
  if (name == "Local") return Local();
  // One location per name for the process's life: their periods are
  // shared by every user, and the names are those of the database.
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, const Location*, std::less<>>();
  {
    std::lock_guard lock(mu);
    if (auto it = loaded->find(name); it != loaded->end()) return Immortal(it->second);
  }
  // The database is searched without holding the lock, so two threads may both get here with the
  // same name; try_emplace then lets only the first create the location. Unknown names are not
  // remembered.
  const date::time_zone* z = LocateZone(name);
  if (z == nullptr) return Error::New("unknown time zone " + std::string(name));
  std::lock_guard lock(mu);
  auto [it, added] = loaded->try_emplace(std::string(name), nullptr);
  if (added) it->second = new Location(std::string(name), z, "", 0);
  return Immortal(it->second);
}

// A null location becomes UTC, so loc_ can be used without a test. The nanosecond is stored as
// given and must already be 0..999999999.
Time::Time(int64_t unix_seconds, int nanosecond, LocationPtr loc)
    : sec_(unix_seconds), nsec_(nanosecond), loc_(loc ? std::move(loc) : UTC()) {}

Time Time::FromSysTime(std::chrono::system_clock::time_point tp, LocationPtr loc) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Flooring keeps the nanosecond non-negative: one nanosecond before the epoch is second -1 with
  // nanosecond 999999999.
  return Time(FloorDiv(ns, 1000000000), static_cast<int>(ns - FloorDiv(ns, 1000000000) * 1000000000), std::move(loc));
}

Time Time::Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                const LocationPtr& loc) {
  const LocationPtr& l = loc ? loc : UTC();
  // Day, hour, minute and second need no range check, because they are simply added up in seconds:
  // January 32 becomes February 1, and day 0 the last day of the month before.
  if (month >= 1 && month <= 12 && nanosecond >= 0 && nanosecond < 1000000000) {
    int64_t wall = (DaysFromCivil(year, month, 1) + day - 1) * kSecondsPerDay + static_cast<int64_t>(hour) * 3600 +
                   static_cast<int64_t>(minute) * 60 + second;
    return Time(wall - l->OffsetOfWallClock(wall), static_cast<int>(nanosecond), l);
  }
  // Carry month into year, then everything below a day into seconds.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 14 of 2023 has m0 = 13, giving 2024 and m0 = 1, February; month 0 gives December of the
  // year before. The year must be adjusted first, while m0 still holds the whole count.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t extra_sec = FloorDiv(nanosecond, 1000000000);
  nanosecond -= extra_sec * 1000000000;
  int64_t wall = (DaysFromCivil(year, static_cast<int>(m0) + 1, 1) + day - 1) * kSecondsPerDay +
                 static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 + second + extra_sec;
  return Time(wall - l->OffsetOfWallClock(wall), static_cast<int>(nanosecond), l);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Outside -9223372035..9223372035 seconds the result is pinned to the nearest limit, so the
  // multiplication and addition below cannot overflow.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

Civil Time::Fields() const {
  Civil c;
  c.zone = loc_->Lookup(sec_);
  int64_t wall = sec_ + c.zone.offset;
  // Second -1 at offset 0 gives day -1 and remainder 86399, that is 23:59:59 on 31 December 1969.
  int64_t days = FloorDiv(wall, kSecondsPerDay);
  int64_t rem = wall - days * kSecondsPerDay;
  date::year_month_day ymd{date::sys_days(date::days(days))};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(date::weekday(date::sys_days(date::days(days))).c_encoding());
  return c;
}

Time Time::AddDate(int years, int months, int days) const {
  Civil c = Fields();
  // The wall-clock time is kept and its offset worked out afresh, so a day added across a zone
  // change may last 23 or 25 hours. Days that overflow carry on: January 31, 2024 plus one month
  // is March 2.
  return Date(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second, c.nanosecond, loc_);
}

}  // namespace quarnel::timeutils
