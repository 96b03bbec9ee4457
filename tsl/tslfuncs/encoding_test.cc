#include "tsl/tslfuncs/encoding.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testing::Eval;
using testing::K;

// Encoded texts from coreutils' basenc (--base64, --base64url; the raw
// variants are those without "=").
TEST(EncodingConverters, HexAndBase64Encode) {
  Parser<K> p = testing::MakeParser({NewHexFactory<K>(), NewBase64EncodeFactory<K>(), NewDecodeFactory<K>()});
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"(Hex(attributes["s"]))", R"("68656c6c6f20776f726c64")"},
      {R"(Hex(attributes["b"]))", R"("01ff")"},
      {R"(Hex("é"))", R"("c3a9")"},
      {R"(Hex(attributes["missing"]))", R"("")"},
      {R"(Hex(attributes["i"]))", R"("0000000000000007")"},
      {R"(Base64Encode("hello world"))", R"("aGVsbG8gd29ybGQ=")"},
      {R"(Base64Encode(attributes["s"], "base64"))", R"("aGVsbG8gd29ybGQ=")"},
      {R"(Base64Encode("hi", "base64"))", R"("aGk=")"},
      {R"(Base64Encode("hi", "base64-url"))", R"("aGk=")"},
      {R"(Base64Encode("hi", "base64-raw"))", R"("aGk")"},
      {R"(Base64Encode("hi", "base64-raw-url"))", R"("aGk")"},
      {R"(Base64Encode(Decode("+/+/", "base64"), "base64-url"))", R"("-_-_")"},
      {R"(Base64Encode(Decode("-_-_", "base64-url"), "base64"))", R"("+/+/")"},
      {R"(Base64Encode("", "base64"))", R"("")"},
      {R"(Base64Encode("", "base64-raw-url"))", R"("")"},
      // The variant is checked on every call, also when it is constant.
      {R"(Base64Encode("hi", "Base64"))", "run: unsupported base64 variant: Base64"},
      {R"(Base64Encode("hi", attributes["missing"]))",
       "run: failed to get base64 variant: expected string but got nil"},
      {R"(Base64Encode(attributes["i"]))", "run: expected string but got int64"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

TEST(EncodingConverters, Decode) {
  Parser<K> p = testing::MakeParser({NewHexFactory<K>(), NewBase64EncodeFactory<K>(), NewDecodeFactory<K>()});
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string bad = "run: could not decode: illegal base64 data at input byte ";
  const std::vector<Case> cases = {
      {R"(Decode("aGVsbG8gd29ybGQ=", "base64"))", R"("hello world")"},
      {R"(Decode("aGVsbG8g\nd29y\r\nbGQ=\n", "base64"))", R"("hello world")"},
      {R"(Decode("aGk=", "base64-url"))", R"("hi")"},
      {R"(Decode("aGk", "base64-raw"))", R"("hi")"},
      {R"(Decode("aGk", "base64-raw-url"))", R"("hi")"},
      {R"(Decode("", "base64"))", R"("")"},
      // Missing padding, padding in a raw variant, the other alphabet, a
      // lone symbol, bytes after the padding.
      {R"(Decode("aGk", "base64"))", bad + "0"},
      {R"(Decode("aGk=", "base64-raw"))", bad + "3"},
      {R"(Decode("-_-_", "base64"))", bad + "0"},
      {R"(Decode("+/+/", "base64-url"))", bad + "0"},
      {R"(Decode("aGk=a", "base64"))", bad + "4"},
      {R"(Decode("aGVsb", "base64-raw"))", bad + "4"},
      {R"(Decode("aG==x", "base64"))", bad + "4"},
      {R"(Decode("a===", "base64"))", bad + "1"},
      // The result is a string even when the content is binary.
      {R"(Decode("//8=", "base64"))", "\"\xff\xff\""},
      {R"(Hex(Decode("//8=", "base64")))", R"("ffff")"},
      // Character sets, named in any letter case.
      {R"(Decode("café", "latin1"))", R"("cafÃ©")"},
      {R"(Decode("café", "ISO-8859-1"))", R"("cafÃ©")"},
      {R"(Decode(attributes["s"], "UTF-8"))", R"("hello world")"},
      {R"(Decode(attributes["b"], "latin1"))", "\"\x01ÿ\""},
      // A base64 name in upper case is no variant: it is looked up as a
      // character set, which refuses it when the statement is built.
      {R"(Decode("aGk=", "BASE64"))", "bind: 1:1: couldn't create function: unsupported encoding 'BASE64'"},
      {R"(Decode("x", "no-such-set"))", "bind: 1:1: couldn't create function: unsupported encoding 'no-such-set'"},
      // A computed name is looked up on every call.
      {R"(Decode("aGk=", Concat("base", "64")))", R"("hi")"},
      {R"(Decode("aGk=", Concat("nope", "")))", "run: unsupported encoding 'nope'"},
      {R"(Decode("aGk=", attributes["missing"]))", "run: expected string but got nil"},
      // Only texts, bytes and attribute values can be decoded.
      {R"(Decode(attributes["i"], "base64"))", "run: unsupported type provided to Decode function: int64"},
      {R"(Decode(attributes["missing"], "base64"))", "run: unsupported type provided to Decode function: <nil>"},
      {R"(Decode(attributes["m"], "base64"))", "run: unsupported type provided to Decode function: tcommon.Map"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

TEST(EncodingConverters, DecodesAttributeValuesByTheirTextForm) {
  Result<encodingfuncs::Decoder> d = encodingfuncs::Decoder::ByName("base64");
  ASSERT_TRUE(d.ok());
  auto number = tcommon::NewValueInt(1234);  // "1234" is four base64 symbols
  Result<Val> r = encodingfuncs::DecodeValue(*d, Val::OfValue(*number));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->AsStr(), std::string("\xd7\x6d\xf8", 3));
  auto text = tcommon::NewValueStr("aGk=");
  r = encodingfuncs::DecodeValue(*d, Val::OfValue(*text));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Kind(), ValKind::Str);
  EXPECT_EQ(r->AsStr(), "hi");
}

TEST(EncodingConverters, RefuseAnotherArgumentRecord) {
  const std::vector<ParamSpec> other = {{"Value", "Getter"}};
  for (const auto& f : {NewHexFactory<K>(), NewBase64EncodeFactory<K>(), NewDecodeFactory<K>()}) {
    EXPECT_EQ(testing::CreateWith(f, other), f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
