// The enum symbols of the metric context: aggregation temporalities and
// metric data types, by the numbers the `aggregation_temporality` and `type`
// paths read. Built once, read-only afterwards, shared by every task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::tsl::ctxmetric {

// The symbols in table order: the three temporalities, then the six types.
const std::vector<std::pair<std::string_view, int64_t>>& Symbols();

// The value of `symbol`: "enum symbol not provided" when it is null, "enum
// symbol, <symbol>, not found" when the table lacks it (names are matched
// exactly).
Result<int64_t> ParseEnum(const std::string* symbol);

// The same lookup over any symbol table (the data point context's).
Result<int64_t> LookupEnum(const std::vector<std::pair<std::string_view, int64_t>>& table, const std::string* symbol);

}  // namespace quarnel::tsl::ctxmetric
