// Target discovery: mechanisms that find target groups, and the manager
// that runs them per job and hands every job's current groups on.
//
//   discovery::Manager m(ctx, {.logger = log, .http = discovery::RoundTripperFetcher(transport)});
//   m.ApplyConfig({{"node", discovery::Configs::Of(job)}});
//   std::thread run([&] { m.Run(); });
//   while (auto groups = m.SyncCh().Pop()) ...   // job name -> all its groups
//
// Mechanisms: static groups; files (JSON or YAML lists of groups, read again
// every refresh_interval and whenever a watched directory changes, a file
// replaced by rename included; a file that cannot be read or parsed keeps
// its last good groups and is logged); HTTP (a JSON list of groups from a
// URL every refresh_interval, the last good answer kept when a fetch
// fails); Kubernetes (NewKubernetes, or Options::kubernetes).
//
// A refresh_interval of 0 is taken as the default (5m for files, 1m for
// HTTP) rather than as no pause at all.
//
// Each group has a source ("<file>:<index>", "<url>:<index>", "<index>");
// a later group of the same source replaces the earlier one, and a source
// that is gone is sent as a group without targets so that its targets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/queue.h"
#include "internal/promengine/config/config.h"
#include "internal/promengine/discovery/metrics.h"

namespace quarnel::nethttp {
class RoundTripper;
}
namespace quarnel::k8sclient {
class Client;
}

namespace quarnel::promengine::discovery {

using config::TargetGroup;
using Groups = std::vector<TargetGroup>;
using Update = std::function<void(Groups)>;

// One discovery mechanism. Run sends groups through up until ctx ends.
class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual void Run(const Context& ctx, const Update& up) = 0;
};

// ---- target group documents ----

// Bounds on a document of groups read from outside.
struct ParseLimits {
  size_t max_bytes = size_t{16} << 20;
  // Lists and maps inside each other; a list of groups needs 3.
  size_t max_depth = 16;
};

enum class Format : uint8_t { Json, Yaml };

// A list of {"targets": [...], "labels": {...}}. Texts: "body of %d bytes
// exceeds the limit of %d bytes", "nesting exceeds %d levels",
// "nil target group item found", "%q is not a valid label name",
// "%q is not a valid label value", and the parsers' own.
Result<Groups> ParseGroups(std::string_view body, Format format, const ParseLimits& limits = {});

// ---- mechanisms ----

std::unique_ptr<Discoverer> NewStatic(Groups groups);

struct FileOptions {
  Logger logger{};
  // How long a directory event waits for more before the files are read
  // again.
  std::chrono::milliseconds settle{100};
  // Read errors, watch failures, scan durations and the files' mtimes;
  // none: not counted.
  std::shared_ptr<Metrics> metrics{};
};
// Groups carry __meta_filepath.
std::unique_ptr<Discoverer> NewFile(const config::FileSDConfig& cfg, const FileOptions& opts = {});

// One HTTP answer as discovery needs it.
struct HTTPAnswer {
  int status = 0;
  std::string content_type{};
  std::string body{};
};
// Fetches url; reads at most max_bytes of the body (more fails).
using Fetcher = std::function<Result<HTTPAnswer>(const Context& ctx, const std::string& url,
                                                 std::chrono::milliseconds refresh, size_t max_bytes)>;
// A fetcher over an HTTP client stage: GET with the header
// X-Prometheus-Refresh-Interval-Seconds.
Fetcher RoundTripperFetcher(std::shared_ptr<nethttp::RoundTripper> client);

struct HTTPOptions {
  Logger logger{};
  ParseLimits limits{};
  // Refreshes (mechanism "http") and their failures; none: not counted.
  std::shared_ptr<Metrics> metrics{};
};
// Groups carry __meta_url. Failure texts: "server returned HTTP status %d",
// "unsupported content type %q".
std::unique_ptr<Discoverer> NewHTTP(const config::HTTPSDConfig& cfg, Fetcher fetch, const HTTPOptions& opts = {});

struct KubernetesOptions {
  Logger logger{};
  // The cluster client; when null one is made from the configuration
  // (kubeconfig_file, else api_server with its http_client settings, else
  // the in-cluster settings).
  std::shared_ptr<k8sclient::Client> client{};
  // The agent's namespace for own_namespace; empty: read from the
  // service-account mount.
  std::string own_namespace{};
  std::chrono::milliseconds min_backoff{800};
  // How long endpoints and slices wait for the pods, services and nodes they
  // join to be listed before their first groups go out.
  std::chrono::milliseconds join_sync_timeout{30000};
  // Events handled per role, failed lists and watches; none: not counted.
  std::shared_ptr<Metrics> metrics{};
};
// Kubernetes discovery of one role ("pod", "node", "service", "endpoints",
// "endpointslice", "ingress"): one group per object,
// source "<role>/<namespace>/<name>" ("node/<name>"), kept in step with the
// cluster by informers (a deleted object's group is sent without targets).
// Namespaces (names, own_namespace; none: all) go to every list and watch,
// and each role's selectors to the lists and watches of its objects. Labels
// are __meta_kubernetes_<role>_*: name, label_<n>, labelpresent_<n>,
// annotation_<n>, annotationpresent_<n> (names sanitized to "_"), and
// __meta_kubernetes_namespace. Pods: ip, node_name, host_ip, uid, phase,
// ready, controller_kind/name; a target per container port
// (container_name, _image, _init, _id, _port_name, _port_number,
// _port_protocol), or one at the pod IP for a container without ports; a
// pod without an IP has none. Nodes: one target at the preferred address
// (InternalIP, InternalDNS, ExternalDNS, ExternalIP, LegacyHostIP,
// Hostname) and the kubelet port, with instance = the node name,
// address_<type> and provider_id. Services: a target per port at
// <name>.<namespace>.svc (port_name, _number, _protocol; type, cluster_ip
// or external_name). Endpoints: a target per address and port of each
// subset, __meta_kubernetes_endpoint_ready, _hostname, _node_name,
// _port_name, _port_protocol, _address_target_kind/_name. Endpoint
// slices: a target per endpoint address and port, address_type, port,
// port_name, _protocol, _app_protocol, endpoint_conditions_ready/_serving/
// _terminating, endpoint_hostname, _node_name, _zone,
// address_target_kind/_name. Ingresses: a target per path of each rule
// (path "/" when it has none) at the rule's host, class_name (the
// ingressClassName, else the kubernetes.io/ingress.class annotation),
// scheme ("https" when a TLS entry covers the host), path.
//
// Endpoints and slices are joined with what they point at, kept up to date
// as those change: the group takes the metadata labels of the service of
// the same name (a slice's kubernetes.io/service-name); a target whose
// address refers to a pod takes the pod's labels, and those of the
// container port of the same number and protocol; the pod's other container
// ports become targets of their own, with the pod's labels only. With
// attach_metadata.node, pod, endpoints and slice targets take the metadata
// labels (__meta_kubernetes_node_name, _label_*, _annotation_* ...) of
// their node: the endpoint's nodeName, else the pod's.
Result<std::unique_ptr<Discoverer>> NewKubernetes(const config::KubernetesSDConfig& cfg, KubernetesOptions opts = {});

// ---- the manager ----

// The discovery configurations of one job.
struct Configs {
  Groups static_configs{};
  std::vector<config::FileSDConfig> file_sd_configs{};
  std::vector<config::HTTPSDConfig> http_sd_configs{};
  std::vector<config::KubernetesSDConfig> kubernetes_sd_configs{};
  static Configs Of(const config::ScrapeConfig& job);
};

// Every job's groups: all groups its mechanisms know now.
using JobGroups = std::map<std::string, Groups>;

class Manager {
 public:
  struct Options {
    Logger logger{};
    // Changes are gathered for this long and sent as one.
    std::chrono::milliseconds update_interval{5000};
    // HTTP discovery fetches through this; without one HTTP discovery
    // configurations are refused.
    Fetcher http{};
    // Makes Kubernetes discoverers; without one NewKubernetes makes them.
    std::function<Result<std::unique_ptr<Discoverer>>(const config::KubernetesSDConfig&)> kubernetes{};
    FileOptions file{};
    ParseLimits limits{};
    // Counted into by the manager and every mechanism it makes (the
    // Kubernetes function above gets its own); none: the manager makes one.
    std::shared_ptr<Metrics> metrics{};
  };

  Manager(Context ctx, Options opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the running mechanisms by those of jobs. A mechanism that
  // cannot be made is logged ("Cannot create service discovery") and left
  // out; the error returned joins those failures. Every job of the map is
  // sent at the next update, with no groups when none are found.
  Error ApplyConfig(const std::map<std::string, Configs>& jobs);

  // Sends updates until the context ends; then stops the mechanisms and
  // closes SyncCh. Call once.
  void Run();

  // Holds at most one update; a send that finds it full is tried again at
  // the next interval with the state of then (updates coalesce).
  BoundedQueue<JobGroups>& SyncCh() { return sync_; }

  const std::shared_ptr<Metrics>& DiscoveryMetrics() const { return opts_.metrics; }

 private:
  struct Provider;
  JobGroups AllGroups();  // under mu_
  void StopProviders();

  Context ctx_;
  Context::CancelFunc cancel_;
  Options opts_;
  BoundedQueue<JobGroups> sync_{1};
  std::mutex mu_;
  bool triggered_ = false;
  std::vector<std::string> jobs_;
  std::vector<std::unique_ptr<Provider>> providers_;
  // provider index -> source -> group
  std::map<size_t, std::map<std::string, TargetGroup>> targets_;
  size_t generation_ = 0;
};

}  // namespace quarnel::promengine::discovery
