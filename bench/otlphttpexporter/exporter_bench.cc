// Log records per second through BaseExporter::PushLogs against a loopback
// server that discards the body and answers 200, beside the reference: the
// same records as a libprotobuf message, serialized, gzip-compressed with
// zlib (or not) and posted with a reused libcurl easy handle to the same
// server. Batches of 512 records of ~300 bytes each; one kept-alive
// HTTP/1.1 connection per side.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "config/confighttp/client_test_server.h"
#include "exporter/otlphttpexporter/exporter.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quarnel::otlphttpexporter {
namespace {

using confighttp::testing::Recorded;
using confighttp::testing::Reply;
using confighttp::testing::TestServer;

constexpr int kRecords = 512;

// The function-local static starts the server on the first call and keeps it until the process
// exits, so both benchmarks and both gzip settings post to the same one.
confighttp::testing::TestServer& Server() {
  static TestServer server({.handler = [](const Recorded&) { return Reply{}; }});
  return server;
}

// The formatted prefix is 93 characters, since 100000 + i keeps six digits for the indexes used
// here, and resize pads it with 107 x's. Every record thus has a different text of the same
// length, and the long run of x's makes the batch compress well.
std::string RecordText(int i) {
  std::string s = "GET /api/v1/orders/" + std::to_string(100000 + i) +
                  " 200 1532 \"Mozilla/5.0 (X11; Linux x86_64)\" upstream=10.0.3.17:8080 ";
  s.resize(200, 'x');
  return s;
}

tlog::Logs MakeLogs() {
  tlog::Logs logs = tlog::NewLogs();
  auto rl = logs.ResourceLogs().AppendEmpty();
  rl.Resource().Attributes().PutStr("service.name", "checkout");
  auto records = rl.ScopeLogs().AppendEmpty().LogRecords();
  for (int i = 0; i < kRecords; ++i) {
    auto r = records.AppendEmpty();
    r.SetTimestamp(tcommon::Timestamp(1'700'000'000'000'000'000 + static_cast<uint64_t>(i)));
    r.SetSeverityText("INFO");
    r.Body().SetStr(RecordText(i));
    r.Attributes().PutStr("http.route", "/api/v1/orders");
    r.Attributes().PutInt("http.status_code", 200);
  }
  return logs;
}

// Mirrors MakeLogs field by field, with the same texts, timestamps and attributes. A change to one
// has to be made in the other, or the two rates no longer describe the same payload.
opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest MakeMessage() {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* a = rl->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("checkout");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < kRecords; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(1'700'000'000'000'000'000 + static_cast<uint64_t>(i));
    r->set_severity_text("INFO");
    r->mutable_body()->set_string_value(RecordText(i));
    auto* route = r->add_attributes();
    route->set_key("http.route");
    route->mutable_value()->set_string_value("/api/v1/orders");
    auto* code = r->add_attributes();
    code->set_key("http.status_code");
    code->mutable_value()->set_int_value(200);
  }
  return req;
}

void BM_ExporterPushLogs(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  Config cfg = NewDefaultConfig();
  cfg.client.compression = configcompression::Type(gzip ? "gzip" : "");
  component::CreateSettings set;
  set.build_info = {.command = "bench", .description = "bench", .version = "0"};
  Result<std::shared_ptr<BaseExporter>> be = BaseExporter::New(std::make_shared<Config>(cfg), set);
  if (!be.ok()) {
    state.SkipWithError(be.error().Message().c_str());
    return;
  }
  (*be)->SetURL(Server().URL("/v1/logs"));
  if (Error err = (*be)->Start(Context::Background(), nullptr)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // Built once ahead of the loop, so making the records is not timed.
  tlog::Logs logs = MakeLogs();
  for (auto _ : state) {
    if (Error err = (*be)->PushLogs(Context::Background(), logs)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // An iteration is one request, so the count is scaled to records: 100 iterations report 51,200
  // items.
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// libcurl takes any return value other than the size it passed as a write error and fails the
// transfer; without a callback it would print the reply to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, as
  // the Content-Encoding header requires.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // The bound depends on the stream's settings, so it is taken after the init. With that much room
  // a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void BM_ReferenceCurlPost(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  auto msg = MakeMessage();
  CURL* easy = curl_easy_init();
  const std::string url = Server().URL("/v1/logs");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  if (gzip) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    // Serializing and compressing stay inside the loop because the exporter's side also starts
    // from unencoded records.
    std::string body = msg.SerializeAsString();
    if (gzip) body = Gzip(body);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps only the pointer, so body must outlive the perform call. The explicit size is
    // needed because protobuf and gzip bytes may contain zeros.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError("reference request failed");
      // Leaves the loop instead of returning, so the header list and the handle are still freed.
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// Rates use wall time, as the benchmark thread's CPU time would leave out its waits for the
// server's reply.
BENCHMARK(BM_ExporterPushLogs)->Arg(0)->Arg(1)->ArgName("gzip")->UseRealTime();
BENCHMARK(BM_ReferenceCurlPost)->Arg(0)->Arg(1)->ArgName("gzip")->UseRealTime();

}  // namespace
}  // namespace quarnel::otlphttpexporter
