// Hash converters: a string's digest.
//
//   NewFNVFactory<K>()            FNV(Target) -> Int (FNV-1a 64 bits, same bits signed)
//   NewMD5Factory<K>()            MD5(Target) -> 32 hexadecimal digits
//   NewSHA1Factory<K>()           SHA1(Target) -> 40
//   NewSHA256Factory<K>()         SHA256(Target) -> 64
//   NewSHA512Factory<K>()         SHA512(Target) -> 128
//   NewMurmur3HashFactory<K>()    Murmur3Hash(Target) -> 8 (x86 32-bit, bytes least significant first)
//   NewMurmur3Hash128Factory<K>() Murmur3Hash128(Target) -> 32 (x64 128-bit: h1 then h2, each little-endian)
//   NewXXH3Factory<K>()           XXH3(Target) -> 16 (most significant byte first)
//   NewXXH128Factory<K>()         XXH128(Target) -> 32 (high half, then low half, big-endian)
//
// Target is a StringGetter; its error is the only error of a call. Hex digits
// are lower case. The libcrypto digests (MD5, SHA*) load libcrypto when the
// statement is built, so a missing library refuses the statement.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace hashfuncs {

enum class Digest { kFnv, kMd5, kSha1, kSha256, kSha512, kMurmur3, kMurmur3x128, kXxh3, kXxh128 };

// Target, a StringGetter.
const std::vector<ParamSpec>& Params();
// What a statement needs before it may hash with d (libcrypto for MD5 and
// the SHA family); empty when it is there.
Error Prepare(Digest d);
using Compute = Val (*)(std::string_view data);
Compute ComputeOf(Digest d);

template <class K>
FactoryPtr<K> NewHashFactory(std::string name, Digest d) {
  return NewFactory<K>(name, Params(), [name, d](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, Params(), name)) return e;
    if (Error e = Prepare(d)) return e;
    auto target = a->Get<std::shared_ptr<const StringGetter<K>>>(0);
    return ExprFunc<K>([target, fn = ComputeOf(d)](const Context& ctx, K* t) -> Result<Val> {
      Result<Text> s = target->Get(ctx, t);
      if (!s.ok()) return s.error();
      return fn(s->View());
    });
  });
}

}  // namespace hashfuncs

template <class K>
FactoryPtr<K> NewFNVFactory() {
  return hashfuncs::NewHashFactory<K>("FNV", hashfuncs::Digest::kFnv);
}
template <class K>
FactoryPtr<K> NewMD5Factory() {
  return hashfuncs::NewHashFactory<K>("MD5", hashfuncs::Digest::kMd5);
}
template <class K>
FactoryPtr<K> NewSHA1Factory() {
  return hashfuncs::NewHashFactory<K>("SHA1", hashfuncs::Digest::kSha1);
}
template <class K>
FactoryPtr<K> NewSHA256Factory() {
  return hashfuncs::NewHashFactory<K>("SHA256", hashfuncs::Digest::kSha256);
}
template <class K>
FactoryPtr<K> NewSHA512Factory() {
  return hashfuncs::NewHashFactory<K>("SHA512", hashfuncs::Digest::kSha512);
}
template <class K>
FactoryPtr<K> NewMurmur3HashFactory() {
  return hashfuncs::NewHashFactory<K>("Murmur3Hash", hashfuncs::Digest::kMurmur3);
}
template <class K>
FactoryPtr<K> NewMurmur3Hash128Factory() {
  return hashfuncs::NewHashFactory<K>("Murmur3Hash128", hashfuncs::Digest::kMurmur3x128);
}
template <class K>
FactoryPtr<K> NewXXH3Factory() {
  return hashfuncs::NewHashFactory<K>("XXH3", hashfuncs::Digest::kXxh3);
}
template <class K>
FactoryPtr<K> NewXXH128Factory() {
  return hashfuncs::NewHashFactory<K>("XXH128", hashfuncs::Digest::kXxh128);
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kHashDocs[] = {
    {"FNV", "The FNV-1a 64-bit hash of a text, as an integer.", R"(FNV("hello"))", "-6615550055289275125"},
    {"MD5", "The MD5 digest of a text, in hexadecimal.", R"(MD5("hello"))", R"("5d41402abc4b2a76b9719d911017c592")"},
    {"SHA1", "The SHA-1 digest of a text, in hexadecimal.", R"(SHA1("hello"))",
     R"("aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d")"},
    {"SHA256", "The SHA-256 digest of a text, in hexadecimal.", R"(SHA256("hello"))",
     R"("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824")"},
    {"SHA512", "The SHA-512 digest of a text, in hexadecimal.", R"(SHA512("hello"))",
     R"("9b71d224bd62f3785d96d46ad3ea3d73319bfbc2890caadae2dff72519673ca72323c3d99ba5c11d7c7acc6e14b8c5da0c4663475c2e5c3adef46f73bcdec043")"},
    {"Murmur3Hash", "The 32-bit MurmurHash3 of a text, in hexadecimal.", R"(Murmur3Hash("hello"))", R"("47fa8b24")"},
    {"Murmur3Hash128", "The 128-bit (x64) MurmurHash3 of a text, in hexadecimal.", R"(Murmur3Hash128("hello"))",
     R"("029bbd41b3a7d8cb191dae486a901e5b")"},
    {"XXH3", "The 64-bit XXH3 hash of a text, in hexadecimal.", R"(XXH3("hello"))", R"("9555e8555c62dcfd")"},
    {"XXH128", "The 128-bit XXH3 hash of a text, in hexadecimal.", R"(XXH128("hello"))",
     R"("b5e9c1ad071b3e7fc779cfaa5e523818")"},
};

}  // namespace quarnel::tsl::tslfuncs
