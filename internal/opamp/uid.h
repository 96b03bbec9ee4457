// Agent instance identifiers: 16-byte UIDs read from UUID or ULID text, and
// new time-ordered (version 7) UUIDs.
//
//   Result<UID> id = ParseUUID("0190f3c2-7b1e-7c3a-9d4e-2f1a6b8c9d0e");
//   Result<UID> fresh = NewUUIDv7();
//   std::string text = UUIDString(*fresh);   // 36 lower-case characters
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::opamp {

using UID = std::array<uint8_t, 16>;

// Reads a UUID in one of its four text forms: 8-4-4-4-12 hexadecimal groups
// (36 characters), the same enclosed in one character on each side (38),
// the same preceded by "urn:uuid:" in any case (45), or 32 hexadecimal
// digits without hyphens.
Result<UID> ParseUUID(std::string_view text);

// Reads a ULID: 26 characters of Crockford's base 32 (either case), the
// first not above '7'.
Result<UID> ParseULID(std::string_view text);

// A UUID if the text is one, else a ULID; the error names both failures,
// one per line.
Result<UID> ParseInstanceID(std::string_view text);

// A version 7 UUID: the current Unix time in milliseconds, then random bits.
Result<UID> NewUUIDv7();

// The 36-character lower-case hyphenated form.
std::string UUIDString(const UID& id);

// A UID from exactly 16 bytes.
Result<UID> UIDFromBytes(std::string_view bytes);

}  // namespace quarnel::opamp
