/*
 * Builds time and duration values from text, Unix counts or the clock, and reads calendar fields,
 * counts and formatted text back out of them. A time is seconds since the Unix epoch, a nanosecond
 * part that is never negative, and a zone offset. Parsing has two stages: NewTimeParser checks the
 * format, location and locale once, and the parser it returns then handles each text. Calendar
 * reads go through FieldsOf, which applies the offset, while Unix counts ignore it. Arithmetic
 * that could leave 64 bits is widened or checked, then either held at the limit or reported as an
 * error.
 */
#include "tsl/tslfuncs/times.h"

#include <chrono>
#include <limits>

#include "cfgmap/duration.h"
#include "internal/coreinternal/timeutils/time.h"
#include "internal/coreinternal/timeutils/timeutils.h"

namespace quarnel::tsl::tslfuncs::timefuncs {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
constexpr int64_t kYearOneToEpoch = 62135596800;

// Only the numeric offset survives; the zone's name and rules are dropped, which is why LocationOf
// has to find a zone again before formatting.
Val ToVal(const timeutils::Time& t) {
  return Val::OfTime(Time{t.UnixSeconds(), static_cast<int32_t>(t.Nanosecond()), t.Zone().offset});
}

// The defaults describe the epoch itself, 1970-01-01 at midnight, a Thursday with Sunday counted
// as 0.
struct Fields {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 4;
};

// C++ division truncates towards zero, so one is taken off when there is a remainder and the signs
// differ: FloorDiv(-1, 86400) is -1, not 0. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The calendar and clock fields of t at its own offset, for every instant a
// time value holds (the proleptic Gregorian calendar, days counted in 64
// bits: the largest instant is in year 292277026596).
Fields FieldsOf(const Time& t) {
  // Widened before the addition, because a second count near either end of int64 plus an offset
  // would overflow.
  __int128 wall128 = static_cast<__int128>(t.sec) + t.offset;
  // An offset past either end keeps the instant at that end.
  int64_t wall = wall128 > std::numeric_limits<int64_t>::max()   ? std::numeric_limits<int64_t>::max()
                 : wall128 < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min()
                                                                 : static_cast<int64_t>(wall128);
  Fields f;
  // Day and remainder must round the same way. For wall = -1, days is -1 and rem goes from -1 to
  // 86399, giving 23:59:59 on the day before the epoch.
  int64_t days = FloorDiv(wall, 86400);
  int64_t rem = wall % 86400;
  if (rem < 0) rem += 86400;
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem % 3600 / 60);
  f.second = static_cast<int>(rem % 60);
  f.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  // Days to civil date (H. Hinnant's algorithm), in eras of 400 years.
  int64_t z = days + 719468;
  // The shift above makes day 0 the first of March in year 0, so a leap day falls at the end of
  // its counted year. An era is 146097 days, and flooring keeps doe in 0 to 146096 for early dates
  // too.
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365, leaving a year of the era from 0
  // to 399. For 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each run of five from there has 153 days. In the same
  // example doy is 306 and mp is 10, which gives day 1 and month 1.
  int64_t mp = (5 * doy + 2) / 153;
  f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the counted year that began the March before, so they need one
  // more: 369 + 1600 + 1 = 1970.
  f.year = yoe + era * 400 + (f.month <= 2 ? 1 : 0);
  return f;
}

// The years the layout formatter writes.
constexpr int64_t kMaxFormattedYear = 32767;

// The location a time value is written in: UTC for offset zero, the local
// zone when it has that offset then (so %Z gives its abbreviation), else a
// fixed zone, written as its offset.
timeutils::LocationPtr LocationOf(const Time& t) {
  if (t.offset == 0) return timeutils::UTC();
  // The offset is looked up at this instant, so with daylight saving the same offset can match the
  // local zone in summer and not in winter.
  if (timeutils::Local()->ZoneAt(t.sec).offset == t.offset) return timeutils::Local();
  return timeutils::FixedZone("", t.offset);
}

int64_t Saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Whole units of unit_ns since the epoch, rounded towards earlier instants
// (nsec is never negative, so flooring it floors the sum).
Val UnixCount(const Time& t, int64_t unit_ns) {
  // unit_ns must divide a second evenly. One nanosecond before the epoch is sec -1 and nsec
  // 999999999, which in milliseconds is -1000 + 999 = -1.
  __int128 per_second = kNanosPerSecond / unit_ns;
  return Val::Int(Saturate(static_cast<__int128>(t.sec) * per_second + t.nsec / unit_ns));
}

// Whole units truncated towards zero, plus the remainder as a fraction.
Val FloatUnits(const Duration& d, int64_t unit_ns) {
  // Splitting first keeps the fraction exact for longer than converting the whole count to double.
  // The remainder has the sign of the duration, so -90 seconds in minutes is -1 + -0.5 = -1.5.
  int64_t whole = d.nanos / unit_ns;
  int64_t rest = d.nanos % unit_ns;
  return Val::Float(static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit_ns));
}

class StrptimeTimeParser final : public TimeParser {
 public:
  StrptimeTimeParser(std::unique_ptr<timeutils::StrptimeParser> parser, timeutils::LocationPtr loc,
                     std::optional<std::string> locale)
      : parser_(std::move(parser)), loc_(std::move(loc)), locale_(std::move(locale)) {}

  Result<Val> Parse(std::string_view text) const override {
    if (text.empty()) return Error::New("time cannot be nil");
    // The locale was validated by NewTimeParser, so it is used here without another check.
    Result<timeutils::Time> t = locale_ ? parser_->ParseLocalized(text, loc_, *locale_) : parser_->Parse(text, loc_);
    if (!t.ok()) return t.error();
    return ToVal(*t);
  }

 private:
  std::unique_ptr<timeutils::StrptimeParser> parser_;
  timeutils::LocationPtr loc_;
  std::optional<std::string> locale_;
};

}  // namespace

// Errors come in a fixed order: empty format, location, locale, then the format's own syntax. All
// of them surface here, before any text is parsed.
Result<std::shared_ptr<const TimeParser>> NewTimeParser(const std::string& format,
                                                        const std::optional<std::string>& location,
                                                        const std::optional<std::string>& locale) {
  if (format.empty()) return Error::New("format cannot be nil");
  Result<timeutils::LocationPtr> loc = timeutils::GetLocation(location, format);
  if (!loc.ok()) return loc.error();
  if (locale) {
    if (Error e = timeutils::ValidateLocale(*locale)) return e;
  }
  Result<std::unique_ptr<timeutils::StrptimeParser>> p = timeutils::NewStrptimeParser(format);
  if (!p.ok()) return p.error();
  return std::shared_ptr<const TimeParser>(
      std::make_shared<const StrptimeTimeParser>(std::move(*p), std::move(*loc), locale));
}

Error CheckFormat(const std::string& format) {
  if (format.empty()) return Error::New("format cannot be nil");
  return timeutils::ValidateStrptime(format);
}

Result<Val> Format(const std::string& format, const Time& t) {
  // The year is taken at the value's own offset, so an instant late in 32767 UTC can be refused
  // when its offset carries it into 32768.
  if (int64_t year = FieldsOf(t).year; year > kMaxFormattedYear || year < -kMaxFormattedYear) {
    return Errorf("time out of range: year {} cannot be formatted", year);
  }
  Result<std::string> s = timeutils::FormatStrptime(format, timeutils::Time(t.sec, t.nsec, LocationOf(t)));
  if (!s.ok()) return s.error();
  return Val::Str(std::move(*s));
}

Val NowValue() {
  auto now = std::chrono::system_clock::now();
  return ToVal(timeutils::Time::FromSysTime(now, timeutils::Local()));
}

Result<Val> UnixValue(int64_t seconds, int64_t nanos) {
  // nanos may be negative or longer than a second. With seconds 10 and nanos -1, rest becomes
  // 999999999 and carry -1, so the result is second 9.
  int64_t carry = nanos / kNanosPerSecond;
  int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    --carry;
  }
  int64_t sec = 0;
  if (__builtin_add_overflow(seconds, carry, &sec)) {
    return Errorf("time out of range: {} seconds and {} nanoseconds after the epoch", seconds, nanos);
  }
  return ToVal(timeutils::Time(sec, static_cast<int>(rest), timeutils::Local()));
}

Result<Val> TruncateValue(const Time& t, const Duration& d) {
  // A zero or negative duration leaves the time unchanged, which also keeps zero out of the modulo
  // below.
  if (d.nanos <= 0) return Val::OfTime(t);
  // Nanoseconds since year 1: every int64 second count fits in 128 bits.
  __int128 since = (static_cast<__int128>(t.sec) + kYearOneToEpoch) * kNanosPerSecond + t.nsec;
  // Boundaries are multiples of d counted from year 1 in UTC, so seven days cuts to a Monday, and
  // 24 hours to midnight UTC even when the value has another offset.
  __int128 rest = since % d.nanos;
  if (rest < 0) rest += d.nanos;
  __int128 unix_ns = since - rest - static_cast<__int128>(kYearOneToEpoch) * kNanosPerSecond;
  __int128 sec = unix_ns / kNanosPerSecond;
  __int128 nsec = unix_ns % kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --sec;
  }
  // Truncation moves a time earlier or not at all, so only the lower bound can be crossed.
  if (sec < std::numeric_limits<int64_t>::min())
    return Error::New("time out of range: truncation before the earliest time");
  return Val::OfTime(Time{static_cast<int64_t>(sec), static_cast<int32_t>(nsec), t.offset});
}

Result<Val> ParseDurationValue(const Text& text) {
  Result<cfgmap::Duration> d = cfgmap::ParseDuration(text.View());
  if (!d.ok()) return d.error();
  return Val::OfDuration(Duration{d->count()});
}

Result<Val> UnixSecondsOf(const Time& t) { return Val::Int(t.sec); }
Result<Val> UnixMilliOf(const Time& t) { return UnixCount(t, 1000000); }
Result<Val> UnixMicroOf(const Time& t) { return UnixCount(t, 1000); }
// 64 bits of nanoseconds reach about 292 years either side of 1970; instants beyond that give the
// nearest limit.
Result<Val> UnixNanoOf(const Time& t) { return UnixCount(t, 1); }

Result<Val> YearOf(const Time& t) { return Val::Int(FieldsOf(t).year); }
Result<Val> MonthOf(const Time& t) { return Val::Int(FieldsOf(t).month); }
Result<Val> DayOf(const Time& t) { return Val::Int(FieldsOf(t).day); }
Result<Val> HourOf(const Time& t) { return Val::Int(FieldsOf(t).hour); }
Result<Val> MinuteOf(const Time& t) { return Val::Int(FieldsOf(t).minute); }
Result<Val> SecondOf(const Time& t) { return Val::Int(FieldsOf(t).second); }
Result<Val> NanosecondOf(const Time& t) { return Val::Int(t.nsec); }  // the same at every offset
Result<Val> WeekdayOf(const Time& t) { return Val::Int(FieldsOf(t).weekday); }

Result<Val> HoursOf(const Duration& d) { return FloatUnits(d, 3600 * kNanosPerSecond); }
Result<Val> MinutesOf(const Duration& d) { return FloatUnits(d, 60 * kNanosPerSecond); }
Result<Val> SecondsOf(const Duration& d) { return FloatUnits(d, kNanosPerSecond); }
// Integer division truncates towards zero, unlike the Unix counts: a duration of -1.5 ms gives -1,
// while a time 1.5 ms before the epoch gives -2.
Result<Val> MillisecondsOf(const Duration& d) { return Val::Int(d.nanos / 1000000); }
Result<Val> MicrosecondsOf(const Duration& d) { return Val::Int(d.nanos / 1000); }
Result<Val> NanosecondsOf(const Duration& d) { return Val::Int(d.nanos); }

// The tables below are built on first call and live until the program ends, so the returned
// references stay valid.
const std::vector<ParamSpec>& TimeParams() {
  static const std::vector<ParamSpec> params = {
      {"Time", "StringGetter"}, {"Format", "string"}, {"Location", "string", true}, {"Locale", "string", true}};
  return params;
}
const std::vector<ParamSpec>& FormatTimeParams() {
  static const std::vector<ParamSpec> params = {{"Time", "TimeGetter"}, {"Format", "string"}};
  return params;
}
const std::vector<ParamSpec>& UnixParams() {
  static const std::vector<ParamSpec> params = {{"Seconds", "IntGetter"}, {"Nanoseconds", "IntGetter", true}};
  return params;
}
const std::vector<ParamSpec>& TruncateTimeParams() {
  static const std::vector<ParamSpec> params = {{"Time", "TimeGetter"}, {"Duration", "DurationGetter"}};
  return params;
}
const std::vector<ParamSpec>& DurationParams() {
  static const std::vector<ParamSpec> params = {{"Duration", "StringGetter"}};
  return params;
}
const std::vector<ParamSpec>& OneTimeParams() {
  static const std::vector<ParamSpec> params = {{"Time", "TimeGetter"}};
  return params;
}
const std::vector<ParamSpec>& OneDurationParams() {
  static const std::vector<ParamSpec> params = {{"Duration", "DurationGetter"}};
  return params;
}

}  // namespace quarnel::tsl::tslfuncs::timefuncs
