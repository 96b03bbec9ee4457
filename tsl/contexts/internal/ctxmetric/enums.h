// The enum symbols of the metric context: aggregation temporalities and
// metric data types, by the numbers the `aggregation_temporality` and `type`
// paths read. Built once, read-only afterwards, shared by every task.
#pragma once

#include <cstdint>
#include <string>

#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::tsl::ctxmetric {

const ctxcommon::EnumTable& Symbols();

// "enum symbol not provided" for no symbol, "enum symbol, <symbol>, not
// found" for one the table lacks (names are matched exactly).
Result<int64_t> ParseEnum(const std::string* symbol);

}  // namespace quarnel::tsl::ctxmetric
