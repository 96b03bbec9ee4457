/*
 * Checks consumers built from plain functions, using FakeBatch in place of a real signal type: the
 * declared capabilities, the refusal of a null function, and the unchanged passage of batch and
 * error through both a direct and a bound call.
 */
#include "consumer/consumer.h"

#include <gtest/gtest.h>

#include "consumer/consumertest/fake_batch.h"

namespace quarnel::consumer {
namespace {

using consumertest::FakeBatch;

TEST(ConsumerTest, CapabilitiesFromOptions) {
  auto fn = [](const Context&, FakeBatch) { return Error(); };
  // The batch type is spelled out because a lambda is not a std::function, so B could not be
  // deduced from it.
  auto plain = NewConsumer<FakeBatch>(fn);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)->Capabilities().mutates_data);

  auto mutating = NewConsumer<FakeBatch>(fn, {.capabilities = {.mutates_data = true}});
  ASSERT_TRUE(mutating.ok());
  EXPECT_TRUE((*mutating)->Capabilities().mutates_data);
  // The per-signal constructors pass the options on.
  EXPECT_TRUE((*NewTraces<FakeBatch>(fn, {.capabilities = {.mutates_data = true}}))->Capabilities().mutates_data);
}

TEST(ConsumerTest, NullFunctionRefusedForEverySignal) {
  // nullptr converts to an empty ConsumeFunc, which the factory tests before it allocates a
  // consumer.
  EXPECT_EQ(NewConsumer<FakeBatch>(nullptr).error().Message(), "nil consumer func");
  // The per-signal constructors share the same path.
  EXPECT_EQ(NewLogs<FakeBatch>(nullptr).error().Message(), "nil consumer func");
  EXPECT_EQ(NewMetrics<FakeBatch>(nullptr).error().Message(), "nil consumer func");
  EXPECT_EQ(NewTraces<FakeBatch>(nullptr).error().Message(), "nil consumer func");
  EXPECT_EQ(NewProfiles<FakeBatch>(nullptr).error().Message(), "nil consumer func");
}

TEST(ConsumerTest, PassesBatchAndReturnsErrorUnchanged) {
  const Error failure = Error::New("boom");
  const void* seen = nullptr;
  // The lambda captures seen and failure by reference, so both must outlive every call through c
  // or bound.
  auto c = NewConsumer<FakeBatch>([&](const Context&, FakeBatch b) {
    seen = b.Identity();
    return failure;
  });
  ASSERT_TRUE(c.ok());
  FakeBatch b = FakeBatch::Make({1});
  Error err = (*c)->Consume(Context::Background(), b);
  EXPECT_EQ(err, failure);        // the same error object
  EXPECT_EQ(seen, b.Identity());  // the caller's batch, not a copy

  // The bound consume operation calls the consumer's own.
  seen = nullptr;
  // Clearing seen first keeps the earlier call's pointer from satisfying the check below.
  ConsumeFunc<FakeBatch> bound = BindConsume(*c);
  EXPECT_EQ(bound(Context::Background(), b), failure);
  EXPECT_EQ(seen, b.Identity());
  b.Unref();
}

}  // namespace
}  // namespace quarnel::consumer
