// Log records through the agent's main road: the OTLP receiver (HTTP),
// the batch processor and the OTLP/HTTP exporter (its default queue and
// retry), posting to a discarding sink. Requests of 512 records of ~300
// bytes come from a load process of its own (4 connections, 3 s); the sink
// is another process, so this process's CPU time is the agent's alone. The
// clock stops once the pipeline has been shut down (everything accepted has
// been sent). Beside it the reference: a relay on the same HTTP core that
// decodes each body with libprotobuf, encodes it again and posts it to the
// same sink with a reused libcurl handle per worker. Counters: records/s
// (wall), records per CPU second of this process, the cores it used, and
// this process's resident memory: peak_rss_MiB (VmHWM, the peak since the
// benchmark began; what earlier benchmarks of the process left resident
// counts too, so --benchmark_filter one for a figure of its own),
// rss_MiB (VmRSS once the load has ended) and switches/request, the context
// switches of this process's threads (voluntary and not) per request of
// e2e::kBenchRecords records: what the hand-offs between threads cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common/load_report.h"
#include "exporter/otlphttpexporter/config.h"
#include "exporter/otlphttpexporter/factory.h"
#include "internal/base/io.h"
#include "internal/httpserver/server.h"
#include "internal/sharedcomponent/sharedcomponent.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "processor/batchprocessor/factory.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/otlpreceiver/otlp.h"
#include "tests/e2e/otlp_load.h"

namespace quarnel::passthroughbench {
namespace {

constexpr double kSeconds = 3;
constexpr int kConnections = 4;

std::string& SinkURL() {
  static std::string url;
  return url;
}

class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

// A "VmHWM:" or "VmRSS:" figure of /proc/self/status, in MiB (-1 if absent).
double StatusMiB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return static_cast<double>(std::stoll(line.substr(key.size()))) / 1024;
  }
  return -1;
}

// Starts a new peak: VmHWM falls back to the current VmRSS. If the kernel
// refuses, the peak is the process's since it began.
void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Context switches of every thread of this process so far, ended ones too.
double ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_nvcsw + u.ru_nivcsw);
}

// The load's counters, this process's resident memory and its context
// switches per request since `switches_before`.
void Report(benchmark::State& state, const e2e::LoadResult& r, double switches_before) {
  const double switches = ContextSwitches() - switches_before;
  if (!benchutil::ReportLoad(state, r)) return;
  state.counters["peak_rss_MiB"] = StatusMiB("VmHWM:");
  state.counters["rss_MiB"] = StatusMiB("VmRSS:");
  if (r.records > 0)
    state.counters["switches/request"] = switches * e2e::kBenchRecords / static_cast<double>(r.records);
}

void BM_PassThrough(benchmark::State& state) {
  ResetPeakRSS();
  const bool gzip = state.range(0) != 0;
  Context bg = Context::Background();
  auto host = std::make_shared<NoHost>();
  auto settings = [](const component::Type& t) {
    return component::CreateSettings{.id = component::ID(t), .telemetry = {}, .build_info = {}};
  };
  otlphttpexporter::Config ec = otlphttpexporter::NewDefaultConfig();
  ec.client.endpoint = SinkURL();
  ec.client.compression = configcompression::Type(gzip ? "gzip" : "none");
  otlpreceiver::Config rc = otlpreceiver::DefaultConfig();
  rc.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = "127.0.0.1:0";
  auto exp = otlphttpexporter::NewFactory()->CreateLogs(bg, settings(otlphttpexporter::ComponentType()),
                                                        component::NewConfig(std::move(ec)));
  if (!exp.ok()) {
    state.SkipWithError(exp.error().Message().c_str());
    return;
  }
  auto batch = batchprocessor::NewFactory()->CreateLogs(bg, settings(batchprocessor::ComponentType()),
                                                        component::NewConfig(batchprocessor::NewDefaultConfig()), *exp);
  if (!batch.ok()) {
    state.SkipWithError(batch.error().Message().c_str());
    return;
  }
  auto recv = otlpreceiver::NewFactory()->CreateLogs(bg, settings(otlpreceiver::ComponentType()),
                                                     component::NewConfig(std::move(rc)), *batch);
  if (!recv.ok()) {
    state.SkipWithError(recv.error().Message().c_str());
    return;
  }
  const std::vector<std::shared_ptr<component::Component>> order = {*exp, *batch, *recv};
  for (const auto& c : order) {
    if (Error err = c->Start(bg, host)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  auto* shared = dynamic_cast<sharedcomponent::Component<otlpreceiver::OtlpReceiver>*>(recv->get());
  const std::string url = "http://" + shared->Unwrap()->HTTPAddr() + "/v1/logs";
  bool stopped = false;
  auto shutdown = [&] {
    for (auto it = order.rbegin(); it != order.rend(); ++it) (void)(*it)->Shutdown(bg);
    stopped = true;
  };
  for (auto _ : state) {
    const double switches = ContextSwitches();
    const e2e::LoadResult r = e2e::RunLoad("--http-load", url, kSeconds, kConnections, shutdown);
    Report(state, r, switches);
  }
  if (!stopped) shutdown();
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Posts body to the sink on this worker's own kept-alive connection.
bool Forward(const std::string& body) {
  thread_local std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  thread_local curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  const std::string url = SinkURL() + "/v1/logs";
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
  long status = 0;
  if (curl_easy_perform(easy.get()) == CURLE_OK) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  return status == 200;
}

void BM_ReferenceProtobufRelay(benchmark::State& state) {
  ResetPeakRSS();
  const double switches = ContextSwitches();
  Result<e2e::LoadResult> r = e2e::LoadHTTPServer(
      nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& req) {
        std::vector<uint8_t> body;
        opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest msg;
        if (ReadAll(*req.body, body) || !msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
          w.WriteHeader(400);
          return;
        }
        w.WriteHeader(Forward(msg.SerializeAsString()) ? 200 : 503);
      }),
      kSeconds, kConnections);
  if (!r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  for (auto _ : state) Report(state, *r, switches);
}

BENCHMARK(BM_PassThrough)->Arg(0)->Arg(1)->ArgName("gzip")->Iterations(1)->UseManualTime();
BENCHMARK(BM_ReferenceProtobufRelay)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace quarnel::passthroughbench

int main(int argc, char** argv) {
  if (int rc = quarnel::e2e::RunMode(argc, argv); rc >= 0) return rc;
  // The sink is started before this process has threads of its own.
  quarnel::e2e::Child sink({"--sink"});
  quarnel::passthroughbench::SinkURL() = sink.Line();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
