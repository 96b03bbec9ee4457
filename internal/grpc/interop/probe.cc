/*
 * Runs a real gRPC server inside a test process, with methods that echo, fail, throw, sleep and
 * stream on request, next to a health service and an OTLP logs service. NewProbeServer builds the
 * server from a configuration and registers the services; StartProbe also opens the listener and
 * runs Serve on a thread of its own. The sleeping handlers and the tests share one ProbeState,
 * guarded by its mutex, through which a test learns that a handler is running and why it ended.
 * Destroying the running probe stops the server and then joins the thread.
 */
#include "internal/grpc/interop/probe.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>

#include "internal/grpc/otlp.h"
#include "tdata/tlog/tlogotlp/export.h"

namespace quarnel::grpc::interop {

// Waits until at least one Sleep handler is running and returns false if none is within ten
// seconds. A handler that has already finished no longer counts.
bool ProbeState::WaitSleeping() {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return sleeping > 0; });
}

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Answers an export with the number of log records received, in the rejected count, so a client
// can tell that its request was decoded.
class Logs final : public tlogotlp::UnimplementedGRPCServer {
 public:
  tlogotlp::ExportResult Export(const Context&, const tlogotlp::ExportRequest& req) override {
    auto resp = tlogotlp::NewExportResponse();
    resp.PartialSuccess().SetRejectedLogRecords(req.Logs().LogRecordCount());
    return {resp, {}};
  }
};

Result<std::vector<uint8_t>> Echo(const Context& ctx, std::span<const uint8_t> req) {
  if (const Metadata* md = IncomingMetadata(ctx)) {
    Metadata header, trailer;
    for (const auto& [k, vs] : *md) {
      // Only the test's own keys are returned, not those the client library adds.
      if (!k.starts_with("x-echo-")) continue;
      header[k] = vs;
      // A binary key keeps its "-bin" suffix last.
      std::string tk = k.ends_with("-bin") ? k.substr(0, k.size() - 4) + "-t-bin" : k + "-t";
      // "x-echo-plain" becomes "x-echo-plain-t", and "x-echo-raw-bin" becomes "x-echo-raw-t-bin".
      trailer[tk] = vs;
    }
    if (Error err = SetHeader(ctx, header)) return err;
    if (Error err = SetTrailer(ctx, trailer)) return err;
  }
  return std::vector<uint8_t>(req.begin(), req.end());
}

Result<std::vector<uint8_t>> Fail(std::span<const uint8_t> req) {
  std::string_view text(reinterpret_cast<const char*>(req.data()), req.size());
  size_t colon = text.find(':');
  // Stays 2, Unknown, when the text does not start with a number, since from_chars then leaves its
  // target unchanged.
  int32_t code = 2;
  // Without a colon, find gives npos and the minimum keeps the range inside the text: "7" yields
  // code 7 and an empty message.
  std::from_chars(text.data(), text.data() + std::min(colon, text.size()), code);
  std::string message(colon == std::string_view::npos ? "" : text.substr(colon + 1));
  return StatusErrorOf(Status{.code = static_cast<Code>(code),
                              .message = std::move(message),
                              .details = {Any{.type_url = std::string(kDetailType), .value = std::string(text)}}});
}

// The handlers capture the shared pointer by value, so the state lives as long as they do.
ServiceDesc ProbeDesc(const std::shared_ptr<ProbeState>& st) {
  ServiceDesc d{.service_name = std::string(kProbeService), .methods = {}, .streams = {}};
  d.methods.push_back({"Echo", Echo});
  d.methods.push_back(
      {"Fail", [](const Context&, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> { return Fail(req); }});
  // A handler that throws, as one whose allocation failed would.
  d.methods.push_back({"Throw", [](const Context&, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                         throw std::bad_alloc();
                       }});
  d.methods.push_back({"Sleep", [st](const Context& ctx, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                         {
                           // Released before the sleep; held through it, the lock would keep
                           // WaitSleeping from seeing the new count.
                           std::lock_guard lock(st->mu);
                           ++st->sleeping;
                           st->cv.notify_all();
                         }
                         // Sleep returns false when the context ends before the 20 seconds are
                         // over.
                         bool ended = !ctx.Sleep(std::chrono::seconds(20));
                         std::lock_guard lock(st->mu);
                         --st->sleeping;
                         st->last_sleep = ended ? ctx.Err().Message() : "slept";
                         st->slept = true;
                         st->cv.notify_all();
                         if (ended) return ctx.Err();
                         return Bytes("slept");
                       }});
  d.methods.push_back({"LastSleep", [st](const Context&, std::span<const uint8_t>) -> Result<std::vector<uint8_t>> {
                         std::unique_lock lock(st->mu);
                         st->cv.wait_for(lock, std::chrono::seconds(5), [&] { return st->slept; });
                         // Clears the flag and the reason so that the next LastSleep waits for a
                         // new sleep. If the wait timed out, the answer is empty.
                         st->slept = false;
                         return Bytes(std::exchange(st->last_sleep, ""));
                       }});
  d.streams.push_back(
      {.stream_name = "Count",
       .handler = ServerStreamingHandler([](const Context&, std::span<const uint8_t> req, ServerStream& out) -> Error {
         // A request that is not a number leaves this at 0, and the stream ends without messages.
         int n = 0;
         std::from_chars(reinterpret_cast<const char*>(req.data()),
                         reinterpret_cast<const char*>(req.data() + req.size()), n);
         for (int i = 0; i < n; ++i) {
           if (Error err = out.SendMsg(Bytes(std::to_string(i)))) return err;
         }
         return Error{};
       })});
  return d;
}

}  // namespace

Result<ProbeServer> NewProbeServer(const configgrpc::ServerConfig& cfg) {
  configgrpc::RegisterDefaultCompressors();
  Result<std::unique_ptr<Server>> srv = cfg.ToServer(Context::Background(), {}, {});
  if (!srv.ok()) return srv.error();
  ProbeServer p{
      .server = std::move(*srv), .health = std::make_shared<HealthServer>(), .state = std::make_shared<ProbeState>()};
  p.server->RegisterService(ProbeDesc(p.state));
  p.server->RegisterService(p.health->Desc());
  auto registry = std::make_shared<tdata::otlp::GRPCServiceRegistry>();
  tlogotlp::RegisterGRPCServer(*registry, std::make_shared<Logs>());
  RegisterOTLPServices(*p.server, registry, {std::string(kLogsService)});
  return p;
}

RunningProbe::~RunningProbe() {
  // Must precede the join, because Serve returns only once the server is stopped. A test may have
  // stopped and joined already, hence the joinable check.
  probe.server->Stop();
  if (thread.joinable()) thread.join();
}

Result<std::unique_ptr<RunningProbe>> StartProbe(const configgrpc::ServerConfig& cfg) {
  Result<ProbeServer> p = NewProbeServer(cfg);
  if (!p.ok()) return p.error();
  // The socket listens before the thread starts, so clients can connect as soon as StartProbe
  // returns.
  Result<confignet::Socket> sock = cfg.net_addr.Listen(Context::Background());
  if (!sock.ok()) return sock.error();
  // The duplicate descriptor stays open whatever happens to sock, which ends with this function.
  httpserver::Listener l(::dup(sock->fd()));
  auto r = std::make_unique<RunningProbe>();
  r->probe = std::move(*p);
  // Read before the listener is moved into the thread.
  r->addr = l.Addr();
  // The thread keeps a raw pointer to the heap object, which stays valid when the unique_ptr is
  // moved to the caller. The probe is filled in beforehand because Serve uses it immediately.
  r->thread = std::thread(
      [run = r.get(), l = std::move(l)]() mutable { run->served = run->probe.server->Serve(std::move(l)); });
  return r;
}

}  // namespace quarnel::grpc::interop
