/*
 * Exercises the watch client and the record types behind its cache without a cluster. A Fixture
 * builds a client from rules, associations, exclusions and filters on a test meter; since Start is
 * not called, the tests act as the informers, handing objects to the event handlers and running
 * delete passes by hand with a grace period of their choice. Results are read back through the
 * lookups, the entry and queue counts and the meter's values. Order matters within a test: owner
 * lookups read what the cache holds at the time of the call, and a delete only queues entries
 * until a pass removes them.
 */
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

#include <gtest/gtest.h>

#include <re2/re2.h>
#include "featuregate/testing/gate.h"
#include "processor/k8sattributesprocessor/internal/kube/kubetest.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "component/component.h"
#include "internal/k8sclient/client.h"
#include "processor/k8sattributesprocessor/internal/kube/extract.h"
#include "processor/k8sattributesprocessor/internal/metadata/test_meter.h"

namespace quarnel::k8sattributesprocessor::kube {
namespace {

using namespace std::chrono_literals;
using featuregate::testing::ScopedGate;
using metadata::Kind;

// A client that is never asked anything: nothing here is started.
ClientBundleMaker Unreachable() {
  // ClientPtr names the k8sclient client, not the kube::Client interface of this namespace.
  // Building it sends nothing by itself, and the informers list and watch only after Start, so the
  // unusable host is not noticed.
  return [](const k8sclient::APIConfig&) -> Result<ClientPtr> {
    Result<std::shared_ptr<k8sclient::Client>> c = k8sclient::Client::New({.host = "https://127.0.0.1:1"});
    if (!c.ok()) return c.error();
    return *c;
  };
}

// The client is declared last, so it is destroyed first, while the settings and the meter provider
// it was built on still exist. NewWatchClient takes the settings by pointer, so they have to be a
// member here and not a temporary.
struct Fixture {
  std::shared_ptr<metadata::TestMeterProvider> meter = std::make_shared<metadata::TestMeterProvider>();
  component::TelemetrySettings set;
  std::shared_ptr<WatchClient> client;

  // Exclusions come before filters in these parameters, although ClientArgs declares them the
  // other way round. What is not passed on keeps its default: there is no waiting for metadata and
  // both the sync period and the grace period are zero. Tests therefore pass the grace period to
  // DeleteLoopProcessing themselves.
  explicit Fixture(ExtractionRules rules = {}, std::vector<Association> assocs = {}, Excludes exclude = {},
                   Filters filters = {}) {
    set.meter_provider = meter;
    Result<std::shared_ptr<WatchClient>> c = NewWatchClient({.telemetry = &set,
                                                             .rules = std::move(rules),
                                                             .filters = std::move(filters),
                                                             .associations = std::move(assocs),
                                                             .exclude = std::move(exclude),
                                                             .client_bundle_maker = Unreachable()});
    // A fatal gtest assertion returns from the enclosing function with a value, which a
    // constructor can't do. The exception ends the test as failed before any line can use a null
    // client.
    if (!c.ok()) throw std::runtime_error(c.error().Message());
    client = *c;
  }
};

// Start time and creation time get the same text, though the code reads them for different ends:
// the start time attribute comes from the creation time, while the contest for a shared address is
// about the start time. A test that needs them apart changes one afterwards. Labels, owners,
// annotations and containers stay empty, so under default rules such a pod has three identifiers:
// UID, connection and pod IP.
std::shared_ptr<PodObject> MakePod(std::string name, std::string uid, std::string ip,
                                   std::string start = "2026-12-20T08:14:03Z") {
  auto p = std::make_shared<PodObject>();
  p->ns = "shop";
  p->name = std::move(name);
  p->uid = std::move(uid);
  p->pod_ip = std::move(ip);
  // Copied here because the next line moves from the same string; with the two lines swapped the
  // start time would be read from a moved-from text.
  p->start_time = start;
  p->creation_timestamp = std::move(start);
  p->node_name = "worker-1";
  return p;
}

// Carries no kind of its own: the Kind passed to the handler decides how it is read. Given to the
// pod handler, it serves as an object of the wrong type.
std::shared_ptr<k8sclient::ObjectMeta> Meta(std::string name, std::string uid, std::string ns = {}) {
  auto m = std::make_shared<k8sclient::ObjectMeta>();
  m->name = std::move(name);
  m->uid = std::move(uid);
  m->ns = std::move(ns);
  return m;
}

// Identity depends on the position of a slot as well as on its content, since the slots of an
// identifier follow the order of an association's sources. Equal identifiers must hash alike for a
// hash table to find them.
TEST(PodIdentifierTest, SlotsCompareWhole) {
  PodIdentifier two;
  two.slots[0] = PodIdentifierAttributeFromResourceAttribute("k8s.pod.name", "a");
  two.slots[1] = PodIdentifierAttributeFromResourceAttribute("k8s.namespace.name", "b");
  PodIdentifier same = two;
  EXPECT_EQ(two, same);
  EXPECT_EQ(PodIdentifierHash()(two), PodIdentifierHash()(same));
  // Only a value is set, with no source, in the last slot; that alone has to make the identifiers
  // differ.
  same.slots[3].value = "x";
  EXPECT_NE(two, same);

  // Written out field by field, so that a change of the source or the slot used by
  // PodUIDIdentifier fails here.
  PodIdentifier uid_in_first;
  uid_in_first.slots[0] = {{"resource_attribute", "k8s.pod.uid"}, "u1"};
  EXPECT_EQ(PodUIDIdentifier("u1"), uid_in_first);
  PodIdentifier uid_in_second;
  uid_in_second.slots[1] = uid_in_first.slots[0];
  EXPECT_NE(PodUIDIdentifier("u1"), uid_in_second);
  // Emptiness is judged by the first slot: with only the second one filled the identifier still
  // counts as empty. Code that builds identifiers has to fill them from the front.
  EXPECT_FALSE(uid_in_second.IsNotEmpty());
  EXPECT_TRUE(uid_in_first.IsNotEmpty());
}

// The packed form of the pod map's keys against the identifiers it is
// looked up by: equal and of equal hash for the same identifier, different
// for any other; texts at the length bounds of the packing, texts that
// are sources' names used as values, empty slots between others.
TEST(PodIdentifierTest, PackedKeysMatchOnlyTheirIdentifier) {
  // Fills slots from the front and leaves the others empty. There is room for four, three texts
  // each, which makes the twelve texts of the packed form; a longer list would write past the end.
  auto id = [](std::vector<PodIdentifierAttribute> slots) {
    PodIdentifier out;
    for (size_t i = 0; i < slots.size(); ++i) out.slots[i] = std::move(slots[i]);
    return out;
  };
  using R = PodIdentifierAttribute;
  // The entries are near neighbours on purpose. One address appears under three different sources,
  // the word "connection" appears once as a source and once as a UID, and the same two attributes
  // appear with and without an empty slot between them. Lengths 223 and 224 differ by one byte,
  // and 70000 does not fit in sixteen bits, so a length cut short would show. The last entry has a
  // long source and an empty value.
  const std::vector<PodIdentifier> ids = {
      PodIdentifier{},
      PodUIDIdentifier("0b4e8d2a-6c1f-4a3b-8e7d-9f0a1b2c3d4e"),
      PodUIDIdentifier("connection"),
      id({R{{"connection", ""}, "10.0.0.1"}}),
      id({R{{"connection", "k8s.pod.ip"}, "10.0.0.1"}}),
      id({PodIdentifierAttributeFromResourceAttribute("k8s.pod.ip", "10.0.0.1")}),
      id({PodIdentifierAttributeFromResourceAttribute("k8s.pod.name", "web-0"),
          PodIdentifierAttributeFromResourceAttribute("k8s.namespace.name", "shop")}),
      id({PodIdentifierAttributeFromResourceAttribute("k8s.pod.name", "web-0"), R{},
          PodIdentifierAttributeFromResourceAttribute("k8s.namespace.name", "shop")}),
      id({PodIdentifierAttributeFromResourceAttribute("k8s.pod.name", "web-0"), R{}, R{}, R{{"", ""}, "x"}}),
      id({PodIdentifierAttributeFromResourceAttribute("custom.attr", std::string(223, 'a'))}),
      id({PodIdentifierAttributeFromResourceAttribute("custom.attr", std::string(224, 'a'))}),
      id({PodIdentifierAttributeFromResourceAttribute("custom.attr", std::string(255, 'a'))}),
      id({PodIdentifierAttributeFromResourceAttribute("custom.attr", std::string(70000, 'a'))}),
      id({R{{std::string(224, 's'), ""}, ""}}),
  };
  const PodKeyHash hash;
  const PodKeyEqual equal;
  // Runs over ordered pairs, so with 14 identifiers each is compared with the 13 others in both
  // directions, 182 comparisons in all. Hashes of different identifiers are not compared, because
  // a collision is allowed and only costs time.
  for (size_t i = 0; i < ids.size(); ++i) {
    const PackedIdentifier packed(ids[i]);
    // The packed block has a single owner, so copying has to allocate a second block; the copy
    // must still compare equal by its bytes.
    const PackedIdentifier copy = packed;
    EXPECT_TRUE(equal(ids[i], packed)) << i;
    EXPECT_TRUE(equal(packed, copy)) << i;
    // The pod map is searched with a PodIdentifier while its entries were placed by the hash of
    // the packed key. If the two hashes differed, the lookup would search the wrong bucket and
    // miss a pod that is there, even with a correct equality.
    EXPECT_EQ(hash(ids[i]), hash(packed)) << i;
    for (size_t j = 0; j < ids.size(); ++j) {
      if (j == i) continue;
      EXPECT_FALSE(equal(ids[j], packed)) << i << " " << j;
      EXPECT_NE(packed.Bytes(), PackedIdentifier(ids[j]).Bytes()) << i << " " << j;
    }
  }
}

// The texts include the empty one, one with a zero byte inside, which would be cut to a single
// character if its length were taken from a terminator, and two of seven and eight bytes, on
// either side of the size of a 64-bit word.
TEST(CompactTextTest, HoldsAnyTextAndOwnsIt) {
  const std::vector<std::string> texts = {"",
                                          "a",
                                          std::string("a\0b", 3),
                                          "shop",
                                          "1234567",
                                          "12345678",
                                          "0b4e8d2a-6c1f-4a3b-8e7d-9f0a1b2c3d4e",
                                          std::string(5000, 'z')};
  for (const std::string& t : texts) {
    CompactText c(t);
    EXPECT_EQ(c.View(), t);
    EXPECT_EQ(c.size(), t.size());
    EXPECT_EQ(c.empty(), t.empty());
    CompactText copy = c;
    // Assigned over a text that is already held, so that assignment has to give up the old content
    // as well as take the new one.
    CompactText assigned("previous value, long enough for a block");
    assigned = c;
    CompactText moved(std::move(c));
    EXPECT_TRUE(c.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    EXPECT_EQ(copy, t);
    EXPECT_EQ(assigned, t);
    EXPECT_EQ(moved.Str(), t);
    // Two empty texts may well report the same data pointer, so separate storage is required only
    // where there are bytes to own.
    if (!t.empty()) {
      EXPECT_NE(copy.View().data(), moved.View().data());
    }
  }
  EXPECT_EQ(CompactText("web-0"), "web-0");
  EXPECT_FALSE(CompactText("web-0") == CompactText("web-1"));
}

// Shared texts of the same bytes are one block while any holder is left;
// holders on many threads taking and dropping them leave every text intact
// (a block freed too early shows under the address sanitizer).
TEST(CompactTextTest, SharedTextsAreOneBlockWhileHeld) {
  // Sharing goes by content: the second call gets a temporary string that is gone after the
  // statement, and still has to return the block made for the first. Because a is held throughout,
  // its block can't be freed and its address handed out again, which keeps the pointer comparisons
  // below meaningful.
  const std::string node = "ip-10-0-1-23.eu-west-1.compute.internal";
  CompactText a = CompactText::Shared(node);
  CompactText b = CompactText::Shared(std::string(node));
  CompactText c = b;
  EXPECT_EQ(a, node);
  EXPECT_EQ(a.View().data(), b.View().data());
  EXPECT_EQ(a.View().data(), c.View().data());
  EXPECT_NE(CompactText::Shared(node + "x").View().data(), a.View().data());
  EXPECT_NE(CompactText(node).View().data(), a.View().data());  // an own block
  EXPECT_EQ(CompactText::Shared("short"), "short");
  EXPECT_TRUE(CompactText::Shared("").empty());

  const std::vector<std::string> texts = {"0b4e8d2a-6c1f-4a3b-8e7d-9f0a1b2c3d4e", "worker-node-1", "worker-node-2"};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // The threads start at different texts and run through the same three, so they take and drop the
  // same shared blocks at once. For t = 1 the index goes 1, 1, 2, 2, 0, 0 and then repeats, as i /
  // 2 keeps it for two rounds.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<CompactText> held;
      for (int i = 0; i < 2000; ++i) {
        const std::string& want = texts[static_cast<size_t>(i / 2 + t) % texts.size()];
        // Even rounds ask the shared pool, odd rounds copy the text taken just before. Round 0 is
        // even, so back() is not called on an empty vector.
        held.push_back(i % 2 == 0 ? CompactText::Shared(want) : CompactText(held.back()));
        if (held.back() != want) ++wrong;
        // Dropping the oldest holder keeps at most five per thread, so references are released all
        // through the run and not only at its end.
        if (held.size() > 5) held.erase(held.begin());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The block held since the start of the test must have survived the traffic of the other
  // threads.
  EXPECT_EQ(a, node);
}

// Iteration goes by key order and not by insertion order, while the values keep telling when a key
// was inserted.
TEST(SortedVectorMapTest, BehavesAsAMapByText) {
  SortedVectorMap<int> m;
  for (const std::string& k : {std::string("side"), std::string("app"), std::string("init"), std::string(100, 'x')}) {
    // The right side of an assignment is evaluated first since C++17, so size() is read before
    // operator[] inserts the key. The values are therefore 0 for "side", 1 for "app", 2 for "init"
    // and 3 for the long key, which the checks below rely on.
    m[k] = static_cast<int>(m.size());
  }
  EXPECT_FALSE(m.emplace("app", 42).second);  // an existing key keeps its value
  std::vector<std::string> keys;
  for (const auto& [k, v] : m) keys.push_back(k.Str());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "init", "side", std::string(100, 'x')}));
  EXPECT_EQ(m.at("app"), 1);
  EXPECT_EQ(m.count("init"), 1u);
  // "ap" sorts directly before "app" and is a prefix of it; a search that stopped at the lower
  // bound without comparing the whole key would return the wrong entry.
  EXPECT_EQ(m.find("ap"), m.end());
  EXPECT_THROW((void)m.at("missing"), std::out_of_range);
  EXPECT_EQ(m.erase("init"), 1u);
  EXPECT_EQ(m.erase("init"), 0u);
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.find(std::string(100, 'x'))->second, 3);
}

// Checks which owner data and labels yield names when no owner object is cached. A deployment name
// is the ReplicaSet name without a dash and the pod's template hash: "checkout-5d8f7c9b4" with the
// label "5d8f7c9b4" gives "checkout". The service name takes the best name found and ends at the
// pod's own name.
TEST(PodAttributesTest, OwnersAndServiceName) {
  ExtractionRules r{.cron_job_name = true, .deployment_name = true, .service_name = true};
  Fixture f(r);
  struct Case {
    std::string name;
    std::vector<k8sclient::OwnerReference> owners;
    std::map<std::string, std::string, std::less<>> labels;
    std::string want_deployment;  // "" absent
    std::string want_cronjob;
    std::string want_service;
  };
  const int64_t minute = 29'962'574;  // 2026-12-20T08:14:03Z in minutes
  auto job = [](std::string name) { return k8sclient::OwnerReference{.kind = "Job", .name = std::move(name)}; };
  // A job name gives its cron job only if it ends in a dash and a minute count close to the pod's
  // time. Here that is 29962574; a day later, 29964014, is still accepted, and 29964015 is not, so
  // the whole job name becomes the service name. A digit more in front also rules the suffix out.
  // Owner kinds are compared with case, so "replicaset" gives nothing and the service falls back
  // to "web-0".
  const std::vector<Case> cases = {
      {"replica set with its hash",
       {{.kind = "ReplicaSet", .name = "checkout-5d8f7c9b4"}},
       {{"pod-template-hash", "5d8f7c9b4"}},
       "checkout",
       "",
       "checkout"},
      {"replica set without hash",
       {{.kind = "ReplicaSet", .name = "checkout-5d8f7c9b4"}},
       {},
       "",
       "",
       "checkout-5d8f7c9b4"},
      {"hash not the suffix",
       {{.kind = "ReplicaSet", .name = "checkout5d8f7c9b4"}},
       {{"pod-template-hash", "5d8f7c9b4"}},
       "",
       "",
       "checkout5d8f7c9b4"},
      {"kind differs in case",
       {{.kind = "replicaset", .name = "checkout-5d8f7c9b4"}},
       {{"pod-template-hash", "5d8f7c9b4"}},
       "",
       "",
       "web-0"},
      {"job at its minute", {job("nightly-" + std::to_string(minute))}, {}, "", "nightly", "nightly"},
      {"job a day earlier", {job("nightly-" + std::to_string(minute - 1440))}, {}, "", "nightly", "nightly"},
      {"job a day later", {job("nightly-" + std::to_string(minute + 1440))}, {}, "", "nightly", "nightly"},
      {"job a minute more",
       {job("nightly-" + std::to_string(minute + 1441))},
       {},
       "",
       "",
       "nightly-" + std::to_string(minute + 1441)},
      {"nine digits", {job("nightly-1" + std::to_string(minute))}, {}, "", "", "nightly-1" + std::to_string(minute)},
      {"name and instance labels",
       {},
       {{"app.kubernetes.io/name", "api"}, {"app.kubernetes.io/instance", "api-blue"}},
       "",
       "",
       "api-blue"},
      {"no labels, no owners", {}, {}, "", "", "web-0"},
  };
  for (const Case& c : cases) {
    auto pod = MakePod("web-0", "u1", "10.0.0.1");
    pod->owner_references = c.owners;
    pod->labels = c.labels;
    Attributes a = f.client->ExtractPodAttributes(*pod);
    // Returns an empty text for an absent key, which matches the "" of the table. An attribute
    // that was present but empty would look the same here.
    auto get = [&](const char* k) { return a.count(k) ? a.at(k) : std::string(); };
    EXPECT_EQ(get("k8s.deployment.name"), c.want_deployment) << c.name;
    EXPECT_EQ(get("k8s.cronjob.name"), c.want_cronjob) << c.name;
    EXPECT_EQ(get("service.name"), c.want_service) << c.name;
  }
}

// The expected names can't be derived from the owners' names: "cleanup" is no part of "nightly-1",
// nor "checkout-v2" of "checkout-abc". They can only come from the cached Job and ReplicaSet,
// found by the UID in the pod's owner reference.
TEST(PodAttributesTest, CachedOwnersWinOverHeuristics) {
  ExtractionRules r{.cron_job_name = true, .cron_job_uid = true, .deployment_name = true, .deployment_uid = true};
  Fixture f(r);
  auto job = Meta("nightly-1", "job-uid", "shop");
  // The controller mark is needed: a CronJob owner without it is not recorded as the job's cron
  // job. The same holds for the event order, as the Job must be in the cache before the pod's
  // attributes are extracted.
  job->owner_references = {{.kind = "CronJob", .name = "cleanup", .uid = "cj-uid", .controller = true}};
  f.client->HandleAdd(Kind::kJob, job);
  auto rs = Meta("checkout-abc", "rs-uid", "shop");
  rs->owner_references = {{.kind = "Deployment", .name = "checkout-v2", .uid = "dep-uid", .controller = true}};
  f.client->HandleAdd(Kind::kReplicaset, rs);
  auto pod = MakePod("web-0", "u1", "10.0.0.1");
  pod->owner_references = {{.kind = "Job", .name = "nightly-1", .uid = "job-uid"},
                           {.kind = "ReplicaSet", .name = "checkout-abc", .uid = "rs-uid"}};
  Attributes a = f.client->ExtractPodAttributes(*pod);
  EXPECT_EQ(a["k8s.cronjob.name"], "cleanup");
  EXPECT_EQ(a["k8s.cronjob.uid"], "cj-uid");
  EXPECT_EQ(a["k8s.deployment.name"], "checkout-v2");
  EXPECT_EQ(a["k8s.deployment.uid"], "dep-uid");
  // The record also keeps the UIDs of the owners one step further up, Deployment and CronJob,
  // which the pod itself does not name.
  std::shared_ptr<const Pod> rec = f.client->PodFromAPI(*pod);
  EXPECT_EQ(rec->replica_set_uid, "rs-uid");
  EXPECT_EQ(rec->deployment_uid, "dep-uid");
  EXPECT_EQ(rec->job_uid, "job-uid");
  EXPECT_EQ(rec->cron_job_uid, "cj-uid");
}

TEST(PodAttributesTest, StartTimeAnnotationsAndClusterUID) {
  ExtractionRules r{.pod_name = true, .pod_uid = true, .start_time = true, .cluster_uid = true, .service_name = true};
  r.annotations.push_back(OtelAnnotations());
  Fixture f(r);
  ::setenv("TZ", "UTC", 1);
  // The fraction .250 is expected back as .25: the time is parsed and formatted again, without
  // trailing zeros.
  auto pod = MakePod("web-0", "u1", "10.0.0.1", "2026-12-20T08:14:03.250Z");
  pod->annotations = {{"resource.opentelemetry.io/service.name", "from-annotation"}};
  pod->labels = {{"app.kubernetes.io/name", "api"}};
  Attributes a = f.client->ExtractPodAttributes(*pod);
  EXPECT_EQ(a["k8s.pod.start_time"], "2026-12-20T08:14:03.25Z");
  // The annotation wins over the app.kubernetes.io/name label, which would have given "api".
  EXPECT_EQ(a["service.name"], "from-annotation");
  EXPECT_EQ(a.count("k8s.cluster.uid"), 0u);
  // The cluster UID is the UID of the kube-system namespace. Until that namespace is cached the
  // attribute is left out, not set to an empty value, and an extraction made after the add picks
  // it up.
  f.client->HandleAdd(Kind::kNamespace, Meta("kube-system", "cluster-1"));
  EXPECT_EQ(f.client->ExtractPodAttributes(*pod)["k8s.cluster.uid"], "cluster-1");
  // The zero time of year 1 and an empty text both mean that no time is known, so the attribute is
  // absent. The start of 1970 further down is a real time and must be kept, so zero seconds can't
  // be used as the sign for a missing one. Only the creation time is changed here, which shows
  // that the attribute follows it and not start_time.
  pod->creation_timestamp = "0001-01-01T00:00:00Z";
  EXPECT_EQ(f.client->ExtractPodAttributes(*pod).count("k8s.pod.start_time"), 0u);
  pod->creation_timestamp.clear();
  EXPECT_EQ(f.client->ExtractPodAttributes(*pod).count("k8s.pod.start_time"), 0u);
  pod->creation_timestamp = "1970-01-01T00:00:00Z";
  EXPECT_EQ(f.client->ExtractPodAttributes(*pod)["k8s.pod.start_time"], "1970-01-01T00:00:00Z");
}

// Each association gives its own identifiers, with one per container where it names container.id,
// and the UID, connection and pod IP identifiers follow whatever the associations say.
TEST(PodIdentifiersTest, FromAssociations) {
  using AS = AssociationSource;
  std::vector<Association> assocs = {
      {{AS{"resource_attribute", "k8s.pod.name"}, AS{"resource_attribute", "container.id"}}},
      {{AS{"connection", ""}}},
      {{AS{"resource_attribute", "host.name"}}},
      {{AS{"resource_attribute", "container.id"}, AS{"resource_attribute", "absent.attr"}}},
  };
  Fixture f(ExtractionRules{.container_id = true}, assocs);
  auto pod = MakePod("web-0", "u1", "10.0.0.1");
  pod->container_statuses = {{.name = "a", .container_id = "containerd://aaa"},
                             {.name = "b", .container_id = "containerd://bbb"}};
  std::shared_ptr<const Pod> rec = f.client->PodFromAPI(*pod);
  std::vector<PodIdentifier> ids = f.client->GetIdentifiersFromAssoc(*rec);
  // name+container (2), connection, host.name, container+absent (2), uid, connection, pod ip.
  ASSERT_EQ(ids.size(), 9u);
  EXPECT_EQ(ids[0].slots[0].value, "web-0");
  EXPECT_EQ(ids[0].slots[1].value, "aaa");
  EXPECT_EQ(ids[1].slots[1].value, "bbb");
  // The same connection identifier comes back at index 7 from the fixed set: the list is not
  // cleared of duplicates, so its length is not the number of map entries.
  EXPECT_EQ(ids[2], Conn("10.0.0.1"));
  EXPECT_EQ(ids[3].slots[0], PodIdentifierAttributeFromResourceAttribute("host.name", "10.0.0.1"));
  EXPECT_EQ(ids[4].slots[0].value, "aaa");
  // A source the pod has no value for keeps its slot with an empty value; the identifier is not
  // dropped.
  EXPECT_EQ(ids[4].slots[1], PodIdentifierAttributeFromResourceAttribute("absent.attr", ""));
  EXPECT_EQ(ids[6], PodUIDIdentifier("u1"));
  EXPECT_EQ(ids[7], Conn("10.0.0.1"));
  EXPECT_EQ(ids[8].slots[0], PodIdentifierAttributeFromResourceAttribute("k8s.pod.ip", "10.0.0.1"));

  // Host network: no connection or address identifiers; statuses without IDs share the empty one.
  pod->host_network = true;
  pod->container_statuses = {{.name = "a"}, {.name = "b"}};
  ids = f.client->GetIdentifiersFromAssoc(*f.client->PodFromAPI(*pod));
  // name+empty container, host.name (the pod IP even on the host network), container+absent, uid.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0].slots[1], PodIdentifierAttributeFromResourceAttribute("container.id", ""));
  EXPECT_EQ(ids[1].slots[0].source.name, "host.name");
  EXPECT_EQ(ids[3], PodUIDIdentifier("u1"));

  // No container rule: the container associations give nothing.
  Fixture plain(ExtractionRules{}, assocs);
  // The pod is reused, so the host network mark must be taken back first. Left on, only the
  // host.name and UID identifiers would remain and not the five expected below.
  pod->host_network = false;
  ids = plain.client->GetIdentifiersFromAssoc(*plain.client->PodFromAPI(*pod));
  EXPECT_EQ(ids.size(), 5u);  // connection, host.name, uid, connection, pod ip
}

// Joins two lists by container name: the spec supplies the image, the statuses supply IDs and
// restart counts. A container known only from the spec is reachable by name but not by ID.
TEST(ContainerTest, RecordsFromSpecAndStatuses) {
  ExtractionRules r{.container_name = true,
                    .container_id = true,
                    .container_image_name = true,
                    .container_image_repo_digests = true,
                    .container_image_tag = true,
                    .container_image_tags = true,
                    .service_version = true,
                    .service_instance_id = true};
  Fixture f(r);
  auto pod = MakePod("web-0", "u1", "10.0.0.1");
  const std::string digest = "sha256:" + std::string(64, 'a');
  // The first colon belongs to the registry's port and the last one to the digest, so the tag is
  // found between them. The image name keeps the port, the tag list gets "1.4", and the service
  // version keeps tag and digest together.
  pod->containers = {{.name = "app", .image = "registry:5000/team/app:1.4@" + digest},
                     {.name = "side", .image = "busybox"},
                     {.name = "pending", .image = "nginx:1.25"}};
  pod->container_statuses = {{.name = "app",
                              .restart_count = 3,
                              .container_id = "docker://abc123",
                              .image_id = "docker.io/team/app@" + digest},
                             {.name = "side", .container_id = "plainid"}};
  PodContainers pc = f.client->ExtractPodContainersAttributes(*pod);
  // "pending" has no status and so no container ID, which leaves three records by name but two by
  // ID.
  ASSERT_EQ(pc.by_name.size(), 3u);
  ASSERT_EQ(pc.by_id.size(), 2u);
  const Container& app = *pc.by_id.at("abc123");
  EXPECT_EQ(app.name, "app");
  EXPECT_EQ(app.image_name, "registry:5000/team/app");
  EXPECT_EQ(app.image_tag, "");  // legacy keys are off by default
  EXPECT_EQ(app.image_tags, std::vector<std::string>{"1.4"});
  EXPECT_EQ(app.service_version, "1.4@" + digest);
  EXPECT_EQ(app.service_instance_id, "shop.web-0.app");
  // Statuses are keyed by restart count, so the entry of a container restarted three times is at
  // 3, not at position 0.
  ASSERT_EQ(app.statuses.size(), 1u);
  EXPECT_EQ(app.statuses.at(3).container_id, "abc123");
  EXPECT_EQ(app.statuses.at(3).image_repo_digest, "docker.io/team/app@" + digest);
  const Container& side = *pc.by_id.at("plainid");
  EXPECT_EQ(side.image_tags, std::vector<std::string>{"latest"});
  EXPECT_EQ(side.service_version, "");  // no default tag for the version
  const Container& pending = *pc.by_name.at("pending");
  EXPECT_EQ(pending.name, "");  // no status yet
  {
    ScopedGate legacy(metadata::DontEmitV0K8sConventionsGate(), false);
    EXPECT_EQ(f.client->ExtractPodContainersAttributes(*pod).by_name.at("side")->image_tag, "latest");
  }
  Fixture names_only(ExtractionRules{.container_name = true});
  PodContainers only = names_only.client->ExtractPodContainersAttributes(*pod);
  // When only names are asked for, the two containers with a status are recorded; "pending", which
  // is in the spec alone, does not appear, and no image data is filled in.
  EXPECT_EQ(only.by_name.size(), 2u);
  EXPECT_EQ(only.by_name.at("app")->image_name, "");
}

// Pods of one workload share their container records while the records'
// contents are equal, and only then.
TEST(ContainerTest, EqualRecordsAreShared) {
  // The last argument goes into both the pod UID and the container ID, so two pods made here can
  // agree in their image and in nothing that identifies them.
  auto pod = [](std::string name, std::string image, std::string id) {
    auto p = MakePod(std::move(name), "u-" + id, "10.0.0.1");
    p->containers = {{.name = "app", .image = std::move(image)}};
    p->container_statuses = {{.name = "app", .container_id = "containerd://" + id}};
    return p;
  };
  Fixture images(ExtractionRules{.container_image_name = true, .container_image_tags = true});
  // The pool of records holds weak references, so this result has to stay alive for the next call
  // to join its record. Comparing the pointers below checks for one object, not for equal content.
  PodContainers a = images.client->ExtractPodContainersAttributes(*pod("web-0", "shop/app:1.4", "c1"));
  PodContainers b = images.client->ExtractPodContainersAttributes(*pod("web-1", "shop/app:1.4", "c2"));
  PodContainers other = images.client->ExtractPodContainersAttributes(*pod("web-2", "shop/app:1.5", "c3"));
  ASSERT_TRUE(a.by_id.count("c1") && b.by_id.count("c2") && other.by_id.count("c3"));
  EXPECT_EQ(a.by_id.at("c1"), b.by_id.at("c2"));  // one record
  EXPECT_EQ(a.by_id.at("c1"), a.by_name.at("app"));
  EXPECT_NE(a.by_id.at("c1"), other.by_id.at("c3"));
  EXPECT_EQ(other.by_name.at("app")->image_tags, std::vector<std::string>{"1.5"});

  // With the container ID in the record, each pod's record is its own.
  Fixture ids(ExtractionRules{.container_id = true, .container_image_name = true});
  PodContainers c = ids.client->ExtractPodContainersAttributes(*pod("web-0", "shop/app:1.4", "c1"));
  PodContainers d = ids.client->ExtractPodContainersAttributes(*pod("web-1", "shop/app:1.4", "c2"));
  EXPECT_NE(c.by_id.at("c1"), d.by_id.at("c2"));
  // The status sets no restart count, so its entry is filed under 0.
  EXPECT_EQ(d.by_id.at("c2")->statuses.at(0).container_id, "c2");
}

// Built from a list, the attributes are sorted by key and a repeated key keeps its first value, so
// "second" is lost. An empty key and an empty value are ordinary content.
TEST(PodAttributesTest, SortedFirstKeyWinsAndCopiesStandAlone) {
  PodAttributes a{{"k8s.pod.name", "web-0"}, {"a", ""}, {"k8s.pod.name", "second"}, {"", "empty key"}};
  std::vector<std::pair<std::string, std::string>> got(a.begin(), a.end());
  EXPECT_EQ(
      got, (std::vector<std::pair<std::string, std::string>>{{"", "empty key"}, {"a", ""}, {"k8s.pod.name", "web-0"}}));
  EXPECT_EQ(a.at("k8s.pod.name"), "web-0");
  EXPECT_EQ(a.find("k8s.pod"), a.end());
  EXPECT_THROW((void)a.at("missing"), std::out_of_range);

  const Attributes map{
      {"k8s.namespace.name", "shop"}, {"k8s.pod.labels.team", "pay"}, {"k8s.pod.uid", std::string(40, 'u')}};
  PodAttributes copy;
  {
    PodAttributes from_map(map);
    // Copied before the source is moved from and destroyed. If the copy only pointed into the
    // source's block, the checks after the scope would read freed memory.
    copy = from_map;
    PodAttributes moved(std::move(from_map));
    EXPECT_EQ(moved.at("k8s.pod.uid"), std::string(40, 'u'));
    EXPECT_TRUE(from_map.empty());  // NOLINT(bugprone-use-after-move): a moved-from block is empty
    // A moved-from object must still be iterable as an empty range, not just report itself empty.
    EXPECT_EQ(from_map.begin(), from_map.end());
  }
  // The copy's texts are its own: the originals are gone.
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.begin()->first, "k8s.namespace.name");
  EXPECT_EQ(copy.at("k8s.pod.labels.team"), "pay");
  EXPECT_EQ((copy.begin() + 1)->first, "k8s.pod.labels.team");
  EXPECT_EQ(copy.at("k8s.pod.uid"), std::string(40, 'u'));
  EXPECT_TRUE(PodAttributes().empty());
}

// Without a tag the digest alone is the version. In "localhost:5000/app" the colon is followed by
// a slash, so it marks a port and the image has no tag. An image with neither part is an error
// here; for a container record the same case, "busybox", just leaves the service version empty.
TEST(ContainerTest, ServiceVersionFromImage) {
  const std::string digest = "sha256:" + std::string(64, 'b');
  struct Case {
    std::string image;
    std::string want;  // "!" + error text for a failure
  };
  const std::vector<Case> cases = {
      {"app:1.4@" + digest, "1.4@" + digest},
      {"app:1.4", "1.4"},
      {"localhost:5000/app", "!cannot retrieve image name"},
      {"app@" + digest, digest},
      {"app", "!cannot retrieve image name"},
  };
  for (const Case& c : cases) {
    Result<std::string> v = ParseServiceVersionFromImage(c.image);
    // Folds both outcomes into one text, so that a failure shows its message in the comparison.
    EXPECT_EQ(v.ok() ? *v : "!" + v.error().Message(), c.want) << c.image;
  }
}

// The patterns may match anywhere in the pod name: "my-jaeger-collector" is caught by
// "jaeger-collector". The annotation is read without regard to case or surrounding spaces, so "
// TRUE " counts, but "yes" does not.
TEST(ExclusionTest, AnnotationAndNamePatterns) {
  Excludes ex;
  for (const char* n : {"jaeger-agent", "jaeger-collector"}) ex.pods.push_back({std::make_shared<const re2::RE2>(n)});
  Fixture f(ExtractionRules{.pod_name = true}, {}, ex);
  struct Case {
    std::string name;
    std::string annotation;  // "" none
    bool ignored;
  };
  const std::vector<Case> cases = {
      {"web-0", " TRUE ", true},         {"web-0", "yes", false}, {"jaeger-agent-7x2kq", "", true},
      {"my-jaeger-collector", "", true}, {"web-0", "", false},
  };
  for (const Case& c : cases) {
    auto pod = MakePod(c.name, "u1", "10.0.0.1");
    if (!c.annotation.empty()) pod->annotations[std::string(kIgnoreAnnotation)] = c.annotation;
    EXPECT_EQ(f.client->ShouldIgnorePod(*pod), c.ignored) << c.name << "/" << c.annotation;
    std::shared_ptr<const Pod> rec = f.client->PodFromAPI(*pod);
    // An ignored pod still gets a record, marked and without attributes, so that its entries can
    // be tracked and removed like those of other pods.
    EXPECT_EQ(rec->ignore, c.ignored);
    if (c.ignored) {
      EXPECT_TRUE(rec->attributes.empty());
    }
  }
}

// The events counter counts deliveries, the cache gauge counts identifiers: one pod adds one to
// the first and three to the second.
TEST(PodEventsTest, AddUpdateAndTelemetry) {
  Fixture f(ExtractionRules{.pod_name = true});
  f.client->HandlePodAdd(MakePod("web-0", "u1", "10.0.0.1"));
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod.added"), 1);
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod_cache.size"), 3);  // uid, connection, pod ip
  // The test meter reports -1 for an instrument that has recorded nothing, which is different from
  // a recorded zero. The old metric names stay silent by default.
  EXPECT_EQ(f.meter->Value("tessark_agentsvc_k8s_pod_added"), -1);
  ASSERT_TRUE(f.client->GetPod(Conn("10.0.0.1")));
  EXPECT_EQ(f.client->GetPod(Conn("10.0.0.1"))->attributes.at("k8s.pod.name"), "web-0");

  // Same identifiers: replaced in place, nothing queued.
  std::shared_ptr<const Pod> before = f.client->GetPod(PodUIDIdentifier("u1"));
  f.client->HandlePodUpdate(nullptr, MakePod("web-0", "u1", "10.0.0.1"));
  // A new record is put in place of the old one and the old one is not modified, so a reader that
  // still holds it sees consistent data.
  EXPECT_NE(f.client->GetPod(PodUIDIdentifier("u1")), before);
  EXPECT_EQ(f.client->DeleteQueueSize(), 0u);
  EXPECT_EQ(before->name, "web-0");  // a record handed out stays valid

  // A wrong object is counted, logged and changes nothing; the gauge is still recorded.
  f.client->HandlePodAdd(Meta("not-a-pod", "x"));
  // The event is counted before the object's type matters: the count goes to 2 while the three
  // entries of the first pod remain the only ones.
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod.added"), 2);
  EXPECT_EQ(f.client->PodCount(), 3u);

  {
    // Setting the disabling gate to false turns the old names on beside the new ones. The old
    // counter starts at 1 because it saw only this add, while the new one is at 3. The table size
    // is 6, two pods with three identifiers each.
    ScopedGate old(metadata::DisableOldFormatMetricsGate(), false);
    f.client->HandlePodAdd(MakePod("web-1", "u2", "10.0.0.2"));
    EXPECT_EQ(f.meter->Value("tessark_agentsvc_k8s_pod_added"), 1);
    EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod.added"), 3);
    EXPECT_EQ(f.meter->Value("tessark_agentsvc_k8s_pod_table_size"), 6);
    EXPECT_FALSE(f.client->GetPod(Conn("10.9.9.9")));
    EXPECT_EQ(f.meter->Value("tessark_agentsvc_k8s_ip_lookup_miss"), 1);
  }
}

// The UID identifier is common to the old and the new state and is replaced at once. The
// connection and pod IP identifiers of the former address keep the old record, so data sent just
// before the change can still be matched, and those two are queued.
TEST(PodEventsTest, AddressChangeKeepsTheOldIdentifiersForTheGracePeriod) {
  Fixture f(ExtractionRules{.pod_name = true});
  f.client->HandlePodAdd(MakePod("web-0", "u1", "10.0.0.1"));
  std::shared_ptr<const Pod> old_rec = f.client->GetPod(Conn("10.0.0.1"));
  f.client->HandlePodUpdate(nullptr, MakePod("web-0", "u1", "10.0.0.9"));
  EXPECT_EQ(f.client->GetPod(Conn("10.0.0.9"))->address, "10.0.0.9");
  EXPECT_EQ(f.client->GetPod(Conn("10.0.0.1")), old_rec);
  EXPECT_EQ(f.client->DeleteQueueSize(), 2u);  // connection and pod-ip identifiers
  // The requests are younger than an hour, so this pass has to leave both the entries and the
  // queue alone. A later pass with no grace then finds the same requests and carries them out.
  f.client->DeleteLoopProcessing(1h);
  EXPECT_TRUE(f.client->GetPod(Conn("10.0.0.1")));
  f.client->DeleteLoopProcessing(0s);
  EXPECT_FALSE(f.client->GetPod(Conn("10.0.0.1")));
  EXPECT_TRUE(f.client->GetPod(Conn("10.0.0.9")));
  EXPECT_EQ(f.client->DeleteQueueSize(), 0u);
}

// When two pods claim an address, the newcomer loses only if its start time is earlier than that
// of the holder. With equal times or no start time the pod delivered last takes it. Losing
// concerns the shared identifiers alone: the pod can still be found by its UID.
TEST(PodEventsTest, SharedAddressGoesToTheLaterPod) {
  struct Case {
    std::string name;
    std::string first_start, second_start;
    bool second_takes_address;
  };
  const std::vector<Case> cases = {
      {"second started earlier", "2026-12-20T09:00:00Z", "2026-12-20T08:00:00Z", false},
      {"second started later", "2026-12-20T08:00:00Z", "2026-12-20T09:00:00Z", true},
      {"equal start", "2026-12-20T08:00:00Z", "2026-12-20T08:00:00Z", true},
      {"no start on the second", "2026-12-20T08:00:00Z", "", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.client->HandlePodAdd(MakePod("a", "ua", "10.0.0.1", c.first_start));
    auto second = MakePod("b", "ub", "10.0.0.1", c.second_start);
    if (c.second_start.empty()) second->start_time.clear();
    f.client->HandlePodAdd(second);
    EXPECT_EQ(f.client->GetPod(Conn("10.0.0.1"))->name, c.second_takes_address ? "b" : "a") << c.name;
    EXPECT_TRUE(f.client->GetPod(PodUIDIdentifier("ub"))) << c.name;
  }
}

// A delete request carries the pod as well as the identifier, since by the time it is due the
// entry may belong to another pod and must then stay.
TEST(PodEventsTest, DeletesWaitForTheGracePeriodAndSpareOtherPods) {
  Fixture f;
  f.client->HandlePodAdd(MakePod("a", "ua", "10.0.0.1"));
  f.client->HandlePodAdd(MakePod("b", "ub", "10.0.0.2"));
  // b took a's address; then a is deleted (as a tombstone): only a's own entries go.
  f.client->HandlePodUpdate(nullptr, MakePod("b", "ub", "10.0.0.1", "2026-12-21T00:00:00Z"));
  auto tomb = std::make_shared<k8sclient::DeletedFinalStateUnknown>();
  // A tombstone stands for a delete the watch did not see itself; the handler has to unwrap it to
  // reach the pod's last known state.
  tomb->obj = MakePod("a", "ua", "10.0.0.1");
  f.client->HandlePodDelete(tomb);
  EXPECT_TRUE(f.client->GetPod(PodUIDIdentifier("ua")));  // still there within the grace period
  f.client->DeleteLoopProcessing(0s);
  EXPECT_FALSE(f.client->GetPod(PodUIDIdentifier("ua")));
  // The queued delete of a also covers this address, but b has held it since the update, so the
  // entry is spared and only a's UID entry is gone.
  EXPECT_EQ(f.client->GetPod(Conn("10.0.0.1"))->name, "b");
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod.deleted"), 1);
  // The pass itself must record the gauge again, otherwise it would still show the size from
  // before the removal.
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod_cache.size"), static_cast<int64_t>(f.client->PodCount()));

  // Deleted, then a new pod on the same address inside the grace period.
  f.client->HandlePodDelete(MakePod("b", "ub", "10.0.0.1", "2026-12-21T00:00:00Z"));
  // c starts later than b and takes over the address while b's delete is still queued. The pass
  // may then remove b's UID entry but not the address, which would make the running pod c
  // impossible to find.
  f.client->HandlePodAdd(MakePod("c", "uc", "10.0.0.1", "2026-12-22T00:00:00Z"));
  f.client->DeleteLoopProcessing(0s);
  EXPECT_EQ(f.client->GetPod(Conn("10.0.0.1"))->name, "c");
  EXPECT_FALSE(f.client->GetPod(PodUIDIdentifier("ub")));
}

// An ignored pod occupies its three identifiers, but lookups report it as not found. PodCount
// counts these map entries, not pods, so it reads 3 for a single pod and must return to 0 after
// the delete and a pass.
TEST(PodEventsTest, IgnoredPodsEntriesAreRemovedOnDelete) {
  Fixture f;
  auto pod = MakePod("web-0", "u1", "10.0.0.1");
  pod->annotations[std::string(kIgnoreAnnotation)] = "true";
  f.client->HandlePodAdd(pod);
  EXPECT_EQ(f.client->PodCount(), 3u);
  EXPECT_FALSE(f.client->GetPod(PodUIDIdentifier("u1")));
  f.client->HandlePodDelete(pod);
  EXPECT_EQ(f.client->DeleteQueueSize(), 3u);
  f.client->DeleteLoopProcessing(0s);
  EXPECT_EQ(f.client->PodCount(), 0u);
}

// Namespaces are keyed by name and the workload kinds by UID. An object without its key is not
// stored, as otherwise all such objects would share the empty key.
TEST(OtherKindsTest, RecordsKeysAndDeletes) {
  ExtractionRules r;
  r.labels = {{.key = "team", .from = "namespace"}, {.key = "team", .from = "replicaset"}};
  Fixture f(r);
  auto ns = Meta("shop", "ns-uid");
  ns->labels = {{"team", "payments"}};
  f.client->HandleAdd(Kind::kNamespace, ns);
  EXPECT_EQ(f.client->GetNamespace("shop")->attributes.at("k8s.namespace.label.team"), "payments");
  f.client->HandleAdd(Kind::kNamespace, Meta("", "no-name"));
  f.client->HandleAdd(Kind::kDeployment, Meta("d", ""));
  EXPECT_FALSE(f.client->GetNamespace(""));
  EXPECT_FALSE(f.client->GetDeployment(""));

  auto job = Meta("j", "job-uid");
  job->owner_references = {{.kind = "CronJob", .name = "c", .uid = "cu", .controller = false}};
  f.client->HandleAdd(Kind::kJob, job);
  // The owner reference names a CronJob but is not marked as the controller, so the job's record
  // leaves its cron job empty.
  EXPECT_EQ(f.client->GetJob("job-uid")->cron_job.uid, "");

  auto rs = Meta("rs", "rs-uid");
  rs->labels = {{"team", "t"}};
  f.client->HandleAdd(Kind::kReplicaset, rs);
  EXPECT_EQ(f.client->GetReplicaSet("rs-uid")->attributes.at("k8s.replicaset.label.team"), "t");
  f.client->HandleDelete(Kind::kReplicaset, Meta("rs", ""));  // warned, nothing removed
  EXPECT_TRUE(f.client->GetReplicaSet("rs-uid"));
  auto tomb = std::make_shared<k8sclient::DeletedFinalStateUnknown>();
  // Deletes of the other kinds unwrap tombstones too. The key must come from the inner object,
  // because that is where the UID is.
  tomb->obj = Meta("rs", "rs-uid");
  f.client->HandleDelete(Kind::kReplicaset, tomb);
  EXPECT_FALSE(f.client->GetReplicaSet("rs-uid"));
  f.client->HandleDelete(Kind::kNamespace, ns);
  EXPECT_FALSE(f.client->GetNamespace("shop"));

  // A wrong object is counted and changes nothing.
  // A namespace rule never applies to pods, a pod rule (empty kind) never to namespaces.
  ExtractionRules mixed;
  mixed.labels = {{.key = "team", .from = ""}, {.key = "team", .from = "namespace"}};
  Fixture g(mixed);
  auto pod = MakePod("p", "pu", "10.0.0.1");
  pod->labels = {{"team", "t"}};
  pod->has_labels = true;
  EXPECT_EQ(g.client->ExtractPodAttributes(*pod), (Attributes{{"k8s.pod.label.team", "t"}}));
  EXPECT_EQ(g.client->ExtractAttributes("namespace", *ns), (Attributes{{"k8s.namespace.label.team", "payments"}}));

  f.client->HandleAdd(Kind::kNode, MakePod("p", "pu", "10.0.0.1"));
  EXPECT_FALSE(f.client->GetNode("p"));
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.node.added"), 1);

  Fixture plain;
  // Without rules the ReplicaSet is still stored, since owner lookups need its record, but its
  // "team" label is not copied.
  plain.client->HandleAdd(Kind::kReplicaset, rs);
  EXPECT_TRUE(plain.client->GetReplicaSet("rs-uid")->attributes.empty());
}

// Readers keep the records they were handed while writers replace and
// remove entries and the map is rebuilt (the sanitizers watch the memory).
TEST(PodEventsTest, LookupsDuringChurn) {
  Fixture f(ExtractionRules{.pod_name = true});
  std::atomic<bool> done{false};
  std::atomic<int64_t> found{0};
  std::atomic<int64_t> passes{0};  // whole passes of the readers over the addresses
  constexpr int kReaders = 4;
  std::vector<std::thread> readers;
  // The readers run without pause beside the writer. Each uses the attributes of a record after
  // GetPod has returned, at a time when the entry may already be replaced or deleted; the shared
  // pointer keeps the record alive.
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        for (int i = 0; i < 20; ++i) {
          if (auto p = f.client->GetPod(Conn("10.9.0." + std::to_string(i)))) {
            found += p->attributes.at("k8s.pod.name").empty() ? 0 : 1;
          }
        }
        ++passes;
      }
    });
  }
  // On a loaded machine the readers may start after the writer is done:
  // each reads once before the churn and once after it.
  auto wait_passes = [&](int64_t n) {
    while (passes.load() < n) std::this_thread::yield();
  };
  wait_passes(kReaders);
  for (int round = 0; round < 30; ++round) {
    // Each round shifts the addresses by one: pod 0 uses address 0 in round 0 and address 1, held
    // until then by pod 1, in round 1. So every round replaces entries, queues old identifiers and
    // lets pods compete for addresses. All start times are equal, so the later delivery wins.
    for (int i = 0; i < 20; ++i) {
      auto pod = MakePod("p" + std::to_string(i), "u" + std::to_string(i),
                         "10.9.0." + std::to_string((i + round) % 20));
      f.client->HandlePodUpdate(nullptr, pod);
      if ((i + round) % 7 == 0) f.client->HandlePodDelete(pod);
    }
    // With no grace period the pass removes what the round has queued, so entries leave the map
    // while the readers search it.
    f.client->DeleteLoopProcessing(0s);
  }
  // Past the passes that were under way: at least one began after it.
  wait_passes(passes.load() + kReaders + 1);
  // By now five more passes have ended since the count was read. The four readers can have had at
  // most four under way at that time, so one of the five began after the churn. The flag has to be
  // set before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.pod_cache.size"), static_cast<int64_t>(f.client->PodCount()));
}

// With the new format gate off, the job counter records nothing and reads -1, while the three cron
// job counters still count. A change that puts all kinds behind the gate fails here.
TEST(OtherKindsTest, CronJobCountersIgnoreTheNewFormatGate) {
  Fixture f;
  ScopedGate off(metadata::EnableNewFormatMetricsGate(), false);
  f.client->HandleAdd(Kind::kCronjob, Meta("c", "cu"));
  f.client->HandleUpdate(Kind::kCronjob, Meta("c", "cu"), Meta("c", "cu"));
  f.client->HandleDelete(Kind::kCronjob, Meta("c", "cu"));
  f.client->HandleAdd(Kind::kJob, Meta("j", "ju"));
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.cronjob.added"), 1);
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.cronjob.updated"), 1);
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.cronjob.deleted"), 1);
  EXPECT_EQ(f.meter->Value("tessark.k8s.watcher.job.added"), -1);
}

// The builder and the error come back together: a refused instrument does not stop the others from
// being made. The messages are joined with a line break.
TEST(TelemetryTest, RefusedInstrumentsAreJoinedAndTheRestWork) {
  auto meter = std::make_shared<metadata::TestMeterProvider>(
      std::set<std::string>{"tessark.k8s.watcher.pod.updated", "tessark.k8s.watcher.job.added"});
  component::TelemetrySettings set;
  set.meter_provider = meter;
  auto [tb, err] = metadata::NewTelemetryBuilder(set);
  ASSERT_TRUE(tb);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to create instrument tessark.k8s.watcher.job.added\nfailed to create instrument "
            "tessark.k8s.watcher.pod.updated");
  tb->RecordEvent(Kind::kPod, metadata::Event::kAdded);
  // Recording on a refused instrument must do nothing and not fail; its value stays at -1 while
  // the other counter works.
  tb->RecordEvent(Kind::kPod, metadata::Event::kUpdated);
  EXPECT_EQ(meter->Value("tessark.k8s.watcher.pod.added"), 1);
  EXPECT_EQ(meter->Value("tessark.k8s.watcher.pod.updated"), -1);
  // A watch client refuses to be built on such a meter.
  Result<std::shared_ptr<WatchClient>> c = NewWatchClient({.telemetry = &set, .client_bundle_maker = Unreachable()});
  // The watch client is stricter than the builder: an error for some of the instruments is enough
  // for it to give up, although a usable builder exists.
  EXPECT_FALSE(c.ok());
}

// An informer is made only if a rule needs data that its objects alone carry. A deployment name
// can be worked out from the pod's own data, so it needs none, but the deployment UID is known
// only to the ReplicaSet. Deployment labels need both kinds, the ReplicaSet to find the Deployment
// and the Deployment for its labels; cron job labels go through Job in the same way.
TEST(NewTest, InformersFollowTheRules) {
  struct Case {
    std::string name;
    ExtractionRules rules;
    std::vector<Kind> made;  // besides pods and namespaces
    bool noop_namespaces;
  };
  auto with_label = [](std::string from) {
    ExtractionRules r;
    r.labels = {{.key = "k", .from = std::move(from)}};
    return r;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, true},
      {"cluster uid", {.cluster_uid = true}, {}, false},
      {"cron job uid", {.cron_job_uid = true}, {Kind::kJob}, true},
      {"deployment name only", {.deployment_name = true}, {}, true},
      {"deployment uid", {.deployment_uid = true}, {Kind::kReplicaset}, true},
      {"node uid", {.node_uid = true}, {Kind::kNode}, true},
      {"deployment labels", with_label("deployment"), {Kind::kReplicaset, Kind::kDeployment}, true},
      {"cron job labels", with_label("cronjob"), {Kind::kJob, Kind::kCronjob}, true},
      {"namespace labels", with_label("namespace"), {}, false},
  };
  // Pods and namespaces are left out because both informers exist in every case; for namespaces
  // the difference lies in the type, checked apart.
  const Kind kinds[] = {Kind::kReplicaset, Kind::kNode, Kind::kDeployment, Kind::kStatefulset,
                        Kind::kDaemonset,  Kind::kJob,  Kind::kCronjob};
  for (const Case& c : cases) {
    Fixture f(c.rules);
    ASSERT_TRUE(f.client->PodInformer()) << c.name;
    InformerPtr ns = f.client->InformerOf(Kind::kNamespace);
    ASSERT_TRUE(ns) << c.name;
    // The namespace informer is not null even when no rule needs it. A no-op one takes its place,
    // so a null check does not tell whether namespaces are watched.
    EXPECT_EQ(std::dynamic_pointer_cast<k8sclient::NoOpInformer>(ns) != nullptr, c.noop_namespaces) << c.name;
    for (Kind k : kinds) {
      const bool want = std::find(c.made.begin(), c.made.end(), k) != c.made.end();
      EXPECT_EQ(f.client->InformerOf(k) != nullptr, want) << c.name << " kind " << static_cast<int>(k);
    }
  }

  component::TelemetrySettings set;
  // The deployment UID rule is what makes the client call the ReplicaSet maker. Its null result
  // has to end the construction with an error naming the kind, before the null informer is used.
  Result<std::shared_ptr<Client>> c = New(
      {.telemetry = &set,
       .rules = {.deployment_uid = true},
       .client_bundle_maker = Unreachable(),
       .replica_set_informer_maker = [](ClientPtr, const std::string&) { return InformerPtr(); }});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "failed to create ReplicaSet informer");
}

// Label terms keep the order of the filters and are joined with commas; the node term follows the
// field terms. Label filters take more operators than field filters: "exists" is fine for a label
// and refused for a field.
TEST(SelectorsTest, FromFilters) {
  struct Case {
    std::string name;
    Filters filters;
    std::string labels, fields;  // or error in labels with fields "!"
  };
  // A value with a comma is refused because it would read as a second term in the joined selector:
  // "web,evil=1" would turn one requirement into two. For gt and lt the value has to be an
  // integer, and a negative one such as -1 is accepted.
  const std::vector<Case> cases = {
      {"empty", {}, "", ""},
      {"node alone", {.node = "worker-1"}, "", "spec.nodeName=worker-1"},
      {"labels",
       {.labels = {{.key = "app", .value = "web", .op = "="},
                   {.key = "tier", .op = "exists"},
                   {.key = "old", .op = "!"}}},
       "app=web,tier,!old",
       ""},
      {"fields then node",
       {.node = "n", .fields = {{.key = "status.phase", .value = "Running", .op = "!="}}},
       "",
       "status.phase!=Running,spec.nodeName=n"},
      {"in refused",
       {.labels = {{.key = "a", .value = "b", .op = "in"}}},
       "label filters don't support operator: 'in'",
       "!"},
      {"field exists refused",
       {.fields = {{.key = "a", .op = "exists"}}},
       "field filters don't support operator: 'exists'",
       "!"},
      {"value that would add a term", {.labels = {{.key = "app", .value = "web,evil=1", .op = "="}}}, "", "!"},
      {"gt and lt",
       {.labels = {{.key = "replicas", .value = "2", .op = "gt"}, {.key = "rank", .value = "-1", .op = "lt"}}},
       "replicas>2,rank<-1",
       ""},
      {"gt with a value that is no number",
       {.labels = {{.key = "replicas", .value = "2,evil", .op = "gt"}}},
       "label requirement on \"replicas\": \"2,evil\" is not an integer",
       "!"},
      {"unknown operator refused",
       {.labels = {{.key = "a", .value = "1", .op = "ge"}}},
       "label filters don't support operator: 'ge'",
       "!"},
  };
  for (const Case& c : cases) {
    Result<std::pair<std::string, std::string>> s = SelectorsFromFilters(c.filters);
    // The mark "!" in the fields column means that an error is expected and the labels column
    // holds its text. If that is empty too, only the failure is checked, not the wording.
    if (c.fields == "!") {
      ASSERT_FALSE(s.ok()) << c.name;
      if (!c.labels.empty()) {
        EXPECT_EQ(s.error().Message(), c.labels) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().Message();
    EXPECT_EQ(s->first, c.labels) << c.name;
    EXPECT_EQ(s->second, c.fields) << c.name;
  }
}

}  // namespace
}  // namespace quarnel::k8sattributesprocessor::kube
