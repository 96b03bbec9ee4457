/*
 * Checks TraceState through its public methods: a table of texts for Parse, then lookups and a
 * series of inserts in which each step builds on the list the previous one left.
 */
#include "tsl/contexts/internal/ctxspan/tracestate.h"

#include <gtest/gtest.h>

namespace quarnel::tsl::ctxspan {
namespace {

TEST(TraceState, Parse) {
  std::string many;
  // Builds k0=v to k31=v, exactly 32 members, so the text with one more member must fail.
  for (int i = 0; i < 32; ++i) many += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  struct Case {
    std::string text;
    std::string want;  // the rendered list, or the error
  };
  // The cases sit on both sides of the limits. In t@s23456789abcde the system part has 14
  // characters, the longest allowed; the added f makes 15. Values pass at 256 characters and fail
  // at 257.
  std::vector<Case> cases = {
      {"", ""},
      {"a=1,b=2", "a=1,b=2"},
      {" a=1 ,\tb=2 ", "a=1,b=2"},
      {"a=1,,b=2", "a=1,b=2"},
      {"tenant@sys=x", "tenant@sys=x"},
      {"0t@s=x", "0t@s=x"},
      {"a=va lue", "a=va lue"},
      {many, many},
      {many + ",x=1", "trace state has more than 32 members"},
      {"a", "invalid trace-state member \"a\""},
      {"A=1", "invalid trace-state key \"A\""},
      {"1a=1", "invalid trace-state key \"1a\""},
      {"t@=1", "invalid trace-state key \"t@\""},
      {"t@S=1", "invalid trace-state key \"t@S\""},
      {"t@s23456789abcdef=1", "invalid trace-state key \"t@s23456789abcdef\""},
      {"t@s23456789abcde=1", "t@s23456789abcde=1"},
      {"a=", "invalid trace-state value \"\""},
      {"a=b=c", "invalid trace-state value \"b=c\""},
      {"a=1,a=2", "duplicate trace-state key \"a\""},
      {"a=\x01", "invalid trace-state value \"\\x01\""},
      {"a=" + std::string(257, 'v'), "invalid trace-state value \"" + std::string(257, 'v') + "\""},
      {"a=" + std::string(256, 'v'), "a=" + std::string(256, 'v')},
      {std::string(257, 'k') + "=1", "invalid trace-state key \"" + std::string(257, 'k') + "\""},
  };
  for (const Case& c : cases) {
    Result<TraceState> ts = TraceState::Parse(c.text);
    // A parsed list is compared as rendered, so blanks around members and empty members are gone
    // from the expected text.
    EXPECT_EQ(ts.ok() ? ts->String() : ts.error().Message(), c.want) << c.text;
  }
}

TEST(TraceState, LookupAndInsert) {
  Result<TraceState> ts = TraceState::Parse("a=1,b=2");
  ASSERT_TRUE(ts.ok());
  EXPECT_EQ(ts->Get("b"), "2");
  EXPECT_EQ(ts->Get("c"), "");
  // An Error tests true on failure, so ASSERT_FALSE means the insert was accepted.
  ASSERT_FALSE(ts->Insert("b", "3"));
  EXPECT_EQ(ts->String(), "b=3,a=1");
  EXPECT_EQ(ts->Insert("B", "3").Message(), "invalid trace-state key \"B\"");
  EXPECT_EQ(ts->Insert("c", "x,y").Message(), "invalid trace-state value \"x,y\"");
  // The two refused inserts must have left the list and its order alone.
  EXPECT_EQ(ts->String(), "b=3,a=1");

  std::string full;
  for (int i = 0; i < 32; ++i) full += (i ? "," : "") + std::string("k") + std::to_string(i) + "=v";
  Result<TraceState> f = TraceState::Parse(full);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->Insert("new", "1"));  // a new key drops the last member
  EXPECT_EQ(f->Members().size(), 32U);
  EXPECT_EQ(f->Members().front().first, "new");
  // k31 was last and made room for new.
  EXPECT_EQ(f->Get("k31"), "");
  ASSERT_FALSE(f->Insert("k5", "2"));  // a known key is moved, nothing dropped
  EXPECT_EQ(f->Members().size(), 32U);
  // k30 is now the last member, so it would be the one missing if moving k5 dropped anything.
  EXPECT_EQ(f->Get("k30"), "v");
  EXPECT_EQ(f->Members().front().first, "k5");
}

}  // namespace
}  // namespace quarnel::tsl::ctxspan
