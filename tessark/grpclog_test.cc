#include "tessark/internal/grpclog/grpclog.h"

#include <gtest/gtest.h>

namespace quarnel::grpclog {
namespace {

TEST(GrpcLogTest, BridgeRaisesInfoToWarnAndMarksEntries) {
  struct Case {
    Level service_level;
    bool info_written;
  };
  for (const Case& c : {Case{Level::Info, false}, Case{Level::Debug, true}}) {
    SCOPED_TRACE(std::string(LevelName(c.service_level)));
    auto obs = std::make_shared<ObserverCore>(c.service_level);
    SetLogger(Logger(obs));
    grpc::LogInfo("info line");
    grpc::LogWarning("warn line");
    EXPECT_FALSE(grpc::LogVerbose(1));
    EXPECT_TRUE(grpc::LogVerbose(0));
    std::vector<ObserverCore::Logged> all = obs->All();
    ASSERT_EQ(all.size(), c.info_written ? 2u : 1u);
    const ObserverCore::Logged& warn = all.back();
    EXPECT_EQ(warn.entry.message, "warn line");
    EXPECT_EQ(warn.entry.level, Level::Warn);
    ASSERT_NE(warn.Find("grpc_log"), nullptr);
    EXPECT_EQ(*warn.Find("grpc_log"), Plain(true));
    if (c.info_written) {
      EXPECT_EQ(all[0].entry.level, Level::Info);
    }
  }
  // A later installation replaces the earlier one.
  auto first = std::make_shared<ObserverCore>(Level::Debug);
  auto second = std::make_shared<ObserverCore>(Level::Debug);
  SetLogger(Logger(first));
  SetLogger(Logger(second));
  grpc::LogError("after reload");
  EXPECT_TRUE(first->All().empty());
  EXPECT_EQ(second->All().size(), 1u);
  grpc::SetLoggerV2(nullptr);
}

}  // namespace
}  // namespace quarnel::grpclog
