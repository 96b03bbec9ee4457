#include "lumbra/entry/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarnel::entry {
namespace {

TEST(EntryJsonTest, Form) {
  EntryPtr e = New();
  e->observed_timestamp = TimePoint(std::chrono::seconds(1) + std::chrono::milliseconds(500));
  e->body = Map{{"z", 1}, {"a", List{"<x>", 2.5, Value(), Bytes{"ab"}}}};
  e->AddAttribute("k", "v");
  e->trace_id = "\x01\x02\x03";
  e->severity = Severity::Warn;
  std::string out;
  ASSERT_TRUE(AppendJSON(out, *e).ok());
  EXPECT_EQ(out,
            "{\"observed_timestamp\":\"1970-01-01T00:00:01.5Z\",\"timestamp\":\"1970-01-01T00:00:00Z\","
            "\"body\":{\"a\":[\"\\u003cx\\u003e\",2.5,null,\"YWI=\"],\"z\":1},\"attributes\":{\"k\":\"v\"},"
            "\"trace_id\":\"AQID\",\"severity\":13,\"scope_name\":\"\"}");
  std::string plain;
  ASSERT_TRUE(AppendJSON(plain, Value("<&>"), {.escape_html = false}).ok());
  EXPECT_EQ(plain, "\"<&>\"");
}

TEST(EntryJsonTest, Values) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {0.000001, "0.000001"},
      {Float32{0.5f}, "0.5"},
      {Int64{-3}, "-3"},
      {Uint64{7}, "7"},
      {StringList{"a"}, "[\"a\"]"},
      {IntList{1, 2}, "[1,2]"},
      {Bytes{"abc"}, "\"YWJj\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJSON(out, c.v).ok()) << c.want;
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  EXPECT_FALSE(AppendJSON(out, std::numeric_limits<double>::quiet_NaN()).ok());
}

}  // namespace
}  // namespace quarnel::entry
