/*
 * Exercises the buffered, swappable and fallback loggers through real Logger calls. ObserverCore
 * instances stand at the receiving end where the entries themselves are checked, and a temporary
 * file where the written text matters.
 */
#include "tessark/startup_logger.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace quarnel::tessark {
namespace {

TEST(StartupLoggerTest, BufferedCoreKeepsEntriesUntilTakenOnce) {
  auto bc = std::make_shared<BufferedCore>(Level::Debug);
  Logger log(bc);
  // Fields bound by With come before those of the call, so the kept context is ctx, then k.
  log.With({{"ctx", 1}}).Debug("early", {{"k", "v"}});
  log.Warn("later");
  std::vector<LoggedEntry> taken = bc->TakeLogs();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].entry.message, "early");
  EXPECT_EQ(taken[0].entry.level, Level::Debug);
  ASSERT_EQ(taken[0].context.size(), 2u);
  EXPECT_EQ(taken[0].context[0].key, "ctx");
  EXPECT_EQ(taken[0].context[1].key, "k");
  EXPECT_EQ(taken[1].entry.message, "later");
  EXPECT_TRUE(bc->TakeLogs().empty());
  // WriteEntry is called directly because Write returns nothing and would only print the error to
  // the process log.
  EXPECT_EQ(bc->WriteEntry(Entry{}, {}).Message(),
            "the buffered logs have already been taken so writing is no longer supported");
}

TEST(StartupLoggerTest, ReplayHonoursTheTargetLevel) {
  auto bc = std::make_shared<BufferedCore>(Level::Debug);
  Logger(bc).Debug("debug line");
  Logger(bc).Info("info line", {{"f", 1}});
  std::vector<LoggedEntry> entries = bc->TakeLogs();
  ObserverCore info(Level::Info), debug(Level::Debug);
  ReplayInto(entries, info);
  // ReplayInto reads the entries by const reference, so one vector serves both targets: the Info
  // core admits one of the two, the Debug core both.
  ReplayInto(entries, debug);
  ASSERT_EQ(info.All().size(), 1u);
  EXPECT_EQ(info.All()[0].entry.message, "info line");
  ASSERT_NE(info.All()[0].Find("f"), nullptr);
  EXPECT_EQ(debug.All().size(), 2u);
}

TEST(StartupLoggerTest, SwappableCoreFollowsSetCore) {
  auto first = std::make_shared<ObserverCore>(Level::Debug);
  auto second = std::make_shared<ObserverCore>(Level::Warn);
  auto swappable = std::make_shared<CollectorCore>(first);
  Logger log(swappable);
  log.Info("to first");
  swappable->SetCore(second);
  // Info is below Warn, so neither core gains an entry here: first is no longer the delegate and
  // second refuses the level.
  log.Info("dropped by second's level");
  log.Warn("to second");
  EXPECT_EQ(first->All().size(), 1u);
  ASSERT_EQ(second->All().size(), 1u);
  EXPECT_EQ(second->All()[0].entry.message, "to second");
}

TEST(StartupLoggerTest, FallbackLoggerWritesConsoleLinesAtDebug) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  int applied = 0;
  // The option counts its calls and returns the logger unchanged; it runs once, while the logger
  // is built, not once per entry.
  Result<Logger> fb = NewFallbackLogger({[&](const Logger& l) {
                                          ++applied;
                                          return l;
                                        }},
                                        f);
  ASSERT_TRUE(fb.ok());
  EXPECT_EQ(applied, 1);
  auto bc = std::make_shared<BufferedCore>(Level::Debug);
  Logger(bc).Named("provider").Debug("Configuration references unset environment variable", {{"name", "X"}});
  ReplayInto(bc->TakeLogs(), *fb->core());
  fb->Sync();
  // The stream that was written is also the one read back; C requires a positioning call such as
  // rewind between the two.
  std::rewind(f);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string line(buf, n);
  EXPECT_NE(line.find("\tdebug\tprovider\tConfiguration references unset environment variable\t{\"name\": \"X\"}"),
            std::string::npos)
      << line;
  // The date in YYYY-MM-DD form fills indices 0 to 9, which puts the T before the time at index
  // 10.
  EXPECT_EQ(line.find('T'), 10u) << line;  // ISO 8601 time first
  EXPECT_FALSE(NewFallbackLogger({}, nullptr).ok());
}

}  // namespace
}  // namespace quarnel::tessark
