/*
 * Checks how two kubelet JSON bodies, the stats summary and the pod list, are decoded into typed
 * records. Bodies come from the kubelettest generators or are written inline. Several tests damage
 * a good body in one place and compare the outcome with TreeTakes, a simdjson DOM parse that
 * serves as the reference for what must be taken or refused. One SummaryDecoder handles many
 * bodies within a test, so a failed decode must leave no trace in the next. The remaining tests
 * pin down how absent, mistyped and repeated members are read, and how long decoded texts stay
 * valid.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include "internal/kubelet/kubelettest/fake_kubelet.h"
#include "receiver/kubeletstatsreceiver/internal/kubelet/stats.h"

namespace quarnel::kubeletstatsreceiver::kubelet {
namespace {

namespace kt = quarnel::kubelet::kubelettest;

// Expected values are Unix nanoseconds. Since -1 marks a refusal, the instant one nanosecond
// before 1970 cannot be listed as a good case; the 1969 row lies a whole second before it, and
// shows that a negative result is valid.
TEST(KubeletDecodeTest, Times) {
  struct Case {
    std::string text;
    int64_t want;  // -1: an error
  };
  // The offset is subtracted: 01:00 at +01:00 is 00:00 UTC, hence the same 1767225600 seconds as
  // in the first row. A fraction is scaled to nine digits, so .5 adds 500000000. Signed 64-bit
  // nanoseconds reach roughly from the year 1677 to 2262, which puts both 4052 and 1600 out of
  // range.
  const std::vector<Case> cases = {
      {"2026-01-01T00:00:00Z", 1767225600LL * 1000000000},
      {"2026-01-01T00:00:10.5Z", 1767225610LL * 1000000000 + 500000000},
      {"2026-01-01T01:00:00+01:00", 1767225600LL * 1000000000},
      {"1969-12-31T23:59:59Z", -1000000000LL},
      {"2024-02-29T12:00:00.123456789Z", 1709208000LL * 1000000000 + 123456789},
      {"2026-01-01 00:00:00Z", -1},
      {"2026-13-01T00:00:00Z", -1},
      {"2026-01-01T00:00:00", -1},
      {"2026-01-01T00:00:00.Z", -1},
      {"2026-01-01T00:00:00Zjunk", -1},
      {"", -1},
      // Beyond what 64-bit Unix nanoseconds hold: refused, not wrapped.
      {"4052-01-01T00:00:00Z", -1},
      {"1600-01-01T00:00:00Z", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> t = ParseTime(c.text);
    if (c.want == -1) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().Message(), "invalid time " + Quote(c.text));
    } else {
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(*t, c.want);
    }
  }
}

// Decodes a full generated body and then a sparse one with the same decoder. Optionals are tested
// with ASSERT before they are dereferenced, because a failed ASSERT leaves the test before an
// empty one is read.
TEST(KubeletDecodeTest, SummaryFieldsAndAbsentNumbers) {
  kt::NodeShape shape{.pods = 3, .containers_per_pod = 2};
  SummaryDecoder d;
  Result<Summary> s = d.Decode(kt::SummaryJSON(shape, {.tick = 1}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->node.node_name, "node-1");
  ASSERT_EQ(s->node.system_containers.size(), 3u);
  EXPECT_EQ(s->node.system_containers[1].name, "runtime");
  ASSERT_TRUE(s->node.rlimit && s->node.rlimit->max_pid);
  EXPECT_EQ(*s->node.rlimit->max_pid, 4194304);
  ASSERT_TRUE(s->node.network);
  EXPECT_EQ(s->node.network->default_interface.name, "eth0");
  ASSERT_EQ(s->node.network->interfaces.size(), 2u);
  EXPECT_EQ(s->node.network->interfaces[1].name, "eth1");
  ASSERT_EQ(s->pods.size(), 3u);
  const PodStats& p = s->pods[0];
  EXPECT_EQ(p.pod_ref.uid, kt::PodUID(0));
  EXPECT_EQ(p.pod_ref.ns, "shop");
  ASSERT_TRUE(p.cpu && p.cpu->usage_core_nano_seconds);
  // 20 + 10 * 2.5 is 45 core seconds, so 45000000000 nanoseconds are expected. The product is
  // exact in a double and the cast loses nothing.
  EXPECT_EQ(*p.cpu->usage_core_nano_seconds, static_cast<uint64_t>((20 + 10 * 2.5) * 1e9));
  // The sample lies 3610 seconds after 2026-01-01T00:00:00Z; its text form must come back as Unix
  // nanoseconds.
  EXPECT_EQ(p.cpu->time, (1767225600LL + 3600 + 10) * 1000000000);
  ASSERT_EQ(p.containers.size(), 2u);
  ASSERT_TRUE(p.containers[1].logs && p.containers[1].logs->used_bytes);
  EXPECT_EQ(*p.containers[1].logs->used_bytes, 301u);
  ASSERT_EQ(p.volume.size(), 2u);
  EXPECT_EQ(p.volume[1].name, "vol-configMap");
  EXPECT_EQ(p.volume[1].fs.inodes_used, 10u);
  ASSERT_TRUE(p.ephemeral_storage);

  // Absent records and numbers stay empty; a number of another type is absent.
  Result<Summary> sparse = d.Decode(
      R"({"node":{"nodeName":"n","cpu":{"usageNanoCores":5}},"pods":[{"podRef":{"uid":"u"},"memory":{"usageBytes":"7"}}]})");
  ASSERT_TRUE(sparse.ok()) << sparse.error().Message();
  ASSERT_TRUE(sparse->node.cpu);
  // The cpu record exists because its object does. Its missing time reads as 0, whereas a missing
  // number stays an empty optional.
  EXPECT_EQ(sparse->node.cpu->time, 0);
  EXPECT_FALSE(sparse->node.cpu->usage_core_nano_seconds);
  // Comparing an optional with a plain value fails when it is empty, so this line checks presence
  // as well.
  EXPECT_EQ(sparse->node.cpu->usage_nano_cores, 5u);
  EXPECT_FALSE(sparse->node.memory);
  EXPECT_FALSE(sparse->node.rlimit);
  ASSERT_EQ(sparse->pods.size(), 1u);
  ASSERT_TRUE(sparse->pods[0].memory);
  // The text "7" does not count as a number, so the field stays empty, yet the memory record
  // around it is kept.
  EXPECT_FALSE(sparse->pods[0].memory->usage_bytes);
  EXPECT_TRUE(sparse->pods[0].containers.empty());
}

TEST(KubeletDecodeTest, BadBodies) {
  const std::string good = kt::SummaryJSON({.pods = 2}, {});
  struct Case {
    std::string name, body, want;
  };
  // Except for the empty body, just the start of the message is given, so the test does not depend
  // on which fault is reported first. The 100 nested arrays, for example, are both too deep and
  // not an object.
  const std::vector<Case> cases = {
      {"empty", "", "invalid summary: Empty: no JSON found"},
      {"truncated", good.substr(0, good.size() / 2), "invalid summary: "},
      {"garbage", "<html>oops</html>", "invalid summary: "},
      {"not an object", "[1,2]", "invalid summary: "},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "invalid summary: "},
  };
  SummaryDecoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Summary> s = d.Decode(c.body);
    ASSERT_FALSE(s.ok());
    // A search by rfind from position 0 can match at the front alone, so a result of 0 means that
    // the message starts with the wanted text.
    EXPECT_EQ(s.error().Message().rfind(c.want, 0), 0u) << s.error().Message();
  }
  // The decoder keeps working after failures.
  EXPECT_TRUE(d.Decode(good).ok());
  Result<PodList> pl = DecodePodList("{\"items\":[");
  ASSERT_FALSE(pl.ok());
  EXPECT_EQ(pl.error().Message().rfind("invalid pod list: ", 0), 0u);
}

// Whether a tree parser (nesting up to 64 deep) takes the body as a
// summary (an object, checked whole): what the decoder must refuse and
// accept alike.
bool TreeTakes(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The depth limit has to be set through allocate before parsing. It must agree with the limit
  // the decoders apply, or the two sides would differ on deeply nested bodies.
  if (body.empty() || parser.allocate(body.size(), 64) != simdjson::SUCCESS) return false;
  // Parsing builds the tree for the whole document, so faults in members that no record uses are
  // found too. The object test then turns down valid JSON such as 12 or null.
  return parser.parse(body).get(doc) == simdjson::SUCCESS && doc.is_object();
}

// Faults placed deep in the body, in the last pod's last container or
// after every pod, where a decoder that reads only what it needs, or stops
// early, would miss them.
TEST(KubeletDecodeTest, RefusesWhatATreeParserRefuses) {
  const std::string good = kt::SummaryJSON({.pods = 4, .containers_per_pod = 2}, {.tick = 1});
  // Points just behind the opening brace of the last pod, so an inserted member that ends in a
  // comma lands before podRef. This relies on podRef being written as the first key of a pod.
  const size_t last_pod = good.rfind("{\"podRef\"") + 1;
  // The searched text is ten characters long, so this points just behind the brace of the last
  // memory object, where a member can be inserted in the same way.
  const size_t last_memory = good.rfind("\"memory\":{") + 10;
  auto in_pod = [&](std::string_view member) { return std::string(good).insert(last_pod, member); };
  auto in_memory = [&](std::string_view member) { return std::string(good).insert(last_memory, member); };
  struct Case {
    std::string name, body;
    // When this is empty, the test asks for the common prefix and some text after it, whatever
    // that text says.
    std::string reason;  // simdjson's, when it is certain
  };
  // Some rows depend on exact bytes. 18446744073709551616 is 2 to the power of 64, one more than
  // an unsigned 64-bit integer holds. A z follows the raw control character because a hex digit
  // there would be taken into the C++ escape. The byte c3 opens a two-byte UTF-8 sequence that is
  // not continued. The 70 arrays sit inside the root object, the pods array and the pod, which
  // makes 73 levels against a limit of 64.
  const std::vector<Case> cases = {
      {"number with a leading zero, unread member", in_pod("\"x\":01,"), ""},
      {"number without digits after the point, read member", in_memory("\"usageBytes\":1.e5,"), ""},
      {"lone minus", in_memory("\"rssBytes\":-,"), ""},
      {"integer beyond 64 bits", in_memory("\"rssBytes\":18446744073709551616,"), ""},
      {"bad atom", in_pod("\"x\":tru,"), ""},
      {"atom with junk", in_pod("\"x\":nullx,"), ""},
      {"bad escape in a text", in_pod("\"x\":\"a\\qb\","), ""},
      {"bad escape in a key", in_memory("\"\\q\":1,"), ""},
      {"bad unicode escape", in_pod("\"x\":\"\\u12\","), ""},
      {"raw control character in a text", in_pod("\"x\":\"a\x01z\","), ""},
      {"invalid UTF-8 in a text", in_pod("\"x\":\"\xff\xfe\","), ""},
      {"invalid UTF-8 in a read text", std::string(good).replace(good.rfind("\"name\":\"") + 8, 1, "\xc3"), ""},
      {"missing colon", in_pod("\"x\" 1,"), ""},
      {"missing comma", in_memory("\"a\":1 \"b\":2,"), ""},
      {"trailing comma in an array", in_pod("\"x\":[1,],"), ""},
      {"empty member", in_pod(","), ""},
      {"brackets crossed", in_pod("\"x\":[1},"), ""},
      {"too deep in a pod", in_pod("\"x\":" + std::string(70, '[') + std::string(70, ']') + ","),
       simdjson::error_message(simdjson::DEPTH_ERROR)},
      {"text after the root", good + "x", ""},
      {"a second root", good + "{}", ""},
      {"junk between pods", std::string(good).insert(last_pod - 1, "1 "), ""},
      {"bad escape in a root key", "{\"\\q\":1," + good.substr(1), ""},
      {"bad value of an unknown root member", "{\"other\":[1,2,,3]," + good.substr(1), ""},
      {"bad node after the pods", good.substr(0, good.size() - 1) + ",\"node\":{\"nodeName\":x}}", ""},
      {"an array", "[" + good + "]", simdjson::error_message(simdjson::INCORRECT_TYPE)},
      {"a text", "\"summary\"", simdjson::error_message(simdjson::INCORRECT_TYPE)},
      {"a number", "12", simdjson::error_message(simdjson::INCORRECT_TYPE)},
      {"null", "null", simdjson::error_message(simdjson::INCORRECT_TYPE)},
      {"spaces only", " \n\t ", simdjson::error_message(simdjson::EMPTY)},
  };
  SummaryDecoder d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the case itself first: if the tree parser took this body, a refusal by the decoder
    // would be no proof of agreement.
    ASSERT_FALSE(TreeTakes(c.body));
    Result<Summary> s = d.Decode(c.body);
    ASSERT_FALSE(s.ok());
    const std::string& msg = s.error().Message();
    ASSERT_EQ(msg.rfind("invalid summary: ", 0), 0u) << msg;
    EXPECT_GT(msg.size(), std::string_view("invalid summary: ").size()) << msg;
    if (!c.reason.empty()) {
      EXPECT_EQ(msg, "invalid summary: " + c.reason);
    }
    // The pod-by-pod decode refuses it too.
    EXPECT_TRUE(d.DecodeEach(
        c.body, [](const NodeStats&) {}, [](const PodStats&) {}));
  }
  // The same decoder has by now failed on all the cases above and must still take the intact body.
  EXPECT_TRUE(d.Decode(good).ok());
}

// Every cut of a summary is refused, and so is every byte changed into one
// that the tree parser refuses there; where the tree parser still takes
// the body, so does the decoder.
TEST(KubeletDecodeTest, CutsAndChangedBytesAsATreeParser) {
  // The shape is small because the work grows with the square of the body's length: one decode for
  // each cut, then fifteen changed bodies for each byte, each of them parsed whole by both sides.
  const std::string good = kt::SummaryJSON({.pods = 2, .containers_per_pod = 1, .system_containers = {"kubelet"}},
                                           {.tick = 1});
  SummaryDecoder d;
  // Cuts run from the empty body to the one that lacks just its last byte; the full length is left
  // out because it is valid.
  for (size_t n = 0; n < good.size(); ++n) {
    ASSERT_FALSE(d.Decode(good.substr(0, n)).ok()) << "cut at " << n;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    // These characters can change the structure or break a token: quote, brackets, comma, colon,
    // backslash, space, parts of numbers, a stray letter and a raw control character.
    for (char c : std::string_view("\"{}[],:0x\\ -.e\x01")) {
      std::string body = good;
      body[at] = c;
      // The outcome is computed for each body because a change can be harmless, such as a letter
      // within a name becoming x. Where the byte already had this value the body is unchanged and
      // both sides must take it.
      const bool want = TreeTakes(body);
      Result<Summary> s = d.Decode(body);
      ASSERT_EQ(s.ok(), want) << "byte " << at << " set to " << int{c} << ": "
                              << (s.ok() ? std::string("taken") : s.error().Message()) << "\n"
                              << body;
    }
  }
}

// Brackets, quotes and backslashes inside texts, at every offset from a
// pod's start (so across the 64-byte steps the top is split by), neither
// end a pod nor open one.
TEST(KubeletDecodeTest, BracketsAndEscapesInTexts) {
  SummaryDecoder d;
  const std::vector<std::pair<std::string, std::string>> texts = {
      {R"(}]})", "}]}"}, {R"({[{[)", "{[{["},       {R"(a\"}b)", "a\"}b"},
      {R"(\\)", "\\"},   {R"(\\\"]\\)", "\\\"]\\"}, {R"(\u007d\/)", "}/"},
  };
  for (const auto& [raw, want] : texts) {
    // Padding from 0 to 139 characters moves the raw text through each position of a 64-byte step
    // at least twice, so its quotes and backslashes also fall right at the edge between two steps.
    for (size_t pad = 0; pad < 140; ++pad) {
      SCOPED_TRACE(raw + " after " + std::to_string(pad));
      const std::string name = std::string(pad, 'p') + raw;
      const std::string body = R"({"pods":[{"podRef":{"name":")" + name + R"(","uid":"u1"},"x":")" + raw +
                               R"("},{"podRef":{"uid":"u2"},"containers":[{"name":")" + raw + R"("}]}]})";
      ASSERT_TRUE(TreeTakes(body));
      Result<Summary> s = d.Decode(body);
      ASSERT_TRUE(s.ok()) << s.error().Message();
      ASSERT_EQ(s->pods.size(), 2u);
      EXPECT_EQ(s->pods[0].pod_ref.name, std::string(pad, 'p') + want);
      EXPECT_EQ(s->pods[1].pod_ref.uid, "u2");
      ASSERT_EQ(s->pods[1].containers.size(), 1u);
      EXPECT_EQ(s->pods[1].containers[0].name, want);
      // Without the closing quote of the last text, nothing ends.
      const std::string open = body.substr(0, body.rfind('"'));
      // The brackets put back are the body's own ending, but they now lie inside the unclosed text
      // and must not count as structure.
      EXPECT_FALSE(d.Decode(open + "}]}]}").ok());
    }
  }
}

// Values of other types read as absent, repeated keys as a tree's lookups
// and the records' own loop read them, escaped keys unescaped.
TEST(KubeletDecodeTest, TypesAndRepeatedKeys) {
  SummaryDecoder d;
  Result<Summary> s = d.Decode(R"({"no\u0064e":{"nodeName":"a","nodeName":"b","cpu":{"usageNanoCores":1,
    "usageNanoCores":2,"time":5},"cpu":{"usageNanoCores":3},"memory":[],"rlimit":{"maxpid":1e3,"curproc":-4},
    "fs":{"usedBytes":-1,"capacityBytes":-0.5,"inodes":1.5,"availableBytes":7}},
    "pods":[1,"x",{"podRef":{"uid":7,"name":"p","name":"q"},"containers":{},"volume":[{"name":"v",
    "name":"w","usedBytes":3,"usedBytes":"4"},null],"network":{"name":"eth0","interfaces":[{"name":"i1"}],
    "interfaces":[{"name":"i2"}],"rxBytes":9}}],"pods":[{"podRef":{"uid":"second"}}]})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const NodeStats& n = s->node;
  EXPECT_EQ(n.node_name, "a");
  ASSERT_TRUE(n.cpu);
  EXPECT_EQ(n.cpu->usage_nano_cores, 2u);
  // The time was given as the number 5 instead of a text, which reads like a missing time.
  EXPECT_EQ(n.cpu->time, 0);
  EXPECT_FALSE(n.memory);
  ASSERT_TRUE(n.rlimit);
  // 1e3 is written as a floating-point number, so it does not count as an integer although its
  // value is whole. The process count is signed and keeps its -4.
  EXPECT_FALSE(n.rlimit->max_pid);
  EXPECT_EQ(n.rlimit->num_of_running_processes, -4);
  ASSERT_TRUE(n.fs);
  // A negative number does not fit an unsigned field, and -0.5 and 1.5 are no integers, so of the
  // four fs numbers availableBytes alone is kept.
  EXPECT_FALSE(n.fs->used_bytes);
  EXPECT_FALSE(n.fs->capacity_bytes);
  EXPECT_FALSE(n.fs->inodes);
  EXPECT_EQ(n.fs->available_bytes, 7u);
  // The entries 1 and "x" of the first pods array are skipped because they are not objects, which
  // leaves one pod.
  ASSERT_EQ(s->pods.size(), 1u);
  const PodStats& p = s->pods[0];
  EXPECT_EQ(p.pod_ref.uid, "");
  EXPECT_EQ(p.pod_ref.name, "p");
  EXPECT_TRUE(p.containers.empty());
  ASSERT_EQ(p.volume.size(), 1u);
  EXPECT_EQ(p.volume[0].name, "v");
  // usedBytes is 3 and then the text "4". The later value decides even though its type is wrong,
  // so the 3 does not survive.
  EXPECT_FALSE(p.volume[0].fs.used_bytes);
  ASSERT_TRUE(p.network);
  EXPECT_EQ(p.network->default_interface.name, "eth0");
  EXPECT_EQ(p.network->default_interface.rx_bytes, 9u);
  // Repeated interfaces arrays are joined in order, i1 and then i2, unlike the repeated pods
  // array, where the first one decides.
  ASSERT_EQ(p.network->interfaces.size(), 2u);
  EXPECT_EQ(p.network->interfaces[1].name, "i2");

  // Texts stay valid once the body is gone, the summary moved.
  std::string body = kt::SummaryJSON({.pods = 300, .containers_per_pod = 2}, {});
  Result<Summary> big = d.Decode(body);
  ASSERT_TRUE(big.ok());
  // Overwriting the bytes in place, instead of freeing them, makes the check dependable: a text
  // that still pointed into the body would now read as spaces and fail the comparisons below.
  body.assign(body.size(), ' ');
  Summary moved = std::move(*big);
  EXPECT_EQ(moved.pods[299].pod_ref.uid, kt::PodUID(299));
  EXPECT_EQ(moved.pods[299].containers[1].name, kt::ContainerName(1));
  EXPECT_EQ(moved.node.system_containers[2].name, "pods");
}

TEST(KubeletDecodeTest, PodList) {
  Result<PodList> pl = DecodePodList(kt::PodListJSON({.pods = 6, .containers_per_pod = 2}));
  ASSERT_TRUE(pl.ok()) << pl.error().Message();
  ASSERT_EQ(pl->items.size(), 6u);
  const Pod& claim = pl->items[4];
  EXPECT_EQ(claim.uid, kt::PodUID(4));
  ASSERT_EQ(claim.volumes.size(), 2u);
  EXPECT_EQ(claim.volumes[0].source.kind, VolumeSource::Kind::kOther);  // projected
  EXPECT_EQ(claim.volumes[1].source.kind, VolumeSource::Kind::kPersistentVolumeClaim);
  EXPECT_EQ(claim.volumes[1].source.claim_name, "data-4");
  ASSERT_EQ(claim.containers.size(), 2u);
  // Quantities are kept as the text in the pod spec, such as 500m or 64Mi. Turning them into
  // numbers is left to GetContainerResources in podmetadata.cc.
  EXPECT_EQ(claim.containers[0].cpu_limit, "500m");
  EXPECT_EQ(claim.containers[0].memory_request, "64Mi");
  ASSERT_EQ(claim.container_statuses.size(), 2u);
  EXPECT_EQ(claim.container_statuses[1].container_id, kt::ContainerID(4, 1));
  // Pod 2's last container sets no limit.
  EXPECT_EQ(pl->items[2].containers[1].cpu_limit, "");
  EXPECT_EQ(pl->items[2].containers[1].cpu_request, "250m");

  // A volume's kind follows from which source member its object holds, and the fields of that
  // member fill the matching aws, gce or glusterfs record.
  Result<PodList> kinds = DecodePodList(R"({"items":[{"metadata":{"uid":"u"},"spec":{"volumes":[
    {"name":"a","awsElasticBlockStore":{"volumeID":"vol-1","fsType":"ext4","partition":2}},
    {"name":"g","gcePersistentDisk":{"pdName":"disk","fsType":"xfs"}},
    {"name":"f","glusterfs":{"endpoints":"ep","path":"/p"}},
    {"name":"s","secret":{},"emptyDir":{}}]},
    "status":{"initContainerStatuses":[{"name":"init","containerID":"docker://abc"}]}}]})");
  ASSERT_TRUE(kinds.ok()) << kinds.error().Message();
  const Pod& p = kinds->items[0];
  ASSERT_EQ(p.volumes.size(), 4u);
  EXPECT_EQ(p.volumes[0].source.aws.volume_id, "vol-1");
  EXPECT_EQ(p.volumes[0].source.aws.partition, 2);
  EXPECT_EQ(p.volumes[1].source.gce.pd_name, "disk");
  EXPECT_EQ(p.volumes[2].source.glusterfs.path, "/p");
  // The first kind in the fixed order decides: emptyDir before secret.
  EXPECT_EQ(p.volumes[3].source.kind, VolumeSource::Kind::kEmptyDir);
  ASSERT_EQ(p.init_container_statuses.size(), 1u);
}

// The pod list split by hand, each pod parsed on its own: it takes and
// refuses what a tree parser of the whole body does (every cut of a list,
// faults in its last pod and after it, nesting counted from the root), the
// first "items" decides, and only the fields asked for are kept.
TEST(KubeletDecodeTest, PodListAsATreeParserWouldTakeIt) {
  const std::string good = kt::PodListJSON({.pods = 3, .containers_per_pod = 2});
  for (size_t cut = 0; cut < good.size(); ++cut) {
    const std::string body = good.substr(0, cut);
    ASSERT_EQ(DecodePodList(body).ok(), TreeTakes(body)) << cut;
  }
  // As in the summary tests, this points just behind the last pod's opening brace and relies on
  // metadata being the pod's first key.
  const size_t last_pod = good.rfind("{\"metadata\"") + 1;
  auto in_pod = [&](std::string_view member) { return std::string(good).insert(last_pod, member); };
  // Builds a member with n nested arrays. The root object, the items array and the pod already
  // take three levels, so n = 61 reaches exactly 64 and is taken, while 62 reaches 65 and is
  // refused.
  auto nested = [](int n) { return "\"x\":" + std::string(n, '[') + std::string(n, ']') + ","; };
  struct Case {
    std::string name, body;
    bool takes;
  };
  const std::vector<Case> cases = {
      {"bad atom in a pod", in_pod("\"x\":tru,"), false},
      {"bad escape in a pod's text", in_pod("\"x\":\"a\\qb\","), false},
      {"brackets crossed in a pod", in_pod("\"x\":[1},"), false},
      {"64 deep from the root", in_pod(nested(61)), true},
      {"65 deep from the root", in_pod(nested(62)), false},
      {"trailing comma among the items", good.substr(0, good.size() - 2) + ",]}", false},
      {"text after the root", good + "x", false},
      {"bad value of another root member", "{\"other\":[1,,2]," + good.substr(1), false},
      {"bad escape in a root key", "{\"\\q\":1," + good.substr(1), false},
      {"escaped root key", "{\"\\u0069tems\":[]," + good.substr(1), true},
      {"items not an array", R"({"items":{"a":1}})", true},
      {"an array", "[" + good + "]", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected outcome is checked against the tree parser before the decoder, so a wrong entry
    // in the table shows up as such.
    ASSERT_EQ(TreeTakes(c.body), c.takes);
    Result<PodList> pl = DecodePodList(c.body);
    ASSERT_EQ(pl.ok(), c.takes) << (pl.ok() ? "" : pl.error().Message());
    if (!pl.ok()) {
      EXPECT_EQ(pl.error().Message().rfind("invalid pod list: ", 0), 0u) << pl.error().Message();
    }
  }

  // The first "items" decides; an item that is no object is skipped.
  Result<PodList> first = DecodePodList(
      R"({"items":[1,{"metadata":{"uid":"a"}},"x"],"items":[{"metadata":{"uid":"b"}}]})");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->items.size(), 1u);
  EXPECT_EQ(first->items[0].uid, "a");
  // The first items member decides even when it is not an array. The list is then empty, the later
  // array is not consulted, and no error is raised.
  Result<PodList> not_array = DecodePodList(R"({"items":{},"items":[{"metadata":{"uid":"b"}}]})");
  ASSERT_TRUE(not_array.ok());
  EXPECT_TRUE(not_array->items.empty());

  // Only the fields asked for.
  Result<PodList> ids = DecodePodList(good, {.resources = false, .container_ids = true, .volumes = false});
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  ASSERT_EQ(ids->items.size(), 3u);
  EXPECT_EQ(ids->items[2].uid, kt::PodUID(2));
  EXPECT_TRUE(ids->items[2].containers.empty());
  EXPECT_TRUE(ids->items[2].volumes.empty());
  ASSERT_EQ(ids->items[2].container_statuses.size(), 2u);
  EXPECT_EQ(ids->items[2].container_statuses[1].container_id, kt::ContainerID(2, 1));
  Result<PodList> specs = DecodePodList(good, {.resources = true, .container_ids = false, .volumes = true});
  ASSERT_TRUE(specs.ok());
  EXPECT_TRUE(specs->items[1].container_statuses.empty());
  ASSERT_EQ(specs->items[1].containers.size(), 2u);
  EXPECT_EQ(specs->items[1].containers[1].memory_limit, "128Mi");
  ASSERT_EQ(specs->items[1].volumes.size(), 2u);
}

}  // namespace
}  // namespace quarnel::kubeletstatsreceiver::kubelet
