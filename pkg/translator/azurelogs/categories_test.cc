/*
 * Runs property texts of several log categories through AddRecordAttributes and compares the
 * attributes and error texts with expected ones. Handle gives each call a new map and hands back
 * what was written together with the message, so a case can check both, even after a failure.
 * Larger tests loop over tables of cases. Failures in those tables are compared by prefix, since
 * some messages end in the parser's own words. The last test calls SplitHostPort directly, without
 * a record.
 */
#include <gtest/gtest.h>

#include "pkg/translator/azurelogs/internal.h"

namespace quarnel::azurelogs {
namespace {

struct Outcome {
  // Also filled when the call failed, with what was written before the error.
  Plain::Map attrs;
  // Empty means success.
  std::string error;
};

// A new map for each call matters: AddRecordAttributes appends keys without looking for existing
// ones, so a map used twice could hold a key twice. No decoded properties are passed, so the JSON
// text itself is read.
Outcome Handle(std::string_view category, std::string_view properties) {
  tdata::Owned<tcommon::Map> attrs = tcommon::NewMap();
  Error err = AddRecordAttributes(category, properties, *attrs);
  return {attrs->AsRaw(), err ? err.Message() : ""};
}

// A CDN access-log record's properties as Azure's published schema shows them.
constexpr std::string_view kCdn = R"({"trackingReference":"08q3gXgAAAAD","httpMethod":"GET","httpVersion":"1.1.0.0",
  "requestUri":"https://cdn.example.net:8443/a%20b?x=1#top","sni":"cdn.example.net","requestBytes":"978","responseBytes":"1231",
  "userAgent":"curl/8.0","clientIp":"203.0.113.9","clientPort":"51000","socketIp":"203.0.113.9","timeToFirstByte":"0.123",
  "timeTaken":"1.9999","requestProtocol":"HTTPS","securityProtocol":"TLS 1.2","httpStatusCode":"200","pop":"AMS",
  "cacheStatus":"TCP_HIT","errorInfo":"NoError","ErrorInfo":"NoError","endpoint":"edge","backendHostname":"backend:8080",
  "isReceivedFromClient":true})";

// Times arrive as seconds in text and are stored as whole milliseconds, cut and not rounded:
// "1.9999" is 1999.9 ms and gives 1999. The URL's path is decoded ("/a%20b" to "/a b") while its
// query stays as written.
TEST(AzureCategoriesTest, CdnAccessLog) {
  Outcome got = Handle("AzureCdnAccessLog", kCdn);
  ASSERT_EQ(got.error, "");
  // The whole map is compared, so an extra attribute fails the test too. "NoError" in both
  // spellings of errorInfo must leave no exception.type, and the endpoint "edge" becomes
  // network.peer.address because the backend's name already fills destination.address.
  EXPECT_EQ(got.attrs, (Plain::Map{{"http.request.size", int64_t{978}},
                                   {"http.response.size", int64_t{1231}},
                                   {"client.port", int64_t{51000}},
                                   {"http.response.status_code", int64_t{200}},
                                   {"azure.time_to_first_byte", int64_t{123}},
                                   {"duration", int64_t{1999}},
                                   {"url.original", "https://cdn.example.net:8443/a%20b?x=1#top"},
                                   {"url.port", int64_t{8443}},
                                   {"url.scheme", "https"},
                                   {"url.path", "/a b"},
                                   {"url.query", "x=1"},
                                   {"url.fragment", "top"},
                                   {"tls.protocol.name", "TLS"},
                                   {"tls.protocol.version", "1.2"},
                                   {"destination.address", "backend"},
                                   {"destination.port", int64_t{8080}},
                                   {"network.peer.address", "edge"},
                                   {"azure.ref", "08q3gXgAAAAD"},
                                   {"http.request.method", "GET"},
                                   {"network.protocol.version", "1.1.0.0"},
                                   {"network.protocol.name", "HTTPS"},
                                   {"tls.server.name", "cdn.example.net"},
                                   {"user_agent.original", "curl/8.0"},
                                   {"client.address", "203.0.113.9"},
                                   {"source.address", "203.0.113.9"},
                                   {"azure.pop", "AMS"},
                                   {"azure.cache_status", "TCP_HIT"},
                                   {"network.io.direction", "receive"}}));
}

// The fields of the access logs' steps, one per case, over a valid base.
TEST(AzureCategoriesTest, AccessLogFields) {
  // The numeric fields have to be present: with "{}" the category fails on the empty text for
  // http.request.size. There is no trailing comma, so an empty extra still gives valid JSON.
  const std::string base = R"("requestBytes":"1","responseBytes":"2","clientPort":"3","httpStatusCode":"404",)"
                           R"("timeToFirstByte":"0","timeTaken":"0")";
  // The host cases show how two fields share destination.*: a backend "b:1" with an equal endpoint
  // "b:1" writes no network.peer.address, and without a backend the endpoint "edge:443" gives the
  // address and port itself. "N/A" counts as no value for clientIp and originIp, but as a
  // requestUri it is still kept in url.original, with no url.path. Without isReceivedFromClient
  // the CDN log's direction is "transmit", while the Front Door log writes none.
  struct Case {
    // extra holds further JSON members and begins with its own comma, as it is pasted right after
    // the base.
    std::string category, extra;
    Plain::Map want;  // attributes beyond the base's that must be present
    std::vector<std::string> absent;
    // The start of the expected message; empty when the case must succeed.
    std::string error;
  } cases[] = {
      {"AzureCdnAccessLog", R"(,"requestUri":"N/A")", {{"url.original", "N/A"}}, {"url.path"}, ""},
      {"AzureCdnAccessLog",
       R"(,"securityProtocol":"TLS")",
       {},
       {},
       "failed to parse logs from category \"AzureCdnAccessLog\": security protocol \"TLS\" is missing version, "
       "expects format \"<name> <version>\""},
      {"AzureCdnAccessLog",
       R"(,"securityProtocol":"TLS 1 2")",
       {},
       {},
       "failed to parse logs from category \"AzureCdnAccessLog\": security protocol \"TLS 1 2\" has invalid format, "
       "expects \"<name> <version>\""},
      {"AzureCdnAccessLog",
       R"(,"backendHostname":"b:1","endpoint":"b:1")",
       {{"destination.address", "b"}, {"destination.port", int64_t{1}}},
       {"network.peer.address"},
       ""},
      {"AzureCdnAccessLog",
       R"(,"endpoint":"edge:443")",
       {{"destination.address", "edge"}, {"destination.port", int64_t{443}}},
       {},
       ""},
      {"AzureCdnAccessLog", R"(,"endpoint":"[::1]:443")", {{"destination.address", "::1"}}, {}, ""},
      {"AzureCdnAccessLog",
       R"(,"backendHostname":"a:b:c")",
       {},
       {},
       "failed to parse logs from category \"AzureCdnAccessLog\": failed to parse backend hostname \"a:b:c\": "
       "address a:b:c: too many colons in address"},
      {"AzureCdnAccessLog", R"(,"errorInfo":"Timeout")", {{"exception.type", "Timeout"}}, {}, ""},
      {"AzureCdnAccessLog",
       R"(,"errorInfo":"Timeout","ErrorInfo":"Other")",
       {},
       {},
       "failed to parse logs from category \"AzureCdnAccessLog\": unexpected: \"errorInfo\" and \"ErrorInfo\" JSON "
       "fields have different values"},
      {"AzureCdnAccessLog", "", {{"network.io.direction", "transmit"}}, {"exception.type"}, ""},
      {"AzureCdnAccessLog",
       R"(,"requestUri":"http://h:x/")",
       {},
       {},
       "failed to parse logs from category \"AzureCdnAccessLog\": failed to handle \"requestUri\" field: failed to "
       "parse request URI \"http://h:x/\": "},
      {"FrontDoorAccessLog",
       R"(,"originIp":"10.0.0.1:443","hostName":"fd","securityCipher":"AES","clientIp":"N/A")",
       {{"server.address", "10.0.0.1"},
        {"server.port", int64_t{443}},
        {"destination.address", "fd"},
        {"tls.cipher", "AES"}},
       {"network.io.direction", "client.address"},
       ""},
      {"FrontDoorAccessLog", R"(,"originIp":"N/A")", {}, {"server.address", "server.port"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + c.extra);
    Outcome got = Handle(c.category, "{" + base + c.extra + "}");
    if (!c.error.empty()) {
      EXPECT_EQ(got.error.substr(0, c.error.size()), c.error);
      continue;
    }
    ASSERT_EQ(got.error, "");
    // The 404 comes from the base, which shows that the extra members did not disturb the fields
    // before them.
    EXPECT_EQ(got.attrs.at("http.response.status_code"), Plain(int64_t{404}));
    for (const auto& [k, v] : c.want) {
      // Checked before the lookup by at below, which needs the key to exist. A failed ASSERT
      // leaves the test, so later cases do not run.
      ASSERT_EQ(got.attrs.count(k), 1u) << k;
      EXPECT_EQ(got.attrs.at(k), v) << k;
    }
    for (const std::string& k : c.absent) EXPECT_EQ(got.attrs.count(k), 0u) << k;
  }
}

// An empty text also counts as the first of repeated keys: Props::AddText records its position, so
// for "hierarchy":"" followed by "late" the second is dropped, and the empty one writes no
// attribute. "RuleName":5 and "clientIp":[1] would be of the wrong type for a text, yet do no harm
// in Administrative, which does not read them.
TEST(AzureCategoriesTest, PropertiesByName) {
  // The first of repeated keys wins (a null one is skipped); keys in
  // another case, and keys another category reads (of any type), are not
  // the category's.
  constexpr std::string_view kAccess =
      R"("requestBytes":"1","responseBytes":"2","clientPort":"3","httpStatusCode":"200","timeToFirstByte":"0",)"
      R"("timeTaken":"0")";
  struct Case {
    std::string category, properties;
    // The complete result, unlike the partial list in AccessLogFields.
    Plain::Map attrs;
  } cases[] = {
      {"Administrative",
       R"({"entity":"first","entity":"second","message":null,"message":"m","Hierarchy":"h","RuleName":5,
           "clientIp":[1],"entitx":"x","hierarchy":"","hierarchy":"late"})",
       {{"azure.administrative.entity", "first"}, {"azure.administrative.message", "m"}}},
      {"Alert",
       R"({"entity":"e","RuleName":"r","ruleName":"other","Threshold":"1"})",
       {{"azure.alert.rule.name", "r"}, {"azure.alert.threshold", "1"}}},
      {"AzureCdnAccessLog",
       "{" + std::string(kAccess) + R"(,"isReceivedFromClient":true,"isReceivedFromClient":false,"isHIR":1})",
       {{"http.request.size", int64_t{1}},
        {"http.response.size", int64_t{2}},
        {"client.port", int64_t{3}},
        {"http.response.status_code", int64_t{200}},
        {"azure.time_to_first_byte", int64_t{0}},
        {"duration", int64_t{0}},
        {"network.io.direction", "receive"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    Outcome got = Handle(c.category, c.properties);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.attrs, c.attrs);
  }
}

// Category names are case-sensitive ("alert" is unknown, "Alert" is not). A category left to the
// body is refused before its properties are parsed: FrontDoorHealthProbeLog reports "still to
// implement" even for an empty text, where Alert reports a parse failure. ServiceHealth without
// impactedServices fails, since the missing text is read as JSON all the same.
TEST(AzureCategoriesTest, RefusalsAndDecodingFailures) {
  struct Case {
    std::string category, properties, error;
  } cases[] = {
      {"alert", "{}", "failed to parse logs from category \"alert\": category not supported"},
      {"AppServiceHTTPLogs", "{}", "failed to parse logs from category \"AppServiceHTTPLogs\": still to implement"},
      {"FrontDoorHealthProbeLog", "",
       "failed to parse logs from category \"FrontDoorHealthProbeLog\": still to implement"},
      {"Alert", "", "failed to parse logs from category \"Alert\": failed to parse Alert properties: "},
      {"ResourceHealth", R"({"title":1})",
       "failed to parse logs from category \"ResourceHealth\": failed to parse Resource Health properties: "},
      {"AzureCdnAccessLog", "{}",
       "failed to parse logs from category \"AzureCdnAccessLog\": failed to get number in \"\" for field "
       "\"http.request.size\": parsing \"\": invalid syntax"},
      {"Policy", R"({"isComplianceCheck":"true"})",
       "failed to parse logs from category \"Policy\": failed to parse Policy properties: "},
      {"ServiceHealth", R"({"title":"t"})",
       "failed to parse logs from category \"ServiceHealth\": failed to parse Impacted Services properties: "},
      {"Security", R"({"commandLine":"sh","processId":"x"})",
       "failed to parse logs from category \"Security\": failed to get number in \"x\" for field \"process.pid\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category + " " + c.properties);
    Outcome got = Handle(c.category, c.properties);
    // The full message is printed on failure because the comparison shows only its beginning.
    EXPECT_EQ(got.error.substr(0, c.error.size()), c.error) << got.error;
    // The number that fails here is read before any attribute is written, so nothing is left
    // behind.
    if (c.category == "AzureCdnAccessLog") {
      EXPECT_TRUE(got.attrs.empty());
    }
    // Here the command line is written before the process id "x" is found not to be a number, and
    // it stays. A caller must therefore not take the map to be empty after an error.
    if (c.category == "Security") {
      EXPECT_EQ(got.attrs, (Plain::Map{{"process.command_line", "sh"}}));
    }
  }
  Outcome not_supported = Handle("Nope", "{}");
  EXPECT_EQ(not_supported.error, "failed to parse logs from category \"Nope\": category not supported");
  tdata::Owned<tcommon::Map> attrs = tcommon::NewMap();
  // The sentinel has to remain recognisable beneath the wrapped message, so that callers can tell
  // an unknown category from a known one left to the body without comparing texts.
  EXPECT_TRUE(Is(AddRecordAttributes("Nope", "{}", *attrs), ErrCategoryNotSupported()));
  EXPECT_TRUE(Is(AddRecordAttributes("AppServiceAppLogs", "{}", *attrs), ErrStillToImplement()));
}

TEST(AzureCategoriesTest, ServiceHealthAndPolicyLists) {
  // impactedServices is a JSON text inside a JSON string, hence the escaped quotes, and is parsed
  // a second time. The "N/A" service, the false isHIR and the "yes" in IsSynthetic must leave no
  // attribute.
  Outcome health = Handle("ServiceHealth", R"({"title":"Network issue","service":"N/A","stage":"Active","isHIR":false,
    "IsSynthetic":"yes","impactType":"Incident",
    "impactedServices":"[{\"ServiceName\":\"Virtual Machines\",\"ServiceId\":\"1\",\"ImpactedRegions\":[{\"RegionName\":\"West Europe\",\"RegionId\":\"we\"}]},{\"ServiceName\":\"DNS\"}]"})");
  ASSERT_EQ(health.error, "");
  // A service's missing texts are written as "" (the guid here), but a missing region list leaves
  // out the "regions" key, as for DNS.
  EXPECT_EQ(
      health.attrs,
      (Plain::Map{{"azure.servicehealth.impact.services",
                   Plain::List{Plain::Map{{"name", "Virtual Machines"},
                                          {"id", "1"},
                                          {"guid", ""},
                                          {"regions", Plain::List{Plain::Map{{"name", "West Europe"}, {"id", "we"}}}}},
                               Plain::Map{{"name", "DNS"}, {"id", ""}, {"guid", ""}}}},
                  {"azure.servicehealth.title", "Network issue"},
                  {"azure.servicehealth.state", "Active"},
                  {"azure.servicehealth.impact.type", "Incident"}}));
  // The compliance flag is the text "True" and becomes a boolean; lower-case "true" is refused in
  // the test above. An empty policy list writes no attribute.
  Outcome policy = Handle("Policy", R"({"isComplianceCheck":"True","policies":"[]","ancestors":"a"})");
  ASSERT_EQ(policy.error, "");
  EXPECT_EQ(policy.attrs, (Plain::Map{{"azure.policy.compliance_check", true}, {"azure.policy.ancestors", "a"}}));
}

// The elements of the JSON texts in policy and service-health properties:
// each keeps its own texts (the element reader's buffers are reused from
// one text to the next), the first of an element's repeated keys wins, a
// service's name its last, its regions those of each "ImpactedRegions" in
// order.
TEST(AzureCategoriesTest, ListElementsKeepTheirOwnTexts) {
  Outcome first = Handle(
      "Policy", R"({"isComplianceCheck":"False","policies":"[{\"policyDefinitionId\":\"d\\u0031\",)"
                R"(\"policyDefinitionId\":\"d2\",\"policyAssignmentIds\":[\"x\"],\"policyAssignmentScope\":null},)"
                R"({\"policyAssignmentName\":\"n\",\"other\":\"o\",\"policyExemptionIds\":[]}]"})");
  // The first service ends up named "b", with the regions r1, i2 and i3 gathered from its two
  // lists. The second has an empty list, which must give the same result as none.
  Outcome health = Handle(
      "ServiceHealth",
      R"({"impactedServices":"[{\"ServiceName\":\"a\",\"ImpactedRegions\":[{\"RegionName\":\"r1\",\"RegionName\":\"r0\"},)"
      R"({\"RegionId\":\"i2\"}],\"ServiceName\":\"b\",\"ImpactedRegions\":[{\"RegionId\":\"i3\"}]},)"
      R"({\"ServiceId\":\"s\",\"ImpactedRegions\":[]},{\"ServiceGuid\":\"g\",\"ImpactedRegions\":[{\"RegionName\":\"r4\"}]}]"})");
  // Without isComplianceCheck no compliance attribute is expected, in contrast to the explicit
  // "False" above, which is written as false.
  Outcome second = Handle("Policy", R"({"policies":"[{\"policyDefinitionEffect\":\"Deny\"}]"})");
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(health.error, "");
  ASSERT_EQ(second.error, "");
  // Builds an expected policy element: every key listed here is present, "" where the JSON has no
  // text for it, and set then overwrites the few that a case gives.
  const auto policy = [](std::initializer_list<std::pair<std::string, std::string>> set) {
    Plain::Map m;
    for (const char* k : {"definition.id", "definition.name", "definition.display_name", "definition.version",
                          "definition.effect", "definition.reference_id", "set_definition.id", "set_definition.name",
                          "set_definition.display_name", "set_definition.version", "assignment.id", "assignment.name",
                          "assignment.display_name", "assignment.scope"}) {
      m[k] = "";
    }
    for (const auto& [k, v] : set) m[k] = v;
    return Plain(m);
  };
  EXPECT_EQ(first.attrs, (Plain::Map{{"azure.policy.compliance_check", false},
                                     {"azure.policy.policies", Plain::List{policy({{"definition.id", "d1"}}),
                                                                           policy({{"assignment.name", "n"}})}}}));
  EXPECT_EQ(second.attrs,
            (Plain::Map{{"azure.policy.policies", Plain::List{policy({{"definition.effect", "Deny"}})}}}));
  // Both keys are present in a region, the one missing from the JSON as "".
  const auto region = [](std::string name, std::string id) { return Plain(Plain::Map{{"name", name}, {"id", id}}); };
  EXPECT_EQ(
      health.attrs,
      (Plain::Map{
          {"azure.servicehealth.impact.services",
           Plain::List{
               Plain::Map{{"name", "b"},
                          {"id", ""},
                          {"guid", ""},
                          {"regions", Plain::List{region("r1", ""), region("", "i2"), region("", "i3")}}},
               Plain::Map{{"name", ""}, {"id", "s"}, {"guid", ""}},
               Plain::Map{{"name", ""}, {"id", ""}, {"guid", "g"}, {"regions", Plain::List{region("r4", "")}}}}}}));
}

// Brackets are removed only when a port follows: "[::1]:9" gives "::1" and "9", but "[::1]" has no
// port and is returned whole. "h:" is accepted and gives the same empty port as "h", so callers
// cannot tell the two apart. Unbracketed text with several colons, an unclosed bracket and text
// right after the bracket are errors.
TEST(AzureCategoriesTest, SplitHostPort) {
  struct Case {
    std::string_view in, host, port;
    bool ok;
  } cases[] = {{"h:80", "h", "80", true},    {"h", "h", "", true},     {"[::1]:9", "::1", "9", true},
               {"[::1]", "[::1]", "", true}, {"h:", "h", "", true},    {"a:b:c", "", "", false},
               {"[::1", "", "", false},      {"[::1]x", "", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string_view host, port;
    Error err = SplitHostPort(c.in, host, port);
    EXPECT_EQ(!err, c.ok);
    // After an error host and port are not looked at, so nothing is promised about their contents.
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

}  // namespace
}  // namespace quarnel::azurelogs
