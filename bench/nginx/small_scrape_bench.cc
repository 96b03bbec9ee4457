// A whole small scrape, from the status reply's bytes to the encoded OTLP
// export request: the nginx basic status page (7 points) and the apache
// "?auto" page (30 points under the default naming), each served by a
// loopback server in the same process. The scrape runs on the benchmark's
// thread, so the CPU column is the receiver's side alone (the server answers
// on its own thread).
//
// Beside each whole scrape, its steps on their own: the GET through the
// same client (reply read whole), the page's parse, and the encode of a
// batch made once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "config/confighttp/client_test_server.h"
#include "internal/base/io.h"
#include "receiver/apachereceiver/scraper.h"
#include "receiver/nginxreceiver/scraper.h"
#include "tdata/tmetric/metrics.h"
#include "tdata/tmetric/tmetricotlp/export.h"

namespace {

using namespace quarnel;
using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;
using namespace std::chrono_literals;

constexpr std::string_view kNginxPage =
    "Active connections: 291 \nserver accepts handled requests\n 16630948 16630946 31070465 \n"
    "Reading: 6 Writing: 179 Waiting: 106 \n";

// An event MPM server's page, 16 workers.
constexpr std::string_view kApachePage =
    "localhost\n"
    "ServerVersion: Apache/2.4.57 (Debian)\n"
    "ServerMPM: event\n"
    "Server Built: 2023-04-13T15:04:17\n"
    "CurrentTime: Thursday, 31-Dec-2026 18:00:00 UTC\n"
    "RestartTime: Thursday, 31-Dec-2026 17:53:10 UTC\n"
    "ParentServerConfigGeneration: 1\n"
    "ParentServerMPMGeneration: 0\n"
    "ServerUptimeSeconds: 410\n"
    "ServerUptime: 6 minutes 50 seconds\n"
    "Load1: 0.25\nLoad5: 0.50\nLoad15: 0.75\n"
    "Total Accesses: 120\nTotal kBytes: 3\nTotal Duration: 77\n"
    "CPUUser: 1.5\nCPUSystem: .5\nCPUChildrenUser: 0\nCPUChildrenSystem: 2\nCPULoad: .0625\n"
    "Uptime: 410\nReqPerSec: 2.5\nBytesPerSec: 100.5\nBytesPerReq: 40.2\nDurationPerReq: .641667\n"
    "BusyWorkers: 2\nGracefulWorkers: 0\nIdleWorkers: 14\n"
    "Processes: 2\nStopping: 0\n"
    "ConnsTotal: 3\nConnsAsyncWriting: 1\nConnsAsyncKeepAlive: 2\nConnsAsyncClosing: 0\n"
    "Scoreboard: __W_K__________.................................................\n";

TestServer& Server() {
  static TestServer server({.handler = [](const Recorded& r) {
    // Under /close/ the server ends the connection after the reply, as one
    // whose keep-alive time-out is shorter than the scrape interval does.
    std::string_view target = r.target;
    std::vector<std::pair<std::string, std::string>> headers;
    if (target.starts_with("/close/")) {
      target.remove_prefix(6);
      headers.emplace_back("Connection", "close");
    }
    if (target == "/status") return Reply{.headers = headers, .body = std::string(kNginxPage)};
    if (target == "/server-status?auto") return Reply{.headers = headers, .body = std::string(kApachePage)};
    return Reply{.status = 404};
  }});
  return server;
}

std::string Url(std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(Server().Port()) + std::string(path);
}

std::unique_ptr<nginxreceiver::Scraper> NginxScraper(std::string_view prefix = "") {
  nginxreceiver::Config cfg;
  cfg.client.endpoint = Url(std::string(prefix) + "/status");
  cfg.client.timeout = 5s;
  auto s = std::make_unique<nginxreceiver::Scraper>(cfg, component::CreateSettings{});
  if (s->Start(Context::Background(), nullptr)) std::abort();
  return s;
}

std::unique_ptr<apachereceiver::Scraper> ApacheScraper(std::string_view prefix = "") {
  apachereceiver::Config cfg;
  cfg.client.endpoint = Url(std::string(prefix) + "/server-status?auto");
  cfg.client.timeout = 5s;
  Result<apachereceiver::ServerAddress> a = apachereceiver::ParseResourceAttributes(cfg.client.endpoint);
  if (!a.ok()) std::abort();
  auto s = std::make_unique<apachereceiver::Scraper>(cfg, *a, component::CreateSettings{});
  if (s->Start(Context::Background(), nullptr)) std::abort();
  return s;
}

// The scrape and the encode, as the pipeline runs them one after the other.
// A first scrape outside the timing: the client's start (its TLS context,
// the system's CA bundle read once) happens there.
template <class S>
void WholeScrape(benchmark::State& state, S& s) {
  if (s.Scrape(Context::Background()).err) std::abort();
  int64_t points = 0, bytes = 0;
  for (auto _ : state) {
    scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
    if (r.err) std::abort();
    points += r.data.DataPointCount();
    Result<std::vector<uint8_t>> out = tmetricotlp::NewExportRequestFromMetrics(r.data).MarshalProto();
    bytes += static_cast<int64_t>(out->size());
    benchmark::DoNotOptimize(out);
  }
  state.counters["points"] = static_cast<double>(points) / static_cast<double>(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_NginxWholeScrape(benchmark::State& state) {
  auto s = NginxScraper();
  WholeScrape(state, *s);
}
BENCHMARK(BM_NginxWholeScrape)->Unit(benchmark::kMicrosecond);

void BM_ApacheWholeScrape(benchmark::State& state) {
  auto s = ApacheScraper();
  WholeScrape(state, *s);
}
BENCHMARK(BM_ApacheWholeScrape)->Unit(benchmark::kMicrosecond);

// The same with a new connection for every scrape.
void BM_NginxWholeScrapeNewConnection(benchmark::State& state) {
  auto s = NginxScraper("/close");
  WholeScrape(state, *s);
}
BENCHMARK(BM_NginxWholeScrapeNewConnection)->Unit(benchmark::kMicrosecond);

void BM_ApacheWholeScrapeNewConnection(benchmark::State& state) {
  auto s = ApacheScraper("/close");
  WholeScrape(state, *s);
}
BENCHMARK(BM_ApacheWholeScrapeNewConnection)->Unit(benchmark::kMicrosecond);

// The GET alone, through a client made as the receivers make theirs.
void GetOnly(benchmark::State& state, std::string_view path) {
  confighttp::ClientConfig cfg = nginxreceiver::Config{}.client;
  cfg.endpoint = Url(path);
  cfg.timeout = 5s;
  Result<std::unique_ptr<confighttp::Client>> c = cfg.ToClient(Context::Background(), nullptr,
                                                               component::TelemetrySettings{});
  if (!c.ok()) std::abort();
  auto get = [&] {
    nethttp::Request req{.ctx = Context::Background(), .method = "GET", .url = cfg.endpoint};
    Result<std::unique_ptr<nethttp::Response>> resp = (*c)->Do(req);
    if (!resp.ok() || (*resp)->status_code != 200) std::abort();
    std::vector<uint8_t> body;
    if (ReadAll(*(*resp)->body, body, size_t{1} << 20)) std::abort();
    (void)(*resp)->body->Close();
    return body;
  };
  get();  // the client's start, as in WholeScrape
  for (auto _ : state) benchmark::DoNotOptimize(get());
}
void BM_NginxGetOnly(benchmark::State& state) { GetOnly(state, "/status"); }
BENCHMARK(BM_NginxGetOnly)->Unit(benchmark::kMicrosecond);
void BM_ApacheGetOnly(benchmark::State& state) { GetOnly(state, "/server-status?auto"); }
BENCHMARK(BM_ApacheGetOnly)->Unit(benchmark::kMicrosecond);

void BM_NginxParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    Result<nginxreceiver::StubStatus> s = nginxreceiver::ParseStubStatus(kNginxPage);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NginxParseOnly);

void BM_ApacheParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto stats = apachereceiver::ParseStats(kApachePage);
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_ApacheParseOnly);

// The encode of one scrape's batch, made once.
template <class S>
void EncodeOnly(benchmark::State& state, S& s) {
  scraper::Scraped<tmetric::Metrics> r = s.Scrape(Context::Background());
  if (r.err) std::abort();
  for (auto _ : state) {
    Result<std::vector<uint8_t>> out = tmetricotlp::NewExportRequestFromMetrics(r.data).MarshalProto();
    benchmark::DoNotOptimize(out);
  }
}
void BM_NginxEncodeOnly(benchmark::State& state) {
  auto s = NginxScraper();
  EncodeOnly(state, *s);
}
BENCHMARK(BM_NginxEncodeOnly);
void BM_ApacheEncodeOnly(benchmark::State& state) {
  auto s = ApacheScraper();
  EncodeOnly(state, *s);
}
BENCHMARK(BM_ApacheEncodeOnly);

}  // namespace

BENCHMARK_MAIN();
