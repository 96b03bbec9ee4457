/*
 * Tests arithmetic and negation on values, and the getters' run-time steps built on them. A table
 * gives Arithmetic two operands and expects either an exact value, checked by ExpectSame, or an
 * exact message. Further tests chain operations by hand, negate edge values and use Recorded
 * getters to see which operands were evaluated.
 */
#include "tsl/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tsl/compare.h"
#include "tsl/testing/values.h"

namespace quarnel::tsl {
namespace {

using namespace testing;  // NOLINT

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

Val D(int64_t ns) { return Val::OfDuration({ns}); }
Val T(int64_t sec, int32_t nsec = 0, int32_t offset = 0) { return Val::OfTime(At(sec, nsec, offset)); }

// The result's kind and value must match exactly (1 is not 1.0).
void ExpectSame(const Val& got, const Val& want) {
  ASSERT_EQ(got.Kind(), want.Kind()) << got.TypeName() << " " << want.TypeName();
  // NaN does not equal itself, so it is recognised by isnan and must not reach the comparison at
  // the end.
  if (want.Kind() == ValKind::Float && std::isnan(want.AsFloat())) {
    EXPECT_TRUE(std::isnan(got.AsFloat()));
    return;
  }
  if (want.Kind() == ValKind::Float) {
    // 0.0 and -0.0 compare equal, so only the sign bit can tell them apart, as the negation test
    // needs.
    EXPECT_EQ(std::signbit(got.AsFloat()), std::signbit(want.AsFloat()));
  }
  if (want.Kind() == ValKind::Time) {
    // The offset is checked by itself, because a time moved by a duration has to keep it.
    EXPECT_EQ(got.AsTime().offset, want.AsTime().offset);
  }
  EXPECT_TRUE(Compare(got, want, CompareOp::Eq)) << got.String() << " want " << want.String();
}

struct ArithmeticCase {
  Val left;
  MathOp op;
  Val right;
  Val want;              // when err is empty
  const char* err = "";  // the exact message
};

TEST(ArithmeticTest, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The int64 limits show the wrap: kMax * 2 is 2^64 - 2, which reads as -2 in 64 bits. Ten
  // billion seconds are 10^19 nanoseconds, more than the roughly 9.22 * 10^18 a duration holds, so
  // those differences clamp to kMax and kMin. Adding durations past the limit wraps instead.
  const ArithmeticCase cases[] = {
      {Val::Int(7), MathOp::Div, Val::Int(2), Val::Int(3)},
      {Val::Int(-7), MathOp::Div, Val::Int(2), Val::Int(-3)},
      {Val::Int(7), MathOp::Div, Val::Float(2.0), Val::Float(3.5)},
      {Val::Float(7), MathOp::Div, Val::Int(2), Val::Float(3.5)},
      {Val::Int(2), MathOp::Add, Val::Int(3), Val::Int(5)},
      {Val::Int(2), MathOp::Sub, Val::Int(3), Val::Int(-1)},
      {Val::Int(2), MathOp::Mult, Val::Int(-3), Val::Int(-6)},
      {Val::Float(0.5), MathOp::Add, Val::Float(0.25), Val::Float(0.75)},
      // Wrap-around, never a trap.
      {Val::Int(kMax), MathOp::Add, Val::Int(1), Val::Int(kMin)},
      {Val::Int(kMin), MathOp::Sub, Val::Int(1), Val::Int(kMax)},
      {Val::Int(kMax), MathOp::Mult, Val::Int(2), Val::Int(-2)},
      {Val::Int(kMin), MathOp::Mult, Val::Int(-1), Val::Int(kMin)},
      {Val::Int(kMin), MathOp::Div, Val::Int(-1), Val::Int(kMin)},
      {Val::Int(5), MathOp::Div, Val::Int(-1), Val::Int(-5)},
      // Division by zero.
      {Val::Int(1), MathOp::Div, Val::Int(0), Val(), "attempted to divide by 0"},
      {Val::Float(1.0), MathOp::Div, Val::Int(0), Val(), "attempted to divide by 0"},
      {Val::Float(1.0), MathOp::Div, Val::Float(-0.0), Val(), "attempted to divide by 0"},
      {Val::Int(1), MathOp::Div, Val::Float(0.0), Val(), "attempted to divide by 0"},
      {Val::Float(1.0), MathOp::Div, Val::Float(nan), Val::Float(nan)},
      // Operand kinds.
      {Val::Str("a"), MathOp::Add, Val::Int(1), Val(), "a must be int64, float64, time or duration"},
      {Val::Int(1), MathOp::Add, Val::Str("a"), Val(), "a must be int64 or float64"},
      {Val::Float(1.5), MathOp::Mult, Val::Bool(true), Val(), "true must be int64 or float64"},
      {Val(), MathOp::Add, Val::Int(1), Val(), "<nil> must be int64, float64, time or duration"},
      {Val::Int(1), MathOp::Sub, Val(), Val(), "<nil> must be int64 or float64"},
      {PInt(1), MathOp::Add, Val::Int(1), Val(), "1 must be int64, float64, time or duration"},
      {Val::Narrow(Num::Int32, 4), MathOp::Add, Val::Int(1), Val(), "4 must be int64, float64, time or duration"},
      // Times and durations.
      {T(100), MathOp::Add, D(1500000000), T(101, 500000000)},
      {T(100, 0, 3600), MathOp::Add, D(-1), T(99, 999999999, 3600)},
      {T(100), MathOp::Sub, D(2000000000), T(98)},
      {T(100), MathOp::Sub, T(98, 500000000), D(1500000000)},
      {T(0), MathOp::Sub, T(-10000000000), D(kMax)},  // about 317 years: clamped
      {T(-10000000000), MathOp::Sub, T(0), D(kMin)},
      {T(100), MathOp::Add, Val::Int(1), Val(), "time must be added to duration; found 1 instead"},
      {T(100), MathOp::Sub, Val::Str("x"), Val(), "time or duration must be subtracted from time; found x instead"},
      {T(100), MathOp::Mult, D(1), Val(), "only addition and subtraction supported for time and duration"},
      {T(100), MathOp::Div, Val::Int(2), Val(), "only addition and subtraction supported for time and duration"},
      {D(5), MathOp::Add, D(7), D(12)},
      {D(5), MathOp::Sub, D(7), D(-2)},
      {D(kMax), MathOp::Add, D(1), D(kMin)},
      {D(kMin), MathOp::Sub, D(1), D(kMax)},
      {D(1000000000), MathOp::Add, T(10, 0, -3600), T(11, 0, -3600)},
      {D(1), MathOp::Add, Val::Float(1.0), Val(), "duration must be added to duration or time; found 1 instead"},
      {D(1), MathOp::Sub, T(10), Val(),
       "duration must be subtracted from duration; found 1970-01-01T00:00:10Z instead"},
      {D(1), MathOp::Mult, D(2), Val(), "only addition and subtraction supported for time and duration"},
  };
  for (const ArithmeticCase& c : cases) {
    // The cases share one loop, so the operands and the operation's number are added to a failure
    // to show which case it was.
    SCOPED_TRACE(c.left.String() + " op " + std::to_string(static_cast<int>(c.op)) + " " + c.right.String());
    Result<Val> r = Arithmetic(c.left, c.right, c.op);
    // An empty message marks a case that has to succeed; otherwise want is not looked at.
    if (*c.err != '\0') {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ExpectSame(*r, c.want);
  }
}

TEST(ArithmeticTest, PrecedenceAndAssociativityFromChainedOperations) {
  // The result is used without a check, so this helper is only for operations that succeed.
  auto op = [](const Val& a, MathOp o, const Val& b) { return *Arithmetic(a, b, o); };
  // 2 + 3 * 4, (2 + 3) * 4, 10 - 4 - 3, 8 / 4 / 2 as the binder chains them.
  EXPECT_EQ(op(Val::Int(2), MathOp::Add, op(Val::Int(3), MathOp::Mult, Val::Int(4))).AsInt(), 14);
  EXPECT_EQ(op(op(Val::Int(2), MathOp::Add, Val::Int(3)), MathOp::Mult, Val::Int(4)).AsInt(), 20);
  // Grouping from the left gives 6 - 3 = 3; from the right, 10 - (4 - 3) would be 9.
  EXPECT_EQ(op(op(Val::Int(10), MathOp::Sub, Val::Int(4)), MathOp::Sub, Val::Int(3)).AsInt(), 3);
  // Here the left grouping gives 2 / 2 = 1, where 8 / (4 / 2) would be 4.
  EXPECT_EQ(op(op(Val::Int(8), MathOp::Div, Val::Int(4)), MathOp::Div, Val::Int(2)).AsInt(), 1);
}

TEST(ArithmeticTest, Negation) {
  ExpectSame(*Negate(Val::Int(5)), Val::Int(-5));
  // The magnitude of kMin is one more than kMax, so its negation wraps back to kMin.
  ExpectSame(*Negate(Val::Int(kMin)), Val::Int(kMin));
  ExpectSame(*Negate(Val::Float(0.0)), Val::Float(-0.0));
  ExpectSame(*Negate(Val::Float(-2.5)), Val::Float(2.5));
  // Durations are among the refused kinds, although Arithmetic accepts them for adding and
  // subtracting.
  struct {
    Val v;
    const char* err;
  } refused[] = {
      {Val::Str("a"), "unsupported unary minus operation on type string"},
      {Val(), "unsupported unary minus operation on type <nil>"},
      {D(1), "unsupported unary minus operation on type duration"},
      {PInt(1), "unsupported unary minus operation on type tcommon.Value"},
  };
  for (const auto& c : refused) {
    Result<Val> r = Negate(c.v);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // A constant expression may not contain undefined behaviour, so this would not compile if the
  // negation overflowed as a signed operation.
  static_assert(NegateInt64(kMin) == kMin);
}

// A getter that gives back a fixed result, value or error, and counts how often it was asked. The
// count is mutable because Get is const.
class Recorded final : public Getter<TestContext> {
 public:
  explicit Recorded(Result<Val> r) : r_(std::move(r)) {}
  Result<Val> Get(const Context&, TestContext*) const override {
    ++calls;
    return r_;
  }
  mutable int calls = 0;

 private:
  Result<Val> r_;
};

// Shows the order of an operation's steps by its errors. With a string on the left and a failing
// right side, the right side's error wins, because kinds are looked at only after both have been
// evaluated. A failing left side ends the work before the right one is asked.
TEST(ArithmeticTest, OperationGettersEvaluateBothSidesBeforeLookingAtKinds) {
  const Error left_failed = Error::Sentinel("left failed");
  const Error right_failed = Error::Sentinel("right failed");
  struct {
    Result<Val> left;
    Result<Val> right;
    int right_calls;
    const char* err;
  } cases[] = {
      {Val::Str("a"), Val::Int(1), 1, "a must be int64, float64, time or duration"},
      {Val::Str("a"), right_failed, 1, "right failed"},
      {left_failed, Val::Int(1), 0, "left failed"},
      {Val::Int(1), right_failed, 1, "right failed"},
  };
  for (const auto& c : cases) {
    // New getters for each case start their counts at 0.
    Recorded left(c.left), right(c.right);
    // The context pointer may be null here because Recorded does not use it.
    Result<Val> r = EvaluateMathOp<TestContext>(Context::Background(), nullptr, left, MathOp::Add, right);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(left.calls, 1);
    EXPECT_EQ(right.calls, c.right_calls);
  }
  Recorded three(Val::Int(3)), four(Val::Int(4));
  // 3 * 4 gives 12, the one case here where both getters succeed and the value reaches the caller.
  EXPECT_EQ(EvaluateMathOp<TestContext>(Context::Background(), nullptr, three, MathOp::Mult, four)->AsInt(), 12);
  EXPECT_EQ(EvaluateNegation<TestContext>(Context::Background(), nullptr, three)->AsInt(), -3);
  Recorded broken(left_failed);
  // The error itself is compared, not just its message: the getter's error has to come back
  // unchanged.
  EXPECT_EQ(EvaluateNegation<TestContext>(Context::Background(), nullptr, broken).error(), left_failed);
}

}  // namespace
}  // namespace quarnel::tsl
