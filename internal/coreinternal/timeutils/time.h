// Instants with a location, and locations from the system time-zone
// database (/usr/share/zoneinfo).
//
//   Result<LocationPtr> ny = LoadLocation("America/New_York");
//   Time t = Time::Date(2024, 3, 5, 10, 0, 0, 0, *ny);   // 10:00 EST
//   t.Zone()  // {"EST", -18000}
//
// A Time keeps whole seconds and nanoseconds apart, so every year from
// -32767 to 32767 is representable (a layout without a year parses to year
// 0). Calendar fields are those of the proleptic Gregorian calendar in the
// time's location.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace date {
class time_zone;  // NOLINT(readability-identifier-naming): the date library's name
}

namespace quarnel::timeutils {

// A zone in effect at some instant: its abbreviation ("MST", "UTC", "+03")
// and its offset east of UTC in seconds.
struct ZoneInfo {
  std::string abbreviation{};
  int offset = 0;
  friend bool operator==(const ZoneInfo&, const ZoneInfo&) = default;
};

// A zone in effect, like ZoneInfo, with the abbreviation kept by the
// location (valid as long as the location is).
struct ZoneRef {
  std::string_view abbreviation{};
  int offset = 0;
};

// A place's rules for turning instants into wall-clock times: UTC, the
// process's local zone, a zone of the database, or a fixed offset.
//
// A zone of the database keeps the periods (between two changes of its
// rules) that its lookups found, up to 64, and remembers the last one used,
// so that the instants of one stretch of time are looked up without asking
// the database; a location may be used by any number of threads at once.
class Location {
 public:
  // The name the location was loaded by ("UTC", "Local", "Europe/Paris"),
  // or the fixed zone's name.
  const std::string& Name() const { return name_; }
  // The zone in effect at the instant (seconds since the epoch).
  ZoneInfo Lookup(int64_t unix_seconds) const {
    ZoneRef z = ZoneAt(unix_seconds);
    return ZoneInfo{std::string(z.abbreviation), z.offset};
  }
  ZoneRef ZoneAt(int64_t unix_seconds) const {
    if (zone_ == nullptr) return ZoneRef{abbreviation_, offset_};
    const Period* p = last_.load(std::memory_order_acquire);
    if (p != nullptr && p->Holds(unix_seconds)) return ZoneRef{*p->abbreviation, p->offset};
    return FindZone(unix_seconds);
  }
  // The offset to subtract from a wall-clock time (seconds since the epoch
  // as if it were UTC) to get the instant. An ambiguous wall-clock time
  // takes the earlier offset, a skipped one the offset before the change.
  int OffsetOfWallClock(int64_t wall_seconds) const;
  // The offset that the abbreviation has in this location near the
  // wall-clock time: the zone in effect then when it bears the name, else
  // a zone of that name in the neighbouring periods; nullopt when none does.
  std::optional<int> OffsetOfAbbreviation(std::string_view abbreviation, int64_t wall_seconds) const;

  Location(std::string name, const date::time_zone* zone, std::string abbreviation, int offset)
      : name_(std::move(name)), zone_(zone), abbreviation_(std::move(abbreviation)), offset_(offset) {}
  Location(const Location&) = delete;
  Location& operator=(const Location&) = delete;

 private:
  // A period of a database zone: [begin, end) in seconds since the epoch.
  struct Period {
    int64_t begin = 0;
    int64_t end = 0;
    int offset = 0;
    const std::string* abbreviation = nullptr;  // one of Periods::abbreviations
    bool Holds(int64_t unix_seconds) const { return begin <= unix_seconds && unix_seconds < end; }
  };
  // The periods of a database zone found so far: only added to, under mu,
  // each written before count publishes it, so a published one never
  // changes. Beyond kMax periods further ones are looked up each time.
  struct Periods {
    static constexpr size_t kMax = 64;
    std::array<Period, kMax> kept;
    std::atomic<size_t> count{0};
    std::mutex mu;
    std::deque<std::string> abbreviations;
  };

  // The zone at the instant from the database; remembers its period.
  ZoneRef FindZone(int64_t unix_seconds) const;

  std::string name_;
  const date::time_zone* zone_;  // null: a fixed zone
  std::string abbreviation_;     // of a fixed zone
  int offset_;                   // of a fixed zone

  // Of a database zone: the periods found and the last one used.
  std::unique_ptr<Periods> periods_ = zone_ != nullptr ? std::make_unique<Periods>() : nullptr;
  mutable std::atomic<const Period*> last_{nullptr};
};

// Locations are shared and immutable. UTC(), Local() and the locations of
// LoadLocation live as long as the process (one per name), so their
// pointers carry no reference count and copying them costs nothing; fixed
// zones are counted.
using LocationPtr = std::shared_ptr<const Location>;

// UTC (abbreviation "UTC", offset 0).
const LocationPtr& UTC();
// The process's local zone: the zone named by TZ when set (empty: UTC),
// else the system's (/etc/localtime), else UTC. Named "Local".
const LocationPtr& Local();
// A zone with a fixed offset (seconds east of UTC) under the given name.
LocationPtr FixedZone(std::string name, int offset_seconds);
// A zone of the database by its name ("Europe/Paris", "EST"), the same
// location for every call with that name; "UTC" gives UTC() and "Local"
// gives Local(). Unknown names fail with "unknown time zone <name>".
Result<LocationPtr> LoadLocation(std::string_view name);

// Calendar fields of a time in its location.
struct Civil {
  int64_t year = 0;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 0;  // 0 Sunday .. 6 Saturday
  ZoneInfo zone{};
};

// An instant with a location.
class Time {
 public:
  // 1 January 1970 00:00:00 UTC.
  Time() = default;
  Time(int64_t unix_seconds, int nanosecond, LocationPtr loc);
  static Time FromSysTime(std::chrono::system_clock::time_point tp, LocationPtr loc);

  // The instant of the wall-clock time in the location; out-of-range fields
  // carry over as calendar arithmetic does (month 13 is January of the next
  // year, 29 February of a common year is 1 March).
  static Time Date(int64_t year, int month, int day, int hour, int minute, int second, int64_t nanosecond,
                   const LocationPtr& loc);

  int64_t UnixSeconds() const { return sec_; }
  int Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates beyond the 64-bit range.
  int64_t UnixNano() const;
  const LocationPtr& Loc() const { return loc_; }
  ZoneInfo Zone() const { return loc_->Lookup(sec_); }
  Civil Fields() const;
  int64_t Year() const { return Fields().year; }

  // The same instant shown in another location.
  Time In(LocationPtr loc) const { return Time(sec_, nsec_, std::move(loc)); }
  // The wall-clock date moved by years, months and days in the location.
  Time AddDate(int years, int months, int days) const;

  // Instants compare; the locations do not take part.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = 0;
  int nsec_ = 0;  // 0..999999999
  LocationPtr loc_ = UTC();
};

// The number of days of a month (1..12) in a year of the proleptic
// Gregorian calendar.
int DaysIn(int month, int64_t year);

}  // namespace quarnel::timeutils
