/*
 * Tests ParseSeverity as parsed expressions: which level a value gets, and the full text of each
 * error. The table evaluates every expression against one log record. The later tests show that
 * the target is read again on each call, that its failure is wrapped, and that the factory refuses
 * a foreign argument record.
 */
#include "tsl/tslfuncs/severity.h"

#include <gtest/gtest.h>

#include "tsl/tslfuncs/convtest.h"

namespace quarnel::tsl::tslfuncs {
namespace {

using convtest::Eval;
using convtest::K;

// The expected text starts with the kind of the result, "string " for a level name, or with
// "error: ". Malformed mappings are among these cases and not in a parse test, because they build
// and show their error only when evaluated.
TEST(ParseSeverity, ValuesToTheLevelWhoseCriteriaTheyMeet) {
  Parser<K> p = convtest::NewParser({NewParseSeverityFactory<K>()});
  // The range 13 to 16 is tried at both ends and just past the upper one: 13 and 16 give warn, 17
  // gives no match.
  const std::string levels = R"({"error": [{"equals": ["err", "E"]}], "warn": [{"range": {"min": 13, "max": 16}}]})";
  // Here "info" has two criteria, one for integers and one for texts; meeting either is enough, so
  // 200 and "ok" both give info.
  const std::string http = R"({"error": [{"range": "5xx"}], "info": [{"range": "2xx"}, {"equals": ["ok"]}]})";
  // Writes the call as source text, so value must already be quoted if it is a text: "14" with
  // quotes is a text and meets no range, 14 without them is an integer and meets warn.
  auto call = [](const std::string& value, const std::string& mapping) {
    return "ParseSeverity(" + value + ", " + mapping + ")";
  };
  struct Case {
    std::string text;
    std::string want;
  };
  // A value of an unsupported kind fails only when some criterion is tried: 14.0 gives the type
  // error against the first mapping, but plain "no matching" against {"empty": []}. The messages
  // print 14.0 as '14'.
  const std::vector<Case> cases = {
      {call(R"("err")", levels), "string error"},
      {call(R"("E")", levels), "string error"},
      {call("13", levels), "string warn"},
      {call("14", levels), "string warn"},
      {call("16", levels), "string warn"},
      {call("17", levels), "error: could not map log level: no matching log level found for value '17'"},
      {call(R"("ERR")", levels), "error: could not map log level: no matching log level found for value 'ERR'"},
      // Integers are not compared with texts, nor numeric texts with ranges.
      {call("404", R"({"e": [{"equals": ["404"]}]})"),
       "error: could not map log level: no matching log level found for value '404'"},
      {call(R"("14")", levels), "error: could not map log level: no matching log level found for value '14'"},
      {call("503", http), "string error"},
      {call("599", http), "string error"},
      {call("499", http), "error: could not map log level: no matching log level found for value '499'"},
      {call("200", http), "string info"},
      {call(R"("ok")", http), "string info"},
      // One criterion may serve texts and integers.
      {call("7", R"({"x": [{"equals": ["seven"], "range": {"min": 7, "max": 7}}]})"), "string x"},
      {call(R"("seven")", R"({"x": [{"equals": ["seven"], "range": {"min": 7, "max": 7}}]})"), "string x"},
      // min above max, a criterion without keys, unknown keys: no match.
      {call("5", R"({"x": [{"range": {"min": 9, "max": 1}}, {}, {"other": 5}]})"),
       "error: could not map log level: no matching log level found for value '5'"},
      // Values of other kinds fail once a level with a criterion is tried.
      {call("14.0", levels),
       "error: could not map log level: could not evaluate log level of value '14': unsupported value type: float64"},
      {call("true", levels),
       "error: could not map log level: could not evaluate log level of value 'true': unsupported value type: bool"},
      {call("nil", levels),
       "error: could not map log level: could not evaluate log level of value '<nil>': unsupported value type: "
       "<nil>"},
      {call("14.0", R"({"empty": []})"), "error: could not map log level: no matching log level found for value '14'"},
      {call("1", "{}"), "error: could not map log level: no matching log level found for value '1'"},
      // Malformed mappings build and fail every call.
      {call("1", R"({"x": {"equals": ["a"]}})"), "error: severity mapping criteria must be []interface {}"},
      {call("1", R"({"x": ["a"]})"), "error: severity mapping criteria items must be map[string]interface {}"},
      {call("1", R"({"x": [{"equals": "a"}]})"), "error: invalid severity mapping criteria: equals must be a list"},
      {call("1", R"({"x": [{"equals": [1]}]})"),
       "error: invalid severity mapping criteria: equals values must be strings"},
      {call("1", R"({"x": [{"range": {"max": 2}}]})"),
       "error: invalid severity mapping criteria: range must have a min value"},
      {call("1", R"({"x": [{"range": {"min": 2}}]})"),
       "error: invalid severity mapping criteria: range must have a max value"},
      {call("1", R"({"x": [{"range": {"min": 1.0, "max": 2}}]})"),
       "error: invalid severity mapping criteria: min must be an int64"},
      {call("1", R"({"x": [{"range": {"min": 1, "max": 2.5}}]})"),
       "error: invalid severity mapping criteria: max must be an int64"},
      {call("1", R"({"x": [{"range": "6xx"}]})"),
       "error: invalid severity mapping criteria: unknown range placeholder: 6xx"},
      {call("1", R"({"x": [{"range": 5}]})"),
       "error: invalid severity mapping criteria: range must be a map or a known placeholder string"},
      // Only a constant map is a mapping.
      {call("1", R"(attributes["m"])"), "error: severity mapping must be a literal PMap"},
      {call("1", R"({"x": [{"equals": [attributes["m"]]}]})"), "error: severity mapping must be a literal PMap"},
  };
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  // Gives attributes["m"] a real map, so the refusal in the last cases is due to the mapping not
  // being constant and not to a missing value.
  tctx.record.Attributes().PutEmptyMap("m").PutStr("x", "y");
  // The expression text is printed on a mismatch, as the cases have no names.
  for (const Case& c : cases) EXPECT_EQ(Eval(p, c.text, &tctx), c.want) << c.text;
}

// The value is read from the record per call; a failing read is wrapped.
TEST(ParseSeverity, ReadsTheTargetPerCall) {
  Parser<K> p = convtest::NewParser({NewParseSeverityFactory<K>()});
  // Parsed once and evaluated twice below, so a changed result can only come from the record. The
  // mapping is constant and its table is built here.
  auto e = p.ParseValueExpression(
      R"(ParseSeverity(attributes["code"], {"error": [{"range": "5xx"}], "warn": [{"range": "4xx"}]}))");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto slice = tlog::NewLogRecordSlice();
  K tctx{slice->AppendEmpty()};
  tctx.record.Attributes().PutInt("code", 503);
  // 503 lies in 500 to 599, and "error" is tried before "warn".
  EXPECT_EQ(convtest::Render((*e)->Eval(Context::Background(), &tctx)), "string error");
  // Replaces the value under the same key. 404 misses the range of "error" and goes on to 400 to
  // 499 of "warn".
  tctx.record.Attributes().PutInt("code", 404);
  EXPECT_EQ(convtest::Render((*e)->Eval(Context::Background(), &tctx)), "string warn");
  // The target itself fails here, so the mapping is never consulted and the message gets the
  // prefix for reading, not the one for mapping.
  EXPECT_EQ(Eval(p, R"(ParseSeverity(Fail(), {"e": [{"range": "5xx"}]}))"),
            "error: could not get log level: converter failed");
}

TEST(ParseSeverity, ArgumentRecordsOfAnotherKindAreRefused) {
  // A record with one parameter, where ParseSeverity reads two. The check must come before the
  // factory asks for slot 1, which this record does not have.
  const std::vector<ParamSpec> params = {{"Target", "Getter"}};
  Arguments other(params);
  Result<ExprFunc<K>> r = NewParseSeverityFactory<K>()->CreateFunction(FunctionContext{}, &other);
  ASSERT_FALSE(r.ok());
  // Both names in the message are formed from the single name "ParseSeverity" given to
  // CheckArguments.
  EXPECT_EQ(r.error().Message(), "ParseSeverityFactory args must be of type *ParseSeverityArguments");
}

}  // namespace
}  // namespace quarnel::tsl::tslfuncs
