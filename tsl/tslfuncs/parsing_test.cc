/*
 * Evaluates the parsing converters from statement text and compares each rendered result with an
 * expected string. Most tests are tables of expression and outcome that run against a single
 * parser with the seven converters registered. Tests that need telemetry build a log record, put
 * the input in its attributes and run a parsed expression or statement on it. Where the input is
 * raw bytes or very large, or the state of a reader or cache matters, the tests call parsefuncs
 * directly. The JSON results are also checked against a Python script, with both sides reduced to
 * the same sorted lines of leaves.
 */
#include "tsl/tslfuncs/parsing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tsl/tslfuncs/convtest.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using convtest::Eval;
using convtest::K;

// A table can name a converter only if its factory is in this list, so a new converter has to be
// added here before its cases can build.
Parser<K> ParsingParser() {
  return convtest::NewParser({NewParseJSONFactory<K>(), NewParseKeyValueFactory<K>(), NewParseCSVFactory<K>(),
                              NewParseIntFactory<K>(), NewURLFactory<K>(), NewUserAgentFactory<K>(),
                              NewToKeyValueStringFactory<K>()});
}

// The text is a value expression and want is what Eval renders for it: the kind, a space and the
// value, as in "int64 31" for ParseInt("0x1F", 0). A call that fails renders as "error: " and the
// message; an expression that cannot be built renders as "build: ", the position and the message.
struct ParsingCase {
  std::string text;
  std::string want;
};

// One parser serves the whole table, and a mismatch is recorded without stopping, so one run shows
// every failing case, labelled with its expression.
void RunParsingTable(const std::vector<ParsingCase>& cases) {
  Parser<K> p = ParsingParser();
  for (const ParsingCase& c : cases) EXPECT_EQ(Eval(p, c.text), c.want) << c.text;
}

// A JSON text as a statement's string literal.
std::string Lit(std::string_view json) {
  std::string out = "\"";
  for (char c : json) {
    // Quotes and backslashes are the two characters escaped here, so the statement parser gives
    // back the JSON text unchanged and the JSON reader is the one to decode escapes. The two
    // characters \n in a JSON text become \\n in the literal and reach the reader as \n again.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Nested(2) is "[[]]": levels counts the arrays, the innermost of which is empty.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The numbers sit on both sides of the 64-bit limit: 12345678901234567890 still fits an unsigned
// 64-bit integer while 123456789012345678901234 does not, and both must come out as float64. An
// index after the call, as in ParseJSON(...)["a"], checks the kind of one value inside the result.
// The case with "}" inside a string, followed by a trailing space, makes sure that a brace in a
// text does not end the object.
TEST(ParseJSON, ObjectsAndArraysBecomeNewMapsAndSlices) {
  RunParsingTable({
      {"ParseJSON(" + Lit(R"({"a": 1})") + ")", R"(tcommon.Map {"a":1})"},
      {"ParseJSON(" + Lit(R"({"a": 1})") + R"()["a"])", "float64 1"},
      {"ParseJSON(" + Lit(R"({"n": 12345678901234567890})") + R"()["n"])", "float64 1.2345678901234567e+19"},
      {"ParseJSON(" + Lit(R"({"n": -2.5e-3})") + R"()["n"])", "float64 -0.0025"},
      {"ParseJSON(" + Lit(R"([1, "two", true, null, {"x": []}])") + ")",
       R"(tcommon.Slice [1,"two",true,null,{"x":[]}])"},
      {"ParseJSON(" + Lit(R"({"a": {"b": {"c": "d"}}})") + R"()["a"]["b"]["c"])", "string d"},
      {"ParseJSON(" + Lit(R"({"a": null})") + R"()["a"])", "<nil> <nil>"},
      {"ParseJSON(" + Lit(R"({"s": "\u00e9\n"})") + R"()["s"])", "string é\n"},
      // Of repeated keys the last wins, also over a value of another kind.
      {"ParseJSON(" + Lit(R"({"a": 1, "b": 2, "a": "x"})") + ")", R"(tcommon.Map {"a":"x","b":2})"},
      {"ParseJSON(" + Lit(R"({"a": {"x": 1}, "a": null})") + ")", R"(tcommon.Map {"a":null})"},
      // Integers beyond 64 bits are doubles too (read by the on-demand reader).
      {"ParseJSON(" + Lit(R"({"n": 123456789012345678901234, "m": [-99999999999999999999]})") + ")",
       R"(tcommon.Map {"m":[-100000000000000000000],"n":1.2345678901234569e+23})"},
      {"ParseJSON(" + Lit(R"({"n": 123456789012345678901234, "n": {"x": null}, "n": "last"})") + R"()["n"])",
       "string last"},
      {"ParseJSON(" + Lit(R"({"n": 123456789012345678901234} x)") + ")",
       "error: json: The JSON document has an improper structure: missing or superfluous commas, braces, missing "
       "keys, etc."},
      {"ParseJSON(" + Lit(R"({"n": 123456789012345678901234, "s": "}"} )") + R"()["s"])", "string }"},
      {"ParseJSON(\"123456789012345678901234\")",
       "error: could not convert parsed value of type float64 to JSON object"},
      {"ParseJSON(\"[1e400]\")", "error: json: Problem while parsing a number"},
      {"ParseJSON(\"" + std::string(101, '[') + "123456789012345678901234" + std::string(101, ']') + "\")",
       "error: value nested deeper than 100 levels"},
      // Top-level scalars.
      {"ParseJSON(" + Lit(R"("s")") + ")", "error: could not convert parsed value of type string to JSON object"},
      {"ParseJSON(\"1.5\")", "error: could not convert parsed value of type float64 to JSON object"},
      {"ParseJSON(\"true\")", "error: could not convert parsed value of type bool to JSON object"},
      {"ParseJSON(\"null\")", "error: could not convert parsed value of type <nil> to JSON object"},
      // The reader's errors.
      {"ParseJSON(\"\")", "error: json: Empty: no JSON found"},
      {"ParseJSON(\"{\")",
       "error: json: The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc."},
      {"ParseJSON(" + Lit(R"({"a": 1} x)") + ")",
       "error: json: The JSON document has an improper "
       "structure: missing or superfluous commas, braces, missing keys, "
       "etc."},
      {"ParseJSON(1)", R"(build: 1:11: error while parsing arguments for call to "ParseJSON": invalid argument at )"
                       "position 0: expected string but got int64"},
  });
}

// Nesting: the reader stops documents deeper than the walks' bound, so no
// text can take the walk deeper than that.
TEST(ParseJSON, NestingIsBoundedByTheValueDepth) {
  Parser<K> p = ParsingParser();
  std::string ok = Eval(p, "ParseJSON(\"" + Nested(kMaxValueDepth) + "\")");
  // The expected prefix "tcommon.Slice [" is exactly 15 characters long; the remaining brackets
  // are not compared.
  EXPECT_EQ(ok.substr(0, 15), "tcommon.Slice [") << ok.substr(0, 200);
  // One level more than the bound is refused. The message spells out 100, so changing
  // kMaxValueDepth means changing these strings and the one in the table above.
  EXPECT_EQ(Eval(p, "ParseJSON(\"" + Nested(kMaxValueDepth + 1) + "\")"), "error: value nested deeper than 100 levels");
  std::string objects;
  // The loop runs up to and including kMaxValueDepth, so it opens 101 objects, one too many.
  // Objects must count towards the depth just as arrays do.
  for (int i = 0; i <= kMaxValueDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxValueDepth + 1, '}');
  EXPECT_EQ(Eval(p, "ParseJSON(" + Lit(objects) + ")"), "error: value nested deeper than 100 levels");
  // At 100000 levels a walk that checked the depth only after recursing could use up the stack, so
  // this case needs the reader to stop early.
  EXPECT_EQ(Eval(p, "ParseJSON(\"" + Nested(100000) + "\")"), "error: value nested deeper than 100 levels");
}

// Each thread reads with its own reader: eight threads give the results of
// one, through both readers and past the size a reader keeps.
TEST(ParseJSON, OneStatementOnEightThreadsGivesTheSingleThreadResults) {
  Parser<K> p = ParsingParser();
  // The expression is built once and shared by the threads, so anything it holds is used
  // concurrently.
  auto e = p.ParseValueExpression(R"(ParseJSON(attributes["j"]))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // 300000 characters are more than the 262144 bytes (256 KiB) a reader may keep, so the threads
  // also go through growing and releasing their buffers.
  const std::string large = "[\"" + std::string(300000, 'x') + "\", 1]";
  // The inputs mix an ordinary document, an integer beyond 64 bits that takes the on-demand
  // reader, a truncated array, a top-level text and the large array. Failures therefore have to
  // come out the same on all threads as well, and an error on one text must not affect the next.
  convtest::ExpectSameOnEightThreads(
      **e, "j",
      {R"({"a": 1, "b": [true, null]})", R"({"n": 123456789012345678901234, "s": "x"})", "[1, 2", R"("s")", large}, 20);
}

// A 1 MB body of many keys parses in one pass (repeated keys found through
// an index, not by searching the map per key) and is stored in the record.
TEST(ParseJSON, LargeBodiesWithManyKeys) {
  Parser<K> p = ParsingParser();
  std::string body = "{";
  int keys = 0;
  // Builds "k0":0,"k1":1 and so on until the body reaches 1 MiB. The comma goes in front of each
  // key but the first, and keys ends up as the number of distinct keys.
  while (body.size() < (1 << 20)) {
    body += (keys ? ",\"k" : "\"k") + std::to_string(keys) + "\":" + std::to_string(keys);
    ++keys;
  }
  // Repeats k7 with a text in place of its number. The map must keep the same length, and the
  // later value must replace the earlier one although its kind differs.
  body += ",\"k7\":\"again\"}";
  // The text comes from an attribute, not from a literal, so the statement parser does not have to
  // read a megabyte of source.
  auto stmt = p.ParseStatement(R"(set(attributes["parsed"], ParseJSON(attributes["body"])))");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  tctx.record.Attributes().PutStr("body", body);
  StatementResult<K> r = (*stmt)->Execute(Context::Background(), &tctx);
  ASSERT_FALSE(r.error) << r.error.Message();
  auto [parsed, found] = tctx.record.Attributes().Get("parsed");
  ASSERT_TRUE(found);
  tcommon::Map m = parsed.Map();
  // The repeated k7 adds no entry, so the length equals the count of distinct keys.
  EXPECT_EQ(m.Len(), keys);
  EXPECT_EQ(m.Get("k7").first.Str(), "again");
  // The last key generated shows that the parse reached the end of the body and did not stop part
  // of the way through.
  EXPECT_EQ(m.Get("k" + std::to_string(keys - 1)).first.Double(), keys - 1);
  // The thread's reader does not keep what the large text needed.
  EXPECT_LE(parsefuncs::JsonReaderCapacity(), size_t{256 * 1024});
  // The same limit for the other reader: 1 MiB of spaces makes the text large, and the integer
  // beyond 64 bits sends it to the on-demand reader.
  Result<Val> big = parsefuncs::ParseJSON(
      Text{Val::View("[" + std::string(1 << 20, ' ') + "123456789012345678901234]")});
  ASSERT_TRUE(big.ok()) << big.error().Message();
  // The capacity is that of the calling thread, so it has to be read on the thread that parsed.
  EXPECT_LE(parsefuncs::JsonReaderCapacity(), size_t{256 * 1024});
}

// The leaves of a parsed value, one line each, sorted: the path (keys as
// hexadecimal UTF-8, list positions in decimal), then the kind and the
// value (texts as hexadecimal UTF-8, doubles by their bits).
void Leaves(tcommon::Value v, const std::string& path, std::vector<std::string>& out) {
  // Hexadecimal keeps spaces, slashes and equals signs in keys or texts from being mistaken for
  // the separators of a line. The bytes are taken as unsigned char because a negative char would
  // print with a minus sign; "é" gives c3a9.
  auto hex = [](std::string_view s) {
    std::string h;
    for (unsigned char c : s) h += fmt::format("{:02x}", c);
    return h;
  };
  // As an example, {"a": [1]} gives the single line "/61/0=d:3ff0000000000000": key a as 61,
  // position 0, then the bits of 1.0. The Python script must produce the same format, so a change
  // here needs the same change there.
  switch (v.Type()) {
    case tcommon::ValueType::Map:
      v.Map().Range([&](std::string_view k, tcommon::Value e) {
        Leaves(e, path + "/" + hex(k), out);
        // Returning true keeps Range going to the next entry.
        return true;
      });
      // An empty map has no leaves, so without a line of its own it would vanish from the output
      // and a lost {} would go unnoticed. Empty lists get the same treatment below.
      if (v.Map().Len() == 0) out.push_back(path + "={}");
      break;
    case tcommon::ValueType::Slice:
      for (int i = 0; i < v.Slice().Len(); ++i) Leaves(v.Slice().At(i), path + "/" + std::to_string(i), out);
      if (v.Slice().Len() == 0) out.push_back(path + "=[]");
      break;
    case tcommon::ValueType::Str: out.push_back(path + "=s:" + hex(v.Str())); break;
    case tcommon::ValueType::Double: {
      uint64_t bits = 0;
      double d = v.Double();
      // The bits are compared, not a printed number, so a last-digit rounding difference or a lost
      // sign of zero shows. Sixteen hexadecimal digits, highest first, match the big-endian '>d'
      // packing in the script.
      std::memcpy(&bits, &d, sizeof bits);
      out.push_back(path + "=d:" + fmt::format("{:016x}", bits));
      break;
    }
    case tcommon::ValueType::Bool: out.push_back(path + "=b:" + (v.Bool() ? "1" : "0")); break;
    case tcommon::ValueType::Empty: out.push_back(path + "=n"); break;
    // The script never writes "=?", so a value of another kind, such as an integer left as an
    // integer, makes the comparison fail.
    default: out.push_back(path + "=?"); break;
  }
}

// Python's json module reads the same documents: every leaf, its kind and
// its value agree (numbers as doubles, the last of repeated keys, escapes
// and surrogate pairs decoded).
TEST(ParseJSON, AgreesWithPythonsJsonModule) {
  // Without a working python3 there is nothing to compare with, so the test is skipped instead of
  // failing.
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // Each document must stay on one line, because the script reads the file line by line; the \n in
  // these raw strings is two characters, not a line break. 9007199254740993 is 2^53 + 1, which no
  // double can hold, so both sides must round it to 9007199254740992. Python reads -0 as the
  // integer 0, so the converter has to give plus zero there.
  const std::vector<std::string> docs = {
      R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}})",
      R"([0, -0, 1e21, 1E-7, 0.1, -2.5e+300, 4.9e-324, 12345678901234567890, 9007199254740993])",
      R"({"s": "\u00e9\u4e2d\ud83d\ude00\n\t\"\\\/", "k\u0000": "nul"})",
      R"({"x": 1, "x": {"y": 2}, "z": [], "w": {}})",
      R"([[[[["deep"]]]], {"": ""}])",
      R"({"big": 123456789012345678901234, "neg": -9223372036854775809})",
  };
  // The script walks a document as Leaves does and prints its sorted lines joined by spaces, one
  // output line per document. Booleans are tested before the final else because float(True) would
  // turn them into 1.0. float(v) makes Python's integers doubles, as the converter does with its
  // numbers.
  const std::string script =
      "import json, struct, sys\n"
      "def leaves(v, path, out):\n"
      "  if isinstance(v, dict):\n"
      "    for k, e in v.items(): leaves(e, path + '/' + k.encode().hex(), out)\n"
      "    if not v: out.append(path + '={}')\n"
      "  elif isinstance(v, list):\n"
      "    for i, e in enumerate(v): leaves(e, path + '/' + str(i), out)\n"
      "    if not v: out.append(path + '=[]')\n"
      "  elif isinstance(v, str): out.append(path + '=s:' + v.encode().hex())\n"
      "  elif isinstance(v, bool): out.append(path + '=b:' + ('1' if v else '0'))\n"
      "  elif v is None: out.append(path + '=n')\n"
      "  else: out.append(path + '=d:' + struct.pack('>d', float(v)).hex())\n"
      "for line in open(sys.argv[1]):\n"
      "  out = []\n"
      "  leaves(json.loads(line), '', out)\n"
      "  print(' '.join(sorted(out)))\n";
  // mkdtemp replaces the X's in place, so the name must be a writable array and not a pointer to a
  // literal. The unique directory keeps parallel runs apart.
  char dir[] = "/tmp/tslfuncs_json_oracle_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string py = std::string(dir) + "/oracle.py", in = std::string(dir) + "/docs.jsonl";
  {
    // Both streams are closed by the end of this block, which flushes the files before the script
    // opens them.
    std::ofstream(py) << script;
    std::ofstream docs_file(in);
    for (const std::string& d : docs) docs_file << d << "\n";
  }
  FILE* out = popen(("python3 " + py + " " + in).c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // A short read is not the end; the loop goes on until fread returns 0.
  for (size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  // pclose waits for the script to exit, so the files are removed only after it has finished with
  // them.
  int rc = pclose(out);
  std::remove(py.c_str());
  std::remove(in.c_str());
  // rmdir removes only an empty directory, so both files go first. The cleanup comes before the
  // check of rc, so a failing script leaves nothing behind.
  rmdir(dir);
  ASSERT_EQ(rc, 0) << text;
  std::istringstream lines(text);
  for (const std::string& d : docs) {
    std::string want;
    // The nth output line belongs to the nth document; a missing line stops the test, since the
    // pairs after it could no longer be matched.
    ASSERT_TRUE(std::getline(lines, want)) << d;
    Result<Val> r = parsefuncs::ParseJSON(Text{Val::View(d)});
    ASSERT_TRUE(r.ok()) << d << ": " << r.error().Message();
    // The result is either an attribute map or a slice, while Leaves walks a single value, so it
    // is copied into a fresh root of the matching kind.
    auto root = tcommon::NewValueEmpty();
    if (r->Kind() == ValKind::PMap) {
      r->AsPMap().CopyTo(root->SetEmptyMap());
    } else {
      r->AsPSlice().CopyTo(root->SetEmptySlice());
    }
    std::vector<std::string> got;
    Leaves(*root, "", got);
    // The lines are plain ASCII, so byte order here and Python's sorted give the same order, and
    // the order of keys in a map plays no part.
    std::sort(got.begin(), got.end());
    std::string joined;
    for (const std::string& g : got) joined += (joined.empty() ? "" : " ") + g;
    EXPECT_EQ(joined, want) << d;
  }
}

// The pairs are split first and the keys after, at the first delimiter only: "a=b=c" gives a the
// text "b=c". Repeated pair delimiters leave empty pairs that are dropped, and spaces around keys
// and values are trimmed. All pairs without a delimiter are reported together, joined by "; ". The
// check for equal delimiters also covers defaults: passing " " alone collides with the default
// pair delimiter.
TEST(ParseKeyValue, PairsIntoAMapOfTexts) {
  RunParsingTable({
      {R"(ParseKeyValue("name=joe age=3"))", R"(tcommon.Map {"age":"3","name":"joe"})"},
      {R"(ParseKeyValue("k1=\"v 1\" k2=v2"))", R"(tcommon.Map {"k1":"v 1","k2":"v2"})"},
      {R"(ParseKeyValue("k1='v 1'"))", R"(tcommon.Map {"k1":"v 1"})"},
      {R"(ParseKeyValue("a=1 a=2"))", R"(tcommon.Map {"a":"2"})"},
      // An escaped quote opens nothing and keeps its backslash.
      {R"(ParseKeyValue("a=\\\"x b=1"))", R"(tcommon.Map {"a":"\\\"x","b":"1"})"},
      {R"(ParseKeyValue("a=b=c"))", R"(tcommon.Map {"a":"b=c"})"},
      {R"(ParseKeyValue(" a = 1 |  b=2 ||", "=", "|"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseKeyValue("a=1    b=2"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseKeyValue("a:1|b:2", ":", "|"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseKeyValue("a=1||b=2", "=", "||"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseKeyValue("a=1 b"))", R"(error: failed to split pairs into key-values: cannot split "b" into 2 )"
                                    "items, got 1 item(s)"},
      {R"(ParseKeyValue("a=1 b c"))", R"(error: failed to split pairs into key-values: cannot split "b" into 2 )"
                                      R"(items, got 1 item(s); cannot split "c" into 2 items, got 1 item(s))"},
      {R"(ParseKeyValue("a=\"1 b=2"))", R"(error: splitting source "a=\"1 b=2" into pairs failed: never reached )"
                                        "the end of a quoted value"},
      {R"(ParseKeyValue(""))", "error: cannot parse from empty target"},
      {R"(ParseKeyValue("a=1", ""))",
       "build: 1:1: couldn't create function: delimiter cannot be set to an empty string"},
      {R"(ParseKeyValue("a=1", "=", ""))",
       "build: 1:1: couldn't create function: pair delimiter cannot be set to an empty string"},
      {R"(ParseKeyValue("a=1", "|", "|"))",
       R"(build: 1:1: couldn't create function: pair delimiter "|" cannot be equal to delimiter "|")"},
      {R"(ParseKeyValue("a=1", " "))",
       R"(build: 1:1: couldn't create function: pair delimiter " " cannot be equal to delimiter " ")"},
  });
}

// A key or value is wrapped in quotes when it contains a delimiter, and quotes inside it are
// escaped either way: say "hi" has a space and becomes "say \"hi\"", while "hi" alone becomes
// \"hi\" with no outer quotes. A nested map is written as JSON, whose colons and commas then force
// quoting under the delimiters ":" and ",". Unsorted output keeps the order of the literal, b
// before a.
TEST(ToKeyValueString, MapsIntoPairsWithQuotingWhereNeeded) {
  RunParsingTable({
      {R"(ToKeyValueString({"a": 1, "b": "x y"}, "=", " ", true))", R"(string a=1 b="x y")"},
      {R"(ToKeyValueString({"b": 1, "a": 2}, "=", " ", true))", "string a=2 b=1"},
      {R"(ToKeyValueString({"b": 1, "a": 2}))", "string b=1 a=2"},
      {R"(ToKeyValueString({"q": "say \"hi\""}, "=", " ", true))", R"(string q="say \"hi\"")"},
      {R"(ToKeyValueString({"q": "\"hi\""}, "=", " ", true))", R"(string q=\"hi\")"},
      {R"(ToKeyValueString({"k=1": "v"}, "=", " ", true))", R"(string "k=1"=v)"},
      {R"(ToKeyValueString({"m": {"x": [1, 2]}, "f": 1.5, "t": true}, ":", ",", true))",
       R"(string f:1.5,m:"{\"x\":[1,2]}",t:true)"},
      {R"(ToKeyValueString({}))", "string "},
      {R"(ToKeyValueString({"a": 1}, "", " "))",
       "build: 1:1: couldn't create function: delimiter cannot be set to an empty string"},
      {R"(ToKeyValueString({"a": 1}, "=", "="))",
       R"(build: 1:1: couldn't create function: pair delimiter "=" cannot be equal to delimiter "=")"},
      {R"(ToKeyValueString("a=1"))", R"(build: 1:18: error while parsing arguments for call to "ToKeyValueString": )"
                                     "invalid argument at position 0: expected tcommon.Map but got string"},
  });
}

// With ignoreQuotes a quote is an ordinary character, so 1,"2,5",3 splits into four fields and no
// longer fits three names. An empty row is an error in the other modes but one empty field here.
// In strict mode 1,"2 fails at its second field and keeps the first, so the count is what gets
// reported; "1 fails before any field and shows the reader's own error. Of repeated header names
// the last wins, and an empty name is a valid key.
TEST(ParseCSV, RowsByTheirHeaderInEachMode) {
  RunParsingTable({
      {R"(ParseCSV("1,2,3", "a,b,c"))", R"(tcommon.Map {"a":"1","b":"2","c":"3"})"},
      {R"(ParseCSV("1,\"2,5\",3", "a,b,c"))", R"(tcommon.Map {"a":"1","b":"2,5","c":"3"})"},
      {R"(ParseCSV("1,\"2,5\",3", "a,b,c", ",", ",", "lazyQuotes"))", R"(tcommon.Map {"a":"1","b":"2,5","c":"3"})"},
      {R"(ParseCSV("1,\"2,5\",3", "a,b,c", ",", ",", "ignoreQuotes"))",
       "error: map csv headers: wrong number of fields: expected 3, found 4"},
      {R"(ParseCSV("1,\"2,5,3", "a,b,c,d", ",", ",", "ignoreQuotes"))",
       R"(tcommon.Map {"a":"1","b":"\"2","c":"5","d":"3"})"},
      {R"(ParseCSV("1,2\n3,4", "a,b,c"))", R"(tcommon.Map {"a":"1","b":"2\n3","c":"4"})"},
      {R"(ParseCSV("1;2", "a|b", ";", "|"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseCSV("1§2", "a§b", "§"))", R"(tcommon.Map {"a":"1","b":"2"})"},
      {R"(ParseCSV("1,2,3", "a,,a"))", R"(tcommon.Map {"":"2","a":"3"})"},
      {R"(ParseCSV("", "a"))", "error: no csv lines found"},
      {R"(ParseCSV("", "a", ",", ",", "lazyQuotes"))", "error: no csv lines found"},
      {R"(ParseCSV("", "a", ",", ",", "ignoreQuotes"))", R"(tcommon.Map {"a":""})"},
      // A row that fails after some fields gives those fields.
      {R"(ParseCSV("1,\"2", "a,b"))", "error: map csv headers: wrong number of fields: expected 2, found 1"},
      {R"(ParseCSV("\"1", "a"))",
       "error: read csv line: line 1, column 3: extraneous or missing quote in quoted field"},
      {R"(ParseCSV("a\"b", "a"))", "error: read csv line: line 1, column 2: bare quote in unquoted field"},
      {R"(ParseCSV("a\"b", "a", ",", ",", "lazyQuotes"))", R"(tcommon.Map {"a":"a\"b"})"},
      {R"(ParseCSV("1,2", ""))", "error: headers must not be an empty string"},
      {R"(ParseCSV("1,2", "a,b,c"))", "error: map csv headers: wrong number of fields: expected 3, found 2"},
      {R"(ParseCSV("1,2", "a,b", ",,"))",
       "build: 1:1: couldn't create function: invalid arguments: delimiter must be a single character"},
      {R"(ParseCSV("1,2", "a,b", ""))",
       "build: 1:1: couldn't create function: invalid arguments: delimiter must be a single character"},
      {R"(ParseCSV("1,2", "a,b", ",", "ab"))",
       "build: 1:1: couldn't create function: invalid arguments: header_delimiter must be a single character"},
      {R"(ParseCSV("1,2", "a,b", ",", ",", "loose"))", "build: 1:1: couldn't create function: unknown mode: loose"},
  });
}

// Delimiters count characters as text decoders read them: a byte that
// starts no UTF-8 sequence is one (the replacement character), a broken
// sequence of two bytes is two.
TEST(ParseCSV, DelimitersOfBrokenUTF8) {
  Result<parsefuncs::CSVOptions> o = parsefuncs::NewCSVOptions("\xff", std::nullopt, std::nullopt);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(convtest::Render(parsefuncs::ParseCSV(*o, "1\uFFFD2", "a\uFFFDb")), R"(tcommon.Map {"a":"1","b":"2"})");
  // c3 announces a two-byte sequence but "(" cannot continue it, so the text counts as a
  // replacement character and a parenthesis, one too many for a delimiter.
  Result<parsefuncs::CSVOptions> two = parsefuncs::NewCSVOptions("\xc3(", std::nullopt, std::nullopt);
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "invalid arguments: delimiter must be a single character");
}

// The getters' errors are wrapped with the argument's name.
TEST(ParseCSV, GetterErrorsNameTheArgument) {
  Parser<K> p = ParsingParser();
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  // The kind of an attribute is known only when the expression runs, so an integer here reaches
  // the getter's error at call time. An integer literal would already be refused when the
  // expression is built.
  tctx.record.Attributes().PutInt("n", 1);
  tctx.record.Attributes().PutStr("s", "a");
  EXPECT_EQ(Eval(p, R"(ParseCSV(attributes["n"], "a"))", &tctx),
            "error: error getting value for target in ParseCSV: expected string but got int64");
  EXPECT_EQ(Eval(p, R"(ParseCSV("1", attributes["n"]))", &tctx),
            "error: error getting value for header in ParseCSV: expected string but got int64");
  // The header may come from the record too; it is read on each call, not fixed when the
  // expression is built.
  EXPECT_EQ(Eval(p, R"(ParseCSV("1", attributes["s"]))", &tctx), R"(tcommon.Map {"a":"1"})");
}

// Base 0 takes the base from the prefix, so "017" is octal and gives 15, and it is the base in
// which underscores are allowed: "1_000" is 1000 in base 0 but a syntax error in base 10. Even
// there an underscore must stand between digits or after the prefix, which rules out "_10", "10_"
// and "1__0". Both ends of the int64 range parse, and one above the maximum is out of range. A
// negative base has its own message, unlike bases 1 and 37.
TEST(ParseInt, TextsInABase) {
  RunParsingTable({
      {R"(ParseInt("0x1F", 0))", "int64 31"},
      {R"(ParseInt("1F", 16))", "int64 31"},
      {R"(ParseInt("1f", 16))", "int64 31"},
      {R"(ParseInt("1_000", 0))", "int64 1000"},
      {R"(ParseInt("1_000", 10))", R"(error: strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {R"(ParseInt("-10", 2))", "int64 -2"},
      {R"(ParseInt("+0b101", 0))", "int64 5"},
      {R"(ParseInt("0o17", 0))", "int64 15"},
      {R"(ParseInt("017", 0))", "int64 15"},
      {R"(ParseInt("0", 0))", "int64 0"},
      {R"(ParseInt("0x_1f", 0))", "int64 31"},
      {R"(ParseInt("z", 36))", "int64 35"},
      {R"(ParseInt("9223372036854775807", 10))", "int64 9223372036854775807"},
      {R"(ParseInt("-9223372036854775808", 10))", "int64 -9223372036854775808"},
      {R"(ParseInt("9223372036854775808", 10))",
       R"(error: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {R"(ParseInt("-99999999999999999999", 10))",
       R"(error: strconv.ParseInt: parsing "-99999999999999999999": value out of range)"},
      {R"(ParseInt("0x", 0))", R"(error: strconv.ParseInt: parsing "0x": invalid syntax)"},
      {R"(ParseInt("1__0", 0))", R"(error: strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {R"(ParseInt("_10", 0))", R"(error: strconv.ParseInt: parsing "_10": invalid syntax)"},
      {R"(ParseInt("10_", 0))", R"(error: strconv.ParseInt: parsing "10_": invalid syntax)"},
      {R"(ParseInt("12", 2))", R"(error: strconv.ParseInt: parsing "12": invalid syntax)"},
      {R"(ParseInt("-", 10))", R"(error: strconv.ParseInt: parsing "-": invalid syntax)"},
      {R"(ParseInt(" 1", 10))", R"(error: strconv.ParseInt: parsing " 1": invalid syntax)"},
      {R"(ParseInt("1", 1))", R"(error: strconv.ParseInt: parsing "1": invalid base 1)"},
      {R"(ParseInt("1", 37))", R"(error: strconv.ParseInt: parsing "1": invalid base 37)"},
      {R"(ParseInt("1", -1))", "error: invalid base value: -1 for ParseInt function, base cannot be negative"},
      {R"(ParseInt("", 10))", "error: invalid target value for ParseInt function, target cannot be empty"},
  });
}

// Parts that a URL lacks are left out of the map instead of being stored empty. The extension is
// whatever follows the last dot of the path, slashes included, so "/a.b/c" gives "b/c", and a path
// ending in a dot has none. The path is unescaped while url.original keeps the input. A text
// starting with "?" is read as a query alone and gives lists of values under "query", one list per
// name.
TEST(URL, SemanticConventionAttributes) {
  RunParsingTable({
      {R"(URL("https://ann:pw@example.com:8080/a/b.txt?q=1#frag"))",
       R"(tcommon.Map {"url.domain":"example.com","url.extension":"txt","url.fragment":"frag",)"
       R"("url.original":"https://ann:pw@example.com:8080/a/b.txt?q=1#frag","url.password":"pw","url.path":)"
       R"("/a/b.txt","url.port":8080,"url.query":"q=1","url.scheme":"https","url.user_info":"ann:pw",)"
       R"("url.username":"ann"})"},
      {R"(URL("https://example.com:8080/")["url.port"])", "int64 8080"},
      {R"(URL("http://h/a.b/c")["url.extension"])", "string b/c"},
      {R"(URL("http://h/a."))",
       R"(tcommon.Map {"url.domain":"h","url.original":"http://h/a.","url.path":"/a.","url.scheme":"http"})"},
      {R"(URL("http://[::1]:9/x")["url.domain"])", "string ::1"},
      {R"(URL("http://h/p%20q")["url.path"])", "string /p q"},
      {R"(URL("?a=1&a=2&b=x+y"))", R"(tcommon.Map {"query":{"a":["1","2"],"b":["x y"]}})"},
      {R"(URL("?"))", "tcommon.Map {}"},
      {R"(URL("?a=%zz"))", R"(error: invalid URL escape "%zz")"},
      {R"(URL("?a=1;b=2"))", "error: invalid semicolon separator in query"},
      {R"(URL("http://h:x/"))", R"(error: invalid port ":x" after host)"},
      {R"(URL(""))", "error: url cannot be empty"},
  });
}

// The plain map a statement stores becomes attributes of the record, lists
// of query values included.
TEST(URL, StoredIntoTheRecord) {
  Parser<K> p = ParsingParser();
  auto stmt = p.ParseStatement(R"(set(attributes["url"], URL("https://h:8443/x.tar.gz?k=1&k=2")))");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  // The query form is stored as well because it nests a list inside a map inside a map, which the
  // conversion to attributes has to follow all the way down.
  auto query = p.ParseStatement(R"(set(attributes["q"], URL("?k=1&k=2")))");
  ASSERT_TRUE(query.ok()) << query.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  ASSERT_FALSE((*stmt)->Execute(Context::Background(), &tctx).error);
  ASSERT_FALSE((*query)->Execute(Context::Background(), &tctx).error);
  tcommon::Map url = tctx.record.Attributes().Get("url").first.Map();
  // The port must still be an integer after being stored, not a text.
  EXPECT_EQ(url.Get("url.port").first.Type(), tcommon::ValueType::Int);
  EXPECT_EQ(url.Get("url.port").first.Int(), 8443);
  // "x.tar.gz" gives "gz": the last dot counts, not the first.
  EXPECT_EQ(url.Get("url.extension").first.Str(), "gz");
  EXPECT_EQ(url.Get("url.query").first.Str(), "k=1&k=2");
  tcommon::Slice k = tctx.record.Attributes().Get("q").first.Map().Get("query").first.Map().Get("k").first.Slice();
  // The length is checked first, and a failure stops the test, because the lines below index into
  // the list.
  ASSERT_EQ(k.Len(), 2);
  EXPECT_EQ(k.At(0).Str(), "1");
  EXPECT_EQ(k.At(1).Str(), "2");
}

// The version keeps at most three parts, so 120.0.6099.109 becomes 120.0.6099. When no rule
// matches, the names are "Other"; os.version is then absent, whereas user_agent.version is present
// but empty.
TEST(UserAgent, BrowserAndOperatingSystem) {
  RunParsingTable({
      {R"(UserAgent("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) )"
       R"(Chrome/120.0.6099.109 Safari/537.36"))",
       R"(tcommon.Map {"os.name":"Windows","os.version":"10","user_agent.name":"Chrome",)"
       R"("user_agent.original":"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like )"
       R"(Gecko) Chrome/120.0.6099.109 Safari/537.36","user_agent.version":"120.0.6099"})"},
      {R"(UserAgent("curl/7.81.0"))",
       R"(tcommon.Map {"os.name":"Other","user_agent.name":"curl","user_agent.original":)"
       R"("curl/7.81.0","user_agent.version":"7.81.0"})"},
      {R"(UserAgent(""))", R"(tcommon.Map {"os.name":"Other","user_agent.name":"Other","user_agent.original":"",)"
                           R"("user_agent.version":""})"},
  });
}

// One call site's cache is shared by the threads that run the statement:
// their results are those of a single thread.
TEST(UserAgent, OneStatementOnEightThreadsGivesTheSingleThreadResults) {
  Parser<K> p = ParsingParser();
  // Building the expression once creates one UserAgentParser, so the eight threads share its
  // cache; building it per thread would test nothing shared.
  auto e = p.ParseValueExpression(R"(UserAgent(attributes["ua"]))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  const std::vector<std::string> agents = {
      "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
      "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
      "Version/17.2 Mobile/15E148 Safari/604.1",
      "curl/8.5.0",
      "",
      std::string(5000, 'x') + " Firefox/3.1",  // longer than what the cache keeps
  };
  // The text longer than what the cache keeps is parsed all the same.
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  // Index 4 is the long text at the end of the list, so the list must keep its order.
  tctx.record.Attributes().PutStr("ua", agents[4]);
  std::string long_one = convtest::Render((*e)->Eval(Context::Background(), &tctx));
  // The browser's name comes after 5000 other characters, past the 4 KiB limit, so finding it
  // shows that a long text is searched whole and not cut to what the cache accepts.
  EXPECT_NE(long_one.find(R"("user_agent.name":"Firefox")"), std::string::npos) << long_one.substr(0, 100);
  convtest::ExpectSameOnEightThreads(**e, "ua", agents, 40);
}

// The cache of one call site holds a bounded number of short texts, so
// distinct or huge user agents from telemetry cannot grow it.
TEST(UserAgent, TheCacheIsBounded) {
  std::shared_ptr<const parsefuncs::UserAgentParser> p = parsefuncs::NewUserAgentParser();
  // 300 distinct texts are more than the 256 the cache may hold, so the oldest bound is really
  // reached and the count must stop there.
  for (int i = 0; i < 300; ++i) p->Parse("agent/" + std::to_string(i));
  EXPECT_EQ(p->Cached(), 256u);
  // A second, empty parser, so that the zero expected below can only mean that the huge text was
  // not stored.
  std::shared_ptr<const parsefuncs::UserAgentParser> q = parsefuncs::NewUserAgentParser();
  const std::string huge = std::string(1 << 20, 'a') + " curl/8.0";
  Val v = q->Parse(huge);
  // Stops the test on a null map before the next line dereferences it.
  ASSERT_NE(v.AsMap(), nullptr);
  EXPECT_EQ(v.AsMap()->at("user_agent.name").AsStr(), "curl");
  EXPECT_EQ(q->Cached(), 0u);
}

// A factory must reject an argument record built for another function before it reads any
// position, since its own positions and types would not fit. ParseJSON is built by
// OneGetterFactory, the other two by their own lambdas with CheckArguments, so both ways of
// building are covered.
TEST(ParsingConverters, ArgumentRecordsOfAnotherKindAreRefused) {
  Arguments other(parsefuncs::ParseIntParams());
  for (const FactoryPtr<K>& f : {NewParseJSONFactory<K>(), NewParseCSVFactory<K>(), NewUserAgentFactory<K>()}) {
    Result<ExprFunc<K>> r = f->CreateFunction(FunctionContext{}, &other);
    ASSERT_FALSE(r.ok()) << f->Name();
    // For ParseJSON the expected text is "ParseJSONFactory args must be of type
    // *ParseJSONArguments".
    EXPECT_EQ(r.error().Message(), f->Name() + "Factory args must be of type *" + f->Name() + "Arguments");
  }
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
