#include "tsl/tslfuncs/hash.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

std::vector<FactoryPtr<K>> HashFactories() {
  return {NewFNVFactory<K>(),    NewMD5Factory<K>(),         NewSHA1Factory<K>(),           NewSHA256Factory<K>(),
          NewSHA512Factory<K>(), NewMurmur3HashFactory<K>(), NewMurmur3Hash128Factory<K>(), NewXXH3Factory<K>(),
          NewXXH128Factory<K>()};
}

// Expected digests from Python's hashlib and python3-xxhash 3.2, the
// published MurmurHash3 vectors, and FNV-1a computed by hand in Python.
TEST(HashConverters, DigestsOfStatements) {
  Parser<K> p = testing::MakeParser(HashFactories());
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string sha512_empty =
      "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a8"
      "1a538327af927da3e";
  const std::vector<Case> cases = {
      // The empty string is hashed as zero bytes by every converter.
      {R"(MD5(""))", R"("d41d8cd98f00b204e9800998ecf8427e")"},
      {R"(SHA1(""))", R"("da39a3ee5e6b4b0d3255bfef95601890afd80709")"},
      {R"(SHA256(attributes["e"]))", R"("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")"},
      {R"(SHA512(""))", "\"" + sha512_empty + "\""},
      {R"(XXH3(""))", R"("2d06800538d394c2")"},
      {R"(XXH128(""))", R"("99aa06d3014798d86001c324468d497f")"},
      {R"(Murmur3Hash(""))", R"("00000000")"},
      {R"(Murmur3Hash128(""))", R"("00000000000000000000000000000000")"},
      {R"(FNV(""))", "-3750763034362895579"},
      // A string read from the record.
      {R"(MD5(attributes["s"]))", R"("5eb63bbbe01eeed093cb22bb8f5acdc3")"},
      {R"(SHA1(attributes["s"]))", R"("2aae6c35c94fcfb415dbe95f408b9ce91ee846ed")"},
      {R"(SHA256(attributes["s"]))", R"("b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9")"},
      {R"(XXH3(attributes["s"]))", R"("d447b1ea40e6988b")"},
      {R"(XXH128(attributes["s"]))", R"("df8d09e93f874900a99b8775cc15b6c7")"},
      {R"(FNV(attributes["s"]))", "8618312879776256743"},
      // UTF-8 bytes as stored.
      {R"(SHA256("héllo €"))", R"("9cb52b6d1cfc1eae34c63c2b0ff0d49ed8ef2c82482b3c455747594c83754098")"},
      {R"(XXH128("héllo €"))", R"("e6200f3f327928fc7eb66237a94fcecf")"},
      // FNV: an Int; a digest with the top bit set is negative.
      {R"(FNV("héllo €"))", "-3862435607606201376"},
      // Murmur3Hash: 0x3c2569b2 spelt least significant byte first;
      // 0x2e4ff723 likewise.
      {R"(Murmur3Hash("a"))", R"("b269253c")"},
      {R"(Murmur3Hash("The quick brown fox jumps over the lazy dog"))", R"("23f74f2e")"},
      // Murmur3Hash128: h1 0xcbd8a7b341bd9b02 then h2 0x5b1e906a48ae1d19,
      // each little-endian.
      {R"(Murmur3Hash128("hello"))", R"("029bbd41b3a7d8cb191dae486a901e5b")"},
      // Anything but a string fails with the getter's type error.
      {R"(SHA256(attributes["missing"]))", "run: expected string but got nil"},
      {R"(MD5(attributes["i"]))", "run: expected string but got int64"},
      {R"(FNV(1))",
       "bind: 1:5: error while parsing arguments for call to \"FNV\": invalid argument at position 0: "
       "expected string but got int64"},
      {R"(XXH3(Fail()))", "run: error getting value in tsl.StandardStringGetter[testing.LogContext]: converter failed"},
      // One argument, no options.
      {R"(SHA256("a", "b"))",
       "bind: 1:1: error while parsing arguments for call to \"SHA256\": incorrect number of arguments. "
       "Expected: 1 Received: 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

// A 1 MiB body (digests from Python's hashlib and python3-xxhash).
TEST(HashConverters, LargeInput) {
  Parser<K> p = testing::MakeParser(HashFactories());
  auto fill = [](tcommon::Map m) { m.PutStr("big", std::string(1 << 20, 'a')); };
  EXPECT_EQ(testing::EvalWith(p, R"(SHA256(attributes["big"]))", fill),
            R"("9bc1b2a288b26af7257a36277ae3816a7d4f16e89c1e7e77d0a5c48bad62b360")");
  EXPECT_EQ(testing::EvalWith(p, R"(MD5(attributes["big"]))", fill), R"("7202826a7791073fe2787f0c94603278")");
  EXPECT_EQ(testing::EvalWith(p, R"(XXH128(attributes["big"]))", fill), R"("d9c8388c188701b8c9b8a70a3f30f7b1")");
}

TEST(HashConverters, RefuseAnotherArgumentRecord) {
  const std::vector<ParamSpec> other = {{"Target", "StringGetter"}, {"Seed", "int64", true}};
  for (const auto& f : HashFactories()) {
    EXPECT_EQ(testing::CreateWith(f, other), f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
    EXPECT_FALSE(f->Experimental()) << f->Name();
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
