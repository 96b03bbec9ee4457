#include "tsl/contexts/internal/ctxdatapoint/enums.h"

#include "tsl/contexts/internal/ctxmetric/enums.h"

namespace quarnel::tsl::ctxdatapoint {

const std::vector<std::pair<std::string_view, int64_t>>& Symbols() {
  static const std::vector<std::pair<std::string_view, int64_t>> kSymbols = [] {
    std::vector<std::pair<std::string_view, int64_t>> s = {{"FLAG_NONE", 0}, {"FLAG_NO_RECORDED_VALUE", 1}};
    const auto& metric = ctxmetric::Symbols();
    s.insert(s.end(), metric.begin(), metric.end());
    return s;
  }();
  return kSymbols;
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxmetric::LookupEnum(Symbols(), symbol); }

}  // namespace quarnel::tsl::ctxdatapoint
