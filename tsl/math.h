// Arithmetic on values: what `+ - * /` and a leading minus compute.
//
// int64 with int64 gives int64: `+ - *` wrap around on overflow, division
// truncates toward zero, the smallest int64 divided by -1 is itself, and a
// divisor 0 fails with "attempted to divide by 0". An int64 meeting a
// float64 is converted to the nearest float64; float64 arithmetic is IEEE,
// but a divisor of 0.0 or -0.0 fails the same way. Times and durations add
// and subtract (a time minus a time is a duration, clamped to the duration
// range); they refuse `*` and `/`.
//
// Errors (plain values, no position):
//   "%v must be int64 or float64"                       (right operand of a number)
//   "%v must be int64, float64, time or duration"       (left operand)
//   "time must be added to duration; found %v instead"
//   "time or duration must be subtracted from time; found %v instead"
//   "duration must be added to duration or time; found %v instead"
//   "duration must be subtracted from duration; found %v instead"
//   "only addition and subtraction supported for time and duration"
//   "unsupported unary minus operation on type %T"
#pragma once

#include <cstdint>

#include "internal/base/error.h"
#include "tsl/getter.h"
#include "tsl/operators.h"
#include "tsl/val.h"

namespace quarnel::tsl {

// The names the messages give the time and duration kinds.
inline constexpr std::string_view kTimeTypeName = "time";
inline constexpr std::string_view kDurationTypeName = "duration";

Result<int64_t> PerformOp(int64_t a, int64_t b, MathOp op);
Result<double> PerformOp(double a, double b, MathOp op);
Result<Val> PerformOpTime(Time t, const Val& v, MathOp op);
Result<Val> PerformOpDuration(Duration d, const Val& v, MathOp op);

// left op right, dispatched on the operands' kinds.
Result<Val> Arithmetic(const Val& left, const Val& right, MathOp op);

// -v: int64 by two's complement (the smallest int64 stays itself), float64
// with its sign bit flipped.
Result<Val> Negate(const Val& v);

// The run-time step of an operation getter: evaluates left, then right
// (both, even when the left value's kind will be refused), then computes.
// The getters' errors are returned unchanged.
template <class K>
Result<Val> EvaluateMathOp(const Context& ctx, K* tctx, const Getter<K>& left, MathOp op, const Getter<K>& right) {
  Result<Val> a = left.Get(ctx, tctx);
  if (!a.ok()) return a.error();
  Result<Val> b = right.Get(ctx, tctx);
  if (!b.ok()) return b.error();
  return Arithmetic(*a, *b, op);
}

// The run-time step of a negation getter.
template <class K>
Result<Val> EvaluateNegation(const Context& ctx, K* tctx, const Getter<K>& inner) {
  Result<Val> v = inner.Get(ctx, tctx);
  if (!v.ok()) return v.error();
  return Negate(*v);
}

// Two's-complement negation without overflow.
constexpr int64_t NegateInt64(int64_t v) { return static_cast<int64_t>(0 - static_cast<uint64_t>(v)); }

}  // namespace quarnel::tsl
