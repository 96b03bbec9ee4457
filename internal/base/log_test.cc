/*
 * Runs loggers over cores that keep their entries in memory and checks which entries, fields and
 * levels arrive; the BuildLogger tests write real files in a temporary directory and read them
 * back. Encoded times carry the local offset, so tests that expect a UTC or other fixed zone set
 * TZ through ZoneGuard first. The sampling tests use ticks of an hour or more, to keep their
 * records within one count. The process log's sink is shared by the whole process, so its test
 * removes its own sink before it ends.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/testing/tempdir.h"

namespace quarnel {
namespace {

TEST(Logger, FieldsAccumulateWithWithAndCallFields) {
  // The observer's minimum is Info, so the Debug record is dropped and two entries remain.
  auto obs = std::make_shared<ObserverCore>(Level::Info);
  Logger log = Logger(obs).With({{"component", "otlp"}}).Named("svc");
  log.Debug("hidden");
  log.Info("Starting", {{"port", 4317}});
  log.Error("Failed", {ErrorField(Error::New("boom"))});
  auto all = obs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].entry.message, "Starting");
  EXPECT_EQ(all[0].entry.logger_name, "svc");
  // ASSERT rather than EXPECT, because the next line dereferences what Find returned.
  ASSERT_NE(all[0].Find("component"), nullptr);
  EXPECT_EQ(all[0].Find("component")->AsString(), "otlp");
  EXPECT_EQ(all[0].Find("port")->AsInt(), 4317);
  EXPECT_EQ(all[1].Find("error")->AsString(), "boom");
  EXPECT_EQ(all[1].entry.level, Level::Error);
}

// Sets TZ for the test's duration.
class ZoneGuard {
 public:
  // The old value is copied before setenv, which may invalidate the pointer getenv gave. had_
  // keeps an unset TZ apart from one set to nothing.
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    // The C library takes its zone data from TZ here; changing the variable alone need not reach
    // later time conversions.
    tzset();
  }
  // A TZ that was unset is unset again, since an empty value selects UTC instead of the system's
  // zone.
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Logger, Encodings) {
  ZoneGuard utc("UTC");
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  Fields f{{"k", "v"}, {"n", 2}};
  struct Case {
    Entry entry;
    std::string console;
    std::string json;
  };
  // The first entry has no logger name, caller or stack, and neither encoding leaves a trace of
  // them. The second has them all: the console form puts the stack on lines after the fields, JSON
  // puts it last as one escaped string.
  const Case cases[] = {
      {{.level = Level::Warn, .time = t, .message = "Hello"},
       "1970-01-01T00:00:01.500Z\twarn\tHello\t{\"k\": \"v\", \"n\": 2}\n",
       R"({"level":"warn","ts":"1970-01-01T00:00:01.500Z","msg":"Hello","k":"v","n":2})"
       "\n"},
      {{.level = Level::DPanic,
        .time = t,
        .logger_name = "svc",
        .message = "M",
        .caller = "base/x.cc:7",
        .stack = "f\n\tx"},
       "1970-01-01T00:00:01.500Z\tdpanic\tsvc\tbase/x.cc:7\tM\t{\"k\": \"v\", \"n\": 2}\nf\n\tx\n",
       R"({"level":"dpanic","ts":"1970-01-01T00:00:01.500Z","logger":"svc","caller":"base/x.cc:7","msg":"M","k":"v","n":2,"stacktrace":"f\n\tx"})"
       "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeEntry(Encoding::Console, c.entry, f), c.console);
    EXPECT_EQ(EncodeEntry(Encoding::Json, c.entry, f), c.json);
  }
}

TEST(Logger, TimesCarryTheLocalOffset) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  struct Case {
    const char* tz;
    std::string ts;
  };
  // POSIX zone strings count hours west of Greenwich, so the sign is the reverse of the one
  // printed: XXX-2 gives +0200. With XXX+5:30, 1.5 s past the epoch falls at 18:30:01.500 on the
  // day before.
  const Case cases[] = {{"UTC", "1970-01-01T00:00:01.500Z"},
                        {"XXX-2", "1970-01-01T02:00:01.500+0200"},
                        {"XXX+5:30", "1969-12-31T18:30:01.500-0530"}};
  for (const Case& c : cases) {
    // Made inside the loop, so each case's zone is undone before the next one is set.
    ZoneGuard zone(c.tz);
    EXPECT_EQ(EncodeEntry(Encoding::Console, {.time = t, .message = "m"}, {}), c.ts + "\tinfo\tm\n") << c.tz;
  }
}

// Counts what the logger asks of it.
class CountingCore final : public Core {
 public:
  explicit CountingCore(Level min) : level(min) {}
  bool Enabled(Level l) const override {
    ++enabled_calls;
    return level.Enabled(l);
  }
  void Write(const Entry& e, const Fields& fields) override { written.push_back({e, fields}); }
  // Public, so that a test can move the minimum while loggers already hold the core.
  AtomicLevel level;
  mutable int enabled_calls = 0;
  std::vector<ObserverCore::Logged> written;
};

TEST(Logger, LevelIsCheckedBeforeTheEntryIsBuiltAndCanChange) {
  auto core = std::make_shared<CountingCore>(Level::Info);
  Logger log = Logger(core).With({{"a", 1}});
  int built = 0;
  auto costly = [&] {
    ++built;
    return Plain("x");
  };
  // Check yields nothing for a refused level, so the field list in the if body is never evaluated
  // and costly() does not run.
  if (auto ce = log.Check(Level::Debug, "hidden")) ce->Write({{"dump", costly()}});
  EXPECT_EQ(built, 0);
  EXPECT_TRUE(core->written.empty());

  core->level.SetLevel(Level::Debug);  // every logger over the core sees it at once
  if (auto ce = log.Check(Level::Debug, "shown")) ce->Write({{"dump", costly()}});
  ASSERT_EQ(core->written.size(), 1u);
  EXPECT_EQ(built, 1);
  // w refers into the vector, and another accepted record could move its elements; read it before
  // logging more.
  const auto& w = core->written[0];
  EXPECT_EQ(w.entry.message, "shown");
  ASSERT_EQ(w.fields.size(), 2u);  // the logger's fields, then the call's
  EXPECT_EQ(w.fields[0].key, "a");
  EXPECT_EQ(w.fields[1].key, "dump");

  core->level.SetLevel(Level::Error);
  log.Warn("hidden again");
  EXPECT_EQ(core->written.size(), 1u);
}

TEST(Logger, CoreFieldsGoAheadOfTheLoggersAndTheCallsFields) {
  auto obs = std::make_shared<ObserverCore>();
  // Each With gives a derived core whose entries still reach obs, where they are read below.
  std::shared_ptr<Core> with = obs->With({{"core", 1}})->With({{"core2", 2}});
  Logger(with).With({{"logger", 3}}).Info("m", {{"call", 4}});
  auto all = obs->All();
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> keys;
  for (const Field& f : all[0].fields) keys.push_back(f.key);
  // ElementsAre checks the order too, which is the point here: outermost core first, the call's
  // fields last.
  EXPECT_THAT(keys, ::testing::ElementsAre("core", "core2", "logger", "call"));
}

TEST(Logger, SampledOutEntriesReachNoCoreBehindTheSampler) {
  // The figures of the standard configuration: 10 per tick, then every 100th.
  auto a = std::make_shared<ObserverCore>();
  auto b = std::make_shared<ObserverCore>();
  // The tick is about a hundred years, so the counts run on through the test. The tee sits behind
  // the sampler, so one decision holds for both observers, and their totals must agree.
  auto sampler = std::make_shared<SamplingCore>(std::make_shared<TeeCore>(std::vector<std::shared_ptr<Core>>{a, b}),
                                                std::chrono::hours(24 * 365 * 100), 10, 100);
  Logger log(sampler);
  Logger with = Logger(sampler->With({{"k", "v"}}));  // shares the sampler's counts
  // These are records 1 to 150, of which 1-10 and 110 pass. The next loop makes 151 to 300, where
  // 210 passes; with the warn that gives 11 + 1 + 1 = 13.
  for (int i = 0; i < 150; ++i) log.Info("same");
  for (int i = 0; i < 150; ++i) with.Info("same");
  log.Warn("same");  // another level counts apart
  // Passed: 1-10, 110, 210 of "same" at info; the one warn.
  EXPECT_EQ(a->WithMessage("same").size(), 13u);
  EXPECT_EQ(b->WithMessage("same").size(), 13u);
  auto from_with = b->All();
  size_t tagged = 0;
  for (const auto& l : from_with) tagged += l.Find("k") != nullptr ? 1 : 0;
  EXPECT_EQ(tagged, 1u);  // the 210th came through the derived core
}

TEST(Logger, SamplingPassesFirstThenEveryNth) {
  auto obs = std::make_shared<ObserverCore>();
  // After the first 2, record n passes when n - 2 is a multiple of 3. Eleven records therefore end
  // exactly on a passing one.
  auto sampler = std::make_shared<SamplingCore>(obs, std::chrono::hours(1), 2, 3);
  Logger log(sampler);
  for (int i = 0; i < 11; ++i) log.Info("same");
  // A different message has its own count, so this one is a first record and passes.
  log.Info("other");
  // 1, 2 pass; then the 5th, 8th, 11th.
  EXPECT_EQ(obs->WithMessage("same").size(), 5u);
  EXPECT_EQ(obs->WithMessage("other").size(), 1u);
}

// Records of lost data pass every sampler, through With() and Named(), and
// do not use up the sampled records' share.
TEST(Logger, UnsampledRecordsAllPass) {
  auto obs = std::make_shared<ObserverCore>();
  Logger log(std::make_shared<SamplingCore>(obs, std::chrono::hours(1), 2, 100));
  Logger losses = log.With({{"exporter", "otlp_http"}}).Unsampled().Named("queue");
  for (int i = 0; i < 50; ++i) losses.Error("Exporting failed. Dropping data.", {{"dropped_items", i}});
  // Same level and message as the 50 losses. Had those been counted, these would be records 51 to
  // 55 and none would pass; as it is, the first 2 do, giving 52.
  for (int i = 0; i < 5; ++i) log.Error("Exporting failed. Dropping data.");
  EXPECT_EQ(obs->WithMessage("Exporting failed. Dropping data.").size(), 52u);
}

TEST(ProcessLog, StampedLineToTheSinkThenBackToStandardError) {
  std::vector<std::string> lines;
  // The sink captures lines by reference, so it has to be removed before lines goes out of scope.
  ProcessLogSink previous = SetProcessLogSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(previous);  // standard error was in use
  PrintProcessLog("zpages: executing template: gone");
  PrintProcessLog("ends with a newline\n");
  // Reset ahead of the ASSERT below, which leaves the test on failure and would otherwise leave a
  // sink pointing at a dead vector.
  ProcessLogSink mine = SetProcessLogSink(nullptr);
  EXPECT_TRUE(mine);
  PrintProcessLog("to standard error, not the sink");
  ASSERT_EQ(lines.size(), 2u);
  // The text goes into the pattern unescaped, so one with regex characters would need escaping.
  // The single newline at the end shows that a text already ending in one gets no second.
  const auto stamped = [](std::string_view text) {
    return ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(text) + "\n");
  };
  EXPECT_THAT(lines[0], stamped("zpages: executing template: gone"));
  EXPECT_THAT(lines[1], stamped("ends with a newline"));
}

TEST(Logger, ParseLevel) {
  struct Case {
    std::string_view text;
    bool ok;
    Level want;
  };
  const Case cases[] = {{"DEBUG", true, Level::Debug}, {"", false, Level::Info},        {"WARNING", true, Level::Warn},
                        {"warn", true, Level::Warn},   {"dpanic", true, Level::DPanic}, {"Panic", true, Level::Panic},
                        {"fatal", true, Level::Fatal}, {"verbose", false, Level::Info}};
  for (const Case& c : cases) {
    // Info is also what the rejected texts expect, so a failed parse must not leave another level
    // behind.
    Level l = Level::Info;
    EXPECT_EQ(ParseLevel(c.text, &l), c.ok) << c.text;
    EXPECT_EQ(l, c.want) << c.text;
  }
}

TEST(Logger, PanicLevelsThrowAfterWritingAndFatalEndsTheProcess) {
  auto obs = std::make_shared<ObserverCore>();
  Logger log(obs);
  log.DPanic("only logged outside development");
  EXPECT_THROW(log.WithOptions({.development = true}).DPanic("dev"), PanicError);
  EXPECT_THROW(log.Panic("boom"), PanicError);
  std::vector<std::string> fatal;
  // With on_fatal set, Fatal calls it and returns, so the test can go on.
  log.WithOptions({.on_fatal = [&](const Entry& e) { fatal.push_back(e.message); }}).Fatal("gone");
  std::vector<std::string> msgs;
  // "dev" and "boom" appear here although their calls threw, which shows that the entry is written
  // before the throw.
  for (const auto& l : obs->All()) msgs.push_back(l.entry.message);
  EXPECT_THAT(msgs, ::testing::ElementsAre("only logged outside development", "dev", "boom", "gone"));
  EXPECT_THAT(fatal, ::testing::ElementsAre("gone"));
  // A panic happens even when no core takes the level.
  EXPECT_THROW(Logger().Panic("unseen"), PanicError);
  // The statement runs in a child process, so its exit does not end the tests. The last argument
  // is matched against the child's standard error.
  EXPECT_EXIT(Logger::Console(Level::Info).Fatal("last words"), ::testing::ExitedWithCode(1), "last words");
}

// A file that cannot be opened gives no lines, so callers must check the count before indexing.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(BuildLogger, WritesToEveryOutputWithCallerStackAndInitialFields) {
  ZoneGuard utc("UTC");
  const fstest::TempDir dir("log_test");
  const std::string a = dir.Join("a.log");
  const std::string b = dir.Join("b.log");
  // The initial fields are given as zeta, alpha but expected as alpha, zeta: they come out in key
  // order, ahead of the call's own.
  auto log = BuildLogger({.level = Level::Info,
                          .encoding = "json",
                          .output_paths = {a, b},
                          .initial_fields = {{"zeta", 1}, {"alpha", "x"}}});
  ASSERT_TRUE(log.ok()) << log.error().Message();
  log->Debug("hidden");
  // Has to stay directly above the Info call: any line put between them, even a comment, makes the
  // expected caller line wrong.
  const int line = __LINE__ + 1;
  log->Info("hello", {{"k", "v"}});
  log->Error("bad");
  log->Sync();
  for (const std::string& path : {a, b}) {
    auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 2u) << path;
    EXPECT_THAT(lines[0],
                ::testing::MatchesRegex(R"(\{"level":"info","ts":"[0-9T:.-]+Z","caller":"base/log_test.cc:)" +
                                        std::to_string(line) + R"(","msg":"hello","alpha":"x","zeta":1,"k":"v"\})"));
    // Only the beginning of the stack is matched, as its frames depend on the build.
    EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("msg":"bad","alpha":"x","zeta":1,"stacktrace":")"));
  }
}

TEST(BuildLogger, StackTracesByModeAndCallerCanBeOff) {
  struct Case {
    LoggerConfig cfg;
    Level level;
    bool stack;
    bool caller;
  };
  const fstest::TempDir dir("log_test");
  const std::string out = dir.Join("out.log");
  // Console lines take a stack only in development mode: its frames of the
  // agent's own code would be bare offsets.
  const Case cases[] = {
      {{.output_paths = {out}}, Level::Warn, false, true},
      {{.output_paths = {out}}, Level::Error, false, true},
      {{.encoding = "json", .output_paths = {out}}, Level::Warn, false, true},
      {{.encoding = "json", .output_paths = {out}}, Level::Error, true, true},
      {{.development = true, .output_paths = {out}}, Level::Warn, true, true},
      {{.development = true, .output_paths = {out}}, Level::Error, true, true},
      {{.development = true, .disable_stacktrace = true, .output_paths = {out}}, Level::Error, false, true},
      {{.disable_caller = true, .disable_stacktrace = true, .output_paths = {out}}, Level::Error, false, false},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, so nothing an earlier case wrote can pass for its stack
    // or caller.
    std::filesystem::remove(out);
    auto log = BuildLogger(c.cfg);
    ASSERT_TRUE(log.ok()) << log.error().Message();
    log->Log(c.level, "m");
    log->Sync();
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    const std::string got = text.str();
    // A console record with a stack trace goes on past its first line; a
    // JSON one has the key.
    const bool has_stack = c.cfg.encoding == "json" ? got.find("\"stacktrace\":") != std::string::npos
                                                    : got.find('\n') + 1 < got.size();
    // In a single console line the newline is the last character, so its position plus one equals
    // the size and has_stack is false; stack lines after it make the size larger.
    EXPECT_EQ(has_stack, c.stack) << got;
    // The case without a caller also turns the stack off, so no stack frame can bring the file
    // name into the text.
    EXPECT_EQ(got.find("base/log_test.cc:") != std::string::npos, c.caller) << got;
  }
}

// A bad encoding or an output that cannot be opened, the error output included, fails the build,
// and the message has to name the culprit.
TEST(BuildLogger, Failures) {
  struct Case {
    LoggerConfig cfg;
    std::string error;
  };
  const Case cases[] = {
      {{.encoding = "yaml"}, R"(no encoder registered for name "yaml")"},
      {{.output_paths = {"/nonexistent/dir/out.log"}}, "/nonexistent/dir/out.log"},
      {{.error_output_paths = {"/nonexistent/dir/err.log"}}, "/nonexistent/dir/err.log"},
  };
  for (const Case& c : cases) {
    auto log = BuildLogger(c.cfg);
    ASSERT_FALSE(log.ok());
    EXPECT_THAT(log.error().Message(), ::testing::HasSubstr(c.error));
  }
}

TEST(StreamCore, AFailedWriteIsReportedOnTheErrorOutput) {
  class FailingSink final : public Sink {
   public:
    Error Write(std::string_view) override { return Error::New("disk full"); }
    Error Sync() override { return {}; }
  };
  class Recording final : public Sink {
   public:
    Error Write(std::string_view b) override {
      text += b;
      return {};
    }
    Error Sync() override { return {}; }
    std::string text;
  };
  // The test keeps its own pointer, so the recorded text can be read after the temporary logger is
  // gone.
  auto errors = std::make_shared<Recording>();
  Logger(std::make_shared<StreamCore>(Encoding::Console, Level::Info, std::make_shared<FailingSink>(), errors))
      .Info("m");
  // The zone is not set here, so the pattern admits both Z and a numeric offset. It must match the
  // whole text, so a second report would fail it.
  EXPECT_THAT(errors->text, ::testing::MatchesRegex("[0-9T:.+Z-]+ write error: disk full\n"));
}

}  // namespace
}  // namespace quarnel
