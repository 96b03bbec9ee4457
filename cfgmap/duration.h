// Durations in configuration: text with a time unit, such as "5s", "1m30s",
// "250ms" or "1.5h".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quarnel::cfgmap {

using Duration = std::chrono::nanoseconds;

// Parses a sequence of decimal numbers, each with an optional fraction and a
// unit suffix: "ns", "us" (or "µs"), "ms", "s", "m", "h"; an optional sign
// in front; "0" alone needs no unit.
Result<Duration> ParseDuration(std::string_view text);

// The shortest text that ParseDuration reads back: "1h2m3.5s", "1.5ms",
// "0s".
std::string FormatDuration(Duration d);

}  // namespace quarnel::cfgmap
