#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/thread.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/informer.h"
#include "internal/promengine/discovery/discovery.h"

namespace quarnel::promengine::discovery {
namespace {

namespace k8s = quarnel::k8sclient;

constexpr std::string_view kMeta = "__meta_kubernetes_";

// A stored object reduced to the group it yields.
struct GroupObject : k8s::Object {
  TargetGroup group{};
};

// Any character a label name may not hold becomes "_".
std::string SanitizeLabelName(std::string_view name) {
  std::string out(name);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) out[i] = '_';
  }
  return out;
}

// "host:port", an IPv6 host in brackets.
std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

// <prefix>label_<name>, <prefix>labelpresent_<name> and the same for
// annotations, plus the namespace and name.
labels::Builder MetadataLabels(const k8s::ObjectView& v, std::string_view role) {
  labels::Builder lb;
  std::string prefix = std::string(kMeta) + std::string(role) + "_";
  if (std::string_view ns = v.String({"metadata", "namespace"}); !ns.empty()) {
    lb.Set(std::string(kMeta) + "namespace", ns);
  }
  lb.Set(prefix + "name", v.String({"metadata", "name"}));
  for (std::string_view kind : {"label", "annotation"}) {
    v.ForEachField({"metadata", kind == "label" ? "labels" : "annotations"},
                   [&](std::string_view key, const k8s::ObjectView& val) {
                     std::string name = SanitizeLabelName(key);
                     lb.Set(prefix + std::string(kind) + "_" + name, val.String());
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
  std::string_view ip = v.String({"status", "podIP"});
  lb.Set("__meta_kubernetes_pod_ip", ip);
  lb.Set("__meta_kubernetes_pod_node_name", v.String({"spec", "nodeName"}));
  lb.Set("__meta_kubernetes_pod_host_ip", v.String({"status", "hostIP"}));
  lb.Set("__meta_kubernetes_pod_uid", v.String({"metadata", "uid"}));
  lb.Set("__meta_kubernetes_pod_phase", v.String({"status", "phase"}));
  lb.Set("__meta_kubernetes_pod_ready", PodReady(v));
  v.ForEachItem({"metadata", "ownerReferences"}, [&](const k8s::ObjectView& o) {
    if (o.Bool({"controller"}) != true) return;
    lb.Set("__meta_kubernetes_pod_controller_kind", o.String({"kind"}));
    lb.Set("__meta_kubernetes_pod_controller_name", o.String({"name"}));
  });
  g.labels = lb.Build();
  // Without an address the pod has no targets yet.
  if (ip.empty()) return g;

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
  int64_t port = v.Int({"status", "daemonEndpoints", "kubeletEndpoint", "Port"}).value_or(10250);
  tb.Set(labels::kAddressLabel, JoinHostPort(addr, port));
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
  if (type == "ExternalName") {
    lb.Set("__meta_kubernetes_service_external_name", v.String({"spec", "externalName"}));
  } else {
    lb.Set("__meta_kubernetes_service_cluster_ip", v.String({"spec", "clusterIP"}));
  }
  g.labels = lb.Build();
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

std::string_view Flag(std::optional<bool> b) {
  if (!b) return "";
  return *b ? "true" : "false";
}

// One target per address and port of every subset; ready addresses and
// not-ready ones alike, told apart by endpoint_ready.
TargetGroup EndpointsGroup(const k8s::ObjectView& v) {
  TargetGroup g;
  labels::Builder lb = MetadataLabels(v, "endpoints");
  g.labels = lb.Build();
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
        });
      });
    }
  });
  return g;
}

// One target per address of every endpoint and port.
TargetGroup EndpointSliceGroup(const k8s::ObjectView& v) {
  TargetGroup g;
  labels::Builder lb = MetadataLabels(v, "endpointslice");
  lb.Set("__meta_kubernetes_endpointslice_address_type", v.String({"addressType"}));
  g.labels = lb.Build();
  constexpr std::string_view kP = "__meta_kubernetes_endpointslice_";
  auto name = [&](std::string_view suffix) { return std::string(kP) + std::string(suffix); };
  v.ForEachItem({"endpoints"}, [&](const k8s::ObjectView& e) {
    e.ForEachItem({"addresses"}, [&](const k8s::ObjectView& a) {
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
      });
    });
  });
  return g;
}

struct Role {
  std::string_view name;
  k8s::Resource resource;
  TargetGroup (*build)(const k8s::ObjectView&);
};

const Role* FindRole(std::string_view name) {
  static const Role kRoles[] = {
      {"pod", k8s::Resource{.resource = "pods"}, PodGroup},
      {"node", k8s::Resource{.resource = "nodes", .namespaced = false}, NodeGroup},
      {"service", k8s::Resource{.resource = "services"}, ServiceGroup},
      {"endpoints", k8s::Resource{.resource = "endpoints"}, EndpointsGroup},
      {"endpointslice", k8s::Resource{.group = "discovery.k8s.io", .resource = "endpointslices"}, EndpointSliceGroup},
  };
  for (const Role& r : kRoles) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

class KubernetesDiscoverer final : public Discoverer {
 public:
  KubernetesDiscoverer(const Role& role, std::vector<std::string> namespaces, k8s::ListOptions selectors,
                       KubernetesOptions opts)
      : role_(role), namespaces_(std::move(namespaces)), selectors_(std::move(selectors)), opts_(std::move(opts)) {}

  void Run(const Context& ctx, const Update& up) override {
    std::string role(role_.name);
    k8s::Transform transform = [this, role](const k8s::ObjectView& v) -> k8s::ObjectPtr {
      auto o = std::make_shared<GroupObject>();
      k8s::FillObject(v, *o);
      o->group = role_.build(v);
      o->group.source = role + "/" + o->Key();
      return o;
    };
    auto send = [&up](const k8s::ObjectPtr& obj) {
      if (auto* g = dynamic_cast<const GroupObject*>(obj.get())) up({g->group});
    };
    k8s::ResourceEventHandler handler{
        .on_add = [send](const k8s::ObjectPtr& obj, bool) { send(obj); },
        .on_update = [send](const k8s::ObjectPtr&, const k8s::ObjectPtr& obj) { send(obj); },
        .on_delete =
            [&up, role](const k8s::ObjectPtr& obj) {
              std::string key;
              if (auto* gone = dynamic_cast<const k8s::DeletedFinalStateUnknown*>(obj.get())) {
                key = gone->key;
              } else if (obj) {
                key = obj->Key();
              }
              // A group without targets takes the object's targets away.
              up({TargetGroup{.source = role + "/" + key}});
            },
    };
    std::vector<std::pair<std::shared_ptr<k8s::Informer>, k8s::RegistrationPtr>> informers;
    std::vector<std::jthread> threads;
    k8s::ListOptions sel = selectors_;
    for (const std::string& ns : namespaces_) {
      auto source = k8s::ResourceSource(opts_.client, role_.resource, role_.resource.namespaced ? ns : "",
                                        k8s::Form::kFull, [sel](k8s::ListOptions& o) {
                                          if (!sel.label_selector.empty()) o.label_selector = sel.label_selector;
                                          if (!sel.field_selector.empty()) o.field_selector = sel.field_selector;
                                        });
      auto inf = k8s::NewSharedInformer(source,
                                        {.name = role + "s", .logger = opts_.logger, .min_backoff = opts_.min_backoff});
      (void)inf->SetTransform(transform);
      Result<k8s::RegistrationPtr> reg = inf->AddEventHandler(handler);
      if (!reg.ok()) {
        opts_.logger.Error("Cannot watch the cluster", {ErrorField(reg.error())});
        continue;
      }
      informers.emplace_back(inf, *reg);
    }
    for (const auto& entry : informers) {
      threads.emplace_back([inf = entry.first, ctx](std::stop_token) {
        NameThisThread("prom-k8s-sd");
        inf->Run(ctx.StopToken());
      });
    }
    // The informers end when ctx does; their threads and handler tasks are
    // joined here, so that no handler calls up after Run.
    threads.clear();
    for (const auto& [inf, reg] : informers) (void)inf->RemoveEventHandler(reg);
  }

 private:
  const Role& role_;
  std::vector<std::string> namespaces_;
  k8s::ListOptions selectors_;
  KubernetesOptions opts_;
};

Result<k8s::RestConfig> RestConfigOf(const config::KubernetesSDConfig& cfg) {
  if (!cfg.kubeconfig_file.empty()) {
    std::ifstream in(cfg.kubeconfig_file, std::ios::binary);
    if (!in) return Errorf("reading {}: cannot open the file", Quote(cfg.kubeconfig_file));
    std::stringstream text;
    text << in.rdbuf();
    return k8s::ParseKubeconfig(text.str(), "", std::filesystem::path(cfg.kubeconfig_file).parent_path().string());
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
    rc.bearer_token_file = h.authorization->credentials_file;
  }
  if (h.basic_auth) {
    rc.username = h.basic_auth->username;
    rc.password = h.basic_auth->password.Value();
  }
  return rc;
}

// The namespace this process runs in, from the service account mount.
std::string OwnNamespace() {
  std::ifstream in("/var/run/secrets/kubernetes.io/serviceaccount/namespace");
  std::string ns;
  std::getline(in, ns);
  return ns;
}

}  // namespace

Result<std::unique_ptr<Discoverer>> NewKubernetes(const config::KubernetesSDConfig& cfg, KubernetesOptions opts) {
  const Role* role = FindRole(cfg.role);
  if (role == nullptr) return Errorf("unsupported Kubernetes role {}", Quote(cfg.role));
  std::vector<std::string> namespaces = cfg.namespaces.names;
  if (cfg.namespaces.own_namespace) {
    std::string own = opts.own_namespace.empty() ? OwnNamespace() : opts.own_namespace;
    if (own.empty()) return Error::New("own_namespace is set but the agent's namespace is not known");
    namespaces.push_back(own);
  }
  std::sort(namespaces.begin(), namespaces.end());
  namespaces.erase(std::unique(namespaces.begin(), namespaces.end()), namespaces.end());
  if (namespaces.empty() || !role->resource.namespaced) namespaces = {""};
  k8s::ListOptions sel;
  for (const config::KubernetesSDConfig::Selector& s : cfg.selectors) {
    if (s.role != cfg.role) continue;
    sel.label_selector = s.label;
    sel.field_selector = s.field;
  }
  if (!opts.client) {
    Result<k8s::RestConfig> rc = RestConfigOf(cfg);
    if (!rc.ok()) return rc.error();
    Result<std::shared_ptr<k8s::Client>> client = k8s::Client::New(*rc);
    if (!client.ok()) return client.error();
    opts.client = *client;
  }
  return std::unique_ptr<Discoverer>(
      std::make_unique<KubernetesDiscoverer>(*role, std::move(namespaces), std::move(sel), std::move(opts)));
}

}  // namespace quarnel::promengine::discovery
