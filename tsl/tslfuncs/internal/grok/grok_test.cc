/*
 * Runs grok expressions on sample texts and checks the fields, the converted types and the error
 * messages. Most tests go through RunGrok, which compiles an expression against a Definitions,
 * matches one text and passes the captures to Render, so that an expected result is a plain map of
 * strings with the type as a prefix. Each test builds its own Definitions, because a definition
 * added to one stays in force for every later expression compiled with it.
 */
#include "tsl/tslfuncs/internal/grok/grok.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::tsl::grok {
namespace {

// Captures rendered as name -> text, integers as "int:N", doubles as
// "double:X", booleans as "bool:true".
std::map<std::string, std::string> Render(const std::vector<Capture>& caps) {
  // Keyed by name, so the order of the captures is lost. Plain text gets no prefix, which keeps
  // the text "7" apart from the integer 7, rendered "int:7".
  std::map<std::string, std::string> m;
  for (const Capture& c : caps) {
    switch (c.kind) {
      case Kind::kString: m[c.name] = c.text; break;
      case Kind::kInt: m[c.name] = "int:" + std::to_string(c.int_value); break;
      // fmt writes the shortest digits that read back as the same double: 10.1 gives
      // "double:10.1", where std::to_string would give "10.100000".
      case Kind::kDouble: m[c.name] = "double:" + fmt::format("{}", c.double_value); break;
      case Kind::kBool: m[c.name] = c.bool_value ? "bool:true" : "bool:false"; break;
    }
  }
  return m;
}

// What one compile and one match gave. When compile holds an error the rest keeps its defaults: no
// match error, matched false, no fields.
struct Outcome {
  Error compile;
  Error match;
  bool matched = false;
  std::map<std::string, std::string> fields;
};

// named_only is true by default, so a bare %{WORD} leaves no field unless the test passes false.
// from_telemetry is not set and stays false.
Outcome RunGrok(const Definitions& defs, std::string_view expr, std::string_view text, bool named_only = true) {
  Outcome o;
  std::unique_ptr<Expression> e;
  o.compile = Expression::Compile(defs, expr, {.named_captures_only = named_only}, e);
  // The match below dereferences e, so a failed compile must return first.
  if (o.compile) return o;
  std::vector<Capture> caps;
  o.match = e->Match(text, caps, o.matched);
  o.fields = Render(caps);
  return o;
}

// Compiling %{NAME} also expands whatever its definition refers to, so an unknown name, a circular
// reference or syntax that RE2 rejects shows up here without a sample line.
TEST(GrokTest, EveryBuiltInEntryCompiles) {
  Definitions defs;
  std::set<std::string> files;
  const auto names = Definitions::BuiltInNames();
  for (const auto& [name, file] : names) {
    files.insert(file);
    // The two modes expand to different expressions: a bare reference is a captured group in one
    // and an uncaptured group in the other.
    for (bool named_only : {false, true}) {
      std::unique_ptr<Expression> e;
      Error err = Expression::Compile(defs, "%{" + name + "}", {.named_captures_only = named_only}, e);
      EXPECT_FALSE(err) << name << " (" << file << "): " << err.Message();
    }
  }
  // The base set and the eighteen application sets.
  EXPECT_EQ(files.size(), 19u);
  // Both counts are exact, so adding or removing a base pattern means changing this number, and a
  // new pattern file the one above.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const auto& n) { return n.second == "base"; }), 71);
}

// One real line per set, through its main entry, with the fields that the
// line must yield.
TEST(GrokTest, SampleLinePerSet) {
  // set is a label, printed in failures and counted at the end; expr alone selects the patterns.
  // The values in want are written as Render writes them.
  struct Case {
    std::string_view set;
    std::string_view expr;
    std::string_view line;
    std::map<std::string, std::string> want;  // a subset of the result
  };
  // The entry names carry no type hint here, so an "int:" value also shows that hints inside the
  // library's definitions are applied: %{HTTPD_COMMONLOG} must give the status as "int:200" but
  // the HTTP version as the plain text "1.0". The rails case is a single text of three log lines
  // joined by line feeds.
  const std::vector<Case> cases = {
      {"base",
       "%{SYSLOGBASE} %{GREEDYDATA:message}",
       "Mar  7 12:00:01 host1 sshd[123]: accepted key",
       {{"process.name", "sshd"}, {"process.pid", "int:123"}, {"host.hostname", "host1"}, {"message", "accepted key"}}},
      {"httpd",
       "%{HTTPD_COMMONLOG}",
       R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /apache_pb.gif HTTP/1.0" 200 2326)",
       {{"source.address", "127.0.0.1"},
        {"user.name", "frank"},
        {"http.request.method", "GET"},
        {"url.original", "/apache_pb.gif"},
        {"http.version", "1.0"},
        {"http.response.status_code", "int:200"},
        {"http.response.body.bytes", "int:2326"}}},
      {"httpd",
       "%{HTTPD_COMBINEDLOG}",
       R"(10.0.0.9 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 304 - "http://example.com/" "curl/8.0")",
       {{"http.response.status_code", "int:304"},
        {"http.request.referrer", "http://example.com/"},
        {"user_agent.original", "curl/8.0"}}},
      {"linux-syslog",
       "%{SYSLOGLINE}",
       "Jan 12 06:25:43 myhost cron[1234]: job done",
       {{"host.hostname", "myhost"}, {"process.pid", "int:1234"}, {"message", "job done"}}},
      {"linux-syslog",
       "%{SYSLOG5424LINE}",
       "<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - failed",
       {{"log.syslog.priority", "int:34"},
        {"host.hostname", "mymachine.example.com"},
        {"process.name", "su"},
        {"event.code", "ID47"},
        {"message", "failed"}}},
      {"redis",
       "%{REDISLOG}",
       "[4018] 14 Nov 07:01:22.119 * Background saving terminated",
       {{"process.pid", "int:4018"}, {"timestamp", "14 Nov 07:01:22.119"}}},
      {"ruby",
       "%{RUBY_LOGGER}",
       "I, [2014-01-01T12:00:00.000000 #1234]  INFO -- main: hello",
       {{"log.level", "INFO"}, {"process.name", "main"}, {"message", "hello"}}},
      {"squid",
       "%{SQUID3}",
       "1525344856.899 16867 10.170.72.111 TCP_TUNNEL/200 6256 CONNECT logs.example.com:443 - HIER_DIRECT/10.1.2.3 -",
       {{"http.response.status_code", "int:200"},
        {"http.request.method", "CONNECT"},
        {"destination.address", "10.1.2.3"}}},
      {"postgresql",
       "%{POSTGRESQL}",
       "2014-04-23 14:03:34 UTC postgres conn 19518",
       {{"event.timezone", "UTC"}, {"user.name", "postgres"}, {"process.pid", "int:19518"}}},
      {"mcollective",
       "%{MCOLLECTIVE}",
       "I, [2013-06-26T14:40:35.555555 #1234]  INFO",
       {{"process.pid", "int:1234"}, {"log.level", "INFO"}}},
      {"mongodb",
       "%{MONGO3_LOG}",
       "2014-11-03T18:28:32.450-0500 I NETWORK  [initandlisten] waiting for connections on port 27017",
       {{"log.level", "I"},
        {"mongodb.component", "NETWORK"},
        {"mongodb.context", "initandlisten"},
        {"message", "waiting for connections on port 27017"}}},
      {"rails",
       "%{RAILS3}",
       "Started GET \"/users\" for 127.0.0.1 at 2012-05-21 12:47:26 +0200\nProcessing by UsersController#index as "
       "HTML\nCompleted 200 OK in 14ms (Views: 10.1ms | ActiveRecord: 1.2ms)",
       {{"http.request.method", "GET"},
        {"url.original", "/users"},
        {"rails.controller.class", "UsersController"},
        {"rails.controller.action", "index"},
        {"http.response.status_code", "int:200"},
        {"rails.request.duration.view", "double:10.1"}}},
      {"java",
       "%{JAVASTACKTRACEPART}",
       "    at com.example.Foo.bar(Foo.java:42)",
       {{"java.log.origin.class.name", "com.example.Foo"},
        {"log.origin.function", "bar"},
        {"log.origin.file.name", "Foo.java"},
        {"log.origin.file.line", "int:42"}}},
      {"java",
       "%{TOMCATLOG}",
       "2014-01-09 20:03:28,269 -0800 | ERROR | com.example.Service - it broke",
       {{"log.level", "ERROR"}, {"java.log.origin.class.name", "com.example.Service"}, {"message", "it broke"}}},
      {"junos",
       "%{RT_FLOW3}",
       "RT_FLOW_SESSION_DENY: session denied 10.0.0.1/2000->10.0.0.2/80 junos-http 6(0) default-deny trust untrust x",
       {{"juniper.srx.tag", "RT_FLOW_SESSION_DENY"},
        {"source.port", "int:2000"},
        {"destination.ip", "10.0.0.2"},
        {"rule.name", "default-deny"}}},
      {"bind",
       "%{BIND9}",
       "17-Feb-2018 23:06:56.326 queries: info: client 172.26.0.1#12345 (example.com): query: example.com IN AAAA "
       "+E(0)K (172.26.0.2)",
       {{"client.ip", "172.26.0.1"},
        {"client.port", "int:12345"},
        {"dns.question.type", "AAAA"},
        {"dns.question.class", "IN"},
        {"server.ip", "172.26.0.2"}}},
      {"bro",
       "%{BRO_CONN}",
       "1432555199.633017\tCpjMvj2Cvj048u6bF1\t192.168.9.35\t55281\t8.8.8.8\t53\tudp\tdns\t0.032\t34\t222\tSF\t-\t-\t0"
       "\tDd\t1\t62\t1\t250\t(empty)",
       {{"source.port", "int:55281"},
        {"network.transport", "udp"},
        {"network.protocol", "dns"},
        {"zeek.connection.duration", "double:0.032"},
        {"destination.bytes", "int:250"}}},
      {"exim",
       "%{EXIM}",
       "2014-08-19 09:44:52 1XJZrh-0004bF-Ps <= foo@example.com H=mail.example.com [10.0.0.1]:25 P=esmtp S=1234 "
       "id=abc@example.com",
       {{"exim.log.message.id", "1XJZrh-0004bF-Ps"},
        {"exim.log.sender.email", "foo@example.com"},
        {"source.ip", "10.0.0.1"},
        {"exim.log.message.body_size", "int:1234"}}},
      {"firewalls",
       "%{CISCOFW106023}",
       R"(Deny tcp src outside:10.1.2.3/4444 dst inside:10.4.5.6/80 by access-group "acl_out" [0x0, 0x0])",
       {{"cisco.asa.outcome", "Deny"},
        {"source.ip", "10.1.2.3"},
        {"source.port", "int:4444"},
        {"destination.port", "int:80"},
        {"cisco.asa.rule_name", "acl_out"}}},
      {"firewalls",
       "%{IPTABLES}",
       "IN=eth0 OUT= MAC=00:11:22:33:44:55:66:77:88:99:aa:bb:08:00 SRC=10.0.0.1 DST=10.0.0.2 LEN=60 TOS=0x00 "
       "PREC=0x00 TTL=64 ID=12345 DF PROTO=TCP SPT=5555 DPT=22 WINDOW=29200 RES=0x00 SYN URGP=0",
       {{"observer.ingress.interface.name", "eth0"},
        {"source.ip", "10.0.0.1"},
        {"network.transport", "TCP"},
        {"source.port", "int:5555"},
        {"destination.port", "int:22"}}},
      {"haproxy",
       "%{HAPROXYHTTP}",
       "Feb  6 12:14:14 localhost haproxy[14389]: 10.0.1.2:33317 [06/Feb/2009:12:14:14.655] http-in static/srv1 "
       "10/0/30/69/109 200 2750 - - ---- 1/1/1/1/0 0/0 {1wt.eu} {} \"GET /index.html HTTP/1.1\"",
       {{"source.port", "int:33317"},
        {"haproxy.frontend_name", "http-in"},
        {"haproxy.server_name", "srv1"},
        {"http.response.status_code", "int:200"},
        {"http.request.method", "GET"}}},
      {"aws",
       "%{ELB_ACCESS_LOG}",
       "2015-05-13T23:39:43.945958Z my-loadbalancer 192.168.131.39:2817 10.0.0.1:80 0.000073 0.001048 0.000057 200 "
       "200 0 29 \"GET http://www.example.com:80/ HTTP/1.1\"",
       {{"aws.elb.name", "my-loadbalancer"},
        {"source.port", "int:2817"},
        {"http.response.status_code", "int:200"},
        {"url.domain", "www.example.com"},
        {"http.response.body.bytes", "int:29"}}},
  };
  // One Definitions serves all the cases: nothing is added to it, and Compile takes it as const.
  Definitions defs;
  std::set<std::string> sets;
  for (const Case& c : cases) {
    sets.insert(std::string(c.set));
    Outcome o = RunGrok(defs, c.expr, c.line);
    // These three checks end the test at the first failure, so the field checks below run only on
    // a text that matched without error.
    ASSERT_FALSE(o.compile) << c.expr << ": " << o.compile.Message();
    ASSERT_FALSE(o.match) << c.expr << ": " << o.match.Message();
    ASSERT_TRUE(o.matched) << c.set << ": " << c.line;
    for (const auto& [k, v] : c.want) {
      // find tells a missing field from a wrong one; operator[] would insert an empty text and
      // hide the difference.
      auto it = o.fields.find(k);
      ASSERT_NE(it, o.fields.end()) << c.set << ": no " << k;
      EXPECT_EQ(it->second, v) << c.set << ": " << k;
    }
  }
  // The base set and every application set but Maven's, whose one entry
  // has no named field (checked below).
  EXPECT_EQ(sets.size(), 18u);
}

TEST(GrokTest, BareReferencesCaptureUnderTheirNames) {
  Definitions defs;
  // The expression names no field, so only with named_only false does the text come back, under
  // the pattern's own name.
  Outcome o = RunGrok(defs, "%{MAVEN_VERSION}", "1.2.3-SNAPSHOT", false);
  ASSERT_TRUE(o.matched);
  EXPECT_EQ(o.fields["MAVEN_VERSION"], "1.2.3-SNAPSHOT");

  const std::string_view line = "55.3.244.1 GET /index.html 15824 0.043";
  const std::string_view expr =
      "%{IP:client} %{WORD:method} %{URIPATHPARAM:request} %{NUMBER:bytes:int} %{NUMBER:duration:double}";
  // Compared as a whole map, so named_only must yield these five fields and nothing from the
  // patterns nested inside them.
  const std::map<std::string, std::string> named = {{"client", "55.3.244.1"},
                                                    {"method", "GET"},
                                                    {"request", "/index.html"},
                                                    {"bytes", "int:15824"},
                                                    {"duration", "double:0.043"}};
  EXPECT_EQ(RunGrok(defs, expr, line, true).fields, named);
  std::map<std::string, std::string> all = RunGrok(defs, expr, line, false).fields;
  // With bare references captured, those inside definitions count too: IP leads to IPV4 and
  // URIPATHPARAM to URIPATH. Had one been missing, operator[] would give an empty text and the
  // comparison would fail.
  EXPECT_EQ(all["IPV4"], "55.3.244.1");
  EXPECT_EQ(all["URIPATH"], "/index.html");
  // The additional groups shift the group numbers, yet each named field must keep its text and its
  // converted type.
  for (const auto& [k, v] : named) EXPECT_EQ(all[k], v) << k;
}

TEST(GrokTest, FieldNamesTypesAndDefinitions) {
  Definitions defs;
  ASSERT_FALSE(defs.Add("MYID", R"([a-z]{3}-\d+)"));
  // The text around abc-42 shows that the match may begin and end anywhere.
  EXPECT_EQ(RunGrok(defs, "%{MYID:id}", "x abc-42 y").fields, (std::map<std::string, std::string>{{"id", "abc-42"}}));
  // A definition of the call replaces the built-in one.
  ASSERT_FALSE(defs.Add("WORD", "z+"));
  // The built-in WORD would take "abc", the leftmost word; only the new definition z+ skips to
  // "zz".
  EXPECT_EQ(RunGrok(defs, "%{WORD:w}", "abc zz").fields["w"], "zz");

  // A fresh library, because WORD stays replaced in defs.
  Definitions plain;
  EXPECT_EQ(RunGrok(plain, "%{WORD:user.name}", "bob").fields,
            (std::map<std::string, std::string>{{"user.name", "bob"}}));
  // A field given directly as a group name: a___b is reported as a.b.
  EXPECT_EQ(RunGrok(plain, "(?P<a___b>x)", "x").fields, (std::map<std::string, std::string>{{"a.b", "x"}}));
  EXPECT_EQ(RunGrok(plain, "%{WORD:ok:bool}", "True").fields["ok"], "bool:true");
  // The hint "float" gives a kDouble capture, just as "double" does.
  EXPECT_EQ(RunGrok(plain, "%{NUMBER:n:float}", "-2.5").fields["n"], "double:-2.5");
  // The hint "string" converts nothing, so the digit stays text.
  EXPECT_EQ(RunGrok(plain, "%{WORD:s:string}", "7").fields["s"], "7");
  // A later group of a name replaces an earlier one; empty captures are
  // left out.
  EXPECT_EQ(RunGrok(plain, "%{WORD:a} %{WORD:a}(?P<e>x?)", "one two").fields,
            (std::map<std::string, std::string>{{"a", "two"}}));
  // No match: nothing and no error.
  Outcome none = RunGrok(plain, "%{INT:n}", "abc");
  // matched has to be checked separately, since a match whose groups are all empty would give an
  // empty map too.
  EXPECT_FALSE(none.matched);
  EXPECT_FALSE(none.match);
  EXPECT_TRUE(none.fields.empty());
  // A '%' that begins no reference is text.
  EXPECT_EQ(RunGrok(plain, "100%{ %{INT:n}%", "100%{ 5%").fields["n"], "5");
}

TEST(GrokTest, Errors) {
  Definitions defs;
  // Add accepts definitions that refer to themselves or to names not yet added, as PING does with
  // PONG; such references are judged when an expression is compiled.
  ASSERT_FALSE(defs.Add("SELF", "a%{SELF}"));
  ASSERT_FALSE(defs.Add("PING", "%{PONG}"));
  ASSERT_FALSE(defs.Add("PONG", "x%{PING}"));
  // Each level names the next one twice: 2^30 copies of the last.
  for (int i = 0; i < 30; ++i) {
    ASSERT_FALSE(
        defs.Add("D" + std::to_string(i), "%{D" + std::to_string(i + 1) + "}%{D" + std::to_string(i + 1) + "}"));
  }
  // Eight bytes in 2^30 copies make 2^33 bytes, or 8 GiB, against a limit of 2^20. The expansion
  // therefore has to stop as soon as it passes the limit, not measure the finished text.
  ASSERT_FALSE(defs.Add("D30", "abcdefgh"));
  // An empty compile or match means that no error of that kind is expected.
  struct Case {
    std::string_view expr;
    std::string_view line;
    std::string_view compile;
    std::string_view match;
  };
  // A circular chain is listed from the name the expression uses up to the first repeat. In the
  // last three cases WORD matches the line, so the error can only come from the type hint.
  const std::vector<Case> cases = {
      {"%{NOPE}", "", R"(pattern definition "NOPE" unknown: parsing failed)", ""},
      {"%{WORD} %{NOPE:x}", "", R"(pattern definition "NOPE" unknown: parsing failed)", ""},
      {"%{SELF}", "", R"(pattern definition "SELF" refers to itself: SELF -> SELF)", ""},
      {"%{PING}", "", R"(pattern definition "PING" refers to itself: PING -> PONG -> PING)", ""},
      {"%{D0}", "", "expanded pattern exceeds 1048576 bytes", ""},
      {"%{WORD:x}(", "", "missing ):", ""},
      {"%{WORD:n:number}", "abc", "", "invalid type for n: type not specified"},
      {"%{WORD:n:int}", "abc", "", R"(parse int "abc": invalid syntax)"},
      {"%{WORD:n:bool}", "yes", "", R"(parse bool "yes": invalid syntax)"},
  };
  for (const Case& c : cases) {
    Outcome o = RunGrok(defs, c.expr, c.line);
    // The RE2 message goes on with the expanded expression.
    if (c.compile.ends_with(":")) {
      // Only the "missing ):" case ends in a colon and is compared as a prefix; the others, the
      // empty one included, must be equal in full.
      EXPECT_TRUE(o.compile.Message().starts_with(c.compile)) << o.compile.Message();
    } else {
      EXPECT_EQ(o.compile.Message(), c.compile) << c.expr;
    }
    // After a failed compile no match was run, so the expected match message is empty there.
    EXPECT_EQ(o.match.Message(), c.match) << c.expr;
  }
  // A type hint is only read for a group that captured text.
  EXPECT_FALSE(RunGrok(defs, "a(?:%{WORD:n:number})?", "a ").match);
  // A colon separates name, field and type inside a reference, so a name cannot contain one.
  EXPECT_TRUE(defs.Add("A:B", "x"));
  EXPECT_TRUE(defs.Add("", "x"));
}

}  // namespace
}  // namespace quarnel::tsl::grok
