#include "internal/base/loss_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kDrop = "Exporting failed. Dropping data.";

// A LossLog on a clock the test moves, writing to an observer behind a
// sampler that would thin out a flood of records.
struct Rig {
  std::shared_ptr<ObserverCore> obs = std::make_shared<ObserverCore>();
  LossLog::Clock::time_point t{std::chrono::hours(1)};
  std::shared_ptr<LossLog> log = LossLog::New(Logger(std::make_shared<SamplingCore>(obs, 1s, 2, 1000)),
                                              LossLog::Options{.now = [this] { return t; }, .background = false});

  int64_t Sum(std::string_view key) const {
    int64_t n = 0;
    for (const auto& l : obs->All()) {
      if (const Plain* v = l.Find(key)) n += v->AsInt();
    }
    return n;
  }
  size_t Records() const { return obs->All().size(); }
};

TEST(LossLog, BurstIsOneFullRecordThenOneSummaryPerWindowWithExactSums) {
  Rig r;
  // 100 refused requests a second for 5 s, 7 items each, the error changing.
  int64_t items = 0;
  for (int i = 0; i < 500; ++i) {
    r.log->Record(Level::Error, kDrop, "dropped", 7, {ErrorField(Error::New("refused " + std::to_string(i)))});
    items += 7;
    r.t += 10ms;
    if (i % 10 == 0) (void)r.log->FlushDue();
  }
  r.log->Flush();
  EXPECT_EQ(r.Sum("dropped_items"), items);
  // The first in full (no requests count), one summary each second after.
  EXPECT_EQ(r.Sum("dropped_requests"), 499);
  EXPECT_GE(r.Records(), 5u);
  EXPECT_LE(r.Records(), 7u);
  auto all = r.obs->All();
  EXPECT_EQ(all[0].entry.message, kDrop);
  EXPECT_EQ(all[0].Find("error")->AsString(), "refused 0");
  EXPECT_EQ(all[0].Find("dropped_requests"), nullptr);
  EXPECT_THAT(all[1].entry.message, HasSubstr(std::string(kDrop) + " (and "));
  EXPECT_THAT(all[1].entry.message, HasSubstr(" more like it in the last 1 s: "));
  EXPECT_EQ(all[1].entry.level, Level::Error);
  // The summary carries the last summed record's error.
  EXPECT_THAT(all[1].Find("error")->AsString(), HasSubstr("refused "));
  EXPECT_NE(all[1].Find("error")->AsString(), "refused 0");
}

TEST(LossLog, QuietWindowEndsTheBurstAndTheNextLossIsWrittenInFull) {
  Rig r;
  r.log->Record(Level::Error, kDrop, "dropped", 3);
  r.log->Record(Level::Error, kDrop, "dropped", 4);
  r.t += 1s;
  EXPECT_FALSE(r.log->FlushDue());  // the summary is written, nothing waits
  ASSERT_EQ(r.Records(), 2u);
  EXPECT_EQ(r.obs->All()[1].entry.message, std::string(kDrop) + " (and 1 more like it in the last 1 s: 4 items)");
  r.t += 1s;  // a window with nothing in it
  r.log->Record(Level::Error, kDrop, "dropped", 5);
  ASSERT_EQ(r.Records(), 3u);
  EXPECT_EQ(r.obs->All()[2].entry.message, kDrop);
  EXPECT_EQ(r.obs->All()[2].Find("dropped_items")->AsInt(), 5);
}

TEST(LossLog, SumsLeftWhenTheWindowEndedAreWrittenByTheNextRecord) {
  Rig r;  // no flushing thread, no FlushDue
  r.log->Record(Level::Error, kDrop, "dropped", 1);
  r.log->Record(Level::Error, kDrop, "dropped", 2);
  r.t += 1500ms;
  r.log->Record(Level::Error, kDrop, "dropped", 4);  // summed into the next window
  ASSERT_EQ(r.Records(), 2u);
  EXPECT_EQ(r.obs->All()[1].Find("dropped_items")->AsInt(), 2);
  r.log.reset();  // the end writes the rest
  EXPECT_EQ(r.Sum("dropped_items"), 7);
  EXPECT_EQ(r.Records(), 3u);
}

TEST(LossLog, ShutdownWritesWhatIsSummedWithTheTimeItCovers) {
  Rig r;
  r.log->Record(Level::Warn, kDrop, "dropped", 10);
  for (int i = 0; i < 4; ++i) r.log->Record(Level::Warn, kDrop, "dropped", 10);
  r.t += 400ms;
  r.log.reset();
  ASSERT_EQ(r.Records(), 2u);
  EXPECT_EQ(r.obs->All()[1].entry.message, std::string(kDrop) + " (and 4 more like it in the last 0.4 s: 40 items)");
  EXPECT_EQ(r.Sum("dropped_items"), 50);
}

TEST(LossLog, MessagesAndLevelsAreSummedApart) {
  Rig r;
  for (int i = 0; i < 3; ++i) {
    r.log->Record(Level::Error, "Exporting failed. Rejecting data.", "rejected", 2);
    r.log->Record(Level::Error, kDrop, "dropped", 5);
    r.log->Record(Level::Info, kDrop, "kept", 1);
  }
  r.log->Flush();
  EXPECT_EQ(r.Sum("rejected_items"), 6);
  EXPECT_EQ(r.Sum("dropped_items"), 15);
  EXPECT_EQ(r.Sum("kept_items"), 3);
  EXPECT_EQ(r.Records(), 6u);
}

TEST(LossLog, TheFlushingThreadWritesTheSummaryWhenTheWindowEnds) {
  auto obs = std::make_shared<ObserverCore>();
  std::shared_ptr<LossLog> log = LossLog::New(Logger(obs), LossLog::Options{.window = 200ms});
  for (int i = 0; i < 10; ++i) log->Record(Level::Error, kDrop, "dropped", 1);
  // Kept alive, never flushed by the test: the summary comes on its own.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (obs->All().size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(obs->All().size(), 2u);
  EXPECT_EQ(obs->All()[1].Find("dropped_items")->AsInt(), 9);
  EXPECT_EQ(obs->All()[1].Find("dropped_requests")->AsInt(), 9);
}

}  // namespace
}  // namespace quarnel
