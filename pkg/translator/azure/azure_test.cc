/*
 * Feeds JSON documents in Azure's record format to ResourceLogsUnmarshaler and TracesUnmarshaler
 * and compares the logs and spans that come out, then checks the hex decoding of trace and span
 * ids on its own. Documents are constants or are put together as strings, and a result is asserted
 * to be ok() before its resources, scopes and records are walked. Log records come out grouped by
 * resource id, while the trace tests expect a single resource for a whole document. Where a record
 * is left out, a Logger over an ObserverCore lets the test read the warning as well as the gap in
 * the output. The tests keep no mutable state between them, so their order does not matter.
 */
#include "pkg/translator/azure/azure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "pkg/translator/azure/json.h"

namespace quarnel::azure {
namespace {

// An Administrative activity-log record as Azure writes it to an event hub.
constexpr std::string_view kAdministrative = R"({"records": [
  {
    "time": "2024-03-05T10:15:30.1234567Z",
    "resourceId": "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.COMPUTE/VIRTUALMACHINES/VM1",
    "operationName": "MICROSOFT.COMPUTE/VIRTUALMACHINES/WRITE",
    "operationVersion": "2023-09-01",
    "category": "Administrative",
    "resultType": "Start",
    "resultSignature": "Started.",
    "durationMs": "250",
    "callerIpAddress": "203.0.113.7",
    "correlationId": "7f4c1a4e-0000-4000-8000-000000000001",
    "identity": {"authorization": {"scope": "/subscriptions/0000", "action": "Microsoft.Compute/virtualMachines/write",
                 "evidence": {"role": "Contributor"}},
                 "claims": {"aud": "https://management.core.windows.net/", "exp": "1700000000"}},
    "level": "Information",
    "location": "westeurope",
    "properties": {"statusCode": "Created", "serviceRequestId": null, "eventCategory": "Administrative", "n": 3}
  }
]})";

// Turns the attributes into plain values, so that a whole record is compared in one EXPECT_EQ and
// an unexpected extra attribute fails it as a missing one does. Tests that check the order of keys
// walk All() or Range() instead.
Plain::Map Attrs(const tlog::LogRecord& r) { return r.Attributes().AsRaw(); }

TEST(AzureLogsTest, AdministrativeRecord) {
  // The version given here comes back as the scope's version, next to the fixed kScopeName.
  ResourceLogsUnmarshaler u{.version = "1.2.3"};
  Result<tlog::Logs> logs = u.UnmarshalLogs(kAdministrative);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  ASSERT_EQ(logs->ResourceLogs().Len(), 1);
  tlog::ResourceLogs rl = logs->ResourceLogs().At(0);
  // The resource id keeps the upper case of the input: it is compared byte for byte, with no
  // folding.
  EXPECT_EQ(rl.Resource().Attributes().AsRaw(),
            (Plain::Map{{"azure.resource.id",
                         "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.COMPUTE/VIRTUALMACHINES/VM1"}}));
  tlog::ScopeLogs sl = rl.ScopeLogs().At(0);
  EXPECT_EQ(sl.Scope().Name(), kScopeName);
  EXPECT_EQ(sl.Scope().Version(), "1.2.3");
  ASSERT_EQ(sl.LogRecords().Len(), 1);
  tlog::LogRecord r = sl.LogRecords().At(0);
  // 2024-03-05T10:15:30Z is 1709633730 seconds after the epoch, and the seven fraction digits
  // .1234567 add 123456700 nanoseconds. Going through microseconds would lose the final 700.
  EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1709633730123456700u);
  // The observed time stays zero: the decoder does not fill in the time of reading, which also
  // keeps the output the same from run to run.
  EXPECT_EQ(static_cast<uint64_t>(r.ObservedTimestamp()), 0u);
  // "level" in lower case fills Level; "Information" is no name of the table.
  EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumberUnspecified);
  EXPECT_EQ(r.SeverityText(), "Information");
  // Nested objects stay nested maps, and strings inside them stay strings: "exp" is not turned
  // into a number although it holds only digits.
  Plain::Map identity{{"authorization", Plain::Map{{"scope", "/subscriptions/0000"},
                                                   {"action", "Microsoft.Compute/virtualMachines/write"},
                                                   {"evidence", Plain::Map{{"role", "Contributor"}}}}},
                      {"claims", Plain::Map{{"aud", "https://management.core.windows.net/"}, {"exp", "1700000000"}}}};
  // Values inside properties keep their JSON kind. A null is kept as a null entry rather than
  // dropped, and the number 3 becomes the double 3.0, unlike durationMs, which becomes an integer.
  Plain::Map properties{
      {"statusCode", "Created"}, {"serviceRequestId", Plain()}, {"eventCategory", "Administrative"}, {"n", 3.0}};
  // The full set of attributes, so fields the record lacks, such as resultDescription and
  // tenantId, must leave no attribute behind. The quoted "250" of durationMs arrives as the
  // integer 250, and cloud.provider is added without any field in the input.
  EXPECT_EQ(Attrs(r), (Plain::Map{{"azure.category", "Administrative"},
                                  {"azure.correlation.id", "7f4c1a4e-0000-4000-8000-000000000001"},
                                  {"azure.duration", int64_t{250}},
                                  {"azure.identity", identity},
                                  {"azure.operation.name", "MICROSOFT.COMPUTE/VIRTUALMACHINES/WRITE"},
                                  {"azure.operation.version", "2023-09-01"},
                                  {"azure.properties", properties},
                                  {"azure.result.signature", "Started."},
                                  {"azure.result.type", "Start"},
                                  {"cloud.region", "westeurope"},
                                  {"cloud.provider", "azure"},
                                  {"network.peer.address", "203.0.113.7"}}));
}

TEST(AzureLogsTest, GroupsByResourceInFirstSeenOrder) {
  ResourceLogsUnmarshaler u;
  // The resources come as A, B, A and then none. The fourth record has a bad "time" next to a good
  // "timeStamp" and is still dropped, so the second key does not rescue the first. The last record
  // has no resourceId and gets a resource of its own with an empty id.
  Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records": [
    {"time": "2024-01-01T00:00:01Z", "resourceId": "A", "operationName": "a1"},
    {"time": "2024-01-01T00:00:02Z", "resourceId": "B", "operationName": "b1"},
    {"time": "2024-01-01T00:00:03Z", "resourceId": "A", "operationName": "a2"},
    {"time": "not a time", "timeStamp": "2024-01-01T00:00:04Z", "operationName": "skipped"},
    {"time": "2024-01-01T00:00:05Z", "operationName": "no resource"}]})");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (auto [i, rl] : logs->ResourceLogs().All()) {
    // The pair is added first and its operations are filled in through the reference, which holds
    // until the next emplace_back at the start of the following round.
    auto& [id, ops] = got.emplace_back(rl.Resource().Attributes().AsRaw().at("azure.resource.id").AsString(),
                                       std::vector<std::string>{});
    for (auto [j, r] : rl.ScopeLogs().At(0).LogRecords().All()) {
      ops.push_back(r.Attributes().AsRaw().at("azure.operation.name").AsString());
    }
    (void)id;
  }
  // The second A record joins the first A group instead of opening a third one, and within a group
  // the records keep the order of the document.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"A", {"a1", "a2"}}, {"B", {"b1"}}, {"", {"no resource"}}}));
}

// Objects that start with the same key but hold more or fewer pairs than
// the one before them are read whole and in order, nested or not, in one
// document and in the next.
TEST(AzureLogsTest, ObjectsOfOneStartAndOtherSizes) {
  // Sizes go up and down on purpose: 5 then 40 needs more room than the object before, 40 then 3
  // far less, 17 then 17 the same, and 0 is an empty object between two larger ones. Pairs left
  // over from a larger object, or cut off at the size of a smaller one, would show up in the key
  // lists.
  const int sizes[] = {1, 5, 40, 3, 33, 2, 17, 17, 0, 64, 6};
  // The first key is the same for every non-empty size and the rest are numbered, so keys(3) is
  // first, k1, k2 and each shorter list is a prefix of the longer ones.
  auto keys = [](int n) {
    std::vector<std::string> k;
    for (int i = 0; i < n; ++i) k.push_back(i == 0 ? "first" : "k" + std::to_string(i));
    return k;
  };
  std::string doc = R"({"records":[)";
  for (int n : sizes) {
    std::string object = "{";
    // The object starts as a single brace, so a size above 1 means a pair is already there and a
    // comma is due. Each value is "v" plus its own key, which lets a value that slid to a
    // neighbouring key be noticed.
    for (const std::string& k : keys(n)) object += (object.size() > 1 ? ",\"" : "\"") + k + R"(":"v)" + k + "\"";
    object += "}";
    // The same object goes in twice per record, directly as properties and one level down as
    // identity.claims, so that the top-level and the nested reading both meet every change of
    // size.
    doc += std::string(doc.back() == '[' ? "" : ",") + R"({"time":"2024-01-01T00:00:01Z","properties":)" + object +
           R"(,"identity":{"claims":)" + object + "}}";
  }
  doc += "]}";
  // The second round uses a new unmarshaler on the same text, so a difference between the rounds
  // could only come from something that outlives the unmarshaler.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(doc);
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    // No record has a resourceId, so all of them fall under one resource and record i belongs to
    // sizes[i].
    tlog::LogRecordSlice records = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    ASSERT_EQ(records.Len(), static_cast<int>(std::size(sizes)));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      SCOPED_TRACE(sizes[i]);
      tcommon::Map attrs = records.At(static_cast<int>(i)).Attributes();
      tcommon::Map claims = attrs.Get("azure.identity").first.Map().Get("claims").first.Map();
      for (const tcommon::Map& m : {attrs.Get("azure.properties").first.Map(), claims}) {
        std::vector<std::string> got;
        for (auto [k, v] : m.All()) {
          got.emplace_back(k);
          EXPECT_EQ(v.AsString(), "v" + std::string(k));
        }
        // Compares the list in order, so a lost, doubled or moved key fails here even when each
        // value above matched its key.
        EXPECT_EQ(got, keys(sizes[i]));
      }
    }
  }
}

// Resource ids that differ in one byte, wherever it is and whatever their
// length, are resources apart; the same id anywhere is one resource.
TEST(AzureLogsTest, ResourceIdsApartByOneByte) {
  std::vector<std::string> ids;
  // The bases differ in length, from 1 byte to a full path, and none contains '#'. Each id built
  // from them is therefore unique, which the expected count of 2 per id relies on.
  for (const std::string base : {"A", "AB", "ABC", "ABCDE", "ABCDEFGH", "ABCDEFGHIJKL",
                                 "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.X/Y/R1"}) {
    ids.push_back(base);
    // "AB" gives "#B" and "A#": each position is changed once, so a comparison that skips some
    // byte of the id would merge two resources.
    for (size_t i = 0; i < base.size(); ++i) {
      std::string off = base;
      off[i] = '#';
      ids.push_back(off);
    }
  }
  std::string doc = R"({"records":[)";
  // The whole list is written twice, so the second mention of an id comes only after all the
  // others have been seen. It must find its old group among them.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < ids.size(); ++i) {
      if (round > 0 || i > 0) doc += ",";
      doc += R"({"time":"2024-01-01T00:00:01Z","resourceId":")" + ids[i] + R"(","operationName":")" +
             std::to_string(round) + R"("})";
    }
  }
  doc += "]}";
  ResourceLogsUnmarshaler u;
  Result<tlog::Logs> logs = u.UnmarshalLogs(doc);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  std::vector<std::pair<std::string, int>> got, want;
  for (auto [i, rl] : logs->ResourceLogs().All()) {
    got.emplace_back(rl.Resource().Attributes().AsRaw().at("azure.resource.id").AsString(),
                     rl.ScopeLogs().At(0).LogRecords().Len());
  }
  // Resources come in the order of first mention, which is the order of ids, and each holds one
  // record from each round.
  for (const std::string& id : ids) want.emplace_back(id, 2);
  EXPECT_EQ(got, want);
}

// A record key is read written as the field's name or all in lower case,
// in no other case.
TEST(AzureLogsTest, RecordKeysExactOrLowerCase) {
  // Pairs each JSON key with the attribute it fills. The empty attribute of resourceId marks the
  // one field that is looked up on the resource instead of the record.
  const struct {
    std::string key, attribute;
  } fields[] = {
      {"category", "azure.category"},
      {"correlationId", "azure.correlation.id"},
      {"operationName", "azure.operation.name"},
      {"operationVersion", "azure.operation.version"},
      {"resultType", "azure.result.type"},
      {"resultSignature", "azure.result.signature"},
      {"resultDescription", "azure.result.description"},
      {"tenantId", "azure.tenant.id"},
      {"location", "cloud.region"},
      {"callerIpAddress", "network.peer.address"},
      {"resourceId", ""},  // the resource's
  };
  // The cast to unsigned char is needed because toupper and tolower are undefined for negative
  // values other than EOF, which a plain char may hold.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& f : fields) {
    // The flag says whether the key must be read. For "category" and "location" the lower-case
    // form equals the name, so that case simply runs twice. The key with an added "s" shows that a
    // prefix match is not enough.
    std::vector<std::pair<std::string, bool>> keys = {
        {f.key, true}, {lower(f.key), true}, {upper(f.key), false}, {f.key + "s", false}};
    // One inner byte off: the same length, first and last letters.
    for (size_t i = 1; i + 1 < f.key.size(); ++i) {
      std::string off = f.key;
      off[i] = '#';
      keys.emplace_back(off, false);
    }
    for (const auto& [key, read] : keys) {
      SCOPED_TRACE(key);
      ResourceLogsUnmarshaler u;
      // The time is given as "timestamp", the lower-case form of "timeStamp". It has to be valid,
      // because a dropped record would leave nothing to check.
      Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"timestamp":"2024-01-01T00:00:01Z",")" + key +
                                                R"(":"v"}]})");
      ASSERT_TRUE(logs.ok()) << logs.error().Message();
      ASSERT_EQ(logs->LogRecordCount(), 1);
      tlog::ResourceLogs rl = logs->ResourceLogs().At(0);
      // A resource id under an unknown key does not drop the record: it lands on the resource with
      // the empty id.
      if (f.attribute.empty()) {
        EXPECT_EQ(rl.Resource().Attributes().AsRaw().at("azure.resource.id"), Plain(read ? "v" : ""));
        continue;
      }
      const Plain::Map attrs = rl.ScopeLogs().At(0).LogRecords().At(0).Attributes().AsRaw();
      const auto it = attrs.find(f.attribute);
      // These two attributes are present in each record, so an unread key shows as an empty text.
      // For the other fields an unread key means that the attribute is absent.
      if (f.attribute == "azure.category" || f.attribute == "azure.operation.name") {
        ASSERT_NE(it, attrs.end());  // written, empty without the field
        EXPECT_EQ(it->second, Plain(read ? "v" : ""));
      } else if (read) {
        ASSERT_NE(it, attrs.end());
        EXPECT_EQ(it->second, Plain("v"));
      } else {
        EXPECT_EQ(it, attrs.end());
      }
    }
  }
}

TEST(AzureLogsTest, SeverityFromLevel) {
  // One level value as raw JSON with the severity it must give. Names match the table only in
  // exact case, so "warning" gives number 0 but keeps its text. Numbers are cut to their whole
  // part, 2.5 to 2, and a negative one gives 0, while the text shows the number as a plain
  // decimal, 1e3 as "1000". Booleans, objects and null count as no level and do not fail the
  // document.
  struct Case {
    std::string level_json;
    int32_t number;
    std::optional<std::string> text;  // none: the record has no severity text
  } cases[] = {
      {R"("Informational")", 9, "Informational"},
      {R"("Warning")", 13, "Warning"},
      {R"("Error")", 17, "Error"},
      {R"("Critical")", 21, "Critical"},
      {R"("warning")", 0, "warning"},
      {"4", 4, "4"},
      {"2.5", 2, "2.5"},
      {"1e3", 1000, "1000"},
      {"-1", 0, "-1"},
      {"0", 0, "0"},
      {"true", 0, std::nullopt},
      {"{\"a\":1}", 0, std::nullopt},
      {"null", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level_json);
    ResourceLogsUnmarshaler u;
    // The key is written "Level" here and "level" in the Administrative record, and both are read.
    Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"2024-01-01T00:00:00Z","Level":)" + c.level_json +
                                              "}]}");
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    tlog::LogRecord r = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
    EXPECT_EQ(static_cast<int32_t>(r.SeverityNumber()), c.number);
    // An absent text reads as the empty string through SeverityText(), so the cases with no text
    // are compared with "".
    EXPECT_EQ(r.SeverityText(), c.text.value_or(""));
  }
}

TEST(AzureLogsTest, DurationOnlyFromIntegers) {
  // A missing duration means no attribute at all, not a zero. 1e3 is refused although its value is
  // whole, because of the way it is written, and a number of twenty nines is beyond int64_t and is
  // left out rather than clipped. Quoted numbers follow the same rule: "250" is taken, "12.5" is
  // not.
  struct Case {
    std::string json;
    std::optional<int64_t> duration;
  } cases[] = {{"250", 250},
               {"\"250\"", 250},
               {"2.5", std::nullopt},
               {"1e3", std::nullopt},
               {"\"12.5\"", std::nullopt},
               {"null", std::nullopt},
               {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"2024-01-01T00:00:00Z","durationMs":)" + c.json +
                                              "}]}");
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    Plain::Map attrs = Attrs(logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0));
    auto it = attrs.find("azure.duration");
    if (c.duration) {
      ASSERT_NE(it, attrs.end());
      EXPECT_EQ(it->second, Plain(*c.duration));
    } else {
      EXPECT_EQ(it, attrs.end());
    }
  }
}

TEST(AzureLogsTest, DocumentErrors) {
  // Each fails the whole document; an empty or missing list is no error.
  for (std::string_view bad :
       {"", "[]", "{\"records\": {}}", R"({"records":[{"time": 5}]})", R"({"records":[{"durationMs":"abc"}]})",
        R"({"records":[{"category":{"a":1}}]})", R"({"records":[1]})", "{\"records\": [",
        R"({"records":[{"time":"2024-01-01T00:00:00Z","identity":{"a":tru}}]})",
        R"({"records":[{"time":"2024-01-01T00:00:00Z","properties":{"a":{"b":1 "c":2}}}]})",
        R"({"records":[{"time":"2024-01-01T00:00:00Z","properties":{"a":[1,2 3]}}]})",
        R"({"records":[{"time":"2024-01-01T00:00:00Z","identity":{"a":[{"b":[1,]}]}}]})"}) {
    SCOPED_TRACE(bad);
    ResourceLogsUnmarshaler u;
    EXPECT_FALSE(u.UnmarshalLogs(bad).ok());
  }
  // Null for the list counts as an empty one and unknown keys beside it are passed over. The
  // result then has no resource at all, not one empty resource.
  for (std::string_view good : {"{}", R"({"records": []})", R"({"records": null, "other": 1})"}) {
    SCOPED_TRACE(good);
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(good);
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    EXPECT_EQ(logs->ResourceLogs().Len(), 0);
  }
  // A record dropped for its time fails nothing with values it holds that
  // do not decode; the records after it are still written.
  ResourceLogsUnmarshaler u;
  // The first record holds the broken token "tru" but is dropped for its time, "yesterday". The
  // reading must still find where that record ends to reach the second one.
  Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"yesterday","properties":{"a":tru}},
    {"time":"2024-01-01T00:00:00Z","properties":{"b":"x"}}]})");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  ASSERT_EQ(logs->LogRecordCount(), 1);
  tcommon::Map attrs = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes();
  // Only "b" may be there: nothing of the dropped record's properties may leak into the next
  // record.
  EXPECT_EQ(attrs.Get("azure.properties").first.Map().AsRaw(), (Plain::Map{{"b", "x"}}));
}

TEST(AzureLogsTest, TimestampWarningAndLayouts) {
  // The test keeps its own pointer to the core so that it can read the warnings after the logger
  // has been handed to the unmarshaler.
  auto core = std::make_shared<ObserverCore>();
  // The layout is written with the reference date of Go's time package, month first, so 03/05/2024
  // is read as the 5th of March.
  ResourceLogsUnmarshaler u{.logger = Logger(core), .time_formats = {"01/02/2006 15:04:05"}};
  Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[
    {"time": "03/05/2024 10:15:30", "resourceId": "R"},
    {"time": "2024-03-05T10:15:30.5", "resourceId": "R"},
    {"timeStamp": "", "resourceId": "R"},
    {"time": "yesterday", "resourceId": "R"}]})");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  tlog::LogRecordSlice records = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
  ASSERT_EQ(records.Len(), 2);
  // Both records stand for 10:15:30 on the same day, the second half a second later. The ISO form
  // is still accepted when a custom layout is set, so the custom ones come in addition.
  EXPECT_EQ(static_cast<uint64_t>(records.At(0).Timestamp()), 1709633730000000000u);
  EXPECT_EQ(static_cast<uint64_t>(records.At(1).Timestamp()), 1709633730500000000u);  // ISO 8601 without zone: UTC
  auto warned = core->WithMessage("Unable to convert timestamp from log");
  ASSERT_EQ(warned.size(), 2u);
  // An empty time is a failed conversion like any other, and the warning carries the text as it
  // stood in the document, here nothing.
  EXPECT_EQ(warned[0].Find("timestamp")->AsString(), "");
  EXPECT_EQ(warned[1].Find("timestamp")->AsString(), "yesterday");
}

// Each record dropped for its time is warned about once, in document order,
// whether the document reads without a fault, reads again after a value
// that does not decode in a dropped record, or fails (the records before
// the value that fails it warned about, none when a record fails as read).
TEST(AzureLogsTest, DroppedRecordsWarnedOnce) {
  // A document, whether it decodes, and the time texts warned about in order. In the second case
  // "nul" sits in a dropped record, so the document still succeeds and "a" must not be warned
  // about again. In the third it sits in a kept record, so the document fails after "a" and never
  // gets to "b". In the fourth the numeric resourceId fails the reading itself, and not even "a"
  // is reported.
  const struct {
    std::string_view doc;
    bool ok;
    std::vector<std::string> warned;
  } cases[] = {
      {R"({"records":[{"time":"a","resourceId":"R"},{"time":"2024-01-01T00:00:00Z","resourceId":"S"},
          {"time":"b","resourceId":"R","properties":{"p":1}}]})",
       true,
       {"a", "b"}},
      {R"({"records":[{"time":"a","resourceId":"R"},{"time":"2024-01-01T00:00:00Z","resourceId":"S"},
          {"time":"b","resourceId":"T","properties":{"x":nul}},{"time":"c"}]})",
       true,
       {"a", "b", "c"}},
      {R"({"records":[{"time":"a","resourceId":"R"},{"time":"2024-01-01T00:00:00Z","resourceId":"S"},
          {"time":"2024-01-01T00:00:00Z","identity":{"x":nul}},{"time":"b"}]})",
       false,
       {"a"}},
      {R"({"records":[{"time":"a","resourceId":"R"},{"time":"2024-01-01T00:00:00Z","resourceId":3}]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto core = std::make_shared<ObserverCore>();
    ResourceLogsUnmarshaler u{.logger = Logger(core)};
    Result<tlog::Logs> logs = u.UnmarshalLogs(c.doc);
    EXPECT_EQ(logs.ok(), c.ok);
    std::vector<std::string> warned;
    // Goes through all entries, not just those with the expected message, so any other log line
    // fails the test too.
    for (const auto& w : core->All()) {
      EXPECT_EQ(w.entry.message, "Unable to convert timestamp from log");
      warned.push_back(w.Find("timestamp")->AsString());
    }
    EXPECT_EQ(warned, c.warned);
  }
}

// A record's identity and properties are the last of its values for them
// (null for none), whatever the records before it held, and its values
// read before its resource id go with it to that resource.
TEST(AzureLogsTest, RecordValuesLastAndOwn) {
  ResourceLogsUnmarshaler u;
  // The first record is dropped with both values filled, and the next one to A has neither, so
  // leftovers would show there. The third repeats its keys: properties goes from an object to null
  // to another object, and identity ends on null after holding an object. Its resourceId comes
  // last, when the values have already been read.
  Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[
    {"properties":{"p":1,"q":{"r":[2]}},"identity":{"a":"b"},"time":"dropped","resourceId":"A"},
    {"time":"2024-01-01T00:00:01Z","resourceId":"A","operationName":"none"},
    {"properties":{"p":1},"identity":{"a":1},"time":"2024-01-01T00:00:02Z","operationName":"last",
     "identity":null,"properties":null,"properties":{"q":[1]},"resourceId":"B"},
    {"identity":"text","properties":{"x":{"y":1}},"properties":"later","time":"2024-01-01T00:00:03Z",
     "operationName":"texts","resourceId":"A"},
    {"identity":{"c":{"d":null}},"time":"2024-01-01T00:00:04Z","operationName":"nested","resourceId":"B"}]})");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  // Null stands both for an attribute that is absent and for one that is null, so this comparison
  // does not tell the two apart.
  struct Want {
    std::string resource, operation;
    Plain identity, properties;  // null for none
  };
  // Listed by resource and not in document order: "texts" comes before "last" because A was seen
  // before B.
  const std::vector<Want> want = {
      {"A", "none", Plain(), Plain()},
      {"A", "texts", Plain("text"), Plain("later")},
      {"B", "last", Plain(), Plain(Plain::Map{{"q", Plain::List{1.0}}})},
      {"B", "nested", Plain(Plain::Map{{"c", Plain::Map{{"d", Plain()}}}}), Plain()},
  };
  std::vector<Want> got;
  for (auto [i, rl] : logs->ResourceLogs().All()) {
    const std::string id = rl.Resource().Attributes().AsRaw().at("azure.resource.id").AsString();
    for (auto [j, r] : rl.ScopeLogs().At(0).LogRecords().All()) {
      Plain::Map attrs = Attrs(r);
      // Looks for the key before calling at(), since most of these records lack one of the two
      // attributes.
      auto value = [&](const char* key) { return attrs.count(key) != 0 ? attrs.at(key) : Plain(); };
      got.push_back(
          {id, attrs.at("azure.operation.name").AsString(), value("azure.identity"), value("azure.properties")});
    }
  }
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].operation);
    EXPECT_EQ(got[i].resource, want[i].resource);
    EXPECT_EQ(got[i].operation, want[i].operation);
    EXPECT_EQ(got[i].identity, want[i].identity);
    EXPECT_EQ(got[i].properties, want[i].properties);
  }
}

// In objects of any size, a repeated key keeps its first place and takes
// its last value, and keys alike in length and in their first and last
// bytes, but apart in one byte between, are keys apart; an object inside a
// field (small or large, early or late in its object) holds its own keys,
// and the object around it goes on with its own.
TEST(AzureLogsTest, ObjectKeysRepeatedOrAlike) {
  // Pairs made to be confused: the first two differ only in the digit in the middle, "aba" and
  // "aaa" only in their second letter, and "abcdefgh" and "abcdefgi" only in the last. The empty
  // key and the one-byte key test lengths where first and last byte are missing or the same.
  const std::vector<std::string> alike = {"abcdefgh-1-abcdefgh",
                                          "abcdefgh-2-abcdefgh",
                                          "abcdefghXabcdefgh",
                                          "abcdefghYabcdefgh",
                                          "aba",
                                          "aaa",
                                          "abca",
                                          "abda",
                                          "",
                                          "k",
                                          "abcdefgh",
                                          "abcdefgi"};
  // An inner object of n fillers after its own keys, one of them repeated.
  auto inner = [](size_t n) {
    std::string o = R"({"aba":1,"aaa":2,"aba":3,"inner":4)";
    std::vector<std::string> keys = {"aba", "aaa", "inner"};
    for (size_t i = 0; i < n; ++i) {
      o += ",\"g" + std::to_string(i) + "\":" + std::to_string(i);
      keys.push_back("g" + std::to_string(i));
    }
    if (n > 3) o += R"(,"g3":"again")";
    return std::make_pair(o + "}", keys);
  };
  // The outer object grows from 17 pairs with no fillers to 46 with 30, so small and large objects
  // go through the same checks.
  for (size_t filler : {0, 4, 16, 30}) {
    SCOPED_TRACE(filler);
    std::vector<std::string> keys;
    for (size_t i = 0; i < filler; ++i) keys.push_back("f" + std::to_string(i));
    for (const std::string& k : alike) keys.push_back(k);
    for (const std::string& k : alike) keys.push_back(k);  // each again, with another value
    // With fillers this repeats the very first key from far away. With none, "f0" has not been
    // seen yet and is a new key at this place.
    keys.push_back("f0");
    keys.push_back("abcdefgh-1-abcdefgh");
    // "g5" is also a key of the late inner object, which has 20 fillers. The outer object must
    // treat it as new all the same, and then find it again on the repeat.
    for (const char* k : {"late", "g5", "late", "g5"}) keys.push_back(k);  // new after the late inner object, again
    // Where inner objects come (after which key) and how many fillers each holds.
    const std::vector<std::pair<size_t, size_t>> inners = {{1, filler}, {keys.size() - 7, 20}};
    // The object's pairs: each key once where it first came, the last value.
    std::vector<std::pair<std::string, std::string>> model;
    std::map<std::string, size_t> inner_fillers;
    std::string object = "{";
    for (size_t i = 0; i < keys.size(); ++i) {
      const std::string value = "v" + std::to_string(i);
      object += (i > 0 ? ",\"" : "\"") + keys[i] + "\":\"" + value + "\"";
      // A plain search from the front, slow but simple, so that the expected result does not
      // depend on any of the lookup being tested.
      auto it = std::find_if(model.begin(), model.end(), [&](const auto& kv) { return kv.first == keys[i]; });
      if (it == model.end()) {
        model.emplace_back(keys[i], value);
      } else {
        it->second = value;
      }
      for (const auto& [after, n] : inners) {
        if (after != i) continue;
        const std::string name = "inner" + std::to_string(i);
        object += ",\"" + name + "\":" + inner(n).first;
        // The empty text only holds the place of the inner object in the order. Its content is
        // checked separately through inner_fillers.
        model.emplace_back(name, "");
        inner_fillers[name] = n;
      }
    }
    object += "}";
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"2024-01-01T00:00:01Z","properties":)" + object +
                                              "}]}");
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    tcommon::Map props = logs->ResourceLogs()
                             .At(0)
                             .ScopeLogs()
                             .At(0)
                             .LogRecords()
                             .At(0)
                             .Attributes()
                             .Get("azure.properties")
                             .first.Map();
    std::vector<std::pair<std::string, std::string>> got;
    for (auto [k, v] : props.All()) {
      // Inner objects are known by name and checked on their own. The rest of the values must be
      // texts.
      auto found = inner_fillers.find(std::string(k));
      if (found == inner_fillers.end()) {
        got.emplace_back(k, v.Str());
        continue;
      }
      SCOPED_TRACE(found->first);
      const size_t n = found->second;
      std::vector<std::string> inner_keys;
      for (auto [ik, iv] : v.Map().All()) inner_keys.emplace_back(ik);
      EXPECT_EQ(inner_keys, inner(n).second);
      Plain::Map values = v.Map().AsRaw();
      EXPECT_EQ(values["aba"], Plain(3.0));
      if (n > 3) {
        EXPECT_EQ(values["g3"], Plain("again"));
      }
      // Matches the empty text in the model, so the final comparison also proves that the inner
      // objects sit where they were written.
      got.emplace_back(k, "");
    }
    EXPECT_EQ(got, model);
  }
}

// Texts and keys of every length around the 16-byte steps of the look for
// their end, plain or with one escape at the start, at the end (just before
// the quote) or astride a step: each reads as its unescaped text, and the
// value after it as its own.
TEST(AzureLogsTest, TextsAndKeysAroundEscapes) {
  // JSON spelling on the left, decoded bytes on the right. The last one is a surrogate pair, two
  // escapes that together make one character of four UTF-8 bytes, so decoding each half alone
  // would give the wrong text.
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {R"(\")", "\""}, {R"(\\)", "\\"},           {R"(\/)", "/"},
      {R"(\n)", "\n"}, {R"(\u00e9)", "\xc3\xa9"}, {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"}};
  struct Case {
    std::string json, text;
  };
  std::vector<Case> cases;
  // Lengths at, just below and just above 16 and 32, plus the empty text and a long one.
  for (size_t n : {0, 1, 14, 15, 16, 17, 31, 32, 33, 64}) {
    std::string letters;
    for (size_t i = 0; i < n; ++i) letters += static_cast<char>('a' + i % 26);
    cases.push_back({letters, letters});
    // Position 15 puts the backslash in the last byte of the first 16 and the rest of the escape
    // in the next step, while 16 starts a new step. Some positions coincide for short lengths,
    // which only repeats a case.
    for (size_t at : {size_t{0}, n, size_t{15}, size_t{16}}) {
      // substr throws when its start is beyond the end of the text, so positions past n have to be
      // skipped.
      if (at > n) continue;
      for (const auto& [json, text] : escapes) {
        cases.push_back(
            {letters.substr(0, at) + json + letters.substr(at), letters.substr(0, at) + text + letters.substr(at)});
      }
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string q = "\"" + c.json + "\"";
    ResourceLogsUnmarshaler u;
    // The same text is placed as a record field, as the level, as a key, as a value and as a list
    // element, since these may be read along different paths. "after", the number 1 and
    // "resultType" follow directly behind such texts, so an end found too early or too late spoils
    // them.
    Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"2024-01-01T00:00:01Z","operationName":)" + q +
                                              ",\"level\":" + q + ",\"category\":" + q + ",\"properties\":{" + q + ":" +
                                              q + ",\"after\":\"" + c.json + "x\",\"list\":[" + q + ",1," + q +
                                              "]},\"resultType\":\"tail\"}]}");
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    tlog::LogRecord r = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
    EXPECT_EQ(r.SeverityText(), c.text);
    EXPECT_EQ(
        Attrs(r),
        (Plain::Map{{"azure.category", c.text},
                    {"azure.operation.name", c.text},
                    {"azure.properties",
                     Plain::Map{{c.text, c.text}, {"after", c.text + "x"}, {"list", Plain::List{c.text, 1.0, c.text}}}},
                    {"azure.result.type", "tail"},
                    {"cloud.provider", "azure"}}));
  }
}

TEST(AzureLogsTest, DeepNestingBecomesText) {
  // 200 arrays inside each other, well-formed but deeper than the limit. The document must
  // succeed, with the part that is too deep kept as its JSON text.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  ResourceLogsUnmarshaler u;
  Result<tlog::Logs> logs = u.UnmarshalLogs(R"({"records":[{"time":"2024-01-01T00:00:00Z","properties":{"a":)" + deep +
                                            "}}]}");
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  auto [props,
        found] = logs->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Attributes().Get("azure.properties");
  ASSERT_TRUE(found);
  tcommon::Value v = props;
  int depth = 0;
  // Goes down one container at a time, by key "a" through the map and by the first element through
  // the arrays, until it meets something that is neither.
  while (v.Type() == tcommon::ValueType::Map || v.Type() == tcommon::ValueType::Slice) {
    v = v.Type() == tcommon::ValueType::Map ? v.Map().Get("a").first : v.Slice().At(0);
    ++depth;
  }
  EXPECT_EQ(depth, kMaxValueDepth);
  ASSERT_EQ(v.Type(), tcommon::ValueType::Str);
  // The properties map takes one of the kMaxValueDepth levels and arrays take the others, so 200 -
  // (kMaxValueDepth - 1) arrays are left as text. Each adds an opening and a closing bracket,
  // hence the factor 2.
  EXPECT_EQ(v.Str().size(), 2u * (200 - (kMaxValueDepth - 1)));
}

// Two application request records (AppRequests) of a web app.
constexpr std::string_view kRequests = R"({"records": [
  {"time": "2024-03-05T10:15:30.000Z", "resourceId": "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.INSIGHTS/COMPONENTS/APP",
   "ResourceGUID": "g", "Type": "AppRequests", "AppRoleInstance": "web-0", "AppRoleName": "shop", "AppVersion": "1.0",
   "ClientCity": "Amsterdam", "ClientCountryOrRegion": "Netherlands", "ClientIP": "0.0.0.0", "ClientStateOrProvince": "North Holland",
   "ClientType": "PC", "IKey": "k", "OperationName": "GET /cart", "OperationId": "0102030405060708090a0b0c0d0e0f10",
   "ParentId": "1112131415161718", "SDKVersion": "dotnet:2.21", "Properties": {"HTTP Method": "GET", "AspNetCoreEnvironment": "Production", "Type": "overridden"},
   "Measurements": {"m": 1.5}, "Id": "2122232425262728", "Name": "GET /cart", "Url": "https://shop.example.com:8443/cart%20items?x=1",
   "Source": "", "Success": true, "ResultCode": "200", "DurationMs": 1.5, "PerformanceBucket": "<250ms", "ItemCount": 1},
  {"time": "2024-03-05T10:15:31Z", "AppRoleName": "cart", "OperationId": "0102", "Id": "", "ParentId": "", "DurationMs": 2}
]})";

TEST(AzureTracesTest, RequestRecords) {
  auto core = std::make_shared<ObserverCore>();
  TracesUnmarshaler u{.version = "9.9", .logger = Logger(core)};
  Result<ttrace::Traces> traces = u.UnmarshalTraces(kRequests);
  ASSERT_TRUE(traces.ok()) << traces.error().Message();
  ASSERT_EQ(traces->ResourceSpans().Len(), 1);
  ttrace::ResourceSpans rs = traces->ResourceSpans().At(0);
  // The two records share this one resource. service.name is "cart", from the second record, not
  // "shop" from the first, while the resource id of the first stays because the second record has
  // none.
  EXPECT_EQ(rs.Resource().Attributes().AsRaw(),
            (Plain::Map{{"telemetry.sdk.name", std::string(kScopeName)},
                        {"telemetry.sdk.language", std::string(kSdkLanguage)},
                        {"telemetry.sdk.version", "9.9"},
                        {"cloud.provider", "azure"},
                        {"service.name", "cart"},
                        {"azure.resource.id",
                         "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.INSIGHTS/COMPONENTS/APP"}}));
  ttrace::SpanSlice spans = rs.ScopeSpans().At(0).Spans();
  ASSERT_EQ(spans.Len(), 2);
  ttrace::Span s = spans.At(0);
  EXPECT_EQ(s.TraceID().String(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(s.SpanID().String(), "2122232425262728");
  EXPECT_EQ(s.ParentSpanID().String(), "1112131415161718");
  EXPECT_EQ(s.Name(), "GET /cart");
  EXPECT_EQ(s.Kind(), ttrace::SpanKindServer);
  EXPECT_EQ(static_cast<uint64_t>(s.StartTimestamp()), 1709633730000000000u);
  // The record's time is the start of the span, and DurationMs is added for its end: 1.5 ms is
  // 1,500,000 ns, so the fraction must survive.
  EXPECT_EQ(static_cast<uint64_t>(s.EndTimestamp()) - static_cast<uint64_t>(s.StartTimestamp()), 1'500'000u);
  std::vector<std::string> keys;
  // Range gives the keys in stored order, which the map from AsRaw is not relied on for. Returning
  // true asks for the next pair.
  s.Attributes().Range([&](std::string_view k, const tcommon::Value&) {
    keys.emplace_back(k);
    return true;
  });
  // Checks only the first 15 keys, the ones with a fixed place. "Type" keeps its fourth place
  // although a property later changes its value.
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 15),
            (std::vector<std::string>{"OperationName", "AppRoleName", "AppRoleInstance", "Type", "http.url",
                                      "http.host", "http.path", "http.response.status_code", "http.client_ip",
                                      "http.client_city", "http.client_type", "http.client_state",
                                      "http.client_country", "http.scheme", "http.method"}));
  Plain::Map attrs = s.Attributes().AsRaw();
  EXPECT_EQ(attrs.at("Type"), Plain("overridden"));  // a property overwrites a fixed attribute
  // The host keeps its port, and the path is unescaped, %20 to a space, and ends before the query.
  EXPECT_EQ(attrs.at("http.host"), Plain("shop.example.com:8443"));
  EXPECT_EQ(attrs.at("http.path"), Plain("/cart items"));
  EXPECT_EQ(attrs.at("http.scheme"), Plain("https"));
  EXPECT_EQ(attrs.at("http.method"), Plain("GET"));
  EXPECT_EQ(attrs.at("AspNetCoreEnvironment"), Plain("Production"));
  // The property "HTTP Method" is moved to http.method, so it must not appear a second time under
  // its own name.
  EXPECT_EQ(attrs.count("HTTP Method"), 0u);
  // A short operation id fills the front of the identifier.
  EXPECT_EQ(spans.At(1).TraceID().String(), "01020000000000000000000000000000");
  EXPECT_TRUE(spans.At(1).ParentSpanID().IsEmpty());
  EXPECT_TRUE(core->WithMessage("No ResourceID Set on Traces!").empty());
}

TEST(AzureTracesTest, BadRecordsAreSkippedOneByOne) {
  auto core = std::make_shared<ObserverCore>();
  TracesUnmarshaler u{.logger = Logger(core)};
  // The second record's OperationId has 31 digits and so half a byte at its end. "zz" and "x1"
  // have an even length but hold letters that are not hex. An id that is missing altogether is
  // fine, as "good2" shows.
  Result<ttrace::Traces> traces = u.UnmarshalTraces(R"({"records": [
    {"time": "2024-01-01T00:00:00Z", "Name": "good1", "OperationId": "01", "resourceId": "R"},
    {"time": "2024-01-01T00:00:00Z", "Name": "odd", "OperationId": "0102030405060708090a0b0c0d0e0f1"},
    {"time": "2024-01-01T00:00:00Z", "Name": "badspan", "Id": "zz"},
    {"time": "2024-01-01T00:00:00Z", "Name": "badparent", "ParentId": "x1"},
    {"time": "soon", "Name": "badtime", "AppRoleName": "last"},
    {"time": "2024-01-01T00:00:00Z", "Name": "good2"}]})");
  ASSERT_TRUE(traces.ok()) << traces.error().Message();
  ttrace::ResourceSpans rs = traces->ResourceSpans().At(0);
  std::vector<std::string> names;
  for (auto [i, s] : rs.ScopeSpans().At(0).Spans().All()) names.emplace_back(s.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"good1", "good2"}));
  Plain::Map res = rs.Resource().Attributes().AsRaw();
  EXPECT_EQ(res.at("azure.resource.id"), Plain("R"));
  // The name "last" belongs to the record with the bad time, so a skipped record must not touch
  // the shared resource either.
  EXPECT_EQ(res.at("service.name"), Plain(""));
  ASSERT_EQ(core->WithMessage("Invalid TraceID").size(), 1u);
  // Each warning carries the value as written, so the record can be found again in its source.
  EXPECT_EQ(core->WithMessage("Invalid TraceID")[0].Find("traceID")->AsString(), "0102030405060708090a0b0c0d0e0f1");
  EXPECT_EQ(core->WithMessage("Invalid SpanID")[0].Find("spanID")->AsString(), "zz");
  EXPECT_EQ(core->WithMessage("Invalid ParentID")[0].Find("parentID")->AsString(), "x1");
  EXPECT_EQ(core->WithMessage("Invalid Timestamp")[0].Find("time")->AsString(), "soon");
}

TEST(AzureTracesTest, EmptyRecords) {
  auto core = std::make_shared<ObserverCore>();
  TracesUnmarshaler u{.logger = Logger(core)};
  Result<ttrace::Traces> traces = u.UnmarshalTraces(R"({"records": []})");
  ASSERT_TRUE(traces.ok());
  // Without records there is still one resource with an empty list of spans, unlike the log side,
  // where an empty list gives no resource. Its four attributes are the six of RequestRecords less
  // the two taken from records, service.name and azure.resource.id.
  ASSERT_EQ(traces->ResourceSpans().Len(), 1);
  EXPECT_EQ(traces->ResourceSpans().At(0).Resource().Attributes().Len(), 4);
  EXPECT_EQ(traces->ResourceSpans().At(0).ScopeSpans().At(0).Spans().Len(), 0);
  EXPECT_EQ(core->WithMessage("No ResourceID Set on Traces!").size(), 1u);
  // Property values must be texts here. The number fails the whole document instead of skipping
  // the one record, in contrast to bad ids and times.
  EXPECT_FALSE(u.UnmarshalTraces(R"({"records":[{"Properties":{"a":1}}]})").ok());
}

TEST(AzureIDsTest, FromHex) {
  // Empty input is no error and gives the empty id, which prints as an empty text and not as a row
  // of zeros.
  EXPECT_EQ(TraceIDFromHex("")->String(), "");
  // Eight digits fill the first four bytes, the other twelve stay zero, and upper-case digits are
  // printed in lower case.
  EXPECT_EQ(TraceIDFromHex("ABCDEF01")->String(), "abcdef01000000000000000000000000");
  // 18 bytes are given and a trace id holds 16, so the last two, 10 and 11, are cut off without an
  // error. A span id is cut after 8 bytes in the same way.
  EXPECT_EQ(TraceIDFromHex("000102030405060708090a0b0c0d0e0f1011")->String(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_FALSE(SpanIDFromHex("0102030405060708f").ok());  // odd length
  EXPECT_FALSE(TraceIDFromHex("0g").ok());
  EXPECT_EQ(SpanIDFromHex("01020304050607080910")->String(), "0102030405060708");
}

}  // namespace
}  // namespace quarnel::azure
