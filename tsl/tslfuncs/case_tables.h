// The simple case mappings of Unicode as ranges sorted by code point
// (generated into case_tables.cc by gen_case_tables.py).
#pragma once

#include <cstdint>
#include <span>

namespace quarnel::tsl::tslfuncs {

// lo, lo + stride, ... up to hi map to themselves plus delta.
struct CaseRange {
  char32_t lo;
  char32_t hi;
  int32_t stride;
  int32_t delta;
};

std::span<const CaseRange> UpperCaseRanges();
std::span<const CaseRange> LowerCaseRanges();

}  // namespace quarnel::tsl::tslfuncs
