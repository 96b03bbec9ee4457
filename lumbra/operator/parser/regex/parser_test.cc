/*
 * Checks the regex operator through Build and Process, with a Sink named "out" recording what it
 * sends on, and checks MemoryCache and AtomicLimiter directly. The operator tests start from Cfg,
 * hand entries to Process and read the merged attributes back from the sink. The cache tests pass
 * an interval of one hour, so no periodic decrease disturbs the counts they compare. Only the
 * limiter task test depends on real time.
 */
#include "lumbra/operator/parser/regex/parser.h"

#include <gtest/gtest.h>

#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/fakes_test.h"

namespace quarnel::parser::regex {
namespace {

using helper::testing::Sink;

// The output must be "out", the name of the sink the tests connect. With the default cache size of
// 0 the operator has no cache.
Config Cfg(std::string pattern, uint16_t cache_size = 0) {
  Config c = NewConfig();
  c.regex = std::move(pattern);
  c.cache.size = cache_size;
  c.parser.output = {"out"};
  return c;
}

TEST(RegexParserTest, BuildErrors) {
  struct Case {
    std::string pattern;
    std::string err;
  } cases[] = {
      {"", "missing required field 'regex'"},
      {"^(.*)$", "no named capture groups in regex pattern"},
      {"(?P<a>x", "compiling regex: missing ): (?P<a>x"},
  };
  for (const auto& c : cases) {
    auto built = Cfg(c.pattern).Build({});
    ASSERT_FALSE(built.ok()) << c.pattern;
    // Compares only as many leading characters as the case gives, since the built message may go
    // on after them.
    EXPECT_EQ(built.error().Message().substr(0, c.err.size()), c.err) << built.error().Message();
  }
  auto none = Cfg("^(.*)$").Build({});
  // The missing group error is structured: As finds the AgentError in it, so its description,
  // suggestion and details can be checked one by one.
  const auto* agent = As<lumbraerrors::AgentError>(none.error());
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(agent->Description(), "no named capture groups in regex pattern");
  EXPECT_EQ(agent->Suggestion(),
            "use named capture groups like '^(?P<my_key>.*)$' to specify the key name for the parsed field");
  EXPECT_TRUE(agent->Details().empty());
}

TEST(RegexParserTest, Matches) {
  // In the `a b c` row the middle group has no name, so it yields no key and only `first` and
  // `last` appear. The two rows with a non-text body expect the type's name in the error.
  struct Case {
    std::string pattern;
    entry::Value body;
    entry::Map want;
    std::string err;
  } cases[] = {
      {R"((?P<n>\d+))", "id 42 ok", {{"n", "42"}}, ""},
      {R"((?P<a>x)(?P<a>y))", "xy", {{"a", "y"}}, ""},  // a repeated name keeps the later group
      {R"(^(?P<a>x)?(?P<b>.*)$)", "y", {{"a", ""}, {"b", "y"}}, ""},
      {R"(^(?P<first>\w+) (\w+) (?P<last>\w+)$)", "a b c", {{"first", "a"}, {"last", "c"}}, ""},
      {R"(^(?P<a>x)$)", "y", {}, "regex pattern does not match"},
      {R"(^(?P<a>x)$)", entry::Bytes{"x"}, {}, "type '[]uint8' cannot be parsed as regex"},
      {R"(^(?P<a>x)$)", entry::Map{}, {}, "type 'map[string]interface {}' cannot be parsed as regex"},
  };
  for (auto& c : cases) {
    auto sink = Sink::Make("out");
    auto op = Cfg(c.pattern).Build({});
    ASSERT_TRUE(op.ok());
    ASSERT_TRUE(op.value()->SetOutputs({sink}).ok());
    entry::EntryPtr e = entry::New();
    e->body = c.body;
    EXPECT_EQ(op.value()->Process(Context::Background(), std::move(e)).Message(), c.err) << c.pattern;
    // The entry reaches the sink even when parsing fails: with the default `on_error` the error is
    // returned and the entry is still sent on.
    ASSERT_EQ(sink->received.size(), 1u);
    const entry::Map* attrs = sink->received[0]->Attributes();
    if (c.err.empty()) {
      ASSERT_NE(attrs, nullptr);
      EXPECT_EQ(*attrs, c.want) << c.pattern;
      // Members come in group order.
      EXPECT_EQ(attrs->begin()->first, c.want.begin()->first);
    } else {
      // The entry started without attributes, and a failed parse must not leave an empty map
      // behind.
      EXPECT_EQ(attrs, nullptr);
    }
  }
}

// The groups merge into the attributes the entry has: a key it holds takes
// the group's text where it stands, the others follow in group order (a
// repeated name at its first place), whether the text comes from the body
// or from an attribute, with or without the cache.
TEST(RegexParserTest, MergesIntoAttributesInOrder) {
  // Groups 1 and 4 share the name `b`. The later text "B2" wins, but the key keeps the place of
  // group 1, ahead of `c`.
  const std::string pattern = R"(^(?P<b>\w+) (?P<a>\w+) (?P<c>\w+) (?P<b>\w+)$)";
  for (uint16_t cache : {uint16_t{0}, uint16_t{4}}) {
    for (const char* from : {"body", "attributes.text"}) {
      SCOPED_TRACE(std::string(from) + (cache ? " cached" : ""));
      Config c = Cfg(pattern, cache);
      ASSERT_TRUE(c.parser.parse_from.UnmarshalText(from).ok());
      auto sink = Sink::Make("out");
      auto op = c.Build({}).value();
      ASSERT_TRUE(op->SetOutputs({sink}).ok());
      // Both rounds must give the same order, so a result taken from the cache has to merge just
      // like a fresh match. With cache size 0 the second round simply matches again.
      for (int round = 0; round < 2; ++round) {  // the second one from the cache
        entry::EntryPtr e = entry::New();
        if (std::string_view(from) == "body") {
          e->body = "B1 A C B2";
        } else {
          // Added before the other attributes, so `text` leads the expected order below.
          e->AddAttribute("text", "B1 A C B2");
        }
        e->AddAttribute("log.file.name", "f");
        // `a` exists before the parse: its value changes from "old" to "A" while it stays second,
        // ahead of the new keys `b` and `c`.
        e->AddAttribute("a", "old");
        ASSERT_TRUE(op->Process(Context::Background(), std::move(e)).ok());
        // Copied into a vector because comparing vectors also compares the order of the members.
        std::vector<std::pair<std::string, entry::Value>> got;
        for (const auto& [k, v] : *sink->received.back()->Attributes()) got.emplace_back(k, v);
        std::vector<std::pair<std::string, entry::Value>> want = {
            {"log.file.name", "f"}, {"a", "A"}, {"b", "B2"}, {"c", "C"}};
        if (std::string_view(from) != "body") want.insert(want.begin(), {"text", "B1 A C B2"});
        EXPECT_EQ(got, want) << "round " << round;
      }
    }
  }
}

// With `on_error` set to "drop" the caller still gets the error, but the entry is not sent on.
TEST(RegexParserTest, DropOnMismatch) {
  Config c = Cfg(R"(^(?P<a>x)$)");
  c.parser.on_error = "drop";
  auto sink = Sink::Make("out");
  auto op = c.Build({}).value();
  ASSERT_TRUE(op->SetOutputs({sink}).ok());
  entry::EntryPtr e = entry::New();
  e->body = "y";
  EXPECT_EQ(op->Process(Context::Background(), std::move(e)).Message(), "regex pattern does not match");
  EXPECT_TRUE(sink->received.empty());
}

TEST(RegexParserTest, CacheEvictsFirstInFirstOut) {
  MemoryCache cache(2, std::chrono::hours(1));
  auto v = [](const char* s) { return std::make_shared<const entry::Map>(entry::Map{{"v", s}}); };
  EXPECT_TRUE(cache.Add("one", v("1")));
  EXPECT_TRUE(cache.Add("two", v("2")));
  ASSERT_NE(cache.Get("one"), nullptr);  // a hit does not refresh
  // The cache holds two keys, so the third pushes out "one", the oldest, although it was just
  // read. That is the single eviction counted below.
  EXPECT_TRUE(cache.Add("three", v("3")));
  EXPECT_EQ(cache.Get("one"), nullptr);
  EXPECT_NE(cache.Get("two"), nullptr);
  EXPECT_NE(cache.Get("three"), nullptr);
  EXPECT_EQ(cache.Limiter().Count(), 1u);
  EXPECT_EQ(cache.MaxSize(), 2u);
}

TEST(RegexParserTest, LimiterThrottlesAdds) {
  MemoryCache cache(1, std::chrono::hours(1));
  // The cache gives its limiter a maximum of its own size plus one, here 1 + 1 = 2.
  EXPECT_EQ(cache.Limiter().Max(), 2u);
  EXPECT_EQ(cache.Limiter().Decrease(), 0u);  // 0.2 rounds to 0
  auto v = std::make_shared<const entry::Map>();
  // The first key fits without an eviction, so the count is still 0 after it.
  EXPECT_TRUE(cache.Add("a", v));
  EXPECT_TRUE(cache.Add("b", v));  // eviction 1
  EXPECT_TRUE(cache.Add("c", v));  // eviction 2: throttled from now on
  EXPECT_TRUE(cache.Limiter().Throttled());
  // A throttled Add returns false and stores nothing, so "c" keeps its place.
  EXPECT_FALSE(cache.Add("d", v));
  EXPECT_EQ(cache.Get("d"), nullptr);
  EXPECT_NE(cache.Get("c"), nullptr);  // still served
  cache.Limiter().Tick();              // a decrease of 0 changes nothing
  EXPECT_TRUE(cache.Limiter().Throttled());

  AtomicLimiter big(uint64_t{14} + 1, std::chrono::hours(1));  // 1.5 rounds to 2
  EXPECT_EQ(big.Decrease(), 2u);
  // The count stops at 15 for the last five calls; one tick then takes off 2 and leaves 13.
  for (int i = 0; i < 20; ++i) big.Increment();
  EXPECT_EQ(big.Count(), 15u);  // never above max
  big.Tick();
  EXPECT_EQ(big.Count(), 13u);
}

// Runs the real task: with a maximum of 20 each tick takes off 2, so the count goes 3, 1, 0.
TEST(RegexParserTest, LimiterTaskLowersCount) {
  AtomicLimiter l(20, std::chrono::milliseconds(5));
  for (int i = 0; i < 3; ++i) l.Increment();
  l.Init();
  // Polls for up to 2000 sleeps of 1 ms and leaves early once the count is 0, so a slow machine
  // has time to run the two ticks needed.
  for (int i = 0; i < 2000 && l.Count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(l.Count(), 0u);  // decreased by 2 per tick, not below 0
  l.Stop();
}

// The first "abc def" fills the cache and the second finds it there; "zz" then checks that another
// input gets its own result.
TEST(RegexParserTest, CachedOperatorServesRepeats) {
  auto sink = Sink::Make("out");
  auto built = Cfg(R"(^(?P<w>\w+))", 4).Build({});
  ASSERT_TRUE(built.ok());
  auto op = built.value();
  ASSERT_TRUE(op->SetOutputs({sink}).ok());
  // Cache() belongs to the concrete Parser, so the operator pointer has to be cast down to reach
  // it.
  auto* parser = dynamic_cast<Parser*>(op.get());
  ASSERT_NE(parser, nullptr);
  ASSERT_NE(parser->Cache(), nullptr);
  for (const char* body : {"abc def", "abc def", "zz"}) {
    entry::EntryPtr e = entry::New();
    e->body = body;
    ASSERT_TRUE(op->Process(Context::Background(), std::move(e)).ok());
  }
  ASSERT_NE(parser->Cache()->Get("abc def"), nullptr);
  EXPECT_EQ(*parser->Cache()->Get("abc def"), (entry::Map{{"w", "abc"}}));
  EXPECT_EQ(*sink->received[1]->Attributes(), (entry::Map{{"w", "abc"}}));
  EXPECT_EQ(*sink->received[2]->Attributes(), (entry::Map{{"w", "zz"}}));
  EXPECT_TRUE(op->Stop().ok());

  auto plain = Cfg(R"(^(?P<w>\w+))").Build({}).value();
  // A size of 0 creates no cache object at all, so Cache() is null.
  EXPECT_EQ(dynamic_cast<Parser*>(plain.get())->Cache(), nullptr);
}

}  // namespace
}  // namespace quarnel::parser::regex
