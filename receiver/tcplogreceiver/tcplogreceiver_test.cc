/*
 * Tests the TCP log receiver at two levels: what its factory and default configuration hold, and
 * whether lines sent over a real loopback connection arrive as log records. The second test needs
 * a shell with `socat` on its path, since the input is sent through `std::system`. Records may
 * still be on their way when the sender has finished, so the test polls the sink under a bounded
 * wait.
 */
#include "internal/base/testing/ports.h"
#include "receiver/tcplogreceiver/factory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "lumbra/internal/metadata/metadata.h"
#include "receiver/testutil/logs_test.h"

namespace quarnel::tcplogreceiver {
namespace {

TEST(TCPLogReceiverTest, FactoryAndDefaults) {
  auto f = NewFactory();
  EXPECT_EQ(f->Type().String(), "tcp_log");
  EXPECT_EQ(f->DeprecatedAlias().String(), "tcplog");
  EXPECT_EQ(f->LogsStability(), component::StabilityLevel::Alpha);
  auto cfg = f->CreateDefaultConfig();
  cfgmap::Conf section = receivertest::ConfOf("listen_address: 127.0.0.1:0\n");
  ASSERT_TRUE(section.Unmarshal(cfg.get()).ok());
  const TCPLogConfig* c = component::RecordOf<TCPLogConfig>(cfg);
  EXPECT_EQ(c->input.base.encoding, "utf-8");
  EXPECT_FALSE(c->input.base.one_log_per_packet);
  EXPECT_EQ(c->input.base.max_log_size.bytes, 0);  // 1 MiB when built
  EXPECT_EQ(c->input.input.type, "tcp_input");
  EXPECT_FALSE(c->base.retry_on_failure.enabled);
}

TEST(TCPLogReceiverTest, LinesFromSocatBecomeLogRecords) {
  // A concrete port is picked up front because the sender must be told where to connect.
  int port = nettest::FreeLoopbackPort(SOCK_STREAM);
  ASSERT_NE(port, 0);

  lumbra::metadata::RegisterGates();
  auto f = NewFactory();
  auto cfg = f->CreateDefaultConfig();
  cfgmap::Conf section = receivertest::ConfOf("listen_address: 127.0.0.1:" + std::to_string(port) + "\n");
  ASSERT_TRUE(section.Unmarshal(cfg.get()).ok());
  // Declared before the receiver and so destroyed after it: the consumer made from the sink
  // captures a bare pointer to it.
  receivertest::LogSink sink;
  component::CreateSettings set;
  ASSERT_TRUE(set.id.UnmarshalText("tcplog/legacy").ok());
  auto rcv = f->CreateLogs(Context::Background(), set, cfg, sink.Consumer());
  ASSERT_TRUE(rcv.ok()) << rcv.error().Message();
  ASSERT_TRUE((*rcv)->Start(Context::Background(), std::make_shared<receivertest::EmptyHost>()).ok());
  ASSERT_EQ(std::system(("printf 'a\\nb\\nc\\n' | socat -u - TCP:127.0.0.1:" + std::to_string(port)).c_str()), 0);
  // Waits about 20 s at most (2000 turns of 10 ms) and stops as soon as three records are in.
  for (int i = 0; i < 2000 && sink.Records() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sink.Records(), 3);
  EXPECT_TRUE((*rcv)->Shutdown(Context::Background()).ok());
}

}  // namespace
}  // namespace quarnel::tcplogreceiver
