/*
 * Computes digests as raw bytes or as lower-case hexadecimal text. The cryptographic path loads
 * libcrypto, picks the algorithm and runs a one-shot EVP call; the HMAC and the hexadecimal form
 * build on it, and an empty string carries a failure up through both. The XXH3 and Murmur3
 * functions first lay their numbers out in a fixed byte order, so the text is the same whatever
 * the host's endianness.
 */
#include "internal/hash/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdint>

#include "internal/base/error.h"
#include "internal/hash/murmur3.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::hash {
namespace {

const EVP_MD* Algorithm(CryptoDigest d) {
  switch (d) {
    case CryptoDigest::kMd5: return EVP_md5();
    case CryptoDigest::kSha1: return EVP_sha1();
    case CryptoDigest::kSha256: return EVP_sha256();
    case CryptoDigest::kSha512: return EVP_sha512();
  }
  // Reached for a value outside the enumerators; CryptoDigestBytes turns the null into an empty
  // result.
  return nullptr;
}

void AppendBigEndian(std::string& out, uint64_t v) {
  // The cast keeps the low 8 bits after the shift: 0x0102 appends six zero bytes, then 01 and 02.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

void AppendLittleEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

Error LoadDigests() { return tlslib::LoadCrypto(); }

std::string CryptoDigestBytes(CryptoDigest d, std::string_view data) {
  if (LoadDigests()) return {};
  const EVP_MD* md = Algorithm(d);
  if (md == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, md, nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(out), size);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  // A key over 64 bytes is replaced by its 32-byte digest, while one of exactly 64 is used as it
  // is; the resize then pads with zeros to a full block.
  std::string k = key.size() > kBlock ? CryptoDigestBytes(CryptoDigest::kSha256, key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(data);
  const std::string inner_digest = CryptoDigestBytes(CryptoDigest::kSha256, inner);
  // Going on without an inner digest would hash the outer pad alone, which is no MAC of the data.
  if (inner_digest.empty()) return {};
  outer += inner_digest;
  return CryptoDigestBytes(CryptoDigest::kSha256, outer);
}

std::string CryptoDigestHex(CryptoDigest d, std::string_view data) { return LowerHex(CryptoDigestBytes(d, data)); }

std::string Xxh3Hex(std::string_view data) {
  std::string bytes;
  AppendBigEndian(bytes, XXH3_64bits(data.data(), data.size()));
  return LowerHex(bytes);
}

std::string Xxh128Hex(std::string_view data) {
  XXH128_hash_t h = XXH3_128bits(data.data(), data.size());
  std::string bytes;
  AppendBigEndian(bytes, h.high64);
  AppendBigEndian(bytes, h.low64);
  return LowerHex(bytes);
}

std::string Murmur3Hex(std::string_view data) {
  std::string bytes;
  AppendLittleEndian(bytes, Murmur3Hash32(data), 4);
  return LowerHex(bytes);
}

std::string Murmur3Hex128(std::string_view data) {
  Hash128 h = Murmur3Hash128(data);
  std::string bytes;
  AppendLittleEndian(bytes, h.h1, 8);
  AppendLittleEndian(bytes, h.h2, 8);
  return LowerHex(bytes);
}

}  // namespace quarnel::hash
