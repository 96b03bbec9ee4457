/*
 * Runs the pattern functions end to end, from expression text through parsing and evaluation to a
 * result compared as text. Evaluate folds each outcome into one string whose prefix tells a
 * refusal while building from a failure during a call, and RunTable compares those strings with
 * tables of cases. Two further tests work without the tables: one shares a single built expression
 * among threads, the other hands a factory the wrong argument record.
 */
#include "tsl/tslfuncs/pattern_converters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tsl/tslfuncs/editing_test_util.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testutil::EndsWith;
using testutil::Harness;
using testutil::K;

// The harness is given these factories, so the expressions in the tables can call just these
// functions besides reading attributes.
std::vector<FactoryPtr<K>> PatternConverters() {
  return {NewIsMatchFactory<K>(), NewExtractPatternsFactory<K>(), NewExtractGrokPatternsFactory<K>()};
}

// A result as text: booleans, maps as "k=v" sorted by key (grok gives no
// order), "error: ..." for a failing call, "build: ..." for a refusal.
std::string Evaluate(Harness& h, std::string_view expr, bool sorted) {
  // Literal patterns are compiled while the expression is parsed, so their errors come out here as
  // "build: ". A pattern read from an attribute is unknown until Eval and can fail only there, as
  // "error: ".
  auto e = h.GetParser().ParseValueExpression(expr);
  if (!e.ok()) return "build: " + e.error().Message();
  Result<Val> v = (*e)->Eval(BindingContext(), h.Ctx());
  if (!v.ok()) return "error: " + v.error().Message();
  if (v->Kind() == ValKind::Bool) return v->AsBool() ? "true" : "false";
  if (v->Kind() != ValKind::PMap) return "unexpected " + v->TypeName();
  // Unsorted output keeps the map's own order, which lets the regular expression table check that
  // groups come in the order of their parentheses.
  if (!sorted) return testutil::RenderMap(v->AsPMap());
  std::vector<std::string> parts;
  v->AsPMap().Range([&](std::string_view k, tcommon::Value x) {
    parts.push_back(std::string(k) + "=" +
                    (x.Type() == tcommon::ValueType::Str ? "\"" + x.AsString() + "\"" : x.AsString()));
    return true;
  });
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// One row of a table: the attributes to put on the record, the expression to evaluate and the text
// that Evaluate should give. An empty want stands for an empty map, which is how a target without
// a match shows up.
struct Case {
  std::string name;
  std::vector<std::pair<std::string, Plain>> attrs;
  std::string expr;
  std::string want;  // "build: ..." is matched as the end of the refusal
};

void RunTable(const std::vector<Case>& cases, bool sorted) {
  for (const Case& c : cases) {
    // Each case gets its own harness, so attributes set by one row can't satisfy a lookup in the
    // next. The "absent target" row depends on that.
    Harness h(PatternConverters());
    h.Put(c.attrs);
    std::string got = Evaluate(h, c.expr, sorted);
    // Refusals are compared by their ending, since the parser may put text of its own in front.
    // The prefix is 7 characters long, so substr(7) leaves the bare message. All other outcomes,
    // "error: " included, must be equal in full.
    if (c.want.rfind("build: ", 0) == 0) {
      EXPECT_TRUE(got.rfind("build: ", 0) == 0 && EndsWith(got, c.want.substr(7))) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Covers IsMatch and ExtractPatterns with both literal and dynamic patterns. The same "(" is
// refused at build as a literal and fails at call time when it comes from an attribute. A literal
// without named groups still gives "error: ", because ExtractPatterns checks for names inside the
// call, after resolving the pattern.
TEST(PatternConverters, RegularExpressions) {
  // The tail shared by refusals of an unclosed "(". The ExtractPatterns row spells its message out
  // because the quoted fragment at the end differs.
  const std::string kInvalid = "is not a valid pattern: error parsing regexp: missing ): (";
  // The expressions are C++ raw strings, so "\\w" reaches the parser with both backslashes, and
  // its string literal reduces them to the \w that the regular expression needs.
  RunTable(
      {
          {"integer in its text form", {{"n", 404}}, R"~(IsMatch(attributes["n"], "^4"))~", "true"},
          {"absent target", {}, R"~(IsMatch(attributes["none"], ".*"))~", "false"},
          {"unanchored", {}, R"~(IsMatch("abc", "b"))~", "true"},
          {"anchored", {}, R"~(IsMatch("abc", "^b"))~", "false"},
          {"a map by its JSON text", {{"k", "v"}}, R"~(IsMatch(attributes, "\"k\":\"v\""))~", "true"},
          {"literal pattern refused",
           {},
           R"~(IsMatch("abc", "("))~",
           "build: the regex pattern supplied to IsMatch '\"(\"' " + kInvalid},
          {"dynamic pattern", {{"p", "c$"}}, R"~(IsMatch("abc", attributes["p"]))~", "true"},
          {"dynamic pattern that does not compile",
           {{"p", "("}},
           R"~(IsMatch("abc", attributes["p"]))~",
           "error: error parsing regexp: missing ): ("},
          {"dynamic pattern getter error",
           {},
           R"~(IsMatch("abc", attributes["p"]))~",
           "error: the regex pattern supplied to IsMatch '\"\"' is not a valid pattern: expected string but got nil"},

          {"first match wins",
           {},
           R"~(ExtractPatterns("user=bob id=7", "(?P<user>\\w+)=(?P<name>\\w+)"))~",
           "user=\"user\", name=\"bob\""},
          {"order of the groups", {}, R"~(ExtractPatterns("ab", "(?P<z>a)(b)(?P<a>.?)"))~", "z=\"a\", a=\"\""},
          {"group that took no part", {}, R"~(ExtractPatterns("y", "(?P<a>x)?(?P<b>y)"))~", "a=\"\", b=\"y\""},
          {"no match", {}, R"~(ExtractPatterns("abc", "(?P<d>\\d)"))~", ""},
          {"no named group",
           {},
           R"~(ExtractPatterns("abc", "(a)"))~",
           "error: at least 1 named capture group must be supplied in the given regex"},
          {"not a string",
           {{"n", 5}},
           R"~(ExtractPatterns(attributes["n"], "(?P<d>\\d)"))~",
           "error: expected string but got int64"},
          {"dynamic pattern",
           {{"s", "k=v"}, {"p", "(?P<key>\\w)="}},
           R"~(ExtractPatterns(attributes["s"], attributes["p"]))~",
           "key=\"k\""},
          {"literal pattern refused",
           {},
           R"~(ExtractPatterns("abc", "(?P<a>"))~",
           "build: the regex pattern supplied to ExtractPatterns '\"(?P<a>\"' is not a valid pattern: error parsing "
           "regexp: missing ): (?P<a>"},
      },
      false);
}

// Covers grok expressions, the call's own definitions and type hints. Unlike ExtractPatterns, a
// literal without names is refused at build when only named captures are wanted. An unknown type
// hint or a value that does not convert appears during the call, since the expression itself
// compiles.
TEST(PatternConverters, Grok) {
  const std::string line = "55.3.244.1 GET /index.html 15824 0.043";
  // Two fields carry hints and three do not, so one line checks integer, double and plain string
  // results together.
  const std::string expr =
      "%{IP:client} %{WORD:method} %{URIPATHPARAM:request} %{NUMBER:bytes:int} %{NUMBER:duration:double}";
  // Written in key order to suit the sorted rendering, not in the order of the fields in the
  // expression. Both the literal and the dynamic row must give exactly this.
  const std::string five =
      "bytes=15824, client=\"55.3.244.1\", duration=0.043, method=\"GET\", request=\"/index.html\"";
  // Sorted, because a grok result has no promised order. The cut entry has 21 letters, the
  // shortest length that is shortened: A to Q remain, followed by three dots.
  RunTable(
      {
          {"named fields only",
           {{"s", line}},
           R"~(ExtractGrokPatterns(attributes["s"], ")~" + expr + R"~(", true))~",
           five},
          {"dynamic expression",
           {{"s", line}, {"p", expr}},
           R"~(ExtractGrokPatterns(attributes["s"], attributes["p"], true))~",
           five},
          {"own definition",
           {{"s", "id abc-42"}},
           R"~(ExtractGrokPatterns(attributes["s"], "%{MYID:id}", false, ["MYID=[a-z]{3}-\\d+"]))~",
           "id=\"abc-42\""},
          {"definition keeps later equal signs",
           {{"s", "a=b"}},
           R"~(ExtractGrokPatterns(attributes["s"], "%{EQ:e}", false, ["EQ=a=b"]))~",
           "e=\"a=b\""},
          {"field with a full stop",
           {{"s", "bob"}},
           R"~(ExtractGrokPatterns(attributes["s"], "%{WORD:user.name}"))~",
           "user.name=\"bob\""},
          {"boolean hint", {{"s", "T"}}, R"~(ExtractGrokPatterns(attributes["s"], "%{WORD:b:bool}"))~", "b=true"},
          {"no match", {{"s", "!!"}}, R"~(ExtractGrokPatterns(attributes["s"], "%{WORD:w}"))~", ""},
          {"entry without equal sign",
           {},
           R"~(ExtractGrokPatterns("x", "%{WORD:w}", false, ["A=b", "NOEQUALS"]))~",
           "build: pattern \"NOEQUALS\" supplied to ExtractGrokPatterns at index 1 has incorrect format, expecting "
           "PATTERNNAME=pattern definition"},
          {"long entry shown cut",
           {},
           R"~(ExtractGrokPatterns("x", "%{WORD:w}", false, ["ABCDEFGHIJKLMNOPQRSTU"]))~",
           "build: pattern \"ABCDEFGHIJKLMNOPQ...\" supplied to ExtractGrokPatterns at index 0 has incorrect format, "
           "expecting PATTERNNAME=pattern definition"},
          {"colon in a name",
           {},
           R"~(ExtractGrokPatterns("x", "%{WORD:w}", false, ["A:B=x"]))~",
           "build: pattern ID \"A:B\" should not contain ':'"},
          {"name the library refuses",
           {},
           R"~(ExtractGrokPatterns("x", "%{WORD:w}", false, ["A-B=x"]))~",
           "build: failed to add pattern \"A-B\"=\"x\": invalid pattern name \"A-B\""},
          {"unknown reference",
           {},
           R"~(ExtractGrokPatterns("x", "%{NOPE:n}"))~",
           "build: the regex pattern supplied to ExtractGrokPatterns '\"%{NOPE:n}\"' is not a valid pattern: pattern "
           "definition \"NOPE\" unknown: parsing failed"},
          {"unknown reference read at run time",
           {{"p", "%{NOPE}"}},
           R"~(ExtractGrokPatterns("x", attributes["p"]))~",
           "error: the regex pattern supplied to ExtractGrokPatterns '\"%{NOPE}\"' is not a valid pattern: pattern "
           "definition \"NOPE\" unknown: parsing failed"},
          {"named only without names",
           {},
           R"~(ExtractGrokPatterns("x", "%{WORD}", true))~",
           "build: at least 1 named capture group must be supplied in the given regex"},
          {"named only without names at run time",
           {{"p", "%{WORD}"}},
           R"~(ExtractGrokPatterns("x", attributes["p"], true))~",
           "error: at least 1 named capture group must be supplied in the given regex"},
          {"unknown type hint",
           {{"s", "7"}},
           R"~(ExtractGrokPatterns(attributes["s"], "%{INT:n:number}"))~",
           "error: invalid type for n: type not specified"},
          {"capture that does not convert",
           {{"s", "abc"}},
           R"~(ExtractGrokPatterns(attributes["s"], "%{WORD:n:int}"))~",
           "error: parse int \"abc\": invalid syntax"},
      },
      true);

  // Without NamedCapturesOnly the inner patterns that matched come too.
  Harness h(PatternConverters());
  h.Attrs().PutStr("s", line);
  // The third argument is left out, so the flag takes its default of false.
  std::string all = Evaluate(h, R"~(ExtractGrokPatterns(attributes["s"], ")~" + expr + R"~("))~", true);
  // IPV4 is not named in the expression; it comes from inside the definition of IP. Searching for
  // single fields avoids tying the test to every inner pattern of the library.
  EXPECT_NE(all.find("IPV4=\"55.3.244.1\""), std::string::npos) << all;
  EXPECT_NE(all.find("bytes=15824"), std::string::npos) << all;
}

// Expressions read per call, from 8 threads at once: each call sees its own
// expression's fields and type hints, as one thread alone does.
TEST(PatternConverters, ConcurrentGrokCallsKeepTheirOwnHints) {
  Harness h(PatternConverters());
  // The pattern comes from an attribute, so nothing is compiled here and each call goes through
  // the call site's cache. The threads below all share this one expression and therefore that
  // cache.
  auto expr = h.GetParser().ParseValueExpression(R"~(ExtractGrokPatterns(attributes["s"], attributes["p"], true))~");
  ASSERT_TRUE(expr.ok()) << expr.error().Message();
  const char* patterns[] = {"%{INT:n:int}", "%{INT:n}", "%{INT:n:float}", "%{WORD:w} %{INT:n:int}", "%{NOPE:n}"};
  // Builds a separate record and context for each call, so the threads share the expression but no
  // input. The result depends on i alone, which makes a serial run a valid reference.
  auto run = [&](int i) {
    auto slice = tlog::NewLogRecordSlice();
    testing::LogContext ctx{slice->AppendEmpty()};
    ctx.record.Attributes().PutStr("s", "id " + std::to_string(i));
    // The pattern repeats every five calls while the number in the text keeps changing, so a
    // compiled expression is reused on different texts.
    ctx.record.Attributes().PutStr("p", patterns[i % 5]);
    Result<Val> v = (*expr)->Eval(BindingContext(), &ctx);
    if (!v.ok()) return "error: " + v.error().Message();
    return testutil::RenderMap(v->AsPMap());
  };
  constexpr int kCalls = 1000;
  std::vector<std::string> want(kCalls);
  // The serial pass finishes before any thread starts; from then on want is only read and needs no
  // lock.
  for (int i = 0; i < kCalls; ++i) want[i] = run(i);
  // Spot checks on the reference itself, one for each pattern. Otherwise a fault that hit the
  // serial and the threaded runs alike would pass. The same INT capture gives a number with a hint
  // and a quoted string without one.
  EXPECT_EQ(want[0], "n=0");
  EXPECT_EQ(want[1], "n=\"1\"");
  EXPECT_EQ(want[2], "n=2");
  EXPECT_EQ(want[3], "w=\"id\", n=3");
  EXPECT_EQ(want[4].rfind("error: the regex pattern supplied to ExtractGrokPatterns", 0), 0u) << want[4];
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes t, t + 8, t + 16 and so on, 125 calls each with no overlap. As 8 and 5
      // share no factor, each thread goes through all the patterns: thread 0 uses 0, 3, 1, 4, 2
      // and then repeats.
      for (int i = t; i < kCalls; i += 8) {
        if (run(i) != want[i]) ++mismatches;
      }
    });
  }
  // Joining first makes the count final and keeps the locals captured by reference alive while
  // threads use them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A record built from another function's parameter list must be turned away by the argument check,
// before the factory reads values by position and type.
TEST(PatternConverters, RefusesAnotherArgumentRecord) {
  Arguments other(IsMatchParams());
  Result<ExprFunc<K>> r = NewExtractGrokPatternsFactory<K>()->CreateFunction(FunctionContext{}, &other);
  // Has to be an ASSERT, as the next line reads the error, which is there only when the call
  // failed.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ExtractGrokPatternsFactory args must be of type *ExtractGrokPatternsArguments");
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
