// Metadata updates and entity events between two snapshots, the generic
// workload metadata, and entities written onto resources.
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"

#include <gtest/gtest.h>

#include "featuregate/registry.h"
#include "receiver/k8sclusterreceiver/internal/metadata/metadata.h"
#include "tdata/xtdata/entity/entity.h"

namespace quarnel::k8sclusterreceiver::metadata {
namespace {

// One-entry snapshot of a replica set. Type and id key are fixed, so two snapshots made here
// differ only in id and metadata, which is what the comparisons under test look at.
Snapshot Snap(std::string id, std::map<std::string, std::string> md) {
  return OneEntry({.entity_type = "k8s.replicaset",
                   .resource_id_key = "k8s.replicaset.uid",
                   .resource_id = id,
                   .metadata = std::move(md)});
}

TEST(MetadataTest, UpdatesBetweenSnapshots) {
  const Snapshot empty;
  // Both snapshots use id "u1", so they are compared as one entity: "k" changes value, "gone"
  // disappears and "new" appears, which covers the three parts of a delta at once.
  const Snapshot a = Snap("u1", {{"k", "1"}, {"gone", "x"}});
  const Snapshot b = Snap("u1", {{"k", "2"}, {"new", "y"}});
  // Added: the whole map under add, nothing else.
  std::vector<MetadataUpdate> added = GetMetadataUpdate(empty, a);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].resource_id_key, "k8s.replicaset.uid");
  EXPECT_EQ(added[0].delta.metadata_to_add, (std::map<std::string, std::string>{{"k", "1"}, {"gone", "x"}}));
  EXPECT_TRUE(added[0].delta.metadata_to_update.empty());
  // Changed: update, remove and add.
  std::vector<MetadataUpdate> changed = GetMetadataUpdate(a, b);
  // One entity gives one update, however many of its keys differ.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].delta.metadata_to_update, (std::map<std::string, std::string>{{"k", "2"}}));
  EXPECT_EQ(changed[0].delta.metadata_to_remove, (std::map<std::string, std::string>{{"gone", "x"}}));
  EXPECT_EQ(changed[0].delta.metadata_to_add, (std::map<std::string, std::string>{{"new", "y"}}));
  // Unchanged and deleted: no update.
  EXPECT_TRUE(GetMetadataUpdate(a, a).empty());
  // A deletion is visible only as an entity event, so the update list stays empty although the old
  // snapshot had an entry.
  EXPECT_TRUE(GetMetadataUpdate(a, empty).empty());
}

// Runs the same events through both log layouts, chosen by a feature gate. The expected attribute
// keys, the place of the event type and the interval unit all depend on that gate.
TEST(MetadataTest, EntityEventsInBothLayouts) {
  const Snapshot a = Snap("u1", {{"k8s.workload.name", "web"}});
  const Snapshot other = Snap("u2", {{"k8s.workload.name", "db"}});
  const std::string gate(experimentalmetricmetadata::UseEntityEventLayoutGate().ID());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    // The registry is global to the process, so the setting outlives this loop and is turned off
    // again at the end of the test. A false result means the gate was set.
    ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate, on));
    // u1 deleted, u2 present: one delete event, then one state event.
    tlog::Logs logs = GetEntityEvents(a, other, tcommon::Timestamp(42), std::chrono::minutes(5)).ConvertAndMoveToLogs();
    tlog::LogRecordSlice recs = logs.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords();
    // The ids differ, so nothing is matched: "u1" exists only in the old snapshot and "u2" only in
    // the new one. The count is asserted first because the checks below index records 0 and 1.
    ASSERT_EQ(recs.Len(), 2);
    const std::string type_key = on ? "entity.type" : "otel.entity.type";
    const std::string id_key = on ? "entity.id" : "otel.entity.id";
    EXPECT_EQ(recs.At(0).Attributes().Get(type_key).first.Str(), "k8s.replicaset");
    EXPECT_EQ(recs.At(0).Attributes().Get(id_key).first.Map().Get("k8s.replicaset.uid").first.Str(), "u1");
    if (on) {
      EXPECT_EQ(recs.At(0).EventName(), "entity.delete");
      EXPECT_EQ(recs.At(1).EventName(), "entity.state");
      // Five minutes are 300 in this layout, which counts seconds; the other layout counts
      // milliseconds and expects 300000.
      EXPECT_EQ(recs.At(1).Attributes().Get("entity.report.interval").first.Int(), 300);
      EXPECT_EQ(recs.At(1).Attributes().Get("entity.description").first.Map().Get("k8s.workload.name").first.Str(),
                "db");
    } else {
      EXPECT_EQ(recs.At(0).Attributes().Get("otel.entity.event.type").first.Str(), "entity_delete");
      EXPECT_EQ(recs.At(1).Attributes().Get("otel.entity.event.type").first.Str(), "entity_state");
      EXPECT_EQ(recs.At(1).Attributes().Get("otel.entity.interval").first.Int(), 300000);
    }
    EXPECT_EQ(recs.At(1).Timestamp(), tcommon::Timestamp(42));
    // No interval: none on the state event.
    tlog::Logs no_interval = GetEntityEvents({}, a, tcommon::Timestamp(1), {}).ConvertAndMoveToLogs();
    tlog::LogRecord st = no_interval.ResourceLogs().At(0).ScopeLogs().At(0).LogRecords().At(0);
    // The second member of the lookup result tells whether the key exists, so this checks for
    // absence rather than for a zero interval.
    EXPECT_FALSE(st.Attributes().Get(on ? "entity.report.interval" : "otel.entity.interval").second);
  }
  // Puts the gate back to off so that later tests in this process do not inherit the last loop
  // value.
  ASSERT_FALSE(featuregate::GlobalRegistry().Set(gate, false));
}

TEST(MetadataTest, GenericMetadata) {
  Meta m;
  m.name = "web";
  m.ns = "shop";
  m.uid = "d1";
  m.creation_timestamp = "2024-05-01T10:00:00Z";
  m.labels = {{"app", "web"}};
  // Two owners of the same kind compete for the same two keys, which makes the order of this list
  // significant.
  m.owner_references = {{.kind = "ReplicaSet", .name = "a", .uid = "1"},
                        {.kind = "ReplicaSet", .name = "b", .uid = "2"}};
  KubernetesMetadata md = GetGenericMetadata(m, "Deployment");
  EXPECT_EQ(md.entity_type, "k8s.deployment");
  EXPECT_EQ(md.resource_id_key, "k8s.deployment.uid");
  EXPECT_EQ(md.metadata.at("k8s.workload.kind"), "Deployment");
  // The key starts with the lowercased kind itself, without the "k8s." prefix that the label and
  // owner keys have.
  EXPECT_EQ(md.metadata.at("deployment.creation_timestamp"), "2024-05-01T10:00:00Z");
  EXPECT_EQ(md.metadata.at("k8s.deployment.label.app"), "web");
  EXPECT_EQ(md.metadata.at("k8s.replicaset.name"), "b");  // the later owner of a kind wins
  EXPECT_EQ(md.metadata.at("k8s.replicaset.uid"), "2");
}

TEST(MetadataTest, QuotaValues) {
  // Each case is resource name, quantity text and expected value. "cpu" and "xcpu" lack the ".cpu"
  // ending, so 1500m is rounded up to 2 whole units; ".cpu" is the shortest name that counts in
  // thousandths and gives 1500. 1Gi is 1024 * 1024 * 1024 = 1073741824.
  const std::tuple<std::string_view, std::string_view, int64_t> cases[] = {{"requests.cpu", "1500m", 1500},
                                                                           {"cpu", "1500m", 2},
                                                                           {"memory", "1Gi", 1073741824},
                                                                           {"limits.cpu", "0.5", 500},
                                                                           {".cpu", "1500m", 1500},
                                                                           {"xcpu", "1500m", 2},
                                                                           {"pods", "10", 10}};
  for (const auto& [name, text, want] : cases) {
    Result<k8sclient::Quantity> q = k8sclient::ParseQuantity(text);
    // Checked before use because the result is dereferenced in the comparison below.
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(QuotaValue(name, *q), want) << name << " " << text;
  }
}

// What an entity left on a resource, copied into plain strings so that tests can compare whole
// lists, order included.
struct Written {
  std::vector<std::string> attrs;  // keys in order
  bool ref = false;
  std::vector<std::string> id_keys, desc_keys;
};

// Writes the entity onto a fresh resource and reads back the attribute keys and the first entity
// reference. The key lists stay empty and ref stays false when there is no reference.
Written Write(const auto& entity, const ResourceAttributesConfig& cfg) {
  tdata::Owned<tcommon::Resource> res = tcommon::NewResource();
  entity.CopyToResource(*res, cfg);
  Written w;
  res->Attributes().Range([&](std::string_view k, const tcommon::Value&) {
    w.attrs.emplace_back(k);
    // Returning true lets Range go on to the next attribute.
    return true;
  });
  xtdata::entity::EntityRefSlice refs = xtdata::entity::ResourceEntityRefs(*res);
  if (refs.Len() > 0) {
    w.ref = true;
    for (int i = 0; i < refs.At(0).IdKeys().Len(); ++i) w.id_keys.emplace_back(refs.At(0).IdKeys().At(i));
    for (int i = 0; i < refs.At(0).DescriptionKeys().Len(); ++i) {
      w.desc_keys.emplace_back(refs.At(0).DescriptionKeys().At(i));
    }
  }
  return w;
}

// Covers which attributes an entity writes, and when it is attached as a reference with id and
// description keys instead of plain attributes alone.
TEST(EntityTest, ReferenceOrPlainAttributes) {
  K8sPodEntity pod("u");
  pod.SetK8sPodName("p");
  // The QoS class is set here but disabled in the default configuration, so it must be missing
  // from the first result and appear once enabled.
  pod.SetK8sPodQosClass("Burstable");
  pod.SetK8sNamespaceName("ns");
  pod.SetK8sNodeName("n");
  ResourceAttributesConfig def = DefaultResourceAttributesConfig();
  Written w = Write(pod, def);
  EXPECT_TRUE(w.ref);
  EXPECT_EQ(w.attrs, (std::vector<std::string>{"k8s.pod.uid", "k8s.pod.name", "k8s.namespace.name", "k8s.node.name"}));
  // Namespace and node name are written as attributes but do not describe the pod, so they are not
  // among its description keys.
  EXPECT_EQ(w.desc_keys, (std::vector<std::string>{"k8s.pod.name"}));
  ResourceAttributesConfig qos = def;
  qos.k8s_pod_qos_class.enabled = true;
  EXPECT_EQ(Write(pod, qos).desc_keys, (std::vector<std::string>{"k8s.pod.name", "k8s.pod.qos_class"}));

  K8sContainerEntity c("");
  c.SetK8sContainerName("app");
  c.SetK8sPodName("p");
  ResourceAttributesConfig no_id = def;
  // Without its identity attribute the container cannot be referenced, so what remains is plain
  // attributes starting with the container name.
  no_id.container_id.enabled = false;
  Written plain = Write(c, no_id);
  EXPECT_FALSE(plain.ref);
  EXPECT_EQ(std::count(plain.attrs.begin(), plain.attrs.end(), "container.id"), 0);
  EXPECT_EQ(plain.attrs.front(), "k8s.container.name");
  Written empty_id = Write(c, def);  // an empty identity is still written
  EXPECT_TRUE(empty_id.ref);
  EXPECT_EQ(empty_id.attrs.front(), "container.id");

  // Both entities get the same storage class, yet it is a description key only for the volume, not
  // for the claim.
  K8sPersistentvolumeEntity pv("v");
  pv.SetK8sStorageclassName("fast");
  K8sPersistentvolumeclaimEntity pvc("c");
  pvc.SetK8sStorageclassName("fast");
  EXPECT_EQ(Write(pv, def).desc_keys, (std::vector<std::string>{"k8s.persistentvolume.name", "k8s.storageclass.name"}));
  EXPECT_EQ(Write(pvc, def).desc_keys, (std::vector<std::string>{"k8s.persistentvolumeclaim.name"}));

  // Twice onto one resource: one reference of the type.
  tdata::Owned<tcommon::Resource> res = tcommon::NewResource();
  K8sNodeEntity n1("a"), n2("b");
  n1.CopyToResource(*res, def);
  // The second copy overwrites the uid attribute, so "b" is left and the single reference resolves
  // to the second node.
  n2.CopyToResource(*res, def);
  ASSERT_EQ(xtdata::entity::ResourceEntityRefs(*res).Len(), 1);
  EXPECT_EQ(res->Attributes().Get("k8s.node.uid").first.Str(), "b");
}

// The same two setters run against a configuration with the attributes disabled and one with them
// enabled, showing that the configuration and not the value decides what is written.
TEST(ResourceBuilderTest, BoolAndFixedValueSetters) {
  ResourceAttributesConfig cfg = DefaultResourceAttributesConfig();
  ResourceBuilder off(cfg);
  off.SetK8sPersistentvolumeReclaimPolicyRecycle();
  off.SetK8sServicePublishNotReadyAddresses(false);
  EXPECT_EQ(off.Emit()->Attributes().Len(), 0);
  cfg.k8s_persistentvolume_reclaim_policy.enabled = true;
  cfg.k8s_service_publish_not_ready_addresses.enabled = true;
  ResourceBuilder on(cfg);
  on.SetK8sPersistentvolumeReclaimPolicyRecycle();
  // False is a real value, so it must come out as a bool attribute and not be treated as unset.
  on.SetK8sServicePublishNotReadyAddresses(false);
  tdata::Owned<tcommon::Resource> r = on.Emit();
  EXPECT_EQ(r->Attributes().Get("k8s.persistentvolume.reclaim_policy").first.Str(), "Recycle");
  auto [flag, has] = r->Attributes().Get("k8s.service.publish_not_ready_addresses");
  ASSERT_TRUE(has);
  EXPECT_EQ(flag.Type(), tcommon::ValueType::Bool);
  EXPECT_FALSE(flag.Bool());
}

}  // namespace
}  // namespace quarnel::k8sclusterreceiver::metadata
