// The time converters: parsing, formatting and making time values, Unix
// counts, truncation, durations, calendar fields and duration units.
//
// Constructors (each returns a new factory):
//   NewTimeFactory, NewFormatTimeFactory, NewNowFactory, NewUnixFactory,
//   NewUnixSecondsFactory, NewUnixMilliFactory, NewUnixMicroFactory,
//   NewUnixNanoFactory, NewTruncateTimeFactory, NewDurationFactory,
//   NewYearFactory, NewMonthFactory, NewDayFactory, NewHourFactory,
//   NewMinuteFactory, NewSecondFactory, NewNanosecondFactory,
//   NewWeekdayFactory, NewHoursFactory, NewMinutesFactory, NewSecondsFactory,
//   NewMillisecondsFactory, NewMicrosecondsFactory, NewNanosecondsFactory
//
// Time values carry the offset of the zone they are shown in: `Time`'s
// result that of its location at the parsed instant, `Now` and `Unix` that
// of the local zone. The calendar fields and `FormatTime` work at that
// offset; Unix counts, `TruncateTime` and the duration units do not depend
// on it.
//
// Build errors: "format cannot be nil"; "failed to load location X: ...";
// the locale errors of timeutils::ValidateLocale; the layout validation
// errors of timeutils (ctimefmt.h). Call errors: "time cannot be nil", the
// layout parser's errors, the duration reader's ("time: invalid duration
// \"x\""), and the getters' errors unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace timefuncs {

// One strptime layout, location and optional locale, fixed when the
// statement is built; safe for concurrent calls.
class TimeParser {
 public:
  virtual ~TimeParser() = default;
  virtual Result<Val> Parse(std::string_view text) const = 0;
};
Result<std::shared_ptr<const TimeParser>> NewTimeParser(const std::string& format,
                                                        const std::optional<std::string>& location,
                                                        const std::optional<std::string>& locale);

// FormatTime's build check, and the formatting at the time's own offset.
Error CheckFormat(const std::string& format);
Result<Val> Format(const std::string& format, const Time& t);

Val NowValue();
// Seconds plus nanoseconds after the epoch (normalised), at the local
// offset; fails when the sum leaves the range of a time value.
Result<Val> UnixValue(int64_t seconds, int64_t nanos);
Result<Val> TruncateValue(const Time& t, const Duration& d);
Result<Val> ParseDurationValue(const Text& text);

// Unix counts, rounded towards earlier instants (saturating).
Result<Val> UnixSecondsOf(const Time& t);
Result<Val> UnixMilliOf(const Time& t);
Result<Val> UnixMicroOf(const Time& t);
Result<Val> UnixNanoOf(const Time& t);
// Calendar and clock fields at the time's offset.
Result<Val> YearOf(const Time& t);
Result<Val> MonthOf(const Time& t);
Result<Val> DayOf(const Time& t);
Result<Val> HourOf(const Time& t);
Result<Val> MinuteOf(const Time& t);
Result<Val> SecondOf(const Time& t);
Result<Val> NanosecondOf(const Time& t);
Result<Val> WeekdayOf(const Time& t);
// Duration units.
Result<Val> HoursOf(const Duration& d);
Result<Val> MinutesOf(const Duration& d);
Result<Val> SecondsOf(const Duration& d);
Result<Val> MillisecondsOf(const Duration& d);
Result<Val> MicrosecondsOf(const Duration& d);
Result<Val> NanosecondsOf(const Duration& d);

// The parameter tables.
const std::vector<ParamSpec>& TimeParams();
const std::vector<ParamSpec>& FormatTimeParams();
const std::vector<ParamSpec>& UnixParams();
const std::vector<ParamSpec>& TruncateTimeParams();
const std::vector<ParamSpec>& DurationParams();
const std::vector<ParamSpec>& OneTimeParams();      // Time TimeGetter
const std::vector<ParamSpec>& OneDurationParams();  // Duration DurationGetter

}  // namespace timefuncs

template <class K>
FactoryPtr<K> NewTimeFactory() {
  const auto& params = timefuncs::TimeParams();
  return NewFactory<K>("Time", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "Time")) return e;
    auto g = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    auto p = timefuncs::NewTimeParser(a->Get<std::string>(1), a->GetOptional<std::string>(2),
                                      a->GetOptional<std::string>(3));
    if (!p.ok()) return p.error();
    return ExprFunc<K>([g, p = std::move(*p)](const Context& c, K* t) -> Result<Val> {
      Result<Text> s = g->Get(c, t);
      if (!s.ok()) return s.error();
      return p->Parse(s->View());
    });
  });
}

template <class K>
FactoryPtr<K> NewFormatTimeFactory() {
  const auto& params = timefuncs::FormatTimeParams();
  return NewFactory<K>("FormatTime", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "FormatTime")) return e;
    auto g = a->Get<std::shared_ptr<const TimeGetter<K>>>(0);
    std::string format = a->Get<std::string>(1);
    if (Error e = timefuncs::CheckFormat(format)) return e;
    return ExprFunc<K>([g, format](const Context& c, K* t) -> Result<Val> {
      Result<Time> v = g->Get(c, t);
      if (!v.ok()) return v.error();
      return timefuncs::Format(format, *v);
    });
  });
}

template <class K>
FactoryPtr<K> NewNowFactory() {
  return NewFactory<K>("Now", std::nullopt, [](const FunctionContext&, Arguments*) -> Result<ExprFunc<K>> {
    return ExprFunc<K>([](const Context&, K*) -> Result<Val> { return timefuncs::NowValue(); });
  });
}

template <class K>
FactoryPtr<K> NewUnixFactory() {
  const auto& params = timefuncs::UnixParams();
  return NewFactory<K>("Unix", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "Unix")) return e;
    auto secs = a->Get<std::shared_ptr<const IntGetter<K>>>(0);
    auto nanos = a->GetOptional<std::shared_ptr<const IntGetter<K>>>(1);
    return ExprFunc<K>([secs, nanos](const Context& c, K* t) -> Result<Val> {
      Result<int64_t> s = secs->Get(c, t);
      if (!s.ok()) return s.error();
      int64_t ns = 0;
      if (nanos) {
        Result<int64_t> n = (*nanos)->Get(c, t);
        if (!n.ok()) return n.error();
        ns = *n;
      }
      return timefuncs::UnixValue(*s, ns);
    });
  });
}

template <class K>
FactoryPtr<K> NewTruncateTimeFactory() {
  const auto& params = timefuncs::TruncateTimeParams();
  return NewFactory<K>("TruncateTime", params, [&params](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, params, "TruncateTime")) return e;
    auto tg = a->Get<std::shared_ptr<const TimeGetter<K>>>(0);
    auto dg = a->Get<std::shared_ptr<const DurationGetter<K>>>(1);
    return ExprFunc<K>([tg, dg](const Context& c, K* t) -> Result<Val> {
      Result<Time> tv = tg->Get(c, t);
      if (!tv.ok()) return tv.error();
      Result<Duration> dv = dg->Get(c, t);
      if (!dv.ok()) return dv.error();
      return timefuncs::TruncateValue(*tv, *dv);
    });
  });
}

template <class K>
FactoryPtr<K> NewDurationFactory() {
  return OneGetterFactory<K, Text>("Duration", timefuncs::DurationParams(), &timefuncs::ParseDurationValue);
}

#define QUARNEL_TSLFUNCS_TIME_UNARY(Name, T, Params, Fn)           \
  template <class K>                                               \
  FactoryPtr<K> New##Name##Factory() {                             \
    return OneGetterFactory<K, T>(#Name, timefuncs::Params(), Fn); \
  }
QUARNEL_TSLFUNCS_TIME_UNARY(UnixSeconds, Time, OneTimeParams, &timefuncs::UnixSecondsOf)
QUARNEL_TSLFUNCS_TIME_UNARY(UnixMilli, Time, OneTimeParams, &timefuncs::UnixMilliOf)
QUARNEL_TSLFUNCS_TIME_UNARY(UnixMicro, Time, OneTimeParams, &timefuncs::UnixMicroOf)
QUARNEL_TSLFUNCS_TIME_UNARY(UnixNano, Time, OneTimeParams, &timefuncs::UnixNanoOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Year, Time, OneTimeParams, &timefuncs::YearOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Month, Time, OneTimeParams, &timefuncs::MonthOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Day, Time, OneTimeParams, &timefuncs::DayOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Hour, Time, OneTimeParams, &timefuncs::HourOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Minute, Time, OneTimeParams, &timefuncs::MinuteOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Second, Time, OneTimeParams, &timefuncs::SecondOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Nanosecond, Time, OneTimeParams, &timefuncs::NanosecondOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Weekday, Time, OneTimeParams, &timefuncs::WeekdayOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Hours, Duration, OneDurationParams, &timefuncs::HoursOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Minutes, Duration, OneDurationParams, &timefuncs::MinutesOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Seconds, Duration, OneDurationParams, &timefuncs::SecondsOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Milliseconds, Duration, OneDurationParams, &timefuncs::MillisecondsOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Microseconds, Duration, OneDurationParams, &timefuncs::MicrosecondsOf)
QUARNEL_TSLFUNCS_TIME_UNARY(Nanoseconds, Duration, OneDurationParams, &timefuncs::NanosecondsOf)
#undef QUARNEL_TSLFUNCS_TIME_UNARY

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kTimesDocs[] = {
    {"Time", "Parses a text into a time by a strftime layout, in Location (else the local zone) and Locale.",
     R"(Time("2024-03-05 10:30:45", "%Y-%m-%d %H:%M:%S", "UTC"))", R"("2024-03-05T10:30:45Z")"},
    {"FormatTime", "A time as text, by a strftime layout.",
     R"(FormatTime(Time("2024-03-05", "%Y-%m-%d", "UTC"), "%d/%m/%Y"))", R"("05/03/2024")"},
    {"Now", "The current time; here as a count of Unix seconds.", "IsInt(UnixSeconds(Now()))", "true"},
    {"Unix", "The time of a count of Unix seconds and, optionally, nanoseconds.",
     "UnixMilli(Unix(1700000000, 500000000))", "1700000000500"},
    {"UnixSeconds", "A time as whole seconds since the Unix epoch.",
     R"(UnixSeconds(Time("2024-03-05", "%Y-%m-%d", "UTC")))", "1709596800"},
    {"UnixMilli", "A time as milliseconds since the Unix epoch.", R"(UnixMilli(Time("2024-03-05", "%Y-%m-%d", "UTC")))",
     "1709596800000"},
    {"UnixMicro", "A time as microseconds since the Unix epoch.", R"(UnixMicro(Time("2024-03-05", "%Y-%m-%d", "UTC")))",
     "1709596800000000"},
    {"UnixNano", "A time as nanoseconds since the Unix epoch.", R"(UnixNano(Time("2024-03-05", "%Y-%m-%d", "UTC")))",
     "1709596800000000000"},
    {"TruncateTime", "A time rounded down to a multiple of the duration (since the Unix epoch).",
     R"(TruncateTime(Time("2024-03-05 10:30:45", "%Y-%m-%d %H:%M:%S", "UTC"), Duration("1h")))",
     R"("2024-03-05T10:00:00Z")"},
    {"Duration", R"(Parses a duration text ("1h30m", "250ms"); the value is its nanoseconds.)", R"(Duration("1h30m"))",
     "5400000000000"},
    {"Year", "The year of a time.", R"(Year(Time("2024-03-05", "%Y-%m-%d", "UTC")))", "2024"},
    {"Month", "The month of a time, 1 to 12.", R"(Month(Time("2024-03-05", "%Y-%m-%d", "UTC")))", "3"},
    {"Day", "The day of the month of a time.", R"(Day(Time("2024-03-05", "%Y-%m-%d", "UTC")))", "5"},
    {"Hour", "The hour of a time, 0 to 23.", R"(Hour(Time("2024-03-05 10:30:45", "%Y-%m-%d %H:%M:%S", "UTC")))", "10"},
    {"Minute", "The minute of a time.", R"(Minute(Time("2024-03-05 10:30:45", "%Y-%m-%d %H:%M:%S", "UTC")))", "30"},
    {"Second", "The second of a time.", R"(Second(Time("2024-03-05 10:30:45", "%Y-%m-%d %H:%M:%S", "UTC")))", "45"},
    {"Nanosecond", "The nanoseconds within the second of a time.", "Nanosecond(Unix(1700000000, 250))", "250"},
    {"Weekday", "The day of the week of a time, 0 (Sunday) to 6.", R"(Weekday(Time("2024-03-05", "%Y-%m-%d", "UTC")))",
     "2"},
    {"Hours", "A duration in hours, as a double.", R"(Hours(Duration("90m")))", "1.5"},
    {"Minutes", "A duration in minutes, as a double.", R"(Minutes(Duration("1h30m")))", "90"},
    {"Seconds", "A duration in seconds, as a double.", R"(Seconds(Duration("1m30s")))", "90"},
    {"Milliseconds", "A duration in whole milliseconds.", R"(Milliseconds(Duration("1.5s")))", "1500"},
    {"Microseconds", "A duration in whole microseconds.", R"(Microseconds(Duration("1ms")))", "1000"},
    {"Nanoseconds", "A duration in nanoseconds.", R"(Nanoseconds(Duration("1us")))", "1000"},
};

}  // namespace quarnel::tsl::tslfuncs
