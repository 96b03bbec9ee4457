/*
 * Tests the time converters from the outside: an expression is written as text, parsed by a parser
 * that holds the converters, evaluated through convtest's Eval, and the rendered value or error is
 * compared with a string. Most tests are tables handed to one runner, so build errors, call errors
 * and values are checked in the same way. Expectations that depend on the machine's zone are
 * computed from the local zone at run time. The remaining tests call the factories directly, share
 * one expression between threads, or compare results with a Python script run as a child process.
 * One test replaces the clock of timeutils and must put it back before it ends.
 */
#include "tsl/tslfuncs/times.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/coreinternal/timeutils/time.h"
#include "internal/coreinternal/timeutils/timeutils.h"
#include "tsl/tslfuncs/convtest.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using convtest::Eval;
using convtest::K;

// Registers the converters of times.h together, because the tables nest them:
// UnixSeconds(TruncateTime(Unix(-1, 0), Duration("1h"))) needs four factories in one parser. A
// converter added to the header has to be added here before a table can call it.
Parser<K> TimeParser() {
  return convtest::NewParser({
      NewTimeFactory<K>(),         NewFormatTimeFactory<K>(),   NewNowFactory<K>(),          NewUnixFactory<K>(),
      NewUnixSecondsFactory<K>(),  NewUnixMilliFactory<K>(),    NewUnixMicroFactory<K>(),    NewUnixNanoFactory<K>(),
      NewTruncateTimeFactory<K>(), NewDurationFactory<K>(),     NewYearFactory<K>(),         NewMonthFactory<K>(),
      NewDayFactory<K>(),          NewHourFactory<K>(),         NewMinuteFactory<K>(),       NewSecondFactory<K>(),
      NewNanosecondFactory<K>(),   NewWeekdayFactory<K>(),      NewHoursFactory<K>(),        NewMinutesFactory<K>(),
      NewSecondsFactory<K>(),      NewMillisecondsFactory<K>(), NewMicrosecondsFactory<K>(), NewNanosecondsFactory<K>(),
  });
}

// One row of a table: an expression and the exact text Eval gives for it. That text starts with
// the kind of the value ("int64 -1", "time ...", "duration 0ns"), with "error: " when the call
// fails, or with "build: " when the statement cannot be built.
struct Case {
  std::string text;
  std::string want;
};

// The build error of a literal argument of the wrong kind.
std::string KindError(int column, const std::string& function, int position, const std::string& want,
                      const std::string& got) {
  // The column counts from 1 and the argument position from 0. For Duration(5) the argument
  // follows the nine characters of "Duration(", so the call is KindError(10, "Duration", 0,
  // "string", "int64") and the text begins "build: 1:10:".
  return "build: 1:" + std::to_string(column) + ": error while parsing arguments for call to \"" + function +
         "\": invalid argument at position " + std::to_string(position) + ": expected " + want + " but got " + got;
}

// Uses EXPECT and prints the expression with each mismatch, so one bad row does not hide the rows
// after it. Control also returns to the caller after a mismatch, which the test that replaces the
// clock relies on.
void RunTable(const std::vector<Case>& cases) {
  Parser<K> p = TimeParser();
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

// RFC 3339 of a wall-clock time in the local zone, as the converters that
// produce local times show it.
std::string LocalText(int64_t year, int month, int day, int hour, int minute, int second) {
  // The offset is taken at the requested date, not at today's: in a zone with daylight saving, a
  // May time gets the summer offset even when the test runs in winter. The nanoseconds are fixed
  // at 0, so this suits whole seconds only.
  timeutils::Time t = timeutils::Time::Date(year, month, day, hour, minute, second, 0, timeutils::Local());
  return "time " + FormatTime(Time{t.UnixSeconds(), 0, t.Zone().offset});
}

TEST(TimeConverters, ParseTextsInTheChosenZone) {
  // The May and January rows for New York differ only in date, yet expect -04:00 and -05:00: the
  // offset belongs to the parsed instant. The build error rows carry two faults on purpose. "%Q"
  // is a bad layout, but with Nowhere/Land the location is reported and with "zz" the locale,
  // which fixes the order location, locale, layout; correcting the layout in those rows would stop
  // them from checking it.
  RunTable({
      // No location: UTC for a layout ending in a literal Z, else the local zone.
      {R"(Time("2023-05-26T12:34:56Z", "%Y-%m-%dT%H:%M:%SZ"))", "time 2023-05-26T12:34:56Z"},
      {R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S"))", LocalText(2023, 5, 26, 12, 34, 56)},
      {R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", ""))", LocalText(2023, 5, 26, 12, 34, 56)},
      {R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))", "time 2023-05-26T12:34:56-04:00"},
      {R"(Time("2023-01-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))", "time 2023-01-26T12:34:56-05:00"},
      {R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "UTC"))", "time 2023-05-26T12:34:56Z"},
      // An offset in the text wins over the location.
      {R"(Time("2023-05-26 12:34:56 +0200", "%Y-%m-%d %H:%M:%S %z", "America/New_York"))",
       "time 2023-05-26T12:34:56+02:00"},
      {R"(Time("26/05/2023 12:34:56.250", "%d/%m/%Y %H:%M:%S.%L", "Asia/Kolkata"))",
       "time 2023-05-26T12:34:56.25+05:30"},
      // Month names in the language of the locale.
      {R"(Time("26 mai 2023", "%d %B %Y", "UTC", "fr"))", "time 2023-05-26T00:00:00Z"},
      {R"(Time("26 May 2023", "%d %B %Y", "UTC", "en"))", "time 2023-05-26T00:00:00Z"},
      // Call errors.
      {R"(Time("", "%Y"))", "error: time cannot be nil"},
      {R"(Time("2023-13-01", "%Y-%m-%d", "UTC"))", R"(error: parsing time "2023-13-01": month out of range)"},
      // Argument kinds are checked when the statement is built.
      {R"(Time(1, "%Y"))",
       R"(build: 1:6: error while parsing arguments for call to "Time": invalid argument at position 0: expected )"
       "string but got int64"},
      // Build errors, in the order of the checks.
      {R"(Time("x", ""))", "build: 1:1: couldn't create function: format cannot be nil"},
      {R"(Time("x", "%Q", "Nowhere/Land"))",
       "build: 1:1: couldn't create function: failed to load location Nowhere/Land: unknown time zone Nowhere/Land"},
      {R"(Time("x", "%Q", "UTC", "zz"))",
       "build: 1:1: couldn't create function: unsupported locale 'zz', value must be a supported BCP 47 language tag"},
      {R"(Time("x", "%Q", "UTC", "not a tag!"))",
       "build: 1:1: couldn't create function: invalid locale 'not a tag!': language: tag is not "
       "well-formed"},
      {R"(Time("x", "%Q"))",
       "build: 1:1: couldn't create function: invalid strptime format: [unsupported ctimefmt.toNative() "
       "directive: %Q]"},
      {R"(Time("x", "%Y1"))", "build: 1:1: couldn't create function: format string should not contain decimals"},
      {R"(Time("x", "%S%L"))",
       "build: 1:1: couldn't create function: invalid fractional seconds directive: 'S%L'. must be preceded with "
       "'.' or ','"},
  });
}

// A text without a year takes the current one, or the one before when that
// would put it more than seven days ahead.
TEST(TimeConverters, TextsWithoutAYear) {
  // Freezes the current time at noon UTC on 3 January 2024, so the rows do not depend on the day
  // of the run. "Jan 05 10:00:00" is 46 hours ahead and stays in 2024; "Dec 30" would be almost a
  // year ahead in 2024, so it becomes 2023.
  timeutils::Clock saved = timeutils::SetClock(
      [] { return timeutils::Time::Date(2024, 1, 3, 12, 0, 0, 0, timeutils::UTC()); });
  RunTable({
      {R"(Time("Jan 05 10:00:00", "%b %d %H:%M:%S", "UTC"))", "time 2024-01-05T10:00:00Z"},
      {R"(Time("Dec 30 10:00:00", "%b %d %H:%M:%S", "UTC"))", "time 2023-12-30T10:00:00Z"},
  });
  // SetClock returned the clock it replaced; without this call, tests that run later in the
  // process would still see the frozen time.
  timeutils::SetClock(saved);
}

TEST(TimeConverters, FormatAtTheOffsetTheTimeCarries) {
  const std::string utc = R"(Time("2023-05-26T12:34:56.5Z", "%Y-%m-%dT%H:%M:%S.%LZ"))";
  const std::string ny = R"(Time("2023-05-26 08:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))";
  // The New York rows print 08:34, not the 12:34 of UTC, because the time keeps its own offset.
  // The rows also fix how this layout dialect writes its directives: %L drops trailing zeros
  // (".5"), %z writes "Z" for a zero offset and "-0400" otherwise, and %j writes the offset with a
  // colon.
  RunTable({
      {"FormatTime(" + utc + R"(, "%A %d %B %Y %H:%M:%S.%L %z"))", "string Friday 26 May 2023 12:34:56.5 Z"},
      {"FormatTime(" + ny + R"(, "%Y-%m-%d %H:%M:%S %z"))", "string 2023-05-26 08:34:56 -0400"},
      {"FormatTime(" + ny + R"(, "%I:%M %p %j"))", "string 08:34 AM -04:00"},
      {R"(FormatTime("2023", "%Y"))",
       R"(build: 1:12: error while parsing arguments for call to "FormatTime": invalid argument at position 0: )"
       "expected time but got string"},
      {"FormatTime(" + utc + R"(, ""))", "build: 1:1: couldn't create function: format cannot be nil"},
      {"FormatTime(" + utc + R"(, "%Q"))",
       "build: 1:1: couldn't create function: invalid strptime format: [unsupported ctimefmt.toNative() "
       "directive: %Q]"},
  });
  // Now is shown at the local offset.
  Parser<K> p = TimeParser();
  // Now() reads the clock again inside Eval, a moment after this line, so the two instants differ.
  // The layout therefore holds only the date and the offset, which normally agree.
  timeutils::Time now = timeutils::Time::FromSysTime(std::chrono::system_clock::now(), timeutils::Local());
  std::string got = Eval(p, R"(FormatTime(Now(), "%Y-%m-%d %z"))");
  Result<std::string> want = timeutils::FormatStrptime("%Y-%m-%d %z", now);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(got, "string " + *want);  // (a date change between the two reads is not expected in a test run)
}

TEST(TimeConverters, UnixCountsRoundTowardsEarlierInstants) {
  const std::string half = R"(Time("1969-12-31T23:59:59.500Z", "%Y-%m-%dT%H:%M:%S.%LZ"))";
  // The time is half a second before the epoch. As seconds that is -0.5, and rounding towards
  // earlier instants gives -1 where cutting off the fraction would give 0; the finer units are
  // exact. Unix(0, -1) is normalised to second -1 plus 999999999 ns, hence UnixSeconds is -1 as
  // well. For the upper limit, 9223372036 s still fits as nanoseconds, while one second more
  // passes 9223372036854775807 and stays at that value.
  RunTable({
      {"UnixSeconds(" + half + ")", "int64 -1"},
      {"UnixMilli(" + half + ")", "int64 -500"},
      {"UnixMicro(" + half + ")", "int64 -500000"},
      {"UnixNano(" + half + ")", "int64 -500000000"},
      {"UnixNano(Unix(1, 2000000000))", "int64 3000000000"},
      {"UnixNano(Unix(0, -1))", "int64 -1"},
      {"UnixSeconds(Unix(0, -1))", "int64 -1"},
      {"UnixNano(Unix(1))", "int64 1000000000"},
      {"UnixNano(Unix(0, 1000000000))", "int64 1000000000"},
      {"UnixMilli(Unix(1700000000, 123456789))", "int64 1700000000123"},
      {"UnixMicro(Unix(1700000000, 123456789))", "int64 1700000000123456"},
      // Beyond the 64-bit count: saturated, never wrapped.
      {"UnixNano(Unix(9223372036))", "int64 9223372036000000000"},
      {"UnixNano(Unix(9223372037))", "int64 9223372036854775807"},
      {"UnixNano(Unix(-9223372037))", "int64 -9223372036854775808"},
      // The sum of seconds and nanoseconds leaves the range of a time.
      {"Unix(9223372036854775807, 1000000000)",
       "error: time out of range: 9223372036854775807 seconds and 1000000000 nanoseconds after the epoch"},
      {R"(Unix(1, "2"))",
       R"(build: 1:9: error while parsing arguments for call to "Unix": invalid argument at position 1: expected )"
       "int64 but got string"},
  });
  Parser<K> p = TimeParser();
  // The expected offset is that of the local zone three seconds after the epoch, since a zone's
  // offset in 1970 may differ from its present one.
  timeutils::Time epoch(3, 0, timeutils::Local());
  EXPECT_EQ(Eval(p, "Unix(3)"), "time " + FormatTime(Time{3, 0, epoch.Zone().offset}));
}

TEST(TimeConverters, TruncateWorksOnTheAbsoluteInstant) {
  const std::string utc = R"(Time("2023-05-26T12:34:56.789Z", "%Y-%m-%dT%H:%M:%S.%LZ"))";
  const std::string ny = R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"))";
  const std::string kolkata = R"(Time("2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "Asia/Kolkata"))";
  // For 7m, 12:34:56 lies 296 s past a multiple of 420 s counted from year 1, which gives
  // 12:30:00; counted from 1970 the remainder would be 236 s and the result 12:31:00. For 168h the
  // weeks start on Mondays, as 1 January of year 1 was one. Zero and negative durations return the
  // time unchanged. Rounding goes down before the epoch too: second -1 becomes -3600, not 0.
  RunTable({
      {"TruncateTime(" + utc + R"(, Duration("1h")))", "time 2023-05-26T12:00:00Z"},
      {"TruncateTime(" + utc + R"(, Duration("1s")))", "time 2023-05-26T12:34:56Z"},
      // Counted from year 1, not from the Unix epoch.
      {"TruncateTime(" + utc + R"(, Duration("7m")))", "time 2023-05-26T12:30:00Z"},
      {"TruncateTime(" + utc + R"(, Duration("0s")))", "time 2023-05-26T12:34:56.789Z"},
      {"TruncateTime(" + utc + R"(, Duration("-1h")))", "time 2023-05-26T12:34:56.789Z"},
      // Midnight UTC of the instant's UTC date, shown in the input's zone.
      {"TruncateTime(" + ny + R"(, Duration("24h")))", "time 2023-05-25T20:00:00-04:00"},
      // A half-hour offset keeps its minutes.
      {"TruncateTime(" + kolkata + R"(, Duration("1h")))", "time 2023-05-26T12:30:00+05:30"},
      {"TruncateTime(" + utc + R"(, Duration("168h")))", "time 2023-05-22T00:00:00Z"},
      {R"(UnixSeconds(TruncateTime(Unix(-1, 0), Duration("1h"))))", "int64 -3600"},
      {R"(TruncateTime("x", Duration("1h")))",
       R"(build: 1:14: error while parsing arguments for call to "TruncateTime": invalid argument at position 0: )"
       "expected time but got string"},
  });
}

TEST(TimeConverters, DurationsAndTheirUnits) {
  // The whole units cut towards zero, unlike the Unix counts: -1.5ms gives -1, not -2. Hours,
  // Minutes and Seconds keep the fraction as a double. The two microsecond rows look alike but use
  // different characters, the micro sign and the Greek letter mu, and both must parse. "0" needs
  // no unit while "5" does, and 9999999999h is refused because its nanoseconds exceed 64 bits.
  RunTable({
      {R"(Duration("1h30m"))", "duration 5400000000000ns"},
      {R"(Duration("-300ms"))", "duration -300000000ns"},
      {R"(Duration("0"))", "duration 0ns"},
      {R"(Duration("1µs"))", "duration 1000ns"},
      {R"(Duration("1μs"))", "duration 1000ns"},
      {R"(Duration(""))", R"(error: time: invalid duration "")"},
      {R"(Duration("5"))", R"(error: time: missing unit in duration "5")"},
      {R"(Duration("1x"))", R"(error: time: unknown unit "x" in duration "1x")"},
      {R"(Duration("9999999999h"))", R"(error: time: invalid duration "9999999999h")"},
      {R"(Duration(5))", KindError(10, "Duration", 0, "string", "int64")},
      {R"(Hours(Duration("90m")))", "float64 1.5"},
      {R"(Hours(Duration("-90m")))", "float64 -1.5"},
      {R"(Minutes(Duration("90s")))", "float64 1.5"},
      {R"(Seconds(Duration("-1500ms")))", "float64 -1.5"},
      {R"(Seconds(Duration("1ns")))", "float64 1e-09"},
      {R"(Milliseconds(Duration("1.9999ms")))", "int64 1"},
      {R"(Milliseconds(Duration("-1.5ms")))", "int64 -1"},
      {R"(Microseconds(Duration("1.5ms")))", "int64 1500"},
      {R"(Nanoseconds(Duration("1h")))", "int64 3600000000000"},
      // The whole units are converted apart from the remainder: the largest
      // duration keeps its last nanoseconds in Seconds.
      {R"(Seconds(Duration("2562047h47m16.854775807s")))", "float64 9223372036.854776"},
      {R"(Hours("1h"))", KindError(7, "Hours", 0, "duration", "string")},
  });
}

TEST(TimeConverters, CalendarFieldsAtTheTimesOffset) {
  // 2023-01-01 is a Sunday; in New York 01:02 is 06:02 UTC.
  const std::string ny = R"(Time("2023-01-01 01:02:03.123456789", "%Y-%m-%d %H:%M:%S.%s", "America/New_York"))";
  // 2022-12-31 23:30 in New York is already 2023 in UTC.
  const std::string eve = R"(Time("2022-12-31 23:30:00", "%Y-%m-%d %H:%M:%S", "America/New_York"))";
  // The eve time is 04:30 on 1 January 2023 in UTC, so 2022, Saturday and 31 prove that the fields
  // use the time's own offset. At the ends of the range, -9223372036854775807 seconds and
  // -1000000000 ns add up to the lowest 64-bit second; truncating there fails, since the result
  // would have to lie even earlier. Second -62135596800 is midnight UTC starting year 1, and one
  // second less falls in year 0.
  RunTable({
      {"Year(" + ny + ")", "int64 2023"},
      {"Month(" + ny + ")", "int64 1"},
      {"Day(" + ny + ")", "int64 1"},
      {"Hour(" + ny + ")", "int64 1"},
      {"Minute(" + ny + ")", "int64 2"},
      {"Second(" + ny + ")", "int64 3"},
      {"Nanosecond(" + ny + ")", "int64 123456789"},
      {"Weekday(" + ny + ")", "int64 0"},
      {"Year(" + eve + ")", "int64 2022"},
      {"Weekday(" + eve + ")", "int64 6"},
      {"Day(" + eve + ")", "int64 31"},
      {"Nanosecond(Unix(0, -1))", "int64 999999999"},
      // Instants at the ends of the range read without overflow.
      {"Year(Unix(9223372036854775807, 999999999))", "int64 292277026596"},
      {"Month(Unix(9223372036854775807, 999999999))", "int64 12"},
      {"Day(Unix(9223372036854775807, 999999999))", "int64 4"},
      {"Second(Unix(9223372036854775807, 999999999))", "int64 7"},
      {"Weekday(Unix(9223372036854775807))", "int64 0"},
      {"Year(Unix(-9223372036854775807, -1000000000))", "int64 -292277022657"},
      {"Day(Unix(-9223372036854775807, -1000000000))", "int64 27"},
      {"Weekday(Unix(-9223372036854775807, -1000000000))", "int64 0"},
      {"Year(Unix(-62135596800))", "int64 1"},
      {"Year(Unix(-62135596801))", "int64 0"},
      {"Day(Unix(951782400))", "int64 29"},  // 2000-02-29
      {R"(FormatTime(Unix(9223372036854775807), "%Y"))",
       "error: time out of range: year 292277026596 cannot be formatted"},
      {R"(TruncateTime(Unix(-9223372036854775807, -1000000000), Duration("1h")))",
       "error: time out of range: truncation before the earliest time"},
      {R"(Year("2023"))", KindError(6, "Year", 0, "time", "string")},
  });
}

// Calls CreateFunction without the parser, which would otherwise build the matching record itself.
// A record made from another converter's parameter table and a null record are both refused with
// the factory's own message, before an argument is fetched. Now has no parameter table, so its
// Params() is null.
TEST(TimeConverters, ArgumentRecordsOfAnotherKindAreRefused) {
  FactoryPtr<K> f = NewTimeFactory<K>();
  Arguments other(timefuncs::FormatTimeParams());
  Result<ExprFunc<K>> r = f->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "TimeFactory args must be of type *TimeArguments");
  Result<ExprFunc<K>> none = NewYearFactory<K>()->CreateFunction(FunctionContext{}, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "YearFactory args must be of type *YearArguments");
  EXPECT_EQ(NewNowFactory<K>()->Params(), nullptr);
}

// The remembered layout of Time is shared by the threads that run one
// statement: their results are those of a single thread.
TEST(TimeConverters, OneStatementOnEightThreadsGivesTheSingleThreadResults) {
  Parser<K> p = TimeParser();
  // %d and %H take one or two digits: the values need different layouts, so
  // the remembered one keeps changing under the threads.
  auto e = p.ParseValueExpression(R"(UnixNano(Time(attributes["t"], "%Y-%m-%d %H:%M:%S", "Europe/Paris")))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // The texts mix one-digit and two-digit days and hours, summer and winter offsets of Paris, and
  // "bad", which fails to parse, so that threads alternate between layouts and between success and
  // error.
  const std::vector<std::string> texts = {"2023-05-26 12:34:56", "2023-05-6 2:34:56", "2023-11-26 7:04:05",
                                          "2024-02-9 23:59:59", "bad"};
  convtest::ExpectSameOnEightThreads(**e, "t", texts, 200);
}

// Python's zoneinfo and datetime read the same texts in the same zones:
// the instant, the offset, the calendar fields and the formatted text must
// agree, across daylight-saving changes (a skipped wall-clock time takes
// the offset before the change, an ambiguous one the earlier offset; so
// does Python's fold 0), odd offsets and old dates.
TEST(TimeConverters, AgreeWithPythonZoneinfo) {
  // The exit status is nonzero when python3 is absent or its zoneinfo cannot be imported; the
  // comparison is then skipped rather than failed.
  if (std::system("python3 -c 'import zoneinfo' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with zoneinfo is not installed";
  }
  // The three strings are pasted unescaped between double quotes, both into the Python script and
  // into the expression, so they must not contain quotes or backslashes. The format must also mean
  // the same to Python's strptime as to Time.
  struct In {
    std::string text, format, zone;
  };
  // Worked case for a skipped time: New York jumps from 02:00 to 03:00 on 12 March 2023, so 02:30
  // read at the earlier offset -05:00 is 07:30 UTC, shown as 03:30 -0400. 2038-01-19 03:14:08 is
  // second 2147483648, one more than a signed 32-bit count can hold. The row with +0530 checks
  // that the offset in the text beats its zone.
  const std::vector<In> inputs = {
      {"2023-05-26 12:34:56", "%Y-%m-%d %H:%M:%S", "America/New_York"},
      {"2023-03-12 02:30:00", "%Y-%m-%d %H:%M:%S", "America/New_York"},  // skipped
      {"2023-11-05 01:30:00", "%Y-%m-%d %H:%M:%S", "America/New_York"},  // ambiguous
      {"2023-03-26 02:30:00", "%Y-%m-%d %H:%M:%S", "Europe/Berlin"},     // skipped
      {"2023-10-29 02:30:00", "%Y-%m-%d %H:%M:%S", "Europe/London"},
      {"2023-10-29 01:30:00", "%Y-%m-%d %H:%M:%S", "Europe/London"},  // ambiguous
      {"2024-02-29 23:59:59", "%Y-%m-%d %H:%M:%S", "Asia/Kathmandu"},
      {"2023-04-02 01:45:00", "%Y-%m-%d %H:%M:%S", "Australia/Lord_Howe"},
      {"2023-09-24 03:00:00", "%Y-%m-%d %H:%M:%S", "Pacific/Chatham"},
      {"2011-12-30 12:00:00", "%Y-%m-%d %H:%M:%S", "Pacific/Apia"},  // a day the zone skipped
      {"1950-06-15 08:00:00", "%Y-%m-%d %H:%M:%S", "Asia/Tokyo"},
      {"1970-01-01 00:00:00", "%Y-%m-%d %H:%M:%S", "Europe/Dublin"},
      {"2038-01-19 03:14:08", "%Y-%m-%d %H:%M:%S", "UTC"},
      {"2037-07-04 16:20:00", "%Y-%m-%d %H:%M:%S", "America/Los_Angeles"},
      {"Mon, 02 Jan 2006 15:04:05", "%a, %d %b %Y %H:%M:%S", "America/Denver"},
      {"17/Aug/2021:09:00:01", "%d/%b/%Y:%H:%M:%S", "Africa/Casablanca"},
      {"2021-08-17T09:00:01 +0530", "%Y-%m-%dT%H:%M:%S %z", "America/Sao_Paulo"},
      {"2016-12-31 23:59:59", "%Y-%m-%d %H:%M:%S", "America/Caracas"},
  };
  // mkstemp replaces the X's in place, so this must be a writable array, not a pointer to a
  // literal. The unique name keeps simultaneous runs from sharing a script.
  char path[] = "/tmp/tslfuncs_times_oracle_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the stream's life, which flushes and closes the script before Python
    // opens it.
    std::ofstream py(path);
    py << "import datetime, zoneinfo\ncases = [\n";
    for (const In& in : inputs)
      py << "  (" << '"' << in.text << "\", \"" << in.format << "\", \"" << in.zone << "\"),\n";
    // Prints one line per case, in input order. Converting to a timestamp and back moves a skipped
    // wall-clock time to the clock fields that really exist, as Time does. isoweekday() counts
    // Sunday as 7, and the remainder by 7 turns it into the 0 that Weekday gives.
    py << "]\n"
          "for text, fmt, zone in cases:\n"
          "  t = datetime.datetime.strptime(text, fmt)\n"
          "  if t.tzinfo is None: t = t.replace(tzinfo=zoneinfo.ZoneInfo(zone), fold=0)\n"
          "  # a skipped wall-clock time: Python keeps the clock fields; read the instant back\n"
          "  t = datetime.datetime.fromtimestamp(t.timestamp(), t.tzinfo)\n"
          "  s = t.strftime('%Y-%m-%d %H:%M:%S %z')\n"
          "  if s.endswith('+0000'): s = s[:-5] + 'Z'  # as %z writes a zero offset\n"
          "  print(int(t.timestamp()), t.year, t.month, t.day, t.hour, t.minute, t.second, t.isoweekday() % 7, s,\n"
          "        sep='|')\n";
  }
  close(fd);
  FILE* out = popen((std::string("python3 ") + path).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reads until the child closes its output; calling pclose earlier would close the pipe while
  // Python might still be writing.
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  int rc = pclose(out);
  // Comes before the check of the exit status, because a failed ASSERT returns from the test and
  // would leave the script behind.
  unlink(path);
  ASSERT_EQ(rc, 0) << text;
  std::istringstream lines(text);
  Parser<K> p = TimeParser();
  for (const In& in : inputs) {
    std::string want;
    // Results are matched to inputs by line order alone, so a missing line ends the test instead
    // of comparing against an empty string.
    ASSERT_TRUE(std::getline(lines, want)) << in.text;
    std::string t = "Time(\"" + in.text + "\", \"" + in.format + "\", \"" + in.zone + "\")";
    std::string got;
    // This order must equal that of the script's print call. The first input gives
    // "1685118896|2023|5|26|12|34|56|5|2023-05-26 12:34:56 -0400" on both sides.
    for (const char* f : {"UnixSeconds", "Year", "Month", "Day", "Hour", "Minute", "Second", "Weekday"}) {
      std::string v = Eval(p, std::string(f) + "(" + t + ")");
      // Only the "int64 " prefix is removed; a value of another kind or an error stays whole, so
      // it shows up in the mismatch message.
      got += (v.rfind("int64 ", 0) == 0 ? v.substr(6) : v) + "|";
    }
    std::string formatted = Eval(p, "FormatTime(" + t + R"(, "%Y-%m-%d %H:%M:%S %z"))");
    got += formatted.rfind("string ", 0) == 0 ? formatted.substr(7) : formatted;
    EXPECT_EQ(got, want) << in.text << " in " << in.zone;
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
