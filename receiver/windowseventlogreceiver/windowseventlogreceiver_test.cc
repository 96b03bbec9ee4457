/*
 * Checks that a section for this receiver decodes into its configuration while creating the
 * receiver fails, and that the cache lifetime check draws its line at zero.
 */
#include "receiver/windowseventlogreceiver/factory.h"

#include <gtest/gtest.h>

#include "receiver/testutil/logs_test.h"

namespace quarnel::windowseventlogreceiver {
namespace {

TEST(WindowsEventLogReceiverTest, DecodesButIsNeverCreated) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "windows_event_log");
  EXPECT_EQ(f->DeprecatedAlias().String(), "windowseventlog");
  auto cfg = f->CreateDefaultConfig();
  // `def` points at the record `cfg` holds, so the defaults have to be checked before the section
  // is decoded into that record.
  const WindowsLogConfig* def = component::RecordOf<WindowsLogConfig>(cfg);
  EXPECT_EQ(def->input.max_reads, 100);
  EXPECT_EQ(def->input.poll_interval, std::chrono::seconds(1));
  EXPECT_EQ(def->input.wait_timeout, std::chrono::seconds(5));
  EXPECT_EQ(def->input.start_at, "end");
  EXPECT_EQ(def->input.event_data_format, "map");

  // `channel` and `remote` belong to the squashed input configuration and `resolve_sids` to its
  // own section, so this decodes through both routes.
  cfgmap::Conf section = receivertest::ConfOf(
      "channel: application\nremote:\n  server: s\nresolve_sids:\n  enabled: true\n");
  ASSERT_TRUE(section.Unmarshal(cfg.get()).ok());
  receivertest::LogSink sink;
  // The current type and the deprecated alias with a name must give the same platform error.
  for (const char* id : {"windows_event_log", "windowseventlog/legacy"}) {
    component::CreateSettings set;
    ASSERT_TRUE(set.id.UnmarshalText(id).ok());
    auto made = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
    ASSERT_FALSE(made.ok()) << id;
    EXPECT_EQ(made.error().Message(), "windows eventlog receiver is only supported on Windows");
  }
}

TEST(WindowsEventLogReceiverTest, NegativeCacheTTL) {
  EXPECT_EQ(ResolveSIDsConfig{.cache_ttl = -std::chrono::seconds(1)}.Validate().Message(),
            "cache_ttl must not be negative, got: -1s");
  // Zero is the boundary: -1s is refused above, 0s is accepted.
  EXPECT_TRUE(ResolveSIDsConfig{.cache_ttl = std::chrono::seconds(0)}.Validate().ok());
  EXPECT_EQ(DomainControllersAutodiscoveryGate().ID(), "domainControllers.autodiscovery");
}

}  // namespace
}  // namespace quarnel::windowseventlogreceiver
