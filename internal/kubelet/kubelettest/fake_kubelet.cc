/*
 * Builds the JSON a kubelet would return for a made-up node and serves such bodies from a loopback
 * HTTP server. SummaryJSON and PodListJSON depend only on their arguments and share the naming
 * helpers, so their documents can be joined by pod UID, container name and volume name.
 * FakeKubelet doesn't call them: a test passes their output, or another string, to the setters.
 * One State holds the bodies, token, hook and request log under a mutex, because the setters run
 * on the test's thread while Serve runs on the server's.
 */
#include "internal/kubelet/kubelettest/fake_kubelet.h"

#include <fmt/format.h>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include "config/configtls/configtls.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing/curl_client.h"

namespace quarnel::kubelet::kubelettest {

namespace {

constexpr int64_t kEpoch = 1767225600;  // 2026-01-01T00:00:00Z

// Formats in UTC whatever the machine's time zone. For example kEpoch + 60 gives
// "2026-01-01T00:01:00Z", 20 characters, which fits the buffer.
std::string Time(int64_t unix_seconds) {
  std::time_t t = unix_seconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The strings double as JSON keys of the volume source in PodListJSON, so they must keep the
// spelling of the Kubernetes API. The order decides which pod gets which kind.
const char* const kVolumeKinds[] = {"configMap",  "emptyDir", "secret", "hostPath", "persistentVolumeClaim",
                                    "downwardAPI"};

// The 6 is the length of kVolumeKinds; a change to the array needs the same change here and in
// PodListJSON. Pod 4 and pod 10 both get "vol-persistentVolumeClaim".
std::string VolumeName(int p) { return fmt::format("vol-{}", kVolumeKinds[p % 6]); }

// The inode numbers are the same for every file system; only the byte counts come from the caller.
std::string Fs(uint64_t avail, uint64_t cap, uint64_t used) {
  return fmt::format(
      R"({{"availableBytes":{},"capacityBytes":{},"usedBytes":{},"inodesFree":{},"inodes":{},"inodesUsed":{}}})", avail,
      cap, used, 90000, 100000, 10000);
}

std::string CPU(const std::string& time, double cores, double seconds) {
  return fmt::format(R"({{"time":"{}","usageNanoCores":{},"usageCoreNanoSeconds":{}}})", time,
                     static_cast<uint64_t>(cores * 1e9), static_cast<uint64_t>(seconds * 1e9));
}

// Working set and RSS are derived from usage, so the three differ and a mix-up shows: 20000000
// gives 10000000 and 5000000.
std::string Memory(const std::string& time, uint64_t usage) {
  return fmt::format(
      R"({{"time":"{}","availableBytes":{},"usageBytes":{},"workingSetBytes":{},"rssBytes":{},"pageFaults":{},"majorPageFaults":{}}})",
      time, 1000000000 - usage, usage, usage / 2, usage / 4, 5000, 12);
}

// eth0 appears twice, at the top level and in the interfaces list, with equal counters, so a
// reader that adds both counts it double. Sent bytes are twice the received ones, which reveals
// swapped directions.
std::string Network(const std::string& time, uint64_t base) {
  return fmt::format(
      R"({{"time":"{}","name":"eth0","rxBytes":{},"rxErrors":1,"txBytes":{},"txErrors":2,"interfaces":[{{"name":"eth0","rxBytes":{},"rxErrors":1,"txBytes":{},"txErrors":2}},{{"name":"eth1","rxBytes":100,"rxErrors":0,"txBytes":200,"txErrors":0}}]}})",
      time, base, base * 2, base, base * 2);
}

}  // namespace

// Repeats every five pods: 2.5, 2.0, 1.5, 1.0, 0.5, then 2.5 again for pod 5. It is never zero, so
// each pod's CPU time grows from tick to tick.
double PodCPURate(int pod) { return 2.5 - (pod % 5) * 0.5; }
// The number is zero-padded to 12 digits, which keeps the UUID length for pod numbers of up to 12
// digits.
std::string PodUID(int pod) { return fmt::format("7f3c1a2e-0000-4000-8000-{:012d}", pod); }
std::string PodName(int pod) { return fmt::format("web-{}", pod); }
std::string ContainerName(int c) { return c == 0 ? "app" : fmt::format("sidecar-{}", c); }
// Two halves of 32 hex digits give the 64 of a containerd ID. Adding 1 keeps either half from
// being all zeros: pod 9, container 0 ends its halves in "a" and "1".
std::string ContainerHexID(int pod, int c) { return fmt::format("{:032x}{:032x}", pod + 1, c + 1); }
std::string ContainerID(int pod, int c) { return "containerd://" + ContainerHexID(pod, c); }

std::string SummaryJSON(const NodeShape& shape, const SampleOptions& s) {
  // Tick 0 lies one hour after the node's start, so tick 3 is 01:00:30 on that day.
  const int64_t now = kEpoch + 3600 + s.tick * kTickSeconds;
  const std::string t = Time(now);
  // Only the CPU counters use this. With cpu_reset they fall back to their base values while the
  // timestamp still moves on, which looks like a counter reset to a reader.
  const double elapsed = s.cpu_reset ? 0 : static_cast<double>(s.tick * kTickSeconds);
  std::string o;
  // A size estimate that saves reallocations; a longer document still fits, as the string grows.
  o.reserve(4096 + static_cast<size_t>(shape.pods) * 3000);
  o += fmt::format(R"({{"node":{{"nodeName":"{}","systemContainers":[)", shape.node_name);
  for (size_t i = 0; i < shape.system_containers.size(); ++i) {
    if (i > 0) o += ',';
    o += fmt::format(R"({{"name":"{}","startTime":"{}","cpu":{},"memory":{}}})", shape.system_containers[i],
                     Time(kEpoch + static_cast<int64_t>(i)), CPU(t, 0.1, 100 + elapsed * 0.1), Memory(t, 50000000 + i));
  }
  o += fmt::format(
      R"(],"startTime":"{}","cpu":{},"memory":{},"network":{},"fs":{},"runtime":{{"imageFs":{}}},"rlimit":{{"time":"{}","maxpid":4194304,"curproc":812}}}},"pods":[)",
      Time(kEpoch), CPU(t, 4, 1000 + elapsed * 4), Memory(t, 4000000000), Network(t, 1000000 + s.tick),
      Fs(50000000000, 100000000000, 50000000000), Fs(1, 2, 1), t);
  // The index can't decide about the comma: with pod 0 skipped, testing p > 0 would put a comma
  // before the first entry.
  bool first = true;
  for (int p = 0; p < shape.pods; ++p) {
    if (p == s.skip_pod) continue;
    if (!first) o += ',';
    first = false;
    const double rate = PodCPURate(p);
    o += fmt::format(R"({{"podRef":{{"name":"{}","namespace":"shop","uid":"{}"}},"startTime":"{}","containers":[)",
                     PodName(p), PodUID(p), Time(kEpoch + 60 + p));
    for (int c = 0; c < shape.containers_per_pod; ++c) {
      if (c > 0) o += ',';
      // The pod's counter stays the sum of its containers' counters. For pod 0 with two containers
      // at tick 3, each has a share of 1.25 and 10 + 30 * 1.25 = 47.5 seconds; the pod has 20 + 30
      // * 2.5 = 95.
      const double share = rate / shape.containers_per_pod;
      o += fmt::format(R"({{"name":"{}","startTime":"{}","cpu":{},"memory":{},"rootfs":{},"logs":{}}})",
                       ContainerName(c), Time(kEpoch + 61 + p), CPU(t, share, 10 + elapsed * share),
                       Memory(t, 20000000 + c), Fs(9000, 10000, 1000 + c), Fs(9000, 10000, 300 + c));
    }
    o += fmt::format(R"(],"cpu":{},"memory":{},"network":{},"volume":[)",
                     CPU(t, rate, 10 * shape.containers_per_pod + elapsed * rate), Memory(t, 40000000),
                     Network(t, 5000 + s.tick));
    // There is nothing to fill in; format is called so that the doubled braces become single ones.
    o += fmt::format(
        R"({{"name":"kube-api-access","availableBytes":100,"capacityBytes":200,"usedBytes":100,"inodesFree":9,"inodes":10,"inodesUsed":1}},)");
    o += fmt::format(
        R"({{"name":"{}","availableBytes":7000,"capacityBytes":10000,"usedBytes":3000,"inodesFree":90,"inodes":100,"inodesUsed":10}})",
        VolumeName(p));
    o += fmt::format(R"(],"ephemeral-storage":{}}})", Fs(9000, 10000, 2000));
  }
  o += "]}";
  return o;
}

std::string PodListJSON(const NodeShape& shape) {
  std::string o = R"({"kind":"PodList","apiVersion":"v1","metadata":{},"items":[)";
  for (int p = 0; p < shape.pods; ++p) {
    if (p > 0) o += ',';
    o += fmt::format(R"({{"metadata":{{"name":"{}","namespace":"shop","uid":"{}"}},"spec":{{"containers":[)",
                     PodName(p), PodUID(p));
    for (int c = 0; c < shape.containers_per_pod; ++c) {
      if (c > 0) o += ',';
      // With two containers per pod this picks container 1 of pods 2, 5, 8 and so on; the pod's
      // other container keeps its limits.
      const bool no_limit = p % 3 == 2 && c == shape.containers_per_pod - 1;
      o += fmt::format(R"({{"name":"{}","image":"shop:1","resources":{{"requests":{{"cpu":"250m","memory":"64Mi"}})",
                       ContainerName(c));
      // Appended without format, so the braces are single here. The requests object is already
      // closed, and the next line closes resources and the container whether or not limits were
      // added.
      if (!no_limit) o += R"(,"limits":{"cpu":"500m","memory":"128Mi"})";
      o += "}}";
    }
    o += R"(],"volumes":[{"name":"kube-api-access","projected":{"sources":[]}},)";
    // Uses the same index as VolumeName, so the volume's name and its source kind agree, and the
    // name matches the one in the summary.
    const std::string kind = kVolumeKinds[p % 6];
    // Kinds without a line below keep an empty object. Pod 4 gets the claim "data-4"; pod 10 has
    // the same volume name but the claim "data-10".
    std::string source = "{}";
    if (kind == "persistentVolumeClaim") source = fmt::format(R"({{"claimName":"data-{}"}})", p);
    if (kind == "hostPath") source = R"({"path":"/var/log"})";
    if (kind == "configMap") source = R"({"name":"settings"})";
    o += fmt::format(R"({{"name":"{}","{}":{}}}]}},"status":{{"phase":"Running","containerStatuses":[)", VolumeName(p),
                     kind, source);
    for (int c = 0; c < shape.containers_per_pod; ++c) {
      if (c > 0) o += ',';
      o += fmt::format(R"({{"name":"{}","containerID":"{}","ready":true}})", ContainerName(c), ContainerID(p, c));
    }
    o += "]}}";
  }
  o += "]}";
  return o;
}

// The mutex covers token, summary, pods, intercept and requests. The server and port are used
// without it, so Start and Stop must not overlap each other or a call of URL or HostPort.
struct FakeKubelet::State {
  Options opts;
  httpserver::testing::TestPKI pki;
  std::shared_ptr<configtls::TLSContext> tls;
  std::unique_ptr<httpserver::Server> server;
  // Zero until the first Start, which asks the system for a free port.
  int port = 0;
  mutable std::mutex mu;
  std::string token;
  std::string summary = "{}";
  std::string pods = R"({"items":[]})";
  Intercept intercept;
  std::vector<std::string> requests;
};

FakeKubelet::FakeKubelet(Options opts) : state_(std::make_shared<State>()) {
  state_->opts = std::move(opts);
  state_->token = state_->opts.token;
  if (state_->opts.mode != Mode::kPlain) {
    configtls::ServerConfig sc;
    sc.config.cert_file = state_->pki.server_cert;
    sc.config.key_file = state_->pki.server_key;
    // Only this mode names a CA for clients, which makes the handshake demand a certificate; kTLS
    // and kBearer accept a connection without one.
    if (state_->opts.mode == Mode::kClientCert) sc.client_ca_file = state_->pki.ca;
    Result<std::shared_ptr<configtls::TLSContext>> tls = sc.LoadTLSConfig();
    if (!tls.ok()) throw std::runtime_error("fake kubelet TLS: " + tls.error().Message());
    state_->tls = *tls;
  }
  // A constructor can't return an Error, so a failed start is thrown and ends the test that
  // declared the fake.
  if (Error err = Start()) throw std::runtime_error("fake kubelet: " + err.Message());
}

FakeKubelet::~FakeKubelet() { Stop(); }

Error FakeKubelet::Start() {
  // Releases the port when the server is already running; otherwise the bind below would collide
  // with it.
  Stop();
  Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:" + std::to_string(state_->port));
  if (!l.ok()) return l.error();
  // Kept across Stop, so a later Start binds the same port and URLs handed out earlier stay valid.
  state_->port = l->Port();
  if (state_->tls != nullptr) {
    httpserver::SetServerALPN(state_->tls->Ctx());
    l->SetTLS(state_->tls->Ctx(), state_->tls);
  }
  // The state owns the server and the server holds the handler; a shared pointer captured here
  // would close that circle and keep the state alive for good.
  std::weak_ptr<State> weak = state_;
  FakeKubelet* self = this;
  auto handler = nethttp::MakeHandler([weak, self](nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
    if (auto s = weak.lock()) self->Serve(w, r);
  });
  state_->server = httpserver::Server::New({.handler = handler, .io_threads = 1, .workers = 8});
  return state_->server->Serve(std::move(*l));
}

void FakeKubelet::Stop() {
  // Makes a second Stop, and the one at the head of the first Start, do nothing.
  if (state_->server == nullptr) return;
  state_->server->Shutdown();
  state_->server.reset();
}

// Picks the answer under the lock and writes it after releasing it. Tests may also call this
// directly from another server's handler; the request is then recorded in the same log.
void FakeKubelet::Serve(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) {
  Intercept hook;
  std::string body;
  {
    std::lock_guard lock(state_->mu);
    // Recorded before the token check and the hook, so Requests also lists refused and intercepted
    // paths.
    state_->requests.push_back(r.path);
    hook = state_->intercept;
    // The token is compared on each request, so SetToken takes effect from the next one, even on
    // an open connection.
    if (state_->opts.mode == Mode::kBearer && r.header.Get("Authorization") != "Bearer " + state_->token) {
      body = "Unauthorized";
    } else if (r.path.ends_with("/stats/summary")) {
      body = state_->summary;
    } else if (r.path.ends_with("/pods")) {
      body = state_->pods;
    }
  }
  // Called without the lock, so a hook may sleep or call the setters without a deadlock. It also
  // runs for requests whose token was wrong, and can answer those itself.
  if (hook && hook(w, r)) return;
  // The text doubles as the marker for a refused token, so a summary or pod list with exactly this
  // content is answered with 401 too.
  if (body == "Unauthorized") {
    w.WriteHeader(401);
    (void)w.Write(body);
    return;
  }
  // Reached for an unknown path and also for a known one whose body was set to an empty string.
  if (body.empty()) {
    w.WriteHeader(404);
    (void)w.Write("404 page not found\n");
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

std::string FakeKubelet::URL() const {
  return std::string(state_->opts.mode == Mode::kPlain ? "http" : "https") + "://" + HostPort();
}
std::string FakeKubelet::HostPort() const { return "127.0.0.1:" + std::to_string(state_->port); }
std::string FakeKubelet::CAFile() const { return state_->pki.ca; }
std::string FakeKubelet::ClientCertFile() const { return state_->pki.client_cert; }
std::string FakeKubelet::ClientKeyFile() const { return state_->pki.client_key; }
std::string FakeKubelet::Dir() const { return state_->pki.dir.string(); }

void FakeKubelet::SetToken(std::string token) {
  std::lock_guard lock(state_->mu);
  state_->token = std::move(token);
}
void FakeKubelet::SetSummary(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->summary = std::move(body);
}
void FakeKubelet::SetPods(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->pods = std::move(body);
}
void FakeKubelet::SetIntercept(Intercept fn) {
  std::lock_guard lock(state_->mu);
  state_->intercept = std::move(fn);
}
std::vector<std::string> FakeKubelet::Requests() const {
  // Returns a copy made under the lock, so the caller can read it while further requests arrive.
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace quarnel::kubelet::kubelettest
