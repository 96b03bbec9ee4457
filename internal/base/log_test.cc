#include "internal/base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarnel {
namespace {

TEST(Logger, FieldsAccumulateWithWithAndCallFields) {
  auto obs = std::make_shared<ObserverCore>(Level::Info);
  Logger log = Logger(obs).With({{"component", "otlp"}}).Named("svc");
  log.Debug("hidden");
  log.Info("Starting", {{"port", 4317}});
  log.Error("Failed", {ErrorField(Error::New("boom"))});
  auto all = obs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].entry.message, "Starting");
  EXPECT_EQ(all[0].entry.logger_name, "svc");
  ASSERT_NE(all[0].Find("component"), nullptr);
  EXPECT_EQ(all[0].Find("component")->AsString(), "otlp");
  EXPECT_EQ(all[0].Find("port")->AsInt(), 4317);
  EXPECT_EQ(all[1].Find("error")->AsString(), "boom");
  EXPECT_EQ(all[1].entry.level, Level::Error);
}

TEST(Logger, Encodings) {
  Entry e{Level::Warn, std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)), "", "Hello"};
  Fields f{{"k", "v"}, {"n", 2}};
  EXPECT_EQ(EncodeEntry(Encoding::Console, e, f), "1970-01-01T00:00:01.500Z\twarn\tHello\t{\"k\": \"v\", \"n\": 2}\n");
  EXPECT_EQ(EncodeEntry(Encoding::Json, e, f),
            R"({"k":"v","level":"warn","msg":"Hello","n":2,"ts":"1970-01-01T00:00:01.500Z"})"
            "\n");
}

TEST(Logger, SamplingPassesFirstThenEveryNth) {
  auto obs = std::make_shared<ObserverCore>();
  auto sampler = std::make_shared<SamplingCore>(obs, std::chrono::hours(1), 2, 3);
  Logger log(sampler);
  for (int i = 0; i < 11; ++i) log.Info("same");
  log.Info("other");
  // 1, 2 pass; then the 5th, 8th, 11th.
  EXPECT_EQ(obs->WithMessage("same").size(), 5u);
  EXPECT_EQ(obs->WithMessage("other").size(), 1u);
}

TEST(ProcessLog, StampedLineToTheSinkThenBackToStandardError) {
  std::vector<std::string> lines;
  ProcessLogSink previous = SetProcessLogSink([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(previous);  // standard error was in use
  PrintProcessLog("zpages: executing template: gone");
  PrintProcessLog("ends with a newline\n");
  ProcessLogSink mine = SetProcessLogSink(nullptr);
  EXPECT_TRUE(mine);
  PrintProcessLog("to standard error, not the sink");
  ASSERT_EQ(lines.size(), 2u);
  const auto stamped = [](std::string_view text) {
    return ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + std::string(text) + "\n");
  };
  EXPECT_THAT(lines[0], stamped("zpages: executing template: gone"));
  EXPECT_THAT(lines[1], stamped("ends with a newline"));
}

TEST(Logger, ParseLevel) {
  Level l = Level::Info;
  EXPECT_TRUE(ParseLevel("DEBUG", &l));
  EXPECT_EQ(l, Level::Debug);
  EXPECT_FALSE(ParseLevel("verbose", &l));
  EXPECT_EQ(l, Level::Debug);
}

}  // namespace
}  // namespace quarnel
