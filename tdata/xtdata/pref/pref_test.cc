/*
 * Drives batches through sequences of Ref and Unref and checks when their content disappears. A
 * new batch already counts one reference, so each test ends with one more Unref than it made Ref
 * calls, and one beyond that must throw. ScopedPooling sets the pooling gate for a scope; most
 * cases run with it on and off, because only a last drop with pooling on empties the tree. The
 * final test shares one batch between threads.
 */
#include "tdata/xtdata/pref/pref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tdata/internal/pool.h"
#include "tdata/internal/test_support.h"
#include "tdata/tlog/logs.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::xtdata::pref {
namespace {

using tdata::ScopedPooling;

// A batch with one resource entry, one scope entry and one log record with
// a body and an attribute.
tlog::Logs FilledLogs() {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "svc");
  auto lr = rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty();
  lr.Body().SetStr("hello");
  lr.Attributes().PutInt("n", 7);
  return logs;
}

// The lengths are tested before At(0), so an emptied batch gives false instead of an access to a
// missing entry.
bool StillFilled(const tlog::Logs& logs) {
  if (logs.ResourceLogs().Len() != 1) return false;
  auto rl = logs.ResourceLogs().At(0);
  auto sl = rl.ScopeLogs();
  return rl.Resource().Attributes().Get("service.name").first.Str() == "svc" && sl.Len() == 1 &&
         sl.At(0).LogRecords().Len() == 1 && sl.At(0).LogRecords().At(0).Body().Str() == "hello";
}

TEST(PRef, MarkPipelineOwnedOnce) {
  tlog::Logs logs = tlog::NewLogs();
  EXPECT_TRUE(MarkPipelineOwnedLogs(logs));
  EXPECT_FALSE(MarkPipelineOwnedLogs(logs));
  EXPECT_FALSE(logs.IsReadOnly());

  // The two marks do not disturb each other: a read-only batch can still be claimed once, and
  // claiming it leaves it read-only.
  tlog::Logs ro = tlog::NewLogs();
  ro.MarkReadOnly();
  EXPECT_TRUE(MarkPipelineOwnedLogs(ro));
  EXPECT_FALSE(MarkPipelineOwnedLogs(ro));
  EXPECT_TRUE(ro.IsReadOnly());
}

TEST(PRef, RefUnrefSequences) {
  for (bool pooling : {false, true}) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(testing::Message() << "pooling=" << pooling << " read_only=" << read_only);
      ScopedPooling scoped(pooling);
      tlog::Logs logs = FilledLogs();
      if (read_only) logs.MarkReadOnly();

      // Together with the reference the batch is born with, these two bring the count to 3.
      RefLogs(logs);
      RefLogs(logs);
      UnrefLogs(logs);  // count 2
      UnrefLogs(logs);  // count 1: other holders remain, nothing changes
      EXPECT_TRUE(StillFilled(logs));

      // Emptying this thread's cache first means that the chunk counts below come from this batch
      // alone: 1 when its chunk is released, 0 when the tree keeps it.
      tdata::DrainChunkCache();
      const size_t reserved = logs.GetState()->GetArena().BytesReserved();
      ASSERT_GT(reserved, 0u);
      UnrefLogs(logs);  // the last reference
      if (pooling) {
        // Everything under the root went: the tree's chunk to the thread's
        // cache; the root stays with the batch's handles, empty.
        EXPECT_EQ(logs.GetOrig()->ResourceLogs.size(), 0u);
        EXPECT_EQ(logs.GetState()->GetArena().BytesReserved(), 0u);
        EXPECT_EQ(tdata::CachedChunkCount(), 1u);
      } else {
        EXPECT_TRUE(StillFilled(logs));
        EXPECT_EQ(logs.GetState()->GetArena().BytesReserved(), reserved);
        EXPECT_EQ(tdata::CachedChunkCount(), 0u);
      }

      // Called twice to show that a refused drop does not bring the count back to a state where
      // the next one would pass.
      EXPECT_MISUSE(UnrefLogs(logs), "Cannot unref freed data");
      EXPECT_MISUSE(UnrefLogs(logs), "Cannot unref freed data");
      EXPECT_EQ(logs.IsReadOnly(), read_only);
    }
  }
}

TEST(PRef, SingleUnrefReleasesNewBatch) {
  ScopedPooling scoped(true);
  tlog::Logs logs = FilledLogs();
  // Both handles share one state and one count, so the drop made through copy empties what logs
  // sees.
  tlog::Logs copy = logs;  // another handle on the same tree
  UnrefLogs(copy);
  EXPECT_EQ(logs.ResourceLogs().Len(), 0);
  EXPECT_MISUSE(UnrefLogs(logs), "Cannot unref freed data");
}

TEST(PRef, MetricsAndTracesFollowTheSameRules) {
  for (bool pooling : {false, true}) {
    ScopedPooling scoped(pooling);
    tmetric::Metrics metrics = tmetric::NewMetrics();
    auto gauge =
        metrics.ResourceMetrics().AppendEmpty().ScopeMetrics().AppendEmpty().Metrics().AppendEmpty().SetEmptyGauge();
    gauge.DataPoints().AppendEmpty().SetIntValue(1);
    ttrace::Traces traces = ttrace::NewTraces();
    traces.ResourceSpans().AppendEmpty().ScopeSpans().AppendEmpty().Spans().AppendEmpty().SetName("op");

    EXPECT_TRUE(MarkPipelineOwnedMetrics(metrics));
    EXPECT_FALSE(MarkPipelineOwnedMetrics(metrics));
    RefMetrics(metrics);
    // This takes the count from 2 back to 1, so the data point must still be there whatever the
    // pooling setting.
    UnrefMetrics(metrics);
    EXPECT_EQ(metrics.DataPointCount(), 1);
    UnrefMetrics(metrics);
    // With pooling on the content went back to the pools; off, it stays.
    EXPECT_EQ(metrics.DataPointCount(), pooling ? 0 : 1);
    EXPECT_MISUSE(UnrefMetrics(metrics), "Cannot unref freed data");

    RefTraces(traces);
    UnrefTraces(traces);
    EXPECT_EQ(traces.SpanCount(), 1);
    UnrefTraces(traces);
    EXPECT_EQ(traces.SpanCount(), pooling ? 0 : 1);
    EXPECT_MISUSE(UnrefTraces(traces), "Cannot unref freed data");
  }
}

TEST(PRef, GateIsReadAtTheLastUnref) {
  tlog::Logs logs = FilledLogs();
  {
    ScopedPooling on(true);
    RefLogs(logs);
  }
  {
    ScopedPooling on(true);
    UnrefLogs(logs);
  }
  // The count goes 1, 2, 1 while pooling is on and reaches 0 only here, with it off. The content
  // stays, so the setting in force at earlier calls has no effect.
  ScopedPooling off(false);
  UnrefLogs(logs);
  EXPECT_TRUE(StillFilled(logs));
}

TEST(PRef, ConcurrentHoldersReleaseOnce) {
  ScopedPooling scoped(true);
  tlog::Logs logs = FilledLogs();
  logs.MarkReadOnly();
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  // Every thread holds a reference of its own before any is dropped.
  for (int t = 0; t < kThreads; ++t) RefLogs(logs);
  std::atomic<int> alive_after{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The count is 9 when the threads start. Each pair of calls here moves it up and down by
      // one, and the thread's own reference keeps it above zero throughout.
      for (int i = 0; i < kRounds; ++i) {
        RefLogs(logs);
        UnrefLogs(logs);
      }
      // The content is read before this thread gives up its own reference; after that drop it
      // would no longer have a claim on the batch.
      if (StillFilled(logs)) alive_after.fetch_add(1);
      UnrefLogs(logs);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(alive_after.load(), kThreads);
  EXPECT_TRUE(StillFilled(logs));  // the batch's own first reference remains
  UnrefLogs(logs);
  EXPECT_EQ(logs.ResourceLogs().Len(), 0);
  EXPECT_MISUSE(UnrefLogs(logs), "Cannot unref freed data");
}

}  // namespace
}  // namespace quarnel::xtdata::pref
