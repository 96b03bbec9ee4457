/*
 * Drives the UDP input over real loopback sockets and checks the entries that reach a sink. Rig
 * holds a running operator and a client socket connected to its port; tests send through that
 * socket and look at the sink. Delivery runs on the operator's own threads, so tests poll with
 * Eventually before they read results. Corrected values and refused configurations need no traffic
 * and are checked on what Build returns.
 */
#include "lumbra/operator/input/udp/udp.h"

#include <gtest/gtest.h>

#include "lumbra/internal/metadata/metadata.h"
#include "lumbra/operator/input/testutil/net_test.h"

namespace quarnel::input::udp {
namespace {

using namespace testutil;

struct Rig : StartedInput<Input> {
  int client = -1;

  // The port is asked of the operator, since BoundAddress is empty before Start and may report a
  // port the system chose.
  explicit Rig(Config cfg) : StartedInput(OnLoopback(std::move(cfg)), [](Input& i) { return i.BoundAddress(); }) {
    client = Connect(port, SOCK_DGRAM);
  }
  ~Rig() {
    if (client >= 0) ::close(client);
  }
  void Send(std::string_view d) const {
    // A datagram goes out whole or not at all, so any other count is an error. ASSERT leaves only
    // Send, not the test that called it.
    ASSERT_EQ(::send(client, d.data(), d.size(), 0), static_cast<ssize_t>(d.size()));
  }
};

TEST(UDPInputTest, DatagramsToEntries) {
  struct Case {
    std::string name;
    bool one_per_packet;
    std::string line_end;  // empty: the default
    std::string datagram;
    std::vector<std::string> want;
  };
  // The explicit lengths keep the NUL bytes, which would end a plain literal. Control bytes alone
  // leave nothing to split, hence no entry, while three spaces are one token that trimming makes
  // empty. With one entry per packet, a lone newline still gives an empty entry.
  const Case cases[] = {
      {"control bytes cut", false, "", std::string("abc\r\n\0", 6), {"abc"}},
      {"whole datagram", false, "", "  a\nb\nc  \n", {"a\nb\nc"}},
      {"split at newlines", false, "\\n", "a\nb\nc", {"a", "b", "c"}},
      {"only control bytes", false, "", std::string("\0\n", 2), {}},
      {"spaces only", false, "", "   ", {""}},
      {"per packet keeps spaces", true, "", "  x \n", {"  x "}},
      {"per packet empty", true, "", std::string("\n", 1), {""}},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.base.one_log_per_packet = c.one_per_packet;
    if (!c.line_end.empty()) cfg.base.multiline.line_end_pattern = c.line_end;
    Rig r(cfg);
    r.Send(c.datagram);
    // Some cases expect no entry and so offer nothing to wait for. Without `async` one task
    // handles the datagrams in turn, so once the marker is in the sink, the case's own entries are
    // too.
    r.Send("marker");
    ASSERT_TRUE(Eventually([&] {
      auto b = Bodies(*r.sink);
      return !b.empty() && b.back() == "marker";
    })) << c.name;
    auto bodies = Bodies(*r.sink);
    bodies.pop_back();
    EXPECT_EQ(bodies, c.want) << c.name;
  }
}

TEST(UDPInputTest, DatagramsFromSocat) {
  Rig r(Config{});
  for (const char* msg : {"first", "second"}) {
    ASSERT_EQ(Shell(std::string("printf '") + msg + "\\n' | socat -u - UDP:127.0.0.1:" + std::to_string(r.port)), 0);
  }
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 2; }));
  EXPECT_EQ(Bodies(*r.sink), (std::vector<std::string>{"first", "second"}));
}

TEST(UDPInputTest, AttributeSetFollowsTheGate) {
  auto& gate = lumbra::metadata::UdpUseStableNetworkAttributesGate();
  for (bool stable : {false, true}) {
    ASSERT_TRUE(featuregate::GlobalRegistry().Set(gate.ID(), stable).ok());
    Config cfg;
    cfg.base.add_attributes = true;
    Rig r(cfg);
    r.Send("x");
    ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
    // The operator's thread shares `received`. Declared after `r`, the lock is released before the
    // Rig is torn down.
    std::lock_guard lock(r.sink->mu);
    const entry::Map* a = r.sink->received[0]->Attributes();
    ASSERT_NE(a, nullptr);
    std::vector<std::string> keys;
    for (const auto& m : *a) keys.push_back(m.first);
    if (stable) {
      EXPECT_EQ(keys,
                (std::vector<std::string>{"network.transport", "network.local.address", "server.port", "server.address",
                                          "network.peer.address", "client.port", "client.address"}));
      EXPECT_EQ(*a->Find("network.transport"), entry::Value("udp"));
      EXPECT_EQ(*a->Find("server.port"), entry::Value(std::to_string(r.port)));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"net.transport", "net.host.ip", "net.host.port", "net.host.name",
                                                "net.peer.ip", "net.peer.port", "net.peer.name"}));
      EXPECT_EQ(*a->Find("net.transport"), entry::Value("IP.UDP"));
      EXPECT_EQ(*a->Find("net.peer.ip"), entry::Value("127.0.0.1"));
    }
  }
  // The gate is process-wide, so it is put back for tests that run later.
  ASSERT_TRUE(featuregate::GlobalRegistry().Set(gate.ID(), false).ok());
}

TEST(UDPInputTest, AsyncCorrectionsAndConcurrentDelivery) {
  Config cfg;
  cfg.base.async = AsyncConfig{.readers = -3, .processors = 0, .max_queue_length = 0};
  cfg.input.output = {"out"};
  cfg.base.listen_address = "127.0.0.1:0";
  auto built = cfg.Build({});
  ASSERT_TRUE(built.ok());
  auto op = std::static_pointer_cast<Input>(built.value());
  EXPECT_EQ(op->Async()->readers, 1);
  EXPECT_EQ(op->Async()->processors, 1);
  EXPECT_EQ(op->Async()->max_queue_length, 100);

  // Several readers and processors: every datagram arrives exactly once.
  Config slow;
  // With room for 1000, the 200 datagrams cannot fill the queue and stall the readers.
  slow.base.async = AsyncConfig{.readers = 2, .processors = 3, .max_queue_length = 1000};
  Rig r(slow);
  for (int i = 0; i < 200; ++i) r.Send("m" + std::to_string(i));
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 200; }));
  auto bodies = Bodies(*r.sink);
  // Three processors may finish in any order, so the bodies are sorted, which puts equal ones side
  // by side. If unique then returns the end, the 200 entries are 200 different datagrams.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies.front(), "m0");
  EXPECT_EQ(std::unique(bodies.begin(), bodies.end()), bodies.end());
  EXPECT_TRUE(r.op->Stop().ok());
  EXPECT_TRUE(r.op->Stop().ok());  // a second Stop returns at once
}

TEST(UDPInputTest, BuildChecks) {
  Config none;
  EXPECT_EQ(none.Build({}).error().Message(), "missing required parameter 'listen_address'");
  Config bad;
  bad.base.listen_address = "127.0.0.1";
  EXPECT_EQ(bad.Build({}).error().Message(),
            "failed to resolve listen_address: address 127.0.0.1: missing port in address");
  Config never;
  never.base.listen_address = "127.0.0.1:0";
  auto op = never.Build({});
  ASSERT_TRUE(op.ok());
  EXPECT_TRUE(op.value()->Stop().ok());  // never started
}

}  // namespace
}  // namespace quarnel::input::udp
