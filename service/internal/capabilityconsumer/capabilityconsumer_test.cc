/*
 * Checks that the constructors add a wrapper only when the requested capabilities differ from
 * those reported, and that such a wrapper alters nothing but the report. Sink supplies a consumer
 * that records the items it gets and then fails, so one call shows both the data going in and the
 * error coming back.
 */
#include "service/internal/capabilityconsumer/capabilityconsumer.h"

#include <gtest/gtest.h>

#include "service/internal/testutil/items.h"
#include "tdata/internal/test_support.h"

namespace quarnel::service::capabilityconsumer {
namespace {

// The constructors are called qualified: unqualified, argument-dependent lookup
// also finds consumer::NewLogs (and the others), and clang 14 with libstdc++ 12
// fails hard while checking their std::function parameter.
template <class B>
consumer::ConsumerPtr<B> Sink(bool mutates, std::vector<std::vector<int>>* seen) {
  // seen is captured as a raw pointer, so the vector must outlive the consumer.
  return *consumer::NewConsumer<B>(
      [seen](const Context&, B b) {
        seen->push_back(testutil::Items(b));
        return Error::New("from sink");
      },
      {.capabilities = {.mutates_data = mutates}});
}

TEST(CapabilityConsumer, SameCapabilitiesReturnTheConsumerItself) {
  std::vector<std::vector<int>> seen;
  for (bool mutates : {false, true}) {
    auto logs = Sink<tlog::Logs>(mutates, &seen);
    // Comparing addresses proves that no wrapper was put in between; equal capabilities alone
    // would not.
    EXPECT_EQ(capabilityconsumer::NewLogs(logs, {.mutates_data = mutates}).get(), logs.get());
    auto metrics = Sink<tmetric::Metrics>(mutates, &seen);
    EXPECT_EQ(capabilityconsumer::NewMetrics(metrics, {.mutates_data = mutates}).get(), metrics.get());
    auto traces = Sink<ttrace::Traces>(mutates, &seen);
    EXPECT_EQ(capabilityconsumer::NewTraces(traces, {.mutates_data = mutates}).get(), traces.get());
    auto profiles = Sink<tprofile::Profiles>(mutates, &seen);
    EXPECT_EQ(capabilityconsumer::NewProfiles(profiles, {.mutates_data = mutates}).get(), profiles.get());
  }
}

// Covers both directions: a consumer that mutates reported as one that does not, and the reverse.
TEST(CapabilityConsumer, OtherCapabilitiesChangeOnlyTheReport) {
  for (bool inner : {false, true}) {
    std::vector<std::vector<int>> seen;
    auto sink = Sink<ttrace::Traces>(inner, &seen);
    auto cap = capabilityconsumer::NewTraces(sink, {.mutates_data = !inner});
    ASSERT_NE(cap.get(), sink.get());
    EXPECT_EQ(cap->Capabilities().mutates_data, !inner);
    EXPECT_EQ(sink->Capabilities().mutates_data, inner);

    using T = consumer::BatchTraits<ttrace::Traces>;
    auto b = testutil::MakeBatch<ttrace::Traces>({4, 5});
    // b is passed as a copy of the handle, so the test can still inspect the batch and release it
    // afterwards.
    Error err = cap->ConsumeTraces(Context::Background(), b);
    EXPECT_EQ(err.Message(), "from sink") << "the wrapped consumer's error comes back";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<int>{4, 5}));
    EXPECT_FALSE(T::IsPipelineOwned(b));
    EXPECT_FALSE(b.IsReadOnly());
    // The wrapper took no reference and dropped none: exactly one is left.
    T::Unref(b);
    EXPECT_MISUSE(T::Unref(b), "Cannot unref freed data");
  }
}

}  // namespace
}  // namespace quarnel::service::capabilityconsumer
