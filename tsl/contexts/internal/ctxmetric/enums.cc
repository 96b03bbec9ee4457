/*
 * Holds one table for both families of metric enum symbols and looks names up in it for ParseEnum.
 */
#include "tsl/contexts/internal/ctxmetric/enums.h"

namespace quarnel::tsl::ctxmetric {

const ctxcommon::EnumTable& Symbols() {
  // Built on the first call; C++ makes that initialisation thread-safe, and later calls return the
  // same table.
  static const ctxcommon::EnumTable kSymbols = {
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

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxcommon::LookupEnum(Symbols(), symbol); }

}  // namespace quarnel::tsl::ctxmetric
