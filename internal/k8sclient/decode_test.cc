/*
 * Checks the decoders with a pod fixture and with short inline JSON. One reducing transform,
 * ReducePod, serves the list and watch tests, so they also show that a caller's own type comes
 * through unchanged. The stream test follows the order used on a real watch: feed the framer,
 * drain its frames, decode each one. The failure tests are tables that pair an input with the
 * error text expected for it.
 */
#include "internal/k8sclient/decode.h"

#include <string>

#include <gtest/gtest.h>

#include "internal/k8sclient/k8stest/fake_server.h"

namespace quarnel::k8sclient {
namespace {

// A pod's reduced form, as a caller keeps it.
struct PodInfo : Object {
  std::string node, ip, phase, owner_uid;
  std::vector<std::string> container_ids;
};

// Copies the fields it wants out of the view, since the view is of no use once decoding has moved
// on. Absent fields are left empty.
ObjectPtr ReducePod(const ObjectView& v) {
  auto p = std::make_shared<PodInfo>();
  FillObject(v, *p);
  p->node = v.String({"spec", "nodeName"});
  p->ip = v.String({"status", "podIP"});
  p->phase = v.String({"status", "phase"});
  v.ForEachItem({"metadata", "ownerReferences"}, [&](const ObjectView& o) {
    // Only the owner marked as controller counts; an owner without the flag is treated as not
    // controlling.
    if (o.Bool({"controller"}).value_or(false)) p->owner_uid = o.String({"uid"});
  });
  v.ForEachItem({"status", "containerStatuses"},
                [&](const ObjectView& c) { p->container_ids.emplace_back(c.String({"containerID"})); });
  return p;
}

// Builds a list of n copies of the fixture pod named pod-0, pod-1 and so on, with resource version
// 777 and the given continue token.
std::string PodList(int n, std::string_view cont = "") {
  std::string pod = k8stest::ReadTestdata("pod.json");
  std::string items;
  for (int i = 0; i < n; ++i) {
    std::string p = pod;
    // 25 is the length of the fixture's pod name. Only its first occurrence is replaced, and if
    // the fixture's name changes, find gives npos and replace throws.
    p.replace(p.find("checkout-7d9f8b6c5d-x2k4p"), 25, "pod-" + std::to_string(i));
    items += (i ? "," : "") + p;
  }
  return R"({"kind":"PodList","apiVersion":"v1","metadata":{"resourceVersion":"777","continue":")" + std::string(cont) +
         R"("},"items":[)" + items + "]}";
}

TEST(DecodeTest, ListIntoReducedForms) {
  Result<ListPage> page = DecodeList(PodList(3, "tok"), ReducePod, {});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->resource_version, "777");
  EXPECT_EQ(page->continue_token, "tok");
  ASSERT_EQ(page->items.size(), 3u);
  // The cast shows that the page holds the very type ReducePod made. Item 2 is the last, so its
  // name also shows that order is kept.
  auto* p = dynamic_cast<const PodInfo*>(page->items[2].get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "pod-2");
  EXPECT_EQ(p->ns, "shop");
  EXPECT_EQ(p->uid, "6f1c2b7e-3a4d-4e5f-9a8b-1c2d3e4f5a6b");
  EXPECT_EQ(p->node, "worker-3");
  EXPECT_EQ(p->ip, "10.244.3.17");
  EXPECT_EQ(p->phase, "Running");
  EXPECT_EQ(p->owner_uid, "0b4e8d2a-6c1f-4a3b-8e7d-9f0a1b2c3d4e");
  EXPECT_EQ(p->container_ids, (std::vector<std::string>{
                                  "containerd://c0ffee1234567890abcdef1234567890abcdef1234567890abcdef1234567890",
                                  "containerd://d00dfeed1234567890abcdef1234567890abcdef1234567890abcdef12345678"}));

  // The default form is the metadata.
  Result<ListPage> meta = DecodeList(PodList(1), {}, {});
  ASSERT_TRUE(meta.ok());
  auto* m = dynamic_cast<const ObjectMeta*>(meta->items[0].get());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->labels.at("app.kubernetes.io/name"), "checkout");
  EXPECT_EQ(m->annotations.at("prometheus.io/port"), "9090");
  ASSERT_EQ(m->owner_references.size(), 1u);
  EXPECT_EQ(m->owner_references[0].kind, "ReplicaSet");
  EXPECT_TRUE(m->owner_references[0].controller);
  EXPECT_EQ(m->creation_timestamp, "2026-12-20T08:14:03Z");

  // An empty list, and members in another order with escaped text.
  Result<ListPage> empty = DecodeList(R"({"items":[],"metadata":{"resourceVersion":"5"},"kind":"PodList"})", {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->items.empty());
  EXPECT_EQ(empty->resource_version, "5");
  Result<ListPage> odd = DecodeList(
      R"({"kind":"X\"items\"","items":[{"metadata":{"name":"a\"b]}"}}] ,"metadata":{"resourceVersion":"6"}})", {}, {});
  // The kind's text contains "items" in escaped quotes, and the pod's name holds a quote and
  // closing brackets. A scan that lost track of strings would take the first for a member or end
  // the item early.
  ASSERT_TRUE(odd.ok()) << odd.error().Message();
  // The item span is raw text; the escape is resolved when the item is parsed.
  EXPECT_EQ(odd->items[0]->name, "a\"b]}");
}

TEST(DecodeTest, LimitsAndMalformedAnswersAreErrors) {
  // The depth and object limits are low enough for small inputs to cross them, while the page
  // limit of 1 MiB takes 120 pods to pass.
  Limits small{.max_page_bytes = 1 << 20, .max_object_bytes = 4096, .max_depth = 16};
  // The item's own brace is the first level, so the 15th of the 40 brackets is the 16th level and
  // goes over the limit of 16.
  std::string deep = R"({"items":[{"metadata":{"name":"x"},"spec":)" + std::string(40, '[') + std::string(40, ']') +
                     "}]}";
  // The wanted text also tells which stage refuses the body. The truncated page fails in the scan,
  // which covers the whole page before any item is parsed. The item with "tru" passes the scan,
  // which does not look at literals inside an item, and fails in the parse.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"page too large", PodList(120), "list page of"},
      {"object too large", PodList(1), "list item of"},
      {"too deep", deep, "nested deeper than 16 levels"},
      {"truncated", PodList(2).substr(0, 9000), "invalid list"},
      {"not an object", "[1,2]", "invalid list: malformed JSON near byte 0"},
      {"item not an object", R"({"items":[1]})", "invalid list: an item is not an object"},
      {"bad item", R"({"items":[{"a":tru}]})", "invalid list item"},
      {"trailing bytes", R"({"items":[]} x)", "invalid list: malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ListPage> page = DecodeList(c.body, {}, small);
    ASSERT_FALSE(page.ok());
    // Looks for a part of the message, because the rest holds byte counts or simdjson's own
    // wording.
    EXPECT_NE(page.error().Message().find(c.want), std::string::npos) << page.error().Message();
  }
}

TEST(DecodeTest, FramerFindsEventsAcrossAnyChunking) {
  std::string pod = k8stest::ReadTestdata("pod.json");
  // The four events are separated by a newline, by two spaces and by CRLF, and a name in the third
  // holds an escaped quote and unbalanced braces.
  std::string stream =
      R"({"type":"ADDED","object":)" + pod + "}\n" +
      R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"900"}}})" +
      R"(  {"type":"DELETED","object":{"metadata":{"name":"x\"}{","namespace":"n","resourceVersion":"901"}}})" +
      "\r\n" + R"({"type":"ERROR","object":{"kind":"Status","code":410,"message":"too old"}})" + "\n";
  // A chunk of 1 splits at every possible place, even between a backslash and its quote; the last
  // size delivers all events in a single Feed.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    EventFramer f({});
    std::vector<WatchEvent> events;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      f.Feed(std::string_view(stream).substr(at, chunk));
      // One chunk can complete several events, so Next is called until it has no more to give.
      for (;;) {
        Result<std::optional<std::string>> frame = f.Next();
        ASSERT_TRUE(frame.ok()) << frame.error().Message();
        if (!*frame) break;
        Result<WatchEvent> ev = DecodeEvent(**frame, ReducePod, {});
        ASSERT_TRUE(ev.ok()) << ev.error().Message();
        events.push_back(*ev);
      }
    }
    // The newline after the last event is not part of a value, so nothing is pending.
    EXPECT_FALSE(f.Pending());
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, WatchEvent::Type::kAdded);
    EXPECT_EQ(events[0].resource_version, "48213");
    // A cast to a reference throws if the object has another type, which fails the test.
    EXPECT_EQ(dynamic_cast<const PodInfo&>(*events[0].object).ip, "10.244.3.17");
    EXPECT_EQ(events[1].type, WatchEvent::Type::kBookmark);
    EXPECT_EQ(events[1].resource_version, "900");
    EXPECT_EQ(events[1].object, nullptr);
    EXPECT_EQ(events[2].type, WatchEvent::Type::kDeleted);
    // The key is the namespace and the name joined by a slash, with the escape in the name
    // decoded.
    EXPECT_EQ(events[2].object->Key(), "n/x\"}{");
    EXPECT_EQ(events[3].type, WatchEvent::Type::kError);
    EXPECT_EQ(events[3].code, 410);
    EXPECT_EQ(events[3].message, "too old");
  }
}

TEST(DecodeTest, FramerAndEventFailures) {
  // Left out here, the page limit keeps its default; the framer does not use it.
  Limits small{.max_object_bytes = 64, .max_depth = 8};
  // The oversized value never ends, so it fails while still incomplete. In the deep one the brace
  // is level 1, and the eighth bracket makes level 9, over the limit of 8.
  struct Case {
    std::string name, stream, want;
  } cases[] = {
      {"garbage", "HTTP/1.1 200 OK\r\n", "invalid watch stream: an event is not a JSON object"},
      {"too large", R"({"type":"ADDED","object":{"metadata":{"name":")" + std::string(100, 'a'),
       "invalid watch stream: an event is larger than the limit of 64 bytes"},
      {"too deep", "{" + std::string(20, '['), "invalid watch stream: an event nests deeper than 8 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventFramer f(small);
    f.Feed(c.stream);
    Result<std::optional<std::string>> frame = f.Next();
    ASSERT_FALSE(frame.ok());
    // These messages are wholly the framer's own, so they are compared in full.
    EXPECT_EQ(frame.error().Message(), c.want);
  }
  // The first case has a known type but no object; the second has an object, so the check gets as
  // far as the type; the third is cut off and fails in the parse.
  struct EventCase {
    std::string frame, want;
  } events[] = {
      {R"({"type":"ADDED"})", "invalid watch event: no object (type \"ADDED\")"},
      {R"({"type":"RENAMED","object":{}})", "invalid watch event: unknown type \"RENAMED\""},
      {R"({"type":"ADDED","object":{"a":})", "invalid watch event"},
  };
  for (const EventCase& c : events) {
    Result<WatchEvent> ev = DecodeEvent(c.frame, {}, {});
    ASSERT_FALSE(ev.ok());
    // Only the beginning is compared, since for a parse failure simdjson's text follows.
    EXPECT_EQ(ev.error().Message().substr(0, c.want.size()), c.want);
  }
}

TEST(DecodeTest, ObjectViewAccessorsAndUnstructured) {
  std::string text = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"n",
      "labels":{"a":"1","b":"2"}},"spec":{"replicas":3,"paused":false,"list":[1,2,3]}})";
  Result<ObjectPtr> obj = DecodeObject(text,
                                       [](const ObjectView& v) -> ObjectPtr {
                                         // The accessors are tested inside the transform because a
                                         // view is valid only while the object is being decoded.
                                         // EXPECT is used since the ASSERT macros do not compile
                                         // in a function that returns a value.
                                         EXPECT_EQ(v.Int({"spec", "replicas"}), 3);
                                         EXPECT_EQ(v.Bool({"spec", "paused"}), false);
                                         // A member of the wrong type reads as absent: a bool
                                         // gives no integer, and the number below gives an empty
                                         // string.
                                         EXPECT_EQ(v.Int({"spec", "paused"}), std::nullopt);
                                         EXPECT_EQ(v.String({"spec", "replicas"}), "");
                                         EXPECT_FALSE(v.At({"spec", "missing"}));
                                         EXPECT_TRUE(v.At({"spec", "list"}).IsArray());
                                         EXPECT_EQ(v.Json({"spec", "list"}), "[1,2,3]");
                                         return UnstructuredTransform(v);
                                       },
                                       {});
  ASSERT_TRUE(obj.ok());
  auto* u = dynamic_cast<const Unstructured*>(obj->get());
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->kind, "Deployment");
  EXPECT_EQ(u->api_version, "apps/v1");
  EXPECT_EQ(u->labels.size(), 2u);
  // The input has a line break inside it, so this shows that the stored text was minified.
  EXPECT_EQ(u->json.find('\n'), std::string::npos);
  EXPECT_NE(u->json.find(R"("replicas":3)"), std::string::npos);

  StatusBody st = DecodeStatus(R"({"kind":"Status","code":410,"reason":"Expired","message":"too old"})");
  EXPECT_EQ(st.code, 410);
  EXPECT_EQ(st.reason, "Expired");
  // An HTML page, such as a proxy may answer with, is not JSON and gives the default value.
  EXPECT_EQ(DecodeStatus("<html>").code, 0);
}

}  // namespace
}  // namespace quarnel::k8sclient
