/*
 * Checks the time parser from decoding its settings, through validation, to the timestamp it
 * writes on an entry. Make fills the settings directly with the whole body as source; the parsing
 * tests then set a body, run Validate and Parse, and read the timestamp back in nanoseconds with
 * NanosOf. Tables of cases cover the validation messages, the epoch layouts and the zone rules.
 * Several failure cases also check that the entry keeps the timestamp it had.
 */
#include "lumbra/operator/helper/time.h"

#include <gtest/gtest.h>

#include "lumbra/entry/format.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/parser.h"

namespace quarnel::helper {
namespace {

using std::chrono::nanoseconds;

// Unmarshal is bypassed, so its default for an empty layout_type does not apply and a test must
// name the type.
TimeParser Make(std::string layout_type, std::string layout) {
  TimeParser tp;
  tp.parse_from = entry::NewBodyField();
  tp.layout_type = std::move(layout_type);
  tp.layout = std::move(layout);
  return tp;
}

int64_t NanosOf(const entry::Entry& e) { return e.timestamp.time_since_epoch().count(); }

TEST(TimeParserTest, UnmarshalIgnoresUnknownKeysAndDefaultsToStrptime) {
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"parse_from", cfgmap::Value("body.time")}, {"layout", cfgmap::Value("%Y")}, {"nosuch", cfgmap::Value(1)}});
  TimeParser tp;
  ASSERT_TRUE(tp.Unmarshal(conf).ok());
  EXPECT_EQ(tp.layout_type, "strptime");
  EXPECT_EQ(tp.parse_from.String(), "body.time");
  EXPECT_EQ(tp.layout, "%Y");

  // Reached as a nested key of a parser's settings, too.
  struct Holder {
    std::optional<TimeParser> timestamp;
    static cfgmap::FieldList<Holder> Fields() { return {cfgmap::Field("timestamp", &Holder::timestamp)}; }
  } h;
  cfgmap::Conf nested = cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{
      {"timestamp",
       cfgmap::Value(cfgmap::Value::Map{
           {"layout", cfgmap::Value("s")}, {"layout_type", cfgmap::Value("epoch")}, {"extra", cfgmap::Value(true)}})}});
  // The nested key goes through TimeParser's own Unmarshal, which is what lets the unknown key
  // extra pass.
  ASSERT_TRUE(nested.Unmarshal(&h).ok());
  ASSERT_TRUE(h.timestamp.has_value());
  EXPECT_EQ(h.timestamp->layout_type, "epoch");
  EXPECT_FALSE(h.timestamp->IsZero());
}

TEST(TimeParserTest, ValidateErrors) {
  struct Case {
    std::string name;
    TimeParser tp;
    std::string want;
  };
  // Each of these named parsers breaks one rule and is otherwise acceptable, so its message can be
  // tied to that rule.
  TimeParser no_from = Make("strptime", "%Y");
  no_from.parse_from = entry::Field();
  TimeParser tz_without_zone = Make("strptime", "%Y-%m-%d");
  tz_without_zone.time_zone_locations = {{"IST", "Asia/Kolkata"}};
  TimeParser tz_ref_without_zone = Make("reftime", "2006-01-02");
  tz_ref_without_zone.time_zone_locations = {{"IST", "Asia/Kolkata"}};
  TimeParser bad_location = Make("strptime", "%Y");
  bad_location.location = "Nowhere/Town";
  TimeParser bad_tz_entry = Make("strptime", "%Y %Z");
  bad_tz_entry.time_zone_locations = {{"XX", "Nowhere/Town"}};
  std::vector<Case> cases = {
      {"no parse_from", no_from, "missing required parameter 'parse_from'"},
      {"no layout", Make("strptime", ""), "missing required configuration parameter `layout`"},
      {"unknown type, empty layout", Make("gmt", ""), "missing required configuration parameter `layout`"},
      {"unknown type", Make("gmt", "x"), "unsupported layout_type gmt"},
      {"epoch layout", Make("epoch", "sec"), "invalid `layout` for `epoch` type"},
      {"strptime layout", Make("strptime", "%Y %Q"), "invalid strptime layout: "},
      {"zones without %Z", tz_without_zone,
       "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime / "
       "MST for reftime), but layout \"%Y-%m-%d\" has none"},
      {"zones without MST", tz_ref_without_zone,
       "'time_zone_locations' requires the layout to contain a timezone abbreviation directive (%Z for strptime / "
       "MST for reftime), but layout \"2006-01-02\" has none"},
      {"location", bad_location, "invalid 'location': failed to load location Nowhere/Town: "},
      {"zone entry", bad_tz_entry,
       "invalid 'location': invalid time_zone_locations entry \"XX\": failed to load location \"Nowhere/Town\": "},
  };
  for (auto& c : cases) {
    Error err = c.tp.Validate();
    ASSERT_FALSE(err.ok()) << c.name;
    // Prefixes are compared because some messages go on with the text of the error from the
    // strptime or zone code.
    EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
  }
  TimeParser gmt = Make("gmt", "x");
  Error gmt_err = gmt.Validate();
  const auto* agent = As<lumbraerrors::AgentError>(gmt_err);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Suggestion(), "valid values are 'strptime', 'reftime', and 'epoch'");
  TimeParser epoch = Make("epoch", "sec");
  Error epoch_err = epoch.Validate();
  agent = As<lumbraerrors::AgentError>(epoch_err);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Suggestion(), "specify 's', 'ms', 'us', 'ns', 's.ms', 's.us', or 's.ns'");

  // Accepted: native without a layout; zone maps with epoch are ignored.
  TimeParser native = Make("native", "");
  EXPECT_TRUE(native.Validate().ok());
  TimeParser epoch_tz = Make("epoch", "s");
  // The zone name cannot be loaded, yet Validate passes, because SetLocation runs just for
  // strptime and reftime.
  epoch_tz.time_zone_locations = {{"XX", "Nowhere/Town"}};
  EXPECT_TRUE(epoch_tz.Validate().ok());
}

TEST(TimeParserTest, Epoch) {
  constexpr int64_t kSecond = 1000000000;
  struct Case {
    std::string layout;
    entry::Value value;
    // Not looked at when want_err is set; the entry must then still hold 777.
    int64_t want_nanos;
    std::string want_err;
  };
  // Split layouts read the part after the dot as a count: .5 is 5 ms under s.ms and 5 us under
  // s.us, and .-5 under s.ns takes 5 ns off. A double is first padded to a width of ten, so 1.5
  // gets five leading spaces, which the integer reader refuses, while 1600000000.123 is wide
  // enough. Whole-unit layouts cut a double toward zero, 12.9 to 12 and -12.9 to -12. The text
  // 9223372036854775808 is 2^63, one above the largest int64.
  std::vector<Case> cases = {
      {"s.ms", 1600000000.123, 1600000000 * kSecond + 123000000, ""},
      {"s.ms", 1.5, 0, "invalid value '     1.500' for layout 's.ms'"},
      {"s.ms", "1600000000.5", 1600000000 * kSecond + 5000000, ""},
      {"s.us", "1600000000.5", 1600000000 * kSecond + 5000, ""},
      {"s.ns", "1600000000.-5", 1600000000 * kSecond - 5, ""},
      {"s.ms", "1600000000", 0, "invalid value '1600000000' for layout 's.ms'"},
      {"s.ms", "1.2.3", 0, "invalid value '1.2.3' for layout 's.ms'"},
      {"s", "1600000000.5", 0, "invalid value '1600000000.5' for layout 's'"},
      {"s", " 1", 0, "invalid value ' 1' for layout 's'"},
      {"s", "+7", 7 * kSecond, ""},
      {"ms", int64_t{-1}, -1000000, ""},
      {"us", entry::Int32{1500000}, 1500000000, ""},
      {"ns", entry::Uint64{42}, 42, ""},
      {"s", entry::Bytes{"12"}, 12 * kSecond, ""},
      {"s", 12.9, 12 * kSecond, ""},
      {"s", -12.9, -12 * kSecond, ""},
      {"s.us", int64_t{1600000000}, 1600000000 * kSecond, ""},
      {"s", "9223372036854775808", 0, "invalid value '9223372036854775808' for layout 's'"},
      {"s", true, 0, "type bool cannot be parsed as a time"},
      {"s", entry::Int8{1}, 0, "type int8 cannot be parsed as a time"},
      {"s", entry::Float32{1}, 0, "type float32 cannot be parsed as a time"},
  };
  for (const auto& c : cases) {
    TimeParser tp = Make("epoch", c.layout);
    ASSERT_TRUE(tp.Validate().ok());
    entry::EntryPtr e = entry::New();
    // A nonzero old value, so that an untouched timestamp can be told from one that was set to 0.
    e->timestamp = entry::TimePoint(nanoseconds(777));
    e->body = c.value;
    Error err = tp.Parse(*e);
    std::string label = c.layout + " " + entry::FormatValue(c.value);
    if (c.want_err.empty()) {
      ASSERT_TRUE(err.ok()) << label << ": " << err.Message();
      EXPECT_EQ(NanosOf(*e), c.want_nanos) << label;
    } else {
      EXPECT_EQ(err.Message(), c.want_err) << label;
      EXPECT_EQ(NanosOf(*e), 777) << label << ": the entry keeps its timestamp";
    }
  }
  // The step helpers alone: an unknown layout on both.
  EXPECT_EQ(GetEpochStamp("x", int64_t{1}).error().Message(), "invalid layout 'x'");
  // Through TimeParser such a layout stops at Validate, so this branch is reached by a direct
  // call.
  EXPECT_EQ(ParseEpochTime("x", "1").error().Message(), "invalid layout 'x'");
}

TEST(TimeParserTest, StrptimeReftimeAndLocations) {
  // The date and clock fields are read in loc, and the result is nanoseconds since the epoch:
  // 10:00 on 2024-01-01 in Asia/Kolkata (UTC+5:30) is 04:30 UTC.
  auto utc = [](int64_t y, int mo, int d, int h, int mi, int s, const timeutils::LocationPtr& loc) {
    return timeutils::Time::Date(y, mo, d, h, mi, s, 0, loc).UnixNano();
  };
  // The test needs a zone database that holds these two names.
  auto kolkata = *timeutils::LoadLocation("Asia/Kolkata");
  auto new_york = *timeutils::LoadLocation("America/New_York");
  struct Case {
    std::string name;
    TimeParser tp;
    entry::Value value;
    int64_t want;
  };
  TimeParser ist = Make("strptime", "%Y-%m-%d %H:%M:%S %Z");
  // Two abbreviations are mapped so that the text has to choose between them; IST selects
  // Asia/Kolkata.
  ist.time_zone_locations = {{"IST", "Asia/Kolkata"}, {"EST", "America/New_York"}};
  TimeParser located = Make("strptime", "%Y-%m-%d %H:%M:%S");
  located.location = "America/New_York";
  TimeParser ref = Make("reftime", "2006-01-02 15:04:05");
  ref.location = "Asia/Kolkata";
  // Each expected instant is computed in the zone that the rule should pick, so the local-zone
  // case does not depend on the machine's own zone. In July New York is at UTC-4, so its 10:00 is
  // 14:00 UTC.
  std::vector<Case> cases = {
      {"zone abbreviation mapped", ist, "2024-01-01 10:00:00 IST", utc(2024, 1, 1, 10, 0, 0, kolkata)},
      {"trailing Z means UTC", Make("strptime", "%Y-%m-%dT%H:%M:%SZ"), "2024-01-01T10:00:00Z",
       utc(2024, 1, 1, 10, 0, 0, timeutils::UTC())},
      {"no zone means local", Make("strptime", "%Y-%m-%d %H:%M"), "2024-01-01 10:00",
       utc(2024, 1, 1, 10, 0, 0, timeutils::Local())},
      {"configured location", located, "2024-07-01 10:00:00", utc(2024, 7, 1, 10, 0, 0, new_york)},
      {"bytes are text", located, entry::Bytes{"2024-07-01 10:00:00"}, utc(2024, 7, 1, 10, 0, 0, new_york)},
      {"reftime", ref, "2024-07-01 10:00:00", utc(2024, 7, 1, 10, 0, 0, kolkata)},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.tp.Validate().ok()) << c.name;
    entry::EntryPtr e = entry::New();
    e->body = c.value;
    Error err = c.tp.Parse(*e);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
    EXPECT_EQ(NanosOf(*e), c.want) << c.name;
  }
}

TEST(TimeParserTest, NativeAndFailures) {
  TimeParser native = Make("native", "");
  ASSERT_TRUE(native.Validate().ok());
  entry::EntryPtr e = entry::New();
  // The offset of 3600 seconds does not move the instant: the same nanoseconds come back. The
  // digits below a second show that nothing is rounded off, with sec 1700000000 and nsec
  // 123456789.
  e->body = entry::Time{entry::TimePoint(nanoseconds(1700000000123456789)), 3600};
  ASSERT_TRUE(native.Parse(*e).ok());
  EXPECT_EQ(NanosOf(*e), 1700000000123456789);

  e->body = "2024-01-01";
  Error err = native.Parse(*e);
  EXPECT_EQ(err.Message(), "native time value required, found 2024-01-01 of type string");
  // The timestamp from the successful native parse is still in place after the failure.
  EXPECT_EQ(NanosOf(*e), 1700000000123456789);

  TimeParser strp = Make("strptime", "%Y-%m-%d");
  ASSERT_TRUE(strp.Validate().ok());
  // An int is not text, so Parse stops before it reaches the strptime parser.
  e->body = int64_t{5};
  EXPECT_EQ(strp.Parse(*e).Message(), "type int cannot be parsed as a time");
  e->body = "not a date";
  EXPECT_FALSE(strp.Parse(*e).ok());

  // A missing field names it in the details.
  TimeParser missing = Make("strptime", "%Y");
  // Validate sees the settings and no entry, so an absent field shows up in Parse.
  missing.parse_from = entry::NewAttributeField({"ts"});
  ASSERT_TRUE(missing.Validate().ok());
  err = missing.Parse(*e);
  const auto* agent = As<lumbraerrors::AgentError>(err);
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Description(), "log entry does not have the expected parse_from field");
  EXPECT_EQ(agent->Suggestion(), "ensure that all entries forwarded to this parser contain the parse_from field");
  EXPECT_EQ(err.Message(), "log entry does not have the expected parse_from field: {\"parse_from\":\"attributes.ts\"}");

  // Without Validate the unknown type gets as far as Parse, whose last branch refuses it with its
  // own wording.
  TimeParser unvalidated = Make("gmt", "x");
  EXPECT_EQ(unvalidated.Parse(*e).Message(), "unsupported layout type: gmt");
}

}  // namespace
}  // namespace quarnel::helper
