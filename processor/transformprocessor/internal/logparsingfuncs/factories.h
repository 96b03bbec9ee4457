// The log-format converters of the log context:
//
//   ParseCEF(Target StringGetter)                      -> map
//   ParseLEEF(Target StringGetter)                     -> map
//   ParseCLF(Target StringGetter, Format optional string = "clf") -> map
//   ParseELF(Target StringGetter)                      -> map
//
// The parsing is in logformats.h; the templates only read the target.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "processor/transformprocessor/internal/logparsingfuncs/logformats.h"
#include "tsl/functions.h"
#include "tsl/getter.h"
#include "tsl/tslfuncs/record_check.h"

namespace quarnel::transformprocessor::logparsingfuncs {

const std::vector<tsl::ParamSpec>& TargetParams();
const std::vector<tsl::ParamSpec>& ParseCLFParams();
// The map as the call's value, or the error.
Result<tsl::Val> MapValue(Result<ParsedMap> parsed);
// The logger of ParseELF's warnings: a line of many missing fields, or a
// document of many such lines, must not flood the log, so the first few
// warnings of each second pass and then every hundredth.
Logger ElfWarningLogger(const Logger& component);

namespace detail {
template <class K, class F>
tsl::FactoryPtr<K> TargetFactory(const char* name, F parse) {
  return tsl::NewFactory<K>(
      name, TargetParams(),
      [name, parse](const tsl::FunctionContext& fc, tsl::Arguments* a) -> Result<tsl::ExprFunc<K>> {
        if (Error e = tsl::tslfuncs::CheckArguments(a, TargetParams(), name)) return e;
        auto target = a->Get<std::shared_ptr<const tsl::StringGetter<K>>>(0);
        return tsl::ExprFunc<K>([target, p = parse(fc)](const Context& ctx, K* t) -> Result<tsl::Val> {
          Result<tsl::Text> s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return MapValue(p(s->View()));
        });
      });
}
}  // namespace detail

template <class K>
tsl::FactoryPtr<K> NewParseCEFFactory() {
  return detail::TargetFactory<K>("ParseCEF", [](const tsl::FunctionContext&) { return &ParseCEF; });
}

template <class K>
tsl::FactoryPtr<K> NewParseLEEFFactory() {
  return detail::TargetFactory<K>("ParseLEEF", [](const tsl::FunctionContext&) { return &ParseLEEF; });
}

template <class K>
tsl::FactoryPtr<K> NewParseELFFactory() {
  return detail::TargetFactory<K>("ParseELF", [](const tsl::FunctionContext& fc) {
    return [logger = ElfWarningLogger(fc.logger)](std::string_view doc) { return ParseELF(doc, logger); };
  });
}

template <class K>
tsl::FactoryPtr<K> NewParseCLFFactory() {
  return tsl::NewFactory<K>(
      "ParseCLF", ParseCLFParams(), [](const tsl::FunctionContext&, tsl::Arguments* a) -> Result<tsl::ExprFunc<K>> {
        if (Error e = tsl::tslfuncs::CheckArguments(a, ParseCLFParams(), "ParseCLF")) return e;
        auto target = a->Get<std::shared_ptr<const tsl::StringGetter<K>>>(0);
        Result<ClfFormat> format = ClfFormatByName(a->GetOptional<std::string>(1).value_or("clf"));
        if (!format.ok()) return format.error();
        return tsl::ExprFunc<K>([target, f = *format](const Context& ctx, K* t) -> Result<tsl::Val> {
          Result<tsl::Text> s = target->Get(ctx, t);
          if (!s.ok()) return s.error();
          return MapValue(ParseCLF(s->View(), f));
        });
      });
}

}  // namespace quarnel::transformprocessor::logparsingfuncs
