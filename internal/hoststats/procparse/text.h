// Text helpers the host statistics parsers share: white-space fields and
// unsigned decimal numbers, without allocation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quarnel::procparse {

// Space, tab, newline, carriage return, vertical tab, form feed.
inline bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields of a line split at runs of white space, appended to out.
void SplitFields(std::string_view line, std::vector<std::string_view>& out);

enum class NumberStatus { kOk, kSyntax, kRange };

// An unsigned decimal: one or more digits, no sign, at most 2^64 - 1.
NumberStatus ParseUint64(std::string_view s, uint64_t& out);
// A decimal with an optional leading '-' or '+', within signed 64 bits.
NumberStatus ParseInt64(std::string_view s, int64_t& out);

}  // namespace quarnel::procparse
