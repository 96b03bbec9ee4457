/*
 * Converts UUIDs between text and 16 bytes and derives version 5 ones from a namespace and a name.
 * V5 hashes the namespace bytes followed by the name, stamps the version and variant bits into the
 * digest and hands it to Format. The digest library must load first, or V5 returns that error.
 */
#include "internal/common/uuid/uuid.h"

#include "internal/hash/digest.h"

namespace quarnel::uuid {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Bytes> Parse(std::string_view text) {
  Bytes b{};
  if (text.size() != 36) return Errorf("invalid UUID {}", Quote(text));
  size_t j = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return Errorf("invalid UUID {}", Quote(text));
      ++i;
      continue;
    }
    const int hi = HexValue(text[i]);
    // Reading i + 1 stays in range because the length is 36 and each group between dashes has an
    // even number of digits.
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("invalid UUID {}", Quote(text));
    b[j++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return b;
}

std::string Format(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

Result<std::string> V5(const Bytes& ns, std::string_view name) {
  if (Error err = hash::LoadDigests()) return err;
  std::string data(reinterpret_cast<const char*>(ns.data()), ns.size());
  data.append(name);
  const std::string sum = hash::CryptoDigestBytes(hash::CryptoDigest::kSha1, data);
  Bytes b{};
  // SHA-1 yields 20 bytes; the last four are dropped.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(sum[i]);
  // Only the high four bits change: 0x3a becomes 0x5a.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x50);  // version 5
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Format(b);
}

}  // namespace quarnel::uuid
