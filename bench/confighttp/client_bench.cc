// Requests per second of the HTTP client against a loopback server, beside
// a reused libcurl easy handle sending the same requests to the same server
// (the reference: the ratio is the cost of the stages, the transfer's
// driving and the streaming body). Each request posts 1 KiB and reads a
// 2-byte answer on one kept-alive HTTP/1.1 connection. BM_Client/
// max_conns_per_host:0 runs each request on the calling thread,
// max_conns_per_host:1 (a per-host limit) on the transport's loop thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "config/confighttp/client.h"
#include "config/confighttp/client_test_server.h"

namespace quarnel::confighttp {
namespace {

using testing::Recorded;
using testing::Reply;
using testing::TestServer;

const std::string& Payload() {
  static const std::string p(1024, 'x');
  return p;
}

TestServer& Server() {
  static TestServer server({.handler = [](const Recorded&) { return Reply{.body = "ok"}; }});
  return server;
}

void BM_Client(benchmark::State& state) {
  ClientConfig cfg = NewDefaultClientConfig();
  cfg.max_conns_per_host = static_cast<int>(state.range(0));
  Result<std::unique_ptr<Client>> client = cfg.ToClient(Context::Background(), nullptr, {});
  if (!client.ok()) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  std::string url = Server().URL("/v1/logs");
  std::vector<uint8_t> out;
  for (auto _ : state) {
    nethttp::Request req{.method = "POST", .url = url};
    req.header.Set("Content-Type", "application/x-protobuf");
    req.content_length = static_cast<int64_t>(Payload().size());
    req.body = std::make_unique<BytesReader>(std::vector<uint8_t>(Payload().begin(), Payload().end()));
    Result<std::unique_ptr<nethttp::Response>> r = (*client)->Do(req);
    if (!r.ok()) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    out.clear();
    if (Error err = ReadAll(*(*r)->body, out)) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = Server().Connections();
}
BENCHMARK(BM_Client)->ArgName("max_conns_per_host")->Arg(0)->Arg(1)->UseRealTime();

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

void BM_CurlEasyReference(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  std::string url = Server().URL("/v1/logs");
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, Payload().data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Payload().size()));
  for (auto _ : state) {
    out.clear();
    CURLcode rc = curl_easy_perform(easy);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlEasyReference)->UseRealTime();

}  // namespace
}  // namespace quarnel::confighttp
