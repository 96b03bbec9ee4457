/*
 * Builds the symbol table on first use, in a function-local static whose initialization is
 * thread-safe, and looks symbols up in it.
 */
#include "tsl/contexts/internal/ctxdatapoint/enums.h"

#include "tsl/contexts/internal/ctxmetric/enums.h"

namespace quarnel::tsl::ctxdatapoint {

const ctxcommon::EnumTable& Symbols() {
  static const ctxcommon::EnumTable kSymbols = [] {
    ctxcommon::EnumTable s = {{"FLAG_NONE", 0}, {"FLAG_NO_RECORDED_VALUE", 1}};
    // insert skips keys already present, so on a clash the two flag entries above would win.
    s.insert(ctxmetric::Symbols().begin(), ctxmetric::Symbols().end());
    return s;
  }();
  return kSymbols;
}

Result<int64_t> ParseEnum(const std::string* symbol) { return ctxcommon::LookupEnum(Symbols(), symbol); }

}  // namespace quarnel::tsl::ctxdatapoint
