/*
 * Draws version 4 and version 7 values from kernel randomness and converts them to and from text.
 * NewV7 joins the process-wide time counter with eight random bytes and leaves the bit placement
 * to LayoutV7, a pure function whose time part TimeOfV7 reads back. The counter in NextTime60 is
 * the one piece of state shared between calls, and a mutex guards it.
 */
#include "tsl/tslfuncs/internal/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/error.h"
#include "internal/base/hex.h"

namespace quarnel::tsl::uuid {
namespace {

Error FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped; a
    // call broken by a signal is simply repeated.
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading random bytes: {}", std::strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return {};
}

// The next time value: now, or one past the last when the clock has not
// moved past it.
uint64_t NextTime60() {
  static std::mutex mu;
  static uint64_t last = 0;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const uint64_t u = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  const uint64_t ms = u / 1000000;
  // Scales the nanoseconds within the millisecond to 12 bits: 500000 gives 2048 and 999999 gives
  // 4095.
  const uint64_t frac = (u % 1000000) * 4096 / 1000000;
  uint64_t t = (ms << 12) | frac;
  std::lock_guard lock(mu);
  // The clock is read before the lock, so threads can arrive here out of order: with last at 100,
  // a t of 98 becomes 101.
  if (t <= last) t = last + 1;
  last = t;
  return t;
}

}  // namespace

Error NewV4(Uuid& out) {
  if (Error err = FillRandom(out.data(), out.size())) return err;
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
  return {};
}

Error NewV7(Uuid& out) {
  std::array<uint8_t, 8> random;
  if (Error err = FillRandom(random.data(), random.size())) return err;
  out = LayoutV7(NextTime60(), random);
  return {};
}

Uuid LayoutV7(uint64_t time60, const std::array<uint8_t, 8>& random) {
  Uuid u{};
  const uint64_t ms = time60 >> 12;
  const uint64_t frac = time60 & 0xfff;
  // Most significant byte first, so that comparing bytes or text compares times.
  for (int i = 0; i < 6; ++i) u[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  u[6] = static_cast<uint8_t>(0x70 | (frac >> 8));
  u[7] = static_cast<uint8_t>(frac);
  std::memcpy(u.data() + 8, random.data(), 8);
  // The variant takes the top two bits of the first random byte (0x18 becomes 0x98), which leaves
  // 62 random bits.
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

uint64_t TimeOfV7(const Uuid& u) {
  uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | u[i];
  return ms << 12 | (uint64_t{u[6] & 0x0fu} << 8) | u[7];
}

std::string Format(const Uuid& u) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kDigits[u[i] >> 4]);
    s.push_back(kDigits[u[i] & 15]);
  }
  return s;
}

std::optional<Uuid> Parse(std::string_view text) {
  // 32 digits and 4 hyphens; with the length fixed here, pos cannot run past the end below.
  if (text.size() != 36) return std::nullopt;
  Uuid u{};
  size_t pos = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (text[pos++] != '-') return std::nullopt;
    }
    const int hi = HexDigitValue(text[pos++]);
    const int lo = HexDigitValue(text[pos++]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

}  // namespace quarnel::tsl::uuid
