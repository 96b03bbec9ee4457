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

// What each function here does, with an example the statement reference
// (docs/components/statements.md) shows and its test runs.
inline constexpr tsl::FunctionDoc kLogParsingDocs[] = {
    {"ParseCEF", "Parses a Common Event Format message into a map (cef.*, the extensions under cef.extensions).",
     R"(ParseCEF("CEF:0|Acme|Gate|1.0|100|Login|5|src=10.0.0.1 suser=ann"))",
     R"({"cef.device_event_class_id":"100","cef.device_product":"Gate","cef.device_vendor":"Acme","cef.device_version":"1.0","cef.extensions":{"src":"10.0.0.1","suser":"ann"},"cef.name":"Login","cef.severity":"5","cef.version":"0"})"},
    {"ParseLEEF",
     "Parses a Log Event Extended Format message into a map (leef.*, the attributes under leef.attributes).",
     R"(ParseLEEF("LEEF:1.0|Acme|Gate|1.0|Login|src=10.0.0.1\tusrName=ann"))",
     R"({"leef.attributes":{"src":"10.0.0.1","usrName":"ann"},"leef.event.id":"Login","leef.product.name":"Gate","leef.product.version":"1.0","leef.vendor":"Acme","leef.version":"1.0"})"},
    {"ParseCLF", R"(Parses a line of the common (or, with "combined", the combined) web server log format into a map.)",
     R"(ParseCLF("10.0.0.1 - ann [05/Mar/2024:10:30:45 +0000] \"GET /index.html HTTP/1.1\" 200 512"))",
     R"({"clf.auth_user":"ann","clf.bytes":512,"clf.method":"GET","clf.protocol":"HTTP/1.1","clf.remote_host":"10.0.0.1","clf.request":"GET /index.html HTTP/1.1","clf.request_uri":"/index.html","clf.rfc931":"-","clf.status":200,"clf.timestamp":"05/Mar/2024:10:30:45 +0000"})"},
    {"ParseELF", "Parses a W3C extended log format document: its directives, fields and one map per data line.",
     R"(ParseELF("#Version: 1.0\n#Fields: date time cs-method sc-status\n2024-03-05 10:30:45 GET 200"))",
     R"({"elf.entries":[{"cs-method":"GET","date":"2024-03-05","sc-status":"200","time":"10:30:45"}],"elf.fields":["date","time","cs-method","sc-status"],"elf.version":"1.0"})"},
};

}  // namespace quarnel::transformprocessor::logparsingfuncs
