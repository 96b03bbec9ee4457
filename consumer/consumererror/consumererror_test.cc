/*
 * Builds errors, wraps and joins them, and asks the predicates, As and Is what they can still
 * find. The first two tests cover permanent and downstream errors; the last one covers a retryable
 * error and compares FakeBatch identities to show that the batch state is shared.
 */
#include "consumer/consumererror/consumererror.h"

#include <gtest/gtest.h>

#include "consumer/consumertest/fake_batch.h"

namespace quarnel::consumererror {
namespace {

using consumertest::FakeBatch;

TEST(ConsumerErrorTest, Texts) {
  const Error base = Error::New("connection refused");
  EXPECT_EQ(NewPermanent(base).Message(), "Permanent error: connection refused");
  EXPECT_EQ(NewDownstream(base).Message(), "connection refused");
  EXPECT_THROW((void)NewPermanent(Error()), MisuseError);  // throws: nothing to wrap
}

TEST(ConsumerErrorTest, KindsSurviveWrappingAndJoins) {
  const Error base = Error::New("boom");
  const Error perm = NewPermanent(base);
  // The two flags are independent: a downstream error around a wrapped permanent one is expected
  // to report both.
  struct Case {
    const char* name;
    Error err;
    bool permanent;
    bool downstream;
  } cases[] = {
      {"empty", Error(), false, false},
      {"plain", base, false, false},
      {"permanent", perm, true, false},
      {"wrapped permanent", Errorf("exporting: {}", perm), true, false},
      {"wrapped then downstream", NewDownstream(Errorf("exporting: {}", perm)), true, true},
      {"downstream of plain", NewDownstream(base), false, true},
      {"joined plain and permanent", Join({base, perm}, kErrorListSeparator), true, false},
      {"downstream member of join", Join({base, NewDownstream(Error::New("x"))}, kErrorListSeparator), false, true},
      {"nested joins", Join({Join({base, Error::New("y")}), NewDownstream(perm)}, kErrorListSeparator), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPermanent(c.err), c.permanent) << c.name;
    EXPECT_EQ(IsDownstream(c.err), c.downstream) << c.name;
  }
  // The wrapped error stays reachable.
  EXPECT_TRUE(Is(NewDownstream(Errorf("ctx: {}", perm)), base));
}

TEST(ConsumerErrorTest, RetryableCarriesTheSameBatch) {
  // Make starts the count at 1, and copying the view into the error copies only a pointer without
  // raising it. The single Unref at the end therefore deletes the state; err and outer still hold
  // the pointer then, so Data() must not be used after it.
  FakeBatch batch = FakeBatch::Make({1, 2});
  const Error base = Error::New("partial failure");
  Error err = NewRetryable<FakeBatch>(base, batch);
  EXPECT_EQ(err.Message(), "partial failure");
  EXPECT_TRUE(Is(err, base));
  // Found through wrapping and joins, with the very view it was made with.
  Error outer = Join({Error::New("other"), Errorf("send: {}", err)}, kErrorListSeparator);
  const auto* r = As<Retryable<FakeBatch>>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Data().Identity(), batch.Identity());
  EXPECT_EQ(r->Err(), base);
  EXPECT_FALSE(IsPermanent(outer));
  batch.Unref();
}

}  // namespace
}  // namespace quarnel::consumererror
