// One document of 1,000 resource-log records of nine categories (activity
// logs, CDN and Front Door access, firewall, App Service HTTP and
// application logs, one unknown), translated with semantic-convention names
// and by the first translation, against simdjson's on-demand walk of the
// same bytes visiting every value and keeping nothing (the floor of any
// decoder). items_per_second counts records.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>

#include "pkg/translator/azure/azure.h"
#include "pkg/translator/azurelogs/azurelogs.h"

namespace {

// Sets the length of the document, the count each translation must return and the items reported
// per iteration, so the three agree.
constexpr int kRecords = 1000;

// Each entry is the tail of a record, without enclosing braces: Document puts the common fields
// before it and the closing brace after, so an entry must begin with a key and end without a
// comma. The j delimiter is needed because the text holds a closing parenthesis followed by a
// quote, after Cart.Checkout, which would end a plain raw string. The policies and
// impactedServices values are JSON text inside a JSON string, hence the escaped quotes.
const char* const kShapes[] = {
    R"j("category":"Administrative","operationName":"MICROSOFT.COMPUTE/VIRTUALMACHINES/WRITE","resultType":"Success","level":"Information","properties":{"entity":"/subscriptions/0000/vm1","message":"Microsoft.Compute/virtualMachines/write","hierarchy":"t/mg/s"})j",
    R"j("category":"Policy","operationName":"MICROSOFT.AUTHORIZATION/POLICIES/AUDIT/ACTION","level":"Warning","properties":{"isComplianceCheck":"False","resourceLocation":"westeurope","ancestors":"root","policies":"[{\"policyDefinitionId\":\"/providers/d1\",\"policyDefinitionEffect\":\"Audit\",\"policyAssignmentId\":\"a1\"}]"})j",
    R"j("category":"ServiceHealth","operationName":"Microsoft.ServiceHealth/incident/action","level":"Warning","properties":{"title":"Network issue","service":"Virtual Machines","region":"West Europe","stage":"Active","incidentType":"Incident","trackingId":"XY-123","impactedServices":"[{\"ServiceName\":\"Virtual Machines\",\"ServiceId\":\"1\",\"ImpactedRegions\":[{\"RegionName\":\"West Europe\",\"RegionId\":\"we\"}]}]"})j",
    R"j("category":"AzureCdnAccessLog","operationName":"Microsoft.Cdn/Profiles/AccessLog/Write","properties":{"trackingReference":"08q3gXgAAAAD","httpMethod":"GET","httpVersion":"1.1.0.0","requestUri":"https://cdn.example.net:443/a/b.png?x=1","sni":"cdn.example.net","requestBytes":"978","responseBytes":"12310","userAgent":"Mozilla/5.0","clientIp":"203.0.113.9","clientPort":"51000","socketIp":"203.0.113.9","timeToFirstByte":"0.012","timeTaken":"0.250","requestProtocol":"HTTPS","securityProtocol":"TLS 1.2","httpStatusCode":"200","pop":"AMS","cacheStatus":"TCP_HIT","errorInfo":"NoError","endpoint":"edge.example.net","backendHostname":"origin.example.net:443","isReceivedFromClient":true})j",
    R"j("category":"FrontDoorAccessLog","operationName":"Microsoft.Cdn/Profiles/AccessLog/Write","properties":{"trackingReference":"0ab","httpMethod":"POST","httpVersion":"2.0.0.0","requestUri":"https://fd.example.net/api?q=2","requestBytes":"100","responseBytes":"200","userAgent":"curl/8","clientIp":"198.51.100.1","clientPort":"40000","socketIp":"198.51.100.1","timeToFirstByte":"0.01","timeTaken":"0.02","requestProtocol":"HTTPS","securityProtocol":"TLS 1.3","httpStatusCode":"201","pop":"FRA","cacheStatus":"MISS","ErrorInfo":"NoError","hostName":"fd.example.net","originIp":"10.0.0.1:443","securityCipher":"TLS_AES_256_GCM_SHA384"})j",
    R"j("category":"FrontDoorWebApplicationFirewallLog","operationName":"Microsoft.Cdn/Profiles/Write","properties":{"clientIP":"198.51.100.2","clientPort":"41000","socketIP":"198.51.100.2","requestUri":"https://fd.example.net:443/login","ruleName":"DefaultRuleSet-1.0-SQLI","policy":"waf1","action":"Block","host":"fd.example.net","trackingReference":"0cd","policyMode":"prevention"})j",
    R"j("category":"AppServiceHTTPLogs","operationName":"Microsoft.Web/sites/log","properties":{"CsHost":"shop.azurewebsites.net","CIp":"203.0.113.5","SPort":"443","CsUriStem":"/cart","CsUriQuery":"","CsMethod":"GET","TimeTaken":12,"ScStatus":"200","Result":"Success","CsBytes":"0","ScBytes":"5120","UserAgent":"Mozilla/5.0","Protocol":"HTTP/1.1","ComputerName":"RD0003"})j",
    R"j("category":"AppServiceAppLogs","operationName":"Microsoft.Web/sites/functions/log","level":"Error","properties":{"Host":"host1","Method":"Checkout","Source":"Cart.cs","StackTrace":"at Cart.Checkout()","ContainerId":"c1","ExceptionClass":"InvalidOperationException","Message":"cart is empty"})j",
    R"j("category":"SomethingNew","operationName":"Microsoft.New/things/read","properties":{"a":1,"b":"two","c":[1,2,3],"d":{"e":true}})j",
};

// Builds the same text on every call, so the three benchmarks read identical bytes. Record i takes
// shape i % 9: with 1,000 records the first shape appears 112 times and the others 111. Resource
// IDs repeat every 20 records.
std::string Document() {
  std::string doc = R"({"records":[)";
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) doc += ",";
    // Both counters keep a fixed width: the seconds run from 10 to 59 and the last correlation ID
    // group has 12 digits. Record 57 gets second 17 and the group 100000000057.
    doc +=
        R"({"time":"2024-03-05T10:15:)" + std::to_string(10 + i % 50) +
        R"(.1234567Z","resourceId":"/SUBSCRIPTIONS/0000/RESOURCEGROUPS/RG/PROVIDERS/MICROSOFT.X/Y/R)" +
        std::to_string(i % 20) + R"(","correlationId":"7f4c1a4e-0000-4000-8000-)" + std::to_string(100000000000 + i) +
        R"(","callerIpAddress":"203.0.113.7","durationMs":"25","location":"westeurope","identity":{"claims":{"aud":"https://management.core.windows.net/","exp":"1700000000","appid":"app1"}},)" +
        kShapes[i % std::size(kShapes)] + "}";
  }
  return doc + "]}";
}

// Recurses through the value in document order, as on-demand parsing needs, and adds a number
// taken from each scalar to n, which forces the scalar to be parsed. The properties of the last
// shape add 11: 1 for a, 3 for the length of "two", 6 for the array and 1 for true. A parse error
// throws from value().
void Walk(simdjson::ondemand::value v, size_t& n) {
  switch (v.type().value()) {
    case simdjson::ondemand::json_type::object:
      // The key is unescaped but not added to n; it has to be read before the value because the
      // iterator only moves forward.
      for (auto f : v.get_object()) {
        (void)f.unescaped_key();
        Walk(f.value(), n);
      }
      break;
    case simdjson::ondemand::json_type::array:
      for (auto item : v.get_array()) Walk(item.value(), n);
      break;
    case simdjson::ondemand::json_type::string: n += v.get_string().value().size(); break;
    case simdjson::ondemand::json_type::number: n += static_cast<size_t>(v.get_double().value()); break;
    case simdjson::ondemand::json_type::boolean: n += v.get_bool().value(); break;
    default: n += v.is_null().value(); break;
  }
}

void BM_OnDemandWalk(benchmark::State& state) {
  const std::string doc = Document();
  // Kept across iterations so that its buffers can be reused from pass to pass.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    // simdjson may read past the end of its input, so it needs padded storage. The copy is made
    // and freed inside the timed loop and so is part of the floor. It must outlive d, which reads
    // from it.
    simdjson::padded_string padded(doc);
    auto d = parser.iterate(padded);
    size_t n = 0;
    Walk(d.get_value(), n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_OnDemandWalk);

void BM_SemanticConventions(benchmark::State& state) {
  const std::string doc = Document();
  quarnel::azurelogs::ResourceLogsUnmarshaler u{.version = "1.0.0"};
  for (auto _ : state) {
    auto logs = u.UnmarshalLogs(doc);
    // The run counts only if the result holds 1,000 log records, as many as went in; otherwise it
    // is reported as an error. The result is destroyed at the end of the iteration, so freeing it
    // is timed too.
    if (!logs.ok() || logs->LogRecordCount() != kRecords) state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_SemanticConventions);

void BM_FirstTranslation(benchmark::State& state) {
  const std::string doc = Document();
  // Takes the same document, version string and checks as BM_SemanticConventions, so the two rates
  // differ only through the unmarshaler.
  quarnel::azure::ResourceLogsUnmarshaler u{.version = "1.0.0"};
  for (auto _ : state) {
    auto logs = u.UnmarshalLogs(doc);
    if (!logs.ok() || logs->LogRecordCount() != kRecords) state.SkipWithError("translation failed");
    benchmark::DoNotOptimize(logs);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_FirstTranslation);

}  // namespace
