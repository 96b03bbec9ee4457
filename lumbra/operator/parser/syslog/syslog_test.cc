/*
 * Exercises the parser at three depths: the two message grammars called directly, Parser::Parse
 * for the transport framings, and the whole operator from settings to delivered entry. Rig builds
 * the operator, connects it to one fake sink and hands back the last entry that arrived there. A
 * test has to check that the rig was built before it runs an entry, because the operator pointer
 * is null after a failed build. Table tests print the input or the case name with a failure, so a
 * broken row can be found.
 */
#include "lumbra/operator/parser/syslog/syslog.h"

#include <gtest/gtest.h>

#include "internal/coreinternal/timeutils/timeutils.h"
#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::parser::syslog {
namespace {

using helper::testing::Sink;

struct Rig {
  std::shared_ptr<Parser> op;
  std::shared_ptr<Sink> sink = Sink::Make("out");
  // Holds the error of Build or, if that succeeded, of SetOutputs.
  Error build;
  explicit Rig(Config cfg) {
    cfg.parser.output = {"out"};
    auto built = cfg.Build({});
    if (!built.ok()) {
      build = built.error();
      return;
    }
    // Config::Build makes a Parser but returns it as a general operator; the cast gives the tests
    // access to Parse.
    op = std::static_pointer_cast<Parser>(built.value());
    build = op->SetOutputs({sink});
  }
  // Processes one entry with the body; the entry that came out.
  entry::Entry* Run(entry::Value body, Error* err = nullptr) {
    entry::EntryPtr e = entry::New();
    e->body = std::move(body);
    Error got = op->Process(Context::Background(), std::move(e));
    if (err != nullptr) *err = got;
    // The sink owns the entry, so the pointer must not outlive the rig. It is the last entry
    // received, not necessarily the one of this call: if a rig that has already delivered
    // something drops an entry, the earlier one comes back.
    return sink->received.empty() ? nullptr : sink->received.back().get();
  }
};

Config Cfg(std::string protocol) {
  Config c;
  c.base.protocol = std::move(protocol);
  return c;
}

// Gives null for a missing entry, missing attributes and a missing key alike, so a check for
// absence needs no guard of its own.
const entry::Value* Attr(const entry::Entry* e, std::string_view key) {
  if (e == nullptr || e->Attributes() == nullptr) return nullptr;
  return e->Attributes()->Find(key);
}

TEST(SyslogParserTest, BuildRefusesBadSettings) {
  struct Case {
    std::string name;
    std::string protocol;
    bool octet = false;
    std::optional<std::string> trailer;
    std::string location;
    std::string want;  // empty: builds
  };
  // The rows also pin the order of the checks: a trailer with octet counting under `none` breaks
  // two rules, and the error about enabling both framings is the one reported. An empty trailer
  // string is not the same as no trailer.
  const Case cases[] = {
      {"missing protocol", "", false, {}, "", "missing field 'protocol'"},
      {"unknown protocol", "rfc3339", false, {}, "", "unsupported protocol version: rfc3339"},
      {"upper case accepted", "RFC3164", false, {}, "", ""},
      {"lower-case trailer", "rfc5424", false, "lf", "",
       "invalid non_transparent_framing_trailer 'lf'. Must be either 'LF' or 'NUL'"},
      {"empty trailer counts as set", "rfc5424", false, "", "",
       "invalid non_transparent_framing_trailer ''. Must be either 'LF' or 'NUL'"},
      {"trailer with rfc3164", "rfc3164", false, "LF", "",
       "non_transparent_framing is only compatible with protocol rfc5424"},
      {"trailer with none", "none", false, "LF", "", "non_transparent_framing is not compatible with protocol none"},
      {"trailer and octets", "rfc3164", true, "LF", "",
       "only one of octet_counting or non_transparent_framing can be enabled"},
      {"trailer and octets, none", "none", true, "NUL", "",
       "only one of octet_counting or non_transparent_framing can be enabled"},
      {"NUL trailer", "rfc5424", false, "NUL", "", ""},
      {"bad location",
       "rfc3164",
       false,
       {},
       "Mars/Olympus",
       "failed to load location Mars/Olympus: unknown time zone Mars/Olympus"},
  };
  for (const Case& c : cases) {
    Config cfg = Cfg(c.protocol);
    cfg.base.enable_octet_counting = c.octet;
    cfg.base.non_transparent_framing_trailer = c.trailer;
    cfg.base.location = c.location;
    auto built = cfg.Build({});
    // The error text is compared in full, so a changed wording in Build has to be changed here
    // too.
    if (c.want.empty()) {
      EXPECT_TRUE(built.ok()) << c.name << ": " << built.error().Message();
    } else {
      ASSERT_FALSE(built.ok()) << c.name;
      EXPECT_EQ(built.error().Message(), c.want) << c.name;
    }
  }
}

TEST(SyslogParserTest, Rfc3164MessageBecomesAttributesTimeAndSeverity) {
  Config cfg = Cfg("rfc3164");
  cfg.base.location = "America/New_York";
  Rig r(cfg);
  ASSERT_TRUE(r.build.ok()) << r.build.Message();
  Error err;
  // Priority 34 is 4 * 8 + 2: facility 4 is "auth" and severity 2 is "crit", which maps to Error2.
  entry::Entry* e = r.Run("<34>Oct 11 22:14:15 mymachine su: su root failed", &err);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_NE(e, nullptr);
  // Comparing the whole map also proves that severity and timestamp were removed and that no
  // version key appears for this form.
  EXPECT_EQ(*e->Attributes(), (entry::Map{{"hostname", "mymachine"},
                                          {"appname", "su"},
                                          {"message", "su root failed"},
                                          {"priority", int64_t{34}},
                                          {"facility", int64_t{4}},
                                          {"facility_text", "auth"}}));
  EXPECT_EQ(e->severity, entry::Severity::Error2);
  EXPECT_EQ(e->severity_text, "crit");
  // 22:14:15 in New York on October 11 is 02:14:15 UTC the next day (EDT),
  // in the current year or the one before.
  auto loc = timeutils::LoadLocation("America/New_York").value();
  // The message carries no year, so year 0 goes in and SetTimestampYear picks one, which keeps the
  // expected value right in whatever year the test runs.
  timeutils::Time want = timeutils::SetTimestampYear(timeutils::Time::Date(0, 10, 11, 22, 14, 15, 0, loc));
  EXPECT_EQ(e->timestamp.time_since_epoch().count(), want.UnixNano());
}

// Calls the grammar without the operator, so no setting can supply a missing priority: the row
// that begins with "Oct" has to fail here.
TEST(SyslogParserTest, Rfc3164Grammar) {
  auto utc = timeutils::UTC();
  struct Case {
    std::string in;
    std::optional<std::string> host, app, pid, msg;
    int day = 0;  // 0: a parse error is expected
  };
  // The first three rows cover the padded and unpadded forms of a one-digit day. A text without a
  // "tag:" part is all message and leaves the app name unset. Priority 192 is the first value
  // above the limit of 191.
  const Case cases[] = {
      {"<13>Oct  1 10:00:00 host app[42]: hi there", "host", "app", "42", "hi there", 1},
      {"<13>Oct 01 10:00:00 host app: x", "host", "app", {}, "x", 1},
      {"<13>Oct 1 10:00:00 host app: x", "host", "app", {}, "x", 1},
      {"<13>Oct 11 10:00:00 host no tag here", "host", {}, {}, "no tag here", 11},
      {"<13>Oct 11 10:00:00 host", "host", {}, {}, {}, 11},
      {"<13>2024-10-11T10:00:00Z host app: rfc3339 stamp", "host", "app", {}, "rfc3339 stamp", 11},
      {"<13>Oct 32 10:00:00 host app: x", {}, {}, {}, {}, 0},
      {"<13>Foo 11 10:00:00 host app: x", {}, {}, {}, {}, 0},
      {"<13>Oct 11 25:00:00 host app: x", {}, {}, {}, {}, 0},
      {"<192>Oct 11 10:00:00 host app: x", {}, {}, {}, {}, 0},
      {"Oct 11 10:00:00 host app: x", {}, {}, {}, {}, 0},
      {"<13", {}, {}, {}, {}, 0},
      {"", {}, {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    auto m = ParseRFC3164(c.in, utc);
    if (c.day == 0) {
      EXPECT_FALSE(m.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(m.ok()) << c.in << ": " << m.error().Message();
    // These fields are optionals, so an absent field and an empty one would compare as different.
    EXPECT_EQ(m.value().hostname, c.host) << c.in;
    EXPECT_EQ(m.value().appname, c.app) << c.in;
    EXPECT_EQ(m.value().proc_id, c.pid) << c.in;
    EXPECT_EQ(m.value().message, c.msg) << c.in;
    // The day is written in every accepted message, while the year may be filled in from the
    // clock, so only the day is compared.
    EXPECT_EQ(m.value().timestamp->Fields().day, c.day) << c.in;
  }
}

TEST(SyslogParserTest, Rfc5424MessageWithStructuredData) {
  Rig r(Cfg("rfc5424"));
  ASSERT_TRUE(r.build.ok());
  Error err;
  // Priority 165 is 20 * 8 + 5, hence "local4" and "notice" below. The raw string keeps the
  // backslashes, so the parser receives the escapes \" and \] as written.
  entry::Entry* e = r.Run(
      R"(<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut="3" eventSource="App\"x\]"][other a="1"] An application event)",
      &err);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(*Attr(e, "hostname"), entry::Value("mymachine.example.com"));
  EXPECT_EQ(*Attr(e, "appname"), entry::Value("evntslog"));
  EXPECT_EQ(*Attr(e, "msg_id"), entry::Value("ID47"));
  EXPECT_EQ(*Attr(e, "message"), entry::Value("An application event"));
  EXPECT_EQ(*Attr(e, "priority"), entry::Value(int64_t{165}));
  EXPECT_EQ(*Attr(e, "facility"), entry::Value(int64_t{20}));
  EXPECT_EQ(Attr(e, "severity"), nullptr);  // moved onto the entry
  EXPECT_EQ(Attr(e, "timestamp"), nullptr);
  EXPECT_EQ(*Attr(e, "facility_text"), entry::Value("local4"));
  EXPECT_EQ(*Attr(e, "version"), entry::Value(int64_t{1}));
  // The "-" in the message stands for no value, and such a field gets no attribute.
  EXPECT_EQ(Attr(e, "proc_id"), nullptr);
  const entry::Map* sd = Attr(e, "structured_data")->AsMap();
  ASSERT_NE(sd, nullptr);
  // Both escapes are resolved: the backslashes are gone, and the escaped bracket did not end the
  // element.
  EXPECT_EQ(*sd->Find("exampleSDID@32473")->AsMap()->Find("eventSource"), entry::Value("App\"x]"));
  EXPECT_EQ(*sd->Find("other")->AsMap()->Find("a"), entry::Value("1"));
  EXPECT_EQ(e->severity, entry::Severity::Info2);
  EXPECT_EQ(e->severity_text, "notice");
  // 2003-10-11T22:14:15Z is second 1065910455, and the fraction .003 adds 3000000 nanoseconds.
  EXPECT_EQ(e->timestamp.time_since_epoch().count(), 1065910455003000000);
}

// Checks acceptance only, row by row; the field values of accepted messages are looked at after
// the loop and in the test above.
TEST(SyslogParserTest, Rfc5424Grammar) {
  struct Case {
    std::string in;
    bool ok;
  };
  // The leap day is valid in 2024 and refused in 2023. The last row has a hostname of 256 bytes,
  // one more than RFC 5424 allows.
  const Case cases[] = {
      {"<1>1 - - - - - -", true},
      {"<1>1 2024-02-29T23:59:59.123456+05:30 h a p m - body", true},
      {"<1>1 2023-02-29T00:00:00Z h a p m -", false},  // no such day
      {"<1>1 2024-01-01T00:00:00 h a p m -", false},   // a zone is required
      {"<1>0 - - - - - -", false},                     // version 0
      {"<1>1 - - - - [a b=\"1\"", false},              // element not closed
      {"<1>1 - - - - [a b=1]", false},                 // value not quoted
      {"<1>1 - - - - [a b=\"x]\"]", false},            // unescaped ]
      {"<1>1 - - - - [a][a]", false},                  // duplicate element
      {"<1>1 - - - - -x", false},                      // no space before the message
      {"<1>1 - " + std::string(256, 'h') + " - - - -", false},
  };
  for (const Case& c : cases) {
    auto m = ParseRFC5424(c.in);
    // The error text is added only when parsing failed, since a successful result has no error to
    // show.
    EXPECT_EQ(m.ok(), c.ok) << c.in << (m.ok() ? "" : ": " + m.error().Message());
  }
  auto nil = ParseRFC5424("<1>1 - - - - - -");
  ASSERT_TRUE(nil.ok());
  EXPECT_FALSE(nil.value().timestamp || nil.value().hostname || nil.value().appname || nil.value().message);
  // The three bytes EF BB BF are a UTF-8 byte order mark, which must not become part of the
  // message.
  auto bom = ParseRFC5424("<1>1 - - - - - - \xEF\xBB\xBFtext");
  ASSERT_TRUE(bom.ok());
  EXPECT_EQ(bom.value().message, "text");
}

TEST(SyslogParserTest, SkippedPriorityHeader) {
  Config cfg = Cfg("rfc5424");
  cfg.base.allow_skip_pri_header = true;
  Rig r(cfg);
  ASSERT_TRUE(r.build.ok());
  Error err;
  // The text starts with the version, so the parser sees "<0>1 2003-..." while the output must
  // show no trace of the added header.
  entry::Entry* e = r.Run("1 2003-10-11T22:14:15Z host app 7 - - no priority", &err);
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_NE(e, nullptr);
  for (const char* absent : {"priority", "severity", "facility", "facility_text", "timestamp"}) {
    EXPECT_EQ(Attr(e, absent), nullptr) << absent;
  }
  EXPECT_EQ(*Attr(e, "proc_id"), entry::Value("7"));
  // A priority of 0 that leaked through would show up here as Fatal with the text "emerg".
  EXPECT_EQ(e->severity, entry::Severity::Default);
  EXPECT_EQ(e->severity_text, "");

  // One byte is not "lacking a priority": "<0>" is put in front, the
  // machine refuses it (no timestamp), and the error goes out with it.
  Config one = Cfg("rfc3164");
  one.base.allow_skip_pri_header = true;
  Rig r1(one);
  ASSERT_TRUE(r1.build.ok());
  r1.Run("x", &err);
  EXPECT_FALSE(err.ok());
  // A priority-like group elsewhere than at the start is left in place.
  r1.Run("Oct 11 22:14:15 host app: <13> late", &err);
  EXPECT_FALSE(err.ok());
}

TEST(SyslogParserTest, NoneProtocol) {
  struct Case {
    bool octet;
    std::string in;
    entry::Map want;
    entry::Severity severity;
  };
  // Priority 13 is 1 * 8 + 5, so the facility is "user" and the severity "notice". A value above
  // 191, or a group that is not at the start, leaves the text as plain message. With octet
  // counting "12 " is cut off, but "012 " stays because a length cannot begin with zero.
  const Case cases[] = {
      {false, "<13>hello",
       entry::Map{{"priority", int64_t{13}},
                  {"severity", int64_t{5}},
                  {"facility", int64_t{1}},
                  {"facility_text", "user"},
                  {"message", "<13>hello"}},
       entry::Severity::Info2},
      {false, "hello", entry::Map{{"message", "hello"}}, entry::Severity::Default},
      {false, "<192>x", entry::Map{{"message", "<192>x"}}, entry::Severity::Default},
      {false, "x<13>", entry::Map{{"message", "x<13>"}}, entry::Severity::Default},
      {true, "12 <13>hello",
       entry::Map{{"priority", int64_t{13}},
                  {"severity", int64_t{5}},
                  {"facility", int64_t{1}},
                  {"facility_text", "user"},
                  {"message", "<13>hello"}},
       entry::Severity::Info2},
      {true, "012 x", entry::Map{{"message", "012 x"}}, entry::Severity::Default},
  };
  for (const Case& c : cases) {
    Config cfg = Cfg("none");
    cfg.base.enable_octet_counting = c.octet;
    Rig r(cfg);
    ASSERT_TRUE(r.build.ok());
    Error err;
    entry::Entry* e = r.Run(c.in, &err);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.Message();
    entry::Map want = c.want;
    // The table lists what ParseRaw puts in the map; PostProcessRaw then takes the severity out,
    // so it has to go from the expected map too.
    want.Remove("severity");  // moved onto the entry
    EXPECT_EQ(*e->Attributes(), want) << c.in;
    EXPECT_EQ(e->severity, c.severity) << c.in;
    // This protocol reads no time, so even a text with a priority leaves the timestamp at its
    // initial value.
    EXPECT_EQ(e->timestamp, entry::TimePoint{}) << c.in;
  }
}

// Calls Parse directly, without the time parser or post-processing, so messages whose timestamp is
// "-" can be used.
TEST(SyslogParserTest, Framing) {
  struct Case {
    std::string name;
    std::string protocol;
    bool octet;
    std::optional<std::string> trailer;
    int64_t max_octets;
    std::string in;
    std::string want_message;  // empty: an error is expected
  };
  // Writes the length of the text, a space and the text: the 21 bytes of `one` become "21 <13>1 -
  // - - - - - one".
  auto frame = [](const std::string& m) { return std::to_string(m.size()) + " " + m; };
  const std::string one = "<13>1 - - - - - - one";
  const std::string two = "<13>1 - - - - - - two";
  const std::string big = "<13>1 - - - - - - " + std::string(200, 'x');
  // 18 bytes of header and 9000 of text make 9018, above the default limit of 8192. In the same
  // way `big` has 218 bytes, which lies between the limits of 100 and 300 used below.
  const std::string huge = "<13>1 - - - - - - " + std::string(9000, 'x');
  // With several frames in one text only the last one counts: a bad first frame is forgotten, a
  // bad last one fails the whole parse. In the cut-short row the length says 40 but 21 bytes
  // follow. The NUL is built as a string of one character because a literal "\0" would be taken as
  // empty.
  const Case cases[] = {
      {"last frame wins", "rfc5424", true, {}, 0, frame(one) + frame(two), "two"},
      {"bsd frames",
       "rfc3164",
       true,
       {},
       0,
       frame("<13>Oct 11 22:14:15 h a: one") + frame("<13>Oct 11 22:14:15 h a: two"),
       "two"},
      {"bad last frame", "rfc5424", true, {}, 0, frame(one) + frame("<13>x"), ""},
      {"bad first frame", "rfc5424", true, {}, 0, frame("<13>x") + frame(two), "two"},
      {"cut short", "rfc5424", true, {}, 0, "40 " + one, ""},
      {"LF counted into the frame", "rfc5424", true, {}, 0, frame(one + "\n"), "one"},
      {"LF counted into a bsd frame", "rfc3164", true, {}, 0, frame("<13>Oct 11 22:14:15 h a: one\n"), "one"},
      {"only the last LF ends the frame", "rfc5424", true, {}, 0, frame(one + " \n\n"), "one \n"},
      {"LF in the frame then another", "rfc5424", true, {}, 0, frame(one + "\n") + frame(two + "\n"), "two"},
      {"over max_octets", "rfc5424", true, {}, 100, frame(big), ""},
      {"under max_octets", "rfc5424", true, {}, 300, frame(big), std::string(200, 'x')},
      {"over default limit", "rfc5424", true, {}, 0, frame(huge), ""},
      {"length too large", "rfc5424", true, {}, 0, "99999999999999999999999 x", ""},
      {"no length", "rfc5424", true, {}, 0, one, ""},
      {"LF trailer", "rfc5424", false, "LF", 0, one + "\n" + two + "\n", "two"},
      {"NUL trailer", "rfc5424", false, "NUL", 0, one + std::string(1, '\0') + two, "two"},
  };
  for (const Case& c : cases) {
    Config cfg = Cfg(c.protocol);
    cfg.base.enable_octet_counting = c.octet;
    cfg.base.non_transparent_framing_trailer = c.trailer;
    cfg.base.max_octets = c.max_octets;
    Rig r(cfg);
    ASSERT_TRUE(r.build.ok()) << c.name;
    auto got = r.op->Parse(entry::Value(c.in));
    if (c.want_message.empty()) {
      EXPECT_FALSE(got.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got.value().AsMap()->Find("message"), entry::Value(c.want_message)) << c.name;
  }
}

TEST(SyslogParserTest, FailuresFollowOnError) {
  Rig r(Cfg("rfc5424"));
  ASSERT_TRUE(r.build.ok());
  Error err;
  // The map body passes ChooseCallback unseen, because skipping the header is off, and is refused
  // by Parse.
  entry::Entry* e = r.Run(entry::Map{{"a", "b"}}, &err);
  EXPECT_EQ(err.Message(), "unable to convert type 'map[string]interface {}' to bytes");
  ASSERT_NE(e, nullptr);  // "send" passes it on unchanged
  EXPECT_EQ(e->body, entry::Value(entry::Map{{"a", "b"}}));

  // A nil timestamp leaves no attribute for the time sub-parser.
  r.Run("<13>1 - h a - - - x", &err);
  EXPECT_NE(err.Message().find("time parser"), std::string::npos) << err.Message();

  Config drop = Cfg("rfc3164");
  drop.parser.on_error = "drop_quiet";
  // A fresh rig is needed: the sink of the first one already holds entries, so Run on it could not
  // return null for a dropped entry.
  Rig d(drop);
  ASSERT_TRUE(d.build.ok());
  EXPECT_EQ(d.Run("not syslog", &err), nullptr);
  // With "drop_quiet" the failure is not returned to the caller either.
  EXPECT_TRUE(err.ok());
}

TEST(SyslogParserTest, SyslogSeverityOverridesSubParser) {
  Config cfg = Cfg("rfc5424");
  helper::SeverityConfig sev;
  // The sub-parser reads "warn" from the app name, while priority 11 is 1 * 8 + 3, "err". The two
  // differ on purpose, so the result shows that the syslog step ran last.
  sev.parse_from = entry::NewAttributeField({"appname"});
  cfg.parser.severity = sev;
  Rig r(cfg);
  ASSERT_TRUE(r.build.ok()) << r.build.Message();
  Error err;
  entry::Entry* e = r.Run("<11>1 2003-10-11T22:14:15Z h warn - - - x", &err);
  ASSERT_TRUE(err.ok()) << err.Message();
  EXPECT_EQ(e->severity, entry::Severity::Error);
  EXPECT_EQ(e->severity_text, "err");
}

TEST(SyslogParserTest, BatchKeepsOrderAndWritesOnce) {
  Rig r(Cfg("rfc5424"));
  ASSERT_TRUE(r.build.ok());
  std::vector<entry::EntryPtr> in;
  // The broken text stands between two good ones, so the test would notice if a failure stopped
  // the batch or changed its order.
  for (const char* body :
       {"<13>1 2003-10-11T22:14:15Z h a - - - one", "broken", "<12>1 2003-10-11T22:14:15Z h a - - - two"}) {
    in.push_back(entry::New());
    in.back()->body = body;
  }
  Error err = r.op->ProcessBatch(Context::Background(), std::move(in));
  // One bad entry makes the whole call return an error although the other two were parsed and
  // delivered.
  EXPECT_FALSE(err.ok());
  // Has to stop the test on a wrong count, because the lines below index into the list.
  ASSERT_EQ(r.sink->received.size(), 3u);
  EXPECT_EQ(*r.sink->received[0]->Attributes()->Find("message"), entry::Value("one"));
  EXPECT_EQ(r.sink->received[1]->body, entry::Value("broken"));
  // Priority 12 is 1 * 8 + 4, "warning", which shows that the entry after the broken one was
  // post-processed too.
  EXPECT_EQ(r.sink->received[2]->severity, entry::Severity::Warn);
}

}  // namespace
}  // namespace quarnel::parser::syslog
