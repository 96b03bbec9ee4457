// UUIDs (RFC 9562): random version 4, time-ordered version 7, and the
// canonical text form (8-4-4-4-12 lower-case hexadecimal digits).
//
// Version 7 puts a 48-bit Unix time in milliseconds first, then the
// version, 12 bits of sub-millisecond time, the variant and random bits.
// The 60-bit time value (milliseconds and fraction together) is strictly
// increasing across the process: when the clock has not moved past the
// last value handed out, the last value plus one is used (one lock).
// Random bits come from the kernel's cryptographic source (getrandom).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel {
class Error;
}

namespace quarnel::tsl::uuid {

using Uuid = std::array<uint8_t, 16>;

// Fills out; an error when the random source fails.
Error NewV4(Uuid& out);
Error NewV7(Uuid& out);

// The same from a given time value (ms << 12 | fraction) and random bytes:
// the layout without the clock or the source, for tests.
Uuid LayoutV7(uint64_t time60, const std::array<uint8_t, 8>& random);

// The 60-bit time value of a version 7 UUID.
uint64_t TimeOfV7(const Uuid& u);

std::string Format(const Uuid& u);
// The canonical form, digits of either case; empty on any other text.
std::optional<Uuid> Parse(std::string_view text);

}  // namespace quarnel::tsl::uuid
