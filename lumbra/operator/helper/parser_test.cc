/*
 * Drives ParserOperator through a tiny key-value parser and checks what arrives at a sink. The
 * operator tests build a config, wire a Rig from it, feed lines through Process, and compare the
 * written entries with the returned error text. Under "send" a failed entry reaches the sink and
 * its error is returned as well, so those tests look at both. MatchValues is tested by itself,
 * without an operator.
 */
#include "lumbra/operator/helper/parser.h"

#include <gtest/gtest.h>

#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::helper {
namespace {

using testing::Sink;

// Splits "k=v" text into a map; other values fail; "text:" returns text.
Result<entry::Value> ParseKV(const entry::Value& v) {
  // The "text:" prefix is tested before the pair, so "text:a=b" gives the plain text "a=b". A pair
  // splits at its first '=': "a=b=c" becomes key "a" with value "b=c".
  const std::string* s = v.AsString();
  if (s == nullptr) return Error::New("not text");
  if (s->starts_with("text:")) return entry::Value(s->substr(5));
  auto eq = s->find('=');
  if (eq == std::string::npos) return Error::New("no pair");
  return entry::Value(entry::Map{{s->substr(0, eq), s->substr(eq + 1)}});
}

class KV final : public ParserOperator {
 public:
  // No `into` function is given, so results here are stored through parse_to's Set, which merges
  // the map into the attributes.
  Error Process(const Context& ctx, entry::EntryPtr e) override { return ProcessWith(ctx, std::move(e), ParseKV); }
  Error ProcessBatch(const Context& ctx, std::vector<entry::EntryPtr> es) override {
    return ProcessBatchWith(ctx, std::move(es), ParseKV);
  }
};

// Joins an operator to a sink. The constructor cannot return a failure, so `init` keeps the one
// from Init or, if that passed, from SetOutputs; a test has to check it before processing entries.
struct Rig {
  std::shared_ptr<KV> op = std::make_shared<KV>();
  std::shared_ptr<Sink> sink = Sink::Make("out");
  Error init;
  explicit Rig(ParserConfig cfg) {
    // Names the sink created above, which SetOutputs is then given.
    cfg.output = {"out"};
    init = op->Init(cfg, {});
    if (!init) init = op->SetOutputs({sink});
  }
};

ParserConfig Cfg(std::string on_error = "send") {
  ParserConfig c = NewParserConfig("kv", "kv_parser");
  c.on_error = std::move(on_error);
  return c;
}

entry::EntryPtr Line(entry::Value body) {
  entry::EntryPtr e = entry::New();
  e->body = std::move(body);
  return e;
}

// With the default fields the body is parsed but kept as it was, and the pair appears among the
// attributes.
TEST(ParserTest, DefaultsMergeIntoAttributes) {
  Rig r(Cfg());
  ASSERT_TRUE(r.init.ok());
  ASSERT_TRUE(r.op->Process(Context::Background(), Line("a=1")).ok());
  ASSERT_EQ(r.sink->received.size(), 1u);
  EXPECT_EQ(r.sink->received[0]->body, entry::Value("a=1"));
  EXPECT_EQ(*r.sink->received[0]->Attributes(), (entry::Map{{"a", "1"}}));
}

// The last row shows a plain text aimed at the attribute root: it cannot be merged, so storing
// fails, yet the entry is still written once with its body unchanged.
TEST(ParserTest, ParseTo) {
  struct Case {
    const char* parse_to;
    entry::Value body;
    entry::Value want_body;
    const char* err;
  } cases[] = {
      {"body", "a=1", entry::Map{{"a", "1"}}, ""},
      {"body.parsed", "a=1", entry::Map{}, ""},
      {"attributes", "text:x", "text:x", "set parse_to: cannot set attributes root"},
  };
  for (const auto& c : cases) {
    ParserConfig cfg = Cfg();
    ASSERT_TRUE(cfg.parse_to.UnmarshalText(c.parse_to).ok());
    Rig r(cfg);
    ASSERT_TRUE(r.init.ok());
    Error err = r.op->Process(Context::Background(), Line(c.body));
    EXPECT_EQ(err.Message(), c.err) << c.parse_to;
    ASSERT_EQ(r.sink->received.size(), 1u) << c.parse_to;
    // This row's expected body is nested and spelled out here; its want_body is not read. The text
    // "a=1" gives way to a map, since a key cannot be set inside text.
    if (std::string(c.parse_to) == "body.parsed") {
      EXPECT_EQ(r.sink->received[0]->body, (entry::Value(entry::Map{{"parsed", entry::Map{{"a", "1"}}}})));
    } else {
      EXPECT_EQ(r.sink->received[0]->body, c.want_body) << c.parse_to;
    }
  }
}

TEST(ParserTest, BodyFieldRules) {
  ParserConfig bad = Cfg();
  ASSERT_TRUE(bad.parse_to.UnmarshalText("body").ok());
  // The conflict is found in Init, so no entry is needed to provoke it.
  bad.body_field = entry::NewAttributeField({"a"});
  EXPECT_EQ(Rig(bad).init.Message(), "`parse_to: body` not allowed when `body` is configured");

  ParserConfig ok = Cfg();
  ok.body_field = entry::NewAttributeField({"msg"});
  Rig r(ok);
  ASSERT_TRUE(r.init.ok());
  // The pair is first stored as attribute "msg" and then promoted, so the body changes from
  // "msg=hello" to "hello".
  ASSERT_TRUE(r.op->Process(Context::Background(), Line("msg=hello")).ok());
  ASSERT_TRUE(r.op->Process(Context::Background(), Line("other=1")).ok());
  EXPECT_EQ(r.sink->received[0]->body, entry::Value("hello"));
  EXPECT_EQ(r.sink->received[1]->body, entry::Value("other=1"));  // no such field: body kept
}

TEST(ParserTest, MissingFieldAndModes) {
  struct Case {
    const char* mode;
    size_t written;
    const char* err;
  } cases[] = {
      {"send", 1, "Entry is missing the expected parse_from field.: {\"parse_from\":\"body.msg\"}"},
      {"drop_quiet", 0, ""},
      {"send_quiet", 1, ""},
  };
  for (const auto& c : cases) {
    ParserConfig cfg = Cfg(c.mode);
    // The bodies below are empty maps, so `body.msg` is absent and ParseWith fails before ParseKV
    // is called.
    cfg.parse_from = entry::NewBodyField({"msg"});
    Rig r(cfg);
    ASSERT_TRUE(r.init.ok());
    EXPECT_EQ(r.op->Process(Context::Background(), Line(entry::Map{})).Message(), c.err) << c.mode;
    EXPECT_EQ(r.sink->received.size(), c.written) << c.mode;
    // The batch path writes the failed entry at most once, in one batch.
    std::vector<entry::EntryPtr> batch;
    batch.push_back(Line(entry::Map{}));
    (void)r.op->ProcessBatch(Context::Background(), std::move(batch));  // the error is checked above
    // The sink keeps what the single call wrote, so the total doubles: 1 + 1 = 2 for the sending
    // modes, 0 + 0 for "drop_quiet".
    EXPECT_EQ(r.sink->received.size(), 2 * c.written) << c.mode;
  }
}

// The first line has a level but no scope, so one sub-parser succeeds and one fails. The second
// line has neither; severity runs before scope_name, so its error is the one reported.
TEST(ParserTest, SubParsersRunAndFirstFailureWins) {
  ParserConfig cfg = Cfg();
  cfg.severity = SeverityConfig{.parse_from = entry::NewAttributeField({"level"})};
  cfg.scope_name = ScopeNameParser{.parse_from = entry::NewAttributeField({"scope"})};
  Rig r(cfg);
  ASSERT_TRUE(r.init.ok()) << r.init.Message();
  Error err = r.op->Process(Context::Background(), Line("level=warn"));
  EXPECT_EQ(err.Message(),
            "scope_name parser: log entry does not have the expected parse_from field: "
            "{\"parse_from\":\"attributes.scope\"}");
  ASSERT_EQ(r.sink->received.size(), 1u);
  EXPECT_EQ(r.sink->received[0]->severity, entry::Severity::Warn);  // ran and kept

  Error both = r.op->Process(Context::Background(), Line("x=1"));
  EXPECT_TRUE(both.Message().starts_with("severity parser: ")) << both.Message();
}

TEST(ParserTest, TimeSubParserRunsFirst) {
  ParserConfig cfg = Cfg();
  TimeParser tp;
  // The parsed "t" is text, read as whole seconds since the epoch.
  tp.parse_from = entry::NewAttributeField({"t"});
  tp.layout_type = "epoch";
  tp.layout = "s";
  cfg.time_parser = tp;
  cfg.severity = SeverityConfig{.parse_from = entry::NewAttributeField({"level"})};
  Rig r(cfg);
  ASSERT_TRUE(r.init.ok()) << r.init.Message();
  // Only the severity fails: the time was set all the same.
  Error sev = r.op->Process(Context::Background(), Line("t=1600000000"));
  EXPECT_TRUE(sev.Message().starts_with("severity parser: ")) << sev.Message();
  // The failed entry is written under "send" and carries the time set before the severity failure.
  ASSERT_EQ(r.sink->received.size(), 1u);
  EXPECT_EQ(r.sink->received[0]->timestamp.time_since_epoch(), std::chrono::seconds(1600000000));

  // Both fail: the time failure is reported, the severity parser still ran.
  Error err = r.op->Process(Context::Background(), Line("level=warn"));
  EXPECT_EQ(err.Message(),
            "time parser: log entry does not have the expected parse_from field: {\"parse_from\":\"attributes.t\"}");
  ASSERT_EQ(r.sink->received.size(), 2u);
  EXPECT_EQ(r.sink->received[1]->severity, entry::Severity::Warn);

  // An invalid time setting stops the build.
  cfg.time_parser->layout = "sec";
  // Rig took its config by value, so the changed layout affects this new operator and not the one
  // in `r`.
  Rig bad(cfg);
  EXPECT_EQ(bad.init.Message(), "invalid `layout` for `epoch` type");
}

TEST(ParserTest, MatchValues) {
  RE2 re("(?P<a>x+)|(?P<b>y+)");
  // The leading "zz" is passed over because the match is unanchored. Only the second alternative
  // matches, so "a" is present but empty.
  auto m = MatchValues("zzyy", re);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value(), (entry::Map{{"a", ""}, {"b", "yy"}}));
  EXPECT_EQ(MatchValues("zz", re).error().Message(), "regex pattern does not match");
}

}  // namespace
}  // namespace quarnel::helper
