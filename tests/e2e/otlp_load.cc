/*
 * Runs the OTLP benchmark's client side in child processes of the same binary. RunLoad starts a
 * Child, whose arguments lead its main into RunMode. There RunThreads runs one HTTPLoop or
 * GRPCLoop per connection against a shared deadline, all posting the same prebuilt request, and
 * the sum goes to stdout. The parent reads that number through a pipe and turns requests into
 * records. A server under test stays in the parent, so its CPU time is what gets measured.
 */
#include "tests/e2e/otlp_load.h"

#include <curl/curl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "internal/httpserver/server.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "tests/e2e/otlp_sink.h"

namespace quarnel::e2e {

namespace {

// Without a write callback libcurl prints response bodies to stdout, which here is the pipe
// carrying the result. Returning the full size tells it that the data was taken.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// Posts body until the deadline on one kept-alive connection.
uint64_t HTTPLoop(const std::string& url, const std::string& body, std::chrono::steady_clock::time_point until) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-protobuf");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer and does not copy the bytes, so body has to outlive the loop.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  uint64_t ok = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Reset for each request: a failed transfer leaves it at 0 and is not counted.
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) ++ok;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return ok;
}

uint64_t GRPCLoop(::grpc::GenericStub& stub, const std::string& body, std::chrono::steady_clock::time_point until) {
  uint64_t ok = 0;
  ::grpc::CompletionQueue cq;
  while (std::chrono::steady_clock::now() < until) {
    ::grpc::ClientContext ctx;
    // The deadline bounds one call, not the loop, so a call started just before until may still
    // run for up to 30 seconds.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ::grpc::Slice slice(body);
    ::grpc::ByteBuffer in(&slice, 1);
    auto call = stub.PrepareUnaryCall(&ctx, "/opentelemetry.proto.collector.logs.v1.LogsService/Export", in, &cq);
    call->StartCall();
    ::grpc::ByteBuffer out;
    ::grpc::Status st;
    // One call is in flight at a time, so the tag's value is never examined. out and st must stay
    // alive until Next returns, because Finish fills them in the meantime.
    call->Finish(&out, &st, reinterpret_cast<void*>(1));
    void* tag = nullptr;
    bool done = false;
    if (!cq.Next(&tag, &done)) break;
    if (st.ok()) ++ok;
  }
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag = nullptr;
  bool done = false;
  while (cq.Next(&tag, &done)) {
  }
  return ok;
}

template <class Loop>
uint64_t RunThreads(int n, double seconds, Loop loop) {
  // The cast is needed because a duration counted in double does not convert implicitly to the
  // clock's integer ticks: 0.5 s becomes 500000000 ns.
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { total += loop(until); });
  // The threads hold references to loop, until and total, so they must be joined before this frame
  // ends.
  for (auto& t : threads) t.join();
  return total.load();
}

}  // namespace

std::string BenchLogsRequest() {
  opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
  auto* rl = req.add_resource_logs();
  auto* a = rl->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("checkout");
  auto* sl = rl->add_scope_logs();
  for (int i = 0; i < kBenchRecords; ++i) {
    auto* r = sl->add_log_records();
    r->set_time_unix_nano(1'700'000'000'000'000'000 + static_cast<uint64_t>(i));
    r->set_severity_text("INFO");
    // Numbers run from 100000 to 100511, all six digits. The text is shorter than 220 characters
    // before resize pads it, so each body has the same length.
    std::string text = "GET /api/v1/orders/" + std::to_string(100000 + i) +
                       " 200 1532 \"Mozilla/5.0 (X11; Linux x86_64)\" upstream=10.0.3.17:8080 ";
    text.resize(220, 'x');
    r->mutable_body()->set_string_value(text);
    auto* route = r->add_attributes();
    route->set_key("http.route");
    route->mutable_value()->set_string_value("/api/v1/orders");
    auto* code = r->add_attributes();
    code->set_key("http.status_code");
    code->mutable_value()->set_int_value(200);
  }
  return req.SerializeAsString();
}

int RunMode(int argc, char** argv) {
  // -1 tells the caller that no mode was asked for and its normal run can go on.
  if (argc < 2) return -1;
  const std::string mode = argv[1];
  if (mode == "--sink") {
    OTLPSink sink({.responder = {}, .keep = false, .workers = 4});
    std::printf("%s\n", sink.Base().c_str());
    // stdout is block-buffered on a pipe, and pause would keep the line in the buffer while the
    // parent waits for it.
    std::fflush(stdout);
    ::pause();  // until killed
    return 0;
  }
  if ((mode == "--http-load" || mode == "--grpc-load") && argc == 5) {
    const std::string target = argv[2];
    const double seconds = std::stod(argv[3]);
    const int n = std::stoi(argv[4]);
    const std::string body = BenchLogsRequest();
    uint64_t ok = 0;
    if (mode == "--http-load") {
      // Done before any thread starts, as libcurl's global setup is not thread-safe in every
      // build.
      curl_global_init(CURL_GLOBAL_DEFAULT);
      ok = RunThreads(n, seconds, [&](auto until) { return HTTPLoop(target, body, until); });
    } else {
      auto channel = ::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials());
      ::grpc::GenericStub stub(channel);
      ok = RunThreads(n, seconds, [&](auto until) { return GRPCLoop(stub, body, until); });
    }
    std::printf("%llu\n", static_cast<unsigned long long>(ok));
    std::fflush(stdout);
    return 0;
  }
  return -1;
}

Child::Child(const std::vector<std::string>& args) {
  int fds[2];
  // On failure pid_ and out_ both stay -1, so Line returns empty and the destructor does nothing.
  if (::pipe(fds) != 0) return;
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  // execv takes char* pointers, so the arguments are copied into strings that live past the fork.
  // Building the array beforehand also avoids allocating in the child, which is unsafe after
  // forking a process with threads.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  // The child asks to be killed when its parent dies, so a crashed benchmark leaves no load
  // behind. If execv fails, _exit leaves without running the exit handlers inherited from the
  // parent.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end by now; otherwise read would never report the end after
  // the child exits.
  out_ = fds[0];
}

Child::~Child() {
  // A child that already exited remains a zombie until waitpid, so its pid cannot have been reused
  // and the kill is harmless.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

std::string Child::Line() {
  while (true) {
    // One read may bring several lines or part of one. What follows the line break stays in buf_
    // for the next call.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    char tmp[256];
    ssize_t n = out_ < 0 ? 0 : ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return "";
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

double ProcessCPUSeconds() {
  // RUSAGE_SELF covers all threads of this process but not its children, which keeps the load out
  // of the figure.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

LoadResult RunLoad(const std::string& mode, const std::string& target, double seconds, int connections,
                   const std::function<void()>& drain) {
  LoadResult r;
  const double cpu0 = ProcessCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::string line;
  {
    // The inner scope ends the child before drain runs: Line blocks until the result arrives, then
    // the destructor kills and reaps.
    Child load({mode, target, std::to_string(seconds), std::to_string(connections)});
    line = load.Line();
  }
  if (drain) drain();
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_seconds = ProcessCPUSeconds() - cpu0;
  // The child gave no result; the times are kept and ok stays false.
  if (line.empty()) return r;
  // A printed 3 gives 3 * 512 = 1536 records.
  r.records = std::stoull(line) * kBenchRecords;
  r.ok = r.records > 0;
  return r;
}

Result<LoadResult> LoadHTTPServer(nethttp::HandlerPtr handler, double seconds, int connections) {
  auto server = httpserver::Server::New({.handler = std::move(handler), .io_threads = 2, .workers = 16});
  Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
  if (!l.ok()) return l.error();
  // Port 0 lets the kernel choose a free port, so the real address is read here, before the
  // listener is moved away.
  const std::string addr = l->Addr();
  if (Error err = server->Serve(std::move(*l))) return err;
  LoadResult r = RunLoad("--http-load", "http://" + addr + "/v1/logs", seconds, connections);
  // Runs after RunLoad has stopped the clocks, so the shutdown is not part of the measurement.
  server->Shutdown();
  return r;
}

}  // namespace quarnel::e2e
