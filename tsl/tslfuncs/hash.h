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

}  // namespace quarnel::tsl::tslfuncs
