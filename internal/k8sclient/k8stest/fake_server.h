// A fake cluster API server for tests, over the agent's HTTP server on
// loopback TLS (a test-made certificate authority): bearer-token check,
// discovery, gets, paged lists with label and field selectors, chunked
// watches from a resource version (with bookmarks, and the ERROR event of
// 410 for a version compacted away), metadata-only answers. Objects are JSON
// texts; every change gets the next resource version.
//
//   FakeServer api;
//   api.Put("pods", pod_json);                  // add or replace (by namespace/name)
//   Result<std::shared_ptr<Client>> c = Client::New(api.Config());
//   api.Delete("pods", "default", "web-0");
//   api.Compact();                              // older versions are gone (410)
//
// Resources are named by plural, with the group for others than the core
// group: "pods", "nodes", "namespaces", "configmaps", "apps/replicasets",
// "apps/deployments", "batch/jobs", "events", "events.k8s.io/events", "secrets",
// "replicationcontrollers", "resourcequotas", "autoscaling/horizontalpodautoscalers",
// "discovery.k8s.io/endpointslices", "quota.openshift.io/clusterresourcequotas" ...
//
// Scripting: `SetIntercept` sees every request first and may answer it
// itself (slow answers, garbage, errors, cut streams).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/handler.h"
#include "internal/k8sclient/client.h"
#include "internal/k8sclient/config.h"

namespace quarnel::k8sclient::k8stest {

struct FakeServerOptions {
  bool tls = true;
  std::string token = "test-token";  // "": no check
  // With allowWatchBookmarks, a BOOKMARK this often on an idle watch (0: only on BookmarkNow).
  int bookmark_interval_ms = 0;
  bool start = true;  // false: call Start() later (a server down at first)
};

class FakeServer {
 public:
  explicit FakeServer(FakeServerOptions opts = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Serving on the same port each time; Stop ends every connection.
  Error Start();
  void Stop();

  std::string URL() const;  // "https://127.0.0.1:<port>"
  int Port() const;
  std::string CAFile() const;
  // Settings reaching this server with its token and CA.
  RestConfig Config() const;
  // A kubeconfig file for the server (in the PKI's directory), its path.
  std::string WriteKubeconfig() const;

  // Adds or replaces an object; returns its resource version.
  int64_t Put(std::string_view resource, std::string_view json);
  // Removes it (a DELETED event); false when absent.
  bool Delete(std::string_view resource, std::string_view ns, std::string_view name);
  // Removes it while no watch is open: every watch is cut first and the
  // history compacted, so the delete is missed and only a relist finds it.
  bool DeleteSilently(std::string_view resource, std::string_view ns, std::string_view name);
  // Every version so far is forgotten: watches and continue tokens from it get 410.
  void Compact();
  // A restarted server: versions jump, older ones are gone, watches end.
  void Restart();
  // Ends every watch now, each in the middle of an event.
  void CutWatches();
  void BookmarkNow();
  void SetToken(std::string token);
  // Answers lists and watches of a resource ("events", "apps/deployments")
  // in a namespace ("" : in every namespace and cluster-wide) with 403
  // Forbidden, or only its watches; ClearForbidden lifts every refusal.
  void Forbid(std::string_view resource, std::string_view ns, bool watch_only = false);
  void ClearForbidden();
  // Discovery lists the group beside apps and batch ("events.k8s.io"), at
  // its version. "autoscaling" (v2) and "quota.openshift.io" (v1) are not
  // served at all (404, as by a cluster without them) until named here.
  void ServeGroup(std::string_view group);
  // Discovery lists the group-version ("metrics.k8s.io/v1beta1"), whose
  // resource list then fails with 503 (an aggregated API that is down).
  void AddUnservedGroup(std::string_view group_version);
  using Intercept = std::function<bool(nethttp::ResponseWriter&, nethttp::ServerRequest&)>;
  void SetIntercept(Intercept fn);

  int64_t ResourceVersion() const;
  // The objects of a resource (JSON texts), sorted by namespace/name.
  std::vector<std::string> Objects(std::string_view resource) const;
  // Request targets received so far ("/api/v1/pods?limit=500"), in order.
  std::vector<std::string> Requests() const;
  int OpenWatches() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A client of the settings; throws when they cannot make one.
std::shared_ptr<Client> MustClient(const RestConfig& rc, ClientOptions opts = {});

// A fixture file of internal/k8sclient/testdata.
std::string ReadTestdata(std::string_view name);

// The pod fixture (pod.json) under another name, in another namespace,
// and with another node, address or "tier" label where given; without its
// UID, so that the server gives each pod its own.
struct PodFields {
  std::string ns = "shop";
  std::string name = "web-0";
  std::string node{};
  std::string ip{};
  std::string tier{};
};
std::string PodFixture(const PodFields& f);

}  // namespace quarnel::k8sclient::k8stest
