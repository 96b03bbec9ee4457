/*
 * Drives the limiter with made-up heap readings, a hand-set clock and a manual ticker, so no test
 * depends on the real heap or on waiting. Harness builds the limiter and keeps the figures its
 * callbacks return. Most tests call Check, which runs one check directly on the test thread; the
 * start and stop test ticks the ticker so that the real check task does the work. Results are read
 * from the refusal flag, the observed log lines, the collection counter and the events a host has
 * collected.
 */
#include "internal/memorylimiter/memorylimiter.h"

#include <gtest/gtest.h>

#include "component/componentstatus/status.h"

namespace quarnel::memorylimiter {
namespace {

using namespace std::chrono_literals;
using componentstatus::Status;

// Collects status events. The lock is there because Report may be called from the check task while
// the test thread calls Take.
class ReportingHost final : public component::Host, public componentstatus::Reporter {
 public:
  component::Extensions GetExtensions() const override { return {}; }
  void Report(const componentstatus::Event& event) override {
    std::lock_guard lock(mu_);
    events_.push_back(event);
  }
  std::vector<componentstatus::Event> Take() {
    std::lock_guard lock(mu_);
    // Leaves an empty list behind, so each call returns just the events that arrived since the
    // previous one.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<componentstatus::Event> events_;
};

// A host that isn't a Reporter, used to show that checks carry on when status events have nowhere
// to go.
class PlainHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// A limiter over injected memory figures, clock and ticker.
struct Harness {
  // The callbacks capture this, so a Harness must stay where it was built and must not be copied
  // or moved. They are created in the constructor body, when all members are already initialised;
  // New calls the clock straight away.
  explicit Harness(Config cfg, uint64_t total = 1000) {
    core = std::make_shared<ObserverCore>();
    Result<std::unique_ptr<MemoryLimiter>> r = MemoryLimiter::New(
        cfg, Logger(core),
        {.read_mem_stats =
             [this] {
               // The first reading after a collection takes the next entry of after_gc; other
               // readings return alloc. Setting gc_runs back to zero ties each entry to one
               // collection, while gc_total keeps the count for the assertions. With no entries
               // left, a collection appears to reclaim nothing.
               uint64_t v = gc_runs > 0 && !after_gc.empty() ? after_gc.front() : alloc;
               if (gc_runs > 0 && !after_gc.empty()) after_gc.erase(after_gc.begin());
               gc_runs = 0;
               return MemStats{.alloc = v};
             },
         .run_gc = [this] { ++gc_runs, ++gc_total; },
         .total_memory_source = [this, total]() -> Result<uint64_t> {
           ++total_asked;
           return total;
         },
         .now = [this] { return now; },
         .new_ticker = [this](Duration) -> std::unique_ptr<Ticker> {
           auto t = std::make_unique<ManualTicker>();
           // The limiter owns the ticker; this plain pointer is valid only as long as the limiter
           // exists.
           ticker = t.get();
           return t;
         }});
    // Throws because the ASSERT macros of GoogleTest return from the function and can't be used in
    // a constructor.
    if (!r.ok()) throw std::runtime_error(r.error().Message());
    limiter = std::move(r).value();
  }

  // Figures for the next check: the reading before any collection, and the
  // readings after each forced collection.
  void Check(uint64_t before, std::vector<uint64_t> after = {}) {
    alloc = before;
    after_gc = std::move(after);
    limiter->CheckMemLimits();
  }

  std::vector<std::string> Messages(Level level) const {
    std::vector<std::string> out;
    for (const auto& l : core->All()) {
      if (l.entry.level == level) out.push_back(l.entry.message);
    }
    return out;
  }

  std::shared_ptr<ObserverCore> core;
  std::unique_ptr<MemoryLimiter> limiter;
  ManualTicker* ticker = nullptr;
  Clock::time_point now{};
  uint64_t alloc = 0;
  std::vector<uint64_t> after_gc;
  int gc_runs = 0;
  int gc_total = 0;
  int total_asked = 0;
};

Config PercentConfig() {
  Config cfg = NewDefaultConfig();
  cfg.check_interval = 1s;
  cfg.limit_percentage = 80;  // of a total of 1000 bytes: hard 800, spike 160, soft 640
  return cfg;
}

TEST(MemoryLimiterTest, LimitsFromFixedSizesAndPercentages) {
  struct Case {
    uint32_t limit_mib, spike_limit_mib, limit_percentage, spike_limit_percentage;
    uint64_t total;
    uint64_t hard, spike;
    int total_asked;
  };
  // Percentages round down: 80% of 999 is 799, and a fifth of that is 159. The last row takes 100%
  // of the largest 64-bit total, where a 64-bit product would wrap, and expects the total back
  // unchanged.
  const std::vector<Case> cases = {
      {1000, 0, 0, 0, 0, 1000ull * 1048576, 200ull * 1048576, 0},
      {1000, 100, 50, 10, 999, 1000ull * 1048576, 100ull * 1048576, 0},  // fixed wins, total never asked
      {0, 0, 80, 0, 999, 799, 159, 1},
      {0, 0, 80, 20, 1000, 800, 200, 1},
      {0, 0, 100, 0, 18446744073709551615ull, 18446744073709551615ull, 3689348814741910323ull, 1},
  };
  for (const Case& c : cases) {
    Config cfg = NewDefaultConfig();
    cfg.check_interval = 1s;
    cfg.limit_mib = c.limit_mib;
    cfg.spike_limit_mib = c.spike_limit_mib;
    cfg.limit_percentage = c.limit_percentage;
    cfg.spike_limit_percentage = c.spike_limit_percentage;
    Harness h(cfg, c.total);
    EXPECT_EQ(h.limiter->UsageChecker().mem_alloc_limit, c.hard) << c.limit_mib << " " << c.limit_percentage;
    EXPECT_EQ(h.limiter->UsageChecker().mem_spike_limit, c.spike) << c.limit_mib << " " << c.limit_percentage;
    // Shows which source was used: zero calls for fixed sizes, one for percentages.
    EXPECT_EQ(h.total_asked, c.total_asked);
  }

  Config cfg = NewDefaultConfig();
  cfg.check_interval = 1s;
  cfg.limit_mib = 1000;
  Harness h(cfg);
  auto configured = h.core->WithMessage("Memory limiter configured");
  ASSERT_EQ(configured.size(), 1u);
  EXPECT_EQ(configured[0].Find("limit_mib")->AsUint(), 1000u);
  EXPECT_EQ(configured[0].Find("spike_limit_mib")->AsUint(), 200u);
  EXPECT_EQ(configured[0].Find("check_interval")->AsString(), "1s");
  // Exactly at the soft limit counts as above it; exactly at the hard limit as at it.
  MemUsageChecker checker = h.limiter->UsageChecker();
  EXPECT_FALSE(checker.AboveSoftLimit({.alloc = 800ull * 1048576 - 1}));
  EXPECT_TRUE(checker.AboveSoftLimit({.alloc = 800ull * 1048576}));
  EXPECT_FALSE(checker.AboveHardLimit({.alloc = 1000ull * 1048576 - 1}));
  EXPECT_TRUE(checker.AboveHardLimit({.alloc = 1000ull * 1048576}));
}

// Needs the percentage configuration, because with a fixed limit the memory source wouldn't be
// called and couldn't fail.
TEST(MemoryLimiterTest, FailingTotalMemoryFailsConstruction) {
  auto core = std::make_shared<ObserverCore>();
  Result<std::unique_ptr<MemoryLimiter>> r = MemoryLimiter::New(
      PercentConfig(), Logger(core),
      {.total_memory_source = []() -> Result<uint64_t> { return Error::New("no cgroup"); }});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to get total memory, use fixed memory settings (limit_mib): no cgroup");
  EXPECT_TRUE(core->WithMessage("Memory limiter configured").empty());
}

TEST(MemoryLimiterTest, OneCheckAgainstTheThresholds) {
  struct Case {
    std::string name;
    bool refusing_before;
    Duration since_creation;
    uint64_t alloc;
    std::vector<uint64_t> after_gc;
    bool want_gc;
    bool want_refuse;
    std::vector<Status> want_events;
    std::vector<std::string> want_warn;
    std::vector<std::string> want_info;
  };
  // The limits are 640 soft and 800 hard; the default minimum intervals are 10s and 0s. After a
  // collection from 700, a reading of 600 is below the soft limit and ends in OK, while 690 is
  // above both 640 and 665 (95% of 700), so the back-off warning and the refusal follow. At the
  // hard limit a collection needs more than 0s, which is why the row with no time passed gets
  // none.
  const std::vector<Case> cases = {
      {"below soft", false, 20s, 639, {}, false, false, {}, {}, {}},
      {"at soft, no collection due",
       false,
       5s,
       640,
       {},
       false,
       true,
       {Status::StatusRecoverableError},
       {"Memory usage is above soft limit. Refusing data."},
       {}},
      {"soft, collection due and enough reclaimed",
       false,
       11s,
       700,
       {600},
       true,
       false,
       {Status::StatusOK},
       {},
       {"Memory usage is above soft limit. Forcing a GC.", "Memory usage after GC."}},
      {"soft, collection due and too little reclaimed",
       false,
       11s,
       700,
       {690},
       true,
       true,
       {Status::StatusRecoverableError},
       {"Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery.",
        "Memory usage is above soft limit. Refusing data."},
       {"Memory usage is above soft limit. Forcing a GC.", "Memory usage after GC."}},
      {"soft minimum not strictly exceeded",
       false,
       10s,
       700,
       {600},
       false,
       true,
       {Status::StatusRecoverableError},
       {"Memory usage is above soft limit. Refusing data."},
       {}},
      {"at hard, collection due",
       false,
       1s,
       800,
       {500},
       true,
       false,
       {Status::StatusOK},
       {"Memory usage is above hard limit. Forcing a GC."},
       {"Memory usage after GC."}},
      {"at hard, no time since creation",
       false,
       0s,
       800,
       {500},
       false,
       true,
       {Status::StatusRecoverableError},
       {"Memory usage is above soft limit. Refusing data."},
       {}},
      {"refusing, back below soft",
       true,
       0s,
       100,
       {},
       false,
       false,
       {Status::StatusOK},
       {},
       {"Memory usage back within limits. Resuming normal operation."}},
      {"refusing, still above soft", true, 0s, 700, {}, false, true, {}, {}, {}},
      {"refusing, collection brings it below",
       true,
       11s,
       700,
       {10},
       true,
       false,
       {Status::StatusOK},
       {},
       {"Memory usage is above soft limit. Forcing a GC.", "Memory usage after GC."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(PercentConfig());
    auto host = std::make_shared<ReportingHost>();
    // Registers the host so that events can be seen. The ticker is never ticked here, so all
    // checks come from the calls below.
    h.limiter->Start(Context::Background(), host).ok();
    if (c.refusing_before) {
      // The clock hasn't moved since creation, so no collection is due: 700 simply sets the flag.
      // The event this produces is thrown away, leaving the later ones for the check under test.
      h.Check(700);
      ASSERT_TRUE(h.limiter->MustRefuse());
      host->Take();
    }
    // Only the lines of the check under test are looked at.
    size_t before = h.core->All().size();
    h.now += c.since_creation;
    h.Check(c.alloc, c.after_gc);
    EXPECT_EQ(h.gc_total > 0, c.want_gc);
    EXPECT_EQ(h.limiter->MustRefuse(), c.want_refuse);
    std::vector<Status> events;
    // Compares the full sequence of events, so an unexpected extra report fails the case as well
    // as a missing one.
    for (const auto& e : host->Take()) events.push_back(e.Status());
    EXPECT_EQ(events, c.want_events);
    std::vector<std::string> warn, info;
    auto all = h.core->All();
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].entry.level == Level::Warn) warn.push_back(all[i].entry.message);
      if (all[i].entry.level == Level::Info && all[i].entry.message != "Memory limiter configured" &&
          all[i].entry.message != "Using percentage memory limiter") {
        info.push_back(all[i].entry.message);
      }
    }
    EXPECT_EQ(warn, c.want_warn);
    EXPECT_EQ(info, c.want_info);
    h.limiter->Shutdown(Context::Background()).ok();
  }
}

TEST(MemoryLimiterTest, RefusalCarriesTheSharedErrorAndCurrentMemory) {
  Config cfg = NewDefaultConfig();
  cfg.check_interval = 1s;
  // A 10 MiB limit leaves a spike of 2 MiB and a soft limit of 8 MiB. A heap of 9 MiB and 5 bytes
  // lies between the two limits, and is logged as 9 because the field rounds down.
  cfg.limit_mib = 10;
  Harness h(cfg);
  auto host = std::make_shared<ReportingHost>();
  ASSERT_TRUE(h.limiter->Start(Context::Background(), host).ok());
  h.Check(9 * 1048576 + 5);
  auto events = host->Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(Is(events[0].Err(), ErrMemoryRefused()));
  EXPECT_EQ(ErrMemoryRefused().Message(), "data refused due to high memory usage");
  auto refused = h.core->WithMessage("Memory usage is above soft limit. Refusing data.");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Find("cur_mem_mib")->AsUint(), 9u);
  // A second check above the soft limit with no collection due says nothing more.
  h.Check(9 * 1048576 + 5);
  EXPECT_TRUE(host->Take().empty());
  EXPECT_EQ(h.core->WithMessage("Memory usage is above soft limit. Refusing data.").size(), 1u);
  ASSERT_TRUE(h.limiter->Shutdown(Context::Background()).ok());
}

TEST(MemoryLimiterTest, BackOffGrowsAfterUnsuccessfulCollections) {
  struct Case {
    std::string name;
    Duration max_soft, max_hard;
    std::vector<std::string> soft, hard;
  };
  // With a 1s check interval the hard wait starts from 0.95s and doubles: 1.9s, 3.8s, 7.6s, 15.2s,
  // then 30.4s cut to 30s. The soft wait starts from its 10s minimum and reaches the cap on the
  // second step. A maximum of 0 returns the minimum each time.
  const std::vector<Case> cases = {
      {"both back-offs", 30s, 30s, {"20s", "30s", "30s", "30s", "30s"}, {"1.9s", "3.8s", "7.6s", "15.2s", "30s"}},
      {"back-off switched off", 0s, 0s, {"10s", "10s", "10s", "10s", "10s"}, {"0s", "0s", "0s", "0s", "0s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = PercentConfig();
    cfg.max_gc_interval_when_soft_limited = c.max_soft;
    cfg.max_gc_interval_when_hard_limited = c.max_hard;
    Harness h(cfg);
    for (int i = 0; i < 5; ++i) {
      h.now += 1h;  // a collection is always due
      // A reading of 900 is above the hard limit, and 900 again after the collection is more than
      // 855, so nothing resets the back-off between rounds.
      h.Check(900, {900});
    }
    EXPECT_EQ(h.gc_total, 5);
    std::vector<std::string> soft, hard;
    for (const auto& l : h.core->WithMessage(
             "Forced GC did not reclaim enough memory. Will back off GC frequency to preserve CPU for recovery.")) {
      soft.push_back(l.Find("next_soft_gc_interval")->AsString());
      hard.push_back(l.Find("next_hard_gc_interval")->AsString());
    }
    EXPECT_EQ(soft, c.soft);
    EXPECT_EQ(hard, c.hard);
  }
}

TEST(MemoryLimiterTest, BackOffResetsWhenMemoryFalls) {
  Harness h(PercentConfig());
  h.now += 1h;
  // The reading after the collection is unchanged, which lengthens both intervals.
  h.Check(900, {900});  // back-off to 1.9s (hard)
  h.now += 1500ms;      // 1.5s: not beyond the hard interval of 1.9s
  h.Check(900, {900});
  EXPECT_EQ(h.gc_total, 1);
  // 855 is 95 % of 900: both intervals go back to 0 even without a collection,
  // so the next check at the hard limit collects again after any time at all.
  h.Check(855);
  // The check at 855 has itself collected: its reset left a hard interval of 0, and 1.5s had
  // passed. With no entry in after_gc it read 855 again, which set the interval back to 1.9s. The
  // check that follows, 1ns later, is therefore not due, and 850 is above 95% of 855, so nothing
  // resets; the total stays at 2.
  h.now += 1ns;
  h.Check(850, {850});
  EXPECT_EQ(h.gc_total, 2);
}

TEST(MemoryLimiterTest, StartsAndStopsOneCheckTaskForAllUsers) {
  Config cfg = PercentConfig();
  Harness h(cfg);
  auto host = std::make_shared<ReportingHost>();
  // No check runs on Start.
  ASSERT_TRUE(h.limiter->Start(Context::Background(), host).ok());
  // The second user replaces the first host with one that takes no reports, but starts no second
  // task.
  ASSERT_TRUE(h.limiter->Start(Context::Background(), std::make_shared<PlainHost>()).ok());
  h.alloc = 700;
  h.ticker->Tick();
  h.ticker->AwaitTaken();
  h.ticker->Tick();
  h.ticker->AwaitTaken();
  EXPECT_TRUE(h.limiter->MustRefuse());
  // The latest host takes no reports: nothing arrives, checking goes on.
  EXPECT_TRUE(host->Take().empty());
  ASSERT_TRUE(h.limiter->Shutdown(Context::Background()).ok());
  // One of two users has left, so the ticker must still run; the tick below shows that the check
  // task still clears the flag.
  EXPECT_FALSE(h.ticker->Stopped());
  h.alloc = 10;
  h.ticker->Tick();
  h.ticker->AwaitTaken();
  EXPECT_FALSE(h.limiter->MustRefuse());
  // Set without a tick: had Shutdown run a check, the flag would be true again at the end.
  h.alloc = 700;
  ASSERT_TRUE(h.limiter->Shutdown(Context::Background()).ok());
  EXPECT_TRUE(h.ticker->Stopped());
  ASSERT_TRUE(h.limiter->Shutdown(Context::Background()).ok());  // nothing left to stop
  EXPECT_FALSE(h.limiter->MustRefuse());
  // One line for each of the three ticks, so neither Start nor Shutdown ran a check and no second
  // task was at work.
  EXPECT_EQ(h.core->WithMessage("Currently used memory.").size(), 3u);
}

// The user count is still 0, so Shutdown returns before it reaches the ticker.
TEST(MemoryLimiterTest, ShutdownWithoutStartDoesNothing) {
  Harness h(PercentConfig());
  EXPECT_TRUE(h.limiter->Shutdown(Context::Background()).ok());
  EXPECT_FALSE(h.ticker->Stopped());
}

TEST(MemoryLimiterTest, ValidateReportsTheFirstViolatedRule) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string error;  // empty: valid
  };
  // A configuration that passes, which most rows then break in one place. The first row skips it
  // and fails on the default check interval of zero.
  auto valid = [](Config& c) {
    c.check_interval = 1s;
    c.limit_mib = 100;
  };
  // The rows also fix the borders: equal minimums of 2s pass, and a spike of 99 below a limit of
  // 100 passes while 100 fails. The percentage range is checked even when limit_mib is set, as the
  // rows with 101 show. A hard maximum of 40s fails against the default soft maximum of 30s,
  // though it is valid by itself.
  const std::vector<Case> cases = {
      {[](Config&) {}, "'check_interval' must be greater than zero"},
      {[&](Config& c) { valid(c), c.check_interval = -1s; }, "'check_interval' must be greater than zero"},
      {[&](Config& c) { valid(c), c.min_gc_interval_when_soft_limited = 1s, c.min_gc_interval_when_hard_limited = 2s; },
       "'min_gc_interval_when_soft_limited' should be larger than 'min_gc_interval_when_hard_limited'"},
      {[&](Config& c) { valid(c), c.min_gc_interval_when_soft_limited = 2s, c.min_gc_interval_when_hard_limited = 2s; },
       ""},
      {[&](Config& c) { valid(c), c.max_gc_interval_when_soft_limited = -1s; },
       "'max_gc_interval_when_soft_limited' must be non-negative"},
      {[&](Config& c) { valid(c), c.max_gc_interval_when_hard_limited = -1s; },
       "'max_gc_interval_when_hard_limited' must be non-negative"},
      {[&](Config& c) { valid(c), c.max_gc_interval_when_soft_limited = 5s; },
       "'max_gc_interval_when_soft_limited' must be greater than or equal to 'min_gc_interval_when_soft_limited' (or "
       "0 to disable)"},
      {[&](Config& c) { valid(c), c.min_gc_interval_when_hard_limited = 5s, c.max_gc_interval_when_hard_limited = 4s; },
       "'max_gc_interval_when_hard_limited' must be greater than or equal to 'min_gc_interval_when_hard_limited' (or "
       "0 to disable)"},
      {[&](Config& c) { valid(c), c.max_gc_interval_when_soft_limited = 0s, c.max_gc_interval_when_hard_limited = 0s; },
       ""},
      {[&](Config& c) { valid(c), c.max_gc_interval_when_hard_limited = 40s; },
       "'max_gc_interval_when_soft_limited' should be larger than or equal to 'max_gc_interval_when_hard_limited' "
       "(when both are set)"},
      {[&](Config& c) { valid(c), c.limit_mib = 0; }, "'limit_mib' or 'limit_percentage' must be greater than zero"},
      {[&](Config& c) { valid(c), c.limit_percentage = 101; },
       "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred"},
      {[&](Config& c) { valid(c), c.spike_limit_percentage = 101; },
       "'limit_percentage' and 'spike_limit_percentage' must be greater than zero and less than or equal to hundred"},
      {[&](Config& c) { valid(c), c.spike_limit_mib = 100; }, "'spike_limit_mib' must be smaller than 'limit_mib'"},
      {[&](Config& c) { valid(c), c.spike_limit_mib = 99; }, ""},
      {[&](Config& c) { valid(c), c.limit_mib = 0, c.limit_percentage = 50, c.spike_limit_percentage = 50; },
       "'spike_limit_percentage' must be smaller than 'limit_percentage'"},
      {[&](Config& c) { valid(c), c.limit_mib = 0, c.limit_percentage = 50; }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Config cfg = NewDefaultConfig();
    cases[i].edit(cfg);
    // The index in the message identifies the row, since several rows expect the same text.
    EXPECT_EQ(cfg.Validate().Message(), cases[i].error) << "case " << i;
  }
}

}  // namespace
}  // namespace quarnel::memorylimiter
