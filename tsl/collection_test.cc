/*
 * Exercises a parser collection from registration to converted result, using one log parser type
 * for every context. The converters return just a context name and a count, so a result shows
 * which context handled a group and how many texts reached it. Errors are compared as full
 * messages where their text is fixed, and an observing logger checks what prefixing reports. The
 * tests cover registration, named and inferred contexts, and a group abandoned halfway through
 * prefixing.
 */
#include "tsl/collection.h"

#include <gtest/gtest.h>

#include "component/component.h"
#include "tdata/tlog/views.gen.h"
#include "tsl/testing/log_context.h"

namespace quarnel::tsl {
namespace {

using testing::LogContext;
using K = LogContext;

// The result: the context and the number of parsed texts.
struct Parsed {
  std::string context;
  size_t count = 0;
};

// One list answers all three getters, so the same texts can be passed as statements, conditions or
// value expressions.
struct Group final : StatementsGetter, ConditionsGetter, ValueExpressionsGetter {
  std::vector<std::string> texts;
  explicit Group(std::vector<std::string> t) : texts(std::move(t)) {}
  std::vector<std::string> GetStatements() const override { return texts; }
  std::vector<std::string> GetConditions() const override { return texts; }
  std::vector<std::string> GetValueExpressions() const override { return texts; }
};

component::TelemetrySettings Settings(Logger l) {
  component::TelemetrySettings s;
  s.logger = std::move(l);
  return s;
}

// The contexts in these tests differ only in the path context names given here. Registration
// checks a context's own name against them and derives the lower contexts from the rest.
Parser<K> LogParser(std::vector<std::string> names) {
  return *testing::NewLogParser(Settings(Logger()), {.path_context_names = std::move(names)});
}

// The name is captured when the converter is made, not taken from the collection, so the result
// proves which converter was called.
ParsedStatementsConverter<K, Parsed> Statements(std::string name) {
  return [name](const ParserCollection<Parsed>&, const StatementsGetter&,
                std::vector<std::shared_ptr<const Statement<K>>> s) -> Result<Parsed> {
    return Parsed{name, s.size()};
  };
}
ParsedConditionsConverter<K, Parsed> Conditions(std::string name) {
  return [name](const ParserCollection<Parsed>&, const ConditionsGetter&,
                std::vector<std::shared_ptr<const Condition<K>>> c) -> Result<Parsed> {
    return Parsed{name, c.size()};
  };
}

// Success and failure become one string, so a table can hold either: a parsed group of three reads
// "log:3", a failure reads as its message.
std::string Show(const Result<Parsed>& r) {
  return r.ok() ? r->context + ":" + std::to_string(r->count) : r.error().Message();
}

TEST(ParserCollection, RegistrationAndLowerContexts) {
  // "span" is not among the names its parser accepts. The error is stored when the context is made
  // and comes out when the collection registers it.
  auto bad = NewParserCollection<Parsed>(
      Settings(Logger()), {.contexts = {NewParserCollectionContext<K, Parsed>("span", LogParser({"log"}))},
                           .error_mode = ErrorMode{"ignore"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "context \"span\" must be a valid \"*tsl.Parser[testing.LogContext]\" path context name");

  auto pc = NewParserCollection<Parsed>(
      Settings(Logger()),
      {.contexts = {NewParserCollectionContext<K, Parsed>("log", LogParser({"log", "resource", "scope"})),
                    NewParserCollectionContext<K, Parsed>("resource", LogParser({"resource"}))},
       .error_mode = ErrorMode{"silent"}});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  // The "log" parser also accepts "resource" and "scope", so "log" is listed under both. A context
  // is not listed under its own name, which leaves "log" with none and "resource" with one entry
  // rather than two.
  EXPECT_EQ(pc->LowerContexts("resource"), std::vector<std::string>{"log"});
  EXPECT_EQ(pc->LowerContexts("scope"), std::vector<std::string>{"log"});
  EXPECT_TRUE(pc->LowerContexts("log").empty());
  EXPECT_EQ(pc->GetErrorMode().value, "silent");
}

TEST(ParserCollection, NamedAndInferredContexts) {
  auto core = std::make_shared<ObserverCore>(Level::Info);
  auto pc = NewParserCollection<Parsed>(
      Settings(Logger(core)),
      {.contexts = {NewParserCollectionContext<K, Parsed>(
                        "log", LogParser({"log", "resource"}),
                        {.statement_converter = Statements("log"), .condition_converter = Conditions("log")}),
                    NewParserCollectionContext<K, Parsed>("resource", LogParser({"resource"}),
                                                          {.condition_converter = Conditions("resource")})},
       .modified_paths_logging = true});
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  struct Case {
    // Either a context name to parse with directly, or "infer" to let the collection choose.
    std::string what;
    std::vector<std::string> texts;
    // Empty when the message ends in parser detail; then only its beginning is checked.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"log", {R"(set(attributes["a"], "b"))", R"(set(log.body, "b"))", "noop()"}, "log:3"},
      {"span", {"noop()"}, "unknown context \"span\" for statements: [noop()]"},
      {"resource", {"a", "b"}, "context \"resource\" has no configured converter for statements: [a b]"},
      {"infer", {R"(set(log.attributes["a"], "b"))"}, "log:1"},
      {"infer",
       {R"(set(attributes["a"], "b"))"},
       "unable to infer context from statements [\"set(attributes[\\\"a\\\"], \\\"b\\\")\"] and conditions [], path's "
       "first segment must be a valid context name [\"log\" \"resource\"], and at least one context must be capable "
       "of parsing all statements"},
      {"infer",
       {R"(set(resource.attributes["a"], "b"))"},
       "context \"resource\" has no configured converter for statements: [set(resource.attributes[\"a\"], \"b\")]"},
      {"infer", {"Set("}, ""},
  };
  for (const Case& c : cases) {
    Group g(c.texts);
    // Named parsing asks for prefixes, while inferred parsing passes false internally. The "span"
    // and "resource" cases fail before any text is prefixed, so the first case is the only one
    // that can produce the log line checked after the loop.
    Result<Parsed> r = c.what == "infer" ? pc->ParseStatements(g) : pc->ParseStatementsWithContext(c.what, g, true);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      // rfind with position 0 can match only at the start of the message, so a result of 0 means
      // the message begins with this text.
      EXPECT_EQ(r.error().Message().rfind("unable to infer a valid context ([\"log\" \"resource\"]) from statements "
                                          "[\"Set(\"] and conditions []: 1:",
                                          0),
                0u)
          << r.error().Message();
      continue;
    }
    EXPECT_EQ(Show(r), c.want) << c.texts[0];
  }
  // One line for the named log group: only the rewritten text is named.
  auto lines = core->WithMessage(
      "one or more paths were modified to include their context prefix, please rewrite them accordingly");
  ASSERT_EQ(lines.size(), 1u);
  const Plain* values = lines[0].Find("values");
  ASSERT_NE(values, nullptr);
  // Of the three texts, the second already starts its path with "log" and "noop()" has no path, so
  // only index 0 differs and gets an entry.
  ASSERT_EQ(values->AsMap().size(), 1u);
  EXPECT_EQ(values->AsMap().at("[0]").AsMap().at("modified").AsString(), R"(set(log.attributes["a"], "b"))");

  // Conditions: the highest-priority context named wins; none named is an error.
  EXPECT_EQ(Show(pc->ParseConditions(Group({R"(resource.attributes["a"] == "x")"}))), "resource:1");
  EXPECT_EQ(Show(pc->ParseConditions(Group({R"(resource.attributes["a"] == log.body)"}))), "log:1");
  // A bare "body" names no context, so inference succeeds with an empty name, which the collection
  // turns into its own error.
  EXPECT_EQ(Show(pc->ParseConditions(Group({R"(body == "x")"}))),
            "unable to infer context from conditions, path's first segment must be a valid context name: [\"log\" "
            "\"resource\"], and at least one context must be capable of parsing all conditions: [\"body == "
            "\\\"x\\\"\"]");
  // Inference can return a context that was not registered. The collection checks the name against
  // its parsers before using it, so the message lists both the inferred name and the supported
  // ones.
  EXPECT_EQ(Show(pc->ParseConditions(Group({R"(span.name == "x")"}))),
            "context \"span\" inferred from the conditions [\"span.name == \\\"x\\\"\"] is not a supported context: "
            "[\"log\" \"resource\"]");
  EXPECT_EQ(Show(pc->ParseConditions(Group({"span.name == \"\u00e9\t\""}))),
            "context \"span\" inferred from the conditions [\"span.name == \\\"\\u00e9\\t\\\"\"] is not a supported "
            "context: [\"log\" \"resource\"]");
  // A context made by NewParserCollectionContext has no function for value expressions, so even a
  // registered name is refused. The next check gets the same refusal after inferring "log" from
  // the path.
  EXPECT_EQ(Show(pc->ParseValueExpressionsWithContext("log", Group({"1"}), false)),
            "context \"log\" has no configured converter for value expressions: [1]");
  EXPECT_EQ(Show(pc->ParseValueExpressions(Group({"log.body"}))),
            "context \"log\" has no configured converter for value expressions: [log.body]");
}

TEST(ParserCollection, PrefixErrorStopsTheGroup) {
  auto core = std::make_shared<ObserverCore>(Level::Info);
  bool converted = false;
  auto pc = NewParserCollection<Parsed>(
      Settings(Logger(core)),
      {.contexts = {NewParserCollectionContext<K, Parsed>(
           "log", LogParser({"log"}),
           {.statement_converter = [&](const ParserCollection<Parsed>&, const StatementsGetter&,
                                       std::vector<std::shared_ptr<const Statement<K>>>) -> Result<Parsed> {
             converted = true;
             return Parsed{};
           }})},
       .modified_paths_logging = true});
  ASSERT_TRUE(pc.ok());
  // The first text can be prefixed and the second cannot be parsed. Logging waits until all texts
  // are prefixed, so the change to the first one is not reported and the converter is not called.
  Result<Parsed> r = pc->ParseStatementsWithContext("log", Group({"set(body, 1)", "Set(", "noop()"}), true);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(converted);
  EXPECT_TRUE(core->All().empty());
}

}  // namespace
}  // namespace quarnel::tsl
