/*
 * Turns UUID and ULID text into the same 16 bytes, makes new identifiers from the clock and random
 * bytes, and prints a UID as UUID text. ParseInstanceID tries ParseUUID and then ParseULID;
 * ParseUUID picks the form by length and leaves the digits to ReadHex. No function keeps state
 * between calls, and bad input or a failed random read comes back as an Error.
 */
#include "internal/opamp/uid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "internal/base/hex.h"

namespace quarnel::opamp {

namespace {

// Reads 32 hexadecimal digits, skipping hyphens at the given positions.
Result<UID> ReadHex(std::string_view text, bool hyphenated) {
  // The fixed indexes need 36 characters with hyphens and 32 without; ParseUUID has settled the
  // length before it calls.
  if (hyphenated && (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')) {
    return Error::New("invalid UUID format");
  }
  UID out{};
  size_t pos = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // After 4 bytes pos is 8, so the hyphen is stepped over and byte 4 comes from characters 9 and
    // 10.
    if (hyphenated && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = HexDigitValue(text[pos]);
    int lo = HexDigitValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return Error::New("invalid UUID format");
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// I, L, O and U are not in the alphabet and give -1; they are not read as the digits they
// resemble.
int CrockfordDigit(char c) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

Result<UID> ParseUUID(std::string_view text) {
  switch (text.size()) {
    case 36: return ReadHex(text, true);
    case 38: return ReadHex(text.substr(1, 36), true);
    case 45:
      if (!EqualFoldASCII(text.substr(0, 9), "urn:uuid:")) {
        return Error::New(fmt::format("invalid urn prefix: {}", Quote(text.substr(0, 9))));
      }
      return ReadHex(text.substr(9), true);
    case 32: return ReadHex(text, false);
  }
  return Error::New(fmt::format("invalid UUID length: {}", text.size()));
}

Result<UID> ParseULID(std::string_view text) {
  if (text.size() != 26) return Error::New(fmt::format("invalid ULID length: {}", text.size()));
  if (text[0] > '7') return Error::New("invalid ULID: value above 128 bits");
  // 26 digits of 5 bits hold 130 bits; the first digit's top two bits are 0.
  UID out{};
  unsigned acc = 0;
  int bits = -2;  // the two leading zero bits are dropped
  size_t next = 0;
  for (char c : text) {
    int d = CrockfordDigit(c);
    if (d < 0) return Error::New(fmt::format("invalid ULID character {}", Quote(std::string(1, c))));
    // At most 7 bits wait between digits, so 16 bits of acc are enough. In "01AR...", 0 and 1
    // bring bits to 8 and give byte 0x01; A (10) and R (24) then make acc 1368 with 10 bits
    // waiting, and 1368 >> 2 cut to a byte is 0x56.
    acc = (acc << 5 | static_cast<unsigned>(d)) & 0xffff;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // 26 * 5 - 2 is 128, so next ends at 16 and no bits are left over.
      out[next++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return out;
}

Result<UID> ParseInstanceID(std::string_view text) {
  // The accepted lengths (32, 36, 38 and 45 against 26) do not overlap, so the order decides only
  // which error comes first.
  Result<UID> uuid = ParseUUID(text);
  if (uuid.ok()) return uuid;
  Result<UID> ulid = ParseULID(text);
  if (ulid.ok()) return ulid;
  return Join({uuid.error(), ulid.error()}, "\n");
}

Result<UID> NewUUIDv7() {
  UID out{};
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop goes on
  // from what it has.
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(fmt::format("reading random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(n);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t t = static_cast<uint64_t>(ms);
  // The low 48 bits of the time replace the first six random bytes, highest byte first, so
  // comparing UIDs byte by byte orders them by millisecond. Within one millisecond the order is
  // random.
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(t >> (40 - 8 * i));
  out[6] = static_cast<uint8_t>((out[6] & 0x0f) | 0x70);
  out[8] = static_cast<uint8_t>((out[8] & 0x3f) | 0x80);
  return out;
}

std::string UUIDString(const UID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0xf]);
  }
  return out;
}

Result<UID> UIDFromBytes(std::string_view bytes) {
  if (bytes.size() != 16) return Error::New(fmt::format("invalid UUID (got {} bytes)", bytes.size()));
  UID out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

}  // namespace quarnel::opamp
