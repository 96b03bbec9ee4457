/*
 * Decodes a flat section and checks that its keys reach both halves of the record, then that
 * creating the receiver reports a bad input setting.
 */
#include "receiver/journaldreceiver/factory.h"

#include <gtest/gtest.h>

#include "lumbra/internal/metadata/metadata.h"
#include "receiver/testutil/logs_test.h"

namespace quarnel::journaldreceiver {
namespace {

TEST(JournaldReceiverTest, KeysAtTheTopLevelAndBuildErrorsAtCreation) {
  // Done before the factory is made and used.
  lumbra::metadata::RegisterGates();
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "journald");
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Alpha);
  auto cfg = f->CreateDefaultConfig();
  cfgmap::Conf section = receivertest::ConfOf(
      "units: [ssh.service]\nstart_at: middle\nretry_on_failure:\n  enabled: true\n");
  // Decoding succeeds although start_at is "middle": the value is not checked until the input is
  // built.
  ASSERT_TRUE(section.Unmarshal(cfg.get()).ok());
  const JournaldConfig* c = component::RecordOf<JournaldConfig>(cfg);
  EXPECT_EQ(c->input.units, (std::vector<std::string>{"ssh.service"}));
  EXPECT_TRUE(c->base.retry_on_failure.enabled);
  receivertest::LogSink sink;
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("journald").ok());
  auto made = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
  // The same value now fails creation, with the input's own message.
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().Message(), "invalid value 'middle' for parameter 'start_at'");
}

}  // namespace
}  // namespace quarnel::journaldreceiver
