/*
 * Feeds small JSON documents to UnmarshalLogs and compares the batch with hand-written attributes,
 * bodies, severities and log entries. Most tests take one path: MustDecode decodes with a fixed
 * version, Records flattens the batch into one Flat per record, and the test compares raw maps, or
 * Ordered text where key order and scalar types count. Warnings and conversion errors are read
 * back through an ObserverCore passed in as the logger. The two feature gates live in a global
 * registry and are changed through Gates; the other tests expect both off. Several tests move or
 * repeat the category, identity and properties fields, because their order affects how a record is
 * read but must not change the result.
 */
#include "pkg/translator/azurelogs/azurelogs.h"

#include <gtest/gtest.h>

namespace quarnel::azurelogs {
namespace {

// Sets both gates for the scope of a test and restores them after.
class Gates {
 public:
  // Registration has to come first: the gates enter the registry on the first call of their
  // accessors, and Set finds them by ID. Set's result tests false on success. Turning both on
  // passes briefly through the pair that UnmarshalLogs rejects, which does not matter because the
  // gates are read per call and no decoding runs between the two lines.
  Gates(bool dont_emit_v0, bool emit_v1) {
    RegisterGates();
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(kDontEmitV0GateID, dont_emit_v0));
    EXPECT_FALSE(featuregate::GlobalRegistry().Set(kEmitV1GateID, emit_v1));
  }
  // Writes the default, off, and not a remembered value, so a Gates object must not be nested in
  // another. Tests without a Gates object depend on this: with v0 names suppressed or v1 names
  // added, their expected event.name and body keys would no longer match.
  ~Gates() {
    (void)featuregate::GlobalRegistry().Set(kDontEmitV0GateID, false);
    (void)featuregate::GlobalRegistry().Set(kEmitV1GateID, false);
  }
};

// One record with the resource and scope it was found under. The scope strings are copies, but
// record is a handle into the batch, so a Flat has to carry logs along: callers write
// Records(MustDecode(...)), where the batch passed in is gone at the end of the statement.
struct Flat {
  tlog::Logs logs;  // keeps the record's batch alive
  Plain::Map resource;
  std::string scope, scope_version;
  tlog::LogRecord record;
};

// The records of the batch in order, each with its resource.
std::vector<Flat> Records(const tlog::Logs& logs) {
  // The order is by resource first, then by record inside the resource, so input for resources A,
  // B, A comes out as both A records and then B's. A resource whose scope holds no records adds
  // nothing, which makes the size of the result the number of records kept, not the number of
  // resources.
  std::vector<Flat> out;
  for (auto [i, rl] : logs.ResourceLogs().All()) {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns a vector. The At(0) that follows needs this one scope to exist.
    EXPECT_EQ(rl.ScopeLogs().Len(), 1);
    tlog::ScopeLogs sl = rl.ScopeLogs().At(0);
    for (auto [j, r] : sl.LogRecords().All()) {
      out.push_back({logs, rl.Resource().Attributes().AsRaw(), std::string(sl.Scope().Name()),
                     std::string(sl.Scope().Version()), r});
    }
  }
  return out;
}

// The version given here is the one expected back as the scope version. The formats are additional
// time layouts, and the log receives the warnings a test wants to inspect.
tlog::Logs MustDecode(std::string_view doc, std::vector<std::string> formats = {}, Logger log = {}) {
  ResourceLogsUnmarshaler u{.version = "2.0.0", .logger = std::move(log), .time_formats = std::move(formats)};
  Result<tlog::Logs> logs = u.UnmarshalLogs(doc);
  EXPECT_TRUE(logs.ok()) << (logs.ok() ? "" : logs.error().Message());
  // A failed decode is recorded by the EXPECT above, and an empty batch goes back to the caller.
  // The caller's ASSERT on the record count then ends the test before it indexes into an empty
  // vector.
  return logs.ok() ? *logs : tlog::NewLogs();
}

// A value as text: maps' keys in their order, each scalar with its type.
std::string Ordered(const tcommon::Value& v) {
  // Entries are printed in stored order and a repeated key is printed twice, two things a
  // comparison of AsRaw maps can miss. A map holding a = [1.0, true] becomes {a:[d1,true,],}; the
  // comma follows each element, the last one too, and expected texts must be written that way.
  switch (v.Type()) {
    case tcommon::ValueType::Map: {
      std::string out = "{";
      v.Map().Range([&](std::string_view k, const tcommon::Value& e) {
        out += std::string(k) + ":" + Ordered(e) + ",";
        // Returning true tells Range to go on; false would end the text after the first key.
        return true;
      });
      return out + "}";
    }
    case tcommon::ValueType::Slice: {
      std::string out = "[";
      const tcommon::Slice s = v.Slice();
      for (int i = 0; i < s.Len(); ++i) out += Ordered(s.At(i)) + ",";
      return out + "]";
    }
    case tcommon::ValueType::Str: return "s'" + std::string(v.Str()) + "'";
    // The prefixes keep numbers of different types apart: the integer 7 prints as i7 and the
    // floating 7 as d7. Without them a body whose number changed type between two ways of reading
    // would still compare equal.
    case tcommon::ValueType::Int: return "i" + std::to_string(v.Int());
    case tcommon::ValueType::Double: return "d" + tcommon::Float64AsString(v.Double());
    case tcommon::ValueType::Bool: return v.Bool() ? "true" : "false";
    case tcommon::ValueType::Empty: return "empty";
    default: return "other";
  }
}

// A Policy activity-log record as Azure's published schema shows it.
constexpr std::string_view kPolicy = R"({"records": [{
  "time": "2024-06-11T08:34:02.6493124Z",
  "resourceId": "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.STORAGE/STORAGEACCOUNTS/ST1",
  "operationName": "MICROSOFT.AUTHORIZATION/POLICIES/AUDIT/ACTION",
  "category": "Policy",
  "resultType": "Success",
  "resultSignature": "Succeeded.OK",
  "durationMs": 12,
  "callerIpAddress": "198.51.100.4",
  "correlationId": "c0ffee00-0000-4000-8000-000000000002",
  "identity": {"authorization": {"scope": "/subscriptions/0000/resourceGroups/RG", "action": "Microsoft.Storage/storageAccounts/write",
                "evidence": {"role": "Owner", "roleAssignmentScope": "/subscriptions/0000", "roleAssignmentId": "ra1",
                             "roleDefinitionId": "rd1", "principalId": "p1", "principalType": "User"}},
               "claims": {"aud": "https://management.core.windows.net/", "iss": "https://sts.windows.net/t/",
                          "exp": "1700000000", "nbf": "soon", "iat": "1699996400", "appid": "app1",
                          "http://schemas.xmlsoap.org/ws/2005/05/identity/claims/emailaddress": "ann@example.com",
                          "http://schemas.microsoft.com/identity/claims/objectidentifier": "obj1"}},
  "level": "Warning",
  "location": "eastus",
  "properties": {"isComplianceCheck": "False", "resourceLocation": "westeurope", "ancestors": "root,mg1",
                 "policies": "[{\"policyDefinitionId\":\"/providers/Microsoft.Authorization/policyDefinitions/d1\",\"policyDefinitionName\":\"d1\",\"policyDefinitionEffect\":\"Audit\",\"policyAssignmentId\":\"a1\",\"policyExemptionIds\":[\"e1\"]}]",
                 "hierarchy": ""}
}]})";

// Covers a whole typed record: resource, scope, time, severity, category attributes, common schema
// and identity. Inputs that leave no attribute are part of the check: the empty hierarchy is
// missing from the result, and the nbf claim "soon", which is not a number of seconds, leaves out
// its own attribute while the claims around it stay.
TEST(AzureLogsTest, PolicyRecordWithCommonSchemaAndIdentity) {
  std::vector<Flat> got = Records(MustDecode(kPolicy));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].resource,
            (Plain::Map{{"cloud.provider", "azure"},
                        {"cloud.resource_id",
                         "/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.STORAGE/STORAGEACCOUNTS/ST1"},
                        {"event.name", "az.resource.log"}}));
  EXPECT_EQ(got[0].scope, "tessark/azureresourcelogs");
  EXPECT_EQ(got[0].scope_version, "2.0.0");
  tlog::LogRecord r = got[0].record;
  // The seven fractional digits survive in nanoseconds: 1718094842 seconds for 08:34:02 UTC, then
  // .6493124 s as 649312400 ns.
  EXPECT_EQ(static_cast<uint64_t>(r.Timestamp()), 1718094842649312400u);
  // The document holds no observed time to compare with, so the check is only that one was set.
  EXPECT_NE(static_cast<uint64_t>(r.ObservedTimestamp()), 0u);
  EXPECT_EQ(r.SeverityNumber(), tlog::SeverityNumberWarn);
  EXPECT_EQ(r.SeverityText(), "Warning");
  // With both gates off the event name sits on the resource as event.name and the record's own
  // field stays empty; the Gates test covers the other settings.
  EXPECT_EQ(r.EventName(), "");
  EXPECT_EQ(r.Body().Type(), tcommon::ValueType::Empty);
  // The policies property is a JSON array inside a string. Each of its entries becomes a map with
  // a fixed set of fourteen keys: the four that this input supplies are filled and the other ten
  // are written as empty texts, not left out. policyExemptionIds has no key here and disappears.
  Plain::Map policy{{"definition.id", "/providers/Microsoft.Authorization/policyDefinitions/d1"},
                    {"definition.name", "d1"},
                    {"definition.display_name", ""},
                    {"definition.version", ""},
                    {"definition.effect", "Audit"},
                    {"definition.reference_id", ""},
                    {"set_definition.id", ""},
                    {"set_definition.name", ""},
                    {"set_definition.display_name", ""},
                    {"set_definition.version", ""},
                    {"assignment.id", "a1"},
                    {"assignment.name", ""},
                    {"assignment.display_name", ""},
                    {"assignment.scope", ""}};
  // Texts are converted where the attribute is typed: isComplianceCheck "False" becomes the
  // boolean false. The claim times are Unix seconds given as text: exp 1700000000 becomes
  // 2023-11-14T22:13:20Z, and iat 1699996400, which is 3600 seconds less, becomes 21:13:20Z on the
  // same day.
  EXPECT_EQ(r.Attributes().AsRaw(),
            (Plain::Map{
                {"azure.policy.compliance_check", false},
                {"azure.location", "eastus"},  // the common schema's location wins over the policy's
                {"azure.policy.ancestors", "root,mg1"},
                {"azure.policy.policies", Plain::List{policy}},
                {"azure.category", "Policy"},
                {"azure.correlation_id", "c0ffee00-0000-4000-8000-000000000002"},
                {"azure.operation.name", "MICROSOFT.AUTHORIZATION/POLICIES/AUDIT/ACTION"},
                {"azure.result.type", "Success"},
                {"azure.result.signature", "Succeeded.OK"},
                {"network.peer.address", "198.51.100.4"},
                {"azure.duration", int64_t{12}},
                {"azure.identity.authorization.scope", "/subscriptions/0000/resourceGroups/RG"},
                {"azure.identity.authorization.action", "Microsoft.Storage/storageAccounts/write"},
                {"azure.identity.authorization.evidence.role", "Owner"},
                {"azure.identity.authorization.evidence.role.assignment.scope", "/subscriptions/0000"},
                {"azure.identity.authorization.evidence.role.assignment.id", "ra1"},
                {"azure.identity.authorization.evidence.role.definition.id", "rd1"},
                {"azure.identity.authorization.evidence.principal.id", "p1"},
                {"azure.identity.authorization.evidence.principal.type", "User"},
                {"azure.identity.issuer", "https://sts.windows.net/t/"},
                {"azure.identity.audience", "https://management.core.windows.net/"},
                {"azure.identity.not_after", "2023-11-14T22:13:20Z"},
                {"azure.identity.created", "2023-11-14T21:13:20Z"},
                {"azure.identity.application.id", "app1"},
                {"azure.identity.identifier.object", "obj1"},
                {"user.email", "ann@example.com"},
            }));
}

// Each typed category with every property it reads and the whole common
// schema: no attribute is written twice, and where a property and a field of
// the common schema map to one attribute the common schema's value is the one
// kept. With the body fallback, the same holds for the body's keys.
TEST(AzureLogsTest, EveryAttributeKeyWrittenOnce) {
  // Shared by the two access log categories. It supplies both errorInfo and ErrorInfo, and several
  // host and address fields with ports, so that properties that could land on one attribute are
  // all present at once.
  const std::string access =
      R"("trackingReference":"r","httpMethod":"GET","httpVersion":"1.1","requestUri":"https://h.example:8443/p?q=1#f",)"
      R"("sni":"h.example","requestBytes":"1","responseBytes":"2","userAgent":"ua","clientIp":"192.0.2.1",)"
      R"("clientPort":"3","socketIp":"192.0.2.2","timeToFirstByte":"0.5","timeTaken":"1","requestProtocol":"HTTPS",)"
      R"("securityProtocol":"TLS 1.3","httpStatusCode":"200","pop":"AMS","cacheStatus":"HIT","errorInfo":"Err",)"
      R"("ErrorInfo":"Err","endpoint":"edge.example:444","backendHostname":"back.example:443","hostName":"fd.example:445",)"
      R"("originIp":"192.0.2.3:446","securityCurves":"X25519","securityCipher":"AES","isReceivedFromClient":true)";
  // The names and spellings of the properties differ by category, for example clientIp in the
  // access logs and clientIP in the firewall log. A new property that shares an attribute with
  // another one should be added to its category's row, since the duplicate check sees only what
  // the rows supply.
  const struct {
    std::string category, properties;
    size_t peer_port;  // 1 when the category writes its own network peer
  } cases[] = {
      {"Administrative", R"({"entity":"e","message":"m","hierarchy":"h"})", 0},
      {"Alert",
       R"({"webHookUri":"w","RuleUri":"u","RuleName":"n","RuleDescription":"d","Threshold":"1","WindowSizeInMinutes":"5",)"
       R"("Aggregation":"a","Operator":"o","MetricName":"m","MetricUnit":"c"})",
       0},
      {"Autoscale",
       R"({"Description":"d","ResourceName":"r","OldInstancesCount":"1","NewInstancesCount":"2","LastScaleActionTime":"t"})",
       0},
      {"Recommendation",
       R"({"recommendationCategory":"c","recommendationImpact":"i","recommendationName":"n","recommendationType":"t",)"
       R"("recommendationSchemaVersion":"1","recommendationResourceLink":"l"})",
       0},
      {"ResourceHealth",
       R"({"title":"t","details":"d","currentHealthStatus":"c","previousHealthStatus":"p","type":"y","cause":"u"})", 0},
      {"AzureCdnAccessLog", "{" + access + "}", 1},
      {"FrontDoorAccessLog", "{" + access + "}", 1},
      {"FrontDoorWebApplicationFirewallLog",
       R"({"clientIP":"192.0.2.1","clientPort":"3","socketIP":"192.0.2.2","requestUri":"https://h.example/p",)"
       R"("ruleName":"r","policy":"p","action":"Block","host":"h","trackingReference":"t","policyMode":"m"})",
       0},
      {"Security",
       R"({"commandLine":"c","processId":"1","parentProcess id":"2","processName":"p","userName":"u","UserSID":"s",)"
       R"("accountLogonId":"a","domainName":"d","ActionTaken":"t","Severity":"High"})",
       0},
      {"Policy",
       R"({"isComplianceCheck":"True","resourceLocation":"westus","ancestors":"a","hierarchy":"h",)"
       R"("policies":"[{\"policyDefinitionId\":\"d\",\"policyAssignmentId\":\"a\"}]"})",
       0},
      {"ServiceHealth",
       R"({"title":"t","service":"s","region":"r","communication":"c","communicationId":"ci","incidentType":"i",)"
       R"("trackingId":"ti","impactStartTime":"is","impactMitigationTime":"im","defaultLanguageTitle":"dt",)"
       R"("defaultLanguageContent":"dc","stage":"st","maintenanceId":"mi","maintenanceType":"mt","isHIR":true,)"
       R"("IsSynthetic":"true","impactType":"it","impactCategory":"ic",)"
       R"("impactedServices":"[{\"ServiceName\":\"n\",\"ServiceId\":\"1\",\"ImpactedRegions\":[{\"RegionName\":\"r\",\"RegionId\":\"i\"}]}]"})",
       0},
      {"AppServiceHTTPLogs",
       R"({"CIp":"192.0.2.1","CsHost":"h","ScStatus":"200","Protocol":"HTTP/1.1","category":"c","Other":1})", 0},
      {"SomethingNew", R"({"a":1,"b":"two"})", 0},
  };
  // Fills the common schema and the identity, including fields that compete with category
  // properties: callerIpAddress against socketIp, location against the policy's resourceLocation.
  // The values differ from the competing ones, so the checks below can tell which side was kept.
  const std::string common =
      R"("time":"2024-01-01T00:00:00Z","operationName":"op","operationVersion":"1","tenantId":"t","resultType":"Success",)"
      R"("resultSignature":"OK","resultDescription":"d","durationMs":"5","callerIpAddress":"198.51.100.9","correlationId":"c",)"
      R"("location":"eastus","identity":{"authorization":{"scope":"s","action":"a","evidence":{"role":"r","roleAssignmentScope":"ras",)"
      R"("roleAssignmentId":"rai","roleDefinitionId":"rdi","principalId":"pi","principalType":"pt"}},"claims":{"iss":"i","sub":"s",)"
      R"("aud":"a","exp":"1700000000","nbf":"1700000000","iat":"1700000000","idtyp":"user","appid":"app",)"
      R"("http://schemas.xmlsoap.org/ws/2005/05/identity/claims/nameidentifier":"n"}})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.category);
    // The properties both after and before the category: read with the
    // record and cut out to be read as it is written.
    for (const std::string& record :
         {R"({"category":")" + c.category + R"(",)" + common + R"(,"properties":)" + c.properties + "}",
          R"({"properties":)" + c.properties + "," + common + R"(,"category":")" + c.category + R"("})"}) {
      std::vector<Flat> got = Records(MustDecode(R"({"records":[)" + record + "]}"));
      ASSERT_EQ(got.size(), 1u);
      const tcommon::Map attrs = got[0].record.Attributes();
      const Plain::Map raw = attrs.AsRaw();
      // Len counts the entries as stored, while the raw map holds each key once. A key written
      // twice makes the first number larger, so equality proves that there are no duplicates.
      EXPECT_EQ(static_cast<size_t>(attrs.Len()), raw.size());
      // Categories without typed attributes arrive here with a map as body. The same duplicate
      // check runs on the body, and the remaining checks are skipped because they look for
      // attributes that such a record does not have.
      if (got[0].record.Body().Type() == tcommon::ValueType::Map) {
        const tcommon::Map body = got[0].record.Body().Map();
        EXPECT_GT(body.Len(), 5);
        EXPECT_EQ(static_cast<size_t>(body.Len()), body.AsRaw().size());
        EXPECT_EQ(body.AsRaw().at("network.peer.address"), Plain("198.51.100.9"));
        continue;
      }
      // A lower bound that keeps the duplicate check from passing on a nearly empty record, for
      // instance one whose category failed to parse and so lost its common schema.
      ASSERT_GT(raw.size(), 25u);
      EXPECT_EQ(raw.at("network.peer.address"), Plain("198.51.100.9"));
      EXPECT_EQ(raw.at("azure.location"), Plain("eastus"));
      // Only the address is replaced by the common schema. In the access logs socketIp comes with
      // a port, and that port stays next to the address taken from callerIpAddress; the firewall
      // log also has a socketIP but writes no port.
      EXPECT_EQ(raw.count("network.peer.port"), c.peer_port);
      EXPECT_EQ(raw.at("azure.identity.authorization.evidence.principal.type"), Plain("pt"));
      // The value comes from the nameidentifier claim. The Security case also supplies a userName,
      // "u", so a different order of writing would show up here.
      EXPECT_EQ(raw.at("user.name"), Plain("n"));
    }
  }
}

// Claims have to be JSON strings. Here exp is a number, and that one claim removes the whole
// identity, the well-formed authorization scope included, while the category's own attribute is
// kept. The result is all or nothing, unlike a text claim that is no number, which loses just its
// own attribute.
TEST(AzureLogsTest, IdentityWithANonTextClaimWritesNothing) {
  std::vector<Flat> got = Records(MustDecode(R"({"records":[{"time":"2024-01-01T00:00:00Z","category":"Administrative",
    "properties":{"entity":"e"},
    "identity":{"authorization":{"scope":"s","action":"a"},"claims":{"exp":1700000000}}}]})"));
  ASSERT_EQ(got.size(), 1u);
  Plain::Map attrs = got[0].record.Attributes().AsRaw();
  EXPECT_EQ(attrs.count("azure.identity.authorization.scope"), 0u);
  EXPECT_EQ(attrs.count("azure.identity.not_after"), 0u);
  EXPECT_EQ(attrs.at("azure.administrative.entity"), Plain("e"));
}

TEST(AzureLogsTest, ResourcesAndTimestamps) {
  // Collects the log entries so that the warnings for skipped records can be read back. The
  // additional layout passed with it, "02.01.2006 15:04", is day before month, so 05.01.2024 is
  // read as 5 January.
  auto core = std::make_shared<ObserverCore>();
  tlog::Logs logs = MustDecode(R"({"records":[
    {"time": "2024-01-01T00:00:01Z", "resourceId": "A", "operationName": "a1"},
    {"TIME": "", "timeStamp": "2024-01-01T00:00:02", "resourceId": "B", "operationName": "b1"},
    {"EventTimeString": "05.01.2024 10:00", "resourceId": "A", "operationName": "a2"},
    {"time": "nonsense", "timeStamp": "2024-01-01T00:00:02Z", "resourceId": "C", "category": "Alert"},
    {"startTime": "2024-01-01T00:00:03+01:00", "operationName": "none"},
    {"resourceId": "D"}]})",
                               {"02.01.2006 15:04"}, Logger(core));
  std::vector<std::tuple<std::string, std::string, uint64_t>> got;
  for (const Flat& f : Records(logs)) {
    got.emplace_back(f.resource.at("cloud.resource_id").AsString(),
                     f.record.Body().Map().AsRaw().at("operation.name").AsString(),
                     static_cast<uint64_t>(f.record.Timestamp()));
  }
  // Expected values in nanoseconds. a2 is 10:00 on 5 January, four days and ten hours after the
  // 1704067200 seconds of new year, so 1704448800. B has an empty first time, falls through to
  // timeStamp, and without a zone is read as UTC. The last record's +01:00 moves it back 3600
  // seconds, from 1704067203 to 1704063603. Its missing resource ID reads as an empty text and
  // forms a group of its own.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, uint64_t>>{{"A", "a1", 1704067201000000000u},
                                                                              {"A", "a2", 1704448800000000000u},
                                                                              {"B", "b1", 1704067202000000000u},
                                                                              {"", "none", 1704063603000000000u}}));
  // Resources whose records were all left out keep an empty scope.
  EXPECT_EQ(logs.ResourceLogs().Len(), 5);
  auto warned = core->WithMessage("Unable to convert timestamp from log");
  // Two records are dropped: C, whose time is "nonsense", and D, which has no time at all. C also
  // carries a valid timeStamp, but the first non-empty time field decides, and a value that cannot
  // be read there does not lead on to the next field.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0].Find("timestamp")->AsString(), "nonsense");
  EXPECT_EQ(warned[0].Find("resource_id")->AsString(), "C");
  EXPECT_EQ(warned[0].Find("category")->AsString(), "Alert");
  // D names no category, and the warning then omits the field instead of logging an empty one.
  EXPECT_EQ(warned[1].Find("category"), nullptr);
}

// Level names map to severity numbers, and a whole number, as JSON number or as text, is taken as
// it is: 4 gives 4 and "7" gives 7. A negative or fractional number or an unknown name gives 0.
// The severity text keeps the level as written in each of these cases, so "-2" and "Verbose" are
// not lost.
TEST(AzureLogsTest, Severity) {
  struct Case {
    std::string level;  // JSON text, empty for none
    int32_t number;
    std::string text;
  } cases[] = {{R"("Critical")", 21, "Critical"},
               {R"("Error")", 17, "Error"},
               {R"("Warning")", 13, "Warning"},
               {R"("Information")", 9, "Information"},
               {R"("Informational")", 9, "Informational"},
               {"4", 4, "4"},
               {R"("7")", 7, "7"},
               {"0", 0, "0"},
               {"-2", 0, "-2"},
               {R"("Verbose")", 0, "Verbose"},
               {"2.5", 0, "2.5"},
               {"", 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The key is left out entirely for the empty case. It is spelled "Level" here and "level" in
    // the policy record; both spellings are read.
    std::string level = c.level.empty() ? "" : R"(,"Level":)" + c.level;
    std::vector<Flat> got = Records(MustDecode(R"({"records":[{"time":"2024-01-01T00:00:00Z")" + level + "}]}"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(static_cast<int32_t>(got[0].record.SeverityNumber()), c.number);
    EXPECT_EQ(got[0].record.SeverityText(), c.text);
  }
}

// Records without a typed category put their fields in the body under fixed names, such as
// location as cloud.region and callerIpAddress as network.peer.address, and get no attributes at
// all.
TEST(AzureLogsTest, BodyFallback) {
  tlog::Logs logs = MustDecode(R"({"records":[
    {"time":"2024-01-01T00:00:00Z","category":"SomethingNew","operationName":"op","correlationId":"c",
     "durationMs":"12.5","tenantId":"t","location":"l","callerIpAddress":"ip","resultType":"rt",
     "identity":{"a":[1,true]},"properties":{"n":1,"s":"x"}},
    {"time":"2024-01-01T00:00:00Z","category":"alert","operationName":"op2","durationMs":7},
    {"time":"2024-01-01T00:00:00Z","category":"X","EventProperties":[1,"two"]}]})");
  std::vector<Flat> got = Records(logs);
  ASSERT_EQ(got.size(), 3u);
  for (const Flat& f : got) EXPECT_EQ(f.record.Attributes().Len(), 0);
  // There is no duration key, because the text "12.5" is not a whole number and is dropped without
  // failing the record. Numbers inside identity and properties become floating values, so 1 is
  // expected as 1.0. With properties present, event.original is not written.
  EXPECT_EQ(got[0].record.Body().Map().AsRaw(), (Plain::Map{{"category", "SomethingNew"},
                                                            {"correlation.id", "c"},
                                                            {"identity", Plain::Map{{"a", Plain::List{1.0, true}}}},
                                                            {"operation.name", "op"},
                                                            {"properties", Plain::Map{{"n", 1.0}, {"s", "x"}}},
                                                            {"result.type", "rt"},
                                                            {"tenant.id", "t"},
                                                            {"cloud.region", "l"},
                                                            {"network.peer.address", "ip"}}));
  // Category names are matched with their case: "alert" is not the typed "Alert", so this record
  // ends up in the body.
  Plain::Map second = got[1].record.Body().Map().AsRaw();
  EXPECT_EQ(second.at("duration"), Plain(int64_t{7}));
  // A record without properties keeps its own JSON as event.original, laid out again with one
  // member per line and a tab of indent. The member order is that of the input.
  EXPECT_EQ(second.at("event.original").AsString(),
            "{\n\t\"time\": \"2024-01-01T00:00:00Z\",\n\t\"category\": \"alert\",\n\t\"operationName\": \"op2\",\n"
            "\t\"durationMs\": 7\n}");
  // EventProperties stands in when properties is absent, and the value may be an array; it need
  // not be an object.
  EXPECT_EQ(got[2].record.Body().Map().AsRaw().at("properties"), Plain(Plain::List{1.0, "two"}));
}

TEST(AzureLogsTest, BodyFallbackDropsValuesThatDoNotDecode) {
  // Nothing is left of a malformed identity or properties value; the fields
  // around it keep their order.
  tlog::Logs logs = MustDecode(R"({"records":[
    {"time":"2024-01-01T00:00:00Z","category":"SomethingNew","correlationId":"c","identity":{"a":tru},
     "operationName":"op","properties":{"a":{"b":1 "c":2}},"resultType":"rt"},
    {"time":"2024-01-01T00:00:00Z","category":"AppServiceHTTPLogs","properties":{"CIp":"1" "x":2}}]})");
  std::vector<Flat> got = Records(logs);
  ASSERT_EQ(got.size(), 2u);
  // Collected by iterating over the stored map, because the order of the keys is part of what is
  // checked.
  std::vector<std::string> keys;
  for (auto [k, v] : got[0].record.Body().Map().All()) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "correlation.id", "operation.name", "result.type"}));
  // The malformed properties begin with a readable CIp, yet no client address appears: either the
  // whole value decodes or none of it is used. There is no event.original either, since properties
  // were present. The operation name is written even when empty.
  EXPECT_EQ(got[1].record.Body().Map().AsRaw(),
            (Plain::Map{{"category", "AppServiceHTTPLogs"}, {"operation.name", ""}}));
}

// The properties and identity of a record left to the body are read with
// the record when its category comes first, else cut out and read from
// their texts: the bodies are the same, in the order of their keys.
TEST(AzureLogsTest, BodiesReadWithTheRecordAsFromTheirTexts) {
  // Builds objects inside one another: nested(2) is {"a":{"a":1}}. The depths 31, 32 and 33 used
  // below lie around the limit up to which nesting is turned into maps.
  const auto nested = [](int levels) {
    std::string v;
    for (int i = 0; i < levels; ++i) v += R"({"a":)";
    v += "1";
    return v + std::string(static_cast<size_t>(levels), '}');
  };
  // Twenty distinct keys and then k3 once more, so that a repeated key is also tried in an object
  // much larger than the first sample. The last value has to win here too.
  std::string many_keys = "{";
  for (int i = 0; i < 20; ++i) many_keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  many_keys += R"("k3":"again"})";
  // Used as identity and as properties alike. The first value spells CIp once with an escape and
  // once plainly, so key comparison must work on decoded names. The positions matter: the checks
  // on bodies[9] and bodies[10] rely on nested(32) and nested(33) being the tenth and eleventh
  // entries.
  const std::string values[] = {
      R"({"C\u0049p":"10.0.0.1","CIp":"10.0.0.2","Message":"a\"b","Message":"c","TimeTaken":1500,"SPort":"443",)"
      R"("Protocol":"HTTP/1.1","n":{"k":[1,"x\u00e9",null,{"d":false}]},"e":{}})",
      "{}",
      "null",
      R"("a \"text\"")",
      R"("")",
      "12.5",
      R"([1,{"a":true},[]])",
      "true",
      nested(31),
      nested(32),
      nested(33),
      many_keys};
  // One category without a table of property names and two that have one, so both ways of filling
  // the body are compared. The unknown category must stay first, because bodies[0] is checked
  // against its text.
  const std::string_view categories[] = {"SomethingNew", "AppServiceHTTPLogs", "AppServiceAppLogs"};
  // Each case as two records: the category first (read in place), then last.
  const auto document = [&](std::string_view extra) {
    std::string doc = R"({"records":[)";
    for (std::string_view category : categories) {
      for (const std::string& v : values) {
        const std::string category_field = R"("category":")" + std::string(category) + R"(",)";
        const std::string fields = R"("operationName":"op","identity":)" + v + R"(,"properties":)" + v;
        doc += R"({"time":"2024-01-01T00:00:00Z",)" + category_field + fields + "},";
        // The field text ends in a comma for use at the front; as the last member it must lose
        // that comma, or the record would not be valid JSON.
        doc += R"({"time":"2024-01-01T00:00:00Z",)" + fields + "," +
               category_field.substr(0, category_field.size() - 1) + "},";
      }
    }
    return doc + std::string(extra) + "]}";
  };
  // The body without the record's text (written for null properties: the
  // two records' texts differ).
  const auto body = [](const Flat& f) {
    std::string out = "{";
    f.record.Body().Map().Range([&](std::string_view k, const tcommon::Value& v) {
      // Returning true for a skipped key as well keeps the iteration going to the end.
      if (k != "event.original") out += std::string(k) + ":" + Ordered(v) + ",";
      return true;
    });
    return out + "}";
  };
  // The additional record closes the list after the trailing comma of the last generated one. It
  // also makes the count odd, which is why the loops stop at i + 1 < size.
  const std::vector<Flat> got = Records(MustDecode(document(R"({"time":"2024-01-01T00:00:00Z"})")));
  ASSERT_EQ(got.size(), std::size(categories) * std::size(values) * 2 + 1);
  std::vector<std::string> bodies;
  // Records come in pairs, category first at i and last at i + 1, so i / 2 is the case number.
  // With twelve values, case 13 is category 13 / 12 = 1 and value 13 % 12 = 1.
  for (size_t i = 0; i + 1 < got.size(); i += 2) {
    SCOPED_TRACE(testing::Message() << categories[i / 2 / std::size(values)] << " "
                                    << values[i / 2 % std::size(values)]);
    const std::string in_place = body(got[i]);
    // The central check: the text of the body, with key order and scalar types, must not depend on
    // where the category stood in the record.
    EXPECT_EQ(in_place, body(got[i + 1]));
    // Two empty bodies would also be equal, so the text must start with the right category. rfind
    // with position 0 can match only at the start of the string.
    EXPECT_EQ(in_place.rfind("{category:s'" + std::string(categories[i / 2 / std::size(values)]) + "',", 0), 0u)
        << in_place;
    bodies.push_back(in_place);
  }
  // Sample bodies: the uncharted category's first value, and what nesting
  // past the limit keeps.
  EXPECT_EQ(bodies[0],
            "{category:s'SomethingNew',identity:{CIp:s'10.0.0.2',Message:s'c',TimeTaken:d1500,SPort:s'443',"
            "Protocol:s'HTTP/1.1',n:{k:[d1,s'x\u00e9',empty,{d:false,},],},e:{},},operation.name:s'op',"
            "properties:{CIp:s'10.0.0.2',Message:s'c',TimeTaken:d1500,SPort:s'443',Protocol:s'HTTP/1.1',"
            "n:{k:[d1,s'x\u00e9',empty,{d:false,},],},e:{},},}");
  // At 33 levels the innermost object is kept as its JSON text, {"a":1}, while the 32 levels
  // around it become maps. The next line checks that 32 levels hold no such text.
  EXPECT_NE(bodies[10].find(std::string(R"(s'{"a":1})") + "'"), std::string::npos) << bodies[10];
  EXPECT_EQ(bodies[9].find("s'{"), std::string::npos) << bodies[9];

  // A value that does not decode with its record: the document is read
  // again with the values cut out; that record loses its properties, the
  // others are as before.
  const std::vector<Flat> again = Records(MustDecode(document(
      R"({"time":"2024-01-01T00:00:00Z","category":"AppServiceAppLogs","properties":{"Message":"m","x":{"y":1 "z":2}}})")));
  ASSERT_EQ(again.size(), got.size());
  // Both records of each pair are compared with the bodies from the first run, so one broken value
  // at the end of a document must not alter the records before it.
  for (size_t i = 0; i + 1 < got.size(); i += 2) {
    EXPECT_EQ(body(again[i]), bodies[i / 2]);
    EXPECT_EQ(body(again[i + 1]), bodies[i / 2]);
  }
  EXPECT_EQ(Ordered(again.back().record.Body()), "{category:s'AppServiceAppLogs',operation.name:s'',}");

  // Repeated keys: the last value counts, null and absent ones too.
  const std::vector<Flat> repeated = Records(MustDecode(R"({"records":[
    {"time":"2024-01-01T00:00:00Z","category":"SomethingNew","identity":{"a":1},"identity":null,
     "properties":{"a":1},"properties":null,"EventProperties":{"b":2}},
    {"time":"2024-01-01T00:00:00Z","category":"SomethingNew","identity":{"a":1},"identity":[2],
     "properties":{"a":1},"properties":{"c":3}}]})"));
  ASSERT_EQ(repeated.size(), 2u);
  // A last value of null cancels the earlier one: identity disappears, and properties gives way to
  // EventProperties. Had the first properties been kept, the body would show a:d1.
  EXPECT_EQ(body(repeated[0]), "{category:s'SomethingNew',operation.name:s'',properties:{b:d2,},}");
  EXPECT_EQ(body(repeated[1]), "{category:s'SomethingNew',identity:[d2,],operation.name:s'',properties:{c:d3,},}");
}

// A category with a table of property names: known properties move to the top level of the body
// under semantic names, and the others stay under properties.
TEST(AzureLogsTest, AppServiceHTTPLogsInTheBody) {
  std::vector<Flat> got = Records(MustDecode(R"({"records":[{"time":"2024-01-01T00:00:00Z",
    "category":"AppServiceHTTPLogs","operationName":"Microsoft.Web/sites/log",
    "properties":{"CIp":"10.0.0.1","SPort":"443","ScStatus":200,"CsBytes":"12x","TimeTaken":1500,
                  "Protocol":"HTTP/1.1","CsMethod":"GET","CsUriStem":"/a","Unknown":{"k":1},"ComputerName":"w1"}},
    {"time":"2024-01-01T00:00:00Z","category":"AppServiceHTTPLogs","properties":{"Protocol":"HTTP","TimeTaken":"slow"}}]})"));
  ASSERT_EQ(got.size(), 2u);
  Plain::Map body = got[0].record.Body().Map().AsRaw();
  EXPECT_EQ(body.at("client.address"), Plain("10.0.0.1"));
  // The text "443" becomes an integer, whereas "12x", which is no number, is kept as text under
  // its new name.
  EXPECT_EQ(body.at("server.port"), Plain(int64_t{443}));
  EXPECT_EQ(body.at("http.response.status_code"), Plain(200.0));  // a JSON number stays floating
  EXPECT_EQ(body.at("http.request.body.size"), Plain("12x"));
  // TimeTaken is scaled from milliseconds to seconds: 1500 / 1000 = 1.5.
  EXPECT_EQ(body.at("http.server.request.duration"), Plain(1.5));
  // "HTTP/1.1" is split at the slash into a lower-cased name and a version. The second record's
  // "HTTP" has no slash and yields no protocol name.
  EXPECT_EQ(body.at("network.protocol.name"), Plain("http"));
  EXPECT_EQ(body.at("network.protocol.version"), Plain("1.1"));
  EXPECT_EQ(body.at("http.request.method"), Plain("GET"));
  EXPECT_EQ(body.at("url.path"), Plain("/a"));
  EXPECT_EQ(body.at("host.name"), Plain("w1"));
  EXPECT_EQ(body.at("properties"), Plain(Plain::Map{{"Unknown", Plain::Map{{"k", 1.0}}}}));
  Plain::Map second = got[1].record.Body().Map().AsRaw();
  EXPECT_EQ(second.count("network.protocol.name"), 0u);
  EXPECT_EQ(second.count("http.server.request.duration"), 0u);
  EXPECT_EQ(second.count("properties"), 0u);  // dropped values reach no leftover
}

// Runs the four combinations of the gates. The old names appear unless v0 is switched off and the
// new ones only with v1, so with v1 alone both sets are written. Switching v0 off without v1 would
// leave neither, and UnmarshalLogs returns an error.
TEST(AzureLogsTest, Gates) {
  struct Case {
    bool dont_emit_v0, emit_v1;
    bool fails, resource_event, record_event;
    std::vector<std::string> method_keys;
  } cases[] = {
      {false, false, false, true, false, {"code.function"}},
      {false, true, false, true, true, {"code.function", "code.function.name"}},
      {true, true, false, false, true, {"code.function.name"}},
      {true, false, true, false, false, {}},
  };
  constexpr std::string_view kAppLog = R"({"records":[{"time":"2024-01-01T00:00:00Z","category":"AppServiceAppLogs",
    "properties":{"Method":"Main","Source":"a.cs","Host":"h","StackTrace":"st"}}]})";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dont_emit_v0 << c.emit_v1);
    // Must stand before the decode, which reads the gates when called. Being local to the loop
    // body it is destroyed after each case, also on the continue below, so no setting reaches the
    // next case.
    Gates gates(c.dont_emit_v0, c.emit_v1);
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(kAppLog);
    if (c.fails) {
      ASSERT_FALSE(logs.ok());
      EXPECT_EQ(logs.error().Message(),
                "pkg.translator.azurelogs.DontEmitV0LogConventions cannot be enabled without enabling "
                "pkg.translator.azurelogs.EmitV1LogConventions");
      continue;
    }
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    std::vector<Flat> got = Records(*logs);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].resource.count("event.name"), c.resource_event ? 1u : 0u);
    EXPECT_EQ(got[0].record.EventName(), c.record_event ? "az.resource.log" : "");
    Plain::Map body = got[0].record.Body().Map().AsRaw();
    std::vector<std::string> method_keys;
    // Looked up in this fixed order, which is the order the expected lists use; the order inside
    // the body plays no part.
    for (const char* k : {"code.function", "code.function.name"}) {
      if (body.count(k)) method_keys.push_back(k);
    }
    EXPECT_EQ(method_keys, c.method_keys);
    EXPECT_EQ(body.count("code.filepath"), c.dont_emit_v0 ? 0u : 1u);
    EXPECT_EQ(body.at("host.id"), Plain("h"));
    EXPECT_EQ(body.at("exception.stacktrace"), Plain("st"));
    // Each property of this record has a semantic name, so nothing is left over and the properties
    // key is absent, not an empty map.
    EXPECT_EQ(body.count("properties"), 0u);
  }
}

// The identity and the typed properties are read with their record where
// they can be; these records need the fields after them, or hold a fault
// that only reading them shows, and come out as when each is read from its
// text.
TEST(AzureLogsTest, PropertiesAndIdentityReadWithTheRecord) {
  // An empty error means that nothing may be logged. The two failing cases expect no attributes at
  // all, not even the identity's, because the common schema is skipped when the category fails.
  // The faulty identity is different: it is dropped without a log entry and the category's
  // attributes remain.
  struct Case {
    std::string_view name, records;
    Plain::Map attrs;
    std::string error;  // logged for the first record
  } cases[] = {
      {"category named after the properties",
       R"({"time":"2024-01-01T00:00:00Z","category":"Alert","properties":{"RuleName":"r","entity":"e"},
          "category":"Administrative"})",
       {{"azure.administrative.entity", "e"}, {"azure.category", "Administrative"}, {"azure.operation.name", ""}},
       ""},
      {"properties repeated, the last null",
       R"({"time":"2024-01-01T00:00:00Z","category":"Alert","properties":{"RuleName":"first"},"properties":null,
          "EventProperties":{"RuleName":"event"}})",
       {{"azure.alert.rule.name", "event"}, {"azure.category", "Alert"}, {"azure.operation.name", ""}},
       ""},
      {"identity repeated, escaped texts",
       R"({"time":"2024-01-01T00:00:00Z","identity":{"claims":{"aud":"one"}},"category":"Alert",
          "identity":{"claims":{"a\u0075d":"t\u0077o","iss":"x\"y"}},"properties":{"RuleName":"r\\n"}})",
       {{"azure.alert.rule.name", "r\\n"},
        {"azure.category", "Alert"},
        {"azure.operation.name", ""},
        {"azure.identity.issuer", "x\"y"},
        {"azure.identity.audience", "two"}},
       ""},
      {"a property of another type",
       R"({"time":"2024-01-01T00:00:00Z","category":"Administrative","properties":{"entity":5,"message":"m"},
          "identity":{"claims":{"aud":"a"}}})",
       {},
       "failed to parse logs from category \"Administrative\": failed to parse Administrative properties: json: The "
       "JSON element does not have the requested type."},
      {"a malformed object of properties",
       R"({"time":"2024-01-01T00:00:00Z","category":"Administrative","properties":{"entity":"e",}})",
       {},
       "failed to parse logs from category \"Administrative\": failed to parse Administrative properties: json: The "
       "JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc."},
      {"an identity claim of another type",
       R"({"time":"2024-01-01T00:00:00Z","identity":{"claims":{"aud":"a","exp":1}},"category":"Administrative",
          "properties":{"entity":"e"}})",
       {{"azure.administrative.entity", "e"}, {"azure.category", "Administrative"}, {"azure.operation.name", ""}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = std::make_shared<ObserverCore>();
    // A second, plain record shows that the rest of the document is read.
    std::vector<Flat> got = Records(MustDecode(
        std::string(R"({"records":[)") + std::string(c.records) +
            R"(,{"time":"2024-01-01T00:00:00Z","identity":{"claims":{"aud":"b"}},"category":"Alert","properties":{"RuleName":"n"}}]})",
        {}, Logger(core)));
    // Both records are kept even if the first one's properties fail: a category error is logged,
    // but the record stays in the batch.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].record.Attributes().AsRaw(), c.attrs);
    auto logged = core->WithMessage("unable to convert log record");
    ASSERT_EQ(logged.size(), c.error.empty() ? 0u : 1u);
    if (!c.error.empty()) {
      EXPECT_EQ(logged[0].Find("error")->AsString(), c.error);
    }
    // The second record has the same shape as the first but no fault, so a value carried over from
    // the first record would appear here.
    EXPECT_EQ(got[1].record.Attributes().AsRaw(), (Plain::Map{{"azure.alert.rule.name", "n"},
                                                              {"azure.category", "Alert"},
                                                              {"azure.operation.name", ""},
                                                              {"azure.identity.audience", "b"}}));
  }
}

// When the category is repeated, the last value decides how the record is converted, even if
// properties or identity were already read under an earlier one. Nothing of the first reading may
// remain: Message, already read for AppServiceAppLogs, has to be back under properties once the
// category turns out to be SomethingNew.
TEST(AzureLogsTest, TheLastCategoryNamedDecides) {
  // One of the two maps is always expected to be empty, as a record goes either to attributes or
  // to the body. A null category counts as an empty name and goes to the body. "Rxcommendation"
  // differs from the typed name in its second letter alone, so a match on length and end letters
  // would not be enough.
  struct Case {
    std::string_view name, record;
    Plain::Map attrs, body;
  } cases[] = {
      {"a typed one, then one left to the body",
       R"({"time":"2024-01-01T00:00:00Z","category":"Alert","properties":{"RuleName":"r"},
          "category":"AppServiceConsoleLogs"})",
       {},
       {{"category", "AppServiceConsoleLogs"}, {"operation.name", ""}, {"properties", Plain::Map{{"RuleName", "r"}}}}},
      {"one left to the body, then a typed one",
       R"({"time":"2024-01-01T00:00:00Z","category":"AppServiceConsoleLogs","category":"Alert",
          "properties":{"RuleName":"r"}})",
       {{"azure.alert.rule.name", "r"}, {"azure.category", "Alert"}, {"azure.operation.name", ""}},
       {}},
      {"a typed one, then null",
       R"({"time":"2024-01-01T00:00:00Z","category":"Alert","category":null,"properties":{"RuleName":"r"}})",
       {},
       {{"category", ""}, {"operation.name", ""}, {"properties", Plain::Map{{"RuleName", "r"}}}}},
      {"one left to the body, its properties and identity read, then a typed one",
       R"({"time":"2024-01-01T00:00:00Z","category":"AppServiceConsoleLogs","identity":{"claims":{"aud":"a"}},
          "properties":{"RuleName":"r"},"category":"Alert"})",
       {{"azure.alert.rule.name", "r"},
        {"azure.category", "Alert"},
        {"azure.operation.name", ""},
        {"azure.identity.audience", "a"}},
       {}},
      {"one left to the body, its properties read, then another left to the body",
       R"({"time":"2024-01-01T00:00:00Z","category":"AppServiceAppLogs","properties":{"Message":"m","RuleName":"r"},
          "category":"SomethingNew"})",
       {},
       {{"category", "SomethingNew"},
        {"operation.name", ""},
        {"properties", Plain::Map{{"Message", "m"}, {"RuleName", "r"}}}}},
      {"a typed name with one letter changed (its length, first and last letters kept)",
       R"({"time":"2024-01-01T00:00:00Z","category":"Rxcommendation","properties":{"recommendationName":"n"}})",
       {},
       {{"category", "Rxcommendation"},
        {"operation.name", ""},
        {"properties", Plain::Map{{"recommendationName", "n"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Flat> got = Records(MustDecode(std::string(R"({"records":[)") + std::string(c.record) + "]}"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].record.Attributes().AsRaw(), c.attrs);
    if (c.body.empty()) {
      EXPECT_EQ(got[0].record.Body().Type(), tcommon::ValueType::Empty);
    } else {
      EXPECT_EQ(got[0].record.Body().Map().AsRaw(), c.body);
    }
  }
}

// A wrong type in a plain field such as time, category or durationMs fails the whole document,
// whereas a malformed identity or properties value affects only its own record. An empty input and
// an array at the top fail as well.
TEST(AzureLogsTest, DocumentErrors) {
  for (std::string_view bad : {"", "[]", R"({"records":{}})", R"({"records":[{"time":1}]})",
                               R"({"records":[{"category":{}}]})", R"({"records":[{"durationMs":true}]})"}) {
    SCOPED_TRACE(bad);
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(bad);
    ASSERT_FALSE(logs.ok());
    EXPECT_EQ(logs.error().Message().rfind("JSON parse failed: ", 0), 0u) << logs.error().Message();
  }
  // A missing and an empty records list both succeed with no resources, so having nothing to
  // convert does not count as an error.
  for (std::string_view empty : {"{}", R"({"records":[]})"}) {
    ResourceLogsUnmarshaler u;
    Result<tlog::Logs> logs = u.UnmarshalLogs(empty);
    ASSERT_TRUE(logs.ok());
    EXPECT_EQ(logs->ResourceLogs().Len(), 0);
  }
}

// Properties are written one after another: requestBytes "10" is already stored when responseBytes
// "x" fails, and it stays. No category or operation name follows, because the common schema comes
// after the category step, but the severity is set all the same.
TEST(AzureLogsTest, CategoryFailureKeepsTheRecordWithoutCommonSchema) {
  auto core = std::make_shared<ObserverCore>();
  std::vector<Flat> got = Records(MustDecode(
      R"({"records":[{"time":"2024-01-01T00:00:00Z","resourceId":"R","category":"AzureCdnAccessLog","operationName":"op",
       "Level":"Error","properties":{"requestBytes":"10","responseBytes":"x"}}]})",
      {}, Logger(core)));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].record.Attributes().AsRaw(), (Plain::Map{{"http.request.size", int64_t{10}}}));
  EXPECT_EQ(got[0].record.SeverityNumber(), tlog::SeverityNumberError);
  auto logged = core->WithMessage("unable to convert log record");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Find("category")->AsString(), "AzureCdnAccessLog");
  EXPECT_EQ(logged[0].Find("resource id")->AsString(), "R");
  // The record has no correlationId, and the log entry then says "unknown", unlike the timestamp
  // warning, which omits a missing category.
  EXPECT_EQ(logged[0].Find("correlation id")->AsString(), "unknown");
  EXPECT_EQ(logged[0].Find("error")->AsString(),
            "failed to parse logs from category \"AzureCdnAccessLog\": failed to get number in \"x\" for field "
            "\"http.response.size\": parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace quarnel::azurelogs
