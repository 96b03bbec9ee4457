// A fake kubelet for tests, over the agent's HTTP server on loopback: plain
// HTTP, HTTPS with a test-made CA, HTTPS that requires a client certificate
// of that CA, or HTTPS with a bearer-token check. It answers
// "/stats/summary" and "/pods" with the bodies it holds (made by
// SummaryJSON and PodListJSON from a node's shape and a tick of kubelet
// time), or lets an intercept answer first (slow answers, errors, garbage).
//
//   FakeKubelet k({.mode = FakeKubelet::Mode::kBearer, .token = "t1"});
//   k.SetSummary(SummaryJSON(shape, 0));
//   ... client of k.URL() with k.CAFile() ...
//   k.SetToken("t2");   // rotated
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpserver/handler.h"

namespace quarnel::kubelet::kubelettest {

// The node a summary describes. Pod p has `containers_per_pod` containers
// and two volumes: "kube-api-access" (projected) and one of configMap,
// emptyDir, secret, hostPath, persistentVolumeClaim (claim "data-<p>"),
// downwardAPI, in turn by p.
struct NodeShape {
  std::string node_name = "node-1";
  int pods = 110;
  int containers_per_pod = 2;
  std::vector<std::string> system_containers = {"kubelet", "runtime", "pods"};
};

// Kubelet time: tick t is 10 s after tick t-1. Pod p uses PodCPURate(p)
// cores (its containers share it evenly), so its CPU time grows by
// 10 * PodCPURate(p) seconds per tick; `cpu_reset` starts every counter
// from 0 at that tick.
inline constexpr int64_t kTickSeconds = 10;
double PodCPURate(int pod);
std::string PodUID(int pod);
std::string PodName(int pod);
std::string ContainerName(int c);
// The runtime-prefixed ID of container c of pod p, and the bare hex ID.
std::string ContainerID(int pod, int c);
std::string ContainerHexID(int pod, int c);

struct SampleOptions {
  int64_t tick = 0;
  bool cpu_reset = false;
  int skip_pod = -1;  // a pod left out of this summary
};
std::string SummaryJSON(const NodeShape& shape, const SampleOptions& s);
// Every pod of the shape: containers with requests and limits (cpu 250m /
// 500m, memory 64Mi / 128Mi; every third pod's last container sets no CPU
// or memory limit), volumes, container statuses with their IDs.
std::string PodListJSON(const NodeShape& shape);

class FakeKubelet {
 public:
  enum class Mode { kPlain, kTLS, kClientCert, kBearer };
  struct Options {
    Mode mode = Mode::kPlain;
    std::string token = "kubelet-token";  // kBearer
  };
  explicit FakeKubelet(Options opts);
  ~FakeKubelet();
  FakeKubelet(const FakeKubelet&) = delete;
  FakeKubelet& operator=(const FakeKubelet&) = delete;

  Error Start();  // on the same port each time
  void Stop();

  std::string URL() const;       // "https://127.0.0.1:<port>" or "http://..."
  std::string HostPort() const;  // "127.0.0.1:<port>"
  // The test PKI: CA, a client certificate of it and its key.
  std::string CAFile() const;
  std::string ClientCertFile() const;
  std::string ClientKeyFile() const;
  std::string Dir() const;  // a directory for the test's own files

  void SetToken(std::string token);
  void SetSummary(std::string body);
  void SetPods(std::string body);
  using Intercept = std::function<bool(nethttp::ResponseWriter&, nethttp::ServerRequest&)>;
  void SetIntercept(Intercept fn);
  // Answers one request as the kubelet would (for a proxy in front of it).
  void Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r);

  // Paths received so far, in order.
  std::vector<std::string> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quarnel::kubelet::kubelettest
