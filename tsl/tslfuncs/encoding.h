// Encoding converters.
//
//   NewHexFactory<K>()           Hex(Target ByteSliceLikeGetter) -> lower-case hexadecimal text
//   NewBase64EncodeFactory<K>()  Base64Encode(Target StringGetter, Variant optional StringGetter = "base64")
//   NewDecodeFactory<K>()        Decode(Target Getter, Encoding StringGetter) -> string
//
// Base64 variants, by exact name: "base64" (standard, padded),
// "base64-raw" (standard, unpadded), "base64-url" (URL-safe, padded),
// "base64-raw-url" (URL-safe, unpadded). Decode takes one of them or a
// character encoding that textutils::LookupEncoding knows (any letter case);
// a constant name is looked up when the statement is built.
//
// Errors: "failed to get base64 variant: %w", "unsupported base64 variant:
// %s" (every call, also for a constant), "unsupported type provided to
// Decode function: %T", "could not decode: %w" around the decoder's error
// ("illegal base64 data at input byte N" for base64), and the lookup's own
// errors ("unsupported encoding '%s'" ...) unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/coreinternal/textutils/encoding.h"
#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

namespace encodingfuncs {

enum class Base64Variant { kStd, kRawStd, kUrl, kRawUrl };
std::optional<Base64Variant> Base64VariantByName(std::string_view name);
std::string Base64Encode(Base64Variant v, std::string_view data);
// Line breaks (CR, LF) are skipped; any other byte outside the alphabet,
// missing padding in a padded variant, padding in a raw one or a truncated
// final group fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(Base64Variant v, std::string_view text);

// A base64 variant or a character encoding; immutable, shared by calls.
class Decoder {
 public:
  static Result<Decoder> ByName(std::string_view name);
  // The content as a string (also when it is binary), or "could not
  // decode: %w".
  Result<Val> Decode(std::string_view in) const;

 private:
  std::optional<Base64Variant> base64_;
  std::optional<textutils::Encoding> text_;
};

// Decode of what Target produced (texts, bytes, attribute values).
Result<Val> DecodeValue(const Decoder& d, const Val& v);

const std::vector<ParamSpec>& HexParams();
const std::vector<ParamSpec>& Base64EncodeParams();
const std::vector<ParamSpec>& DecodeParams();
Val HexOf(std::span<const uint8_t> bytes);
Result<Val> EncodeWithVariant(std::string_view data, const Result<Text>* variant);

}  // namespace encodingfuncs

template <class K>
FactoryPtr<K> NewHexFactory() {
  namespace ef = encodingfuncs;
  using BG = std::shared_ptr<const ByteSliceLikeGetter<K>>;
  return NewFactory<K>("Hex", ef::HexParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, ef::HexParams(), "Hex")) return e;
    return ExprFunc<K>([target = a->Get<BG>(0)](const Context& ctx, K* t) -> Result<Val> {
      Result<std::optional<ByteSeq>> b = target->Get(ctx, t);
      if (!b.ok()) return b.error();
      return ef::HexOf(*b ? (*b)->View() : std::span<const uint8_t>());
    });
  });
}

template <class K>
FactoryPtr<K> NewBase64EncodeFactory() {
  namespace ef = encodingfuncs;
  using SG = std::shared_ptr<const StringGetter<K>>;
  return NewFactory<K>("Base64Encode", ef::Base64EncodeParams(),
                       [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
                         if (Error e = CheckArguments(a, ef::Base64EncodeParams(), "Base64Encode")) return e;
                         SG target = a->Get<SG>(0);
                         std::optional<SG> variant = a->GetOptional<SG>(1);
                         return ExprFunc<K>([target, variant](const Context& ctx, K* t) -> Result<Val> {
                           Result<Text> s = target->Get(ctx, t);
                           if (!s.ok()) return s.error();
                           if (!variant) return ef::EncodeWithVariant(s->View(), nullptr);
                           Result<Text> v = (*variant)->Get(ctx, t);
                           return ef::EncodeWithVariant(s->View(), &v);
                         });
                       });
}

template <class K>
FactoryPtr<K> NewDecodeFactory() {
  namespace ef = encodingfuncs;
  using SG = std::shared_ptr<const StringGetter<K>>;
  return NewFactory<K>("Decode", ef::DecodeParams(), [](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
    if (Error e = CheckArguments(a, ef::DecodeParams(), "Decode")) return e;
    GetterPtr<K> target = a->Get<GetterPtr<K>>(0);
    SG encoding = a->Get<SG>(1);
    if (std::optional<Text> name = GetLiteralValue(*encoding)) {
      Result<ef::Decoder> d = ef::Decoder::ByName(name->View());
      if (!d.ok()) return d.error();
      return ExprFunc<K>([target, d = std::move(*d)](const Context& ctx, K* t) -> Result<Val> {
        Result<Val> v = target->Get(ctx, t);
        if (!v.ok()) return v.error();
        return ef::DecodeValue(d, *v);
      });
    }
    return ExprFunc<K>([target, encoding](const Context& ctx, K* t) -> Result<Val> {
      Result<Val> v = target->Get(ctx, t);
      if (!v.ok()) return v.error();
      Result<Text> name = encoding->Get(ctx, t);
      if (!name.ok()) return name.error();
      Result<ef::Decoder> d = ef::Decoder::ByName(name->View());
      if (!d.ok()) return d.error();
      return ef::DecodeValue(*d, *v);
    });
  });
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kEncodingDocs[] = {
    {"Hex", "Bytes (or a text's bytes) as lower-case hexadecimal.", R"(Hex("hi"))", R"("6869")"},
    {"Base64Encode", "A text in base64: base64 (the default), base64-raw, base64-url or base64-raw-url.",
     R"(Base64Encode("hello"))", R"("aGVsbG8=")"},
    {"Decode", "Decodes a text or bytes from base64 (one of the four variants) or from a character encoding.",
     R"(Decode("aGVsbG8=", "base64"))", R"("hello")"},
};

}  // namespace quarnel::tsl::tslfuncs
