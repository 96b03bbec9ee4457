// The comparison and arithmetic operators of the language, with the codes
// the grammar gives them.
#pragma once

#include <cstdint>

namespace quarnel::tsl {

// "==" 0, "!=" 1, "<" 2, "<=" 3, ">=" 4, ">" 5 (gte before gt).
enum class CompareOp : int64_t { Eq = 0, Ne = 1, Lt = 2, Lte = 3, Gte = 4, Gt = 5 };

// "+" 0, "-" 1, "*" 2, "/" 3.
enum class MathOp : int64_t { Add = 0, Sub = 1, Mult = 2, Div = 3 };

}  // namespace quarnel::tsl
