/*
 * Computes the arithmetic of the statement language on values whose kinds are known only at run
 * time. Arithmetic picks a branch by the left operand's kind, and each branch checks the right
 * one: numbers go to the PerformOp overloads, times and durations to PerformOpTime and
 * PerformOpDuration. Integers and durations wrap around, while moved times and time differences
 * saturate. There is no shared state but the divide-by-zero error, which is made once.
 */
#include "tsl/math.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quarnel::tsl {

namespace {

const Error& DivideByZero() {
  static const Error kErr = Error::Sentinel("attempted to divide by 0");
  return kErr;
}

Error TimeDurationOnlyAddSub() {
  return Errorf("only addition and subtraction supported for {} and {}", kTimeTypeName, kDurationTypeName);
}

// t moved by ns nanoseconds, the seconds saturating at the int64 range.
Time AddNanos(Time t, int64_t ns) {
  // Division truncates toward zero, so a negative ns leaves a negative remainder that the branch
  // below carries. Moving second 100 by -1 gives sec 0 and nsec -1, which become -1 and 999999999:
  // the result is second 99.
  int64_t sec = ns / 1000000000;
  int64_t nsec = t.nsec + ns % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  } else if (nsec >= 1000000000) {
    nsec -= 1000000000;
    ++sec;
  }
  // Starting from a copy keeps the time's offset; only the seconds and nanoseconds are replaced.
  Time out = t;
  // On overflow the builtin still stores the wrapped sum, so it has to be replaced. A sum can only
  // overflow in the direction of sec, whose sign therefore picks the limit.
  if (__builtin_add_overflow(t.sec, sec, &out.sec)) {
    out.sec = sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  out.nsec = static_cast<int32_t>(nsec);
  return out;
}

// a - b in nanoseconds, clamped to the duration range.
int64_t Sub(Time a, Time b) {
  // The difference of two int64 seconds times a billion does not fit 64 bits, but it fits 128, so
  // the limits can be tested on the exact value.
  __int128 d = (static_cast<__int128>(a.sec) - b.sec) * 1000000000 + (a.nsec - b.nsec);
  if (d > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (d < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

}  // namespace

Result<int64_t> PerformOp(int64_t a, int64_t b, MathOp op) {
  // Signed overflow is undefined in C++; unsigned arithmetic wraps, and the cast back gives the
  // two's-complement result.
  const auto ua = static_cast<uint64_t>(a);
  const auto ub = static_cast<uint64_t>(b);
  switch (op) {
    case MathOp::Add: return static_cast<int64_t>(ua + ub);
    case MathOp::Sub: return static_cast<int64_t>(ua - ub);
    case MathOp::Mult: return static_cast<int64_t>(ua * ub);
    case MathOp::Div:
      if (b == 0) return DivideByZero();
      if (b == -1) return NegateInt64(a);  // MIN / -1 would trap
      return a / b;
  }
  return Errorf("unsupported operation {}", static_cast<int64_t>(op));
}

Result<double> PerformOp(double a, double b, MathOp op) {
  switch (op) {
    case MathOp::Add: return a + b;
    case MathOp::Sub: return a - b;
    case MathOp::Mult: return a * b;
    case MathOp::Div:
      // -0.0 equals 0 and is refused as well. NaN does not, so dividing by it goes on and gives
      // NaN.
      if (b == 0) return DivideByZero();
      return a / b;
  }
  return Errorf("unsupported operation {}", static_cast<int64_t>(op));
}

Result<Val> PerformOpTime(Time t, const Val& v, MathOp op) {
  switch (op) {
    case MathOp::Add:
      if (v.Kind() == ValKind::Duration) return Val::OfTime(AddNanos(t, v.AsDuration().nanos));
      return Errorf("{} must be added to {}; found {} instead", kTimeTypeName, kDurationTypeName, v.String());
    case MathOp::Sub:
      if (v.Kind() == ValKind::Duration) {
        // Moving back by the smallest duration moves forward by its magnitude.
        int64_t d = v.AsDuration().nanos;
        // The smallest int64 has no positive counterpart, so the move is split: -(d + 1) is the
        // largest int64, and 1 more nanosecond makes up the full magnitude.
        if (d == std::numeric_limits<int64_t>::min()) return Val::OfTime(AddNanos(AddNanos(t, -(d + 1)), 1));
        return Val::OfTime(AddNanos(t, -d));
      }
      if (v.Kind() == ValKind::Time) return Val::OfDuration(Duration{Sub(t, v.AsTime())});
      return Errorf("{} or {} must be subtracted from {}; found {} instead", kTimeTypeName, kDurationTypeName,
                    kTimeTypeName, v.String());
    // The operation is refused before the right operand's kind is looked at, so a time divided by
    // an int gets this message too.
    default: return TimeDurationOnlyAddSub();
  }
}

Result<Val> PerformOpDuration(Duration d, const Val& v, MathOp op) {
  const auto ud = static_cast<uint64_t>(d.nanos);
  switch (op) {
    case MathOp::Add:
      if (v.Kind() == ValKind::Duration) {
        return Val::OfDuration(Duration{static_cast<int64_t>(ud + static_cast<uint64_t>(v.AsDuration().nanos))});
      }
      // Adding works in either order, and the result keeps the time's offset. Subtracting a time
      // from a duration is refused below.
      if (v.Kind() == ValKind::Time) return Val::OfTime(AddNanos(v.AsTime(), d.nanos));
      return Errorf("{} must be added to {} or {}; found {} instead", kDurationTypeName, kDurationTypeName,
                    kTimeTypeName, v.String());
    case MathOp::Sub:
      if (v.Kind() == ValKind::Duration) {
        return Val::OfDuration(Duration{static_cast<int64_t>(ud - static_cast<uint64_t>(v.AsDuration().nanos))});
      }
      return Errorf("{} must be subtracted from {}; found {} instead", kDurationTypeName, kDurationTypeName,
                    v.String());
    default: return TimeDurationOnlyAddSub();
  }
}

Result<Val> Arithmetic(const Val& left, const Val& right, MathOp op) {
  switch (left.Kind()) {
    case ValKind::Int:
      if (right.Kind() == ValKind::Int) {
        Result<int64_t> r = PerformOp(left.AsInt(), right.AsInt(), op);
        if (!r.ok()) return r.error();
        return Val::Int(*r);
      }
      if (right.Kind() == ValKind::Float) {
        // One float operand makes the whole operation float: 7 / 2 is 3, but 7 / 2.0 is 3.5. An
        // int64 beyond 2^53 may be rounded by the conversion.
        Result<double> r = PerformOp(static_cast<double>(left.AsInt()), right.AsFloat(), op);
        if (!r.ok()) return r.error();
        return Val::Float(*r);
      }
      return Errorf("{} must be int64 or float64", right.String());
    case ValKind::Float:
      if (right.Kind() == ValKind::Float || right.Kind() == ValKind::Int) {
        double b = right.Kind() == ValKind::Float ? right.AsFloat() : static_cast<double>(right.AsInt());
        Result<double> r = PerformOp(left.AsFloat(), b, op);
        if (!r.ok()) return r.error();
        return Val::Float(*r);
      }
      return Errorf("{} must be int64 or float64", right.String());
    case ValKind::Time: return PerformOpTime(left.AsTime(), right, op);
    case ValKind::Duration: return PerformOpDuration(left.AsDuration(), right, op);
    default: return Errorf("{} must be int64, float64, {} or {}", left.String(), kTimeTypeName, kDurationTypeName);
  }
}

Result<Val> Negate(const Val& v) {
  if (v.Kind() == ValKind::Int) return Val::Int(NegateInt64(v.AsInt()));
  // The minus sign flips the sign bit, so 0.0 becomes -0.0; computing 0 - v would give 0.0.
  if (v.Kind() == ValKind::Float) return Val::Float(-v.AsFloat());
  return Errorf("unsupported unary minus operation on type {}", v.TypeName());
}

}  // namespace quarnel::tsl
