// The 16-byte identifier of a profile: a value, copied on every get and set.
#pragma once

#include <array>
#include <cstdint>

#include "tdata/tcommon/ids.h"

namespace quarnel::tprofile {

// IsEmpty is true when all bytes are zero; String gives "" for the empty
// identifier and 32 lower-case hex digits otherwise.
class ProfileID : public tcommon::ByteID<16> {
 public:
  constexpr ProfileID() = default;
  constexpr explicit ProfileID(const std::array<uint8_t, 16>& bytes) : tcommon::ByteID<16>(bytes) {}
  friend bool operator==(const ProfileID&, const ProfileID&) = default;
};

}  // namespace quarnel::tprofile
