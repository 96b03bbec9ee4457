/*
 * Checks which place and text a chain of wrapped errors reports, and when the line and column are
 * printed. Errors are built with Errorf, wrapped with Wrapf and then read back through Message,
 * the PositionedError accessors and PositionAndMessage.
 */
#include "tsl/internal/tslerror/tslerror.h"

#include <gtest/gtest.h>

namespace quarnel::tsl::tslerror {
namespace {

// The two positions differ in every field, so each result shows which of them was used.
const LexerPosition kAt18{.filename = "f", .offset = 7, .line = 1, .column = 8};
const LexerPosition kAt23{.filename = "", .offset = 30, .line = 2, .column = 3};

TEST(TslError, WrappingKeepsTheInnermostPosition) {
  Error inner = Errorf(kAt18, "unknown path {}", "foo");
  EXPECT_EQ(inner.Message(), "1:8: unknown path foo");
  Error mid = Wrapf(kAt23, inner, "invalid argument {}", 0);
  // An all-zero position would print no prefix, so the 1:8 in outer can only have come up from
  // inner.
  Error outer = Wrapf(LexerPosition{}, mid, "failed to bind {}", "set");
  EXPECT_EQ(mid.Message(), "1:8: invalid argument 0: unknown path foo");
  EXPECT_EQ(outer.Message(), "1:8: failed to bind set: invalid argument 0: unknown path foo");
  const auto* e = dynamic_cast<const PositionedError*>(outer.get());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text(), "failed to bind set: invalid argument 0: unknown path foo");
  EXPECT_EQ(*e->GetPosition(), Position(1, 7, 8));
  EXPECT_TRUE(Is(outer, inner));
  // A plain error between the layers: its text is not part of the message.
  Error plain = Errorf("while binding: {}", inner);
  // The search goes through plain to inner, which gives 1:8 and not the 2:3 of kAt23.
  EXPECT_EQ(Wrapf(kAt23, plain, "outer").Message(), "1:8: outer: unknown path foo");
}

TEST(TslError, PlainCauseTakesTheGivenPosition) {
  Error cause = Error::New("no such function");
  Error err = Wrapf(kAt23, cause, "call");
  EXPECT_EQ(err.Message(), "2:3: call: no such function");
  auto [pos, text] = PositionAndMessage(kAt23, cause);
  EXPECT_EQ(pos, Position(2, 30, 3));
  EXPECT_EQ(text, "no such function");
  // The cause is kept as an error of its own, although its text is already part of the message.
  EXPECT_EQ(dynamic_cast<const PositionedError*>(err.get())->Cause(), cause);
}

TEST(TslError, FormatAndLexerPosition) {
  // Line and column 0: no prefix, whatever the offset.
  EXPECT_EQ(FormatError(PositionedError("m", Position(0, 12, 0))), "m");
  EXPECT_EQ(FormatError(PositionedError("m", std::nullopt)), "m");
  // A column without a line is still printed; both have to be 0 for the prefix to go.
  EXPECT_EQ(FormatError(PositionedError("m", Position(0, 0, 4))), "0:4: m");
  LexerPosition p = AsLexerPosition(Position(3, 40, 5));
  EXPECT_EQ(p.filename, "");
  EXPECT_EQ(p.offset, 40);
  EXPECT_EQ(p.line, 3);
  EXPECT_EQ(p.column, 5);
  LexerPosition none = AsLexerPosition(std::nullopt);
  EXPECT_EQ(none.offset + none.line + none.column, 0);
}

}  // namespace
}  // namespace quarnel::tsl::tslerror
