#include "internal/base/log.h"

#include <gtest/gtest.h>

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

TEST(Logger, ParseLevel) {
  Level l = Level::Info;
  EXPECT_TRUE(ParseLevel("DEBUG", &l));
  EXPECT_EQ(l, Level::Debug);
  EXPECT_FALSE(ParseLevel("verbose", &l));
  EXPECT_EQ(l, Level::Debug);
}

}  // namespace
}  // namespace quarnel
