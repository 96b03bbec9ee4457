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
  EXPECT_THROW(NewPermanent(Error()), MisuseError);
}

TEST(ConsumerErrorTest, KindsSurviveWrappingAndJoins) {
  const Error base = Error::New("boom");
  const Error perm = NewPermanent(base);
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
      {"joined plain and permanent", Combine({base, perm}), true, false},
      {"downstream member of join", Combine({base, NewDownstream(Error::New("x"))}), false, true},
      {"nested joins", Combine({Combine({base, Error::New("y")}), NewDownstream(perm)}), true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPermanent(c.err), c.permanent) << c.name;
    EXPECT_EQ(IsDownstream(c.err), c.downstream) << c.name;
  }
  // The wrapped error stays reachable.
  EXPECT_TRUE(Is(NewDownstream(Errorf("ctx: {}", perm)), base));
}

TEST(ConsumerErrorTest, CombineRules) {
  const Error a = Error::New("a"), b = Error::New("b"), c = Error::New("c");
  EXPECT_FALSE(Combine({}));
  EXPECT_FALSE(Combine({Error(), Error()}));
  EXPECT_EQ(Combine({Error(), b, Error()}), b);  // a single error is returned itself
  EXPECT_EQ(Combine({a, b}).Message(), "a; b");
  EXPECT_EQ(Combine({Combine({a, b}), c}).Message(), "a; b; c");
  EXPECT_TRUE(Is(Combine({Combine({a, b}), c}), b));
}

TEST(ConsumerErrorTest, RetryableCarriesTheSameBatch) {
  FakeBatch batch = FakeBatch::Make({1, 2});
  const Error base = Error::New("partial failure");
  Error err = NewRetryable<FakeBatch>(base, batch);
  EXPECT_EQ(err.Message(), "partial failure");
  EXPECT_TRUE(Is(err, base));
  // Found through wrapping and joins, with the very view it was made with.
  Error outer = Combine({Error::New("other"), Errorf("send: {}", err)});
  const auto* r = As<Retryable<FakeBatch>>(outer);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Data().Identity(), batch.Identity());
  EXPECT_EQ(r->Err(), base);
  EXPECT_FALSE(IsPermanent(outer));
  batch.Unref();
}

}  // namespace
}  // namespace quarnel::consumererror
