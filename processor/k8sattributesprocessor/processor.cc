/*
 * Finds the pod a telemetry resource came from and copies metadata of the pod, its container,
 * namespace, node and workloads onto the resource. Start applies the configuration, prepares the
 * association counters, then creates and starts the client. For each resource, ProcessResource
 * gets an identifier and the index of the matching association from ExtractPodID, asks the client
 * for the pod and counts the outcome under that index. Most writes go through
 * SetResourceAttribute, which keeps non-empty values, so the earlier of two writes to a key wins.
 * In passthrough mode just the pod IP is written and the client is not used.
 */
#include "processor/k8sattributesprocessor/processor.h"

#include <arpa/inet.h>

#include <charconv>

#include "client/client.h"
#include "component/componentstatus/status.h"
#include "internal/coreinternal/clientutil/clientutil.h"

namespace quarnel::k8sattributesprocessor {

namespace {

bool ParsesAsIP(std::string_view s) {
  // inet_pton needs a terminated string, which a string_view does not promise. The 16-byte buffer
  // has room for an IPv6 address, the larger of the two forms.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

std::string ConnectionAddress(const Context& ctx) { return clientutil::Address(client::FromContext(ctx)); }

void ReportFatal(const std::shared_ptr<component::Host>& host, const Error& err) {
  componentstatus::ReportStatus(host.get(), componentstatus::NewFatalErrorEvent(err));
}

// The numbers must follow the order of kSignals in MakeAssociationCounters. Any other signal falls
// into slot 3, the one for profiles.
size_t SignalIndex(std::string_view signal) {
  if (signal == "traces") return 0;
  if (signal == "metrics") return 1;
  if (signal == "logs") return 2;
  return 3;
}

}  // namespace

// A missing key, a value of another type and an empty string all give an empty view. The view
// points into the map, so copy it before putting anything into the same map.
std::string_view StringAttributeFromMap(tcommon::Map attrs, std::string_view key) {
  auto [v, ok] = attrs.Get(key);
  if (!ok || v.Type() != tcommon::ValueType::Str) return {};
  return v.Str();
}

// Writes when the key is new or its value is empty as text. An empty string is replaced, while the
// integer 0 reads as "0" and is kept.
void SetResourceAttribute(tcommon::Map attrs, std::string_view key, std::string_view value) {
  auto [v, existed] = attrs.GetOrPutEmpty(key);
  if (!existed || (v.Type() == tcommon::ValueType::Str ? v.Str().empty() : v.AsString().empty())) v.SetStr(value);
}

Result<int64_t> IntFromAttribute(const tcommon::Value& v) {
  switch (v.Type()) {
    case tcommon::ValueType::Int: return v.Int();
    case tcommon::ValueType::Str: {
      std::string_view s = v.Str();
      int64_t out = 0;
      const char* b = s.data();
      const char* e = s.data() + s.size();
      // from_chars does not accept a leading plus sign, so it is stepped over: "+5" gives 5.
      if (!s.empty() && *b == '+') ++b;
      auto [p, ec] = std::from_chars(b, e, out);
      if (ec == std::errc::result_out_of_range) {
        return Error::New("strconv.ParseInt: parsing \"" + std::string(s) + "\": value out of range");
      }
      // from_chars stops at the first character it cannot use, so "12a" is caught by p != e; b ==
      // e catches an empty text and a lone "+".
      if (ec != std::errc() || p != e || b == e) {
        return Error::New("strconv.ParseInt: parsing \"" + std::string(s) + "\": invalid syntax");
      }
      return out;
    }
    default: return Error::New("wrong attribute type " + std::string(tcommon::String(v.Type())) + ", expected int");
  }
}

// Tries the k8s.pod.ip attribute, then ip, then the peer address, then host.name if that is an IP
// address. The identifier stays empty when none of them gives a value.
kube::PodIdentifier ExtractPodIDNoAssociations(const Context& ctx, tcommon::Map attrs) {
  std::string value(StringAttributeFromMap(attrs, "k8s.pod.ip"));
  if (value.empty()) value = std::string(StringAttributeFromMap(attrs, "ip"));
  if (value.empty()) value = ConnectionAddress(ctx);
  if (value.empty()) {
    std::string_view host = StringAttributeFromMap(attrs, "host.name");
    if (!host.empty() && ParsesAsIP(host)) value = std::string(host);
  }
  kube::PodIdentifier id;
  if (!value.empty()) {
    // The value is labelled as a connection source wherever it was found, so ProcessResource
    // treats an address from an attribute just like the peer address.
    id.slots[0] = kube::PodIdentifierAttributeFromSource({.from = std::string(kube::kConnectionSource)},
                                                         std::move(value));
  }
  return id;
}

// Associations are tried in order and the first one without an unresolved source wins. Given one
// on the k8s.pod.uid attribute and then one on the connection, a resource without that attribute
// but with a peer address yields the second, and matched becomes 1.
kube::PodIdentifier ExtractPodID(const Context& ctx, tcommon::Map attrs, const std::vector<kube::Association>& assocs,
                                 int* matched) {
  // -1 means no match. Without configured associations, 0 stands for the built-in lookup.
  if (matched != nullptr) *matched = -1;
  if (assocs.empty()) {
    kube::PodIdentifier id = ExtractPodIDNoAssociations(ctx, attrs);
    if (matched != nullptr && id.IsNotEmpty()) *matched = 0;
    return id;
  }
  const std::string conn = ConnectionAddress(ctx);
  for (size_t ai = 0; ai < assocs.size(); ++ai) {
    const kube::Association& a = assocs[ai];
    // A fresh identifier for each association, so slots filled by one that failed do not carry
    // over to the next.
    kube::PodIdentifier id;
    bool skip = false;
    // The identifier has kMaxSources slots; sources beyond that are ignored.
    for (size_t i = 0; i < a.sources.size() && i < kube::kMaxSources; ++i) {
      const kube::AssociationSource& s = a.sources[i];
      if (s.from == kube::kConnectionSource) {
        if (conn.empty()) {
          skip = true;
        } else {
          id.slots[i] = kube::PodIdentifierAttributeFromSource({.from = s.from}, conn);
        }
      } else if (s.from == kube::kResourceSource) {
        std::string_view v = StringAttributeFromMap(attrs, s.name);
        // A host.name that is not an IP address counts as missing and rules out the association.
        if (v.empty() || (s.name == "host.name" && !ParsesAsIP(v))) {
          skip = true;
        } else {
          id.slots[i] = kube::PodIdentifierAttributeFromSource(s, std::string(v));
        }
      }
    }
    if (!skip) {
      if (matched != nullptr) *matched = static_cast<int>(ai);
      return id;
    }
  }
  return {};
}

// Joins the sources, not their values: a source A with the name x followed by a source B without a
// name gives "A/x+B". The text can therefore serve as a metric attribute without a new series for
// each pod. It ends at the first unused slot, so an empty identifier gives "".
std::string BuildPodIdentifierString(const kube::PodIdentifier& id) {
  std::string out;
  for (const kube::PodIdentifierAttribute& a : id.slots) {
    if (a.source.from.empty()) break;
    if (!out.empty()) out += '+';
    out += a.source.from;
    if (!a.source.name.empty()) {
      out += '/';
      out += a.source.name;
    }
  }
  return out;
}

// A telemetry error is logged and does not stop construction, since the builder is usable without
// some of its instruments. Counters are prepared here so that resources handled before Start are
// counted too.
KubernetesProcessor::KubernetesProcessor(const component::TelemetrySettings& set, component::ConfigPtr c)
    : cfg(std::move(c)), telemetry_settings(set), logger(set.logger), client_maker(kube::New) {
  auto [tb, err] = metadata::NewTelemetryBuilder(set);
  if (err) logger.Error("failed to create telemetry builder", {ErrorField(err)});
  telemetry = std::move(tb);
  MakeAssociationCounters();
}

Error KubernetesProcessor::Start(const Context&, const std::shared_ptr<component::Host>& host) {
  // With the legacy keys off and the stable ones not on, renamed attributes would be written under
  // neither key. The check runs before any setting or client is touched.
  if (metadata::DontEmitV0K8sConventionsGate().IsEnabled() && !metadata::EmitV1K8sConventionsGate().IsEnabled()) {
    Error err = Error::New(
        "processor.k8sattributes.DontEmitV0K8sConventions cannot be enabled without enabling "
        "processor.k8sattributes.EmitV1K8sConventions");
    logger.Error("Invalid feature gate combination", {ErrorField(err)});
    ReportFatal(host, err);
    return err;
  }
  if (const Config* c = component::RecordOf<Config>(cfg)) {
    // The processor is itself the settings record, so this fills the members read below, such as
    // rules and pod_associations.
    if (Error err = ApplyConfig(*c, *this)) {
      logger.Error("Could not apply option", {ErrorField(err)});
      ReportFatal(host, err);
      return err;
    }
  }
  // Must follow ApplyConfig: the rows are found by position in pod_associations, which may just
  // have changed.
  MakeAssociationCounters();
  const bool legacy = metadata::LegacyKeysOn();
  if (rules.container_image_tag && !legacy) {
    logger.Warn(
        "[WARNING] container.image.tag is configured but will NOT be emitted: the "
        "processor.k8sattributes.DontEmitV0K8sConventions feature gate is enabled, which disables legacy attributes. "
        "Switch your configuration to container.image.tags (plural) to continue receiving image tag data.");
  }
  if (rules.container_image_tag && legacy) {
    logger.Warn(
        "[WARNING] container.image.tag is being renamed to container.image.tags per Semantic Conventions. Consider "
        "switching to the new schema by enabling the processor.k8sattributes.EmitV1K8sConventions and "
        "processor.k8sattributes.DontEmitV0K8sConventions feature gates. See processor README section 'Semantic "
        "Conventions Compatibility' for details.");
  }
  if (!rules.labels.empty() && legacy) {
    logger.Warn(
        "[WARNING] Pod label extraction attributes are being renamed (e.g. k8s.pod.labels.<key> -> "
        "k8s.pod.label.<key>) per Semantic Conventions. Consider switching to the new schema by enabling the "
        "processor.k8sattributes.EmitV1K8sConventions and processor.k8sattributes.DontEmitV0K8sConventions feature "
        "gates. See processor README section 'Semantic Conventions Compatibility' for details.");
  }
  if (!rules.annotations.empty() && legacy) {
    logger.Warn(
        "[WARNING] Pod annotation extraction attributes are being renamed (e.g. k8s.pod.annotations.<key> -> "
        "k8s.pod.annotation.<key>) per Semantic Conventions. Consider switching to the new schema by enabling the "
        "processor.k8sattributes.EmitV1K8sConventions and processor.k8sattributes.DontEmitV0K8sConventions feature "
        "gates. See processor README section 'Semantic Conventions Compatibility' for details.");
  }
  // A client that is already set, for instance by an earlier Start, is kept and not made anew with
  // the current settings.
  if (!kc && !passthrough_mode) {
    Result<std::shared_ptr<kube::Client>> c = client_maker(kube::ClientArgs{
        .telemetry = &telemetry_settings,
        .api_config = api_config,
        .rules = rules,
        .filters = filters,
        .associations = pod_associations,
        .exclude = pod_ignore,
        .wait_for_metadata = wait_for_metadata,
        .wait_for_metadata_timeout = wait_for_metadata_timeout,
        .watch_sync_period = watch_sync_period,
        .pod_delete_grace_period = pod_delete_grace_period,
    });
    if (!c.ok()) {
      logger.Error("Could not initialize kube client", {ErrorField(c.error())});
      ReportFatal(host, c.error());
      return c.error();
    }
    kc = *c;
  }
  if (!passthrough_mode) {
    // On failure kc stays set, so another Start tries the same client again.
    if (Error err = kc->Start()) {
      ReportFatal(host, err);
      return err;
    }
  }
  return {};
}

Error KubernetesProcessor::Shutdown(const Context&) {
  if (telemetry) telemetry->Shutdown();
  // Mirrors Start, which does not start a client in passthrough mode. kc is null if Start never
  // got as far as making one.
  if (kc && !passthrough_mode) kc->Stop();
  return {};
}

// Row 0, with the empty text, is for resources that matched nothing, and row i + 1 belongs to
// association i; without associations, row 1 is for the built-in lookup. Two associations thus
// give 3 rows of 2 outcomes by 4 signals, 24 counters.
void KubernetesProcessor::MakeAssociationCounters() {
  std::vector<std::string> texts = {""};
  if (pod_associations.empty()) {
    texts.emplace_back(kube::kConnectionSource);
  } else {
    for (const kube::Association& a : pod_associations) {
      kube::PodIdentifier id;
      for (size_t i = 0; i < a.sources.size() && i < kube::kMaxSources; ++i) {
        const std::string& from = a.sources[i].from;
        // Accepts the same two kinds of source as ExtractPodID, so the text equals the one a real
        // match would produce.
        if (from == kube::kConnectionSource || from == kube::kResourceSource) id.slots[i].source = a.sources[i];
      }
      texts.push_back(BuildPodIdentifierString(id));
    }
  }
  constexpr std::string_view kSignals[] = {"traces", "metrics", "logs", "profiles"};
  // Start runs this again after the constructor did. The builder caches counters by their
  // attributes, so an unchanged combination gets its earlier counter back.
  association_counters_.clear();
  for (const std::string& text : texts) {
    AssociationCounters entry{.pod_identifier = text, .counters = {}};
    if (telemetry) {
      // Index 0 is "error" and 1 is "success", as CountAssociation expects.
      for (size_t st = 0; st < 2; ++st) {
        for (size_t i = 0; i < 4; ++i) {
          entry.counters[st][i] = telemetry->K8sPodAssociation(st == 1 ? "success" : "error", text, kSignals[i]);
        }
      }
    }
    association_counters_.push_back(std::move(entry));
  }
}

void KubernetesProcessor::CountAssociation(bool success, int matched, const kube::PodIdentifier& id,
                                           std::string_view signal) {
  // Shifts -1, no match, to row 0 and association 0 to row 1. The prepared row spares building the
  // identifier text and taking the builder's lock for each resource.
  const size_t index = static_cast<size_t>(matched + 1);
  if (index < association_counters_.size()) {
    if (const auto& c = association_counters_[index].counters[success ? 1 : 0][SignalIndex(signal)]) c->Add(1);
    return;
  }
  // Associations changed without a Start (direct callers).
  if (telemetry) {
    if (auto c = telemetry->K8sPodAssociation(success ? "success" : "error", BuildPodIdentifierString(id), signal)) {
      c->Add(1);
    }
  }
}

// The order of the steps sets the precedence: values already on the resource, then the
// connection's IP, the pod, its container, the namespace, the node and last the workloads.
void KubernetesProcessor::ProcessResource(const Context& ctx, tcommon::Map attrs, std::string_view signal) {
  int matched = -1;
  const kube::PodIdentifier id = ExtractPodID(ctx, attrs, pod_associations, &matched);
  if (logger.Enabled(Level::Debug))
    logger.Debug("evaluating pod identifier", {{"value", BuildPodIdentifierString(id)}});
  // Done before the pod lookup, so a resource whose pod is unknown still gets its IP. The first
  // connection slot with a value ends the search.
  for (const kube::PodIdentifierAttribute& a : id.slots) {
    if (a.source.from == kube::kConnectionSource && !a.value.empty()) {
      if (passthrough_mode || rules.pod_ip) SetResourceAttribute(attrs, "k8s.pod.ip", a.value);
      break;
    }
  }
  // Passthrough ends before the counting, so it leaves the association metric untouched.
  if (passthrough_mode) return;

  std::shared_ptr<const kube::Pod> pod;
  bool success = false;
  if (id.IsNotEmpty()) {
    pod = kc ? kc->GetPod(id) : nullptr;
    if (pod) {
      if (logger.Enabled(Level::Debug)) logger.Debug("getting the pod", {{"pod", pod->name.Str()}});
      for (const auto& [k, v] : pod->attributes) SetResourceAttribute(attrs, k, v);
      AddContainerAttributes(attrs, *pod);
      success = true;
    } else if (logger.Enabled(Level::Debug)) {
      logger.Debug("pod not found", {{"podIdentifier", BuildPodIdentifierString(id)}});
    }
  } else {
    logger.Debug("no pod identifier found");
  }
  // Runs once per resource outside passthrough mode. A found identifier without a pod counts as an
  // error under its association, and so does a missing client.
  CountAssociation(success, matched, id, signal);
  if (!kc) return;

  // Names read from the resource are copied: the puts may move its texts.
  std::string from_attrs;
  // Views either the pod's text, which the shared pointer keeps alive, or from_attrs.
  std::string_view ns;
  if (pod && !pod->namespace_name.empty()) {
    // The pod's own namespace is used for the lookup even if the resource names another.
    ns = pod->namespace_name;
  } else {
    from_attrs = std::string(StringAttributeFromMap(attrs, "k8s.namespace.name"));
    ns = from_attrs;
  }
  if (!ns.empty()) {
    if (auto n = kc->GetNamespace(ns)) {
      for (const auto& [k, v] : n->attributes) SetResourceAttribute(attrs, k, v);
    }
    // Outside the lookup, so a namespace the client does not know still gives service.namespace;
    // after it, so a value from the namespace's attributes wins.
    if (rules.service_namespace) SetResourceAttribute(attrs, "service.namespace", ns);
  }
  std::string_view node;
  if (pod && !pod->node_name.empty()) {
    node = pod->node_name;
  } else {
    // Overwrites the text ns may point to, so ns must not be read from here on.
    from_attrs = std::string(StringAttributeFromMap(attrs, "k8s.node.name"));
    node = from_attrs;
  }
  if (!node.empty()) {
    if (auto n = kc->GetNode(node)) {
      for (const auto& [k, v] : n->attributes) SetResourceAttribute(attrs, k, v);
      if (!n->node_uid.empty()) SetResourceAttribute(attrs, "k8s.node.uid", n->node_uid);
    }
  }
  // The record is looked up before the puts that may move the resource's texts.
  auto workload = [&](const kube::CompactText* pod_uid, std::string_view key, auto lookup) {
    // The pod's UID comes first, then the one on the resource, so workloads can be found even when
    // the pod was not.
    std::string_view uid = pod && !pod_uid->empty() ? pod_uid->View() : StringAttributeFromMap(attrs, key);
    if (uid.empty()) return;
    if (auto rec = lookup(uid)) {
      for (const auto& [k, v] : rec->attributes) SetResourceAttribute(attrs, k, v);
    }
  };
  // Stands in for a missing pod so that the member addresses below are valid; the lambda tests pod
  // before it reads through them.
  const kube::Pod empty;
  const kube::Pod& p = pod ? *pod : empty;
  // If a deployment and a replica set both supply a key, the deployment's value stays, because its
  // lookup runs first.
  workload(&p.deployment_uid, "k8s.deployment.uid", [&](std::string_view u) { return kc->GetDeployment(u); });
  workload(&p.replica_set_uid, "k8s.replicaset.uid", [&](std::string_view u) { return kc->GetReplicaSet(u); });
  workload(&p.stateful_set_uid, "k8s.statefulset.uid", [&](std::string_view u) { return kc->GetStatefulSet(u); });
  workload(&p.daemon_set_uid, "k8s.daemonset.uid", [&](std::string_view u) { return kc->GetDaemonSet(u); });
  workload(&p.job_uid, "k8s.job.uid", [&](std::string_view u) { return kc->GetJob(u); });
  workload(&p.cron_job_uid, "k8s.cronjob.uid", [&](std::string_view u) { return kc->GetCronJob(u); });
}

// Chooses the container by name, then by ID, and without either only when the pod has a single
// one. Names, image and service attributes come from the container itself; its ID and image digest
// belong to one run and are taken from that run's status.
void KubernetesProcessor::AddContainerAttributes(tcommon::Map attrs, const kube::Pod& pod) const {
  const kube::Container* c = nullptr;
  if (std::string_view name = StringAttributeFromMap(attrs, "k8s.container.name"); !name.empty()) {
    auto it = pod.containers.by_name.find(name);
    // A name the pod does not have ends the call; falling through could attach another container's
    // data.
    if (it == pod.containers.by_name.end()) return;
    c = it->second.get();
  } else if (std::string_view cid = StringAttributeFromMap(attrs, "container.id"); !cid.empty()) {
    auto it = pod.containers.by_id.find(cid);
    if (it == pod.containers.by_id.end()) return;
    c = it->second.get();
  } else if (pod.containers.by_id.size() == 1) {
    // A lone entry is unambiguous. With several containers in both maps nothing is added, since
    // any choice would be a guess.
    c = pod.containers.by_id.begin()->second.get();
  } else if (pod.containers.by_name.size() == 1) {
    c = pod.containers.by_name.begin()->second.get();
  } else {
    return;
  }
  if (!c->name.empty()) SetResourceAttribute(attrs, "k8s.container.name", c->name);
  if (!c->image_name.empty()) SetResourceAttribute(attrs, "container.image.name", c->image_name);
  if (!c->image_tag.empty() && metadata::LegacyKeysOn())
    SetResourceAttribute(attrs, "container.image.tag", c->image_tag);
  // A list already on the resource is kept even if empty; PutEmptySlice without this check would
  // replace it.
  if (metadata::StableKeysOn() && !c->image_tags.empty() && !attrs.Get("container.image.tags").second) {
    tcommon::Slice tags = attrs.PutEmptySlice("container.image.tags");
    for (const std::string& t : c->image_tags) tags.AppendEmpty().SetStr(t);
  }
  if (!c->service_instance_id.empty()) SetResourceAttribute(attrs, "service.instance.id", c->service_instance_id);
  if (!c->service_version.empty()) SetResourceAttribute(attrs, "service.version", c->service_version);
  // The restart count on the resource picks the run. Without one the last key in statuses is
  // taken, so runs 0, 1 and 2 in ascending order give 2.
  int64_t run = 0;
  if (auto [v, ok] = attrs.Get("k8s.container.restart_count"); ok) {
    Result<int64_t> n = IntFromAttribute(v);
    if (!n.ok()) {
      logger.Debug(n.error().Message());
      // An unreadable count gives up on the ID and digest instead of guessing a run; the
      // attributes set above remain.
      return;
    }
    run = *n;
  } else {
    if (c->statuses.empty()) return;
    run = c->statuses.rbegin()->first;
  }
  auto st = c->statuses.find(run);
  if (st == c->statuses.end()) return;
  // Tests for presence, not emptiness: unlike SetResourceAttribute, this leaves an existing empty
  // value alone. The digest below follows the same rule.
  if (!attrs.Get("container.id").second && !st->second.container_id.empty()) {
    attrs.PutStr("container.id", st->second.container_id);
  }
  if (!attrs.Get("container.image.repo_digests").second && !st->second.image_repo_digest.empty()) {
    attrs.PutEmptySlice("container.image.repo_digests").AppendEmpty().SetStr(st->second.image_repo_digest);
  }
}

}  // namespace quarnel::k8sattributesprocessor
