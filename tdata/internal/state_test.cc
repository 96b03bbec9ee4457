/*
 * Pins down the rules of State, first on bare objects and then through whole tlog::Logs batches.
 * The bare tests follow the one-way marks and the reference count, including releases from eight
 * threads at once. The batch tests build small trees with Fill, then move, copy, freeze or drop
 * them and check the records as well as the state behind them. They run with record pooling on and
 * off and expect the same results either way.
 */
#include "tdata/internal/state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tdata/internal/test_support.h"
#include "tdata/tlog/logs.h"

namespace quarnel::tdata {
namespace {

TEST(StateTest, FlagsOnlyGoOneWay) {
  State s;
  EXPECT_FALSE(s.IsReadOnly());
  EXPECT_TRUE(s.MarkPipelineOwned());
  EXPECT_FALSE(s.MarkPipelineOwned());
  EXPECT_FALSE(s.MarkPipelineOwned());
  // Both marks are bits of one word, so claiming the batch must leave the read-only bit clear.
  EXPECT_FALSE(s.IsReadOnly());
  s.AssertMutable();  // mutable: nothing happens
  s.MarkReadOnly();
  s.MarkReadOnly();
  EXPECT_TRUE(s.IsReadOnly());
  EXPECT_MISUSE(s.AssertMutable(), kSharedAccess);
}

TEST(StateTest, RefUnrefSequences) {
  State single;
  EXPECT_TRUE(single.Unref());

  // The count runs 1, 2, 1, 0, and then -1 and -2 on the two releases that throw.
  State s;
  s.Ref();
  EXPECT_FALSE(s.Unref());
  EXPECT_TRUE(s.Unref());
  EXPECT_MISUSE(s.Unref(), "Cannot unref freed data");
  // The decrement stays: the count is now below zero and keeps failing.
  EXPECT_MISUSE(s.Unref(), "Cannot unref freed data");
}

TEST(StateTest, ExactlyOneConcurrentUnrefSeesTheLast) {
  State s;
  constexpr int kThreads = 8, kPerThread = 1000;
  // The state starts with one reference, so 8 * 1000 - 1 = 7999 more match the 8000 releases below
  // exactly. With fewer, a thread would throw out of its lambda and end the process; with more, no
  // release would see the last.
  for (int i = 0; i < kThreads * kPerThread - 1; ++i) s.Ref();
  std::atomic<int> last{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        if (s.Unref()) last.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(last.load(), 1);
}

class BatchRootTest : public ::testing::TestWithParam<bool> {
 protected:
  // Lives as long as the fixture, so the batches local to a test body are gone before the gate is
  // restored.
  ScopedPooling pooling_{GetParam()};
};

void Fill(const tlog::Logs& logs, int resources) {
  for (int i = 0; i < resources; ++i) {
    auto rl = logs.ResourceLogs().AppendEmpty();
    rl.Resource().Attributes().PutStr("host", "h" + std::to_string(i));
    rl.ScopeLogs().AppendEmpty().LogRecords().AppendEmpty().Body().SetStr("line");
  }
}

TEST_P(BatchRootTest, NewBatchIsMutableAndHoldsOneReference) {
  tlog::Logs logs = tlog::NewLogs();
  EXPECT_FALSE(logs.IsReadOnly());
  EXPECT_EQ(logs.ResourceLogs().Len(), 0);
  EXPECT_TRUE(logs.GetState()->MarkPipelineOwned());
  EXPECT_TRUE(logs.GetState()->Unref());
}

TEST_P(BatchRootTest, MoveToHandsOverEntriesAndKeepsStates) {
  tlog::Logs src = tlog::NewLogs(), dest = tlog::NewLogs();
  Fill(src, 2);
  Fill(dest, 3);
  // Only src gets a second reference, so after the move src must still take two releases and dest
  // one.
  src.GetState()->Ref();
  src.MoveTo(dest);
  // Neither 3 nor 5: the move replaces what dest held instead of appending to it.
  EXPECT_EQ(dest.ResourceLogs().Len(), 2);
  EXPECT_EQ(dest.ResourceLogs().At(1).Resource().Attributes().Get("host").first.Str(), "h1");
  EXPECT_EQ(src.ResourceLogs().Len(), 0);
  EXPECT_FALSE(src.IsReadOnly());
  Fill(src, 1);  // still usable
  EXPECT_EQ(src.ResourceLogs().Len(), 1);
  // The reference count did not move between the batches.
  EXPECT_FALSE(src.GetState()->Unref());
  EXPECT_TRUE(src.GetState()->Unref());
  EXPECT_TRUE(dest.GetState()->Unref());
}

TEST_P(BatchRootTest, MoveToItself) {
  tlog::Logs logs = tlog::NewLogs();
  Fill(logs, 2);
  logs.MoveTo(logs);
  EXPECT_EQ(logs.ResourceLogs().Len(), 2);
  logs.MarkReadOnly();
  // The check for a mutable batch applies even when source and destination are the same.
  EXPECT_MISUSE(logs.MoveTo(logs), kSharedAccess);
  EXPECT_EQ(logs.ResourceLogs().Len(), 2);
}

TEST_P(BatchRootTest, ReadOnlyBatches) {
  tlog::Logs ro = tlog::NewLogs(), rw = tlog::NewLogs();
  Fill(ro, 2);
  ro.MarkReadOnly();
  // Copy out of a read-only batch works.
  ro.CopyTo(rw);
  EXPECT_EQ(rw.ResourceLogs().Len(), 2);
  // Nothing may be written into it, not even a copy of itself.
  EXPECT_MISUSE(rw.CopyTo(ro), kSharedAccess);
  EXPECT_MISUSE(ro.CopyTo(ro), kSharedAccess);
  EXPECT_MISUSE(ro.MoveTo(rw), kSharedAccess);
  EXPECT_MISUSE(rw.MoveTo(ro), kSharedAccess);
  // Still 2: the refused move into ro did not empty its source.
  EXPECT_EQ(rw.ResourceLogs().Len(), 2);
  // Every view derived from the batch refuses changes, however deep.
  auto rl = ro.ResourceLogs().At(0);
  auto rec = rl.ScopeLogs().At(0).LogRecords().At(0);
  EXPECT_MISUSE(rec.SetSeverityText("x"), kSharedAccess);
  EXPECT_MISUSE(rec.Body().SetInt(1), kSharedAccess);
  EXPECT_MISUSE(rl.Resource().Attributes().PutStr("k", "v"), kSharedAccess);
  EXPECT_MISUSE(rl.ScopeLogs().AppendEmpty(), kSharedAccess);
  EXPECT_EQ(rec.Body().Str(), "line");
  EXPECT_EQ(rl.Resource().Attributes().Len(), 1);
}

TEST_P(BatchRootTest, CopiesOfTheBatchKeepTheTreeAlive) {
  tlog::LogRecord rec;
  {
    tlog::Logs outer = tlog::NewLogs();
    {
      tlog::Logs inner = tlog::NewLogs();
      Fill(inner, 1);
      outer = inner;
      rec = inner.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
    }
    // `inner` is gone; `outer` still shares its tree.
    EXPECT_EQ(rec.Body().Str(), "line");
    // A write through a view taken from inner shows up in outer, so the assignment shared the tree
    // and did not clone it.
    rec.SetSeverityText("kept");
    EXPECT_EQ(outer.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).SeverityText(), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(Pooling, BatchRootTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace quarnel::tdata
