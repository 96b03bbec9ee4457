/*
 * Runs time_parser configurations through a Rig, which builds the operator and collects the
 * entries it sends on, then checks timestamps and errors. Cfg supplies the settings for the build
 * and run tests, while the decoding test reads them from YAML. Run and RunBody return the error
 * text, empty on success, and Last gives the latest entry received.
 */
#include "lumbra/operator/parser/timeparser/parser.h"

#include "cfgmap/conf.h"
#include "cfgmap/yaml.h"
#include "lumbra/operator/parser/rig_test.h"

namespace quarnel::parser::timeparser {
namespace {

using helper::testing::Rig;

// A null parse_from leaves that setting unset, which is how the Build test reaches the
// missing-parameter error. The fixed UTC location keeps expected times independent of the
// machine's zone.
Config Cfg(const char* parse_from, std::string layout, std::string layout_type = "strptime") {
  Config c;
  c.transformer.output = {"out"};
  if (parse_from != nullptr) {
    EXPECT_TRUE(c.time.parse_from.UnmarshalText(parse_from).ok());
  }
  c.time.layout = std::move(layout);
  c.time.layout_type = std::move(layout_type);
  c.time.location = "UTC";
  return c;
}

TEST(TimeParserTest, Build) {
  Config def;
  EXPECT_EQ(def.ID(), "time_parser");
  EXPECT_EQ(def.time.layout_type, "strptime");
  // The preset layout_type must not count as configuration, so a default Config still reports
  // zero.
  EXPECT_TRUE(def.IsZero());
  EXPECT_EQ(Rig(Cfg(nullptr, "%Y")).build_error.Message(), "missing required parameter 'parse_from'");
  EXPECT_FALSE(Rig(Cfg("body", "")).ok());             // strptime needs a layout
  EXPECT_TRUE(Rig(Cfg("body", "", "native")).ok());    // native does not
  EXPECT_FALSE(Rig(Cfg("body", "%Y", "other")).ok());  // unknown layout type
}

TEST(TimeParserTest, SetsTimestampAndKeepsField) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  Rig r(Cfg("attributes.t", "%Y-%m-%d %H:%M:%S"));
  ASSERT_TRUE(r.ok()) << r.build_error.Message();
  entry::EntryPtr e = entry::New();
  e->EnsureAttributes().Put("t", "2024-05-01 10:20:30");
  EXPECT_EQ(r.Run(std::move(e)), "");
  EXPECT_EQ(r.Last().timestamp, sys_days(year(2024) / 5 / 1) + hours(10) + minutes(20) + seconds(30));
  EXPECT_EQ(*r.Last().Attributes()->Find("t"), entry::Value("2024-05-01 10:20:30"));

  // A missing field or a text that does not parse goes to on_error; the
  // entry keeps its timestamp.
  EXPECT_NE(r.Run(entry::New()), "");
  EXPECT_EQ(r.Last().timestamp, entry::TimePoint{});
  entry::EntryPtr bad = entry::New();
  bad->EnsureAttributes().Put("t", "yesterday");
  EXPECT_NE(r.Run(std::move(bad)), "");
  // One good entry, one without the field and one with junk text: with on_error left at its
  // default, failed entries are forwarded too.
  EXPECT_EQ(r.sink->received.size(), 3u);

  Rig native(Cfg("body", "", "native"));
  entry::TimePoint at = sys_days(year(2020) / 1 / 2) + hours(3);
  EXPECT_EQ(native.RunBody(entry::Time{at, 0}), "");
  EXPECT_EQ(native.Last().timestamp, at);
}

TEST(TimeParserTest, DecodesTopLevelKeys) {
  // The time keys sit beside id because both config members are squashed, and the undeclared key
  // must not make decoding fail.
  auto v = cfgmap::ParseYAML("id: t1\nparse_from: body\nlayout: '%s'\nlayout_type: epoch\nunknown: 1\n");
  ASSERT_TRUE(v.ok()) << v.error().Message();
  cfgmap::Conf conf = cfgmap::Conf::NewFromStringMap(v->map());
  Config c;
  Error err = c.UnmarshalConfig(conf);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(c.ID(), "t1");
  EXPECT_EQ(c.time.layout, "%s");
  EXPECT_EQ(c.time.layout_type, "epoch");
  EXPECT_EQ(c.time.parse_from.String(), "body");
}

}  // namespace
}  // namespace quarnel::parser::timeparser
