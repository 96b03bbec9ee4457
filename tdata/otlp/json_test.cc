// The OTLP/JSON codec: against libprotobuf's JSON mapping where OTLP does not
// deviate from it, and case tables for the OTLP rules (hex identifiers,
// integer enums, 64-bit integers as strings, unknown keys, response form).

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/testing/allocated_bytes.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/profiles/v1development/profiles_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "tdata/otlp/codec.h"
#include "tdata/otlp/codec_test_support.h"

namespace quarnel::tdata::otlp {
namespace {

namespace pbu = google::protobuf::util;
using pbu::MessageDifferencer;
using testing::AsString;

// Decodes protobuf bytes with our own reader; this is how the tests get a record from a
// libprotobuf message. The check is an EXPECT because a fatal ASSERT can't be used in a function
// that returns a value. After a decode error the caller still gets a record, and the test goes on
// with a failure noted.
template <class Rec>
std::unique_ptr<Rec> FromProto(const std::string& bytes) {
  auto rec = std::make_unique<Rec>();
  Error err = UnmarshalProto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), *rec);
  EXPECT_FALSE(err) << err.Message();
  return rec;
}

// Rewrites the number token -0 (after ':', '[' or ',', before ',', ']' or
// '}') as -0.0.
std::string NegativeZeroAsDouble(const std::string& json) {
  // Example: "[-0,-0]" becomes "[-0.0,-0.0]", while "[-0.5]" stays as it is, because the byte
  // after "-0" must end the number.
  std::string out;
  for (size_t i = 0; i < json.size(); ++i) {
    out.push_back(json[i]);
    bool after_sep = json[i] == ':' || json[i] == '[' || json[i] == ',';
    // compare() may start at i + 1 even on the last byte, since a position equal to the size is
    // allowed and gives an empty match.
    if (after_sep && json.compare(i + 1, 2, "-0") == 0 && i + 3 < json.size() &&
        (json[i + 3] == ',' || json[i + 3] == ']' || json[i + 3] == '}')) {
      out += "-0.0";
      // Steps over '-' and '0'. The loop's own increment then lands on the byte that ended the
      // number, which is copied in turn and, if it is a comma, can introduce another -0.
      i += 2;
    }
  }
  return out;
}

// Index of the first differing byte. If one string is a prefix of the other this is the shorter
// length, so the result never exceeds either size and is a valid start for substr().
size_t FirstDiff(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Encodes one record of any type, from a whole request down to a single data point. MarshalJSON
// writes into a string given by the caller; a fresh one per call lets the tests compare the whole
// text.
template <class Rec>
std::string ToJson(const Rec& rec) {
  std::string out;
  MarshalJSON(rec, out);
  return out;
}

// Works in two modes. Without `err`, a decode error fails the test and prints the input. With
// `err`, the outcome is handed over, success included, and nothing is checked here. A record is
// returned in both modes, so callers that expect an error look at `err` first.
template <class Rec>
std::unique_ptr<Rec> FromJson(std::string_view json, Error* err = nullptr) {
  auto rec = std::make_unique<Rec>();
  Error e = UnmarshalJSON(json, *rec);
  if (err != nullptr) {
    *err = e;
  } else {
    EXPECT_FALSE(e) << e.Message() << "\n" << json;
  }
  return rec;
}

// Rec and Msg must be the same OTLP message on our side and on libprotobuf's. Results are compared
// as protobuf bytes or as messages, because the two JSON writers differ in form, for example in
// how they print enums. An ASSERT that fails leaves this function only, so the caller's loop goes
// on with the next signal or seed.
template <class Rec, class Msg>
void CheckJson(uint64_t seed) {
  // The generator's sequence is fixed by the standard for a given seed, so the seed printed with a
  // failure is enough to draw the same random numbers again.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  Msg full;
  testing::FillRandom(&full, rng);
  // Our writer leaves out embedded records that are empty (see OtlpForms below). A message with
  // such a field set but empty could not come back to the same bytes.
  testing::DropEmptyEmbedded(&full);

  // With identifiers: our JSON reads back to the same record.
  auto rec = FromProto<Rec>(full.SerializeAsString());
  std::string json = ToJson(*rec);
  auto back = FromJson<Rec>(json);
  // Byte equality asks for more than equal content: our protobuf encoder must also write the
  // fields in libprotobuf's order and form.
  ASSERT_EQ(AsString(MarshalProto(*back)), full.SerializeAsString()) << json;

  // Without identifiers (hex in OTLP, base64 in the plain mapping), both
  // directions against libprotobuf.
  Msg msg = full;
  // Clearing fields can leave an embedded message with nothing in it, so the empty ones have to be
  // dropped once more afterwards.
  testing::ClearIds(&msg);
  testing::DropEmptyEmbedded(&msg);
  const std::string canonical = msg.SerializeAsString();
  auto plain = FromProto<Rec>(canonical);
  std::string ours = ToJson(*plain);
  Msg parsed;
  // With its default options libprotobuf refuses unknown keys, so a key that we misspell fails
  // here instead of being skipped.
  auto st = pbu::JsonStringToMessage(ours, &parsed);
  ASSERT_TRUE(st.ok()) << st.ToString() << "\n" << ours;
  // A response always carries "partialSuccess", empty or not: an empty one
  // reads as set here.
  testing::DropEmptyEmbedded(&parsed);
  EXPECT_TRUE(MessageDifferencer::Equals(msg, parsed)) << ours;

  // First with enum names, then with numbers. Our writer puts out numbers, so the names reach our
  // reader through libprotobuf's text alone.
  for (bool enums_as_ints : {false, true}) {
    pbu::JsonPrintOptions opts;
    opts.always_print_enums_as_ints = enums_as_ints;
    std::string theirs;
    ASSERT_TRUE(pbu::MessageToJsonString(msg, &theirs, opts).ok());
    // libprotobuf prints -0.0 as -0, which reads as the integer 0 (a JSON
    // DOM keeps no sign of an integer zero); we print -0.0.
    theirs = NegativeZeroAsDouble(theirs);
    auto rec2 = FromJson<Rec>(theirs);
    std::string got = AsString(MarshalProto(*rec2));
    // A plain truth check instead of EXPECT_EQ, which would print both binary strings in full. The
    // message gives the first differing byte and up to 24 bytes of the expected encoding from
    // there.
    EXPECT_TRUE(got == canonical) << "differs from byte " << FirstDiff(got, canonical) << ": "
                                  << canonical.substr(FirstDiff(got, canonical), 24) << "\n"
                                  << theirs;
  }
}

// The seeds are fixed, so each run checks the same 500 cases: 100 seeds for each of five message
// types. CheckJson makes a new generator per call, so the order of the calls does not affect the
// messages.
TEST(JsonOracle, RandomRequestsOfEverySignal) {
  namespace cl = opentelemetry::proto::collector;
  for (uint64_t seed = 1; seed <= 100; ++seed) {
    CheckJson<ExportLogsServiceRequest, cl::logs::v1::ExportLogsServiceRequest>(seed);
    CheckJson<ExportTraceServiceRequest, cl::trace::v1::ExportTraceServiceRequest>(seed);
    CheckJson<ExportMetricsServiceRequest, cl::metrics::v1::ExportMetricsServiceRequest>(seed);
    CheckJson<ExportProfilesServiceRequest, cl::profiles::v1development::ExportProfilesServiceRequest>(seed);
    // Besides the four requests, one response type, which covers the "partialSuccess" key that is
    // written even when empty.
    CheckJson<ExportLogsServiceResponse, cl::logs::v1::ExportLogsServiceResponse>(seed);
  }
}

// The whole text is compared, so these cases also fix the order of the keys and the absence of
// spaces. A change in field order breaks them even though the JSON would mean the same.
TEST(JsonWrite, OtlpForms) {
  struct Case {
    const char* name;
    std::function<std::string()> write;
    std::string want;
  };
  std::vector<Case> cases = {
      {"ids in hex, 64-bit integers as strings, enums as numbers",
       [] {
         LogRecord l;
         // Gives the bytes a0 to af. Each has a letter in its hex form, so upper-case output would
         // show. The span id's 0f shows that the leading zero of a byte is kept.
         for (size_t i = 0; i < 16; ++i) l.TraceId.bytes[i] = static_cast<uint8_t>(i + 0xa0);
         l.SpanId.bytes.fill(0x0f);
         // Above 2^53, where a reader that keeps JSON numbers as doubles would lose digits; as a
         // string the value survives.
         l.TimeUnixNano = 1544712660300000000;
         l.SeverityNumber = 10;
         l.Flags = 1;
         return ToJson(l);
       },
       R"({"timeUnixNano":"1544712660300000000","severityNumber":10,"flags":1,)"
       R"("traceId":"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf","spanId":"0f0f0f0f0f0f0f0f"})"},
      {"one-of members are written even when zero",
       [] {
         KeyValue kv;
         kv.Key = "k";
         // Which member is set is information of its own: without the key, a reader could not tell
         // the integer 0 from a value that was never set.
         kv.Value.Value.emplace<AnyValue::kIntValue>(0);
         return ToJson(kv);
       },
       R"({"key":"k","value":{"intValue":"0"}})"},
      {"optional sum written when set, plain zeros left out, bounds and counts",
       [] {
         HistogramDataPoint p;
         // Presence is a bit kept apart from the value. Sum itself is still 0 here and is written
         // because of the bit; min and max have no bit set and stay out.
         p.metadata[0] |= HistogramDataPoint::kHasSum;
         // The second count is 2^64 - 1, the largest uint64, which a signed conversion would print
         // as -1.
         p.BucketCounts = {1, 18446744073709551615u};
         p.ExplicitBounds = {1, 0.5};
         return ToJson(p);
       },
       R"({"sum":0,"bucketCounts":["1","18446744073709551615"],"explicitBounds":[1,0.5]})"},
      {"non-finite doubles as strings",
       [] {
         SummaryDataPointValueAtQuantile q;
         q.Quantile = std::numeric_limits<double>::infinity();
         q.Value = std::numeric_limits<double>::quiet_NaN();
         return ToJson(q);
       },
       R"({"quantile":"Infinity","value":"NaN"})"},
      {"bytes in base64, texts escaped, invalid UTF-8 replaced",
       [] {
         AnyValue v;
         // The bits 11111011 11111111 split into 62, 63 and 60, that is "+/8" and one '='. The
         // first two are the characters in which the standard and the URL-safe alphabets differ.
         const std::vector<uint8_t> bytes{0xfb, 0xff};
         v.Value.emplace<AnyValue::kBytesValue>(bytes);
         KeyValue kv;
         kv.Key = std::string("a\"\\\n\x01<\xe6\x97\xa5\xff", 10);
         kv.Value = std::move(v);
         return ToJson(kv);
       },
       "{\"key\":\"a\\\"\\\\\\n\\u0001<\xe6\x97\xa5\\ufffd\",\"value\":{\"bytesValue\":\"+/8=\"}}"},
      {"empty embedded records are left out, empty one-of records are not",
       [] {
         ResourceLogs rl;
         rl.SchemaUrl = "s";
         auto sl = Box<ScopeLogs>(NewScopeLogs());
         // The body holds an array without values. As a member of a one-of it is written as {},
         // whereas the untouched Scope of the same scope entry leaves no key at all.
         sl->LogRecords.emplace_back(NewLogRecord())->Body.Value.emplace<AnyValue::kArrayValue>(NewArrayValue());
         rl.DeprecatedScopeLogs.push_back(std::move(sl));
         return ToJson(rl);
       },
       R"({"schemaUrl":"s","deprecatedScopeLogs":[{"logRecords":[{"body":{"arrayValue":{}}}]}]})"},
      {"a new response is an empty partial success", [] { return ToJson(ExportLogsServiceResponse{}); },
       R"({"partialSuccess":{}})"},
      {"response counts",
       [] {
         ExportTraceServiceResponse r;
         r.PartialSuccess.RejectedSpans = 5;
         r.PartialSuccess.ErrorMessage = "x";
         return ToJson(r);
       },
       R"({"partialSuccess":{"rejectedSpans":"5","errorMessage":"x"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.want) << c.name;
}

// Whole doubles beyond 64-bit integers, whose shortest form can be plain
// digits that a JSON reader takes for an integer too long to read: every
// double field of every signal reads back with the same bits.
TEST(JsonWrite, LargeWholeDoublesReadBack) {
  // The values sit around the integer limits: 2^63 is one above the largest int64, -2^63 is the
  // smallest int64, and 2^64 is one above the largest uint64. The last one is the lowest finite
  // double.
  const std::vector<double> values = {242461417662115250176.0,
                                      -242461417662115250176.0,
                                      9223372036854775808.0,
                                      -9223372036854775808.0,
                                      18446744073709551616.0,
                                      123456789012345678.0,
                                      4.5e21,
                                      1e300,
                                      -1.7976931348623157e308};
  for (double v : values) {
    SCOPED_TRACE(v);
    LogRecord l;
    l.Body.Value.emplace<AnyValue::kDoubleValue>(v);
    const std::string log_json = ToJson(l);
    auto log = FromJson<LogRecord>(log_json);
    // The key decides the type, not the look of the number: digits without a point under
    // "doubleValue" must still give a double. The case is asserted before the value is read from
    // it.
    ASSERT_EQ(log->Body.GetValueCase(), AnyValue::kDoubleValue) << log_json;
    EXPECT_EQ(log->Body.GetDoubleValue(), v) << log_json;

    NumberDataPoint n;
    n.Value.emplace<NumberDataPoint::kAsDouble>(v);
    const std::string number_json = ToJson(n);
    EXPECT_EQ(std::get<NumberDataPoint::kAsDouble>(FromJson<NumberDataPoint>(number_json)->Value), v) << number_json;

    HistogramDataPoint h;
    // Marks the three optional fields as present; their presence is kept in these bits and not in
    // the values.
    h.metadata[0] |= HistogramDataPoint::kHasSum | HistogramDataPoint::kHasMin | HistogramDataPoint::kHasMax;
    h.Sum = h.Min = h.Max = v;
    h.ExplicitBounds = {v};
    const std::string histogram_json = ToJson(h);
    auto back = FromJson<HistogramDataPoint>(histogram_json);
    EXPECT_EQ(back->Sum, v) << histogram_json;
    EXPECT_EQ(back->Min, v) << histogram_json;
    EXPECT_EQ(back->Max, v) << histogram_json;
    ASSERT_EQ(back->ExplicitBounds.size(), 1u) << histogram_json;
    EXPECT_EQ(back->ExplicitBounds[0], v) << histogram_json;
  }
  // Fixes the two forms of text. The first value is past the uint64 range and is written with an
  // exponent. The second fits 64 bits and stays plain digits, but doubles are 16 apart at that
  // size, so ...678 is stored as ...680 and printed so.
  NumberDataPoint n;
  n.Value.emplace<NumberDataPoint::kAsDouble>(242461417662115250176.0);
  EXPECT_EQ(ToJson(n), R"({"asDouble":2.4246141766211525e+20})");
  n.Value.emplace<NumberDataPoint::kAsDouble>(123456789012345678.0);
  EXPECT_EQ(ToJson(n), R"({"asDouble":123456789012345680})");
}

// Several spellings of the input lead to one form of output, so each case reads a record and
// compares how we write it again. "{}" means that nothing was taken from the input.
TEST(JsonRead, AcceptedForms) {
  struct Case {
    const char* name;
    std::string json;            // a LogRecord
    std::string want_reencoded;  // its JSON as we write it
  };
  // Some edges: 4.0 counts as an integer because its fraction is zero, while 1.5 is refused in the
  // next table; 77 has no enum name and is kept; "-_8" stands for the same two bytes as "+/8=".
  std::vector<Case> cases = {
      {"64-bit integers as strings or numbers", R"({"timeUnixNano":"5","observedTimeUnixNano":6})",
       R"({"timeUnixNano":"5","observedTimeUnixNano":"6"})"},
      {"enum by name", R"({"severityNumber":"SEVERITY_NUMBER_TRACE"})", R"({"severityNumber":1})"},
      {"enum by number, unknown numbers kept", R"({"severityNumber":77})", R"({"severityNumber":77})"},
      {"32-bit integers as numbers or strings", R"({"droppedAttributesCount":"3","flags":4.0})",
       R"({"droppedAttributesCount":3,"flags":4})"},
      {"hex ids in either case", R"({"traceId":"5B8EFFF798038103D269B633813FC60C","spanId":"eee19b7ec3c1b174"})",
       R"({"traceId":"5b8efff798038103d269b633813fc60c","spanId":"eee19b7ec3c1b174"})"},
      {"empty id string reads as no id", R"({"traceId":""})", "{}"},
      {"null is absent", R"({"severityText":null,"attributes":null,"body":null})", "{}"},
      {"unknown keys at every level are skipped",
       R"({"x":{"y":[1,{"z":null}]},"attributes":[{"key":"k","other":[],"value":{"stringValue":"v","w":1}}]})",
       R"({"attributes":[{"key":"k","value":{"stringValue":"v"}}]})"},
      {"snake_case names are not OTLP keys", R"({"severity_text":"x","time_unix_nano":"1"})", "{}"},
      {"doubles from strings, exponents and non-finite names",
       R"({"body":{"arrayValue":{"values":[{"doubleValue":"1.5"},{"doubleValue":1e3},{"doubleValue":"-Infinity"}]}}})",
       R"({"body":{"arrayValue":{"values":[{"doubleValue":1.5},{"doubleValue":1000},{"doubleValue":"-Infinity"}]}}})"},
      {"url-safe and unpadded base64", R"({"body":{"bytesValue":"-_8"}})", R"({"body":{"bytesValue":"+/8="}})"},
  };
  for (const auto& c : cases) {
    auto rec = FromJson<LogRecord>(c.json);
    EXPECT_EQ(ToJson(*rec), c.want_reencoded) << c.name;
  }
}

// Both spellings must fill the deprecated list and leave the current one empty, so that old data
// is not silently moved to the other field.
TEST(JsonRead, DeprecatedScopeListsUnderEitherKey) {
  for (const char* key : {"deprecatedScopeLogs", "deprecated_scope_logs"}) {
    std::string json = std::string(R"({"resourceLogs":[{")") + key + R"(":[{"scope":{"name":"n"}}]}]})";
    auto rec = FromJson<ExportLogsServiceRequest>(json);
    ASSERT_EQ(rec->ResourceLogs.size(), 1u) << key;
    EXPECT_TRUE(rec->ResourceLogs[0]->ScopeLogs.empty()) << key;
    ASSERT_EQ(rec->ResourceLogs[0]->DeprecatedScopeLogs.size(), 1u) << key;
    EXPECT_EQ(rec->ResourceLogs[0]->DeprecatedScopeLogs[0]->Scope.Name, "n") << key;
  }
  // "resource_logs" is not a key of the mapping: an empty request, no error.
  auto rec = FromJson<ExportLogsServiceRequest>(R"({"resource_logs":[{"schemaUrl":"s"}]})");
  // Called without `err`, so an error raised for the unknown key would fail inside FromJson.
  EXPECT_TRUE(rec->ResourceLogs.empty());
}

// A message is built from "json: ", the record type, the key, the reason and mostly the offending
// value as JSON, hence the quotes around strings. Only the innermost record is named: bad base64
// within a body reports AnyValue and not LogRecord.
TEST(JsonRead, RejectedInputNamesWhatWasWrong) {
  struct Case {
    const char* name;
    std::string json;  // a LogRecord
    std::string want;
  };
  // Some edges: "0102" is even but too short, giving a length mismatch, while 33 digits report the
  // odd length instead. 4294967296 is 2^32, one past the largest uint32. The text of the last case
  // after the prefix is simdjson's own, so it depends on that library's wording.
  std::vector<Case> cases = {
      {"trace id of the wrong length", R"({"traceId":"0102"})",
       "json: LogRecord: traceId: invalid identifier: length mismatch"},
      {"span id with a non-hex digit", R"({"spanId":"0102030405060g08"})",
       "json: LogRecord: spanId: invalid identifier: invalid hex byte U+0067 'g'"},
      {"trace id of odd length", R"({"traceId":"0102030405060708090a0b0c0d0e0f101"})",
       "json: LogRecord: traceId: invalid identifier: odd length hex string"},
      {"trace id as a number", R"({"traceId":12})", "json: LogRecord: traceId: not a string: 12"},
      {"enum name without its prefix", R"({"severityNumber":"TRACE"})",
       R"(json: LogRecord: severityNumber: unknown enum value "TRACE")"},
      {"enum as a fraction", R"({"severityNumber":1.5})", "json: LogRecord: severityNumber: invalid enum value 1.5"},
      {"enum as a boolean", R"({"severityNumber":true})", "json: LogRecord: severityNumber: invalid enum value true"},
      {"enum out of the int32 range", R"({"severityNumber":4294967296})",
       "json: LogRecord: severityNumber: integer out of range: 4294967296"},
      {"negative unsigned", R"({"timeUnixNano":"-1"})", R"(json: LogRecord: timeUnixNano: integer out of range: "-1")"},
      {"uint32 out of range", R"({"flags":4294967296})", "json: LogRecord: flags: integer out of range: 4294967296"},
      {"integer with a fraction", R"({"flags":1.5})", "json: LogRecord: flags: not an integer: 1.5"},
      {"integer text with junk", R"({"timeUnixNano":"12x"})",
       R"(json: LogRecord: timeUnixNano: not an integer: "12x")"},
      {"text as a number", R"({"severityText":5})", "json: LogRecord: severityText: not a string: 5"},
      {"bad base64", R"({"body":{"bytesValue":"a"}})", R"(json: AnyValue: bytesValue: invalid base64: "a")"},
      {"list that is not an array", R"({"attributes":{}})", "json: LogRecord: attributes: not an array: {}"},
      {"record that is not an object", R"({"body":[1]})", "json: AnyValue: not an object: [1]"},
      {"boolean as a string", R"({"body":{"boolValue":"true"}})",
       R"(json: AnyValue: boolValue: not a boolean: "true")"},
      {"malformed JSON", R"({"severityText":)",
       "json: The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
  };
  for (const auto& c : cases) {
    Error err;
    FromJson<LogRecord>(c.json, &err);
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

// One level here opens three JSON containers: the value, its "arrayValue" object and the "values"
// array. So 30 levels nest 91 deep with the innermost value, and 5000 levels 15001 deep, which
// must end in an error and not in an exhausted stack.
TEST(JsonRead, NestingIsLimited) {
  for (size_t levels : {30u, 60u, 5000u}) {
    std::string json;
    for (size_t i = 0; i < levels; ++i) json += R"({"arrayValue":{"values":[)";
    json += R"({"stringValue":"x"})";
    for (size_t i = 0; i < levels; ++i) json += "]}}";
    Error err;
    auto rec = FromJson<AnyValue>(json, &err);
    // Of the three sizes, 30 must be read and 60 and 5000 refused. No size between 30 and 60 is
    // tried, so the test does not fix the exact limit.
    if (levels <= 49) {
      EXPECT_FALSE(err) << err.Message();
      // The input is already in the writer's own form, without spaces, so it can be compared with
      // the output directly.
      EXPECT_EQ(ToJson(*rec), json);
    } else {
      EXPECT_FALSE(err.Message().empty()) << levels;
      // rfind() with position 0 can match at the start only, which makes this a test for the
      // prefix. The rest of the message is left open.
      EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
    }
  }
}

// The thread's parser keeps its room for small documents only: after a large
// one the heap is back near where it was (it kept about 14 bytes per byte of
// the largest document for good).
TEST(JsonRead, ALargeDocumentLeavesNoParserRoomBehind) {
  const std::string small = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[{"body":{"stringValue":"x"}}]}]}]})";
  std::string large = R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[)";
  while (large.size() < (size_t{4} << 20)) large += R"({"body":{"stringValue":"0123456789abcdef"}},)";
  // Each appended record ends in a comma. The last comma is turned into the bracket that closes
  // "logRecords", and the next line closes the scope, the resource and the request.
  large.back() = ']';
  large += "}]}]}";
  FromJson<ExportLogsServiceRequest>(small);  // the thread's parser made
  // Measured after a first small document, so the parser's basic room is in both counts. The text
  // of `large` is as well, since it lives until the end of the test.
  const size_t before = memtest::AllocatedBytes();
  {
    // The inner block frees the decoded records before the second measurement; otherwise they
    // would be counted as memory held.
    auto rec = FromJson<ExportLogsServiceRequest>(large);
    // An appended record takes 44 bytes, so 4 MiB hold about 95000 of them.
    EXPECT_GT(rec->ResourceLogs[0]->ScopeLogs[0]->LogRecords.size(), 90000u);
  }
  // One more small document comes before measuring, so room that is given up at the parser's next
  // use also counts as released.
  FromJson<ExportLogsServiceRequest>(small);
  const size_t after = memtest::AllocatedBytes();
  // The margin of 4 MiB is the size of the document itself. Room of 14 bytes per byte would be
  // about 56 MiB, far beyond it.
  EXPECT_LT(after, before + (size_t{4} << 20)) << "held " << (after - before) << " bytes more";
}

}  // namespace
}  // namespace quarnel::tdata::otlp
