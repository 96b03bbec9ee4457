/*
 * Compares parser results with expected text. For the format tables, RunFormatCases calls a parser
 * directly and renders its map, or its error, to one string, so that key order and value types are
 * part of the comparison. EvalOnMessage instead runs a whole statement with the message as an
 * attribute, which brings in the getter, indexing into the result and errors raised while the
 * statement is built. Loggers with an observing core let the last ELF test count the warnings.
 */
#include "processor/transformprocessor/internal/logparsingfuncs/logformats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "processor/transformprocessor/internal/logparsingfuncs/factories.h"
#include "processor/transformprocessor/internal/logs/own_functions.h"
#include "tsl/tslfuncs/eval_testing.h"

namespace quarnel::transformprocessor::logparsingfuncs {
namespace {

using tsl::tslfuncs::testing::K;

// One row type serves success and failure alike. A rendered map starts with "{" and an error with
// "run: ", so one can't pass for the other.
struct FormatCase {
  std::string message;
  std::string want;  // the map in key order, or "run: " and the error
};

// JSON in the map's own key order; the attributes of LEEF, which come in
// no fixed order, sorted.
std::string Render(const tcommon::Value& v);
// Puts quotes around the text and escapes quotes, backslashes, newlines, carriage returns and
// tabs, so expected strings can be written as raw literals. Other bytes go through unchanged.
std::string RenderText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out + "\"";
}
// Sorting works on the finished "key":value strings. The LEEF attributes are sorted whatever the
// caller asked for; other nested maps keep their own order, which lets the CEF rows check message
// order.
std::string RenderMap(const tcommon::Map& m, bool sorted) {
  std::vector<std::string> items;
  m.Range([&](std::string_view k, const tcommon::Value& v) {
    items.push_back(RenderText(k) + ":" + (k == "leef.attributes" ? RenderMap(v.Map(), true) : Render(v)));
    return true;
  });
  if (sorted) std::sort(items.begin(), items.end());
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "}";
}
// Defined after RenderMap and declared before it, because the two call each other. Integers come
// out without quotes, so a status stored as the string "200" would not match 200. Types not listed
// give "?", which makes an unexpected one show up as a mismatch.
std::string Render(const tcommon::Value& v) {
  switch (v.Type()) {
    case tcommon::ValueType::Str: return RenderText(v.Str());
    case tcommon::ValueType::Int: return std::to_string(v.Int());
    case tcommon::ValueType::Map: return RenderMap(v.Map(), false);
    case tcommon::ValueType::Slice: {
      std::string out = "[";
      for (int i = 0; i < v.Slice().Len(); ++i) out += (i ? "," : "") + Render(v.Slice().At(i));
      return out + "]";
    }
    default: return "?";
  }
}

void RunFormatCases(const std::function<Result<ParsedMap>(std::string_view)>& parse,
                    const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    Result<ParsedMap> m = parse(c.message);
    const std::string got = m.ok() ? RenderMap(**m, false) : "run: " + m.error().Message();
    // The message is printed on a mismatch, as the rows have no names.
    EXPECT_EQ(got, c.want) << c.message;
  }
}

// Through a statement: the target getter, the record check and the
// creation errors.
std::string EvalOnMessage(std::string_view call, const std::string& message, Logger logger = Logger()) {
  // A new parser that knows the four functions is made for each call, and the logger goes in with
  // it, which is how a test can observe the warnings of ParseELF.
  tsl::Parser<K> p = tsl::tslfuncs::testing::MakeParser(
      {NewParseCEFFactory<K>(), NewParseLEEFFactory<K>(), NewParseCLFFactory<K>(), NewParseELFFactory<K>()},
      std::move(logger));
  // The statements read the message through this attribute, so it needs no quoting inside the
  // statement text.
  return tsl::tslfuncs::testing::EvalWith(p, call, [&](tcommon::Map m) { m.PutStr("msg", message); });
}

TEST(LogFormats, ParseCEF) {
  // The rendered header that most rows share; a row adds the braces and its own extensions.
  const std::string hdr = R"("cef.version":"0","cef.device_vendor":"Security","cef.device_product":"threatmanager",)"
                          R"("cef.device_version":"1.0","cef.device_event_class_id":"100","cef.name":"worm stopped",)"
                          R"("cef.severity":"10")";
  // Ends with the seventh pipe, so text appended to it is extension text.
  const std::string base = "CEF:0|Security|threatmanager|1.0|100|worm stopped|10|";
  // Stops just before the number, and each row adds the count of fields it expects.
  const std::string err =
      "run: invalid CEF header: expected at least 7 pipe-delimited fields (CEF:Version, Device "
      "Vendor, Device Product, Device Version, Device Event Class ID, Name, Severity), got ";
  // In the row with "junk", only a, b and the second a are keys. The first a takes "1 x.y=2
  // b-c=3", since neither the dotted nor the hyphenated name starts a key, and the last one then
  // replaces it with "6". In "=1 a=" the leading "=" has no key before it, and a gets an empty
  // value. The act row runs through the four escapes, then shows \q and a backslash at the end
  // staying as they are.
  RunFormatCases(
      ParseCEF,
      {
          {"<134>Jan 18 11:07:53 host " + base + "src=10.0.0.1 dst=2.1.2.2",
           "{" + hdr + R"(,"cef.extensions":{"src":"10.0.0.1","dst":"2.1.2.2"}})"},
          // Seven fields and no pipe after the severity; a trailing pipe.
          {"CEF:0|Security|threatmanager|1.0|100|worm stopped|10", "{" + hdr + R"(,"cef.extensions":{}})"},
          {base, "{" + hdr + R"(,"cef.extensions":{}})"},
          // Escaped pipe and backslash in the header; any other backslash stays.
          {R"(CEF:1|Ven\\dor|threat\|manager|1\.0|1|n|low|)",
           R"({"cef.version":"1","cef.device_vendor":"Ven\\dor","cef.device_product":"threat|manager",)"
           R"("cef.device_version":"1\\.0","cef.device_event_class_id":"1","cef.name":"n",)"
           R"("cef.severity":"low","cef.extensions":{}})"},
          // Values with inner spaces; escapes; two spaces before the next key go.
          {base + R"(msg=worm was  stopped  act=a\=b\\c\nd\re\q end=x\)",
           "{" + hdr + R"(,"cef.extensions":{"msg":"worm was  stopped","act":"a=b\\c\nd\re\\q","end":"x\\"}})"},
          // Keys with a dot or a hyphen are not keys; text before the first key goes;
          // a repeated key keeps its place and takes the later value; pipes in the extension.
          {base + "junk a=1 x.y=2 b-c=3 b= 4|5 a=6  ", "{" + hdr + R"(,"cef.extensions":{"a":"6","b":" 4|5"}})"},
          {base + "=1 a=", "{" + hdr + R"(,"cef.extensions":{"a":""}})"},
          {"CEF:0|a|b|c|d|e", err + "6"},
          {"CEF:0", err + "1"},
          {"CEF:|a|b|c|d|e|f", "run: invalid CEF message: missing version"},
          {"no marker here", "run: invalid CEF message: 'CEF:' not found"},
          {"", "run: cannot parse empty CEF message"},
      });
  // The attribute is an integer, so the string getter fails first and its error comes back
  // unchanged; the empty message is never parsed.
  EXPECT_EQ(EvalOnMessage(R"(ParseCEF(attributes["i"]))", ""), "run: expected string but got int64");
  // Indexing twice reaches into the nested extension map. The value is the string "1", not a
  // number.
  EXPECT_EQ(EvalOnMessage(R"(ParseCEF(attributes["msg"])["cef.extensions"]["a"])", base + "a=1"), R"("1")");
}

TEST(LogFormats, ParseLEEF) {
  // Both headers end with a comma, so a row only has to add the attribute map and the closing
  // brace.
  const std::string hdr1 = R"("leef.version":"1.0","leef.vendor":"Microsoft","leef.product.name":"MSExchange",)"
                           R"("leef.product.version":"4.0 SP1","leef.event.id":"15345",)";
  const std::string hdr2 = R"("leef.version":"2.0","leef.vendor":"V","leef.product.name":"P",)"
                           R"("leef.product.version":"1","leef.event.id":"E",)";
  // The first row has five tab-separated segments, of which two are kept: "novalue" has no "=",
  // "=x" has no key, and one is empty. For "k=1|2" and "k=3" two pairs are counted but one entry
  // remains, with "3". With "^" as delimiter, "a=1^b=2^^c=" skips the empty segment and keeps c
  // with an empty value. "0x5e5e" decodes without a bad digit and is refused only for giving two
  // bytes.
  RunFormatCases(
      ParseLEEF,
      {
          {"Jan 18 host LEEF:1.0|Microsoft|MSExchange|4.0 SP1|15345|src=10.0.0.1\tnovalue\t=x\t\tdst=a=b",
           "{" + hdr1 + R"("leef.attributes":{"dst":"a=b","src":"10.0.0.1"}})"},
          {"LEEF:1.0|Microsoft|MSExchange|4.0 SP1|15345", "{" + hdr1 + R"("leef.attributes":{}})"},
          // A repeated key keeps the last value; pipes stay in the attribute text.
          {"LEEF:1.0|Microsoft|MSExchange|4.0 SP1|15345|k=1|2\tk=3", "{" + hdr1 + R"("leef.attributes":{"k":"3"}})"},
          {"LEEF:2.0|V|P|1|E|^|a=1^b=2^^c=", "{" + hdr2 + R"("leef.attributes":{"a":"1","b":"2","c":""}})"},
          {"LEEF:2.0|V|P|1|E|0x5e|a=1^b=2", "{" + hdr2 + R"("leef.attributes":{"a":"1","b":"2"}})"},
          {"LEEF:2.0|V|P|1|E|0X5E|a=1^b=2", "{" + hdr2 + R"("leef.attributes":{"a":"1","b":"2"}})"},
          {"LEEF:2.0|V|P|1|E||a=1\tb=2", "{" + hdr2 + R"("leef.attributes":{"a":"1","b":"2"}})"},
          {"LEEF:2.0|V|P|1|E", "{" + hdr2 + R"("leef.attributes":{}})"},
          // No delimiter field: the attributes start at the fifth part, pipes and all.
          {"LEEF:2.0|V|P|1|E|a=1|x\tb=2", "{" + hdr2 + R"("leef.attributes":{"a":"1|x","b":"2"}})"},
          {"LEEF:2.0|V|P|1|E|0x|a=1", "run: invalid LEEF 2.0 delimiter: empty hex value"},
          {"LEEF:2.0|V|P|1|E|0x5e5e|a=1",
           "run: invalid LEEF 2.0 delimiter: hex delimiter must decode to a single byte, got 2 bytes"},
          {"LEEF:2.0|V|P|1|E|0xzz|a=1",
           R"(run: invalid LEEF 2.0 delimiter: invalid hex delimiter "0xzz": invalid hexadecimal digit "z")"},
          {"LEEF:2.0|V|P|1|E|0x5|a=1",
           R"(run: invalid LEEF 2.0 delimiter: invalid hex delimiter "0x5": odd length hexadecimal text)"},
          {"LEEF:2.0|V|P|1|E|ab|a=1",
           R"(run: invalid LEEF 2.0 delimiter: delimiter must be a single character or 0x-prefixed hex value, )"
           R"(got "ab")"},
          {"LEEF:3.0|V|P|1|E|a=1", "run: unsupported LEEF version: 3.0 (supported: 1.0, 2.0)"},
          {"LEEF:1.0|V|P|1",
           "run: invalid LEEF 1.0 header: expected at least 4 fields (vendor, product, version, eventID), got 3"},
          {"LEEF:2.0|V",
           "run: invalid LEEF 2.0 header: expected at least 4 fields (vendor, product, version, eventID), got 1"},
          {"LEEF:1.0", "run: invalid LEEF message: missing pipe delimiter in header"},
          {"CEF:0|x", "run: invalid LEEF message: 'LEEF:' not found"},
          {"", "run: cannot parse empty LEEF message"},
      });
}

TEST(LogFormats, ParseCLF) {
  // A valid common line. The combined one below is built from it, so each can also serve as the
  // wrong input for the other format.
  const std::string line = R"(127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] "GET /a.gif HTTP/1.0" 200 2326)";
  // The part of the result before the request; get holds the request and its three pieces, and the
  // numbers are added by each row.
  const std::string head = R"({"clf.remote_host":"127.0.0.1","clf.rfc931":"-","clf.auth_user":"frank",)"
                           R"("clf.timestamp":"10/Oct/2000:13:55:36 -0700",)";
  const std::string get = R"("clf.request":"GET /a.gif HTTP/1.0","clf.method":"GET","clf.request_uri":"/a.gif",)"
                          R"("clf.protocol":"HTTP/1.0",)";
  // The raw literal passes \x41 to the parser as four characters, so the parser does the decoding
  // and not the compiler.
  const std::string combined = line + R"( "http://x/\"q\"" "Mozilla/4.08 \x41\xZZ\q")";
  // The row with \x20 shows that unescaping comes before splitting: the decoded space and the
  // plain one after it stand side by side, the first ends the URI, and the second opens the
  // protocol " a b". A size of "-" leaves clf.bytes out, while 0 is stored. In the row with H\"
  // the escaped quote does not close the request, so the matcher runs to the end of the line and
  // fails. The run of nines is all digits but passes the int64 limit, so it gets the range error
  // instead of the syntax one.
  RunFormatCases(
      [](std::string_view m) { return ParseCLF(m, ClfFormat::kCommon); },
      {
          {"  " + line + "\n", head + get + R"("clf.status":200,"clf.bytes":2326})"},
          {R"(h - - [t] "GET /a.gif HTTP/1.0" 304 -)",
           R"({"clf.remote_host":"h","clf.rfc931":"-","clf.auth_user":"-","clf.timestamp":"t",)" + get +
               R"("clf.status":304})"},
          {R"(h i u [t] "-" 400 0)",
           R"({"clf.remote_host":"h","clf.rfc931":"i","clf.auth_user":"u","clf.timestamp":"t",)"
           R"("clf.request":"-","clf.status":400,"clf.bytes":0})"},
          // Escapes in the request; four parts keep the rest in the protocol.
          {R"(h i u [t] "GET /\"q\"\t\x20 a b" 200 1)",
           R"({"clf.remote_host":"h","clf.rfc931":"i","clf.auth_user":"u","clf.timestamp":"t",)"
           R"("clf.request":"GET /\"q\"\t  a b","clf.method":"GET","clf.request_uri":"/\"q\"\t",)"
           R"("clf.protocol":" a b","clf.status":200,"clf.bytes":1})"},
          {R"(h i u [t] "GET / H" - 1)", R"(run: invalid status code "-": invalid syntax)"},
          {R"(h i u [t] "GET / H" 200 x1)", R"(run: invalid bytes value "x1": invalid syntax)"},
          {R"(h i u [t] "GET / H" 200 99999999999999999999)",
           R"(run: invalid bytes value "99999999999999999999": value out of range)"},
          {R"(h i u  [t] "GET / H" 200 1)", R"(run: invalid CLF message: does not match expected "clf" format)"},
          {R"(h i u [] "GET / H" 200 1)", R"(run: invalid CLF message: does not match expected "clf" format)"},
          {R"(h i u [t] "GET / H\" 200 1)", R"(run: invalid CLF message: does not match expected "clf" format)"},
          {combined, R"(run: invalid CLF message: does not match expected "clf" format)"},
          {"", "run: cannot parse empty CLF message"},
      });
  // Of the three escapes in the agent only \x41 is decoded; \xZZ and \q keep their backslashes,
  // which RenderText then doubles. The plain line fails because the matcher still wants a space
  // and the referer.
  RunFormatCases([](std::string_view m) { return ParseCLF(m, ClfFormat::kCombined); },
                 {
                     {combined, head + get +
                                    R"("clf.status":200,"clf.bytes":2326,"clf.referer":"http://x/\"q\"",)"
                                    R"("clf.user_agent":"Mozilla/4.08 A\\xZZ\\q"})"},
                     {line, R"(run: invalid CLF message: does not match expected "combined" format)"},
                 });
  // The expected text has single backslashes: the statement helper prints the string without the
  // doubling that RenderText does.
  EXPECT_EQ(EvalOnMessage(R"(ParseCLF(attributes["msg"], "combined")["clf.user_agent"])", combined),
            R"("Mozilla/4.08 A\xZZ\q")");
  // With Format left out, "clf" applies.
  EXPECT_EQ(EvalOnMessage(R"(ParseCLF(attributes["msg"])["clf.status"])", line), "200");
  // The name is matched exactly, so upper case is refused. The factory checks it while the
  // statement is built, hence a "bind: " error and not a "run: " one.
  const std::string bad = EvalOnMessage(R"(ParseCLF(attributes["msg"], "CLF"))", line);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(bad.rfind("bind: ", 0), 0u) << bad;
  EXPECT_NE(bad.find(R"(invalid format "CLF": must be "clf" or "combined")"), std::string::npos) << bad;
}

TEST(LogFormats, ParseELF) {
  // Mixes both line ends, directive names in different cases, a repeated #Remark, a directive
  // without a colon and a second #Fields list after the first data lines.
  const std::string doc =
      "#Version: 1.0\r\n#Software: srv\r\n#date: 2000-01-01\r\n#Fields: date time  cs-method c-ip\r\n"
      "2000-01-01 00:00:01 GET 1.2.3.4\r\n\r\n  2000-01-01 \"a \"\"b\"\"\"\t POST \"\"  \r\n"
      "#Remark: r1\n#FIELDS: x x\n1 2\n#Remark: r2\n#Other no colon\n#Start-Date: s\n#End-Date: e\n";
  // The second data line gives four values, 2000-01-01, a "b", POST and an empty one, so each
  // field is filled. After "#FIELDS: x x" the line "1 2" leaves a single x with "2", yet
  // elf.fields still lists x twice. That list is the last one read, though the first two entries
  // carry the names of the earlier one. The remark keeps its place in the key order and ends as
  // "r2".
  RunFormatCases(
      [](std::string_view d) { return ParseELF(d, Logger()); },
      {
          {doc, R"({"elf.entries":[{"date":"2000-01-01","time":"00:00:01","cs-method":"GET","c-ip":"1.2.3.4"},)"
                R"({"date":"2000-01-01","time":"a \"b\"","cs-method":"POST","c-ip":""},{"x":"2"}],)"
                R"("elf.version":"1.0","elf.software":"srv","elf.date":"2000-01-01","elf.remark":"r2",)"
                R"("elf.start_date":"s","elf.end_date":"e","elf.fields":["x","x"]})"},
          {"#Version: 1.0", R"({"elf.entries":[],"elf.version":"1.0","elf.fields":[]})"},
          {"#Fields: a\n1\n", "run: invalid ELF: missing #Version directive"},
          {"#Version: 1.0\n1 2\n", "run: invalid ELF: data entry found before #Fields directive"},
          {"#Version: 1.0\n#Fields:\n1\n", "run: invalid ELF: data entry found before #Fields directive"},
          {"#Version: 1.0\n# fields a b\n",
           R"(run: invalid ELF: malformed #Fields directive "# fields a b": directive "# fields a b" has )"
           R"(no colon separator)"},
          {"#Version: 1.0\n#Fields: a\n\"open\n",
           R"(run: invalid ELF: unterminated quoted value in data line: "\"open")"},
          {"", "run: cannot parse empty ELF message"},
      });
}

TEST(LogFormats, ParseELFWarningsAreSampled) {
  // The observer records the warnings that get through, with their fields, so they can be read
  // back after the statement has run.
  auto observer = std::make_shared<ObserverCore>(Level::Warn);
  // One line short of two fields, one with an extra value.
  EXPECT_EQ(EvalOnMessage(R"(ParseELF(attributes["msg"])["elf.entries"])", "#Version: 1\n#Fields: a b c\n1\n1 2 3 4\n",
                          Logger(observer)),
            R"([{"a":"1","b":"-","c":"-"},{"a":"1","b":"2","c":"3"}])");
  const std::vector<ObserverCore::Logged> fewer = observer->WithMessage(
      "ELF data line has fewer values than fields; substituting '-'");
  // The line "1" has no value for b and c, which makes two warnings in field order. The assertion
  // ends the test here on a wrong size, before the elements are read.
  ASSERT_EQ(fewer.size(), 2u);
  EXPECT_EQ(fewer[0].Find("field")->AsString(), "b");
  EXPECT_EQ(fewer[1].Find("field")->AsString(), "c");
  EXPECT_EQ(fewer[1].Find("field_count")->AsInt(), 3);
  // Counts the values of the whole line, so both warnings of this line carry the same number.
  EXPECT_EQ(fewer[1].Find("value_count")->AsInt(), 1);
  const std::vector<ObserverCore::Logged> more = observer->WithMessage(
      "ELF data line has more values than fields; dropping extra values");
  // Extra values give one warning per line, and its count of 4 takes in all values, not only the
  // dropped one.
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].Find("value_count")->AsInt(), 4);

  // A document of a thousand short lines: the warnings are sampled, not one per field.
  auto flood = std::make_shared<ObserverCore>(Level::Warn);
  std::string doc = "#Version: 1\n#Fields: a b\n";
  // Each line lacks b, so a thousand warnings are raised.
  for (int i = 0; i < 1000; ++i) doc += "1\n";
  const std::string got = EvalOnMessage(R"(ParseELF(attributes["msg"])["elf.version"])", doc, Logger(flood));
  // Sampling touches only the log; the parse itself still succeeds.
  EXPECT_EQ(got, R"("1")");
  const size_t n = flood->All().size();
  // Within one second the first 10 warnings pass and then every hundredth of the other 990, which
  // makes 10 + 9 = 19. If the run crosses into another second the count starts afresh and more get
  // through, so the test checks a range and not an exact number.
  EXPECT_GE(n, 10u);
  EXPECT_LE(n, 30u);
}

TEST(LogFormats, LogOwnFunctionsNamesAndRecordCheck) {
  std::vector<std::string> names;
  for (const auto& f : logs::LogOwnFunctions()) names.push_back(f->Name());
  // Vectors are compared element by element, so the order of registration is checked as well as
  // the names.
  EXPECT_EQ(names, (std::vector<std::string>{"ParseCEF", "ParseLEEF", "ParseCLF", "ParseELF"}));
  // Each factory is given the other's parameter list and must refuse it. The second check shows
  // that Format can't be missing from the list, even though a statement may leave its value out.
  EXPECT_EQ(tsl::tslfuncs::testing::CreateWith(NewParseCEFFactory<K>(), ParseCLFParams()),
            "ParseCEFFactory args must be of type *ParseCEFArguments");
  EXPECT_EQ(tsl::tslfuncs::testing::CreateWith(NewParseCLFFactory<K>(), TargetParams()),
            "ParseCLFFactory args must be of type *ParseCLFArguments");
}

}  // namespace
}  // namespace quarnel::transformprocessor::logparsingfuncs
