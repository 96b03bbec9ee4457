// A prometheus-node-exporter page (fetched once from an exporter started on
// loopback, then served by our HTTP server on loopback) scraped by a scrape
// loop into a counting appendable, beside the text parser alone on the same
// page, in samples per second; and 1,000 targets at 15 s on that server:
// CPU and resident memory of the whole process over one interval.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench/common/cpu_clock.h"
#include "config/confighttp/client_transport.h"
#include "internal/httpserver/handler.h"
#include "internal/httpserver/server.h"
#include "internal/promengine/scrape/manager.h"
#include "internal/promengine/textparse/testing/oracle.h"

namespace quarnel::promengine::scrape {
namespace {

using namespace std::chrono_literals;

// Compares the cost of a sample that is scraped over HTTP with one that is only parsed, then
// measures a manager running a thousand targets. All of it rests on one lazily built setup holding
// the exporter's page and the server that replays it. Scraped samples end in an appendable that
// stores nothing and only counts what is committed. The parse and scrape benchmarks leave their
// rates in a shared map for BM_Ratio, which therefore has to run after them.
double RssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  // The second field of statm is the resident size in pages, so it is scaled by the page size:
  // 25,600 pages of 4,096 bytes are 100 MiB.
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

class Counting final : public Appendable {
 public:
  std::unique_ptr<Appender> NewAppender(const Context&) override { return std::make_unique<App>(this); }
  std::atomic<uint64_t> samples{0}, commits{0};

 private:
  class App final : public Appender {
   public:
    explicit App(Counting* c) : c_(c) {}
    Result<uint64_t> Append(uint64_t, const labels::Labels&, int64_t, int64_t, double, const NativeHistogram*,
                            const AppendOptions&) override {
      ++n_;
      return uint64_t{0};
    }
    // Samples reach the shared total only here, so an appender that is rolled back adds nothing.
    // n_ is not reset, which makes an App good for one Commit. The totals are atomic because
    // BM_Targets1000 reads them while the manager runs on another thread.
    Error Commit() override {
      c_->samples += n_;
      ++c_->commits;
      return {};
    }
    Error Rollback() override { return {}; }

   private:
    // Not owned: the Counting must outlive the appenders it hands out.
    Counting* c_;
    uint64_t n_ = 0;
  };
};

// Gives the same page and content type to every request, whatever its path or Accept header. page_
// does not change after construction, so the server's workers can read it at once without a lock.
class PageHandler final : public nethttp::Handler {
 public:
  explicit PageHandler(std::string page) : page_(std::move(page)) {}
  void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest&) override {
    w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(std::span(reinterpret_cast<const uint8_t*>(page_.data()), page_.size()));  // a gone peer is fine
  }

 private:
  std::string page_;
};

struct Setup {
  std::string page;
  std::shared_ptr<httpserver::Server> server;
  // Stays 0 unless the server is serving; the benchmarks that scrape test this before they start.
  int port = 0;
};

Setup& TheSetup() {
  // Built once, by the first benchmark to ask, and never deleted, so the server keeps answering
  // until the process ends. The exporter is local to this lambda: it is needed only while the page
  // is fetched, and the scrapes measured later go to our own server.
  static Setup* s = [] {
    auto* out = new Setup;
    textparse::testing::NodeExporter exporter;
    if (!exporter.Started()) return out;
    auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
    // The exporter may not be listening yet, so a failed request or a status other than 200 is
    // followed by a 100 ms pause, about 5 s of waiting at most over 50 tries. The first page that
    // is not empty ends the loop.
    for (int i = 0; i < 50 && out->page.empty(); ++i) {
      nethttp::Request req{.url = exporter.Url()};
      req.header.Set("Accept", "text/plain;version=0.0.4");
      auto resp = transport->RoundTrip(req);
      if (resp.ok() && (*resp)->status_code == 200) {
        std::vector<uint8_t> body;
        if (!ReadAll(*(*resp)->body, body)) out->page.assign(body.begin(), body.end());
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    auto handler = std::make_shared<PageHandler>(out->page);
    out->server = httpserver::Server::New({.handler = handler, .io_threads = 1, .workers = 4});
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    if (!l.ok()) return out;
    out->port = l->Port();
    // Serve returns a set error on failure; putting the port back to 0 lets one check cover both
    // listening and serving.
    if (out->server->Serve(std::move(*l))) out->port = 0;
    return out;
  }();
  return *s;
}

// Carries results from one benchmark function to another. The library may call a function several
// times while it settles on an iteration count; each call overwrites its entry, so the last one
// stands.
std::map<std::string, double>& Rates() {
  static std::map<std::string, double> r;
  return r;
}

std::shared_ptr<config::ScrapeConfig> Job() {
  auto job = std::make_shared<config::ScrapeConfig>();
  job->job_name = "node";
  job->scrape_interval = 15s;
  job->scrape_timeout = 10s;
  // The one protocol accepted is the format PageHandler declares, so the loop parses the same text
  // format as BM_ParseAlone.
  job->scrape_protocols = {std::string(config::kPrometheusText004)};
  return job;
}

void BM_ParseAlone(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.page.empty()) return state.SkipWithError("prometheus-node-exporter is not installed");
  size_t samples = 0;
  const double t0 = benchutil::ThreadCpuSeconds();
  for (auto _ : state) {
    auto p = textparse::NewParser(textparse::Format::PrometheusText, s.page);
    textparse::Entry e;
    while ((e = p->Next()) != textparse::Entry::Eof && e != textparse::Entry::Invalid) {
      // Only Series entries count as samples; the other entries of the page cost parsing time but
      // do not raise the count.
      samples += e == textparse::Entry::Series ? 1 : 0;
      benchmark::DoNotOptimize(p->Value());
    }
  }
  const double rate = static_cast<double>(samples) / (benchutil::ThreadCpuSeconds() - t0);
  Rates()["parse"] = rate;
  state.counters["samples/s"] = rate;
}
BENCHMARK(BM_ParseAlone);

// CPU of the whole process: the loop, the client's event loop and the
// server that answers it.
void BM_ScrapeLoop(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.port == 0) return state.SkipWithError("prometheus-node-exporter is not installed");
  auto counting = std::make_shared<Counting>();
  auto target = std::make_shared<Target>(labels::Labels{{"job", "node"}, {"instance", "local"}}, labels::Labels{},
                                         "http://127.0.0.1:" + std::to_string(s.port) + "/metrics", 15s, 10s);
  Loop loop(target, {.client = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{}),
                     .appendable = counting,
                     .job = Job()});
  // Taken after the loop and its client are built, so their construction is not charged to the
  // samples.
  const double t0 = benchutil::ProcessCpuSeconds();
  for (auto _ : state) {
    ScrapeResult r = loop.ScrapeOnce(std::chrono::system_clock::now());
    if (r.error) return state.SkipWithError(r.error.Message().c_str());
  }
  const double rate = static_cast<double>(counting->samples.load()) / (benchutil::ProcessCpuSeconds() - t0);
  Rates()["scrape"] = rate;
  state.counters["samples/s"] = rate;
}
BENCHMARK(BM_ScrapeLoop);

void BM_Ratio(benchmark::State& state) {
  // The library expects the state loop to be run to its end, even when there is nothing to time.
  for (auto _ : state) {
  }
  // Either rate is missing if its benchmark was filtered out or skipped. Testing with count avoids
  // operator[] creating a zero entry and dividing by it.
  if (Rates().count("parse") && Rates().count("scrape")) {
    state.counters["scrape/parse"] = Rates()["scrape"] / Rates()["parse"];
  }
}
BENCHMARK(BM_Ratio)->Iterations(1);

// 1,000 targets at 15 s: the first interval (every target's first scrape)
// is let pass, the second is measured: the share of one core the process
// used, the resident memory it grew by since before the start, the scrapes
// done. Arg 1 keeps no series between scrapes (no stale markers), to tell
// the memory of the series kept from the rest.
void BM_Targets1000(benchmark::State& state) {
  Setup& s = TheSetup();
  if (s.port == 0) return state.SkipWithError("prometheus-node-exporter is not installed");
  for (auto _ : state) {
    auto counting = std::make_shared<Counting>();
    // Read before the manager exists, so the growth includes the manager, its config and its
    // targets as well as the series.
    const double rss0 = RssMiB();
    Manager m({.discovery_reload_on_startup = true, .max_tracked_series = state.range(0) == 1 ? 0 : kMaxTrackedSeries},
              counting);
    Result<config::Config> cfg = config::Load(
        "scrape_configs:\n  - job_name: node\n    scrape_interval: 15s\n    scrape_protocols: [PrometheusText0.0.4]\n");
    if (!cfg.ok() || m.ApplyConfig(*cfg)) return state.SkipWithError("config");
    config::TargetGroup g{.source = "0"};
    for (int i = 0; i < 1000; ++i) {
      // Every target has the same address; the shard label is what keeps the 1,000 label sets
      // distinct.
      g.targets.push_back(
          labels::Labels{{"__address__", "127.0.0.1:" + std::to_string(s.port)}, {"shard", std::to_string(i)}});
    }
    // Room for one item is enough for the single push made before the consuming thread starts. The
    // key "node" matches the job_name in the config above.
    BoundedQueue<JobGroups> ch(1);
    (void)ch.Push({{"node", {g}}});
    std::thread run([&] { (void)m.Run(ch); });
    std::this_thread::sleep_for(15s);
    const uint64_t scrapes0 = counting->commits.load();
    const double cpu0 = benchutil::ProcessCpuSeconds();
    // The elapsed time is measured because sleep_for may overrun. Using 3 s of CPU over 15 s of
    // wall time gives a core_share of 0.2.
    const auto w0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(15s);
    const double cpu = benchutil::ProcessCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    state.counters["core_share"] = cpu / wall;
    state.counters["rss_growth_MiB"] = RssMiB() - rss0;
    state.counters["scrapes"] = static_cast<double>(counting->commits.load() - scrapes0);
    // The counters are read before this, so shutdown is not measured. Run has to be told to stop
    // before the join, and the join must come before ch, which the thread uses by reference, goes
    // out of scope.
    m.Stop();
    run.join();
  }
}
BENCHMARK(BM_Targets1000)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quarnel::promengine::scrape
