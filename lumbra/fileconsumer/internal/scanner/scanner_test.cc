/*
 * Drives the scanner over in-memory sources that deliver little at a time, checking tokens, the
 * final position and the error text together, then a source that fails on its first read.
 */
#include "lumbra/fileconsumer/internal/scanner/scanner.h"

#include <gtest/gtest.h>

namespace quarnel::fileconsumer::scanner {
namespace {

// A source that gives its text in pieces of at most `chunk` bytes.
ReadFunc Source(std::string text, size_t chunk) {
  // Shared, because std::function may copy the lambda and all copies must go on from the same
  // place.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), chunk, pos](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, chunk, text.size() - *pos});
    std::copy_n(text.data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

TEST(ScannerTest, TokensPositionsAndEndings) {
  auto nl = *split::NewlineSplitFunc(split::Encoding::Utf8(), false);
  struct Case {
    std::string name;
    std::string text;
    size_t max;
    bool flush_at_eof;
    std::vector<std::string> tokens;
    int64_t end_pos;
    std::string err;
  };
  // Positions count from a start of 100: "a\n" consumes 2 bytes, so a tail left behind ends at 102
  // and a flushed one at 104. The overlong line consumes nothing and stays at 100.
  const std::vector<Case> cases = {
      {"lines", "a\nbb\n", 64, false, {"a", "bb"}, 105, ""},
      {"unterminated tail stays", "a\nbb", 64, false, {"a"}, 102, ""},
      {"unterminated tail flushed", "a\nbb", 64, true, {"a", "bb"}, 104, ""},
      {"buffer grows to the maximum", std::string(30, 'x') + "\n", 32, false, {std::string(30, 'x')}, 131, ""},
      {"too long", std::string(40, 'x') + "\n", 32, false, {}, 100, "log entry too large"},
  };
  for (const Case& tc : cases) {
    // Pieces of 3 bytes and a first buffer of 4 make tokens span several reads and force the
    // buffer to grow.
    Scanner s(Source(tc.text, 3), tc.max, 4, 100, nl, tc.flush_at_eof);
    std::vector<std::string> got;
    while (s.Scan()) got.emplace_back(s.Bytes());
    EXPECT_EQ(got, tc.tokens) << tc.name;
    EXPECT_EQ(s.Pos(), tc.end_pos) << tc.name;
    EXPECT_EQ(s.Err().Message(), tc.err) << tc.name;
  }
}

TEST(ScannerTest, SourceFailureIsWrapped) {
  Scanner s([](char*, size_t) -> Result<size_t> { return Error::New("boom"); }, 64, 4, 0,
            *split::NewlineSplitFunc(split::Encoding::Utf8(), false), false);
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(s.Err().Message(), "scanner error: boom");
}

}  // namespace
}  // namespace quarnel::fileconsumer::scanner
