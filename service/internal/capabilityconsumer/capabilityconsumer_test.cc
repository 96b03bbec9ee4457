#include "service/internal/testutil/batches.h"
// (the test batches must be complete before the consumer headers)
#include "service/internal/capabilityconsumer/capabilityconsumer.h"

#include <gtest/gtest.h>

namespace quarnel::service::capabilityconsumer {
namespace {

template <class B>
consumer::ConsumerPtr<B> Sink(bool mutates, std::vector<std::vector<int>>* seen) {
  return *consumer::NewConsumer<B>(
      [seen](const Context&, B b) {
        seen->push_back(b.Items());
        return Error::New("from sink");
      },
      {consumer::WithCapabilities({.mutates_data = mutates})});
}

TEST(CapabilityConsumer, SameCapabilitiesReturnTheConsumerItself) {
  std::vector<std::vector<int>> seen;
  for (bool mutates : {false, true}) {
    auto logs = Sink<tlog::Logs>(mutates, &seen);
    EXPECT_EQ(NewLogs(logs, {.mutates_data = mutates}).get(), logs.get());
    auto metrics = Sink<tmetric::Metrics>(mutates, &seen);
    EXPECT_EQ(NewMetrics(metrics, {.mutates_data = mutates}).get(), metrics.get());
    auto traces = Sink<ttrace::Traces>(mutates, &seen);
    EXPECT_EQ(NewTraces(traces, {.mutates_data = mutates}).get(), traces.get());
    auto profiles = Sink<tprofile::Profiles>(mutates, &seen);
    EXPECT_EQ(NewProfiles(profiles, {.mutates_data = mutates}).get(), profiles.get());
  }
}

TEST(CapabilityConsumer, OtherCapabilitiesChangeOnlyTheReport) {
  for (bool inner : {false, true}) {
    std::vector<std::vector<int>> seen;
    auto sink = Sink<ttrace::Traces>(inner, &seen);
    auto cap = NewTraces(sink, {.mutates_data = !inner});
    ASSERT_NE(cap.get(), sink.get());
    EXPECT_EQ(cap->Capabilities().mutates_data, !inner);
    EXPECT_EQ(sink->Capabilities().mutates_data, inner);

    auto b = ttrace::Traces::Make({4, 5});
    Error err = cap->ConsumeTraces(Context::Background(), b);
    EXPECT_EQ(err.Message(), "from sink") << "the wrapped consumer's error comes back";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<int>{4, 5}));
    EXPECT_EQ(b.Refs(), 1) << "the wrapper takes no reference and drops none";
    EXPECT_FALSE(b.IsPipelineOwned());
    b.Unref();
  }
}

}  // namespace
}  // namespace quarnel::service::capabilityconsumer
