// A prometheus-node-exporter page (fetched once from an exporter started on
// loopback) scraped by the engine's loop into the receiver's transaction,
// each scrape committed as one batch, beside the engine's text parser alone
// on the same page: samples per second of the measuring thread's CPU time,
// and their ratio. The loop's client answers from memory, so both sides
// run on the measuring thread.
#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <string>
#include <thread>

#include "bench/common/cpu_clock.h"
#include "config/confighttp/client_transport.h"
#include "internal/promengine/scrape/loop.h"
#include "internal/promengine/textparse/testing/oracle.h"
#include "receiver/prometheusreceiver/transaction.h"

namespace quarnel::prometheusreceiver {
namespace {

using namespace std::chrono_literals;
namespace pe = promengine;

const std::string& Page() {
  static const std::string* page = [] {
    auto* out = new std::string;
    pe::textparse::testing::NodeExporter exporter;
    if (!exporter.Started()) return out;
    auto transport = std::make_shared<confighttp::Transport>(confighttp::TransportOptions{});
    for (int i = 0; i < 50 && out->empty(); ++i) {
      nethttp::Request req{.url = exporter.Url()};
      req.header.Set("Accept", "text/plain;version=0.0.4");
      auto resp = transport->RoundTrip(req);
      if (resp.ok() && (*resp)->status_code == 200) {
        std::vector<uint8_t> body;
        if (!ReadAll(*(*resp)->body, body)) out->assign(body.begin(), body.end());
      } else {
        std::this_thread::sleep_for(100ms);
      }
    }
    return out;
  }();
  return *page;
}

std::map<std::string, double>& Rates() {
  static std::map<std::string, double> r;
  return r;
}

// The page's samples, parsed once by the engine's text parser.
size_t ParseOnce(const std::string& page) {
  size_t samples = 0;
  auto p = pe::textparse::NewParser(pe::textparse::Format::PrometheusText, page);
  pe::textparse::Entry e;
  while ((e = p->Next()) != pe::textparse::Entry::Eof && e != pe::textparse::Entry::Invalid) {
    samples += e == pe::textparse::Entry::Series ? 1 : 0;
    benchmark::DoNotOptimize(p->Value());
  }
  return samples;
}

void BM_ParseAlone(benchmark::State& state) {
  const std::string& page = Page();
  if (page.empty()) return state.SkipWithError("prometheus-node-exporter is not installed");
  size_t samples = 0;
  const double t0 = benchutil::ThreadCpuSeconds();
  for (auto _ : state) samples += ParseOnce(page);
  const double rate = static_cast<double>(samples) / (benchutil::ThreadCpuSeconds() - t0);
  Rates()["parse"] = rate;
  state.counters["samples/s"] = rate;
}
BENCHMARK(BM_ParseAlone);

// An appendable that only counts, for what the loop costs by itself.
class CountingAppendable final : public pe::scrape::Appendable {
 public:
  std::unique_ptr<pe::scrape::Appender> NewAppender(const Context&) override { return std::make_unique<App>(); }

 private:
  class App final : public pe::scrape::Appender {
   public:
    Result<uint64_t> Append(uint64_t, const labels::Labels&, int64_t, int64_t, double, const scrape::NativeHistogram*,
                            const scrape::AppendOptions&) override {
      return uint64_t{1};
    }
    Error Commit() override { return {}; }
    Error Rollback() override { return {}; }
  };
};

// One target's loop over the page, its client answering from memory, into
// the receiver's transaction (each scrape committed as one batch to a
// consumer that counts points) or into an appender that only counts.
class Scraper {
 public:
  Scraper(const std::string& page, bool into_transaction) : body_(page.begin(), page.end()) {
    auto client = std::make_shared<nethttp::RoundTripperFunc>([this](nethttp::Request&) {
      auto r = std::make_unique<nethttp::Response>();
      r->status_code = 200;
      r->header.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      r->body = std::make_unique<BytesReader>(body_);
      return Result<std::unique_ptr<nethttp::Response>>(std::move(r));
    });
    std::shared_ptr<pe::scrape::Appendable> appendable;
    if (into_transaction) {
      AppendableSettings settings;
      settings.sink = *consumer::NewMetrics([this](const Context&, tmetric::Metrics md) {
        points_ += md.DataPointCount();
        ++batches_;
        return Error();
      });
      appendable = std::make_shared<Appendable>(std::move(settings));
    } else {
      appendable = std::make_shared<CountingAppendable>();
    }
    auto job = std::make_shared<pe::config::ScrapeConfig>();
    job->job_name = "node";
    job->scrape_interval = 15s;
    job->scrape_timeout = 10s;
    job->scrape_protocols = {std::string(pe::config::kPrometheusText004)};
    auto target = std::make_shared<pe::scrape::Target>(labels::Labels{{"job", "node"}, {"instance", "node1:9100"}},
                                                       labels::Labels{{"__scheme__", "http"}},
                                                       "http://node1:9100/metrics", 15s, 10s);
    loop_ = std::make_unique<pe::scrape::Loop>(
        target, pe::scrape::LoopOptions{.client = client, .appendable = appendable, .job = job});
  }
  // One scrape 15 s after the last: the page's samples (the five report
  // series of each scrape are left out).
  Result<size_t> Once() {
    now_ += 15s;
    pe::scrape::ScrapeResult r = loop_->ScrapeOnce(now_);
    if (r.error) return r.error;
    return r.samples;
  }
  double PointsPerBatch() const {
    return batches_ > 0 ? static_cast<double>(points_) / static_cast<double>(batches_) : 0;
  }

 private:
  std::vector<uint8_t> body_;
  int64_t points_ = 0, batches_ = 0;
  std::unique_ptr<pe::scrape::Loop> loop_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
};

// Arg 0: into the receiver's transaction; arg 1: into a counting appender.
void BM_ScrapeToBatch(benchmark::State& state) {
  const std::string& page = Page();
  if (page.empty()) return state.SkipWithError("prometheus-node-exporter is not installed");
  Scraper scraper(page, state.range(0) == 0);
  size_t samples = 0;
  const double t0 = benchutil::ThreadCpuSeconds();
  for (auto _ : state) {
    Result<size_t> n = scraper.Once();
    if (!n.ok()) return state.SkipWithError(n.error().Message().c_str());
    samples += *n;
  }
  const double rate = static_cast<double>(samples) / (benchutil::ThreadCpuSeconds() - t0);
  Rates()[state.range(0) == 0 ? "batch" : "loop"] = rate;
  state.counters["samples/s"] = rate;
  state.counters["points/batch"] = scraper.PointsPerBatch();
}
BENCHMARK(BM_ScrapeToBatch)->Arg(0)->Arg(1);

void BM_ScrapeTurnAboutWithParse(benchmark::State& state) {
  const std::string& page = Page();
  if (page.empty()) return state.SkipWithError("prometheus-node-exporter is not installed");
  Scraper scraper(page, /*into_transaction=*/true);
  size_t parsed = 0, scraped = 0;
  double parse_s = 0, scrape_s = 0;
  for (auto _ : state) {
    double t = benchutil::ThreadCpuSeconds();
    parsed += ParseOnce(page);
    const double mid = benchutil::ThreadCpuSeconds();
    parse_s += mid - t;
    Result<size_t> n = scraper.Once();
    if (!n.ok()) return state.SkipWithError(n.error().Message().c_str());
    scraped += *n;
    scrape_s += benchutil::ThreadCpuSeconds() - mid;
  }
  const double parse_rate = static_cast<double>(parsed) / parse_s;
  const double batch_rate = static_cast<double>(scraped) / scrape_s;
  state.counters["parse samples/s"] = parse_rate;
  state.counters["batch samples/s"] = batch_rate;
  state.counters["batch/parse"] = batch_rate / parse_rate;
}
BENCHMARK(BM_ScrapeTurnAboutWithParse);

void BM_Ratio(benchmark::State& state) {
  for (auto _ : state) {
  }
  if (Rates().count("parse") && Rates().count("batch")) {
    state.counters["batch/parse"] = Rates()["batch"] / Rates()["parse"];
  }
  if (Rates().count("loop") && Rates().count("batch")) {
    state.counters["batch/loop"] = Rates()["batch"] / Rates()["loop"];
  }
}
BENCHMARK(BM_Ratio)->Iterations(1);

}  // namespace
}  // namespace quarnel::prometheusreceiver
