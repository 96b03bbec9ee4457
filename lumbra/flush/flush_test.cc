#include "lumbra/flush/flush.h"

#include <gtest/gtest.h>

namespace quarnel::flush {
namespace {

using namespace std::chrono_literals;

split::SplitFunc Lines() { return split::NewlineSplitFunc(split::Encoding::Utf8(), false).value(); }

TEST(FlushTest, PartialRecordAfterQuietPeriod) {
  State state;
  // A period of an hour: the real time the test itself takes (a loaded
  // machine under the sanitizers) is no part of it.
  auto f = Func(&state, Lines(), 1h);
  EXPECT_TRUE(f("partial", false).Nothing());  // grew: time noted
  EXPECT_EQ(state.last_data_length, 7);
  EXPECT_TRUE(f("partial", false).Nothing());  // not yet quiet for the period
  state.last_data_change -= 59min;
  EXPECT_TRUE(f("partial", false).Nothing());
  state.last_data_change -= 2min;
  split::Answer a = f("partial", false);
  EXPECT_EQ(a.advance, 7u);
  EXPECT_EQ(*a.token, "partial");
  EXPECT_EQ(state.last_data_length, 0);
}

TEST(FlushTest, TokenResetsState) {
  State state{.last_data_change = {}, .last_data_length = 40};
  auto before = std::chrono::system_clock::now();
  auto f = Func(&state, Lines(), 1s);
  split::Answer a = f("line\n", false);
  EXPECT_EQ(*a.token, "line");
  EXPECT_EQ(state.last_data_length, 0);
  EXPECT_GE(state.last_data_change, before);

  state.last_data_length = 9;
  EXPECT_TRUE(f("", true).Nothing());
  EXPECT_EQ(state.last_data_length, 0);
}

TEST(FlushTest, DisabledWithoutStateOrPeriod) {
  State state;
  state.last_data_length = 3;
  auto f = Func(&state, Lines(), 0s);
  state.last_data_change -= 1h;
  EXPECT_TRUE(f("abc", false).Nothing());
  EXPECT_TRUE(Func(nullptr, Lines(), 1s)("abc", false).Nothing());
}

}  // namespace
}  // namespace quarnel::flush
