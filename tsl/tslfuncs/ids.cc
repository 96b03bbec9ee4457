/*
 * Turns raw bytes or hexadecimal text into trace, span and profile identifiers, and makes UUID
 * strings. BytesToID goes by length alone: the kind's own length passes straight to Make, twice
 * that length passes through DecodeHex first, and other lengths fail. The two specific errors wrap
 * the general one, so a caller can test for either.
 */
#include "tsl/tslfuncs/ids.h"

#include <array>
#include <cstring>

#include "internal/base/hex.h"
#include "tsl/contexts/xprofile/internal/ctxprofile/ctxprofile.h"
#include "tsl/tslfuncs/internal/uuid/uuid.h"

namespace quarnel::tsl::tslfuncs {

const Error& ErrCouldNotDecodeID() {
  // Built on the first call, so it is ready even for code that runs before main.
  static const Error kErr = Error::Sentinel("could not decode ID");
  return kErr;
}

namespace {
Error Specific(const char* text) {
  Error part = Error::New(text);
  return Error::Wrapping(ErrCouldNotDecodeID().Message() + ": " + part.Message(), {ErrCouldNotDecodeID(), part});
}
}  // namespace

const Error& ErrInvalidIDLength() {
  static const Error kErr = Specific("invalid length");
  return kErr;
}

const Error& ErrInvalidIDHex() {
  static const Error kErr = Specific("invalid hex");
  return kErr;
}

namespace idfuncs {
namespace {

size_t RawLength(IdKind kind) { return kind == IdKind::kSpan ? 8 : 16; }

// The hexadecimal digits of text into out (text.size() / 2 bytes); the
// first byte that is no digit fails, named as a character.
Error DecodeHex(std::span<const uint8_t> text, uint8_t* out) {
  // The whole text is checked before out is written, so a failure leaves out untouched and the
  // second loop can join digits unchecked.
  for (size_t i = 0; i < text.size(); ++i) {
    if (HexDigitValue(static_cast<char>(text[i])) < 0) {
      const unsigned c = text[i];
      // Printable ASCII is also shown as itself: z gives U+007A 'z', while the byte 0xC3 gives
      // just U+00C3.
      if (c >= 0x20 && c < 0x7f) return Errorf("invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
      return Errorf("invalid byte: U+{:04X}", c);
    }
  }
  // The first digit of a pair is the high half: "a1" gives 0xa << 4 | 1 = 0xa1.
  for (size_t i = 0; i < text.size() / 2; ++i) {
    out[i] = static_cast<uint8_t>(HexDigitValue(static_cast<char>(text[2 * i])) << 4 |
                                  HexDigitValue(static_cast<char>(text[2 * i + 1])));
  }
  return {};
}

// Copies from raw, which must hold RawLength(kind) bytes.
Val Make(IdKind kind, const uint8_t* raw) {
  switch (kind) {
    case IdKind::kTrace: {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), raw, 16);
      return Val::OfTraceID(tcommon::TraceID(b));
    }
    case IdKind::kSpan: {
      std::array<uint8_t, 8> b;
      std::memcpy(b.data(), raw, 8);
      return Val::OfSpanID(tcommon::SpanID(b));
    }
    case IdKind::kProfile: {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), raw, 16);
      return ctxprofile::ProfileIDVal(tprofile::ProfileID(b));
    }
  }
  return Val();
}

}  // namespace

const std::vector<ParamSpec>& Params() {
  static const std::vector<ParamSpec> kParams = {{"Target", "ByteSliceLikeGetter"}};
  return kParams;
}

const char* Name(IdKind kind) {
  switch (kind) {
    case IdKind::kTrace: return "TraceID";
    case IdKind::kSpan: return "SpanID";
    case IdKind::kProfile: return "ProfileID";
  }
  return "";
}

Result<Val> BytesToID(IdKind kind, std::span<const uint8_t> bytes) {
  const size_t raw = RawLength(kind);
  if (bytes.size() == raw) return Make(kind, bytes.data());
  if (bytes.size() == 2 * raw) {
    // 16 is the largest raw length, so the buffer fits each kind.
    uint8_t out[16];
    // The error values are passed, not their texts, so that Is still finds them in the result.
    if (Error e = DecodeHex(bytes, out)) return Errorf("{}: {}: {}", Name(kind), ErrInvalidIDHex(), e);
    return Make(kind, out);
  }
  return Errorf("{}: {}: expected {} or {} bytes, got {}", Name(kind), ErrInvalidIDLength(), raw, 2 * raw,
                bytes.size());
}

Result<Val> NewUUID() {
  uuid::Uuid u;
  // The kernel's source does not fail once the system has started; should
  // it, the call fails rather than hand out a predictable identifier.
  if (Error e = uuid::NewV4(u)) return e;
  return Val::Str(uuid::Format(u));
}

Result<Val> NewUUIDv7() {
  uuid::Uuid u;
  if (Error e = uuid::NewV7(u)) return e;
  return Val::Str(uuid::Format(u));
}

}  // namespace idfuncs
}  // namespace quarnel::tsl::tslfuncs
