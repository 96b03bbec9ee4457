/*
 * Checks time parsing, formatting, zone lookup and year completion, mostly with tables of cases
 * run through one loop. Expected instants are written as UTC text and converted by the C library,
 * so a mistake in the calendar code cannot hide in the expectation. Tests whose values may lack a
 * year run on a fixture that replaces the process-wide clock and puts the old one back. Some tests
 * compare two routes to the same result, or share one object between threads to check its
 * remembered state.
 */
#include "internal/coreinternal/timeutils/timeutils.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>
#include <vector>

#include "internal/coreinternal/timeutils/ctimefmt.h"

namespace quarnel::timeutils {
namespace {

// The instant of an RFC 3339 UTC text ("2024-03-05T07:04:09Z"), computed by
// the C library, independent of the code under test.
int64_t UnixOf(const char* utc) {
  // Zeroed because strptime fills only the fields it reads, while timegm uses others as well.
  // timegm takes the fields as UTC, so the TZ of the machine has no influence.
  std::tm tm{};
  const char* end = strptime(utc, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_NE(end, nullptr) << utc;
  return static_cast<int64_t>(timegm(&tm));
}

// Uses EXPECT because ASSERT macros return without a value and do not compile in a function that
// returns one. After a failure the caller still gets a usable location, UTC, and the test goes on
// already marked as failed.
LocationPtr Zone(const char* name) {
  Result<LocationPtr> loc = LoadLocation(name);
  EXPECT_TRUE(loc.ok()) << name;
  return loc.ok() ? *loc : UTC();
}

// A fixed "now" for the year completion; restored at the end of each test.
class ClockTest : public ::testing::Test {
 protected:
  // Static because the clock is a plain function pointer and cannot carry a pointer to the
  // fixture. The value therefore outlives a single test, and SetUp sets it anew for each.
  static inline Time now_;
  void SetNow(const char* utc) { now_ = Time(UnixOf(utc), 0, UTC()); }
  void SetUp() override {
    // The unary plus turns the lambda into a function pointer, which works only as long as it
    // captures nothing. The clock reads now_ at each call, so a later SetNow takes effect without
    // installing the clock again.
    previous_ = SetClock(+[] { return now_; });
    SetNow("2024-06-15T12:00:00Z");
  }
  // The clock belongs to the process, not to the fixture. Left in place, it would give later tests
  // in the same binary this fixed time.
  void TearDown() override { SetClock(previous_); }
  Clock previous_ = nullptr;
};

// Used for strptime layouts and for reference-date layouts alike; the test that owns the table
// decides how format is read.
struct ParseCase {
  const char* format;
  const char* value;
  const char* location;  // database name; nullptr for UTC
  const char* want_utc;  // the instant, whole seconds
  // Kept apart from want_utc because UnixOf yields whole seconds only.
  int want_nanos;
  int want_offset;
  const char* want_abbreviation;  // nullptr: not checked
};

using StrptimeTest = ClockTest;

// The expected instant is the wall-clock time minus the offset: 07:04:09 at -07:00 is 14:04:09
// UTC, and 07:04:09 at +01:02:03 (3600 + 120 + 3 = 3723 seconds) is 06:02:06 UTC. The offset and
// abbreviation are checked as well, since two results can be the same instant and still show
// different zones.
TEST_F(StrptimeTest, ParsesLayoutsToInstants) {
  const ParseCase cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:04:09", nullptr, "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      // Unpadded numbers fall back to their unpadded alternatives.
      {"%Y-%m-%d %H:%M:%S", "2024-3-5 7:4:9", nullptr, "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      // White space before unpadded numbers is retried into the layout.
      {"%m/%d/%Y", " 3/ 5/2024", nullptr, "2024-03-05T00:00:00Z", 0, 0, "UTC"},
      {"%D", "3/5/24", nullptr, "2024-03-05T00:00:00Z", 0, 0, "UTC"},
      {"%D", "03/05/2024", nullptr, "2024-03-05T00:00:00Z", 0, 0, "UTC"},
      {"%b %e %Y", "Mar  5 2024", nullptr, "2024-03-05T00:00:00Z", 0, 0, "UTC"},
      {"%F %T", "2024-03-05 17:04:09", nullptr, "2024-03-05T17:04:09Z", 0, 0, "UTC"},
      {"%F %r", "2024-03-05 07:04:09 pm", nullptr, "2024-03-05T19:04:09Z", 0, 0, "UTC"},
      {"%d %B %Y %I:%M %p", "05 march 2024 12:30 AM", nullptr, "2024-03-05T00:30:00Z", 0, 0, "UTC"},
      {"%A %d %h %Y", "tuesday 05 MAR 2024", nullptr, "2024-03-05T00:00:00Z", 0, 0, "UTC"},
      {"%c", "Tue Mar 5 07:04:09 2024", nullptr, "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      // Two-digit years: 69..99 are 1969..1999, 00..68 are 2000..2068.
      {"%y-%m-%d", "69-01-01", nullptr, "1969-01-01T00:00:00Z", 0, 0, "UTC"},
      {"%y-%m-%d", "68-12-31", nullptr, "2068-12-31T00:00:00Z", 0, 0, "UTC"},
      {"%y-%m-%d", "00-02-29", nullptr, "2000-02-29T00:00:00Z", 0, 0, "UTC"},
      // Fractions: a fractional directive after "." takes any length up to
      // nanoseconds; a fraction after the seconds is taken without one.
      {"%Y-%m-%d %H:%M:%S.%L", "2024-03-05 07:04:09.123", nullptr, "2024-03-05T07:04:09Z", 123000000, 0, "UTC"},
      {"%Y-%m-%d %H:%M:%S.%L", "2024-03-05 07:04:09.123456789", nullptr, "2024-03-05T07:04:09Z", 123456789, 0, "UTC"},
      {"%Y-%m-%d %H:%M:%S,%f", "2024-03-05 07:04:09,5", nullptr, "2024-03-05T07:04:09Z", 500000000, 0, "UTC"},
      {"%Y-%m-%d %H:%M:%S.%L", "2024-03-05 07:04:09", nullptr, "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:04:09.25", nullptr, "2024-03-05T07:04:09Z", 250000000, 0, "UTC"},
      // Offsets: each %z form, and the fixed-width ones.
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T07:04:09+0100", nullptr, "2024-03-05T06:04:09Z", 0, 3600, ""},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T07:04:09-07:00", nullptr, "2024-03-05T14:04:09Z", 0, -25200, ""},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T07:04:09+05", nullptr, "2024-03-05T02:04:09Z", 0, 18000, ""},
      {"%Y-%m-%dT%H:%M:%S%z", "2024-03-05T07:04:09Z", "America/New_York", "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      {"%Y-%m-%dT%H:%M:%S.%s%z", "2024-03-05T07:04:09.000000001+00:00", nullptr, "2024-03-05T07:04:09Z", 1, 0, "UTC"},
      {"%F %T %j", "2024-03-05 07:04:09 -03:30", nullptr, "2024-03-05T10:34:09Z", 0, -12600, ""},
      {"%F %T %k", "2024-03-05 07:04:09 +01:02:03", nullptr, "2024-03-05T06:02:06Z", 0, 3723, ""},
      {"%F %T %w", "2024-03-05 07:04:09 -010203", nullptr, "2024-03-05T08:06:12Z", 0, -3723, ""},
      {"%F %T %i", "2024-03-05 07:04:09 +09", nullptr, "2024-03-04T22:04:09Z", 0, 32400, ""},
      // An offset equal to the location's at that time takes the location.
      {"%F %T %z", "2024-07-01 12:00:00 -0400", "America/New_York", "2024-07-01T16:00:00Z", 0, -14400, "EDT"},
      // Without a zone in the value the wall-clock time is the location's.
      {"%Y-%m-%d %H:%M", "2024-07-01 12:00", "America/New_York", "2024-07-01T16:00:00Z", 0, -14400, "EDT"},
      {"%Y-%m-%d %H:%M", "2024-01-15 12:00", "America/New_York", "2024-01-15T17:00:00Z", 0, -18000, "EST"},
      // Abbreviations: known to the location, found in the database, UTC,
      // and GMT with an hour offset.
      {"%F %H:%M %Z", "2024-07-01 12:00 EDT", "America/New_York", "2024-07-01T16:00:00Z", 0, -14400, "EDT"},
      // EST in July: the instant of EST, shown in the location (as EDT).
      {"%F %H:%M %Z", "2024-07-01 12:00 EST", "America/New_York", "2024-07-01T17:00:00Z", 0, -14400, "EDT"},
      {"%d %b %Y %H:%M:%S %Z", "05 Mar 2024 10:00:00 EST", nullptr, "2024-03-05T15:00:00Z", 0, -18000, "EST"},
      {"%F %H:%M %Z", "2024-01-05 10:00 UTC", "Asia/Tokyo", "2024-01-05T10:00:00Z", 0, 0, "UTC"},
      {"%F %H:%M %Z", "2024-01-05 10:00 GMT", "Europe/London", "2024-01-05T10:00:00Z", 0, 0, "GMT"},
      {"%F %H:%M %Z", "2024-03-05 10:00 GMT+7", nullptr, "2024-03-05T03:00:00Z", 0, 25200, "GMT+7"},
      {"%F %H:%M %Z", "2024-03-05 10:00 GMT-11", nullptr, "2024-03-05T21:00:00Z", 0, -39600, "GMT-11"},
      // Literal text of the layout matches itself; "%%" is a percent sign.
      {"[%d/%b/%Y:%H:%M:%S %z] %%", "[05/Mar/2024:07:04:09 +0000] %", nullptr, "2024-03-05T07:04:09Z", 0, 0, "UTC"},
      // Leap day of a leap year.
      {"%Y-%m-%d", "2024-02-29", nullptr, "2024-02-29T00:00:00Z", 0, 0, "UTC"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " | " + c.value);
    // A new parser for each row has no remembered layout, so each value goes through the full
    // search and the order of the rows does not matter.
    Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser(c.format);
    // Asserts rather than expects, because the result is dereferenced next and holds no parser
    // after a failure.
    ASSERT_TRUE(p.ok()) << p.error().Message();
    LocationPtr loc = c.location ? Zone(c.location) : UTC();
    Result<Time> t = (*p)->Parse(c.value, loc);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), UnixOf(c.want_utc));
    EXPECT_EQ(t->Nanosecond(), c.want_nanos);
    EXPECT_EQ(t->Zone().offset, c.want_offset);
    // Tests the pointer, not the text: only null skips the comparison.
    if (c.want_abbreviation) {
      EXPECT_EQ(t->Zone().abbreviation, c.want_abbreviation);
    }
  }
}

struct ErrorCase {
  const char* format;
  const char* value;
  const char* want;
};

// The layout and directive in these messages are the strptime ones the caller wrote, not the
// reference-date layout tried underneath. The quoted rest starts where reading stopped, so
// "2024-01-x5" reports "x5" against "%d". Out-of-range fields and extra text are reported without
// naming the layout. The XYZ row parses at first and fails only when the abbreviation is looked up
// as a location.
TEST_F(StrptimeTest, ValuesThatDoNotFitNameTheLayoutAndDirective) {
  const ErrorCase cases[] = {
      {"%Y-%m-%d", "2024-01-x5", R"(parsing time "2024-01-x5" as "%Y-%m-%d": cannot parse "x5" as "%d")"},
      {"%Y-%m-%d", "24-01-05", R"(parsing time "24-01-05" as "%Y-%m-%d": cannot parse "24-01-05" as "%Y")"},
      {"%Y-%m-%d %H:%M:%S", "2024-03-05 07:04",
       R"(parsing time "2024-03-05 07:04" as "%Y-%m-%d %H:%M:%S": cannot parse "" as ":")"},
      {"%b %d %Y", "Mrz 05 2024", R"(parsing time "Mrz 05 2024" as "%b %d %Y": cannot parse "Mrz 05 2024" as "%b")"},
      {"%F %z", "2024-03-05 +1", R"(parsing time "2024-03-05 +1" as "%F %z": cannot parse "+1" as "%z")"},
      {"%I:%M %p", "07:30 XM", R"(parsing time "07:30 XM" as "%I:%M %p": cannot parse "XM" as "%p")"},
      // Range checks and days that do not exist carry their own message.
      {"%Y-%m-%d", "2024-13-01", R"(parsing time "2024-13-01": month out of range)"},
      {"%Y-%m-%d", "2023-02-29", R"(parsing time "2023-02-29": day out of range)"},
      {"%Y-%m-%d", "2024-04-31", R"(parsing time "2024-04-31": day out of range)"},
      {"%Y-%m-%d %H:%M", "2024-01-01 24:00", R"(parsing time "2024-01-01 24:00": hour out of range)"},
      {"%Y-%m-%d %H:%M", "2024-01-01 23:60", R"(parsing time "2024-01-01 23:60": minute out of range)"},
      {"%Y-%m-%d %T", "2024-01-01 23:59:60", R"(parsing time "2024-01-01 23:59:60": second out of range)"},
      {"%F %z", "2024-03-05 +2500", R"(parsing time "2024-03-05 +2500": time zone offset hour out of range)"},
      {"%Y-%m-%d", "2024-01-01x", R"(parsing time "2024-01-01x": extra text: "x")"},
      {"%F %H:%M %Z", "2024-03-05 10:00 XYZ", "failed to load location XYZ: unknown time zone XYZ"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " | " + c.value);
    Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser(c.format);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    Result<Time> t = (*p)->Parse(c.value, UTC());
    ASSERT_FALSE(t.ok());
    // Compares the whole message, so a change of wording in the layers below shows up here too.
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

// Follows the remembered layout through its states: none, set by a first success, replaced by a
// second shape, and kept over a failure.
TEST_F(StrptimeTest, RemembersTheLastLayoutThatWorked) {
  Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%m/%d/%Y");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->LastLayout(), "");
  ASSERT_TRUE((*p)->Parse("03/05/2024", UTC()).ok());
  // The remembered layout has unpadded numbers although the value is padded, since "1" and "2" in
  // a reference layout read "03" and "05" too.
  EXPECT_EQ((*p)->LastLayout(), "1/2/2006");
  // Another shape fails the remembered layout and goes through the search.
  Result<Time> t = (*p)->Parse(" 3/ 5/2024", UTC());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->UnixSeconds(), UnixOf("2024-03-05T00:00:00Z"));
  // The white space before the month and the day has become part of the layout. The one remembered
  // before could not read this value, so the search ran and replaced it.
  EXPECT_EQ((*p)->LastLayout(), " 1/ 2/2006");
  // A failure keeps it.
  EXPECT_FALSE((*p)->Parse("x", UTC()).ok());
  // The value fails the remembered layout and then the search, which returns its error before it
  // reaches the store.
  EXPECT_EQ((*p)->LastLayout(), " 1/ 2/2006");
}

// Values that switch between two shapes make the search run at every
// switch; the layouts it finds are kept once each, however long that goes on.
TEST_F(StrptimeTest, AlternatingShapesKeepEachLayoutOnce) {
  Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%m/%d/%Y");
  ASSERT_TRUE(p.ok());
  // Even rounds use the padded value and odd rounds the one with spaces, so the layout remembered
  // from one round never fits the next.
  for (int i = 0; i < 500; ++i) {
    Result<Time> t = (*p)->Parse(i % 2 ? " 3/ 5/2024" : "03/05/2024", UTC());
    ASSERT_TRUE(t.ok()) << i << ": " << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), UnixOf("2024-03-05T00:00:00Z"));
    // The remembered layout changes in every round, which shows that the search really ran 500
    // times and that the final count is not small for lack of searches.
    EXPECT_EQ((*p)->LastLayout(), i % 2 ? " 1/ 2/2006" : "1/2/2006");
  }
  // Keep compares layout texts before adding, so 500 successful searches over two shapes leave two
  // entries.
  EXPECT_EQ((*p)->KeptLayouts(), 2u);
}

// Both values can be read by the same unpadded layout, so the threads race to search, keep and
// publish it while others are already reading it.
TEST_F(StrptimeTest, ConcurrentParsesAgree) {
  Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%Y-%m-%d %H:%M:%S");
  ASSERT_TRUE(p.ok());
  // A const reference is enough: parsing is const, and the remembered layouts are mutable members
  // guarded by an atomic and a mutex.
  const StrptimeParser& parser = **p;
  const char* values[] = {"2024-03-05 07:04:09", "2024-3-5 7:4:9"};
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        // Adding the thread index makes neighbouring threads start on different shapes.
        Result<Time> t = parser.Parse(values[(i + k) % 2], UTC());
        // 1709622249 is 2024-03-05 07:04:09 UTC, the instant of both values. Mismatches are
        // counted in an atomic and checked once after the threads are done.
        if (!t.ok() || t->UnixSeconds() != 1709622249) ++wrong;
      }
    });
  }
  // Destroying a jthread joins it, so after this line no thread still writes the counter or the
  // remembered layout.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  std::string last = parser.LastLayout();
  // Whichever thread stored last, the text is the same, because one layout fits both shapes. This
  // also shows that no later value displaced it.
  EXPECT_TRUE(last == "2006-1-2 15:4:5") << last;
}

// An integer is refused by its kind even though its digits could be read, while bytes are taken as
// text. With "%Y" alone the month and day default to 1, so "2024" is midnight on 1 January.
TEST_F(StrptimeTest, ValuesMustBeTextOrBytes) {
  Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%Y");
  ASSERT_TRUE(p.ok());
  Result<Time> n = (*p)->ParseValue(Plain(12), UTC());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "type int cannot be parsed as a time");
  Result<Time> b = (*p)->ParseValue(Plain::OfBytes({'2', '0', '2', '4'}), UTC());
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_EQ(b->UnixSeconds(), UnixOf("2024-01-01T00:00:00Z"));
}

// The order of the checks shows in the messages. The row "%Q%H:%M:%S%L" has an unknown directive
// and a misplaced fraction, and the fraction is the one reported. Several unknown directives are
// gathered in one message instead of stopping at the first.
TEST(ValidateStrptimeTest, Layouts) {
  const std::pair<const char*, const char*> cases[] = {
      {"%Y-%m-%d %H:%M:%S", ""},
      {"%H:%M:%S.%L", ""},
      {"%H:%M:%S,%f", ""},
      {"%L", ""},  // nothing stands before it
      {"%Y-%m-%dT%H:%M:%S+0100", "format string should not contain decimals"},
      {"%Q%H:%M:%S%L", "invalid fractional seconds directive: 'S%L'. must be preceded with '.' or ','"},
      {"%H:%M:%S %s", "invalid fractional seconds directive: ' %s'. must be preceded with '.' or ','"},
      {"%Q", "invalid strptime format: [unsupported ctimefmt.toNative() directive: %Q]"},
      {"%Y %Q %E",
       "invalid strptime format: [unsupported ctimefmt.toNative() directive: %Q unsupported ctimefmt.toNative() "
       "directive: %E]"},
      // A lone percent sign at the end is no directive.
      {"%Y%", ""},
  };
  for (auto [format, want] : cases) {
    SCOPED_TRACE(format);
    EXPECT_EQ(ValidateStrptime(format).Message(), want);
    Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser(format);
    // NewStrptimeParser passes the validation error on unchanged, so both calls must give the same
    // text for each row.
    EXPECT_EQ(p.ok() ? std::string() : p.error().Message(), want);
  }
}

// The unknown directive comes after a valid one, yet the callback must not run at all: the layout
// is refused before any candidate is tried. Parse and ToNative word their errors differently, so
// each message is checked.
TEST(CtimefmtTest, UnknownDirectiveFailsTheSearch) {
  int calls = 0;
  ctimefmt::ParseResult r = ctimefmt::Parse("%Y %Q", [&](const std::string&) -> Result<Time> {
    ++calls;
    return Time();
  });
  EXPECT_EQ(r.err.Message(), "unsupported ctimefmt.FlexibleParse() directive: %Q");
  EXPECT_EQ(r.layout, "");
  EXPECT_EQ(calls, 0);
  Result<std::string> native = ctimefmt::ToNative("%Y %Q");
  ASSERT_FALSE(native.ok());
  EXPECT_NE(native.error().Message().find("[unsupported ctimefmt.toNative() directive: %Q]"), std::string::npos);
  // The directive after the point becomes nines, the reference form of a fraction with optional
  // length, and "%%" becomes one percent sign.
  EXPECT_EQ(*ctimefmt::ToNative("%Y-%m-%dT%H:%M:%S.%L%z %%"), "2006-01-02T15:04:05.999Z0700 %");
}

TEST(CtimefmtTest, ManyAlternativesStayBounded) {
  // Every %z offers three candidates; a value that fails at the first of
  // many must not try every combination.
  std::string format;
  // Forty directives with three candidates each make 3^40 combinations, about 1.2e19, so a search
  // without a bound would not finish.
  for (int i = 0; i < 40; ++i) format += "%z";
  int calls = 0;
  ctimefmt::ParseResult r = ctimefmt::Parse(format, [&](const std::string& layout) {
    ++calls;
    // Calls ParseInLocation directly, so that neither the second look at abbreviations nor the
    // year completion takes part and the count reflects the search alone. The value has text for
    // one offset only, followed by a stray character.
    return ParseInLocation(layout, "+0100x", UTC());
  });
  EXPECT_TRUE(r.err);
  // A ceiling, not the expected count, so the order in which candidates are tried may change
  // without breaking the test.
  EXPECT_LE(calls, 4096);
}

TEST(CtimefmtTest, WhiteSpaceRetryStopsWithoutProgress) {
  // The failure lies in %m's "1", which %F's "1" also matches: retrying %F
  // with more white space cannot help and must stop at once.
  int calls = 0;
  ctimefmt::ParseResult r = ctimefmt::Parse("%m/%F/%Y", [&](const std::string& layout) {
    ++calls;
    return ParseInLocation(layout, " x/27", UTC());
  });
  EXPECT_TRUE(r.err);
  // A small fixed limit is enough, since a retry that does not move the failure further into the
  // value must end the search. Without that rule, white space could be added over and over.
  EXPECT_LE(calls, 4);
}

// The three times differ in one respect each. The first has a fraction and a zone with an offset,
// the second is the same instant in UTC, and the third has no fraction. New York is still on EST
// on 5 March, hence -05:00.
TEST(FormatStrptimeTest, Layouts) {
  Time t = Time::Date(2024, 3, 5, 19, 4, 9, 120000000, Zone("America/New_York"));
  Time utc = t.In(UTC());
  Time whole = Time::Date(2024, 3, 5, 7, 4, 9, 0, UTC());
  // Fractions drop their trailing zeros, so 120000000 nanoseconds print as ".12", and with none at
  // all the point before the directive goes too. For UTC "%z" prints "Z", whereas "%j" prints
  // "+00:00".
  const std::tuple<const char*, Time, const char*> cases[] = {
      {"%Y-%m-%d %H:%M:%S", t, "2024-03-05 19:04:09"},
      {"%o", t, "_3"},
      {"%q/%g/%y", t, "3/5/24"},
      {"%e|%d", t, " 5|05"},
      {"%a %A %b %B %h", t, "Tue Tuesday Mar March Mar"},
      {"%I %l %p %P", t, "07 7 PM pm"},
      {"%r", t, "07:04:09 pm"},
      {"%c", t, "Tue Mar 05 19:04:09 2024"},
      {"%D %x %F %T %X %R", t, "03/05/2024 03/05/2024 2024-03-05 19:04:09 19:04:09 19:04"},
      {"%S.%L|%S,%f|%S.%s", t, "09.12|09,12|09.12"},
      {"%S.%L", whole, "09"},
      {"%Z %z %j %i %k %w", t, "EST -0500 -05:00 -05 -05:00:00 -050000"},
      {"%Z %z %j", utc, "UTC Z +00:00"},
      {"%H%n%t%%", whole, "07\n\t%"},
  };
  for (const auto& [format, time, want] : cases) {
    SCOPED_TRACE(format);
    Result<std::string> s = FormatStrptime(format, time);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(*s, want);
  }
  EXPECT_FALSE(FormatStrptime("%Q", t).ok());
}

using ReftimeTest = ClockTest;

// The first parse in UTC yields 15:04:05 at offset 0 named EST. The second, in the location EST,
// yields offset -18000, which is 20:04:05 UTC. The layout has no year, so 2024 comes from the
// clock.
TEST_F(ReftimeTest, AbbreviationsGetASecondLook) {
  SetNow("2024-06-15T12:00:00Z");
  Result<Time> t = ParseReftime("Jan 2 15:04:05 MST", "Jan 2 15:04:05 EST", UTC());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->UnixSeconds(), UnixOf("2024-01-02T20:04:05Z"));
  EXPECT_EQ(t->Zone().offset, -18000);

  // The value fits the layout, but the abbreviation is no known location. This is an error rather
  // than a time silently taken as UTC.
  Result<Time> x = ParseReftime("Jan 2 15:04:05 MST", "Jan 2 15:04:05 XYZ", UTC());
  ASSERT_FALSE(x.ok());
  EXPECT_EQ(x.error().Message(), "failed to load location XYZ: unknown time zone XYZ");

  // The kind of the value is checked before the layout is used, so the message names the type and
  // not the layout.
  Result<Time> n = ParseReftimeValue("2006", Plain(1.5), UTC());
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().Message(), "type float64 cannot be parsed as a time");
}

// The same steps as for strptime layouts, but with the reference date given directly. In "_2006"
// the underscore is plain text before the year, not a day padded with a space.
TEST_F(ReftimeTest, ReferenceLayouts) {
  const ParseCase cases[] = {
      {"2006-01-02T15:04:05Z07:00", "2024-03-05T07:04:09+01:00", nullptr, "2024-03-05T06:04:09Z", 0, 3600, ""},
      {"2006-01-02T15:04:05.000Z", "2024-03-05T07:04:09.120Z", nullptr, "2024-03-05T07:04:09Z", 120000000, 0, "UTC"},
      {"02 Jan 06 15:04 -0700", "05 Mar 24 07:04 -0700", nullptr, "2024-03-05T14:04:00Z", 0, -25200, ""},
      {"Monday, 02-Jan-06 15:04:05 MST", "Tuesday, 05-Mar-24 07:04:09 UTC", nullptr, "2024-03-05T07:04:09Z", 0, 0,
       "UTC"},
      {"_2006", "_2024", nullptr, "2024-01-01T00:00:00Z", 0, 0, "UTC"},
      {"3:04PM 2006", "7:04AM 2024", nullptr, "2024-01-01T07:04:00Z", 0, 0, "UTC"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " | " + c.value);
    LocationPtr loc = c.location ? Zone(c.location) : UTC();
    Result<Time> t = ParseReftime(c.format, c.value, loc);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), UnixOf(c.want_utc));
    EXPECT_EQ(t->Nanosecond(), c.want_nanos);
    // The abbreviations in this table are not compared; the offset is enough to tell the zones
    // apart here.
    EXPECT_EQ(t->Zone().offset, c.want_offset);
  }
  // A fixed-width fraction wants exactly its digits.
  Result<Time> short_frac = ParseReftime("05.000", "09.12", UTC());
  // Three zeros ask for three digits, so two are refused, while nines would take any length.
  ASSERT_FALSE(short_frac.ok());
  EXPECT_EQ(short_frac.error().Message(), R"(parsing time "09.12" as "05.000": cannot parse ".12" as ".000")");
}

// A compiled layout reads values of its shape with its own reader and
// leaves the rest to the general one: every value must come out as the
// layout text parses it, time, zone and location or the very error.
TEST_F(ReftimeTest, CompiledLayoutsParseLikeTheirText) {
  struct Case {
    const char* layout;
    std::vector<const char*> values;
  };
  const Case cases[] = {
      {"2006-01-02 15:04:05",
       {"2024-03-05 07:04:09",
        "2024-12-31 23:59:59",
        "0000-01-01 00:00:00",
        "2024-02-29 12:00:00",
        "2023-02-29 12:00:00",
        "1900-02-29 00:00:00",
        "2000-02-29 00:00:00",
        "2024-04-31 00:00:00",
        "2024-00-10 00:00:00",
        "2024-13-01 00:00:00",
        "2024-01-00 00:00:00",
        "2024-01-32 00:00:00",
        "2024-01-01 24:00:00",
        "2024-01-01 00:60:00",
        "2024-01-01 00:00:60",
        "2024-3-5 7:4:9",
        "2024-03-05 7:04:09",
        "2024-03-05   07:04:09",
        "2024-03-0507:04:09",
        "2024-03-05 07:04:09 ",
        "2024-03-05 07:04:09x",
        "2024-03-05 07:04:0",
        "2024-03-05 07:04",
        "2024-03-05",
        "",
        "24-03-05 07:04:09",
        "2024/03/05 07:04:09",
        "2024-03-05 07:04:09.5",
        "2024-03-05 07:04:09,123456789",
        "2024-03-05 07:04:09.1234567891234",
        "2024-03-05 07:04:09.",
        "2024-03-10 02:30:00",
        "2024-11-03 01:30:00",
        "2024-07-01 12:00:00"}},
      {"2006-01-02T15:04:05.000Z07:00",
       {"2024-03-05T07:04:09.120Z", "2024-03-05T07:04:09.120+01:00", "2024-03-05T07:04:09.120-05:00",
        "2024-07-05T07:04:09.120-04:00", "2024-03-05T07:04:09.12Z", "2024-03-05T07:04:09.1234Z",
        "2024-03-05T07:04:09.120+24:00", "2024-03-05T07:04:09.120+25:00", "2024-03-05T07:04:09.120+01:61",
        "2024-03-05T07:04:09.120+0100", "2024-03-05T07:04:09.120", "2024-03-05T07:04:09,120Z",
        "2024-03-05T07:04:09.120Zx"}},
      {"2006-01-02T15:04:05.999999999-0700",
       {"2024-03-05T07:04:09-0700", "2024-03-05T07:04:09.1-0700", "2024-03-05T07:04:09.123456789+0000",
        "2024-03-05T07:04:09.1234567891-0700", "2024-03-05T07:04:09.+0100", "2024-03-05T07:04:09Z",
        "2024-03-05T07:04:09+0100", "2024-03-05T07:04:09-0500"}},
      {"06/1/2 3:4:5 PM",
       {"24/3/5 7:4:9 PM", "24/03/05 07:04:09 AM", "68/1/1 12:0:0 AM", "69/1/1 12:0:0 PM", "00/2/29 1:1:1 pm",
        "99/2/29 1:1:1 AM", "24/3/5 13:4:9 PM", "24/3/5 7:4:9"}},
      {"Mon Jan _2 15:04:05 2006",
       {"Tue Mar  5 07:04:09 2024", "Tue Mar 15 07:04:09 2024", "tue MAR 5 07:04:09 2024", "Xyz Mar  5 07:04:09 2024",
        "Tue Mrz  5 07:04:09 2024", "Tue Mar  5 07:04:09.25 2024"}},
      {"January 2, 2006 15:04:05.00 -07:00:00",
       {"March 5, 2024 07:04:09.25 +01:30:15", "march 5, 2024 07:04:09.25 +01:30:15", "March 5, 2024 07:04:09.2 +01:30",
        "March 5, 2024 07:04:09.25 +01:30:61"}},
      {"Jan _2 15:04:05", {"Mar  5 07:04:09", "Dec 31 23:59:59", "Feb 29 10:00:00", "Mar 5 07:04:09"}},
      {"15:04:05Z07", {"07:04:09Z", "07:04:09+01", "07:04:09-1", "07:04:09"}},
      // Layouts of fixed-width elements: values of exactly their width are
      // read at fixed places, all others as above.
      {"2006-1-2 15:4:5",
       {"2024-03-05 07:04:09", "2024-3-5 7:4:9", "2024-12-31 23:59:59", "2024-02-30 10:10:10", "2023-02-29 10:10:10",
        "2024-13-05 07:04:09", "2024-00-05 07:04:09", "2024-03-05 07:04:60", "2024-03-05 24:04:09",
        "2024-03-05  7:04:09", "2024-03-05 07:04:09.123", "2024-03-0X 07:04:09", "2024-1-123 4:56:7",
        "2024-03-05T07:04:09", "2024:03:05 07:04:09", "2024-03-05 07:04:0/", "2024-03-05 07:04:0:"}},
      {"02/01/2006 15:04:05,000",
       {"05/03/2024 07:04:09,120", "05/03/2024 07:04:09.120", "05/03/2024 07:04:09,12x", "05/03/2024 07:04:09;120",
        "31/04/2024 07:04:09,120", "05/03/2024 07:04:09,1200"}},
      {"2006-01-02T15:04:05Z", {"2024-03-05T07:04:09Z", "2024-03-05T07:04:09z", "2024-03-05T07:04:09.5Z"}},
      {"0102 150405", {"0305 070409", "0305 07040", "1305 070409", "0305  70409"}},
      {"15:04", {"07:04", "7:04", "24:00", "07:4", "07:60", "0704"}},
      {"06 01 02", {"24 03 05", "68 02 29", "69 02 29", "00 02 29", "24 03  5"}},
  };
  // New York brings changes of offset into play: 02:30 on 10 March 2024 is skipped there and 01:30
  // on 3 November occurs twice. The two fixed zones have no database rules, one with an offset and
  // one at zero.
  const LocationPtr locations[] = {UTC(), Zone("America/New_York"), FixedZone("CET", 3600), FixedZone("", 0)};
  for (const Case& c : cases) {
    // Compiled once and reused for all values and locations, so anything it carried over from one
    // value to the next would show as a difference.
    CompiledLayout compiled{std::string(c.layout)};
    for (const char* value : c.values) {
      for (const LocationPtr& loc : locations) {
        SCOPED_TRACE(std::string(c.layout) + " | " + value + " | " + loc->Name());
        // The overload for text and the one for compiled layouts share the steps after the first
        // read, so a difference points at how the layout itself is read.
        Result<Time> want = ParseReftime(c.layout, value, loc);
        Result<Time> got = ParseReftime(compiled, value, loc);
        // Prints the error of the side that failed: the compiled one when the text parsed,
        // otherwise that of the text.
        ASSERT_EQ(got.ok(), want.ok()) << (want.ok() ? got.error().Message() : want.error().Message());
        if (!want.ok()) {
          EXPECT_EQ(got.error().Message(), want.error().Message());
          // Equal messages do not prove equal types. Callers may look for a ParseError, so both
          // must have one or neither.
          EXPECT_EQ(As<ParseError>(got.error()) != nullptr, As<ParseError>(want.error()) != nullptr);
          continue;
        }
        EXPECT_EQ(got->UnixSeconds(), want->UnixSeconds());
        EXPECT_EQ(got->Nanosecond(), want->Nanosecond());
        EXPECT_EQ(got->Zone(), want->Zone());
        // Equal instants and equal zones can still come from different locations, so the location
        // name is compared separately.
        EXPECT_EQ(got->Loc()->Name(), want->Loc()->Name());
      }
    }
  }
}

// Values at offsets no location in use has get a fixed zone of their own
// name and offset, whatever zones values before them got (same offset under
// another name, another offset under the same name, more zones than are
// kept between values).
TEST_F(ReftimeTest, FixedZonesOfValuesKeepTheirNameAndOffset) {
  struct Case {
    const char* value;
    const char* zone;
    int offset;
  };
  // The order matters: rows that share only a name or only an offset are mixed, and earlier pairs
  // return later. A zone reused on the strength of one of the two would give a wrong result.
  const Case cases[] = {
      {"2024-03-05 07:04:09 +0100 CET", "CET", 3600},  {"2024-03-05 07:04:09 +0100 XYZ", "XYZ", 3600},
      {"2024-03-05 07:04:09 +0200 CET", "CET", 7200},  {"2024-03-05 07:04:09 -0530 ABC", "ABC", -19800},
      {"2024-03-05 07:04:09 +0100 CET", "CET", 3600},  {"2024-03-05 07:04:09 +0900 JST", "JST", 32400},
      {"2024-03-05 07:04:09 -0100 XYZ", "XYZ", -3600}, {"2024-03-05 07:04:09 +0100 XYZ", "XYZ", 3600},
      {"2024-03-05 07:04:09 +0200 CET", "CET", 7200},  {"2024-03-05 07:04:09 +0100 CET", "CET", 3600},
  };
  CompiledLayout layout{"2006-01-02 15:04:05 -0700 MST"};
  // The second round starts with whatever zones the first one left behind, so a reused zone is
  // checked as well as a new one.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.value);
      Result<Time> t = ParseReftime(layout, c.value, UTC());
      ASSERT_TRUE(t.ok()) << t.error().Message();
      // The wall-clock time is the same in each row, so only the offset moves the instant: at
      // -05:30, or -19800 seconds, it is 07:04:09 + 5:30 = 12:34:09 UTC.
      EXPECT_EQ(t->UnixSeconds(), UnixOf("2024-03-05T07:04:09Z") - c.offset);
      EXPECT_EQ(t->Zone().abbreviation, c.zone);
      EXPECT_EQ(t->Zone().offset, c.offset);
      EXPECT_EQ(t->Loc()->Name(), c.zone);
    }
  }
}

// A database zone remembers the period of its last lookup; instants and
// wall-clock times next to a change must still get the zone of their own
// period, whichever period was remembered before.
TEST(LocationTest, ZonesNextToAChangeOfRules) {
  LocationPtr ny = Zone("America/New_York");
  struct Case {
    // Chosen before, after or far away from the change, so that the remembered period is at times
    // the right one and at times a neighbour or an unrelated one.
    const char* prime;                   // an instant looked up first (remembered)
    int year, month, day, hour, minute;  // a wall-clock time in New York
    const char* want_utc;
    const char* want_abbreviation;
  };
  const Case cases[] = {
      {"2024-03-01T12:00:00Z", 2024, 3, 10, 1, 59, "2024-03-10T06:59:00Z", "EST"},
      // Skipped: the offset before the change.
      {"2024-03-01T12:00:00Z", 2024, 3, 10, 2, 30, "2024-03-10T07:30:00Z", "EDT"},
      {"2024-03-01T12:00:00Z", 2024, 3, 10, 3, 0, "2024-03-10T07:00:00Z", "EDT"},
      {"2024-04-01T12:00:00Z", 2024, 3, 10, 1, 0, "2024-03-10T06:00:00Z", "EST"},
      // Repeated: the earlier offset.
      {"2024-10-01T12:00:00Z", 2024, 11, 3, 1, 30, "2024-11-03T05:30:00Z", "EDT"},
      {"2024-12-01T12:00:00Z", 2024, 11, 3, 1, 30, "2024-11-03T05:30:00Z", "EDT"},
      {"2024-12-01T12:00:00Z", 2024, 11, 3, 2, 0, "2024-11-03T07:00:00Z", "EST"},
      {"2024-10-01T12:00:00Z", 2024, 11, 2, 23, 0, "2024-11-03T03:00:00Z", "EDT"},
      {"2024-10-01T12:00:00Z", 2024, 12, 25, 0, 0, "2024-12-25T05:00:00Z", "EST"},
      {"1950-01-01T00:00:00Z", 2024, 7, 4, 12, 0, "2024-07-04T16:00:00Z", "EDT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prime) + " then " + c.want_utc);
    (void)ny->ZoneAt(UnixOf(c.prime));
    // Goes from wall clock to instant. The skipped 02:30 on 10 March takes the old offset of -5
    // hours and becomes 07:30 UTC. That lies after the change at 07:00 UTC, so the zone shown is
    // EDT.
    Time t = Time::Date(c.year, c.month, c.day, c.hour, c.minute, 0, 0, ny);
    EXPECT_EQ(t.UnixSeconds(), UnixOf(c.want_utc));
    EXPECT_EQ(t.Zone().abbreviation, c.want_abbreviation);
    // The instants on both sides of the change.
    (void)ny->ZoneAt(UnixOf(c.prime));
    // Goes from instant to zone. The prime is looked up again first, because building the time
    // above may have left another period remembered.
    EXPECT_EQ(ny->ZoneAt(t.UnixSeconds()).abbreviation, c.want_abbreviation);
  }
  // The change is at 07:00:00 UTC. Periods include their beginning and exclude their end, so the
  // second before still has EST and the second itself has EDT.
  ZoneRef before = ny->ZoneAt(UnixOf("2024-03-10T06:59:59Z"));
  ZoneRef after = ny->ZoneAt(UnixOf("2024-03-10T07:00:00Z"));
  EXPECT_EQ(before.abbreviation, "EST");
  EXPECT_EQ(before.offset, -18000);
  EXPECT_EQ(after.abbreviation, "EDT");
  EXPECT_EQ(after.offset, -14400);
}

// The threads share one location and so race to add periods to it and to replace the last one
// used. Each lookup must still return the zone of its own instant.
TEST(LocationTest, ConcurrentLookupsAcrossPeriods) {
  LocationPtr paris = Zone("Europe/Paris");
  const int64_t winter = UnixOf("2024-01-15T12:00:00Z"), summer = UnixOf("2024-07-15T12:00:00Z");
  std::vector<std::jthread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // 7 and 120 have no common factor, so each thread passes through all 120 shifts, many times
      // over in 2000 rounds. Together they ask for more periods than the 64 a location keeps.
      for (int k = 0; k < 2000; ++k) {
        // Over the years too, so that the periods kept run out.
        int64_t shift = static_cast<int64_t>((k * 7 + i) % 120) * 365 * 86400;
        bool in_summer = (i + k) % 2 == 1;
        // The shift counts years of 365 days, so dates slide by one day per leap year. Back to
        // 1976 that is at most 12 days, which leaves January in winter time and July in summer
        // time.
        int64_t at = (in_summer ? summer : winter) - shift;
        ZoneRef z = paris->ZoneAt(at);
        // Takes the instant to wall-clock time and asks for the offset back. Far from a change the
        // two must agree.
        int wall_offset = paris->OffsetOfWallClock(at + z.offset);
        // Before 1976 the rules differ; those years only fill the periods.
        if (Time(at, 0, paris).Year() < 1976) continue;
        std::string_view want = in_summer ? "CEST" : "CET";
        if (z.abbreviation != want || z.offset != (in_summer ? 7200 : 3600) || wall_offset != z.offset) ++wrong;
      }
    });
  }
  // Joins the threads before the counter is read.
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
}

using YearTest = ClockTest;

// The limit is seven days after now in the location of the value, and reaching it exactly is
// allowed. With now at 1 March 12:00, "Mar 08 12:00:00" stays in 2024 and one second later falls
// in 2023. Nothing moves forward: at the end of December 2024, "Jan 02" is read as last January.
TEST_F(YearTest, MissingYearIsTheCurrentUnlessMoreThanAWeekAhead) {
  struct Case {
    const char* now;
    const char* value;
    const char* location;
    const char* want_utc;
  };
  const Case cases[] = {
      // Within 7 days ahead stays in the current year; beyond goes back one.
      {"2024-03-01T12:00:00Z", "Mar 05 10:00:00", nullptr, "2024-03-05T10:00:00Z"},
      {"2024-03-01T12:00:00Z", "Mar 08 12:00:00", nullptr, "2024-03-08T12:00:00Z"},
      {"2024-03-01T12:00:00Z", "Mar 08 12:00:01", nullptr, "2023-03-08T12:00:01Z"},
      {"2025-01-02T00:00:00Z", "Dec 31 23:00:00", nullptr, "2024-12-31T23:00:00Z"},
      {"2024-12-30T00:00:00Z", "Jan 02 01:00:00", nullptr, "2024-01-02T01:00:00Z"},
      // 29 February in a common year becomes 1 March.
      {"2023-06-01T00:00:00Z", "Feb 29 10:00:00", nullptr, "2023-03-01T10:00:00Z"},
      // The wall-clock time stays the location's.
      {"2024-03-01T12:00:00Z", "Mar 05 10:00:00", "America/New_York", "2024-03-05T15:00:00Z"},
      {"2024-03-01T12:00:00Z", "Jul 05 10:00:00", "America/New_York", "2023-07-05T14:00:00Z"},
      // The turn of the year: the current year is the one where the line was
      // written. Tokyo is already in the new year while the clock (UTC) is
      // not; New York is still in the old one while UTC has turned.
      {"2026-12-31T16:23:00Z", "Jan  1 01:23:45", "Asia/Tokyo", "2026-12-31T16:23:45Z"},
      {"2026-12-31T14:59:00Z", "Dec 31 23:59:30", "Asia/Tokyo", "2026-12-31T14:59:30Z"},
      {"2027-01-01T00:30:00Z", "Jan  1 09:30:00", "Asia/Tokyo", "2027-01-01T00:30:00Z"},
      {"2027-01-01T03:00:00Z", "Dec 31 22:00:00", "America/New_York", "2027-01-01T03:00:00Z"},
      {"2027-01-01T05:30:00Z", "Jan  1 00:30:00", "America/New_York", "2027-01-01T05:30:00Z"},
      {"2026-12-31T23:59:59Z", "Dec 31 23:59:59", nullptr, "2026-12-31T23:59:59Z"},
      {"2027-01-01T00:00:01Z", "Jan  1 00:00:01", nullptr, "2027-01-01T00:00:01Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " | " + c.value);
    // The clock is read while parsing, so the time must be set before Parse; making the parser
    // does not read it.
    SetNow(c.now);
    Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%b %d %H:%M:%S");
    ASSERT_TRUE(p.ok());
    Result<Time> t = (*p)->Parse(c.value, c.location ? Zone(c.location) : UTC());
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // Comparing instants covers the zone too. "Jan  1 01:23:45" in Tokyo, nine hours ahead, is
    // 16:23:45 UTC on 31 December; a year taken from the UTC date would be off by one.
    EXPECT_EQ(t->UnixSeconds(), UnixOf(c.want_utc));
  }
  // A time with a year is left alone.
  Time with_year = Time::Date(1999, 5, 1, 0, 0, 0, 0, UTC());
  // Equality looks at the instant only, which is enough here because a changed year would change
  // the instant.
  EXPECT_EQ(SetTimestampYear(with_year), with_year);
}

using LocalizedTest = ClockTest;

// Each row goes from localized text to English names and then through normal parsing. A regional
// tag such as "de-AT" can use the names of its language.
TEST_F(LocalizedTest, LocalizedNamesReadAsEnglish) {
  struct Case {
    const char* format;
    const char* value;
    const char* tag;
    const char* want_utc;
  };
  const Case cases[] = {
      {"%d %B %Y", "05 März 2024", "de", "2024-03-05T00:00:00Z"},
      {"%d %B %Y", "05 märz 2024", "de-AT", "2024-03-05T00:00:00Z"},  // any letter case
      {"%A %d %B %Y", "Dienstag 05 März 2024", "de", "2024-03-05T00:00:00Z"},
      {"%a %d %b %Y %H:%M", "mar. 05 mars 2024 07:30", "fr", "2024-03-05T07:30:00Z"},
      {"%d %b %Y", "05 févr. 2024", "fr", "2024-02-05T00:00:00Z"},
      {"%d %B %Y", "05 March 2024", "en", "2024-03-05T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " | " + c.value);
    Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser(c.format);
    ASSERT_TRUE(p.ok());
    // With a new parser this goes through the full search, where each candidate layout first
    // translates the value and then parses it.
    Result<Time> t = (*p)->ParseLocalized(c.value, UTC(), c.tag);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    EXPECT_EQ(t->UnixSeconds(), UnixOf(c.want_utc));
  }
  // Looks at the translation alone: names are replaced at the places the layout gives them, while
  // digits and spaces stay as they were.
  Result<std::string> english = TranslateLocalized("Monday 2 January 2006", "Dienstag 5 März 2024", "de");
  ASSERT_TRUE(english.ok()) << english.error().Message();
  EXPECT_EQ(*english, "Tuesday 5 March 2024");

  // A value that does not fit names the directive.
  Result<std::unique_ptr<StrptimeParser>> p = NewStrptimeParser("%d %B %Y");
  ASSERT_TRUE(p.ok());
  // "Mrz" is a short form, which "%B" does not accept where it expects the full month name.
  Result<Time> bad = (*p)->ParseLocalized("05 Mrz 2024", UTC(), "de");
  ASSERT_FALSE(bad.ok());
  // Looks the error up by type, because its fields are checked below and not just its message.
  const auto* te = As<TranslateError>(bad.error());
  ASSERT_NE(te, nullptr) << bad.error().Message();
  EXPECT_EQ(te->layout_elem, "%B");
  // Holds the rest of the value from where reading failed, not only the word that did not match.
  // The directive above is given in its strptime form.
  EXPECT_EQ(te->value_elem, "Mrz 2024");
}

// A well-formed tag without names and a malformed tag are different errors, and both messages
// quote the tag.
TEST(ValidateLocaleTest, Tags) {
  const std::pair<const char*, const char*> cases[] = {
      {"de", ""},
      {"fr-CA", ""},
      {"en-US", ""},
      {"xx", "unsupported locale 'xx', value must be a supported BCP 47 language tag"},
      {"not a tag!", "invalid locale 'not a tag!': language: tag is not well-formed"},
  };
  for (auto [tag, want] : cases) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(ValidateLocale(tag).Message(), want);
  }
  // Parsing with an unknown language reports only the bare cause. The longer message with the tag
  // belongs to ValidateLocale.
  Result<Time> t = ParseLocalizedReftime("Jan 2006", "Mär 2024", UTC(), "xx");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "unsupported locale");
}

// A given name decides first, then the end of the layout, then the local zone.
TEST(GetLocationTest, NamesAndDefaults) {
  Result<LocationPtr> z = GetLocation(std::nullopt, "%Y-%m-%dT%H:%M:%SZ");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ((*z)->Name(), "UTC");
  // "%Z" also ends in the letter Z but is a directive, so it must not select UTC.
  Result<LocationPtr> local = GetLocation(std::nullopt, "%H %Z");
  ASSERT_TRUE(local.ok());
  EXPECT_EQ((*local)->Name(), "Local");
  Result<LocationPtr> none = GetLocation(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Name(), "Local");
  // The name wins over the layout.
  Result<LocationPtr> ny = GetLocation("America/New_York", "%Z");
  ASSERT_TRUE(ny.ok());
  EXPECT_EQ((*ny)->Name(), "America/New_York");
  // An unknown name is an error and does not fall back to the local zone. GetLocation adds the
  // part before the colon, and the cause comes from LoadLocation.
  Result<LocationPtr> bad = GetLocation("Mars/Olympus", std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "failed to load location Mars/Olympus: unknown time zone Mars/Olympus");
}

// The message quotes the whole run of nines and the one character before it. A nine at the very
// start of a layout has nothing before it and is passed over, so the row starting with "9" reports
// "x99".
TEST(ValidateReftimeTest, NinesMustFollowAPointOrComma) {
  const std::pair<const char*, const char*> cases[] = {
      {"15:04:05.999", ""},
      {"15:04:05,999999", ""},
      {"2006-01-02", ""},
      {"15:04:05999", "invalid fractional seconds directive: '5999'. must be preceded with '.' or ','"},
      {"9 15:04:05 x99", "invalid fractional seconds directive: 'x99'. must be preceded with '.' or ','"},
  };
  for (auto [layout, want] : cases) {
    SCOPED_TRACE(layout);
    EXPECT_EQ(ValidateReftime(layout).Message(), want);
  }
}

}  // namespace
}  // namespace quarnel::timeutils
