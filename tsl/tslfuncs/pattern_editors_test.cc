/*
 * Runs the six pattern editors as parsed statements and checks the pattern cache, compile limits
 * and replacement format beneath them. Most editor behaviour sits in one table that pairs starting
 * attributes and a statement with the expected error and the attributes left afterwards. Separate
 * tests cover what a statement cannot show: a wrong argument record, the parameter tables, cache
 * eviction, and many threads executing one parsed statement.
 */
#include "tsl/tslfuncs/pattern_editors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <thread>

#include "tsl/tslfuncs/editing_test_util.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using testutil::Harness;
using testutil::K;

// Statements in the table and in the concurrency test can name just these editors, so a new editor
// has to be added here before a case can use it.
std::vector<FactoryPtr<K>> PatternEditors() {
  return {NewDeleteMatchingKeysFactory<K>(), NewKeepMatchingKeysFactory<K>(), NewReplacePatternFactory<K>(),
          NewReplaceAllPatternsFactory<K>(), NewReplaceMatchFactory<K>(),     NewReplaceAllMatchesFactory<K>()};
}

// A case lists its name, the starting attributes, the statement, the expected error and the
// attributes afterwards. An error starting with "build: " is raised while the statement is being
// built, so those cases need no attributes; other errors come from execution and leave the
// attributes as they were. The raw strings use a ~ delimiter because statements themselves contain
// a quote followed by a parenthesis or the reverse. A doubled backslash inside them is an escape
// of the statement language, so "\\d" there reaches the regex engine as \d.
TEST(PatternEditors, Table) {
  // Wrapping differs by editor and by stage. In the regex cases a failing dynamic pattern getter
  // is reported inside this text, but a dynamic pattern that does not compile gives the bare
  // regexp error. The glob cases do the reverse: the compile failure is wrapped and the getter
  // error comes through unchanged. Literal patterns are wrapped for both.
  const std::string kInvalid = "is not a valid pattern: ";
  // Several cases pin the order of evaluation. A nil target returns before the replacement is
  // read, whereas an int target reads it first, so a nil replacement fails although 5 would never
  // be rewritten. A glob editor computes its replacement before matching, so Fail is reported even
  // for a text the glob does not match; replace_pattern calls the function once per match, so
  // without a match Fail never runs. In replace_all_patterns a failing function leaves that text
  // alone and the statement succeeds.
  const std::vector<testutil::EditorCase> cases = {
      // Keys by pattern: unanchored, order of the survivors kept.
      {"delete unanchored",
       {{"a", 1}, {"dog", 2}, {"cat", 3}, {"b", 4}},
       R"~(delete_matching_keys(attributes, "a"))~",
       "",
       "dog=2, b=4"},
      {"keep nothing matches", {{"a", 1}, {"b", 2}}, R"~(keep_matching_keys(attributes, "^z"))~", "", ""},
      {"keep prefix", {{"k1", 1}, {"x", 2}, {"k2", 3}}, R"~(keep_matching_keys(attributes, "^k"))~", "", "k1=1, k2=3"},
      {"delete dynamic pattern",
       {{"p", "^x"}, {"xa", 1}, {"y", 2}},
       R"~(delete_matching_keys(attributes, attributes["p"]))~",
       "",
       "p=\"^x\", y=2"},
      {"delete literal refused",
       {},
       R"~(delete_matching_keys(attributes, "a["))~",
       "build: the regex pattern supplied to delete_matching_keys '\"a[\"' " + kInvalid +
           "error parsing regexp: missing ]: [",
       ""},
      {"delete failing getter",
       {{"a", 1}},
       R"~(delete_matching_keys(attributes, attributes["none"]))~",
       "the regex pattern supplied to delete_matching_keys '\"\"' is not a valid pattern: expected string but got nil",
       "a=1"},

      // replace_pattern: templates.
      {"groups swapped",
       {{"s", "ab-cd"}},
       R"~(replace_pattern(attributes["s"], "(\\w+)-(\\w+)", "$2 then $1"))~",
       "",
       "s=\"cd then ab\""},
      {"unbraced name runs on",
       {{"s", "ab-cd"}},
       R"~(replace_pattern(attributes["s"], "(\\w+)-(\\w+)", "$1x"))~",
       "",
       "s=\"\""},
      {"braced name",
       {{"s", "ab-cd"}},
       R"~(replace_pattern(attributes["s"], "(\\w+)-(\\w+)", "${1}x"))~",
       "",
       "s=\"abx\""},
      {"named group, dollar, stray dollar",
       {{"s", "k=v;"}},
       R"~(replace_pattern(attributes["s"], "(?P<key>\\w)=(\\w)", "$$${key}:$2 $ ${}"))~",
       "",
       "s=\"$k:v $ ${};\""},
      {"leading zero is a name",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "(a)", "[$01]"))~",
       "",
       "s=\"[]b\""},
      {"every match, empty after a match skipped",
       {{"s", "abc"}},
       R"~(replace_pattern(attributes["s"], "b*", "-"))~",
       "",
       "s=\"-a-c-\""},
      {"utf-8 walked by character", {{"s", "é"}}, R"~(replace_pattern(attributes["s"], "", "-"))~", "", "s=\"-é-\""},
      {"anchor holds at the text's start only",
       {{"s", "aaa"}},
       R"~(replace_pattern(attributes["s"], "^a", "b"))~",
       "",
       "s=\"baa\""},
      {"no match, not written",
       {{"s", "xyz"}},
       R"~(replace_pattern(attributes["s"], "q", "r", Fail))~",
       "",
       "s=\"xyz\""},

      // replace_pattern: what is evaluated on which target.
      {"null target evaluates nothing", {}, R"~(replace_pattern(attributes["s"], "a", attributes["none"]))~", "", ""},
      {"int target evaluates the replacement",
       {{"s", 5}},
       R"~(replace_pattern(attributes["s"], "a", attributes["none"]))~",
       "expected string but got nil",
       "s=5"},
      {"int target unchanged", {{"s", 5}}, R"~(replace_pattern(attributes["s"], "5", "6"))~", "", "s=5"},
      {"dynamic pattern",
       {{"s", "a1b2"}, {"p", "\\d"}},
       R"~(replace_pattern(attributes["s"], attributes["p"], "#"))~",
       "",
       "s=\"a#b#\", p=\"\\d\""},
      {"dynamic pattern that does not compile",
       {{"s", "a(b"}, {"p", "("}},
       R"~(replace_pattern(attributes["s"], attributes["p"], "#"))~",
       "error parsing regexp: missing ): (",
       "s=\"a(b\", p=\"(\""},
      {"literal pattern refused",
       {},
       R"~(replace_pattern(attributes["s"], "(", "#"))~",
       "build: the regex pattern supplied to replace_pattern '\"(\"' " + kInvalid +
           "error parsing regexp: missing ): (",
       ""},
      {"dynamic pattern longer than the cap",
       {{"s", "aaa"}, {"p", std::string(4097, 'a')}},
       R"~(replace_pattern(attributes["s"], attributes["p"], "#"))~",
       "pattern of 4097 bytes is longer than the limit of 4096 bytes",
       "s=\"aaa\", p=\"" + std::string(4097, 'a') + "\""},

      // replace_pattern: replacement function and format.
      {"function per match with format",
       {{"s", "ab-cd"}},
       R"~(replace_pattern(attributes["s"], "(\\w+)", "<$1>", Upper, "up:%s"))~",
       "",
       "s=\"up:<AB>-up:<CD>\""},
      {"function without format",
       {{"s", "ab-cd"}},
       R"~(replace_pattern(attributes["s"], "b", "x$0", Upper))~",
       "",
       "s=\"aXB-cd\""},
      {"format with another verb",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "a", "x", Upper, "%s-%d"))~",
       "replacementFormat must be format string containing a single %s and no other format specifiers",
       "s=\"ab\""},
      {"format with a line break",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "a", "x", Upper, "%s\n"))~",
       "replacementFormat must be format string containing a single %s and no other format specifiers",
       "s=\"ab\""},
      {"format of a percent sign",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "a", "x", Upper, "%%s"))~",
       "replacementFormat must be format string containing a single %s and no other format specifiers",
       "s=\"ab\""},
      {"format without function has no effect",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "a", "x", replacement_format = "%d"))~",
       "",
       "s=\"xb\""},
      {"function of another arity fails the call",
       {{"s", "ab"}},
       R"~(replace_pattern(attributes["s"], "a", "x", Fail))~",
       "incorrect number of arguments. Expected: 0 Received: 1",
       "s=\"ab\""},
      {"function of another parameter kind refused",
       {},
       R"~(replace_pattern(attributes["s"], "a", "x", IsEvent))~",
       "build: the replacement function IsEvent must take a StringGetter, not string",
       ""},

      // replace_all_patterns.
      {"values",
       {{"a", "x1y2"}, {"b", 2}, {"c", "z"}},
       R"~(replace_all_patterns(attributes, "value", "\\d", "#"))~",
       "",
       "a=\"x#y#\", b=2, c=\"z\""},
      {"values, failing function leaves them",
       {{"a", "x1"}},
       R"~(replace_all_patterns(attributes, "value", "\\d", "#", Fail))~",
       "",
       "a=\"x1\""},
      {"values with function",
       {{"a", "x1"}, {"b", "q"}},
       R"~(replace_all_patterns(attributes, "value", "x", "y", Upper, "[%s]"))~",
       "",
       "a=\"[Y]1\", b=\"q\""},
      {"keys: a later entry replaces, first place kept",
       {{"old_a", 1}, {"new_a", 2}, {"z", 3}},
       R"~(replace_all_patterns(attributes, "key", "^old_", "new_"))~",
       "",
       "new_a=2, z=3"},
      {"keys with function",
       {{"ka", 1}, {"b", Plain::Map{{"n", 1}}}},
       R"~(replace_all_patterns(attributes, "key", "^k", "v", Upper))~",
       "",
       "Va=1, b={\"n\":1}"},
      {"keys, failing function keeps the key",
       {{"ka", 1}},
       R"~(replace_all_patterns(attributes, "key", "^k", "v", Fail))~",
       "",
       "ka=1"},
      {"mode refused",
       {},
       R"~(replace_all_patterns(attributes, "keys", "a", "b"))~",
       "build: invalid mode keys, must be either 'key' or 'value'",
       ""},
      {"pattern refused before mode",
       {},
       R"~(replace_all_patterns(attributes, "keys", "(", "b"))~",
       "build: the regex pattern supplied to replace_all_patterns '\"(\"' " + kInvalid +
           "error parsing regexp: missing ): (",
       ""},

      // Globs.
      {"glob whole text",
       {{"a", "/user/123"}, {"b", "/users/1"}, {"c", 7}},
       R"~(replace_all_matches(attributes, "/user/*", "/user/{id}"))~",
       "",
       "a=\"/user/{id}\", b=\"/users/1\", c=7"},
      {"glob one value",
       {{"a", "/user/123"}},
       R"~(replace_match(attributes["a"], "/user/*", "/user/{id}"))~",
       "",
       "a=\"/user/{id}\""},
      {"glob no match",
       {{"a", "/users/1"}},
       R"~(replace_match(attributes["a"], "/user/*", "/user/{id}"))~",
       "",
       "a=\"/users/1\""},
      {"glob on a number", {{"a", 5}}, R"~(replace_match(attributes["a"], "*", "x"))~", "", "a=5"},
      {"star replaces every string",
       {{"a", "x"}, {"b", 1}, {"c", ""}},
       R"~(replace_all_matches(attributes, "*", "v"))~",
       "",
       "a=\"v\", b=1, c=\"v\""},
      {"glob with function and format",
       {{"a", "/user/1"}},
       R"~(replace_match(attributes["a"], "/user/?", "/user/{id}", Upper, "x:%s"))~",
       "",
       "a=\"x:/USER/{ID}\""},
      {"glob function runs before the match",
       {{"a", "nothing"}},
       R"~(replace_match(attributes["a"], "/user/*", "v", Fail))~",
       "incorrect number of arguments. Expected: 0 Received: 1",
       "a=\"nothing\""},
      {"literal glob refused",
       {},
       R"~(replace_match(attributes["a"], "[a", "x"))~",
       "build: the regex pattern supplied to replace_match '\"[a\"' " + kInvalid + "unterminated character class",
       ""},
      {"dynamic glob that does not compile",
       {{"a", "x"}, {"g", "{a"}},
       R"~(replace_all_matches(attributes, attributes["g"], "y"))~",
       "the regex pattern supplied to replace_all_matches '\"{a\"' " + kInvalid + "unterminated alternatives",
       "a=\"x\", g=\"{a\""},
      {"dynamic glob getter error unchanged",
       {{"a", "x"}},
       R"~(replace_match(attributes["a"], attributes["g"], "y"))~",
       "expected string but got nil",
       "a=\"x\""},
      {"dynamic glob",
       {{"a", "abc"}, {"g", "a?c"}},
       R"~(replace_match(attributes["a"], attributes["g"], "y"))~",
       "",
       "a=\"y\", g=\"a?c\""},
  };
  // Two results are easy to misread. Replacing b* in "abc" with "-" matches empty at 0, then "b",
  // then empty at the end; the empty match right after "b" is skipped, which gives "-a-c-". In the
  // template "$1x" the name runs on to "1x", no such group exists, and the whole match becomes
  // empty, while "${1}x" gives "abx".
  testutil::RunEditorCases(PatternEditors(), cases);
}

// The factory must compare the record with its own parameter table before reading a slot, since
// the slots of another record hold other types.
TEST(PatternEditors, RefusesAnotherArgumentRecord) {
  FactoryPtr<K> f = NewReplacePatternFactory<K>();
  // This record has two slots, Target and Pattern, while replace_pattern also reads a replacement
  // from slot 2.
  Arguments other(DeleteMatchingKeysParams());
  Result<ExprFunc<K>> r = f->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "ReplacePatternFactory args must be of type *ReplacePatternArguments");
  // A null record must come back as an error too, not be dereferenced.
  EXPECT_FALSE(NewKeepMatchingKeysFactory<K>()->CreateFunction(FunctionContext{}, nullptr).ok());
}

// The factories fetch arguments by slot number, so reordering a table without changing those
// numbers would bind the wrong argument.
TEST(PatternEditors, ParameterTables) {
  // Names and order decide positional and named binding.
  auto names = [](const std::vector<ParamSpec>& p) {
    std::string out;
    // Each parameter becomes name:kind, then "?" if optional, then a space, which is why the
    // expected strings end in a space.
    for (const ParamSpec& s : p) out += s.name + ":" + s.kind + (s.optional ? "?" : "") + " ";
    return out;
  };
  // The factory relies on this order: mode in slot 1, pattern in slot 2 and the replacement
  // arguments from slot 3.
  EXPECT_EQ(names(ReplaceAllPatternsParams()),
            "Target:PMapGetSetter Mode:string RegexPattern:StringGetter Replacement:StringGetter "
            "Function:FunctionGetter? ReplacementFormat:StringGetter? ");
  // With no mode, the pattern is in slot 1 and the replacement arguments start at slot 2.
  EXPECT_EQ(names(ReplaceMatchParams()),
            "Target:GetSetter Pattern:StringGetter Replacement:StringGetter Function:FunctionGetter? "
            "ReplacementFormat:StringGetter? ");
}

// Dynamic patterns come from telemetry, so the number of distinct ones has no natural limit and
// the cache has to drop old entries.
TEST(DynamicPattern, CacheStaysBoundedOverDistinctPatterns) {
  PatternCache<RegexPtr> cache(&CompileTelemetryRegex);
  for (int i = 0; i < 100000; ++i) {
    // The number makes each pattern new to the cache; for i = 7 it is k7=(\d+).
    const std::string p = "k" + std::to_string(i) + "=(\\d+)";
    Result<RegexPtr> re = cache.Get(p);
    ASSERT_TRUE(re.ok()) << p;
    // Matching k7=42 against the returned regex shows that the cache gave back the program for
    // this pattern and not one left from another.
    ASSERT_TRUE(RE2::FullMatch("k" + std::to_string(i) + "=42", **re)) << p;
    // Checking on every pass catches a cache that overshoots for a while and shrinks later.
    ASSERT_LE(cache.Size(), kPatternCacheEntries);
  }
  // The cache must end exactly full, so eviction makes room for the new entry without emptying the
  // rest.
  EXPECT_EQ(cache.Size(), kPatternCacheEntries);
}

TEST(DynamicPattern, CacheKeepsTheRecentAndRemembersFailures) {
  // A capacity of 2 makes each eviction predictable by hand.
  PatternCache<RegexPtr> cache(&CompileTelemetryRegex, 2);
  // The checks below compare pointers, so equality means the same compiled object came back, not
  // an equal one compiled again.
  RegexPtr a = *cache.Get("a");
  RegexPtr b = *cache.Get("b");
  // Without this lookup a would be the older entry and c would push it out instead of b.
  EXPECT_EQ(*cache.Get("a"), a);  // a is now the most recent
  (void)cache.Get("c");           // drops b
  EXPECT_EQ(*cache.Get("a"), a);
  // b was dropped when c came in, so it is compiled again and has a new pointer; this insertion in
  // turn pushes out c, as a was used just before.
  EXPECT_NE(*cache.Get("b"), b);
  // A pattern that does not compile gives its error through the cache, and a second request for it
  // must fail as well.
  Result<RegexPtr> bad = cache.Get("(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "error parsing regexp: missing ): (");
  EXPECT_FALSE(cache.Get("(").ok());
}

TEST(DynamicPattern, TelemetryPatternsAreBounded) {
  // A pattern whose program exceeds the run-time memory budget fails; the
  // same text written in the statement compiles.
  const std::string big = "\\pL{200}";
  // CompileRegex is the path for patterns written in the statement. It accepts this one, which
  // shows that the syntax is valid and that the failure below comes from the budget alone.
  EXPECT_TRUE(CompileRegex(big).ok());
  Result<RegexPtr> bounded = CompileTelemetryRegex(big);
  ASSERT_FALSE(bounded.ok());
  EXPECT_EQ(bounded.error().Message(), "error parsing regexp: pattern too large - compile failed");
  // The length limit is inclusive: 4096 bytes still compile, and this plain text also fits the
  // memory budget.
  EXPECT_TRUE(CompileTelemetryRegex(std::string(4096, 'a')).ok());
  // The glob is one byte longer than that limit and has to be refused.
  EXPECT_FALSE(CompileTelemetryGlob(std::string(4097, '*')).ok());
}

// The format is filled in by direct substitution, not by a general formatter, so these cases fix
// which texts are accepted and what happens to leftover percent signs.
TEST(DynamicPattern, ReplacementFormat) {
  struct FormatCase {
    std::string format, want;
  };
  // Stands for any failure in the want column; no successful result in the table equals it, so the
  // two cannot be confused.
  const std::string kErr = "error";
  // Just the first %s is filled: "%s%s" gives "R%s" and "%s%" gives "R%". Another verb before it,
  // as in "%d %s", is refused, and so is a format without %s, including the empty one and "%S". A
  // line feed after %s fails, but a carriage return before it is kept.
  const std::vector<FormatCase> cases = {
      {"%s", "R"},     {"a%sb", "aRb"}, {"%s%s", "R%s"}, {"x%", kErr},    {"%s%", "R%"},
      {"%d %s", kErr}, {"", kErr},      {"%S", kErr},    {"\r%s", "\rR"}, {"%s\n", kErr},
  };
  for (const FormatCase& c : cases) {
    Result<std::string> r = ApplyReplaceFormat(c.format, "R");
    // The message is not compared here; the table of statements checks its wording.
    EXPECT_EQ(r.ok() ? *r : kErr, c.want) << c.format;
  }
}

// The same statements on records of their own from 8 threads give what one
// thread gives, with a dynamic pattern whose call-site cache they share.
TEST(PatternEditors, ConcurrentRunsGiveSingleThreadResults) {
  // One harness and one parsed statement serve all the threads, so the statement's pattern cache
  // is the state they contend for.
  Harness h(PatternEditors());
  auto stmt = h.GetParser().ParseStatement(R"~(replace_pattern(attributes["s"], attributes["p"], "<$1>"))~");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  // Each call builds its own record and context, so calls on different threads have in common just
  // the statement. It returns the error text, a bar and the final value of s, so both the failure
  // and the text it left are compared.
  auto run = [&](int i) {
    auto slice = tlog::NewLogRecordSlice();
    testing::LogContext ctx{slice->AppendEmpty()};
    ctx.record.Attributes().PutStr("s", "v" + std::to_string(i));
    // Record 85 gets the pattern (5), as 85 % 80 is 5. Every hundredth record gets an extra
    // opening parenthesis, so record 100 gets ((20), which does not compile. The 2000 records
    // share 80 valid and 4 broken patterns, so threads keep asking for the same entries.
    ctx.record.Attributes().PutStr("p", std::string(i % 100 == 0 ? "((" : "(") + std::to_string(i % 80) + ")");
    StatementResult<K> r = (*stmt)->Execute(BindingContext(), &ctx);
    return (r.error ? r.error.Message() : "") + "|" + std::string(ctx.record.Attributes().Get("s").first.Str());
  };
  constexpr int kRecords = 2000;
  std::vector<std::string> want(kRecords);
  // The single-threaded results must be complete before a thread starts, because the threads read
  // want without a lock.
  for (int i = 0; i < kRecords; ++i) want[i] = run(i);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Thread t takes records t, t + 8, t + 16 and so on, which is 250 each, with no record run
      // twice and none left out.
      for (int i = t; i < kRecords; i += 8) {
        // The counter is atomic because several threads may raise it at once.
        if (run(i) != want[i]) ++mismatches;
      }
    });
  }
  // Joining comes before the counter is read, and it is required in any case: destroying a
  // std::thread that is still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // These fixed values guard against both passes being wrong in the same way. Record 1 has the
  // text v1 and the pattern (1), which gives v<1>; the empty part before the bar means no error.
  EXPECT_EQ(want[1], "|v<1>");
  // In v85 the pattern (5) matches just the last digit, so v8 is copied through unchanged.
  EXPECT_EQ(want[85], "|v8<5>");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the rest of the message open.
  EXPECT_EQ(want[100].rfind("error parsing regexp: ", 0), 0u) << want[100];
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
