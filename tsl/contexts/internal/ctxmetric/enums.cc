#include "tsl/contexts/internal/ctxmetric/enums.h"

namespace quarnel::tsl::ctxmetric {

const std::vector<std::pair<std::string_view, int64_t>>& Symbols() {
  static const std::vector<std::pair<std::string_view, int64_t>> kSymbols = {
      {"AGGREGATION_TEMPORALITY_UNSPECIFIED", 0},
      {"AGGREGATION_TEMPORALITY_DELTA", 1},
      {"AGGREGATION_TEMPORALITY_CUMULATIVE", 2},
      {"METRIC_DATA_TYPE_NONE", 0},
      {"METRIC_DATA_TYPE_GAUGE", 1},
      {"METRIC_DATA_TYPE_SUM", 2},
      {"METRIC_DATA_TYPE_HISTOGRAM", 3},
      {"METRIC_DATA_TYPE_EXPONENTIAL_HISTOGRAM", 4},
      {"METRIC_DATA_TYPE_SUMMARY", 5},
  };
  return kSymbols;
}

Result<int64_t> ParseEnum(const std::string* symbol) { return LookupEnum(Symbols(), symbol); }

Result<int64_t> LookupEnum(const std::vector<std::pair<std::string_view, int64_t>>& table, const std::string* symbol) {
  if (symbol == nullptr) return Error::New("enum symbol not provided");
  for (const auto& [name, value] : table) {
    if (name == *symbol) return value;
  }
  return Errorf("enum symbol, {}, not found", *symbol);
}

}  // namespace quarnel::tsl::ctxmetric
