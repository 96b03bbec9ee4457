/*
 * Checks how listen endpoints, transport names and named pipe paths are accepted or refused, then
 * binds and dials real loopback sockets. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE around a call means that it succeeded. Most refusals are compared with their full
 * message, so rewording an error in the implementation breaks these tests. Listeners ask for port
 * 0 and the port or family they got is read back with getsockname, so no fixed port has to be
 * free.
 */
#include "config/confignet/confignet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "internal/base/testing/hosts_file.h"

namespace quarnel::confignet {
namespace {

using namespace std::chrono_literals;

// The forms a TCP listener binds, and the refusal of each form it cannot:
// no port, a port that is no number, a port out of range.
TEST(ConfignetTest, ListenEndpointForms) {
  // An empty port after the colon and leading zeros both pass, and an IPv6 host may go without
  // brackets: in "::1:4318" the last colon starts the port.
  for (const char* ok : {":4318", "localhost:4318", "[::1]:4318", "::1:4318", "0.0.0.0:0",
                         "127.0.0.1:", "127.0.0.1:65535", "127.0.0.1:000080"}) {
    EXPECT_FALSE(ValidateListenEndpoint(ok)) << ok;
  }
  // A sign makes the port "not a number", even for +5, which would be in range. 4294967297 is 2^32
  // + 1 and would wrap to 1 in 32 bits, so it checks that a large port is refused and not cut
  // down.
  const std::pair<const char*, const char*> refused[] = {
      {"", "address \"\" has no port (accepted: host:port, [IPv6]:port or :port)"},
      {"localhost", "address \"localhost\" has no port (accepted: host:port, [IPv6]:port or :port)"},
      {":notaport", "port \"notaport\" of address \":notaport\" is not a number (accepted: 0 to 65535)"},
      {"127.0.0.1:+5", "port \"+5\" of address \"127.0.0.1:+5\" is not a number (accepted: 0 to 65535)"},
      {"127.0.0.1:-1", "port \"-1\" of address \"127.0.0.1:-1\" is not a number (accepted: 0 to 65535)"},
      {"localhost:http", "port \"http\" of address \"localhost:http\" is not a number (accepted: 0 to 65535)"},
      {"127.0.0.1:65536", "port \"65536\" of address \"127.0.0.1:65536\" is out of range (accepted: 0 to 65535)"},
      {"[::1]:4294967297",
       "port \"4294967297\" of address \"[::1]:4294967297\" is out of range (accepted: 0 to 65535)"},
  };
  for (const auto& [endpoint, message] : refused) {
    EXPECT_EQ(ValidateListenEndpoint(endpoint).Message(), message) << endpoint;
  }
  EXPECT_TRUE(IsTCPTransport("tcp6"));
  EXPECT_FALSE(IsTCPTransport("unix"));
}

TEST(ConfignetTest, TransportDecodingAndValidation) {
  TransportType t;
  // Transport names are case-sensitive: "tcp" decodes, "TCP" does not.
  EXPECT_EQ(t.UnmarshalText("TCP").Message(), "unsupported transport type \"TCP\"");
  EXPECT_FALSE(t.UnmarshalText(""));

  // Decoding accepts an empty transport, as the line before shows, so a config that was never
  // given one is caught by Validate and not by the decoder.
  AddrConfig never_given;
  EXPECT_EQ(never_given.Validate().Message(), "invalid transport type \"\"");

  AddrConfig c;
  ASSERT_FALSE(cfgmap::Conf::NewFromStringMap(cfgmap::Value::Map{{"endpoint", "localhost:4317"},
                                                                 {"transport", "tcp"},
                                                                 {"dialer", cfgmap::Value::Map{{"timeout", "2s"}}}})
                   .Unmarshal(&c));
  EXPECT_EQ(c.dialer_config.timeout, 2s);
  EXPECT_FALSE(c.Validate());
}

TEST(ConfignetTest, NamedPipePaths) {
  // The literal doubles each backslash; the path itself is \\server\pipe\name.
  const std::string ok = "\\\\server\\pipe\\name";
  // An empty want means the path is accepted, as the message of a successful Error is empty. The
  // length limit counts the whole path: 2 + 247 + 7 bytes make 256 and pass, one more server byte
  // makes 257 and fails. Messages quote the path with its backslashes doubled, but not the fixed
  // parts such as \pipe\.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {ok, ""},
      {"\\\\server\\PIPE\\name", ""},
      {"\\\\" + std::string(247, 's') + "\\pipe\\n", ""},  // exactly 256 bytes
      {"\\\\" + std::string(248, 's') + "\\pipe\\n", "named pipe path \"\\\\\\\\" + std::string(248, 's') +
                                                         "\\\\pipe\\\\n\" exceeds maximum length of 256 characters"},
      {"server\\pipe\\name", "named pipe path must start with \"\\\\\": \"server\\\\pipe\\\\name\""},
      {"\\\\server\\name", "named pipe path must contain \"\\pipe\\\": \"\\\\\\\\server\\\\name\""},
      {"\\\\\\pipe\\name", "named pipe path must have a non-empty server name: \"\\\\\\\\\\\\pipe\\\\name\""},
      {"\\\\server\\pipe\\",
       "named pipe path must have a non-empty pipe name after \"\\pipe\\\": \"\\\\\\\\server\\\\pipe\\\\\""},
      {"\\\\server\\pipe\\a\\b", "named pipe name must not contain backslashes: \"\\\\\\\\server\\\\pipe\\\\a\\\\b\""},
  };
  for (const Case& c : cases) {
    AddrConfig a;
    a.transport = "npipe";
    a.endpoint = c.path;
    EXPECT_EQ(a.Validate().Message(), c.want) << c.path;
  }
  AddrConfig a;
  a.transport = "npipe";
  a.endpoint = ok;
  // The path is a valid one, so the refusal can only come from the platform. These two
  // expectations hold on systems other than Windows.
  EXPECT_EQ(a.Dial(Context::Background()).error().Message(), "npipe transport is only supported on Windows");
  EXPECT_EQ(a.Listen(Context::Background()).error().Message(), "npipe transport is only supported on Windows");
}

TEST(ConfignetTest, ListenAndDial) {
  TCPAddrConfig listen_cfg{{}, "127.0.0.1:0"};
  Result<Socket> l = listen_cfg.Listen(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().Message();
  // An IPv4 address structure is enough here because the listener was bound to an IPv4 literal.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(l->fd(), reinterpret_cast<sockaddr*>(&sa), &len);
  // The kernel stores the port in network byte order; without ntohs the dial below would go to
  // another port on little-endian machines.
  std::string ep = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  AddrConfig dial{{1s}, ep, "tcp"};
  Result<Socket> c = dial.Dial(Context::Background());
  ASSERT_TRUE(c.ok()) << c.error().Message();

  // Assigning over the Result destroys the Socket it held. This has to come before the second
  // dial, which expects nobody to be listening on the port.
  l = Result<Socket>(Error::New("closed"));  // close the listener
  Result<Socket> refused = dial.Dial(Context::Background());
  ASSERT_FALSE(refused.ok());
  // The first letter is left out so that both "Connection refused" and "connection refused" match.
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("onnection refused"));

  AddrConfig udp{{}, "127.0.0.1:0", "udp"};
  EXPECT_EQ(udp.Listen(Context::Background()).error().Message(), "listen udp: unknown network udp");
}

// Debian's hosts file names ::1 "localhost" before 127.0.0.1: a listener on
// "localhost" must still take the clients of 127.0.0.1.
TEST(ConfignetTest, LocalhostListensOnIPv4WhenTheHostsFileNamesIPv6First) {
  // The lambda gives its outcome as text, so a failed Listen shows its message in the comparison
  // below.
  std::string got = quarnel::nettest::WithHostsFile("::1 localhost\n127.0.0.1 localhost\n", [] {
    TCPAddrConfig cfg{{}, "localhost:0"};
    Result<Socket> l = cfg.Listen(Context::Background());
    if (!l.ok()) return l.error().Message();
    // The family is what is being tested, so the buffer must be able to hold an IPv4 or an IPv6
    // address.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(l->fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    return std::string(ss.ss_family == AF_INET ? "IPv4" : "IPv6");
  });
  // This must come before the comparison, which would report a skip reason as a failure.
  if (got.starts_with("skip: ")) GTEST_SKIP() << got;
  EXPECT_EQ(got, "IPv4");
}

}  // namespace
}  // namespace quarnel::confignet
