// The digests that statements and processors compute over text, each
// rendered as lower-case hexadecimal text (two digits per byte, no prefix).
//
// MD5 and the SHA family come from libcrypto, loaded on first use
// (internal/tlslib): a caller that will hash calls LoadDigests() when it is
// built, so a missing libcrypto refuses it; once that returned no error the
// cryptographic digests cannot fail. XXH3 and Murmur3 need no library.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/hex.h"

namespace quarnel {
class Error;
}

namespace quarnel::hash {

enum class CryptoDigest { kMd5, kSha1, kSha256, kSha512 };

// Empty when libcrypto is loaded; else why not (tlslib::LoadCrypto's error).
Error LoadDigests();

// The digest bytes in the algorithm's own order; empty when libcrypto could
// not be loaded (LoadDigests reports why).
std::string CryptoDigestBytes(CryptoDigest d, std::string_view data);
// HMAC-SHA256 (RFC 2104) of data under key, raw bytes; empty as
// CryptoDigestBytes is.
std::string HmacSha256(std::string_view key, std::string_view data);
std::string CryptoDigestHex(CryptoDigest d, std::string_view data);

// XXH3 64 bits, seed 0, default secret: the number, most significant byte
// first.
std::string Xxh3Hex(std::string_view data);
// XXH3 128 bits in canonical form: the high half, then the low half, each
// most significant byte first.
std::string Xxh128Hex(std::string_view data);
// MurmurHash3 x86 32-bit, seed 0: the 4 bytes least significant first.
std::string Murmur3Hex(std::string_view data);
// MurmurHash3 x64 128-bit, seed 0: h1 then h2, each least significant byte
// first.
std::string Murmur3Hex128(std::string_view data);

// Lower-case hexadecimal text of bytes.
using quarnel::LowerHex;

}  // namespace quarnel::hash
