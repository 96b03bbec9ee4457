/*
 * Feeds byte buffers to split functions and compares tokens, advances and leftover bytes. Scan
 * drives a function over a whole input, while direct calls pin down single answers, above all
 * where a function must wait for more data. Must unwraps the result of building a function and
 * reports a failed build as a test failure.
 */
#include "lumbra/split/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::split {
namespace {

using Tokens = std::vector<std::string>;

// Calls the function as a reader would over the whole input given at once:
// returns the tokens and how many bytes stayed unconsumed.
std::pair<Tokens, size_t> Scan(const SplitFunc& f, std::string_view data, bool at_eof) {
  Tokens out;
  size_t pos = 0;
  // The bound ends the loop for a function that keeps answering with a token but never advances.
  for (int guard = 0; guard < 1000; ++guard) {
    Answer a = f(data.substr(pos), at_eof);
    EXPECT_FALSE(a.err) << a.err.Message();
    if (a.Nothing()) break;
    if (a.token) out.emplace_back(*a.token);
    pos += a.advance;
    if (pos >= data.size() && !at_eof) break;
    if (pos >= data.size() && at_eof) {
      // With all bytes consumed at the end of input, the function is asked once more about the
      // empty rest, so a token made from no bytes would show up in the list.
      Answer last = f(data.substr(pos), true);
      if (last.token) out.emplace_back(*last.token);
      break;
    }
  }
  return {out, data.size() - pos};
}

SplitFunc Must(Result<SplitFunc> r) {
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : SplitFunc();
}

TEST(SplitTest, Newline) {
  struct Case {
    const char* name;
    std::string data;
    bool at_eof;
    bool flush;
    Tokens want;
    // Bytes Scan leaves unconsumed: in "ab\r\nc" the first line takes 4 of 5 bytes, so 1 stays
    // unless the end flushes it.
    size_t left;
  } cases[] = {
      {"flushed at end", "ab\r\nc", true, true, {"ab", "c"}, 0},
      {"kept without flush", "ab\r\nc", true, false, {"ab"}, 1},
      {"not at end", "ab\nc", false, true, {"ab"}, 1},
      {"empty lines", "\n\nx\n", false, false, {"", "", "x"}, 0},
      {"final carriage return kept when flushed", "a\r", true, true, {"a\r"}, 0},
      {"only a carriage return", "\r\n", false, false, {""}, 0},
      {"one carriage return taken off", "a\r\r\nb\rc\n", false, false, {"a\r", "b\rc"}, 0},
      {"empty input at end", "", true, true, {}, 0},
  };
  SplitFunc with_flush = Must(NewlineSplitFunc(Encoding::Utf8(), true));
  SplitFunc without = Must(NewlineSplitFunc(Encoding::Utf8(), false));
  for (const auto& c : cases) {
    auto [tokens, left] = Scan(c.flush ? with_flush : without, c.data, c.at_eof);
    EXPECT_EQ(tokens, c.want) << c.name;
    EXPECT_EQ(left, c.left) << c.name;
  }
  // An empty line is a token of length zero with an advance of 1, which differs from no answer at
  // all.
  Answer first = with_flush("\nabc", false);
  EXPECT_EQ(first.advance, 1u);
  ASSERT_TRUE(first.token.has_value());
  EXPECT_TRUE(first.token->empty());
  EXPECT_TRUE(with_flush("", true).Nothing());
  EXPECT_TRUE(with_flush("", false).Nothing());

  // A one-byte character set other than UTF-8 splits the same way.
  auto latin = Encoding::Lookup("iso-8859-1");
  ASSERT_TRUE(latin.ok());
  SplitFunc l = Must(NewlineSplitFunc(latin.value(), true));
  for (const auto& c : cases) {
    if (!c.flush) continue;
    auto [tokens, left] = Scan(l, c.data, c.at_eof);
    EXPECT_EQ(tokens, c.want) << "iso-8859-1: " << c.name;
    EXPECT_EQ(left, c.left) << "iso-8859-1: " << c.name;
  }
}

TEST(SplitTest, NewlineUtf16) {
  auto enc = Encoding::Lookup("utf-16le");
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  SplitFunc f = Must(NewlineSplitFunc(enc.value(), false));
  // The length is given because the literal holds zero bytes: five characters of two bytes each.
  // The carriage return must go as a whole two-byte unit.
  std::string data("a\0\r\0\n\0b\0\n\0", 10);
  auto [tokens, left] = Scan(f, data, false);
  EXPECT_EQ(tokens, (Tokens{std::string("a\0", 2), std::string("b\0", 2)}));
  EXPECT_EQ(left, 0u);
}

TEST(SplitTest, LineStartPattern) {
  SplitFunc f = Must(Func({.line_start_pattern = "^\\d"}, Encoding::Utf8(), true, 0));
  std::string_view data = "x\n1a\n2b\n";
  // The first match is at offset 2, so the text before it is a record of its own. In the next call
  // the match at 0 opens the record and the one at 3 closes it; "2b\n" has no later start and
  // waits for the end of input.
  Answer a = f(data, false);
  EXPECT_EQ(a.advance, 2u);
  EXPECT_EQ(*a.token, "x\n");
  a = f(data.substr(2), false);
  EXPECT_EQ(a.advance, 3u);
  EXPECT_EQ(*a.token, "1a\n");
  EXPECT_TRUE(f(data.substr(5), false).Nothing());
  a = f(data.substr(5), true);
  EXPECT_EQ(a.advance, 3u);
  EXPECT_EQ(*a.token, "2b\n");

  SplitFunc omit = Must(Func({.line_start_pattern = "^START ", .omit_pattern = true}, Encoding::Utf8(), true, 0));
  auto [tokens, left] = Scan(omit, "START a\nSTART b\n", false);
  EXPECT_EQ(tokens, (Tokens{"a\n"}));
  // The first record takes 8 bytes for a 2-byte token, as the omitted pattern still counts in the
  // advance.
  EXPECT_EQ(left, 8u);
  // At the end of input with flushing, the rest is the last record.
  a = omit("START b\n", true);
  EXPECT_EQ(a.advance, 8u);
  EXPECT_EQ(*a.token, "b\n");
}

TEST(SplitTest, LineEndPattern) {
  SplitFunc f = Must(Func({.line_end_pattern = "END"}, Encoding::Utf8(), false, 0));
  // The second match ends exactly at the end of the buffer and is still answered without waiting.
  auto [tokens, left] = Scan(f, "a\nbEND\ncEND", false);
  EXPECT_EQ(tokens, (Tokens{"a\nbEND", "\ncEND"}));
  EXPECT_EQ(left, 0u);
  // A match that ends one byte before the end of the buffer waits.
  EXPECT_TRUE(f("aENDx", false).Nothing());
  EXPECT_EQ(f("aENDx", true).advance, 4u);

  SplitFunc omit = Must(Func({.line_end_pattern = "END", .omit_pattern = true}, Encoding::Utf8(), false, 0));
  Answer a = omit("abEND\nx", false);
  EXPECT_EQ(a.advance, 5u);
  EXPECT_EQ(*a.token, "ab");
}

TEST(SplitTest, PatternsInUtf16) {
  auto enc = Encoding::Lookup("UTF-16LE").value();
  SplitFunc f = Must(Func({.line_start_pattern = "^X"}, enc, true, 0));
  auto w = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      out += c;
      out += '\0';
    }
    return out;
  };
  std::string data = w("X1\nX2\n");
  Answer a = f(data, false);
  EXPECT_EQ(a.advance, 6u);
  EXPECT_EQ(*a.token, w("X1\n"));
  // An odd trailing byte at the end of input decodes as U+FFFD: the last
  // record runs to the end of the buffer, the byte included.
  std::string tail = data.substr(6) + "\x01";  // the token views this buffer
  a = f(tail, true);
  EXPECT_EQ(*a.token, w("X2\n") + "\x01");
}

TEST(SplitTest, NopChunks) {
  // Without a pattern, nop encoding cuts chunks of the last argument's size, here 4 bytes. The
  // short rest comes out at the end of input even with flushing off.
  SplitFunc f = Must(Func({}, Encoding::Nop(), false, 4));
  auto [tokens, left] = Scan(f, "abcdefghij", false);
  EXPECT_EQ(tokens, (Tokens{"abcd", "efgh"}));
  EXPECT_EQ(left, 2u);
  Answer a = f("ij", true);
  EXPECT_EQ(*a.token, "ij");
}

TEST(SplitTest, ConfigErrors) {
  struct Case {
    Config cfg;
    Encoding enc;
    const char* want;
  } cases[] = {
      {{.line_start_pattern = "a", .line_end_pattern = "b"},
       Encoding::Utf8(),
       "only one of line_start_pattern or line_end_pattern can be set"},
      {{.line_start_pattern = "a"}, Encoding::Nop(), "line_start_pattern should not be set when using nop encoding"},
      {{.line_start_pattern = "a", .line_end_pattern = "b"},
       Encoding::Nop(),
       "line_end_pattern should not be set when using nop encoding"},
      {{.line_start_pattern = "("},
       Encoding::Utf8(),
       "compile line start regex: error parsing regexp: missing ): (?m)("},
      {{.line_end_pattern = "["}, Encoding::Utf8(), "compile line end regex: error parsing regexp: missing ]: ["},
  };
  for (const auto& c : cases) {
    // The third case sets both patterns yet gets a nop message, so the nop check comes before the
    // check for both. The (?m) in the start pattern's message is added to the configured text and
    // lets ^ match at each line start.
    auto got = Func(c.cfg, c.enc, false, 10);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(Encoding::Lookup("no-such-charset").error().Message(), "unsupported encoding 'no-such-charset'");
}

}  // namespace
}  // namespace quarnel::split
