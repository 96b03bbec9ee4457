#include "internal/base/read_capped.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarnel {
namespace {

// Serves text in reads of at most piece bytes, then fails with fail (if set)
// instead of ending.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, size_t piece, Error fail = {})
      : text_(std::move(text)), piece_(piece), fail_(std::move(fail)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (off_ == text_.size()) {
      if (fail_) return fail_;
      return size_t{0};
    }
    const size_t n = std::min({buf.size(), piece_, text_.size() - off_});
    std::memcpy(buf.data(), text_.data() + off_, n);
    off_ += n;
    return n;
  }
  size_t Consumed() const { return off_; }

 private:
  std::string text_;
  size_t piece_;
  Error fail_;
  size_t off_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Whole up to the cap, in reads of any size; refused past it, at the room of
// the cap at most; a failing stream's error unchanged.
TEST(ReadAllCapped, UpToTheCap) {
  // Halved twice to the first step (75001, rounded up), so the room may pass
  // it by under one byte per halving, under 4.
  constexpr size_t kCap = 300001;
  const struct {
    size_t size, piece;
    bool fits;
  } cases[] = {
      {0, 7, true},        {1, 7, true},         {65536, 1000, true},      {kCap - 1, 65536, true}, {kCap, 4093, true},
      {kCap, 65536, true}, {kCap + 1, 1, false}, {kCap + 1, 65536, false}, {kCap * 4, 4093, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.size) + " in pieces of " + std::to_string(tc.piece));
    const std::string text = Pattern(tc.size);
    PieceReader r(text, tc.piece);
    std::string out = "left over";
    Error err = ReadAllCapped(r, out, kCap);
    if (tc.fits) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out, text);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "read limit exceeded");
      EXPECT_LE(out.size(), kCap);
      EXPECT_LE(r.Consumed(), kCap + tc.piece);  // the rest left unread
    }
    EXPECT_LT(out.capacity(), kCap + 4) << "the room passed the cap";
  }
  PieceReader failing(Pattern(1000), 100, Error::New("connection reset"));
  std::string out;
  Error err = ReadAllCapped(failing, out, kCap);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection reset");
}

TEST(ReadPrefix, AtMostTheLimit) {
  const struct { size_t size, limit; } cases[] = {{0, 10}, {9, 10}, {10, 10}, {10000, 4096}, {10000, 0}};
  for (const auto& tc : cases) {
    const std::string text = Pattern(tc.size);
    PieceReader r(text, 333);
    std::string out = "left over";
    ASSERT_FALSE(ReadPrefix(r, out, tc.limit));
    EXPECT_EQ(out, text.substr(0, tc.limit)) << tc.size << "/" << tc.limit;
    EXPECT_EQ(r.Consumed(), std::min(tc.size, tc.limit));
  }
  PieceReader failing("abc", 3, Error::New("connection reset"));
  std::string out;
  Error err = ReadPrefix(failing, out, 10);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "connection reset");
}

}  // namespace
}  // namespace quarnel
