/*
 * Supplies the shared pieces the factory templates call: the parameter lists, which both declare a
 * function and check its arguments, the step from parse result to statement value, and the sampled
 * logger for ParseELF.
 */
#include "processor/transformprocessor/internal/logparsingfuncs/factories.h"

#include <chrono>

#include "internal/base/log.h"

namespace quarnel::transformprocessor::logparsingfuncs {

const std::vector<tsl::ParamSpec>& TargetParams() {
  // Built on the first call and kept, so the returned reference stays valid.
  static const std::vector<tsl::ParamSpec> kParams = {{"Target", "StringGetter"}};
  return kParams;
}

const std::vector<tsl::ParamSpec>& ParseCLFParams() {
  static const std::vector<tsl::ParamSpec> kParams = {{"Target", "StringGetter"}, {"Format", "string", true}};
  return kParams;
}

Result<tsl::Val> MapValue(Result<ParsedMap> parsed) {
  if (!parsed.ok()) return parsed.error();
  return tsl::Val::OwnedPMap(std::move(*parsed));
}

Logger ElfWarningLogger(const Logger& component) {
  using namespace std::chrono_literals;
  return component.WithCore(std::make_shared<SamplingCore>(component.core(), 1s, 10, 100));
}

}  // namespace quarnel::transformprocessor::logparsingfuncs
