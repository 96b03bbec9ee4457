#include "consumer/tdatabatch/tdatabatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/fanout/fanout.h"
#include "tdata/internal/test_support.h"

namespace quarnel::tdatabatch {
namespace {

using tdata::ScopedPooling;
using namespace consumer;  // NOLINT: the traits under test are the consumer's

// A logs batch with one resource entry and one scope entry holding a record
// per body.
tlog::Logs MakeLogs(const std::vector<std::string>& bodies) {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
  for (const std::string& b : bodies) records.AppendEmpty().Body().SetStr(b);
  return logs;
}

// The bodies of every record, copied out of the batch.
std::vector<std::string> Bodies(const tlog::Logs& logs) {
  std::vector<std::string> out;
  for (int i = 0; i < logs.ResourceLogs().Len(); ++i) {
    auto sls = logs.ResourceLogs().At(i).ScopeLogs();
    for (int j = 0; j < sls.Len(); ++j) {
      auto lrs = sls.At(j).LogRecords();
      for (int k = 0; k < lrs.Len(); ++k) out.emplace_back(lrs.At(k).Body().Str());
    }
  }
  return out;
}

struct Seen {
  const tdata::State* state = nullptr;
  bool read_only = false;
  std::vector<std::string> bodies;
};

// A consumer of real logs batches that records what it was handed. A
// mutating one appends a record; an owner claims the batch as the first
// pipeline component would and drops its first reference on return; a
// keeper holds on to its view of the batch beyond the call.
class LogsRecorder final : public Consumer<tlog::Logs> {
 public:
  enum Flags : unsigned { kMutates = 1, kOwner = 2, kKeep = 4 };
  explicit LogsRecorder(unsigned flags = 0, Error err = {})
      : mutates_(flags & kMutates), owner_(flags & kOwner), keep_(flags & kKeep), err_(std::move(err)) {}

  consumer::Capabilities Capabilities() const override { return {.mutates_data = mutates_}; }
  Error Consume(const Context&, tlog::Logs b) override {
    using T = BatchTraits<tlog::Logs>;
    bool took = owner_ && T::MarkPipelineOwned(b);
    seen.push_back({b.GetState(), b.IsReadOnly(), Bodies(b)});
    if (mutates_) b.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().AppendEmpty().Body().SetStr("added");
    if (keep_) kept = b;
    if (took) T::Unref(b);
    return err_;
  }

  std::vector<Seen> seen;
  std::optional<tlog::Logs> kept;

 private:
  bool mutates_;
  bool owner_;
  bool keep_;
  Error err_;
};

// Hands a batch on as a receiver does: keeps it readable across the call
// and releases it unless a pipeline component took it over.
Error ConsumeAsReceiver(Consumer<tlog::Logs>& c, const tlog::Logs& b) {
  using T = BatchTraits<tlog::Logs>;
  T::Ref(b);
  Error err = c.Consume(Context::Background(), b);
  bool owned = T::IsPipelineOwned(b);
  T::Unref(b);
  if (!owned) T::Unref(b);
  return err;
}

class TdataBatchFanOutTest : public testing::TestWithParam<bool> {
 protected:
  ScopedPooling pooling_{GetParam()};
};

TEST_P(TdataBatchFanOutTest, OneMutatingAndTwoReadOnlyConsumers) {
  auto mut = std::make_shared<LogsRecorder>(LogsRecorder::kMutates | LogsRecorder::kKeep,
                                            Error::New("mutating failed"));
  auto ro1 = std::make_shared<LogsRecorder>();
  auto ro2 = std::make_shared<LogsRecorder>(0u, Error::New("second reader failed"));
  // Read-only consumers listed first: the fan-out still calls the mutating one first.
  ConsumerPtr<tlog::Logs> fan = fanout::NewLogs({ro1, mut, ro2});
  EXPECT_FALSE(fan->Capabilities().mutates_data);

  tlog::Logs logs = MakeLogs({"a", "b"});
  Error err = fan->ConsumeLogs(Context::Background(), logs);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mutating failed; second reader failed");

  const std::vector<std::string> original{"a", "b"};
  // The mutating consumer worked on a mutable copy of its own.
  ASSERT_EQ(mut->seen.size(), 1u);
  EXPECT_NE(mut->seen[0].state, logs.GetState());
  EXPECT_FALSE(mut->seen[0].read_only);
  EXPECT_EQ(mut->seen[0].bodies, original);
  // Both readers shared the caller's batch, read-only, without the change.
  for (const auto& r : {ro1, ro2}) {
    ASSERT_EQ(r->seen.size(), 1u);
    EXPECT_EQ(r->seen[0].state, logs.GetState());
    EXPECT_TRUE(r->seen[0].read_only);
    EXPECT_EQ(r->seen[0].bodies, original);
  }
  EXPECT_TRUE(logs.IsReadOnly());
  EXPECT_EQ(Bodies(logs), original);
  EXPECT_EQ(BatchTraits<tlog::Logs>::ItemCount(logs), 2);

  // The fan-out released its copy once the consumer returned.
  ASSERT_TRUE(mut->kept.has_value());
  EXPECT_MISUSE(BatchTraits<tlog::Logs>::Unref(*mut->kept), "Cannot unref freed data");
  // The caller's reference is still the only one.
  BatchTraits<tlog::Logs>::Unref(logs);
  EXPECT_MISUSE(BatchTraits<tlog::Logs>::Unref(logs), "Cannot unref freed data");
}

TEST_P(TdataBatchFanOutTest, LastMutatingConsumerGetsTheBatchUnlessReadOnly) {
  auto first = std::make_shared<LogsRecorder>(LogsRecorder::kMutates);
  auto last = std::make_shared<LogsRecorder>(LogsRecorder::kMutates);
  ConsumerPtr<tlog::Logs> fan = fanout::NewLogs({first, last});
  EXPECT_TRUE(fan->Capabilities().mutates_data);

  tlog::Logs logs = MakeLogs({"a"});
  EXPECT_FALSE(fan->ConsumeLogs(Context::Background(), logs));
  ASSERT_EQ(first->seen.size(), 1u);
  ASSERT_EQ(last->seen.size(), 1u);
  EXPECT_NE(first->seen[0].state, logs.GetState());
  EXPECT_EQ(last->seen[0].state, logs.GetState());
  // Each saw the batch as handed in; only the last one's change reached the caller.
  EXPECT_EQ(first->seen[0].bodies, std::vector<std::string>{"a"});
  EXPECT_EQ(last->seen[0].bodies, std::vector<std::string>{"a"});
  EXPECT_EQ(Bodies(logs), (std::vector<std::string>{"a", "added"}));

  // A read-only batch is never handed to a mutating consumer: both get copies.
  tlog::Logs frozen = MakeLogs({"x"});
  frozen.MarkReadOnly();
  EXPECT_FALSE(fan->ConsumeLogs(Context::Background(), frozen));
  ASSERT_EQ(last->seen.size(), 2u);
  EXPECT_NE(last->seen[1].state, frozen.GetState());
  EXPECT_FALSE(last->seen[1].read_only);
  EXPECT_EQ(last->seen[1].bodies, std::vector<std::string>{"x"});
  EXPECT_EQ(Bodies(frozen), std::vector<std::string>{"x"});
}

INSTANTIATE_TEST_SUITE_P(Pooling, TdataBatchFanOutTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "On" : "Off"; });

// With pooling on, the batches a pipeline is done with go back to the pools
// while handles to them remain; a new batch draws those records. Nothing of
// the old batches may be touched afterwards (ASan reports it if it is).
TEST(TdataBatchPooling, ReleasedBatchesAreNotUsedAfterRelease) {
  ScopedPooling pooling(true);
  std::optional<tlog::Logs> fresh;
  std::vector<std::string> read_by_last;
  {
    auto mut = std::make_shared<LogsRecorder>(LogsRecorder::kMutates | LogsRecorder::kOwner | LogsRecorder::kKeep);
    auto claim = std::make_shared<LogsRecorder>(LogsRecorder::kOwner | LogsRecorder::kKeep);
    auto reader = std::make_shared<LogsRecorder>(LogsRecorder::kKeep);
    ConsumerPtr<tlog::Logs> fan = fanout::NewLogs({mut, claim, reader});

    tlog::Logs logs = MakeLogs({"one", "two", "three"});
    EXPECT_FALSE(ConsumeAsReceiver(*fan, logs));

    // The first reader claimed the batch and dropped its reference on
    // return; the fan-out's own reference kept it whole for the second.
    ASSERT_EQ(reader->seen.size(), 1u);
    EXPECT_EQ(reader->seen[0].bodies, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(reader->seen[0].read_only);
    ASSERT_EQ(mut->seen.size(), 1u);
    EXPECT_EQ(mut->seen[0].bodies, (std::vector<std::string>{"one", "two", "three"}));
    read_by_last = reader->seen[0].bodies;

    // Both the caller's batch and the mutating consumer's copy were
    // released into the pools: their roots are empty, their handles live.
    EXPECT_EQ(logs.GetOrig()->ResourceLogs.size(), 0u);
    ASSERT_TRUE(mut->kept.has_value());
    EXPECT_EQ(mut->kept->GetOrig()->ResourceLogs.size(), 0u);
    EXPECT_MISUSE(BatchTraits<tlog::Logs>::Unref(logs), "Cannot unref freed data");

    // A new batch reuses the pooled records while the old handles live.
    fresh = MakeLogs({"four", "five", "six", "seven"});
    // The old handles (caller's, recorders' kept views, the fan-out) go here.
  }
  EXPECT_EQ(read_by_last, (std::vector<std::string>{"one", "two", "three"}));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(Bodies(*fresh), (std::vector<std::string>{"four", "five", "six", "seven"}));
  EXPECT_EQ(BatchTraits<tlog::Logs>::ItemCount(*fresh), 4);
  // The new batch goes through a fan-out of its own intact.
  auto r1 = std::make_shared<LogsRecorder>();
  auto r2 = std::make_shared<LogsRecorder>();
  EXPECT_FALSE(ConsumeAsReceiver(*fanout::NewLogs({r1, r2}), *fresh));
  ASSERT_EQ(r2->seen.size(), 1u);
  EXPECT_EQ(r2->seen[0].bodies, (std::vector<std::string>{"four", "five", "six", "seven"}));
}

// Item counts and encoded sizes of every signal through its traits.
TEST(TdataBatchTraits, ItemCountsAndSizesPerSignal) {
  tlog::Logs logs = MakeLogs({"a", "b"});
  logs.ResourceLogs().AppendEmpty().ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  EXPECT_EQ(BatchTraits<tlog::Logs>::ItemCount(logs), 3);
  Result<std::vector<uint8_t>> log_bytes = tlog::ProtoMarshaler().MarshalLogs(logs);
  ASSERT_TRUE(log_bytes.ok());
  EXPECT_GT(log_bytes->size(), 0u);
  EXPECT_EQ(BatchTraits<tlog::Logs>::ProtoSize(logs), static_cast<int64_t>(log_bytes->size()));

  // Data points, not metrics.
  tmetric::Metrics metrics = tmetric::NewMetrics();
  auto ms = metrics.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics();
  auto gauge = ms.AppendEmpty().SetEmptyGauge();
  for (int i = 0; i < 2; ++i) gauge.DataPoints().AppendEmpty().SetIntValue(i);
  auto sum = ms.AppendEmpty().SetEmptySum();
  for (int i = 0; i < 3; ++i) sum.DataPoints().AppendEmpty().SetDoubleValue(1.5);
  EXPECT_EQ(metrics.MetricCount(), 2);
  EXPECT_EQ(BatchTraits<tmetric::Metrics>::ItemCount(metrics), 5);
  Result<std::vector<uint8_t>> metric_bytes = tmetric::ProtoMarshaler().MarshalMetrics(metrics);
  ASSERT_TRUE(metric_bytes.ok());
  EXPECT_EQ(BatchTraits<tmetric::Metrics>::ProtoSize(metrics), static_cast<int64_t>(metric_bytes->size()));

  ttrace::Traces traces = ttrace::NewTraces();
  auto spans = traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans();
  for (const char* name : {"s1", "s2", "s3", "s4"}) spans.AppendEmpty().SetName(name);
  spans.At(0).Events().AppendEmpty();  // events are not items
  EXPECT_EQ(BatchTraits<ttrace::Traces>::ItemCount(traces), 4);
  Result<std::vector<uint8_t>> trace_bytes = ttrace::ProtoMarshaler().MarshalTraces(traces);
  ASSERT_TRUE(trace_bytes.ok());
  EXPECT_EQ(BatchTraits<ttrace::Traces>::ProtoSize(traces), static_cast<int64_t>(trace_bytes->size()));

  // Samples, not profiles.
  tprofile::Profiles profiles = tprofile::NewProfiles();
  auto ps = profiles.ResourceProfiles().AppendEmpty().ScopeProfiles().AppendEmpty().Profiles();
  for (int n : {3, 2}) {
    auto p = ps.AppendEmpty();
    for (int i = 0; i < n; ++i) p.Samples().AppendEmpty();
  }
  EXPECT_EQ(profiles.ProfileCount(), 2);
  EXPECT_EQ(BatchTraits<tprofile::Profiles>::ItemCount(profiles), 5);
  // The size of the batch as it is; encoding converts the resource attribute
  // into string-table references, after which size and output agree.
  profiles.ResourceProfiles().At(0).Resource().Attributes().PutStr("service.name", "svc");
  const int64_t inline_size = BatchTraits<tprofile::Profiles>::ProtoSize(profiles);
  Result<std::vector<uint8_t>> profile_bytes = tprofile::ProtoMarshaler().MarshalProfiles(profiles);
  ASSERT_TRUE(profile_bytes.ok());
  EXPECT_NE(inline_size, static_cast<int64_t>(profile_bytes->size()));
  EXPECT_EQ(BatchTraits<tprofile::Profiles>::ProtoSize(profiles), static_cast<int64_t>(profile_bytes->size()));
  EXPECT_EQ(BatchTraits<tprofile::Profiles>::ProtoSize(tprofile::NewProfiles()), 2);
}

// The shared-state operations of every signal's traits.
template <typename B>
class TdataBatchLifecycle : public testing::Test {};
using Signals = testing::Types<tlog::Logs, tmetric::Metrics, ttrace::Traces, tprofile::Profiles>;
TYPED_TEST_SUITE(TdataBatchLifecycle, Signals);

TYPED_TEST(TdataBatchLifecycle, NewRefUnrefAndPipelineOwnership) {
  using T = BatchTraits<TypeParam>;
  ScopedPooling pooling(true);
  TypeParam b = T::New();
  EXPECT_FALSE(b.IsReadOnly());
  EXPECT_FALSE(T::IsPipelineOwned(b));
  EXPECT_EQ(T::ItemCount(b), 0);

  TypeParam view = b;  // a view of the same batch
  EXPECT_TRUE(T::MarkPipelineOwned(view));
  EXPECT_TRUE(T::IsPipelineOwned(b));
  EXPECT_FALSE(T::MarkPipelineOwned(b));
  EXPECT_FALSE(b.IsReadOnly());

  TypeParam copy = T::New();
  b.CopyTo(copy);
  EXPECT_FALSE(T::IsPipelineOwned(copy));

  T::Ref(b);
  T::Unref(view);
  T::Unref(b);  // the last reference
  EXPECT_MISUSE(T::Unref(b), "Cannot unref freed data");
  T::Unref(copy);
  EXPECT_MISUSE(T::Unref(copy), "Cannot unref freed data");
}

}  // namespace
}  // namespace quarnel::tdatabatch
