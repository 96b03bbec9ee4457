/*
 * Watches a Kubernetes cluster and turns each object of the chosen role into one target group.
 * NewKubernetes checks the configuration and builds the client. Run starts informers whose
 * transform stores every object already converted to a KubeObject by a builder function. Adds and
 * updates send the object's composed group, a delete sends the same source without targets.
 * Endpoints and slices are joined with pods and services, and some roles with nodes on request; a
 * change there sends again the groups that point at it. One mutex orders composing and sending.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/base/named_file.h"
#include "internal/base/thread.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/informer.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

namespace k8s = quarnel::k8sclient;

constexpr std::string_view kMeta = "__meta_kubernetes_";
// Compose reads these two labels back from a pod's targets to match container ports with endpoint
// ports. PodGroup spells the same names out, and if the two drift apart no port matches.
constexpr std::string_view kPodPortNumber = "__meta_kubernetes_pod_container_port_number";
constexpr std::string_view kPodPortProtocol = "__meta_kubernetes_pod_container_port_protocol";

// What links a target of an endpoints object or slice to the pod behind it.
struct KubePodRef {
  std::string pod_key{};  // "<namespace>/<name>" when the address is a pod's
  // Empty when the endpoint names no node; Compose then falls back to the node of the pod.
  std::string node{};     // the node the endpoint names
  std::string port{};     // the endpoint port's number and protocol
  std::string protocol{};
};

// A stored object: the group it yields on its own and what joins it with
// the objects it points at.
struct KubeObject : k8s::Object {
  TargetGroup group{};
  // Runs parallel to group.targets: refs[i] belongs to targets[i]. The builders push to both in
  // the same step, and anything that skips or reorders one must do the same to the other.
  std::vector<KubePodRef> refs{};  // endpoints, slices: one per target of group
  // Stays empty for a slice without the service-name label, and then no service is joined.
  std::string service_key{};       // endpoints, slices: "<namespace>/<service>"
  std::string node{};              // pods: the node they run on
};

// Any character a label name may not hold becomes "_".
std::string SanitizeLabelName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    // A digit is allowed except in front. "app.kubernetes.io/name" becomes
    // "app_kubernetes_io_name" and "9lives" becomes "_lives". Different names can end up the same,
    // such as "a.b" and "a-b".
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // A colon in the host can only mean IPv6 here, since the port is passed apart: "fd00::1" with 80
  // gives "[fd00::1]:80".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// <prefix>label_<name>, <prefix>labelpresent_<name> and the same for
// annotations, plus the namespace and name.
labels::Builder MetadataLabels(const k8s::ObjectView& v, std::string_view role) {
  labels::Builder lb;
  std::string prefix = std::string(kMeta) + std::string(role) + "_";
  // Cluster-wide objects such as nodes have no namespace, and the label is then left out.
  if (std::string_view ns = v.String({"metadata", "namespace"}); !ns.empty()) {
    lb.Set(std::string(kMeta) + "namespace", ns);
  }
  lb.Set(prefix + "name", v.String({"metadata", "name"}));
  for (std::string_view kind : {"label", "annotation"}) {
    v.ForEachField({"metadata", kind == "label" ? "labels" : "annotations"},
                   [&](std::string_view key, const k8s::ObjectView& val) {
                     std::string name = SanitizeLabelName(key);
                     lb.Set(prefix + std::string(kind) + "_" + name, val.String());
                     // Tells a label with an empty value from one that is absent: "app" set to ""
                     // on a pod still gives "__meta_kubernetes_pod_labelpresent_app" the value
                     // "true".
                     lb.Set(prefix + std::string(kind) + "present_" + name, "true");
                   });
  }
  return lb;
}

// A port's protocol, TCP when left out.
std::string_view Protocol(const k8s::ObjectView& port) {
  std::string_view proto = port.String({"protocol"});
  return proto.empty() ? "TCP" : proto;
}

// Reads the condition of type "Ready". Without one, or with a status other than "True" or "False",
// the answer is "unknown".
std::string_view PodReady(const k8s::ObjectView& v) {
  std::string_view ready = "unknown";
  v.ForEachItem({"status", "conditions"}, [&](const k8s::ObjectView& c) {
    if (c.String({"type"}) != "Ready") return;
    std::string_view s = c.String({"status"});
    ready = s == "True" ? "true" : s == "False" ? "false" : "unknown";
  });
  return ready;
}

TargetGroup PodGroup(const k8s::ObjectView& v) {
  TargetGroup g;
  labels::Builder lb = MetadataLabels(v, "pod");
  // An empty address still yields a group with labels but no targets. The update that brings the
  // address sends the group again under the same source.
  std::string_view ip = v.String({"status", "podIP"});
  lb.Set("__meta_kubernetes_pod_ip", ip);
  lb.Set("__meta_kubernetes_pod_node_name", v.String({"spec", "nodeName"}));
  lb.Set("__meta_kubernetes_pod_host_ip", v.String({"status", "hostIP"}));
  lb.Set("__meta_kubernetes_pod_uid", v.String({"metadata", "uid"}));
  lb.Set("__meta_kubernetes_pod_phase", v.String({"status", "phase"}));
  lb.Set("__meta_kubernetes_pod_ready", PodReady(v));
  v.ForEachItem({"metadata", "ownerReferences"}, [&](const k8s::ObjectView& o) {
    // Bool gives an optional, so an owner without the field is skipped just like one that says
    // false.
    if (o.Bool({"controller"}) != true) return;
    lb.Set("__meta_kubernetes_pod_controller_kind", o.String({"kind"}));
    lb.Set("__meta_kubernetes_pod_controller_name", o.String({"name"}));
  });
  g.labels = lb.Build();
  // Without an address the pod has no targets yet.
  if (ip.empty()) return g;

  // Container IDs stand in the status while names, images and ports stand in the spec, so they are
  // gathered by name first. A container that has no status entry yet gets no ID label.
  std::map<std::string, std::string, std::less<>> ids;
  for (std::string_view list : {"containerStatuses", "initContainerStatuses"}) {
    v.ForEachItem({"status", list}, [&](const k8s::ObjectView& s) {
      ids[std::string(s.String({"name"}))] = std::string(s.String({"containerID"}));
    });
  }
  for (std::string_view list : {"containers", "initContainers"}) {
    bool init = list == "initContainers";
    v.ForEachItem({"spec", list}, [&](const k8s::ObjectView& c) {
      labels::Builder tb;
      std::string_view name = c.String({"name"});
      tb.Set("__meta_kubernetes_pod_container_name", name);
      tb.Set("__meta_kubernetes_pod_container_image", c.String({"image"}));
      tb.Set("__meta_kubernetes_pod_container_init", init ? "true" : "false");
      if (auto it = ids.find(name); it != ids.end()) tb.Set("__meta_kubernetes_pod_container_id", it->second);
      bool any_port = false;
      c.ForEachItem({"ports"}, [&](const k8s::ObjectView& p) {
        std::optional<int64_t> port = p.Int({"containerPort"});
        if (!port) return;
        any_port = true;
        // Each port starts from a copy of the container's labels, so that one port's labels do not
        // leak into the next target.
        labels::Builder pb(tb.Build());
        pb.Set(labels::kAddressLabel, JoinHostPort(ip, *port));
        pb.Set("__meta_kubernetes_pod_container_port_name", p.String({"name"}));
        pb.Set("__meta_kubernetes_pod_container_port_number", std::to_string(*port));
        pb.Set("__meta_kubernetes_pod_container_port_protocol", Protocol(p));
        g.targets.push_back(pb.Build());
      });
      // A container without ports is one target at the pod's address (not
      // for init containers, which have ended by the time it is scraped).
      if (!any_port && !init) {
        tb.Set(labels::kAddressLabel, ip);
        g.targets.push_back(tb.Build());
      }
    });
  }
  return g;
}

// The address a node is scraped at, by the usual preference of types.
std::string_view NodeAddress(const k8s::ObjectView& v) {
  std::string_view best;
  // Higher than any index in kOrder, so the first usable address is taken. After that only a lower
  // index replaces it: Hostname (5) gives way to InternalIP (0), and of two InternalIP entries the
  // first stays. Types not in the list and empty addresses are passed over.
  int rank = 100;
  v.ForEachItem({"status", "addresses"}, [&](const k8s::ObjectView& a) {
    static constexpr std::string_view kOrder[] = {"InternalIP", "InternalDNS",  "ExternalDNS",
                                                  "ExternalIP", "LegacyHostIP", "Hostname"};
    for (int i = 0; i < static_cast<int>(std::size(kOrder)); ++i) {
      if (a.String({"type"}) == kOrder[i] && i < rank && !a.String({"address"}).empty()) {
        rank = i;
        best = a.String({"address"});
      }
    }
  });
  return best;
}

TargetGroup NodeGroup(const k8s::ObjectView& v) {
  TargetGroup g;
  labels::Builder lb = MetadataLabels(v, "node");
  lb.Set("__meta_kubernetes_node_provider_id", v.String({"spec", "providerID"}));
  g.labels = lb.Build();
  std::string_view addr = NodeAddress(v);
  if (addr.empty()) return g;
  labels::Builder tb;
  // The kubelet port the node reports, or 10250, the kubelet's usual port, when it reports none.
  int64_t port = v.Int({"status", "daemonEndpoints", "kubeletEndpoint", "Port"}).value_or(10250);
  tb.Set(labels::kAddressLabel, JoinHostPort(addr, port));
  // The instance label is set to the node's name, so a target is known by name although it is
  // scraped by address.
  tb.Set(labels::kInstanceLabel, v.String({"metadata", "name"}));
  v.ForEachItem({"status", "addresses"}, [&](const k8s::ObjectView& a) {
    std::string name = "__meta_kubernetes_node_address_" + SanitizeLabelName(a.String({"type"}));
    // The first address of a type wins.
    if (tb.Get(name).empty()) tb.Set(name, a.String({"address"}));
  });
  g.targets.push_back(tb.Build());
  return g;
}

// One target per port at the service's cluster DNS name.
TargetGroup ServiceGroup(const k8s::ObjectView& v) {
  TargetGroup g;
  labels::Builder lb = MetadataLabels(v, "service");
  std::string_view type = v.String({"spec", "type"});
  lb.Set("__meta_kubernetes_service_type", type);
  // An ExternalName service is an alias for a DNS name and has no cluster IP, so one label or the
  // other is set.
  if (type == "ExternalName") {
    lb.Set("__meta_kubernetes_service_external_name", v.String({"spec", "externalName"}));
  } else {
    lb.Set("__meta_kubernetes_service_cluster_ip", v.String({"spec", "clusterIP"}));
  }
  g.labels = lb.Build();
  // A service "web" in namespace "shop" with port 80 is scraped at "web.shop.svc:80".
  std::string host = std::string(v.String({"metadata", "name"})) + "." +
                     std::string(v.String({"metadata", "namespace"})) + ".svc";
  v.ForEachItem({"spec", "ports"}, [&](const k8s::ObjectView& p) {
    std::optional<int64_t> port = p.Int({"port"});
    if (!port) return;
    labels::Builder tb;
    tb.Set(labels::kAddressLabel, JoinHostPort(host, *port));
    tb.Set("__meta_kubernetes_service_port_name", p.String({"name"}));
    tb.Set("__meta_kubernetes_service_port_number", std::to_string(*port));
    tb.Set("__meta_kubernetes_service_port_protocol", Protocol(p));
    g.targets.push_back(tb.Build());
  });
  return g;
}

// Keeps three states apart: a condition that is left out gives "", not "false".
std::string_view Flag(std::optional<bool> b) {
  if (!b) return "";
  return *b ? "true" : "false";
}

// The key of the pod a target reference names, "" for other kinds.
std::string PodKeyOf(const k8s::ObjectView& ref, std::string_view ns) {
  if (ref.String({"kind"}) != "Pod" || ref.String({"name"}).empty()) return "";
  std::string_view ref_ns = ref.String({"namespace"});
  // A reference without a namespace is taken to be in the namespace of the object that holds it.
  // In "shop", a reference to pod "web-0" gives "shop/web-0", the form of key the pod informers
  // are asked with.
  return std::string(ref_ns.empty() ? ns : ref_ns) + "/" + std::string(ref.String({"name"}));
}

// One target per address and port of every subset; ready addresses and
// not-ready ones alike, told apart by endpoint_ready.
void EndpointsObject(const k8s::ObjectView& v, KubeObject& o) {
  TargetGroup& g = o.group;
  labels::Builder lb = MetadataLabels(v, "endpoints");
  g.labels = lb.Build();
  std::string_view ns = v.String({"metadata", "namespace"});
  o.service_key = std::string(ns) + "/" + std::string(v.String({"metadata", "name"}));
  // Addresses and ports are crossed within one subset only. Two ready addresses, one not-ready
  // address and two ports make six targets.
  v.ForEachItem({"subsets"}, [&](const k8s::ObjectView& subset) {
    for (std::string_view list : {"addresses", "notReadyAddresses"}) {
      bool ready = list == "addresses";
      subset.ForEachItem({list}, [&](const k8s::ObjectView& a) {
        subset.ForEachItem({"ports"}, [&](const k8s::ObjectView& p) {
          std::optional<int64_t> port = p.Int({"port"});
          if (!port) return;
          labels::Builder tb;
          tb.Set(labels::kAddressLabel, JoinHostPort(a.String({"ip"}), *port));
          tb.Set("__meta_kubernetes_endpoint_ready", ready ? "true" : "false");
          tb.Set("__meta_kubernetes_endpoint_hostname", a.String({"hostname"}));
          tb.Set("__meta_kubernetes_endpoint_node_name", a.String({"nodeName"}));
          tb.Set("__meta_kubernetes_endpoint_port_name", p.String({"name"}));
          tb.Set("__meta_kubernetes_endpoint_port_protocol", Protocol(p));
          tb.Set("__meta_kubernetes_endpoint_address_target_kind", a.String({"targetRef", "kind"}));
          tb.Set("__meta_kubernetes_endpoint_address_target_name", a.String({"targetRef", "name"}));
          g.targets.push_back(tb.Build());
          // Pushed together with the target above, which keeps refs and targets at the same index.
          // A port without a number returns before both.
          o.refs.push_back({.pod_key = PodKeyOf(a.At({"targetRef"}), ns),
                            .node = std::string(a.String({"nodeName"})),
                            .port = std::to_string(*port),
                            .protocol = std::string(Protocol(p))});
        });
      });
    }
  });
}

// One target per address of every endpoint and port.
void EndpointSliceObject(const k8s::ObjectView& v, KubeObject& o) {
  TargetGroup& g = o.group;
  labels::Builder lb = MetadataLabels(v, "endpointslice");
  lb.Set("__meta_kubernetes_endpointslice_address_type", v.String({"addressType"}));
  g.labels = lb.Build();
  std::string_view ns = v.String({"metadata", "namespace"});
  // A slice has a name of its own, so its service is found through this label, where an endpoints
  // object uses its own name.
  if (std::string_view svc = v.String({"metadata", "labels", "kubernetes.io/service-name"}); !svc.empty()) {
    o.service_key = std::string(ns) + "/" + std::string(svc);
  }
  constexpr std::string_view kP = "__meta_kubernetes_endpointslice_";
  auto name = [&](std::string_view suffix) { return std::string(kP) + std::string(suffix); };
  v.ForEachItem({"endpoints"}, [&](const k8s::ObjectView& e) {
    e.ForEachItem({"addresses"}, [&](const k8s::ObjectView& a) {
      // Ports are listed once for the whole slice and hold for all its endpoints, hence v and not
      // e.
      v.ForEachItem({"ports"}, [&](const k8s::ObjectView& p) {
        std::optional<int64_t> port = p.Int({"port"});
        if (!port) return;
        labels::Builder tb;
        tb.Set(labels::kAddressLabel, JoinHostPort(a.String(), *port));
        tb.Set(name("port"), std::to_string(*port));
        tb.Set(name("port_name"), p.String({"name"}));
        tb.Set(name("port_protocol"), Protocol(p));
        tb.Set(name("port_app_protocol"), p.String({"appProtocol"}));
        tb.Set(name("endpoint_conditions_ready"), Flag(e.Bool({"conditions", "ready"})));
        tb.Set(name("endpoint_conditions_serving"), Flag(e.Bool({"conditions", "serving"})));
        tb.Set(name("endpoint_conditions_terminating"), Flag(e.Bool({"conditions", "terminating"})));
        tb.Set(name("endpoint_hostname"), e.String({"hostname"}));
        tb.Set(name("endpoint_node_name"), e.String({"nodeName"}));
        tb.Set(name("endpoint_zone"), e.String({"zone"}));
        tb.Set(name("address_target_kind"), e.String({"targetRef", "kind"}));
        tb.Set(name("address_target_name"), e.String({"targetRef", "name"}));
        g.targets.push_back(tb.Build());
        // All addresses of an endpoint share its target reference, so several refs in a row may
        // name the same pod. Compose allows for that.
        o.refs.push_back({.pod_key = PodKeyOf(e.At({"targetRef"}), ns),
                          .node = std::string(e.String({"nodeName"})),
                          .port = std::to_string(*port),
                          .protocol = std::string(Protocol(p))});
      });
    });
  });
}

// Whether a TLS entry of the ingress covers host ("*.example.com" covers
// one more label in front).
bool IngressTLSHost(const k8s::ObjectView& v, std::string_view host) {
  bool covered = false;
  v.ForEachItem({"spec", "tls"}, [&](const k8s::ObjectView& tls) {
    tls.ForEachItem({"hosts"}, [&](const k8s::ObjectView& h) {
      std::string_view pattern = h.String();
      if (pattern == host) covered = true;
      size_t dot = host.find('.');
      // Compares from the first dot on: host "a.example.com" gives ".example.com", which equals
      // "*.example.com" without its star. "a.b.example.com" gives ".b.example.com" and is not
      // covered, and a host without a dot matches no wildcard.
      if (pattern.starts_with("*.") && dot != std::string_view::npos && host.substr(dot) == pattern.substr(1)) {
        covered = true;
      }
    });
  });
  return covered;
}

// One target per path of every rule, at the rule's host.
void IngressObject(const k8s::ObjectView& v, KubeObject& o) {
  TargetGroup& g = o.group;
  labels::Builder lb = MetadataLabels(v, "ingress");
  std::string_view class_name = v.String({"spec", "ingressClassName"});
  // The annotation is the older way to name the class and counts only when the spec field is
  // empty.
  if (class_name.empty()) class_name = v.String({"metadata", "annotations", "kubernetes.io/ingress.class"});
  lb.Set("__meta_kubernetes_ingress_class_name", class_name);
  g.labels = lb.Build();
  v.ForEachItem({"spec", "rules"}, [&](const k8s::ObjectView& rule) {
    std::string_view host = rule.String({"host"});
    std::string_view scheme = IngressTLSHost(v, host) ? "https" : "http";
    std::vector<std::string_view> paths;
    rule.ForEachItem({"http", "paths"}, [&](const k8s::ObjectView& p) {
      std::string_view path = p.String({"path"});
      paths.push_back(path.empty() ? "/" : path);
    });
    // A rule without paths still yields one target, at "/".
    if (paths.empty()) paths.push_back("/");
    for (std::string_view path : paths) {
      labels::Builder tb;
      tb.Set(labels::kAddressLabel, host);
      tb.Set("__meta_kubernetes_ingress_scheme", scheme);
      tb.Set("__meta_kubernetes_ingress_path", path);
      g.targets.push_back(tb.Build());
    }
  });
}

void PodObject(const k8s::ObjectView& v, KubeObject& o) {
  o.group = PodGroup(v);
  // Kept beside the group so that a change of the node can find its pods without searching labels.
  o.node = std::string(v.String({"spec", "nodeName"}));
}
void NodeObject(const k8s::ObjectView& v, KubeObject& o) { o.group = NodeGroup(v); }
void ServiceObject(const k8s::ObjectView& v, KubeObject& o) { o.group = ServiceGroup(v); }
// What a target of another role takes from a service or node: its name,
// namespace, labels and annotations.
void ServiceMetaObject(const k8s::ObjectView& v, KubeObject& o) {
  o.group.labels = MetadataLabels(v, "service").Build();
}
void NodeMetaObject(const k8s::ObjectView& v, KubeObject& o) { o.group.labels = MetadataLabels(v, "node").Build(); }

using ObjectBuilder = void (*)(const k8s::ObjectView&, KubeObject&);

// One row of the role table: what to watch, how to convert it and what to join it with. The
// discoverer has no branches on role names, so a new role is mainly a new row.
struct Role {
  std::string_view name;
  k8s::Resource resource;
  ObjectBuilder build;
  bool joins_pods = false;     // endpoints and slices: targets take their pods' and service's labels
  bool node_metadata = false;  // attach_metadata.node applies
};

const Role* FindRole(std::string_view name) {
  // Static, because KubeSetup keeps a pointer to a row and the event handlers keep a view of its
  // name for as long as discovery runs.
  static const Role kRoles[] = {
      {"pod", k8s::Resource{.resource = "pods"}, PodObject, false, true},
      {"node", k8s::Resource{.resource = "nodes", .namespaced = false}, NodeObject},
      {"service", k8s::Resource{.resource = "services"}, ServiceObject},
      {"endpoints", k8s::Resource{.resource = "endpoints"}, EndpointsObject, true, true},
      {"endpointslice", k8s::Resource{.group = "discovery.k8s.io", .resource = "endpointslices"}, EndpointSliceObject,
       true, true},
      {"ingress", k8s::Resource{.group = "networking.k8s.io", .resource = "ingresses"}, IngressObject},
  };
  for (const Role& r : kRoles) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Adds every label of from to b.
void SetAllLabels(labels::Builder& b, const labels::Labels& from) {
  for (const labels::Label& l : from) b.Set(l.name, l.value);
}

// The key of a handed-on object, a missed delete's included.
std::string EventKey(const k8s::ObjectPtr& obj) {
  // For a missed delete the informer hands on a placeholder whose key is read directly. It is not
  // a KubeObject, so code that needs only the key must come through here.
  if (auto* gone = dynamic_cast<const k8s::DeletedFinalStateUnknown*>(obj.get())) return gone->key;
  return obj ? obj->Key() : "";
}

// Counts the lists and watches that fail while discovery still runs.
class KubeCountingSource final : public k8s::Source {
 public:
  KubeCountingSource(std::shared_ptr<k8s::Source> inner, std::shared_ptr<Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  Result<k8s::ListResult> List(const Context& ctx, const k8s::ListOptions& opts,
                               const k8s::Transform& transform) override {
    Result<k8s::ListResult> r = inner_->List(ctx, opts, transform);
    // An error after ctx has ended is part of stopping and is not counted. The result goes back
    // unchanged either way, so retrying stays with the caller.
    if (!r.ok() && !ctx.Done()) metrics_->KubernetesFailure();
    return r;
  }
  Result<std::unique_ptr<k8s::Watcher>> Watch(const Context& ctx, const k8s::ListOptions& opts,
                                              const k8s::Transform& transform) override {
    Result<std::unique_ptr<k8s::Watcher>> r = inner_->Watch(ctx, opts, transform);
    // Counts a watch that cannot be opened. What happens later on an open Watcher does not pass
    // through here.
    if (!r.ok() && !ctx.Done()) metrics_->KubernetesFailure();
    return r;
  }

 private:
  std::shared_ptr<k8s::Source> inner_;
  std::shared_ptr<Metrics> metrics_;
};

// The checked configuration that NewKubernetes hands to the discoverer.
struct KubeSetup {
  const Role* role = nullptr;
  // Holds at least one entry, since one informer is made per entry. The single entry "" stands for
  // the whole cluster.
  std::vector<std::string> namespaces{};
  // By role: the selectors of the role's objects.
  std::map<std::string, k8s::ListOptions, std::less<>> selectors{};
  bool attach_node = false;
};

class KubernetesDiscoverer final : public Discoverer {
 public:
  KubernetesDiscoverer(KubeSetup setup, KubernetesOptions opts) : setup_(std::move(setup)), opts_(std::move(opts)) {
    if (!opts_.metrics) opts_.metrics = std::make_shared<Metrics>();
  }

  // Blocks until ctx ends. Order matters: create the informers, register handlers, start the
  // joined kinds, wait a while for their lists, then start the role's own informers. Teardown goes
  // the other way, and the members are cleared last.
  void Run(const Context& ctx, const Update& up) override {
    const Role& role = *setup_.role;
    const std::string prefix = std::string(role.name) + "/";
    Watched w = NewInformers(prefix);
    // The members share the informers with w and serve the lookups in Compose. They are filled
    // before a handler is registered and cleared after the last one is removed, so handlers can
    // read them without a lock for the lists themselves.
    pods_ = w.pods;
    services_ = w.services;
    nodes_ = w.nodes;

    std::vector<k8s::RegistrationPtr> joined;
    auto on_pod = [](const KubeObject& o, const std::string& key) {
      return std::any_of(o.refs.begin(), o.refs.end(), [&](const KubePodRef& r) { return r.pod_key == key; });
    };
    auto on_service = [](const KubeObject& o, const std::string& key) { return o.service_key == key; };
    // Must cover every way Compose can reach a node: the object's own node, the one an endpoint
    // names, and the one its pod runs on. The pod's node counts even if the endpoint names one,
    // because targets added for further container ports take their node from the pod.
    auto on_node = [this](const KubeObject& o, const std::string& name) {
      if (o.node == name) return true;
      for (const KubePodRef& r : o.refs) {
        if (r.node == name) return true;
        if (auto pod = FindObject(pods_, r.pod_key); pod && pod->node == name) return true;
      }
      return false;
    };
    // The registrations are collected in joined, which the wait below needs. Lists that the role
    // does not use are empty, and then these calls do nothing.
    Watch(w.pods, JoinedHandler(up, w.primary, "pod", on_pod), &joined);
    Watch(w.services, JoinedHandler(up, w.primary, "service", on_service), &joined);
    Watch(w.nodes, JoinedHandler(up, w.primary, "node", on_node), &joined);
    Watch(w.primary, PrimaryHandler(up, prefix), nullptr);

    std::vector<std::jthread> threads;
    auto start = [&](const Informers& list) {
      for (const Entry& e : list) {
        // The thread's own stop token is ignored; the informer ends through ctx. Clearing threads
        // therefore joins, and so blocks, until ctx is done. This is where Run spends its life.
        threads.emplace_back([inf = e.informer, ctx](std::stop_token) {
          NameThisThread("prom-k8s-sd");
          inf->Run(ctx.StopToken());
        });
      }
    };
    // The objects pointed at are listed first, so that the first groups
    // already carry their labels; when that takes long the groups go
    // without them and are sent again as the objects come.
    for (const Informers* list : {&w.pods, &w.services, &w.nodes}) start(*list);
    // Roles that join nothing skip the wait. A handler that could not be registered is not in
    // joined, so it does not hold up the start. Until the primary informers run their stores are
    // empty, so joined events in this phase find nothing to send.
    if (!joined.empty()) {
      auto [wait, cancel] = ctx.WithTimeout(opts_.join_sync_timeout);
      if (k8s::WaitForCacheSync(wait, joined) && !ctx.Done()) {
        opts_.logger.Warn("Objects to join are not listed yet; targets go without their labels for now");
      }
      cancel();
    }
    start(w.primary);
    // The informers end when ctx does; their threads and handler tasks are
    // joined here, so that no handler calls up after Run.
    threads.clear();
    // The handlers hold references to up and to w.primary, a local of this function. They must all
    // be gone before Run returns.
    for (Informers* list : {&w.primary, &w.pods, &w.services, &w.nodes}) {
      for (const Entry& e : *list) {
        if (e.reg) (void)e.informer->RemoveEventHandler(e.reg);
      }
    }
    // Only now does no handler call Compose any more, which reads these lists.
    pods_.clear();
    services_.clear();
    nodes_.clear();
  }

 private:
  struct Entry {
    std::shared_ptr<k8s::Informer> informer;
    // Null when registering failed; the teardown in Run skips such an entry.
    k8s::RegistrationPtr reg{};
  };
  using Informers = std::vector<Entry>;
  // The informers of one run: the role's objects in every namespace, and
  // those they are joined with.
  struct Watched {
    Informers primary, pods, services, nodes;
  };

  Watched NewInformers(const std::string& prefix) {
    const Role& role = *setup_.role;
    Watched w;
    for (const std::string& ns : setup_.namespaces) {
      // One informer per namespace. A kind without namespaces is always asked for cluster-wide,
      // and NewKubernetes has cut the list to one entry in that case.
      w.primary.push_back(
          NewInformer(role.resource, role.resource.namespaced ? ns : "", role.name, role.build, prefix));
      if (role.joins_pods) {
        // Joined pods are converted in full, because Compose needs their container ports as well
        // as their labels. The empty prefix is harmless to receivers, as the groups of joined
        // objects are looked up but not sent.
        w.pods.push_back(NewInformer(k8s::Resource{.resource = "pods"}, ns, "pod", PodObject, ""));
        w.services.push_back(NewInformer(k8s::Resource{.resource = "services"}, ns, "service", ServiceMetaObject, ""));
      }
    }
    // Nodes belong to no namespace, so one informer serves all of them.
    if (setup_.attach_node && role.node_metadata) {
      w.nodes.push_back(
          NewInformer(k8s::Resource{.resource = "nodes", .namespaced = false}, "", "node", NodeMetaObject, ""));
    }
    return w;
  }

  // Objects of the role's kind are sent joined with what they point at; a
  // deleted one is sent as a group without targets, which takes its
  // targets away.
  k8s::ResourceEventHandler PrimaryHandler(const Update& up, const std::string& prefix) {
    // Holds up by reference, which is sound only because Run removes the handlers before it
    // returns.
    auto send = [this, &up](const k8s::ObjectPtr& obj) {
      auto* o = dynamic_cast<const KubeObject*>(obj.get());
      if (o == nullptr) return;
      // Composing and calling up happen under one lock. Calls of up do not overlap, but they block
      // every other handler while they last.
      std::lock_guard lock(send_mu_);
      up({Compose(*o)});
    };
    const std::shared_ptr<Metrics>& metrics = opts_.metrics;
    const std::string_view kind = setup_.role->name;
    return k8s::ResourceEventHandler{
        .on_add =
            [send, metrics, kind](const k8s::ObjectPtr& obj, bool) {
              metrics->KubernetesEvent(kind, "add");
              send(obj);
            },
        .on_update =
            [send, metrics, kind](const k8s::ObjectPtr&, const k8s::ObjectPtr& obj) {
              metrics->KubernetesEvent(kind, "update");
              send(obj);
            },
        .on_delete =
            [this, &up, prefix, metrics, kind](const k8s::ObjectPtr& obj) {
              metrics->KubernetesEvent(kind, "delete");
              std::lock_guard lock(send_mu_);
              // The source must be spelled exactly as the transform in NewInformer spells it, for
              // instance "endpoints/shop/web", or the receiver would keep the old targets. The
              // object may be a missed delete, so the key comes from EventKey.
              up({TargetGroup{.source = prefix + EventKey(obj)}});
            },
    };
  }

  // A change of a pod, service or node sends again every object of primary
  // that points at it (points_at(object, key of the changed one)).
  k8s::ResourceEventHandler JoinedHandler(const Update& up, const Informers& primary, std::string_view joined_role,
                                          std::function<bool(const KubeObject&, const std::string&)> points_at) {
    // Holds primary by reference, so the list must outlive the handler. The joined object itself
    // is not used beyond its key, as Compose looks up the current one.
    auto resend = [this, &up, &primary, points_at](const k8s::ObjectPtr& obj) {
      std::string key = EventKey(obj);
      std::lock_guard lock(send_mu_);
      Groups out;
      // Walks all stored objects of the role for each joined event, so the cost grows with their
      // number. All groups that match go out in one call.
      for (const Entry& e : primary) {
        for (const k8s::ObjectPtr& p : e.informer->List()) {
          auto* o = dynamic_cast<const KubeObject*>(p.get());
          if (o != nullptr && points_at(*o, key)) out.push_back(Compose(*o));
        }
      }
      // Most useful for pods nothing points at: their changes cause no update.
      if (!out.empty()) up(std::move(out));
    };
    const std::shared_ptr<Metrics>& metrics = opts_.metrics;
    return k8s::ResourceEventHandler{
        .on_add =
            [resend, metrics, joined_role](const k8s::ObjectPtr& obj, bool) {
              metrics->KubernetesEvent(joined_role, "add");
              resend(obj);
            },
        .on_update =
            [resend, metrics, joined_role](const k8s::ObjectPtr&, const k8s::ObjectPtr& obj) {
              metrics->KubernetesEvent(joined_role, "update");
              resend(obj);
            },
        .on_delete =
            [resend, metrics, joined_role](const k8s::ObjectPtr& obj) {
              metrics->KubernetesEvent(joined_role, "delete");
              resend(obj);
            },
    };
  }

  // Registers h with every informer of list (a failure is logged and that
  // informer goes unwatched); the registrations also go to regs when given.
  void Watch(Informers& list, const k8s::ResourceEventHandler& h, std::vector<k8s::RegistrationPtr>* regs) {
    for (Entry& e : list) {
      Result<k8s::RegistrationPtr> reg = e.informer->AddEventHandler(h);
      if (!reg.ok()) {
        opts_.logger.Error("Cannot watch the cluster", {ErrorField(reg.error())});
        // The informer is still started, so its objects can be looked up, but its changes reach no
        // handler.
        continue;
      }
      e.reg = *reg;
      if (regs != nullptr) regs->push_back(*reg);
    }
  }

  Entry NewInformer(const k8s::Resource& resource, const std::string& ns, std::string_view selector_role,
                    ObjectBuilder build, std::string prefix) {
    k8s::ListOptions sel;
    // Selectors go by the role of the watched kind, not by the discoverer's role. With role
    // "endpoints", a selector for "pod" narrows the joined pods, and endpoints of other pods go
    // without pod labels.
    if (auto it = setup_.selectors.find(selector_role); it != setup_.selectors.end()) sel = it->second;
    auto source = std::make_shared<KubeCountingSource>(k8s::ResourceSource(opts_.client, resource, ns, k8s::Form::kFull,
                                                                           [sel](k8s::ListOptions& o) {
                                                                             // Only selectors that are set replace what the
                                                                             // request options already hold.
                                                                             if (!sel.label_selector.empty())
                                                                               o.label_selector = sel.label_selector;
                                                                             if (!sel.field_selector.empty())
                                                                               o.field_selector = sel.field_selector;
                                                                           }),
                                                       opts_.metrics);
    auto inf = k8s::NewSharedInformer(
        source, {.name = resource.resource, .logger = opts_.logger, .min_backoff = opts_.min_backoff});
    (void)inf->SetTransform([build, prefix](const k8s::ObjectView& v) -> k8s::ObjectPtr {
      auto o = std::make_shared<KubeObject>();
      // Must come before Key() below, which is built from the fields filled in here.
      k8s::FillObject(v, *o);
      build(v, *o);
      // Fixes the group's identity: role and key, such as "pod/shop/web-0". It is set after build,
      // since PodObject, NodeObject and ServiceObject replace the whole group.
      o->group.source = prefix + o->Key();
      return o;
    });
    return {.informer = std::move(inf)};
  }

  static std::shared_ptr<const KubeObject> FindObject(const Informers& list, const std::string& key) {
    if (key.empty()) return nullptr;
    // There is one informer per namespace and the key names the namespace, so the first hit is the
    // object. A pod in a namespace that is not watched is not found and simply not joined.
    for (const Entry& e : list) {
      if (auto o = std::dynamic_pointer_cast<const KubeObject>(e.informer->GetByKey(key))) return o;
    }
    return nullptr;
  }

  // The node's labels when they are asked for and the node is known.
  void SetNodeLabels(labels::Builder& b, const std::string& node) const {
    if (nodes_.empty() || node.empty()) return;
    // The node's name serves as its key, since nodes have no namespace.
    if (auto n = FindObject(nodes_, node)) SetAllLabels(b, n->group.labels);
  }

  // The object's group with the labels of the pods, service and nodes it
  // points at. A pod's container ports that no endpoint port names become
  // targets of their own.
  TargetGroup Compose(const KubeObject& o) const {
    // Works on a copy. The stored object is shared and is composed again at the next joined
    // change, so it must stay free of joined labels.
    TargetGroup g = o.group;
    // Pods and the other plain roles end here, with at most the node's labels added to the group.
    if (!setup_.role->joins_pods) {
      if (!nodes_.empty()) {
        labels::Builder lb(g.labels);
        SetNodeLabels(lb, o.node);
        g.labels = lb.Build();
      }
      return g;
    }
    if (auto svc = FindObject(services_, o.service_key)) {
      labels::Builder lb(g.labels);
      SetAllLabels(lb, svc->group.labels);
      g.labels = lb.Build();
    }
    // Pods in the order first met, with the ports endpoints name.
    std::vector<std::pair<std::shared_ptr<const KubeObject>, std::set<std::string>>> pods;
    // The second bound keeps refs[i] valid should the two lists ever differ in length. The loop
    // changes targets in place; new ones are added only after it.
    for (size_t i = 0; i < g.targets.size() && i < o.refs.size(); ++i) {
      const KubePodRef& ref = o.refs[i];
      labels::Builder tb(g.targets[i]);
      std::string node = ref.node;
      if (auto pod = FindObject(pods_, ref.pod_key)) {
        SetAllLabels(tb, pod->group.labels);
        for (const labels::Labels& c : pod->group.targets) {
          // Number and protocol must both match, so 53/UDP does not take the labels of a container
          // that offers 53/TCP. The first match ends the search.
          if (c.Get(kPodPortNumber) != ref.port || c.Get(kPodPortProtocol) != ref.protocol) continue;
          for (const labels::Label& l : c) {
            // The container's address is left out, so that the target keeps the address the
            // endpoint gave.
            if (l.name != labels::kAddressLabel) tb.Set(l.name, l.value);
          }
          break;
        }
        // A pod can stand behind several targets, one per port or address. Its ports gather in one
        // entry, so the extra targets below are made once per pod.
        auto it = std::find_if(pods.begin(), pods.end(), [&](const auto& p) { return p.first == pod; });
        if (it == pods.end()) it = pods.insert(pods.end(), {pod, {}});
        it->second.insert(ref.port + "/" + ref.protocol);
        if (node.empty()) node = pod->node;
      }
      SetNodeLabels(tb, node);
      g.targets[i] = tb.Build();
    }
    // Runs after all refs are seen, as a later endpoint may name a port that looked free before.
    // With endpoints naming 8080/TCP on a pod that offers 8080/TCP and 9090/TCP, only 9090 gets a
    // target here.
    for (const auto& [pod, named] : pods) {
      for (const labels::Labels& c : pod->group.targets) {
        std::string_view number = c.Get(kPodPortNumber);
        // Without a number the target stands for a container that declares no ports, and it is not
        // added.
        if (number.empty() || named.contains(std::string(number) + "/" + std::string(c.Get(kPodPortProtocol)))) {
          continue;
        }
        // Starts from the pod's own target, so it has the pod's address and container labels but
        // none of the endpoint's. Service labels reach it through the group.
        labels::Builder tb(c);
        SetAllLabels(tb, pod->group.labels);
        SetNodeLabels(tb, pod->node);
        g.targets.push_back(tb.Build());
      }
    }
    return g;
  }

  KubeSetup setup_;
  KubernetesOptions opts_;
  // Serialises building and sending, so that the last group sent of an
  // object is built from the newest state of everything it joins.
  std::mutex send_mu_;
  // Filled only while Run is active. Empty lists mean that the kind is not joined.
  Informers pods_, services_, nodes_;
};

Result<k8s::RestConfig> RestConfigOf(const config::KubernetesSDConfig& cfg) {
  // A kubeconfig file comes first, then api_server, and with neither the in-cluster settings. Only
  // the api_server case reads the settings in http_client.
  if (!cfg.kubeconfig_file.empty()) {
    Result<std::string> text = ReadNamedFile("kubeconfig_file", cfg.kubeconfig_file);
    if (!text.ok()) return text.error();
    // The file's directory goes along because relative paths in a kubeconfig count from there.
    return k8s::ParseKubeconfig(*text, "", std::filesystem::path(cfg.kubeconfig_file).parent_path().string());
  }
  if (cfg.api_server.empty()) return k8s::InClusterConfig(k8s::Environment::FromProcess());
  const config::HTTPClientConfig& h = cfg.http_client;
  k8s::RestConfig rc{.host = cfg.api_server,
                     .ca_file = h.tls_config.ca_file,
                     .ca_data = h.tls_config.ca,
                     .cert_file = h.tls_config.cert_file,
                     .cert_data = h.tls_config.cert,
                     .key_file = h.tls_config.key_file,
                     .key_data = h.tls_config.key.Value(),
                     .insecure_skip_verify = h.tls_config.insecure_skip_verify,
                     .tls_server_name = h.tls_config.server_name};
  if (h.authorization) {
    rc.bearer_token = h.authorization->credentials.Value();
    // The token file is passed on as a path, unlike the basic_auth values below, which are settled
    // once here and stay as they are for the life of the client.
    rc.bearer_token_file = h.authorization->credentials_file;
  }
  if (h.basic_auth) {
    Result<std::string> user = config::SecretOrFile(h.basic_auth->username, "username_file",
                                                    h.basic_auth->username_file);
    if (!user.ok()) return user.error();
    Result<std::string> pass = config::SecretOrFile(h.basic_auth->password.Value(), "password_file",
                                                    h.basic_auth->password_file);
    if (!pass.ok()) return pass.error();
    rc.username = *user;
    rc.password = *pass;
  }
  return rc;
}

// The namespace this process runs in, from the service account mount.
std::string OwnNamespace() {
  std::ifstream in("/var/run/secrets/kubernetes.io/serviceaccount/namespace");
  std::string ns;
  // If the file is missing the read fails and ns stays empty, which NewKubernetes turns into an
  // error.
  std::getline(in, ns);
  return ns;
}

}  // namespace

Result<std::unique_ptr<Discoverer>> NewKubernetes(const config::KubernetesSDConfig& cfg, KubernetesOptions opts) {
  const Role* role = FindRole(cfg.role);
  if (role == nullptr) return Errorf("unsupported Kubernetes role {}", Quote(cfg.role));
  // Settings the cluster client cannot honour are refused, not ignored.
  if (!cfg.http_client.proxy_url.empty() || cfg.http_client.proxy_from_environment) {
    return Error::New(
        "Kubernetes discovery connects to the API server directly: proxy_url and "
        "proxy_from_environment are not supported");
  }
  if (cfg.http_client.oauth2) {
    return Error::New(
        "Kubernetes discovery does not support oauth2: use authorization, bearer_token_file or "
        "basic_auth");
  }
  std::vector<std::string> namespaces = cfg.namespaces.names;
  if (cfg.namespaces.own_namespace) {
    // A namespace given in opts goes before the service account mount, so the mount need not exist
    // then.
    std::string own = opts.own_namespace.empty() ? OwnNamespace() : opts.own_namespace;
    if (own.empty()) return Error::New("own_namespace is set but the agent's namespace is not known");
    namespaces.push_back(own);
  }
  // unique drops only neighbours, hence the sort. A namespace listed twice, or listed and also the
  // agent's own, would get two informers and have its objects sent twice.
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  // No names means the whole cluster. For a kind without namespaces the names are dropped, since
  // three of them would make three identical watches.
  if (namespaces.empty() || !role->resource.namespaced) namespaces = {""};
  KubeSetup setup{.role = role, .namespaces = std::move(namespaces), .attach_node = cfg.attach_metadata.node};
  for (const config::KubernetesSDConfig::Selector& s : cfg.selectors) {
    // Keyed by role, so of two selectors for one role the later replaces the earlier.
    setup.selectors[s.role] = k8s::ListOptions{.label_selector = s.label, .field_selector = s.field};
  }
  // With a client already in opts the connection settings are not read, but the checks above still
  // apply.
  if (!opts.client) {
    Result<k8s::RestConfig> rc = RestConfigOf(cfg);
    if (!rc.ok()) return rc.error();
    Result<std::shared_ptr<k8s::Client>> client = k8s::Client::New(*rc);
    if (!client.ok()) return client.error();
    opts.client = *client;
  }
  return std::unique_ptr<Discoverer>(std::make_unique<KubernetesDiscoverer>(std::move(setup), std::move(opts)));
}

}  // namespace quarnel::promengine::discovery
