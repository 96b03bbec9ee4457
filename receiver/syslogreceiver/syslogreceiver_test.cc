/*
 * Checks the syslog receiver from YAML decoding through to a delivered record. Decode produces the
 * configuration, and Rig creates a receiver from it that writes into a sink the test can count.
 * The last test starts a real UDP listener and sends it a message with the system's logger
 * command.
 */
#include "internal/base/testing/ports.h"
#include "receiver/syslogreceiver/factory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lumbra/internal/metadata/metadata.h"
#include "receiver/testutil/logs_test.h"

namespace quarnel::syslogreceiver {
namespace {

using receivertest::ConfOf;

// Starts from the factory's default configuration, as the keys in the YAML only overwrite what
// they name.
Result<component::ConfigPtr> Decode(std::string_view yaml) {
  auto cfg = NewFactory()->CreateDefaultConfig();
  cfgmap::Conf section = ConfOf(yaml);
  if (Error err = section.Unmarshal(cfg.get())) return err;
  return cfg;
}

TEST(SyslogReceiverTest, SectionsStartFromTheInputDefaults) {
  auto udp = Decode("protocol: rfc5424\nudp:\n  listen_address: 127.0.0.1:0\n");
  ASSERT_TRUE(udp.ok()) << udp.error().Message();
  const SysLogConfig* u = component::RecordOf<SysLogConfig>(udp.value());
  ASSERT_TRUE(u->input.udp.has_value());
  // The YAML sets only the address, so this pattern and the encoding can come only from the
  // input's defaults.
  EXPECT_EQ(u->input.udp->multiline.line_end_pattern, ".^");
  EXPECT_EQ(u->input.udp->encoding, "utf-8");
  EXPECT_EQ(u->input.udp->listen_address, "127.0.0.1:0");
  EXPECT_FALSE(u->input.tcp.has_value());

  auto tcp = Decode("protocol: rfc3164\ntcp:\n  listen_address: 127.0.0.1:0\n  max_log_size: 2MiB\n");
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  const SysLogConfig* t = component::RecordOf<SysLogConfig>(tcp.value());
  ASSERT_TRUE(t->input.tcp.has_value());
  EXPECT_EQ(t->input.tcp->max_log_size.bytes, 2 * 1024 * 1024);
  EXPECT_EQ(t->input.tcp->encoding, "utf-8");

  EXPECT_FALSE(Decode("protocol: rfc5424\nno_such_key: 1\n").ok());
  EXPECT_TRUE(Decode("protocol: rfc5424\n").ok());  // fails only at creation
}

// Creation failure is kept in created instead of failing the test, so a test can check the
// message; rcv is null then. sink is declared before rcv and so is destroyed after it.
struct Rig {
  receivertest::LogSink sink;
  std::shared_ptr<component::Component> rcv;
  Error created;
  explicit Rig(const component::ConfigPtr& cfg) {
    lumbra::metadata::RegisterGates();
    component::CreateSettings set;
    EXPECT_TRUE(set.id.UnmarshalText("syslog").ok());
    auto made = NewFactory()->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
    if (made.ok()) {
      rcv = *made;
    } else {
      created = made.error();
    }
  }
};

TEST(SyslogReceiverTest, CreationNeedsTCPOrUDP) {
  auto cfg = Decode("protocol: rfc5424\n");
  ASSERT_TRUE(cfg.ok());
  Rig r(cfg.value());
  EXPECT_EQ(r.created.Message(), "need tcp config or udp config");
}

TEST(SyslogReceiverTest, LoggerMessagesBecomeLogRecords) {
  // The port is chosen beforehand because logger has to be told the number.
  int port = nettest::FreeLoopbackPort(SOCK_DGRAM);
  ASSERT_NE(port, 0);

  auto cfg = Decode("protocol: rfc5424\nudp:\n  listen_address: 127.0.0.1:" + std::to_string(port) +
                    "\noperators:\n  - type: syslog_parser\n    protocol: none\n    parse_from: attributes.message\n"
                    "    parse_to: attributes.inner\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  Rig r(cfg.value());
  ASSERT_TRUE(r.created.ok()) << r.created.Message();
  // The listener must be up before logger runs, since a UDP datagram sent to a closed port is
  // lost.
  ASSERT_TRUE(r.rcv->Start(Context::Background(), std::make_shared<receivertest::EmptyHost>()).ok());
  ASSERT_EQ(std::system(("logger --udp --rfc5424 -n 127.0.0.1 -P " + std::to_string(port) + " -t rcv one two").c_str()),
            0);
  // Polls every 10 ms for at most about 20 seconds, as the record arrives on its own time.
  for (int i = 0; i < 2000 && r.sink.Records() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.sink.Records(), 1);
  EXPECT_TRUE(r.rcv->Shutdown(Context::Background()).ok());
}

}  // namespace
}  // namespace quarnel::syslogreceiver
