// Log records into the OTLP receiver, whose consumer only counts them:
// requests of 512 records of ~300 bytes, posted over HTTP/protobuf or sent
// over gRPC by a load process of its own (4 connections, 3 s). Beside it
// the reference: a server on the same HTTP core that reads each body,
// decodes it with libprotobuf and answers the empty export response.
// Counters: records/s (wall), records per CPU second of this process
// (the agent side alone), and the cores it used.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "bench/common/load_report.h"
#include "internal/base/io.h"
#include "internal/httpserver/server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "receiver/otlpreceiver/factory.h"
#include "receiver/otlpreceiver/otlp.h"
#include "tests/e2e/otlp_load.h"

namespace quarnel::otlpreceiver {
namespace {

constexpr double kSeconds = 3;
constexpr int kConnections = 4;

class NoHost final : public component::Host {
 public:
  component::Extensions GetExtensions() const override { return {}; }
};

void BM_ReceiverIngest(benchmark::State& state) {
  const bool grpc = state.range(0) != 0;
  Config cfg = DefaultConfig();
  cfg.protocols.grpc.GetOrInsertDefault().net_addr.endpoint = "127.0.0.1:0";
  cfg.protocols.http.GetOrInsertDefault().server_config.net_addr.endpoint = "127.0.0.1:0";
  Result<std::shared_ptr<OtlpReceiver>> r = OtlpReceiver::New(
      component::NewConfig(std::move(cfg)), {.id = component::ID(ComponentType()), .telemetry = {}, .build_info = {}});
  if (!r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  auto counted = std::make_shared<std::atomic<uint64_t>>(0);
  (*r)->RegisterLogsConsumer(*consumer::NewConsumer<tlog::Logs>([counted](const Context&, tlog::Logs logs) {
    counted->fetch_add(static_cast<uint64_t>(logs.LogRecordCount()));
    return Error{};
  }));
  if (Error err = (*r)->Start(Context::Background(), std::make_shared<NoHost>())) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    e2e::LoadResult res = grpc ? e2e::RunLoad("--grpc-load", (*r)->GRPCAddr(), kSeconds, kConnections)
                               : e2e::RunLoad("--http-load", "http://" + (*r)->HTTPAddr() + "/v1/logs", kSeconds,
                                              kConnections);
    benchutil::ReportLoad(state, res);
  }
  (void)(*r)->Shutdown(Context::Background());
  state.counters["consumed"] = static_cast<double>(counted->load());
}

void BM_ReferenceProtobufServer(benchmark::State& state) {
  Result<e2e::LoadResult> r = e2e::LoadHTTPServer(
      nethttp::MakeHandler([](nethttp::ResponseWriter& w, nethttp::ServerRequest& req) {
        std::vector<uint8_t> body;
        opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest msg;
        if (ReadAll(*req.body, body) || !msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
          w.WriteHeader(400);
          return;
        }
        w.Headers().Set("Content-Type", "application/x-protobuf");
        w.WriteHeader(200);
        (void)w.Write(std::string("\x0A\x00", 2));
      }),
      kSeconds, kConnections);
  if (!r.ok()) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  for (auto _ : state) benchutil::ReportLoad(state, *r);
}

BENCHMARK(BM_ReceiverIngest)->Arg(0)->Arg(1)->ArgName("grpc")->Iterations(1)->UseManualTime();
BENCHMARK(BM_ReferenceProtobufServer)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace quarnel::otlpreceiver

int main(int argc, char** argv) {
  if (int rc = quarnel::e2e::RunMode(argc, argv); rc >= 0) return rc;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
