/*
 * Tests the syslog input from its build checks and frame splitting up to real senders: logger,
 * socat and an rsyslogd relay on the loopback address. A Rig runs one input on a port chosen by
 * the system and collects its entries in a sink; a test sends to that port, polls the count and
 * then compares attributes. Attr and IntAttr lock the sink themselves, so a test that locks
 * sink->mu does so after its last call to them. Relay ties an rsyslogd process to the length of a
 * scope. The sending programs must be installed on the machine.
 */
#include "lumbra/operator/input/syslog/syslog.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <fstream>
#include <memory>
#include <sstream>

#include "lumbra/operator/input/testutil/net_test.h"

namespace quarnel::input::syslog {
namespace {

using namespace testutil;

// The configured port is 0, so the real one is known only after binding. The function handed to
// StartedInput fetches it from whichever internal input was built, TCP if there is one and UDP
// otherwise.
struct Rig : StartedInput<Input> {
  explicit Rig(Config cfg)
      : StartedInput(std::move(cfg),
                     [](Input& i) { return i.TCP() ? i.TCP()->BoundAddress() : i.UDP()->BoundAddress(); }) {}

  // The attribute of the i-th entry ("" when absent or not text).
  std::string Attr(size_t i, std::string_view key) {
    std::lock_guard lock(sink->mu);
    // at() throws when there is no such entry, so a test waits for the count before it asks.
    const entry::Map* a = sink->received.at(i)->Attributes();
    const entry::Value* v = a != nullptr ? a->Find(key) : nullptr;
    const std::string* s = v != nullptr ? v->AsString() : nullptr;
    return s != nullptr ? *s : "";
  }
  // The integer attribute of the i-th entry (-1 when absent or not an integer).
  int64_t IntAttr(size_t i, std::string_view key) {
    std::lock_guard lock(sink->mu);
    const entry::Map* a = sink->received.at(i)->Attributes();
    const entry::Value* v = a != nullptr ? a->Find(key) : nullptr;
    // A number stored as text gives -1 here, so a check on the value also checks its type.
    const int64_t* n = v != nullptr ? v->If<int64_t>() : nullptr;
    return n != nullptr ? *n : -1;
  }
};

Config TCPConfig(std::string protocol) {
  Config c;
  c.syslog.protocol = std::move(protocol);
  // The optional must be filled before its address can be set. Its presence is also what makes the
  // build choose TCP.
  c.tcp = tcp::BaseConfig{};
  c.tcp->listen_address = "127.0.0.1:0";
  return c;
}

// Leaves tcp unset, because a filled tcp would win over udp in the build.
Config UDPConfig(std::string protocol) {
  Config c;
  c.syslog.protocol = std::move(protocol);
  c.udp = udp::BaseConfig{};
  c.udp->listen_address = "127.0.0.1:0";
  return c;
}

TEST(SyslogInputTest, BuildChecks) {
  // This config has no transport either, yet the parser's error is the one reported: the parser is
  // built before a transport is chosen.
  Config bad_protocol;
  bad_protocol.syslog.protocol = "rfc3339";
  EXPECT_EQ(bad_protocol.Build({}).error().Message(),
            "failed to resolve syslog config: unsupported protocol version: rfc3339");
  Config neither;
  neither.syslog.protocol = "rfc5424";
  EXPECT_EQ(neither.Build({}).error().Message(), "need tcp config or udp config");
  // Either framing setting is enough for the refusal, so this case and the next set one each.
  Config octets = UDPConfig("rfc5424");
  octets.syslog.enable_octet_counting = true;
  EXPECT_EQ(octets.Build({}).error().Message(),
            "octet_counting and non_transparent_framing is not compatible with UDP");
  Config trailer = UDPConfig("rfc5424");
  trailer.syslog.non_transparent_framing_trailer = "LF";
  EXPECT_EQ(trailer.Build({}).error().Message(),
            "octet_counting and non_transparent_framing is not compatible with UDP");
  // An error of the internal input comes back behind a prefix that names the transport, which
  // tells the user which section to look at.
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
  // Both transports are set on purpose, to show which one is built.
  ids.udp = udp::BaseConfig{.listen_address = "127.0.0.1:0"};
  auto built = ids.Build({});
  ASSERT_TRUE(built.ok());
  auto in = std::static_pointer_cast<Input>(built.value());
  // The internal ids are the operator's own id plus a fixed ending, so two syslog inputs with
  // different ids do not clash.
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
  // The tab row has one digit, a head of 2 and a length of 2, so the frame ends at 4. The last row
  // holds the largest int64_t: it parses, is far longer than the data, and so yields what is there
  // at the end of the stream.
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
    // Plays the reader of a stream: take a token, drop the bytes it used, ask again. The loop ends
    // because a token comes with an advance above zero, and empty data gives no token even at the
    // end.
    for (;;) {
      split::Answer a = OctetSplit(data, c.at_eof);
      ASSERT_FALSE(a.err) << c.name;
      if (!a.token) break;
      got.emplace_back(*a.token);
      data.remove_prefix(a.advance);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Twenty nines do not fit into int64_t. That is an error at once, not a wait for more data,
  // since further bytes could not mend the count.
  EXPECT_TRUE(OctetSplit("99999999999999999999 x", false).err);
}

// logger's structured form over TCP, one message per line.
TEST(SyslogInputTest, LoggerRfc5424OverTCP) {
  Config cfg = TCPConfig("rfc5424");
  // Set on the outer config, but entries are made by the internal TCP input, so this attribute
  // arrives only if the build passes the attributer on.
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
  // logger adds the timeQuality element by itself, so the structured data is there although the
  // command line gives none.
  EXPECT_NE(e.Attributes()->Find("structured_data")->AsMap()->Find("timeQuality"), nullptr);
  auto age = std::chrono::system_clock::now() - e.timestamp;
  // An RFC 5424 timestamp carries its zone, so an hour leaves ample room whatever zone the machine
  // is in.
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
}

TEST(SyslogInputTest, LoggerOctetCountingOverTCP) {
  Config cfg = TCPConfig("rfc5424");
  // Sender and receiver must agree on the framing: this goes with --octet-count in the command
  // below.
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

// Frames whose count includes the sender's closing LF, or a message that
// ends in spaces: each frame is taken whole, as long as its count says.
TEST(SyslogInputTest, OctetCountedFramesEndingInWhiteSpace) {
  Config cfg = TCPConfig("rfc5424");
  cfg.syslog.enable_octet_counting = true;
  Rig r(cfg);
  // The count is the size in bytes of what follows the space, so "abc" becomes "3 abc".
  auto frame = [](const std::string& m) { return std::to_string(m.size()) + " " + m; };
  int fd = Connect(r.port);
  ASSERT_GE(fd, 0);
  // The frames go out in one piece, so nothing but the counts separates them. The first message
  // has 31 bytes: 20 of header, 10 of text and the LF.
  ASSERT_TRUE(SendAll(fd, frame("<13>1 - h app - - - ends in LF\n") + frame("<13>1 - h app - - - two spaces  \n") +
                              frame("<13>1 - h app - - - last  ")));
  ::close(fd);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 3; })) << Count(*r.sink);
  // The LF counted in the frame is not part of the message, while the spaces in the next two are.
  // An input that trimmed white space would lose them.
  EXPECT_EQ(r.Attr(0, "message"), "ends in LF");
  EXPECT_EQ(r.Attr(1, "message"), "two spaces  ");
  EXPECT_EQ(r.Attr(2, "message"), "last  ");
  EXPECT_EQ(r.Attr(2, "appname"), "app");
}

TEST(SyslogInputTest, LoggerRfc3164OverUDP) {
  Config cfg = UDPConfig("rfc3164");
  // An RFC 3164 timestamp has neither a year nor a zone, so the parser has to be told which zone
  // to read it in.
  cfg.syslog.location = "Asia/Tokyo";
  Rig r(cfg);
  ASSERT_EQ(Shell("logger --udp --rfc3164 -n 127.0.0.1 -P " + std::to_string(r.port) +
                  " -t bsdapp -p auth.crit 'su root failed'"),
            0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  EXPECT_EQ(r.Attr(0, "appname"), "bsdapp");
  EXPECT_EQ(r.Attr(0, "message"), "su root failed");
  EXPECT_EQ(r.Attr(0, "facility_text"), "auth");
  // logger fills in the name of the machine it runs on, so the test can check only that there is
  // one.
  EXPECT_FALSE(r.Attr(0, "hostname").empty());
  std::lock_guard lock(r.sink->mu);
  const entry::Entry& e = *r.sink->received[0];
  EXPECT_EQ(e.severity, entry::Severity::Error2);
  EXPECT_EQ(e.severity_text, "crit");
  // logger wrote its local wall-clock time; read in Tokyo it is off by the
  // difference of the zones, but the year was completed.
  auto age = std::chrono::system_clock::now() - e.timestamp;
  // Tokyo is at UTC+9 and zones run from UTC-12 to UTC+14, so the shift is at most 21 hours. A
  // wrong year would be far outside this bound.
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(24));
}

TEST(SyslogInputTest, SocatOverUDPWithNoneProtocol) {
  Rig r(UDPConfig("none"));
  // With -u socat copies one way, from the pipe to the socket, and ends when the pipe does.
  ASSERT_EQ(Shell("printf '<14>raw text' | socat -u - UDP:127.0.0.1:" + std::to_string(r.port)), 0);
  ASSERT_TRUE(Eventually([&] { return Count(*r.sink) == 1; }));
  // Under "none" no header is taken apart, so the priority in angle brackets stays in the message.
  EXPECT_EQ(r.Attr(0, "message"), "<14>raw text");
  std::lock_guard lock(r.sink->mu);
  EXPECT_EQ(r.sink->received[0]->severity, entry::Severity::Info);
}

// A relay forwarding what it reads from a file, run in the foreground with
// its own configuration, work directory and pid file; stopped at the end.
class Relay {
 public:
  static constexpr const char* kBinary = "/usr/sbin/rsyslogd";

  Relay(const std::filesystem::path& dir, const std::string& conf, const std::string& tz) : dir_(dir) {
    std::ofstream(dir / "relay.conf") << conf;
    std::string conf_path = (dir / "relay.conf").string();
    std::string pid_path = (dir / "relay.pid").string();
    std::string log_path = (dir / "relay.log").string();
    // With -n the relay stays in the foreground, so pid_ is the relay itself and not a parent that
    // exits at once. Its own pid file keeps it apart from an rsyslogd the system may be running.
    std::vector<std::string> args = {kBinary, "-n", "-f", conf_path, "-i", pid_path};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the process is spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string tz_env = "TZ=" + tz;
    std::string path_env = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    // This is the relay's whole environment. TZ sets the zone of its zone-less timestamps,
    // whatever the test itself runs with.
    char* envp[] = {tz_env.data(), path_env.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Errors go to the same file as normal output, so Log() shows both.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // posix_spawn returns an error number and may leave the pid undefined, so a failure is marked
    // with -1 here.
    if (posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Relay() {
    // Needed for more than tidiness: kill with pid -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // The relay gets time to end by itself, and a waitpid that returns its pid has reaped it.
    // After that it is killed, and the blocking wait leaves no zombie behind.
    if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would signal and reap the same pid a second time.
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool Started() const { return pid_ > 0; }
  // What the relay printed, for failure messages.
  std::string Log() const {
    std::ifstream in(dir_ / "relay.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Lines read from a file by the relay, tagged "myapp[4242]:" as local3.warning
// from host "relayhost", forwarded in each of its built-in formats over UDP
// and over TCP with octet-counted and with LF framing, each to an input of
// its own. The relay runs in Tokyo; the inputs reading its zone-less
// timestamps are told so.
TEST(SyslogInputTest, RelayForwardingFormats) {
  ASSERT_TRUE(std::filesystem::exists(Relay::kBinary)) << Relay::kBinary << " missing: run scripts/setup.sh";
  struct Case {
    std::string name;
    std::string relay_template;
    std::string protocol;
    std::string transport;  // "udp", "tcp" (LF framed) or "tcp-octets"
    bool whole_seconds;     // the format carries no fraction of a second
  };
  // Three templates, each over three transports, make nine inputs.
  const std::vector<Case> cases = {
      {"structured over udp", "RSYSLOG_SyslogProtocol23Format", "rfc5424", "udp", false},
      {"structured over tcp", "RSYSLOG_SyslogProtocol23Format", "rfc5424", "tcp", false},
      {"structured octet-counted", "RSYSLOG_SyslogProtocol23Format", "rfc5424", "tcp-octets", false},
      {"forward over udp", "RSYSLOG_ForwardFormat", "rfc3164", "udp", false},
      {"forward over tcp", "RSYSLOG_ForwardFormat", "rfc3164", "tcp", false},
      {"forward octet-counted", "RSYSLOG_ForwardFormat", "rfc3164", "tcp-octets", false},
      {"traditional over udp", "RSYSLOG_TraditionalForwardFormat", "rfc3164", "udp", true},
      {"traditional over tcp", "RSYSLOG_TraditionalForwardFormat", "rfc3164", "tcp", true},
      {"traditional octet-counted", "RSYSLOG_TraditionalForwardFormat", "rfc3164", "tcp-octets", true},
  };
  const std::vector<std::string> lines = {"disk is full", "second line: with [brackets] and a colon"};

  // The inputs start before the relay, because its configuration has to name their ports.
  std::vector<std::unique_ptr<Rig>> rigs;
  std::string actions;
  for (const Case& c : cases) {
    Config cfg = c.transport == "udp" ? UDPConfig(c.protocol) : TCPConfig(c.protocol);
    cfg.syslog.location = "Asia/Tokyo";
    // Must match the TCP_Framing option given to the relay below. Without it the relay ends each
    // message with an LF.
    cfg.syslog.enable_octet_counting = c.transport == "tcp-octets";
    rigs.push_back(std::make_unique<Rig>(cfg));
    ASSERT_NE(rigs.back()->port, 0) << c.name;
    // The actions share one ruleset, so a line read once from the file goes out to each of the
    // nine ports.
    actions += "  action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" + std::to_string(rigs.back()->port) +
               "\" protocol=\"" + (c.transport == "udp" ? "udp" : "tcp") + "\" template=\"" + c.relay_template + "\"" +
               (c.transport == "tcp-octets" ? " TCP_Framing=\"octet-counted\"" : "") + ")\n";
  }

  const fstest::TempDir tmp("syslog-relay");
  const std::filesystem::path dir = tmp.Path();
  {
    // The block closes the file, so both lines are on disk before the relay opens it.
    std::ofstream in(dir / "app.log");
    for (const std::string& l : lines) in << l << "\n";
  }
  // The host name, tag, facility and severity set here are what the checks below expect in the
  // entries.
  std::string conf = "global(workDirectory=\"" + dir.string() + "\" localHostname=\"relayhost\")\n" +
                     "module(load=\"imfile\")\n" + "input(type=\"imfile\" file=\"" + (dir / "app.log").string() +
                     "\" tag=\"myapp[4242]:\" facility=\"local3\" severity=\"warning\" ruleset=\"forward\")\n" +
                     "ruleset(name=\"forward\") {\n" + actions + "}\n";
  // Rounded down because one format drops the fraction: a line read at 12:00:00.9 is stamped
  // 12:00:00, which would lie before a start taken at 12:00:00.7.
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Relay relay(dir, conf, "Asia/Tokyo");
  ASSERT_TRUE(relay.Started());
  for (size_t i = 0; i < cases.size(); ++i) {
    // Waits for at least the expected number, so that extra entries show up in the exact check
    // below and not as a timeout here.
    ASSERT_TRUE(Eventually([&] { return Count(*rigs[i]->sink) >= lines.size(); }))
        << cases[i].name << ": " << Count(*rigs[i]->sink) << " entries; relay log:\n"
        << relay.Log();
  }
  auto after = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now());

  // Every format carries the time the relay read the line; those with a
  // fraction of a second must agree exactly.
  std::vector<entry::TimePoint> read_at(lines.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Rig& r = *rigs[i];
    for (size_t n = 0; n < lines.size(); ++n) {
      SCOPED_TRACE(c.name + ", line " + std::to_string(n));
      EXPECT_EQ(Count(*r.sink), lines.size());
      EXPECT_EQ(r.Attr(n, "message"), lines[n]) << "body: " << Bodies(*r.sink).at(n);
      EXPECT_EQ(r.Attr(n, "hostname"), "relayhost");
      EXPECT_EQ(r.Attr(n, "appname"), "myapp");
      EXPECT_EQ(r.Attr(n, "proc_id"), "4242");
      EXPECT_EQ(r.Attr(n, "facility_text"), "local3");
      // local0 is facility 16, so local3 is 19.
      EXPECT_EQ(r.IntAttr(n, "facility"), 19);
      // Locked only now, because Attr and IntAttr take the same lock. It is released at the end of
      // each round.
      std::lock_guard lock(r.sink->mu);
      const entry::Entry& e = *r.sink->received.at(n);
      EXPECT_EQ(e.severity, entry::Severity::Warn);
      EXPECT_EQ(e.severity_text, "warning");
      EXPECT_GE(e.timestamp, before);
      EXPECT_LE(e.timestamp, after);
      if (c.whole_seconds) {
        EXPECT_EQ(e.timestamp, std::chrono::floor<std::chrono::seconds>(e.timestamp));
      } else if (read_at[n] == entry::TimePoint{}) {
        // The first format with a fraction sets the reference for this line, and the later ones
        // are compared with it.
        read_at[n] = e.timestamp;
      } else {
        EXPECT_EQ(e.timestamp, read_at[n]);
      }
    }
  }
  // A second pass, once the reference times are known, so the check does not depend on the order
  // of the cases. A line read at 10.7 seconds must show as 10 in the formats without a fraction.
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].whole_seconds) continue;
    std::lock_guard lock(rigs[i]->sink->mu);
    for (size_t n = 0; n < lines.size(); ++n) {
      EXPECT_EQ(rigs[i]->sink->received.at(n)->timestamp, std::chrono::floor<std::chrono::seconds>(read_at[n]))
          << cases[i].name << ", line " << n;
    }
  }
}

}  // namespace
}  // namespace quarnel::input::syslog
