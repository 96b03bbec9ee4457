/*
 * Checks the recorded length over two calls on one state: 300 bytes without a newline store 300,
 * then the completed line sets it back to 0.
 */
#include "lumbra/tokenlen/tokenlen.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel::tokenlen {
namespace {

TEST(TokenLenTest, TracksBufferedLength) {
  State state;
  auto f = Func(&state, split::NewlineSplitFunc(split::Encoding::Utf8(), false).value());
  std::string partial(300, 'x');
  EXPECT_TRUE(f(partial, false).Nothing());
  EXPECT_EQ(state.minimum_length, 300);
  split::Answer a = f(partial + "\n", false);
  EXPECT_EQ(a.advance, 301u);
  EXPECT_EQ(state.minimum_length, 0);
}

}  // namespace
}  // namespace quarnel::tokenlen
