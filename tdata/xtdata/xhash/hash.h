// The canonical hash of attribute maps and values: a 16-byte identity that
// does not depend on the order in which a map stores its pairs, and a 64-bit
// digest of any sequence of maps and values.
//
// Hashes are process-local keys: never store or send them.
//
//   auto h = xhash::MapHash(attrs);                        // 16 bytes
//   uint64_t k = xhash::Hash64({xhash::WithMap(resource_attrs),
//                               xhash::WithMap(point_attrs)});
//
// The map or value is only read, without the read-only check; it must not
// change during the call.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>

#include "tdata/tcommon/value.h"

namespace quarnel::xtdata::xhash {

using Hash128 = std::array<uint8_t, 16>;

// One input of a hash computation, made by WithMap or WithValue. The map or
// value is read when the hash is computed, not when the input is made.
struct HashOption {
  std::variant<tcommon::Map, tcommon::Value> input;
};

// The hash of the map's pairs in key order; 16 zero bytes for an empty map.
Hash128 MapHash(const tcommon::Map& m);
// The hash of the value, its kind included.
Hash128 ValueHash(const tcommon::Value& v);

// Writes the map's pairs as MapHash does (no map start/end markers).
HashOption WithMap(tcommon::Map m);
// Writes the value as ValueHash does.
HashOption WithValue(tcommon::Value v);

// The hash of the options' encodings, concatenated in order; 16 zero bytes
// when there are no options.
Hash128 Hash(std::span<const HashOption> opts);
inline Hash128 Hash(std::initializer_list<HashOption> opts) {
  return Hash(std::span<const HashOption>(opts.begin(), opts.size()));
}

// XXH64 (seed 0) of the 16 bytes that Hash gives for the same options.
uint64_t Hash64(std::span<const HashOption> opts);
inline uint64_t Hash64(std::initializer_list<HashOption> opts) {
  return Hash64(std::span<const HashOption>(opts.begin(), opts.size()));
}

}  // namespace quarnel::xtdata::xhash
