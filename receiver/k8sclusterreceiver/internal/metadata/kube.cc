/*
 * Reduces raw objects to shared metadata, flattens that into string maps keyed by resource id, and
 * compares two such snapshots. An object passes through TransformObjectMeta on its way into a
 * cache; later its cached form becomes a Snapshot, and an old and a new Snapshot yield metadata
 * updates or entity events. Snapshot entries are shared pointers to const data, so merging copies
 * pointers, not maps. The Store maps a kind to its caches by scope, which lets code for one kind
 * look up objects of another. Quantity helpers at the end read resource lists and pick the unit
 * for a value.
 */
#include "receiver/k8sclusterreceiver/internal/metadata/kube.h"

#include <algorithm>
#include <cctype>

namespace quarnel::k8sclusterreceiver::metadata {

void TransformObjectMeta(const k8sclient::ObjectView& v, Meta& out) {
  k8sclient::FillObject(v, out);
  // Must come after FillObject, or a version written there would stay in the cached object.
  out.resource_version.clear();
  const k8sclient::ObjectView meta = v.At({"metadata"});
  // emplace keeps a value already stored under the same label key.
  meta.ForEachField({"labels"},
                    [&](std::string_view k, const k8sclient::ObjectView& val) { out.labels.emplace(k, val.String()); });
  meta.ForEachItem({"ownerReferences"}, [&](const k8sclient::ObjectView& o) {
    out.owner_references.push_back({.kind = std::string(o.String({"kind"})),
                                    .name = std::string(o.String({"name"})),
                                    .uid = std::string(o.String({"uid"}))});
  });
  out.creation_timestamp = meta.String({"creationTimestamp"});
}

std::string GetOTelNameFromKind(std::string_view kind) { return "k8s." + std::string(kind) + ".name"; }
std::string GetOTelUIDFromKind(std::string_view kind) { return "k8s." + std::string(kind) + ".uid"; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values,
  // which bytes outside ASCII can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// For kind "Deployment" and label app=web this gives entity type "k8s.deployment", id key
// "k8s.deployment.uid" and the entry "k8s.deployment.label.app" = "web". The workload kind keeps
// its original case, and the creation time key, "deployment.creation_timestamp", has no "k8s."
// prefix.
KubernetesMetadata GetGenericMetadata(const Meta& m, std::string_view kind) {
  const std::string lk = Lower(kind);
  KubernetesMetadata md{.entity_type = "k8s." + lk, .resource_id_key = GetOTelUIDFromKind(lk), .resource_id = m.uid};
  for (const auto& [k, v] : m.labels) md.metadata["k8s." + lk + ".label." + k] = v;
  md.metadata["k8s.workload.kind"] = std::string(kind);
  md.metadata["k8s.workload.name"] = m.name;
  md.metadata[lk + ".creation_timestamp"] = m.creation_timestamp;
  md.metadata["k8s.namespace.name"] = m.ns;
  // Owner keys depend on the owner's kind alone, so of two owners of one kind the later overwrites
  // both the name and the uid of the earlier.
  for (const k8sclient::OwnerReference& o : m.owner_references) {
    const std::string ok = Lower(o.kind);
    md.metadata[GetOTelNameFromKind(ok)] = o.name;
    md.metadata[GetOTelUIDFromKind(ok)] = o.uid;
  }
  return md;
}

Snapshot OneEntry(KubernetesMetadata md) {
  // The id is copied out first because md is moved from in the emplace call below, where arguments
  // have no fixed evaluation order.
  std::string id = md.resource_id;
  Snapshot s;
  s.emplace(std::move(id), std::make_shared<const KubernetesMetadata>(std::move(md)));
  return s;
}

// The pointers must not be null. Entries are shared with the source snapshots, not cloned.
Snapshot MergeKubernetesMetadataMaps(std::initializer_list<const Snapshot*> maps) {
  Snapshot out;
  for (const Snapshot* m : maps) {
    for (const auto& [id, md] : *m) out[id] = md;
  }
  return out;
}

namespace {

// Fills d with the difference and returns whether there is one. Going from {k=1, gone=x} to {k=2,
// new=y} adds new=y, updates k=2 and removes gone=x; a removed key carries its old value.
bool MetadataDelta(const std::map<std::string, std::string>& old_m, const std::map<std::string, std::string>& new_m,
                   experimentalmetricmetadata::MetadataDelta& d) {
  for (const auto& [k, v] : new_m) {
    auto it = old_m.find(k);
    if (it == old_m.end()) {
      d.metadata_to_add[k] = v;
    } else if (it->second != v) {
      d.metadata_to_update[k] = v;
    }
  }
  for (const auto& [k, v] : old_m) {
    if (!new_m.contains(k)) d.metadata_to_remove[k] = v;
  }
  return !d.metadata_to_add.empty() || !d.metadata_to_update.empty() || !d.metadata_to_remove.empty();
}

}  // namespace

// Ids in both snapshots come first, then the ids that are new, each group in id order. Comparison
// covers the metadata maps alone, so a change of entity type by itself gives no update.
std::vector<MetadataUpdate> GetMetadataUpdate(const Snapshot& old_md, const Snapshot& new_md) {
  std::vector<MetadataUpdate> out;
  for (const auto& [id, o] : old_md) {
    auto it = new_md.find(id);
    // A vanished entity has no metadata update; GetEntityEvents reports it as a delete event
    // instead.
    if (it == new_md.end()) continue;
    MetadataUpdate u{.resource_id_key = o->resource_id_key, .resource_id = id};
    if (MetadataDelta(o->metadata, it->second->metadata, u.delta)) out.push_back(std::move(u));
  }
  for (const auto& [id, n] : new_md) {
    if (old_md.contains(id)) continue;
    MetadataUpdate u{.resource_id_key = n->resource_id_key, .resource_id = id};
    u.delta.metadata_to_add = n->metadata;
    out.push_back(std::move(u));
  }
  return out;
}

experimentalmetricmetadata::EntityEventsSlice GetEntityEvents(const Snapshot& old_md, const Snapshot& new_md,
                                                              tcommon::Timestamp ts,
                                                              std::chrono::nanoseconds interval) {
  experimentalmetricmetadata::EntityEventsSlice events = experimentalmetricmetadata::NewEntityEventsSlice();
  for (const auto& [id, o] : old_md) {
    if (new_md.contains(id)) continue;
    experimentalmetricmetadata::EntityEvent e = events.AppendEmpty();
    e.SetTimestamp(ts);
    e.ID().PutStr(o->resource_id_key, o->resource_id);
    e.SetEntityDelete().SetEntityType(o->entity_type);
  }
  // State events are sent for unchanged entities too, since this loop does not consult the old
  // snapshot.
  for (const auto& [id, n] : new_md) {
    experimentalmetricmetadata::EntityEvent e = events.AppendEmpty();
    e.SetTimestamp(ts);
    e.ID().PutStr(n->resource_id_key, n->resource_id);
    experimentalmetricmetadata::EntityStateDetails st = e.SetEntityState();
    st.SetEntityType(n->entity_type);
    if (interval.count() != 0) st.SetInterval(interval);
    tcommon::Map attrs = st.Attributes();
    for (const auto& [k, v] : n->metadata) attrs.PutStr(k, v);
  }
  return events;
}

void Store::Setup(const GVK& gvk, std::string_view key, std::shared_ptr<k8sclient::Informer> cache) {
  // Setting up the same kind and scope key again replaces the earlier cache.
  stores_[gvk].insert_or_assign(std::string(key), std::move(cache));
}

const Caches* Store::Get(const GVK& gvk) const {
  auto it = stores_.find(gvk);
  // The pointer leads into stores_, so it is valid only as long as the Store lives.
  return it == stores_.end() ? nullptr : &it->second;
}

void Store::ForEach(const GVK& gvk, const std::function<void(const k8sclient::ObjectPtr&)>& fn) const {
  const Caches* caches = Get(gvk);
  if (caches == nullptr) return;
  // Caches are visited in scope key order without removing duplicates: an object held by two
  // caches reaches fn twice.
  for (const auto& [key, cache] : *caches) {
    for (const k8sclient::ObjectPtr& o : cache->List()) fn(o);
  }
}

k8sclient::ObjectPtr GetObjectFromStore(std::string_view ns, std::string_view name, const Caches& caches) {
  // The key keeps the namespace even for the cluster-wide cache, so "web" in "shop" is looked up
  // as "shop/web" in both scopes.
  const std::string key = std::string(ns) + "/" + std::string(name);
  for (std::string_view scope : {kClusterWideInformerKey, ns}) {
    auto it = caches.find(scope);
    if (it == caches.end()) continue;
    if (k8sclient::ObjectPtr o = it->second->GetByKey(key)) return o;
  }
  return nullptr;
}

}  // namespace quarnel::k8sclusterreceiver::metadata

namespace quarnel::k8sclusterreceiver::metadata {

ResourceList ReadResourceList(const k8sclient::ObjectView& v, k8sclient::ObjectView::Path path) {
  ResourceList out;
  v.ForEachField(path, [&](std::string_view name, const k8sclient::ObjectView& q) {
    std::string text(q.String());
    // A quantity may be written as a bare number rather than a string. In that case the integer is
    // turned into text so that both forms go through one parser.
    if (text.empty()) {
      if (std::optional<int64_t> n = q.Int()) text = std::to_string(*n);
    }
    if (Result<k8sclient::Quantity> parsed = k8sclient::ParseQuantity(text); parsed.ok()) out.emplace(name, *parsed);
  });
  return out;
}

int64_t QuotaValue(std::string_view resource, const k8sclient::Quantity& q) {
  // The dot matters: "requests.cpu" with 1500m gives 1500, while plain "cpu" with 1500m goes
  // through Value() and gives 2.
  if (resource.size() >= 4 && resource.ends_with(".cpu")) return q.MilliValue();
  return q.Value();
}

}  // namespace quarnel::k8sclusterreceiver::metadata
