// The RE2 options the whole program compiles with, in one place.
//
// Every expression: errors are returned, never printed to stderr by RE2
// (set_log_errors(false)). Expressions that come from telemetry or other
// outside text at run time are bounded further: a smaller memory budget for
// the compiled program and a cap on the pattern's length, so that one bad
// record costs its own call and nothing more.
#pragma once

#include <re2/re2.h>

#include <cstddef>

namespace quarnel::regexopts {

// Patterns written in configuration or statements.
RE2::Options Defined();

// Patterns taken from telemetry at run time.
RE2::Options FromTelemetry();
// The longest such pattern accepted, in bytes.
inline constexpr size_t kMaxTelemetryPatternBytes = 4096;
// FromTelemetry's memory budget for one compiled expression.
inline constexpr int64_t kTelemetryMaxMem = 1 << 20;

}  // namespace quarnel::regexopts
