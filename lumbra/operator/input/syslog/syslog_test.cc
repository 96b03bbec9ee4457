#include "lumbra/operator/input/syslog/syslog.h"

#include <gtest/gtest.h>

#include "lumbra/operator/input/testutil/net_test.h"

namespace quarnel::input::syslog {
namespace {

using namespace testutil;

struct Rig : StartedInput<Input> {
  explicit Rig(Config cfg)
      : StartedInput(std::move(cfg),
                     [](Input& i) { return i.TCP() ? i.TCP()->BoundAddress() : i.UDP()->BoundAddress(); }) {}

  // The attribute of the i-th entry ("" when absent or not text).
  std::string Attr(size_t i, std::string_view key) {
    std::lock_guard lock(sink->mu);
    const entry::Map* a = sink->received.at(i)->Attributes();
    const entry::Value* v = a != nullptr ? a->Find(key) : nullptr;
    const std::string* s = v != nullptr ? v->AsString() : nullptr;
    return s != nullptr ? *s : "";
  }
};

Config TCPConfig(std::string protocol) {
  Config c;
  c.syslog.protocol = std::move(protocol);
  c.tcp = tcp::BaseConfig{};
  c.tcp->listen_address = "127.0.0.1:0";
  return c;
}

Config UDPConfig(std::string protocol) {
  Config c;
  c.syslog.protocol = std::move(protocol);
  c.udp = udp::BaseConfig{};
  c.udp->listen_address = "127.0.0.1:0";
  return c;
}

TEST(SyslogInputTest, BuildChecks) {
  Config bad_protocol;
  bad_protocol.syslog.protocol = "rfc3339";
  EXPECT_EQ(bad_protocol.Build({}).error().Message(),
            "failed to resolve syslog config: unsupported protocol version: rfc3339");
  Config neither;
  neither.syslog.protocol = "rfc5424";
  EXPECT_EQ(neither.Build({}).error().Message(), "need tcp config or udp config");
  Config octets = UDPConfig("rfc5424");
  octets.syslog.enable_octet_counting = true;
  EXPECT_EQ(octets.Build({}).error().Message(),
            "octet_counting and non_transparent_framing is not compatible with UDP");
  Config trailer = UDPConfig("rfc5424");
  trailer.syslog.non_transparent_framing_trailer = "LF";
  EXPECT_EQ(trailer.Build({}).error().Message(),
            "octet_counting and non_transparent_framing is not compatible with UDP");
  Config bad_tcp = TCPConfig("rfc5424");
  bad_tcp.tcp->listen_address = "";
  EXPECT_EQ(bad_tcp.Build({}).error().Message(),
            "failed to resolve tcp config: missing required parameter 'listen_address'");
  Config bad_udp = UDPConfig("rfc5424");
  bad_udp.udp->listen_address = "";
  EXPECT_EQ(bad_udp.Build({}).error().Message(),
            "failed to resolve udp config: missing required parameter 'listen_address'");

  Config ids = TCPConfig("rfc5424");
  ids.input.id = "syslog";
  ids.udp = udp::BaseConfig{.listen_address = "127.0.0.1:0"};
  auto built = ids.Build({});
  ASSERT_TRUE(built.ok());
  auto in = std::static_pointer_cast<Input>(built.value());
  EXPECT_EQ(in->SyslogParser()->ID(), "syslog_internal_parser");
  EXPECT_EQ(in->TCP()->ID(), "syslog_internal_tcp");
  EXPECT_EQ(in->UDP(), nullptr);  // tcp wins
  EXPECT_EQ(in->TCP()->GetOutputIDs(), (std::vector<std::string>{"syslog_internal_parser"}));
}

TEST(SyslogInputTest, OctetSplit) {
  struct Case {
    std::string name;
    std::string data;
    bool at_eof;
    std::vector<std::string> want;  // tokens, in order, until more data is asked for
  };
  const Case cases[] = {
      {"two frames", "5 hello3 abc", false, {"5 hello", "3 abc"}},
      {"incomplete frame waits", "5 hel", false, {}},
      {"cut short at the end", "5 hel", true, {"5 hel"}},
      {"leading zero waits", "05 hello", false, {}},
      {"leading zero at the end", "05 hello", true, {"05 hello"}},
      {"space first at the end", " 5 hello", true, {" 5 hello"}},
      {"tab after the length", "2\tab", false, {"2\tab"}},
      {"length beyond the data", "9223372036854775807 x", true, {"9223372036854775807 x"}},
  };
  for (const Case& c : cases) {
    std::string_view data = c.data;
    std::vector<std::string> got;
    for (;;) {
      split::Answer a = OctetSplit(data, c.at_eof);
      ASSERT_FALSE(a.err) << c.name;
      if (!a.token) break;
      got.emplace_back(*a.token);
      data.remove_prefix(a.advance);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_TRUE(OctetSplit("99999999999999999999 x", false).err);
}

// logger's structured form over TCP, one message per line.
TEST(SyslogInputTest, LoggerRfc5424OverTCP) {
  Config cfg = TCPConfig("rfc5424");
  cfg.input.attributer.attributes = {{"source", "logger"}};
  Rig r(cfg);
  ASSERT_EQ(Shell("logger --tcp --rfc5424 -n 127.0.0.1 -P " + std::to_string(r.port) +
                  " -t myapp -p local3.warning --id=4242 --msgid=ID7 'disk is full'"),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  EXPECT_EQ(r.Attr(0, "appname"), "myapp");
  EXPECT_EQ(r.Attr(0, "proc_id"), "4242");
  EXPECT_EQ(r.Attr(0, "msg_id"), "ID7");
  EXPECT_EQ(r.Attr(0, "message"), "disk is full");
  EXPECT_EQ(r.Attr(0, "facility_text"), "local3");
  EXPECT_EQ(r.Attr(0, "source"), "logger");
  std::lock_guard lock(r.sink->mu);
  const entry::Entry& e = *r.sink->received[0];
  EXPECT_EQ(e.severity, entry::Severity::Warn);
  EXPECT_NE(e.Attributes()->Find("structured_data")->AsMap()->Find("timeQuality"), nullptr);
  auto age = std::chrono::system_clock::now() - e.timestamp;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
}

TEST(SyslogInputTest, LoggerOctetCountingOverTCP) {
  Config cfg = TCPConfig("rfc5424");
  cfg.syslog.enable_octet_counting = true;
  Rig r(cfg);
  // Two messages on one connection, each framed by its length.
  ASSERT_EQ(Shell("printf 'first\\nsecond line\\n' | logger --tcp --octet-count --rfc5424 -n 127.0.0.1 -P " +
                  std::to_string(r.port) + " -t framed"),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 2; }));
  EXPECT_EQ(r.Attr(0, "message"), "first");
  EXPECT_EQ(r.Attr(1, "message"), "second line");
  EXPECT_EQ(r.Attr(1, "appname"), "framed");
}

TEST(SyslogInputTest, LoggerRfc3164OverUDP) {
  Config cfg = UDPConfig("rfc3164");
  cfg.syslog.location = "Asia/Tokyo";
  Rig r(cfg);
  ASSERT_EQ(Shell("logger --udp --rfc3164 -n 127.0.0.1 -P " + std::to_string(r.port) +
                  " -t bsdapp -p auth.crit 'su root failed'"),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  EXPECT_EQ(r.Attr(0, "appname"), "bsdapp");
  EXPECT_EQ(r.Attr(0, "message"), "su root failed");
  EXPECT_EQ(r.Attr(0, "facility_text"), "auth");
  EXPECT_FALSE(r.Attr(0, "hostname").empty());
  std::lock_guard lock(r.sink->mu);
  const entry::Entry& e = *r.sink->received[0];
  EXPECT_EQ(e.severity, entry::Severity::Error2);
  EXPECT_EQ(e.severity_text, "crit");
  // logger wrote its local wall-clock time; read in Tokyo it is off by the
  // difference of the zones, but the year was completed.
  auto age = std::chrono::system_clock::now() - e.timestamp;
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(24));
}

TEST(SyslogInputTest, SocatOverUDPWithNoneProtocol) {
  Rig r(UDPConfig("none"));
  ASSERT_EQ(Shell("printf '<14>raw text' | socat -u - UDP:127.0.0.1:" + std::to_string(r.port)), 0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  EXPECT_EQ(r.Attr(0, "message"), "<14>raw text");
  std::lock_guard lock(r.sink->mu);
  EXPECT_EQ(r.sink->received[0]->severity, entry::Severity::Info);
}

}  // namespace
}  // namespace quarnel::input::syslog
