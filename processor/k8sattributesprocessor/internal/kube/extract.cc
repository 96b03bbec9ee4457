// Pod, container, namespace, node and workload attribute extraction, the
// pod's identifiers, pod exclusion and the pod selectors.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "internal/common/docker/docker.h"
#include "internal/k8sclient/selector.h"
#include "processor/k8sattributesprocessor/internal/kube/extract.h"
#include "processor/k8sattributesprocessor/internal/kube/fieldrule.h"
#include "processor/k8sattributesprocessor/internal/kube/watch_client.h"

namespace quarnel::k8sattributesprocessor::kube {

namespace {

// Splits a Job name into a prefix and a final group of exactly eight digits: "backup-28401120"
// gives "backup" and "28401120". The first group is greedy, so earlier dashes and digits stay in
// the prefix. The pattern is compiled once, on first use.
const re2::RE2& CronJobRegex() {
  static const re2::RE2 kRe(R"(^(.*)-(\d{8})$)");
  return kRe;
}

// A missing label and an empty one both come back as an empty view. The view points into the pod's
// label map and must not outlive it.
std::string_view Label(const PodObject& pod, std::string_view key) {
  auto it = pod.labels.find(key);
  return it == pod.labels.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

// Picks the version an image reference states: "shop/app:1.2" gives "1.2", a reference with only a
// digest gives "sha256:...", one with both gives "1.2@sha256:...". With neither it is an error, so
// that the parser's default tag is not passed off as a version.
Result<std::string> ParseServiceVersionFromImage(std::string_view image) {
  Result<docker::ImageRef> ref = docker::ParseImageName(image);
  if (!ref.ok()) return ref.error();
  if (ref->repository.empty()) return Error::New("cannot retrieve image name");
  // A tag only when the reference writes one (the parser defaults it).
  std::string_view name = image.substr(0, image.find('@'));
  // Only a colon after the last slash starts a tag; an earlier one belongs to a registry port. In
  // "localhost:5000/app" the search begins at the slash, index 14, and finds none. The digest was
  // cut off first because it holds a colon too.
  const size_t slash = name.rfind('/');
  const bool has_tag = name.find(':', slash == std::string_view::npos ? 0 : slash) != std::string_view::npos;
  std::string digest = ref->digest.empty() ? std::string() : ref->digest_algorithm + ":" + ref->digest;
  if (has_tag && !digest.empty()) return ref->tag + "@" + digest;
  if (has_tag) return ref->tag;
  if (!digest.empty()) return digest;
  return Error::New("cannot retrieve image name");
}

// Guesses the CronJob from the Job's name for when the Job is not cached. The eight digits are
// read as minutes since the Unix epoch and have to lie close to the pod's creation time; otherwise
// the result is empty.
std::string WatchClient::ExtractCronJobNameFromJobOwner(const PodObject& pod,
                                                        const k8sclient::OwnerReference& job) const {
  std::string prefix;
  std::string digits;
  if (!re2::RE2::FullMatch(job.name, CronJobRegex(), &prefix, &digits)) return {};
  const int64_t n = std::strtoll(digits.c_str(), nullptr, 10);
  const std::optional<Timestamp> created = ParseTimestamp(pod.creation_timestamp);
  // Without a usable creation time this is 0, so that an ordinary minute count is far out of range
  // and no name is guessed.
  const int64_t m = (created ? created->seconds : 0) / 60;  // truncated toward zero
  // 1440 minutes are one day, in either direction. For a pod created at second 1704067200, m is
  // 28401120: "backup-28401120" is 0 minutes off and gives "backup", while "report-12345678" is
  // 16055442 off and gives nothing.
  if (std::llabs(m - n) <= 1440) return prefix;
  return {};
}

// The order of the writes is the precedence, since later ones replace earlier ones. For
// service.name that is the pod's name, then its owner's, then the Deployment's or CronJob's, then
// the app.kubernetes.io name and instance labels. Moving a block changes which value wins.
Attributes WatchClient::ExtractPodAttributes(const PodObject& pod) const {
  const ExtractionRules& r = rules_;
  Attributes tags;
  if (r.pod_name) tags["k8s.pod.name"] = pod.name;
  if (r.service_name) tags["service.name"] = pod.name;
  if (r.pod_host_name) tags["k8s.pod.hostname"] = pod.hostname;
  if (r.pod_ip) tags["k8s.pod.ip"] = pod.pod_ip;
  if (r.namespace_name) tags["k8s.namespace.name"] = pod.ns;
  if (r.service_namespace) tags["service.namespace"] = pod.ns;
  if (r.start_time) {
    // The zero time is the API's "0001-01-01T00:00:00Z" (or none at all);
    // the Unix epoch is a time like any other.
    if (auto t = ParseTimestamp(pod.creation_timestamp); t && *t != kZeroTime) {
      // A time that cannot be formatted is logged and the attribute left out; the rest of the
      // extraction goes on.
      if (std::optional<std::string> s = FormatTime(*t)) {
        tags["k8s.pod.start_time"] = *s;
      } else {
        logger_.Error("failed to unmarshal pod creation timestamp",
                      {ErrorField(Error::New("year outside of range [0,9999]"))});
      }
    }
  }
  if (r.pod_uid) tags["k8s.pod.uid"] = pod.uid;
  if (r.IncludesOwnerMetadata()) {
    // With several owners of one kind the last one wins here, whereas FillPodRecord takes the
    // first.
    for (const k8sclient::OwnerReference& ref : pod.owner_references) {
      if (ref.kind == "Job") {
        if (r.job_uid) tags["k8s.job.uid"] = ref.uid;
        if (r.job_name) tags["k8s.job.name"] = ref.name;
        if (r.service_name) tags["service.name"] = ref.name;
        std::shared_ptr<const Job> job = GetJob(ref.uid);
        if (r.cron_job_name || r.service_name) {
          std::string cron;
          // A cached Job settles the matter, even when it has no CronJob and the name stays empty.
          // The guess from the name is only for a Job the cache lacks, so a cached standalone Job
          // called "backup-28401120" is not credited to a CronJob "backup".
          if (job) {
            cron = job->cron_job.name;
            logger_.Debug("used CronJob informer to get CronJob name", {{"cronjob", cron}});
          } else {
            cron = ExtractCronJobNameFromJobOwner(pod, ref);
            logger_.Debug("used heuristics for cronjob name", {{"cronjob", cron}});
          }
          if (!cron.empty()) {
            if (r.cron_job_name) tags["k8s.cronjob.name"] = cron;
            if (r.service_name) tags["service.name"] = cron;
          }
        }
        // The UID can come only from the cached Job, as a name does not reveal it.
        if (r.cron_job_uid && job && !job->cron_job.uid.empty()) tags["k8s.cronjob.uid"] = job->cron_job.uid;
      } else if (ref.kind == "DaemonSet") {
        if (r.daemon_set_uid) tags["k8s.daemonset.uid"] = ref.uid;
        if (r.daemon_set_name) tags["k8s.daemonset.name"] = ref.name;
        if (r.service_name) tags["service.name"] = ref.name;
      } else if (ref.kind == "ReplicaSet") {
        if (r.replica_set_id) tags["k8s.replicaset.uid"] = ref.uid;
        if (r.replica_set_name) tags["k8s.replicaset.name"] = ref.name;
        if (r.service_name) tags["service.name"] = ref.name;
        std::shared_ptr<const ReplicaSet> rs = GetReplicaSet(ref.uid);
        if (r.deployment_name || r.service_name) {
          std::string deployment;
          if (rs) {
            deployment = rs->deployment.name;
            logger_.Debug("Used ReplicaSet Informer to get deployment name",
                          {{"replicaSetName", rs->name}, {"deploymentName", deployment}});
          } else {
            // Without the cached ReplicaSet, the Deployment is the ReplicaSet's name minus the
            // pod's template hash: "checkout-7d9f8" with hash "7d9f8" loses the 6 characters
            // "-7d9f8" and leaves "checkout". An empty hash is refused, since the suffix would
            // then be a bare dash, and the size check keeps the result from being empty.
            const std::string_view hash = Label(pod, "pod-template-hash");
            const std::string suffix = "-" + std::string(hash);
            if (!ref.name.empty() && !hash.empty() && ref.name.size() > suffix.size() &&
                ref.name.compare(ref.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
              deployment = ref.name.substr(0, ref.name.size() - suffix.size());
            }
            logger_.Debug("used heuristics for deployment name",
                          {{"replicaSetName", ref.name}, {"deploymentName", deployment}});
          }
          if (!deployment.empty()) {
            if (r.deployment_name) tags["k8s.deployment.name"] = deployment;
            if (r.service_name) tags["service.name"] = deployment;
          }
        }
        if (r.deployment_uid && rs && !rs->deployment.uid.empty()) tags["k8s.deployment.uid"] = rs->deployment.uid;
      } else if (ref.kind == "StatefulSet") {
        if (r.stateful_set_uid) tags["k8s.statefulset.uid"] = ref.uid;
        if (r.stateful_set_name) tags["k8s.statefulset.name"] = ref.name;
        if (r.service_name) tags["service.name"] = ref.name;
      }
    }
  }
  if (r.node) tags["k8s.node.name"] = pod.node_name;
  if (r.cluster_uid) {
    // The UID of the kube-system namespace stands in for a cluster ID, so this needs that
    // namespace in the cache.
    if (std::shared_ptr<const Namespace> ns = GetNamespace("kube-system")) {
      tags["k8s.cluster.uid"] = ns->namespace_uid;
    } else {
      logger_.Debug("unable to find kube-system namespace, cluster uid will not be available");
    }
  }
  // Null means the pod has no label map at all, which ExtractRules can then tell from an empty
  // one. A map with entries counts even if the flag is not set.
  const SourceMap* labels = pod.has_labels || !pod.labels.empty() ? &pod.labels : nullptr;
  const SourceMap* annotations = pod.has_annotations || !pod.annotations.empty() ? &pod.annotations : nullptr;
  ExtractRules(r.labels, "pod", labels, tags, &kK8sPodLabels, StableLabelKey("pod"));
  // Instance is written after name and so wins when both labels exist. The test is for presence,
  // so a label with an empty value also replaces what the owners gave.
  if (r.service_name) {
    if (auto it = pod.labels.find("app.kubernetes.io/name"); it != pod.labels.end()) tags["service.name"] = it->second;
    if (auto it = pod.labels.find("app.kubernetes.io/instance"); it != pod.labels.end()) {
      tags["service.name"] = it->second;
    }
  }
  if (r.service_version) {
    if (auto it = pod.labels.find("app.kubernetes.io/version"); it != pod.labels.end()) {
      tags["service.version"] = it->second;
    }
  }
  ExtractRules(r.annotations, "pod", annotations, tags, &kK8sPodAnnotations, StableAnnotationKey("pod"));
  return tags;
}

// Works in two passes: the specs fill records with image data by name, then the statuses add the
// runtime data to the same records and index them by container ID. Both indexes therefore lead to
// one object per container.
PodContainers WatchClient::ExtractPodContainersAttributes(const PodObject& pod) const {
  const ExtractionRules& r = rules_;
  PodContainers out;
  if (!r.IncludesContainers()) return out;
  const bool legacy = metadata::LegacyKeysOn();
  const bool stable = metadata::StableKeysOn();
  std::map<std::string, std::shared_ptr<Container>, std::less<>> by_name;
  if (r.container_image_name || r.container_image_tag || r.container_image_tags || r.service_version ||
      r.service_instance_id) {
    auto spec = [&](const PodObject::ContainerSpec& c) {
      auto rec = std::make_shared<Container>();
      // An image that does not parse still gets a record under its name, only without image data.
      if (Result<docker::ImageRef> ref = docker::ParseImageName(c.image); ref.ok()) {
        if (r.container_image_name) rec->image_name = ref->repository;
        // This tag may be the parser's default when the image names none; the service version
        // below leaves such a default out.
        if (r.container_image_tag && legacy) rec->image_tag = ref->tag;
        if (r.container_image_tags && stable) rec->image_tags = {ref->tag};
        if (r.service_version) {
          if (Result<std::string> v = ParseServiceVersionFromImage(c.image); v.ok()) rec->service_version = *v;
        }
      }
      by_name.insert_or_assign(c.name, std::move(rec));
    };
    for (const auto& c : pod.containers) spec(c);
    for (const auto& c : pod.init_containers) spec(c);
  }
  std::map<std::string, std::shared_ptr<Container>, std::less<>> by_id;
  auto status = [&](const PodObject::ContainerStatus& s) {
    // The lookup inserts a null entry when no spec record exists, as happens when the image rules
    // are off. Binding by reference puts the new record into the map as well.
    std::shared_ptr<Container>& rec = by_name[s.name];
    if (!rec) rec = std::make_shared<Container>();
    if (r.container_name) rec->name = s.name;
    if (r.service_instance_id) rec->service_instance_id = pod.ns + "." + pod.name + "." + s.name;
    std::string id = s.container_id;
    if (size_t p = id.find("://"); p != std::string::npos && id.find("://", p + 3) == std::string::npos) {
      id = id.substr(p + 3);
    }
    by_id.insert_or_assign(id, rec);
    if (r.container_id || r.container_image_repo_digests) {
      ContainerStatus st;
      if (r.container_id) st.container_id = id;
      if (r.container_image_repo_digests) {
        if (Result<std::string> canon = docker::CanonicalImageRef(s.image_id); canon.ok()) {
          st.image_repo_digest = *canon;
        }
      }
      // Keyed by restart count, so that an ID and a digest stay tied to the run they belong to.
      rec->statuses[s.restart_count] = std::move(st);
    }
  };
  for (const auto& s : pod.container_statuses) status(s);
  for (const auto& s : pod.init_container_statuses) status(s);
  // Remembers the result per record, so that one reached by name and by ID is interned once and
  // both indexes share the object. The raw pointers stay valid because the two maps still own the
  // records.
  std::map<const Container*, std::shared_ptr<const Container>> interned;
  auto shared = [&](const std::shared_ptr<Container>& c) {
    std::shared_ptr<const Container>& one = interned[c.get()];
    if (!one) one = InternContainer(c);
    return one;
  };
  out.by_name.reserve(by_name.size());
  out.by_id.reserve(by_id.size());
  for (auto& [k, v] : by_name) out.by_name.emplace(k, shared(v));
  for (auto& [k, v] : by_id) out.by_id.emplace(k, shared(v));
  return out;
}

namespace {

// Equal containers must hash alike, so a field may be mixed in only if the equality comparison
// looks at it too. Leaving a field out costs extra collisions but not correctness, because
// InternContainer compares the full content.
size_t ContainerHash(const Container& c) {
  size_t h = 0;
  auto mix = [&h](std::string_view s) { h = h * 1000003u ^ std::hash<std::string_view>()(s); };
  mix(c.name);
  mix(c.image_name);
  mix(c.image_tag);
  for (const std::string& t : c.image_tags) mix(t);
  mix(c.service_instance_id);
  mix(c.service_version);
  for (const auto& [n, st] : c.statuses) {
    h = h * 1000003u ^ std::hash<int64_t>()(n);
    mix(st.container_id);
    mix(st.image_repo_digest);
  }
  return h;
}

}  // namespace

// Returns an existing container with equal content if one is still in use, so pods with identical
// records share memory. The table holds weak pointers and keeps nothing alive itself. Since the
// result may be shared, its content must not change afterwards. The hash is computed before the
// lock to keep the locked part short.
std::shared_ptr<const Container> WatchClient::InternContainer(std::shared_ptr<const Container> c) const {
  const size_t h = ContainerHash(*c);
  std::lock_guard lock(containers_mut_);
  auto [first, last] = containers_.equal_range(h);
  for (auto it = first; it != last; ++it) {
    // An expired entry yields null here and is passed over; it stays in the table until a sweep.
    if (std::shared_ptr<const Container> one = it->second.lock(); one && *one == *c) return one;
  }
  // Sweeps when the table reaches twice the survivors of the last sweep plus 64: first at 64
  // entries, and after a sweep that left 100, at 264. The cost of a sweep is thus spread over many
  // insertions.
  if (containers_.size() >= 2 * containers_swept_ + 64) {
    std::erase_if(containers_, [](const auto& e) { return e.second.expired(); });
    containers_swept_ = containers_.size();
  }
  containers_.emplace(h, c);
  return c;
}

// A pod is ignored if its annotation says so or its name matches an exclude rule. The annotation
// can only add to the exclusion: "false" falls through to the name rules.
bool WatchClient::ShouldIgnorePod(const PodObject& pod) const {
  if (auto it = pod.annotations.find(kIgnoreAnnotation); it != pod.annotations.end()) {
    std::string v = it->second;
    // Takes unsigned char because the character functions are undefined for negative values.
    // Trimming and lowering make " True " count as "true"; "yes" or "1" do not.
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    v.erase(v.begin(), std::find_if(v.begin(), v.end(), not_space));
    v.erase(std::find_if(v.rbegin(), v.rend(), not_space).base(), v.end());
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "true") return true;
  }
  for (const ExcludePods& e : exclude_.pods) {
    // The match is unanchored: a rule "agent" also excludes "my-agent-0" unless it is written with
    // ^ and $.
    if (e.name && re2::RE2::PartialMatch(pod.name, *e.name)) return true;
  }
  return false;
}

// The returned pointer refers to the record inside the cached pod but shares ownership of the
// whole, so the cached pod lives as long as a caller holds the record. The cast relies on
// CachedPodFrom handing out a CachedPod.
std::shared_ptr<const Pod> WatchClient::PodFromAPI(const PodObject& pod) const {
  auto c = std::static_pointer_cast<const CachedPod>(CachedPodFrom(pod));
  return std::shared_ptr<const Pod>(c, &c->record);
}

void WatchClient::FillPodRecord(const PodObject& pod, Pod& rec) const {
  Pod* p = &rec;
  p->name = pod.name;
  // Texts that the pods of a namespace, node or workload repeat are shared.
  p->namespace_name = CompactText::Shared(pod.ns);
  p->pod_uid = pod.uid;
  p->node_name = CompactText::Shared(pod.node_name);
  p->address = pod.pod_ip;
  p->host_network = pod.host_network;
  // This is the pod's own start time; the k8s.pod.start_time attribute is made from the creation
  // timestamp instead.
  if (!pod.start_time.empty()) p->start_time = ParseTime(pod.start_time);
  auto first = [&](std::string_view kind) -> const k8sclient::OwnerReference* {
    for (const auto& o : pod.owner_references) {
      if (o.kind == kind) return &o;
    }
    return nullptr;
  };
  if (const auto* o = first("ReplicaSet")) {
    // The ReplicaSet's UID is taken from the owner reference, cached or not, while the
    // Deployment's UID needs the cached ReplicaSet.
    p->replica_set_uid = CompactText::Shared(o->uid);
    if (auto rs = GetReplicaSet(o->uid); rs && !rs->deployment.uid.empty()) {
      p->deployment_uid = CompactText::Shared(rs->deployment.uid);
    }
  }
  // For StatefulSets, DaemonSets and Jobs the UID is set only once the owner itself is in the
  // cache.
  if (const auto* o = first("StatefulSet")) {
    if (auto s = GetStatefulSet(o->uid)) p->stateful_set_uid = CompactText::Shared(s->uid);
  }
  if (const auto* o = first("DaemonSet")) {
    if (auto s = GetDaemonSet(o->uid)) p->daemon_set_uid = CompactText::Shared(s->uid);
  }
  if (const auto* o = first("Job")) {
    if (auto j = GetJob(o->uid)) {
      p->job_uid = CompactText::Shared(j->uid);
      if (!j->cron_job.uid.empty()) p->cron_job_uid = CompactText::Shared(j->cron_job.uid);
    }
  }
  // The check comes after the identity fields, so an ignored pod still has its name, address and
  // UIDs but no attributes or containers, and the cost of extracting them is saved.
  if (ShouldIgnorePod(pod)) {
    p->ignore = true;
    return;
  }
  p->attributes = ExtractPodAttributes(pod);
  if (rules_.IncludesContainers()) p->containers = ExtractPodContainersAttributes(pod);
}

// Lists the keys under which a pod can be found: first those of the configured associations, then
// its UID, its connection address and its IP. The last three are added whatever the configuration
// says, so the list may hold a key twice. The pod's attributes and containers must be filled in
// before the call.
std::vector<PodIdentifier> WatchClient::GetIdentifiersFromAssoc(const Pod& pod) const {
  std::vector<PodIdentifier> ids;
  // A pod on the host network has its node's address, which other pods there may share, so it
  // cannot tell this pod apart.
  const bool has_ip = !pod.address.empty() && !pod.host_network;
  for (const Association& a : associations_) {
    PodIdentifier id;
    bool yields = true;
    int container_slot = -1;
    for (size_t i = 0; i < a.sources.size() && i < kMaxSources; ++i) {
      const AssociationSource& s = a.sources[i];
      if (s.from == kConnectionSource) {
        if (!has_ip) {
          yields = false;
          break;
        }
        id.slots[i] = PodIdentifierAttributeFromSource(s, pod.address.Str());
      } else if (s.from == kResourceSource) {
        std::string value;
        if (s.name == "k8s.pod.ip" || s.name == "host.name") {
          value = pod.address;
        } else if (s.name == "k8s.pod.uid") {
          value = pod.pod_uid;
        } else if (s.name == "k8s.pod.name") {
          value = pod.name;
        } else if (s.name == "k8s.namespace.name") {
          value = pod.namespace_name;
        } else if (s.name == "container.id") {
          // A pod may have several containers, so the slot is only noted here and filled in after
          // the loop.
          container_slot = static_cast<int>(i);
        } else if (auto it = pod.attributes.find(s.name); it != pod.attributes.end()) {
          // Any other name is looked up among the extracted attributes, so such a source works
          // only if the extraction rules produce that attribute.
          value = std::string(it->second);
        }
        if (value.empty() && container_slot < 0) {
          yields = false;
          break;
        }
        id.slots[i] = PodIdentifierAttributeFromSource(s, std::move(value));
      }
    }
    if (!yields) continue;
    if (container_slot < 0) {
      ids.push_back(std::move(id));
      continue;
    }
    // Makes one identifier per container: sources k8s.namespace.name and container.id on a pod in
    // "shop" with containers "aa" and "bb" give (shop, aa) and (shop, bb). Without container
    // records the association gives none.
    for (const auto& [cid, c] : pod.containers.by_id) {
      PodIdentifier with = id;
      with.slots[static_cast<size_t>(container_slot)] = PodIdentifierAttributeFromResourceAttribute("container.id",
                                                                                                    cid.Str());
      ids.push_back(std::move(with));
    }
  }
  if (!pod.pod_uid.empty()) ids.push_back(PodUIDIdentifier(pod.pod_uid.Str()));
  if (has_ip) {
    PodIdentifier conn;
    conn.slots[0] = PodIdentifierAttributeFromSource({.from = std::string(kConnectionSource)}, pod.address.Str());
    ids.push_back(std::move(conn));
    PodIdentifier ip;
    ip.slots[0] = PodIdentifierAttributeFromResourceAttribute("k8s.pod.ip", pod.address.Str());
    ids.push_back(std::move(ip));
  }
  return ids;
}

// Only namespaces and nodes have legacy key makers; for other kinds the pointers stay null and
// just the stable key is passed on.
Attributes WatchClient::ExtractAttributes(std::string_view kind, const k8sclient::ObjectMeta& obj) const {
  Attributes tags;
  const KeyMaker* legacy_labels = nullptr;
  const KeyMaker* legacy_annotations = nullptr;
  if (kind == "namespace") {
    legacy_labels = &kK8sNamespaceLabels;
    legacy_annotations = &kK8sNamespaceAnnotations;
  } else if (kind == "node") {
    legacy_labels = &kK8sNodeLabels;
    legacy_annotations = &kK8sNodeAnnotations;
  }
  ExtractRules(rules_.labels, kind, &obj.labels, tags, legacy_labels, StableLabelKey(kind));
  ExtractRules(rules_.annotations, kind, &obj.annotations, tags, legacy_annotations, StableAnnotationKey(kind));
  return tags;
}

// Turns the filters into a pair of API selectors, labels first and fields second. The first
// operator it does not know ends the call with an error, so a filter is not silently dropped and
// the watch widened.
Result<std::pair<std::string, std::string>> SelectorsFromFilters(const Filters& filters) {
  std::vector<k8sclient::Requirement> reqs;
  using Op = k8sclient::Requirement::Op;
  for (const LabelFilter& f : filters.labels) {
    if (f.op == "in" || f.op == "notin") return Error::New("label filters don't support operator: '" + f.op + "'");
    k8sclient::Requirement r{.key = f.key};
    if (f.op == "=" || f.op == "==") {
      r.op = Op::kEquals;
      r.values = {f.value};
    } else if (f.op == "!=") {
      r.op = Op::kNotEquals;
      r.values = {f.value};
    } else if (f.op == "exists") {
      r.op = Op::kExists;
    } else if (f.op == "!") {
      r.op = Op::kDoesNotExist;
    } else if (f.op == "gt" || f.op == "lt") {
      r.op = f.op == "gt" ? Op::kGreaterThan : Op::kLessThan;
      r.values = {f.value};
    } else {
      return Error::New("label filters don't support operator: '" + f.op + "'");
    }
    reqs.push_back(std::move(r));
  }
  Result<std::string> labels = k8sclient::LabelSelector(reqs);
  if (!labels.ok()) return labels.error();
  std::vector<k8sclient::FieldTerm> terms;
  for (const FieldFilter& f : filters.fields) {
    // Fields take just "=" and "!="; the "==" accepted for labels is an error here.
    if (f.op == "=") {
      terms.push_back({.field = f.key, .value = f.value});
    } else if (f.op == "!=") {
      terms.push_back({.field = f.key, .value = f.value, .not_equals = true});
    } else {
      return Error::New("field filters don't support operator: '" + f.op + "'");
    }
  }
  // The node filter becomes one more field term, so node "worker-3" adds spec.nodeName equal to
  // "worker-3" and the server itself leaves out the pods of other nodes.
  if (!filters.node.empty()) terms.push_back({.field = "spec.nodeName", .value = filters.node});
  Result<std::string> fields = k8sclient::FieldSelector(terms);
  if (!fields.ok()) return fields.error();
  return std::make_pair(std::move(*labels), std::move(*fields));
}

}  // namespace quarnel::k8sattributesprocessor::kube
