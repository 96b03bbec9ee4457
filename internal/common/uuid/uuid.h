// Name-based UUIDs of version 5 (SHA-1 over a namespace and a name, as RFC
// 4122 defines them), in the canonical 36-character form:
//
//   auto ns = uuid::Parse("4d63009a-8d0f-11ee-aad7-4c796ed8e320");
//   std::string id = uuid::V5(*ns, "db1:5432");
//
// SHA-1 comes from libcrypto, loaded on first use (internal/hash): V5 fails
// with the loader's error when it cannot be loaded.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::uuid {

using Bytes = std::array<uint8_t, 16>;

// The 16 bytes of a canonical text (hex digits in either case, dashes at
// 8-4-4-4-12); "invalid UUID %q" otherwise.
Result<Bytes> Parse(std::string_view text);
// The canonical lower-case text.
std::string Format(const Bytes& b);
// The version 5 UUID of name in namespace ns.
Result<std::string> V5(const Bytes& ns, std::string_view name);

}  // namespace quarnel::uuid
