/*
 * Checks the conversion of object JSON into log records directly, without a server or receiver. It
 * covers how JSON values map to typed values, which texts are refused, how objects are grouped by
 * namespace, what a watch event adds, and when secret values are replaced. Pulled and watched
 * objects take different public functions but share the code behind them, so the redaction case
 * runs both.
 */
#include "receiver/k8sobjectsreceiver/logdata.h"

#include <gtest/gtest.h>

#include "internal/k8sclient/decode.h"

namespace quarnel::k8sobjectsreceiver {
namespace {

// A fixed instant, so the observed timestamp can be compared for equality.
const tcommon::Timestamp kNow = tcommon::NewTimestampFromTime(
    std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));

// Produces the object type that PullObjectsToLogData looks for; anything else would be skipped
// there. Bad test input throws and fails the calling test.
k8sclient::ObjectPtr Unstructured(const std::string& json) {
  Result<k8sclient::ObjectPtr> o = k8sclient::DecodeObject(json, k8sclient::UnstructuredTransform, {});
  if (!o.ok()) throw std::runtime_error(o.error().Message());
  return *o;
}

// Returns the keys in the order of iteration, so the comparisons below check the order of
// insertion as well as the set of keys.
std::vector<std::string> AttrKeys(const tcommon::Map& m) {
  std::vector<std::string> out;
  m.Range([&](std::string_view k, const tcommon::Value&) {
    out.emplace_back(k);
    return true;
  });
  return out;
}

TEST(LogDataTest, JsonValuesKeepTheirTypes) {
  tdata::Owned<tcommon::Map> m = tcommon::NewMap();
  // Covers each branch of the number handling: -42 fits an integer, 1.5 has a fraction, 2e3 is a
  // whole number written with an exponent and still becomes a double, and the value under "big" is
  // 2^64 - 1, too large for a signed 64-bit integer.
  ASSERT_FALSE(JsonToMap(R"({"s":"text","i":-42,"d":1.5,"e":2e3,"big":18446744073709551615,"t":true,"f":false,)"
                         R"("n":null,"list":[1,"two",[3],{"four":4}],"obj":{"nested":{"deep":"yes"}},"empty":"",)"
                         R"("esc":"a\"b\u00e9\n"})",
                         *m));
  Plain::Map raw = m->AsRaw();
  EXPECT_EQ(raw["s"], Plain("text"));
  EXPECT_EQ(raw["i"].AsInt(), -42);
  EXPECT_DOUBLE_EQ(raw["d"].AsFloat(), 1.5);
  EXPECT_DOUBLE_EQ(raw["e"].AsFloat(), 2000);
  EXPECT_DOUBLE_EQ(raw["big"].AsFloat(), 18446744073709551615.0);
  EXPECT_EQ(raw["t"], Plain(true));
  EXPECT_EQ(raw["f"], Plain(false));
  // A JSON null leaves the value empty, unlike "empty" below, which is a string of length zero.
  EXPECT_TRUE(raw["n"].IsNull());
  ASSERT_TRUE(raw["list"].IsList());
  EXPECT_EQ(raw["list"].AsList().size(), 4u);
  EXPECT_EQ(raw["list"].AsList()[1], Plain("two"));
  EXPECT_EQ(raw["obj"].AsMap().at("nested").AsMap().at("deep"), Plain("yes"));
  EXPECT_EQ(raw["empty"], Plain(""));
  EXPECT_EQ(raw["esc"], Plain("a\"b\xc3\xa9\n"));
}

TEST(LogDataTest, TextsThatAreNotOneObjectFail) {
  tdata::Owned<tcommon::Map> m = tcommon::NewMap();
  // An array, a cut-off object, a bare word and no text at all. The last one is well-formed JSON,
  // but its 100 nested arrays go past the depth limit.
  for (std::string bad : {std::string("[1,2]"), std::string("{\"a\":"), std::string("nope"), std::string(""),
                          "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(JsonToMap(bad, *m));
  }
}

TEST(LogDataTest, PulledObjectsOneResourcePerNamespaceInFirstAppearanceOrder) {
  std::vector<k8sclient::ObjectPtr> objs = {
      Unstructured(R"({"kind":"Pod","metadata":{"name":"p1","namespace":"b"}})"),
      Unstructured(R"({"kind":"Pod","metadata":{"name":"p2","namespace":"a"}})"),
      Unstructured(R"({"kind":"Node","metadata":{"name":"n1"}})"),
      Unstructured(R"({"kind":"Pod","metadata":{"name":"p3","namespace":"b"}})"),
  };
  // The resource name comes from these settings and not from the objects, so the Node in the list
  // is labelled "pods" too.
  Result<tlog::Logs> logs = PullObjectsToLogData(objs, kNow, {.resource = "pods", .version = "1.2.3"});
  ASSERT_TRUE(logs.ok());
  tlog::ResourceLogsSlice rls = logs->ResourceLogs();
  ASSERT_EQ(rls.Len(), 3);
  // Namespace b appears first and collects p1 and p3, although p2 and n1 lie between them. The
  // node has no namespace and gets an entry of its own.
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"b", {"p1", "p3"}}, {"a", {"p2"}}, {"", {"n1"}}};
  for (int i = 0; i < rls.Len(); ++i) {
    SCOPED_TRACE(i);
    tlog::ResourceLogs rl = rls.At(i);
    auto [ns, has] = rl.Resource().Attributes().Get("k8s.namespace.name");
    EXPECT_EQ(has, !want[i].first.empty());
    // An empty namespace leaves the resource without attributes, instead of one with an empty
    // value.
    EXPECT_EQ(rl.Resource().Attributes().Len(), want[i].first.empty() ? 0 : 1);
    if (has) {
      EXPECT_EQ(ns.Str(), want[i].first);
    }
    ASSERT_EQ(rl.ScopeLogs().Len(), 1);
    tlog::ScopeLogs sl = rl.ScopeLogs().At(0);
    EXPECT_EQ(sl.Scope().Name(), kScopeName);
    EXPECT_EQ(sl.Scope().Version(), "1.2.3");
    ASSERT_EQ(sl.LogRecords().Len(), static_cast<int>(want[i].second.size()));
    for (int j = 0; j < sl.LogRecords().Len(); ++j) {
      tlog::LogRecord r = sl.LogRecords().At(j);
      // Pulled objects carry no event attributes even though they have names; those belong to
      // watch events.
      EXPECT_EQ(AttrKeys(r.Attributes()), std::vector<std::string>{"k8s.resource.name"});
      EXPECT_EQ(r.Attributes().Get("k8s.resource.name").first.Str(), "pods");
      EXPECT_EQ(r.ObservedTimestamp(), kNow);
      // Only the observed time is set; the record's own time stays at its default.
      EXPECT_EQ(r.Timestamp(), tcommon::Timestamp());
      EXPECT_EQ(r.Body().Map().Get("metadata").first.Map().Get("name").first.Str(), want[i].second[j]);
    }
  }
}

TEST(LogDataTest, WatchEvents) {
  struct Case {
    const char* name;
    k8sinventory::Event event;
    std::vector<std::string> attrs;
    std::string ns;
  };
  // The event attributes depend on the name in the event, not on the object's metadata. The error
  // status has no name and so keeps just the resource attribute.
  const std::vector<Case> cases = {
      {"named, namespaced",
       {.type = "MODIFIED",
        .object_json = R"({"kind":"Pod","metadata":{"name":"web-1","namespace":"shop"}})",
        .name = "web-1"},
       {"k8s.resource.name", "event.domain", "event.name"},
       "shop"},
      {"cluster-scoped",
       {.type = "ADDED", .object_json = R"({"kind":"Node","metadata":{"name":"n1"}})", .name = "n1"},
       {"k8s.resource.name", "event.domain", "event.name"},
       ""},
      {"an error status has no name",
       {.type = "ERROR", .object_json = R"({"kind":"Status","code":500,"message":"boom"})"},
       {"k8s.resource.name"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<tlog::Logs> logs = WatchObjectsToLogData(c.event, kNow, {.resource = "pods"});
    ASSERT_TRUE(logs.ok()) << logs.error().Message();
    ASSERT_EQ(logs->LogRecordCount(), 1);
    tlog::ResourceLogs rl = logs->ResourceLogs().At(0);
    EXPECT_EQ(rl.Resource().Attributes().Get("k8s.namespace.name").first.Str(), c.ns);
    tlog::LogRecord r = rl.ScopeLogs().At(0).LogRecords().At(0);
    EXPECT_EQ(AttrKeys(r.Attributes()), c.attrs);
    if (!c.event.name.empty()) {
      EXPECT_EQ(r.Attributes().Get("event.domain").first.Str(), "k8s");
      EXPECT_EQ(r.Attributes().Get("event.name").first.Str(), c.event.name);
    }
    // The type is written before the object, and the comparison holds that order.
    EXPECT_EQ(AttrKeys(r.Body().Map()), (std::vector<std::string>{"type", "object"}));
    EXPECT_EQ(r.Body().Map().Get("type").first.Str(), c.event.type);
  }
  // An event without object text is refused, and the message ends with the event's type.
  Result<tlog::Logs> bad = WatchObjectsToLogData({.type = "ADDED"}, kNow, {.resource = "pods"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "received data that wasnt unstructure, ADDED");
}

// Secrets go out with their keys and no values; other kinds keep theirs.
TEST(LogDataTest, SecretValuesAreRedacted) {
  const std::string secret = R"({"kind":"Secret","metadata":{"name":"db","namespace":"shop"},"type":"Opaque",)"
                             R"("data":{"password":"aHVudGVyMg==","user":"YWRtaW4="},"stringData":{"token":"plain"}})";
  // Expects the same keys in both modes, so redaction may change values but not drop entries. The
  // "type" field lies outside data and stringData and must stay as it was.
  auto check = [](const tcommon::Map& object, bool redacted) {
    Plain::Map raw = object.AsRaw();
    const Plain::Map& data = raw.at("data").AsMap();
    EXPECT_EQ(data.size(), 2u);
    EXPECT_EQ(data.at("password"), Plain(redacted ? "[REDACTED]" : "aHVudGVyMg=="));
    EXPECT_EQ(data.at("user"), Plain(redacted ? "[REDACTED]" : "YWRtaW4="));
    EXPECT_EQ(raw.at("stringData").AsMap().at("token"), Plain(redacted ? "[REDACTED]" : "plain"));
    EXPECT_EQ(raw.at("type"), Plain("Opaque"));
  };
  // The same Secret object goes through under both resource names. Only the configured name
  // "secrets" triggers the replacement; the object's own kind plays no part.
  for (const char* resource : {"secrets", "configmaps"}) {
    SCOPED_TRACE(resource);
    bool redacted = std::string_view(resource) == "secrets";
    Result<tlog::Logs> pulled = PullObjectsToLogData({Unstructured(secret)}, kNow, {.resource = resource});
    ASSERT_TRUE(pulled.ok());
    check(pulled->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Map(), redacted);
    Result<tlog::Logs> watched = WatchObjectsToLogData({.type = "ADDED", .object_json = secret, .name = "db"}, kNow,
                                                       {.resource = resource});
    ASSERT_TRUE(watched.ok());
    // In a watch record the object sits one level down, so this also shows that redaction reaches
    // the nested map.
    check(watched->ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0).Body().Map().Get("object").first.Map(),
          redacted);
  }
}

}  // namespace
}  // namespace quarnel::k8sobjectsreceiver
