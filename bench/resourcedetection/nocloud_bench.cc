// Every registered detector at once with no cloud answering: every
// endpoint points at a loopback listener that accepts and never answers
// (blackhole) or at a closed loopback port (refused). Endpoints come from the
// detectors' settings or the environment variables they read, never the
// defaults; run it without a network beyond loopback:
//
//   unshare -rn sh -c 'ip link set lo up;
//     build-bench/bench/resourcedetection/resourcedetection_bench --benchmark_filter=nocloud'
//
// Counters: wall time of the processor's Start over its timeout, the
// thread count at its peak during the detection, the peak resident set
// (the process's high-water mark so far, MiB), the detectors that reported
// an error; the label names the detector that ended last and when.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "component/settings.h"
#include "consumer/consumer.h"
#include "processor/resourcedetectionprocessor/factory.h"
#include "service/internal/testutil/configure.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::resourcedetectionbench {
namespace {

using Clock = std::chrono::steady_clock;
// Used for the processor's timeout setting, for the threshold of late detectors and as the divisor
// of wall_over_timeout. Section prints count() followed by "s", so the type has to stay whole
// seconds: the same span in milliseconds would be written as 2000s.
constexpr std::chrono::seconds kTimeout{2};

// Accepts every connection and holds it open without reading or answering.
class BlackHole {
 public:
  // The port in addr is left at 0, so the kernel picks a free one at bind, and getsockname reads
  // it back. The thread starts last, once fd_ is a listening socket and all members exist.
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 256);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor ends the thread this way: shutting the listener down makes the blocked
        // accept return an error.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        // Keeps the descriptor so the destructor can close it. Until then the client sees an open
        // connection with no data, and has to run into its own timeout.
        held_.push_back(c);
      }
    });
  }
  ~BlackHole() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The shutdown above is what wakes the accept; on Linux, close alone would leave the thread
    // blocked and this join waiting. After the join nothing else touches held_, so the loop below
    // needs no lock.
    accepter_.join();
    for (int c : held_) ::close(c);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
};

// A loopback port nothing listens on.
int ClosedPort() {
  // Binds to port 0 to be given a free port, notes its number and closes the socket without ever
  // listening, so a connection attempt to it is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The 8 is the length of "Threads:"; atoi skips the blank space that follows, so "Threads:"
    // with a tab and 12 gives 12. If the file cannot be read the result is 0, which leaves the
    // sampled maximum as it was.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double PeakRssMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The processor's section with every endpoint at host:port (hp). Sections
// not listed have no endpoint setting: they read the environment (set in
// PointEnvironment) or fixed files.
std::string Section(const std::string& hp, const std::string& missing) {
  // Settings that take a URL get u, while those that take a host or an address without a scheme
  // (ibmcloud_vpc, consul) get hp. The three kubeConfig entries name no address: theirs is in the
  // kubeconfig file written by PointEnvironment.
  const std::string u = "http://" + hp;
  return "timeout: " + std::to_string(kTimeout.count()) + "s\n" + "akamai: {endpoint: '" + u +
         "'}\n"
         "alibaba_ecs: {endpoint: '" +
         u +
         "'}\n"
         "azure: {endpoint: '" +
         u +
         "/metadata/instance/compute'}\n"
         "aks: {endpoint: '" +
         u +
         "/metadata/instance/compute'}\n"
         "digitalocean: {endpoint: '" +
         u +
         "'}\n"
         "gcp: {metadata_endpoint: '" +
         u + "', compute_endpoint: '" + u +
         "/compute/v1'}\n"
         "hetzner: {endpoint: '" +
         u +
         "'}\n"
         "ibmcloud_classic: {endpoint: '" +
         u +
         "/rest/v3.1/SoftLayer_Resource_Metadata'}\n"
         "ibmcloud_vpc: {protocol: http, host: '" +
         hp +
         "'}\n"
         "scaleway: {endpoints: ['" +
         u +
         "']}\n"
         "k8s_api: {auth_type: kubeConfig}\n"
         "k8snode: {auth_type: kubeConfig}\n"
         "kubeadm: {auth_type: kubeConfig}\n"
         "openshift: {address: '" +
         u +
         "', token: bench, tls: {insecure: true}}\n"
         "consul: {address: '" +
         hp +
         "'}\n"
         "ec2: {imds_endpoint: '" +
         u + "', ec2_endpoint: '" + u +
         "'}\n"
         "eks: {imds_endpoint: '" +
         u + "', ec2_endpoint: '" + u +
         "'}\n"
         "elasticbeanstalk: {environment_file: '" +
         missing +
         "'}\n"
         "nova: {endpoint: '" +
         u +
         "'}\n"
         "oraclecloud: {endpoint: '" +
         u +
         "/opc/v2/instance/'}\n"
         "tencent_cvm: {endpoint: '" +
         u +
         "'}\n"
         "upcloud: {endpoint: '" +
         u +
         "/metadata/v1.json'}\n"
         "vultr: {endpoint: '" +
         u + "'}\n";
}

// Must run before the detectors are created, since setenv is not safe beside threads that read the
// environment. The final 1 replaces existing values, so settings of the machine, or the port of
// the benchmark run before, do not remain. The directory of kubeconfig has to exist already.
void PointEnvironment(const std::string& hp, int port, const std::string& kubeconfig) {
  const std::string u = "http://" + hp;
  ::setenv("ECS_CONTAINER_METADATA_URI_V4", (u + "/v4/task").c_str(), 1);
  ::setenv("DOCKER_HOST", ("tcp://" + hp).c_str(), 1);
  ::setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
  ::setenv("KUBERNETES_SERVICE_PORT", std::to_string(port).c_str(), 1);
  ::setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  ::setenv("GCE_METADATA_HOST", hp.c_str(), 1);
  ::setenv("CONSUL_HTTP_ADDR", hp.c_str(), 1);
  ::setenv("K8S_NODE_NAME", "bench-node", 1);
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(kubeconfig) << "apiVersion: v1\nkind: Config\ncurrent-context: bench\n"
                               "clusters: [{name: bench, cluster: {server: '"
                            << u
                            << "'}}]\nusers: [{name: bench, user: {token: bench}}]\n"
                               "contexts: [{name: bench, context: {cluster: bench, user: bench}}]\n";
}

// One record shared by all Timed wrappers of a NoCloud call, which update it under mu. errors and
// late only grow and are not reset between iterations.
struct Ends {
  std::mutex mu;
  Clock::time_point start;
  std::string last;
  Clock::duration last_at{};
  int errors = 0;
  std::vector<std::pair<std::string, Clock::duration>> late;  // ended after half the timeout
};

class Timed final : public resourcedetectionprocessor::internal::Detector {
 public:
  Timed(std::string name, std::shared_ptr<Detector> inner, std::shared_ptr<Ends> ends)
      : name_(std::move(name)), inner_(std::move(inner)), ends_(std::move(ends)) {}
  Result<resourcedetectionprocessor::internal::Detected> Detect(const Context& ctx) override {
    // Runs without the lock. Holding it here would make the detectors wait for one another, and
    // the measured wall time would become the sum of their times.
    Result<resourcedetectionprocessor::internal::Detected> r = inner_->Detect(ctx);
    std::lock_guard lock(ends_->mu);
    const Clock::duration at = Clock::now() - ends_->start;
    // With >= the first detector to finish is recorded even at a duration of 0, and on a tie the
    // one recorded later wins.
    if (at >= ends_->last_at) {
      ends_->last_at = at;
      ends_->last = name_;
    }
    if (!r.ok()) ++ends_->errors;
    // This is division of whole seconds: 2 s gives 1 s, but 3 s would also give 1 s.
    if (at > kTimeout / 2) ends_->late.emplace_back(name_, at);
    return r;
  }

 private:
  std::string name_;
  std::shared_ptr<Detector> inner_;
  std::shared_ptr<Ends> ends_;
};

void NoCloud(benchmark::State& state, bool blackhole) {
  namespace rdp = resourcedetectionprocessor;
  // Declared first and so destroyed last: the listener outlives the processor, the configuration
  // and the temporary directory.
  std::optional<BlackHole> hole;
  if (blackhole) hole.emplace();
  const int port = blackhole ? hole->Port() : ClosedPort();
  const std::string hp = "127.0.0.1:" + std::to_string(port);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("nocloud-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Deletes the directory on each way out of the function, including the early returns after
  // SkipWithError.
  struct Removed {
    std::filesystem::path p;
    ~Removed() { std::filesystem::remove_all(p); }
  } removed{dir};
  PointEnvironment(hp, port, (dir / "kubeconfig").string());

  auto ends = std::make_shared<Ends>();
  std::map<rdp::internal::DetectorType, rdp::internal::DetectorFactory> wrapped;
  std::string list;
  for (const auto& entry : rdp::BuiltInDetectors()) {
    const rdp::internal::DetectorType& name = entry.first;
    const rdp::internal::DetectorFactory& factory = entry.second;
    list += (list.empty() ? "" : ", ") + name;
    // Captures by value, because the lambda is kept in the map after this pass of the loop is
    // over. An error of the real factory is handed on as it is; otherwise the detector is wrapped
    // in Timed under its registered name.
    wrapped[name] = [name, factory, ends](const component::CreateSettings& set,
                                          const rdp::internal::DetectorConfig& cfg,
                                          bool fail) -> Result<std::shared_ptr<rdp::internal::Detector>> {
      Result<std::shared_ptr<rdp::internal::Detector>> d = factory(set, cfg, fail);
      if (!d.ok()) return d.error();
      return std::shared_ptr<rdp::internal::Detector>(std::make_shared<Timed>(name, *d, ends));
    };
  }
  auto f = rdp::NewFactoryWithDetectors(std::move(wrapped));
  // The list built above enables each built-in detector. missing-environment.conf is never
  // created, so elasticbeanstalk is pointed at a file that does not exist.
  Result<component::ConfigPtr> cfg = service::testutil::Configure(
      f, "detectors: [" + list + "]\n" + Section(hp, (dir / "missing-environment.conf").string()));
  if (!cfg.ok()) {
    state.SkipWithError(cfg.error().Message().c_str());
    return;
  }
  component::CreateSettings set;
  set.id = component::MustNewID("resource_detection");
  auto sink = consumer::NewConsumer<ttrace::Traces>([](const Context&, ttrace::Traces) { return Error(); });
  for (auto _ : state) {
    auto p = f->CreateTraces(Context::Background(), set, *cfg, *sink);
    if (!p.ok()) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    std::atomic<bool> done{false};
    std::atomic<int> peak_threads{0};
    std::thread sampler([&] {
      while (!done) {
        // Only this thread writes peak_threads, so the separate load and store lose nothing. The
        // count includes the main thread and this sampler, plus the accepting thread in the
        // blackhole case. A peak shorter than the 2 ms pause can be missed.
        peak_threads = std::max(peak_threads.load(), ThreadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    // Set before Start, because the Timed wrappers measure their end times from it.
    ends->start = Clock::now();
    Error err = (*p)->Start(Context::Background(), nullptr);
    // Taken before the sampler is stopped, so its last pause is not counted. done must be set
    // before join, or the sampler would loop forever.
    const Clock::duration wall = Clock::now() - ends->start;
    done = true;
    sampler.join();
    (void)(*p)->Shutdown(Context::Background());
    state.SetIterationTime(std::chrono::duration<double>(wall).count());
    state.counters["wall_over_timeout"] = std::chrono::duration<double>(wall) / kTimeout;
    state.counters["peak_threads"] = peak_threads.load();
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    state.counters["detectors"] = static_cast<double>(rdp::BuiltInDetectors().size());
    state.counters["detector_errors"] = ends->errors;
    auto ms = [](Clock::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    std::string late;
    for (const auto& [name, at] : ends->late) late += " " + name + "=" + ms(at);
    // A failing Start does not skip the benchmark; the first 160 characters of its message are
    // added to the label instead.
    state.SetLabel("last=" + ends->last + " at " + ms(ends->last_at) + "; after half the timeout:" + late +
                   (err ? "; start: " + err.Message().substr(0, 160) : ""));
  }
}

// UseManualTime makes the library report the time given to SetIterationTime, which is Start alone
// without creation and Shutdown. The single iteration also keeps the error count and the list of
// late detectors to one detection.
BENCHMARK_CAPTURE(NoCloud, blackhole, true)
    ->Name("resourcedetection/nocloud/blackhole")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(NoCloud, refused, false)
    ->Name("resourcedetection/nocloud/refused")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarnel::resourcedetectionbench
