// The enum symbols of the data point context: the two flag values of the
// `flags` path (FLAG_NONE 0, FLAG_NO_RECORDED_VALUE 1) and every symbol of
// the metric context. Built once, read-only afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::tsl::ctxdatapoint {

const ctxcommon::EnumTable& Symbols();

// As ctxmetric::ParseEnum over this table.
Result<int64_t> ParseEnum(const std::string* symbol);

}  // namespace quarnel::tsl::ctxdatapoint
