/*
 * Creates a factory for each of four log-format parsers, all instantiated for the log transform
 * context; LogFunctions passes the list on to StatementFunctions.
 */
#include "processor/transformprocessor/internal/logs/own_functions.h"

#include "processor/transformprocessor/internal/logparsingfuncs/factories.h"
#include "tsl/contexts/tsllog/tsllog.h"

namespace quarnel::transformprocessor::logs {

std::vector<tsl::FactoryPtr<tsl::tsllog::TransformContext>> LogOwnFunctions() {
  using K = tsl::tsllog::TransformContext;
  namespace lp = logparsingfuncs;
  return {lp::NewParseCEFFactory<K>(), lp::NewParseLEEFFactory<K>(), lp::NewParseCLFFactory<K>(),
          lp::NewParseELFFactory<K>()};
}

}  // namespace quarnel::transformprocessor::logs
