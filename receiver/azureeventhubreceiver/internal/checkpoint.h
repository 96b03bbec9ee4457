// The checkpoint of a partition as the storage extension keeps it:
// {"offset":"","sequenceNumber":N}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::azureeventhubreceiver {

// A checkpoint as stored: "seqNumber" (an older writer's key) wins over
// "sequenceNumber" when both are present.
struct Checkpoint {
  std::string offset;
  int64_t sequence_number = -1;
};
Result<Checkpoint> ParseCheckpoint(std::string_view json);
std::string FormatCheckpoint(const Checkpoint& c);

}  // namespace quarnel::azureeventhubreceiver
