/*
 * Computes digests of a text for the hash functions, each as a Val: lower-case hexadecimal, or an
 * integer for Fnv. ComputeOf maps a Digest to its function, and Prepare has to succeed first for
 * the four that go through libcrypto. Those share Crypto, while the others lay out their hash
 * words in a fixed byte order before HexVal renders them.
 */
#include "tsl/tslfuncs/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <array>
#include <cstdint>
#include <memory>

#include "internal/hash/fnv.h"
#include "internal/hash/murmur3.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::tsl::tslfuncs::hashfuncs {
namespace {

// Digest bytes rendered in place: a result too long to be held inline in
// the value takes one allocation, its own buffer with the count beside it.
constexpr size_t kMaxBytes = EVP_MAX_MD_SIZE;
using HexBuffer = std::array<char, 2 * kMaxBytes>;

// n must not exceed kMaxBytes, the size both buffers are made for; a 64-byte SHA-512 digest gives
// 128 characters.
Val HexVal(const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  HexBuffer local;
  std::shared_ptr<HexBuffer> owned;
  char* out = local.data();
  // Eight bytes give 16 characters and use the stack buffer; sixteen give 32 and go to the shared
  // one.
  if (2 * n >= 24) {
    owned = std::make_shared<HexBuffer>();
    out = owned->data();
  }
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  const std::string_view text(out, 2 * n);
  if (!owned) return Val::Str(text);
  // The view points into the heap buffer, so the value must hold its owner. Moving the pointer
  // leaves the buffer where it is, and text stays valid.
  return Val::View(text).KeepAlive(std::move(owned));
}

// Most significant byte first, so the hexadecimal text reads like the number: 0x0102 ends in
// "0102".
void PutBigEndian(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Least significant byte first: 0x01020304 over 4 bytes is rendered as "04030201".
void PutLittleEndian(uint8_t* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A null md or a failed digest leaves size at 0, and the result is then an empty text.
Val Crypto(const EVP_MD* md, std::string_view data) {
  uint8_t out[kMaxBytes];
  unsigned int size = 0;
  // Prepare loaded libcrypto when the statement was built; the digest of
  // bytes in memory does not fail after that.
  if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) size = 0;
  return HexVal(out, size);
}

// The 64 bits are kept and reinterpreted as signed, so hashes from 2^63 up come out negative: all
// bits set gives -1.
Val Fnv(std::string_view data) { return Val::Int(static_cast<int64_t>(hash::Fnv1a64(data))); }
Val Md5(std::string_view data) { return Crypto(EVP_md5(), data); }
Val Sha1(std::string_view data) { return Crypto(EVP_sha1(), data); }
Val Sha256(std::string_view data) { return Crypto(EVP_sha256(), data); }
Val Sha512(std::string_view data) { return Crypto(EVP_sha512(), data); }

Val Murmur3(std::string_view data) {
  uint8_t out[4];
  PutLittleEndian(out, hash::Murmur3Hash32(data), 4);
  return HexVal(out, sizeof(out));
}

// h1 comes before h2, each with its own bytes reversed; swapping either order would change the
// text.
Val Murmur3x128(std::string_view data) {
  const hash::Hash128 h = hash::Murmur3Hash128(data);
  uint8_t out[16];
  PutLittleEndian(out, h.h1, 8);
  PutLittleEndian(out + 8, h.h2, 8);
  return HexVal(out, sizeof(out));
}

Val Xxh3(std::string_view data) {
  uint8_t out[8];
  PutBigEndian(out, XXH3_64bits(data.data(), data.size()));
  return HexVal(out, sizeof(out));
}

// The high half goes first, so the 32 digits read as one 128-bit number.
Val Xxh128(std::string_view data) {
  const XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  uint8_t out[16];
  PutBigEndian(out, h.high64);
  PutBigEndian(out + 8, h.low64);
  return HexVal(out, sizeof(out));
}

}  // namespace

const std::vector<ParamSpec>& Params() {
  static const std::vector<ParamSpec> kParams = {{"Target", "StringGetter"}};
  return kParams;
}

// Loads libcrypto only for the digests that need it; the others return an empty Error, meaning
// success. A digest newly routed through Crypto belongs in this list too.
Error Prepare(Digest d) {
  switch (d) {
    case Digest::kMd5:
    case Digest::kSha1:
    case Digest::kSha256:
    case Digest::kSha512: return tlslib::LoadCrypto();
    default: return {};
  }
}

Compute ComputeOf(Digest d) {
  switch (d) {
    case Digest::kFnv: return Fnv;
    case Digest::kMd5: return Md5;
    case Digest::kSha1: return Sha1;
    case Digest::kSha256: return Sha256;
    case Digest::kSha512: return Sha512;
    case Digest::kMurmur3: return Murmur3;
    case Digest::kMurmur3x128: return Murmur3x128;
    case Digest::kXxh3: return Xxh3;
    case Digest::kXxh128: return Xxh128;
  }
  // Reached only by a value outside the enumerators, since each listed case returns.
  return Fnv;
}

}  // namespace quarnel::tsl::tslfuncs::hashfuncs
