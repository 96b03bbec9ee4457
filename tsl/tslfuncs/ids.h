// Identifier converters.
//
//   NewTraceIDFactory<K>()    TraceID(Target ByteSliceLikeGetter) -> a trace ID (16 bytes)
//   NewSpanIDFactory<K>()     SpanID(Target ByteSliceLikeGetter) -> a span ID (8 bytes)
//   NewProfileIDFactory<K>()  ProfileID(Target ByteSliceLikeGetter) -> a profile ID (16 bytes); experimental
//   NewUUIDFactory<K>()       UUID() -> a random version 4 UUID, 36 lower-case characters
//   NewUUIDv7Factory<K>()     UUIDv7() -> a version 7 UUID, increasing across the process
//
// The identifier converters take R raw bytes as they are, or 2R
// hexadecimal digits of either case; anything else fails with
// "<name>: could not decode ID: invalid length: expected R or 2R bytes, got
// L" or "<name>: could not decode ID: invalid hex: <the bad byte>". Both
// wrap ErrCouldNotDecodeID() and the specific error. A constant argument is
// converted when the statement is built, so its error refuses the statement.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::tsl::tslfuncs {

// The errors identifier decoding wraps.
const Error& ErrCouldNotDecodeID();
const Error& ErrInvalidIDLength();
const Error& ErrInvalidIDHex();

namespace idfuncs {

enum class IdKind { kTrace, kSpan, kProfile };

const std::vector<ParamSpec>& Params();
const char* Name(IdKind kind);
Result<Val> BytesToID(IdKind kind, std::span<const uint8_t> bytes);
Result<Val> NewUUID();
Result<Val> NewUUIDv7();

template <class K>
FactoryPtr<K> NewIDFactory(IdKind kind, const FactoryOptions& opts = {}) {
  using BG = std::shared_ptr<const ByteSliceLikeGetter<K>>;
  return NewFactory<K>(
      Name(kind), Params(),
      [kind](const FunctionContext&, Arguments* a) -> Result<ExprFunc<K>> {
        if (Error e = CheckArguments(a, Params(), Name(kind))) return e;
        BG target = a->Get<BG>(0);
        auto [value, present, literal] = TryGetLiteralValue<K, ByteSeq>(*target);
        if (literal) {
          Result<Val> id = BytesToID(kind, present ? value.View() : std::span<const uint8_t>());
          if (!id.ok()) return id.error();
          return ExprFunc<K>([id = *id](const Context&, K*) -> Result<Val> { return id; });
        }
        return ExprFunc<K>([kind, target](const Context& ctx, K* t) -> Result<Val> {
          Result<std::optional<ByteSeq>> b = target->Get(ctx, t);
          if (!b.ok()) return b.error();
          return BytesToID(kind, *b ? (*b)->View() : std::span<const uint8_t>());
        });
      },
      opts);
}

template <class K>
FactoryPtr<K> NewGeneratorFactory(std::string name, Result<Val> (*generate)()) {
  return NewFactory<K>(std::move(name), std::nullopt, [generate](const FunctionContext&, Arguments*) {
    return Result<ExprFunc<K>>(ExprFunc<K>([generate](const Context&, K*) { return generate(); }));
  });
}

}  // namespace idfuncs

template <class K>
FactoryPtr<K> NewTraceIDFactory() {
  return idfuncs::NewIDFactory<K>(idfuncs::IdKind::kTrace);
}
template <class K>
FactoryPtr<K> NewSpanIDFactory() {
  return idfuncs::NewIDFactory<K>(idfuncs::IdKind::kSpan);
}
template <class K>
FactoryPtr<K> NewProfileIDFactory() {
  return idfuncs::NewIDFactory<K>(idfuncs::IdKind::kProfile, {.experimental = true});
}
template <class K>
FactoryPtr<K> NewUUIDFactory() {
  return idfuncs::NewGeneratorFactory<K>("UUID", idfuncs::NewUUID);
}
template <class K>
FactoryPtr<K> NewUUIDv7Factory() {
  return idfuncs::NewGeneratorFactory<K>("UUIDv7", idfuncs::NewUUIDv7);
}

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr FunctionDoc kIdsDocs[] = {
    {"TraceID", "A trace identifier from 16 bytes or 32 hexadecimal digits (shown in hexadecimal).",
     R"(TraceID("0102030405060708090A0B0C0D0E0F10"))", "0102030405060708090a0b0c0d0e0f10"},
    {"SpanID", "A span identifier from 8 bytes or 16 hexadecimal digits (shown in hexadecimal).",
     R"(SpanID("0102030405060708"))", "0102030405060708"},
    {"ProfileID", "A profile identifier from 16 bytes or 32 hexadecimal digits (shown in hexadecimal).",
     R"(ProfileID("0102030405060708090a0b0c0d0e0f10"))", "0102030405060708090a0b0c0d0e0f10"},
    {"UUID", "A new random (version 4) UUID, 36 lower-case characters; here its version digit.",
     "Substring(UUID(), 14, 1)", R"("4")"},
    {"UUIDv7", "A new time-ordered (version 7) UUID, increasing within the process; here its version digit.",
     "Substring(UUIDv7(), 14, 1)", R"("7")"},
};

}  // namespace quarnel::tsl::tslfuncs
