// A small transform context over one log record, with its paths, enum
// symbols and a few functions, for the tests, benchmarks and fuzz targets
// of the statement language.
//
// Paths: attributes (optionally with one string key; set whole from an
// attribute map), body, event_name,
// severity_number. Enums: SEVERITY_NUMBER_UNSPECIFIED, SEVERITY_NUMBER_INFO,
// SEVERITY_NUMBER_ERROR.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/log_object.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/functions.h"
#include "tsl/instantiate.h"
#include "tsl/parser.h"

namespace quarnel::component {
struct TelemetrySettings;
}

namespace quarnel::tsl::testing {

struct LogContext {
  static constexpr std::string_view kTypeName = "testing.LogContext";
  tlog::LogRecord record;
  // event_name, severity_number and attributes (an object of the values'
  // texts; deleted when the record has no attribute storage).
  Error MarshalLogObject(ObjectEncoder& enc) const;
};

// The context's path parser and enum parser.
Result<GetSetterPtr<LogContext>> ParseLogPath(Path<LogContext>& path);
Result<int64_t> ParseLogEnum(const std::string* symbol);

// set(Target, Value); noop(); fail(Message) fails at run time with Message;
// replace(Target, Pattern string, Replacement string, Count optional int64,
// Mode optional string) sets Target to "Pattern->Replacement/Count/Mode";
// Upper(Target StringGetter); Concat(Left StringGetter, Right StringGetter);
// IsEvent(Name string) -> event_name == Name; Now (no parameter table);
// Apply(Function FunctionGetter, Value StringGetter) -> the named converter
// over Value; Exp() experimental; Fail() fails at run time; Split(Target,
// Delimiter string) -> a typed list of strings; Doc() -> the plain map
// {"a": {"b": [1, "two"]}, "bin": 0xff01}; Each(Target, Function lambda of
// one formal) -> the list of the lambda's results over the elements of a list
// or attribute slice; Pair(A, B, Function lambda of two formals) -> the lambda
// called once with A and B (a blank formal gets no value).
FactoryMap<LogContext> LogFunctions();

Result<Parser<LogContext>> NewLogParser(const component::TelemetrySettings& settings, ParserOptions opts = {});

}  // namespace quarnel::tsl::testing

// Made once, in log_context.cc.
QUARNEL_TSL_EXTERN_CONTEXT(quarnel::tsl::testing::LogContext);
