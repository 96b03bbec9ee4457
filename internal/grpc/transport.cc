#include "internal/grpc/transport.h"

#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/configtls/configtls.h"
#include "internal/grpc/grpclog.h"
#include "internal/grpc/server.h"
#include "internal/httpserver/server.h"

namespace quarnel::grpc {

namespace {

// The fields a trailers-only answer keeps in its header block; the rest
// (status, message, details, metadata) travels as trailers.
bool StaysInTrailersOnlyHeaders(std::string_view name) {
  return name == "content-type" || name == "grpc-encoding" || name == "grpc-accept-encoding";
}

void SendUnavailable(Stream& s, std::string_view message) {
  HeaderList h{{":status", "200"},
               {"content-type", "application/grpc"},
               {"grpc-status", std::to_string(static_cast<int32_t>(Code::Unavailable))},
               {"grpc-message", EncodeGRPCMessage(message)}};
  (void)s.SendHeaders(h, true);  // a gone peer has nobody to tell
}

}  // namespace

HTTPStream::HTTPStream(nethttp::ResponseWriter& w, nethttp::ServerRequest& r, std::string network)
    : w_(w), r_(r), network_(std::move(network)) {
  std::vector<nethttp::HeaderFields::Field> fields = r.header.TakeFields();
  headers_.reserve(fields.size() + 4);
  headers_.push_back({":method", std::move(r.method)});
  headers_.push_back({":scheme", r.tls ? "https" : "http"});
  headers_.push_back({":path", std::move(r.target)});
  headers_.push_back({":authority", std::move(r.host)});
  for (auto& [k, v] : fields) {
    // HTTP/2 field names arrive in lower case already.
    for (char& c : k) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    headers_.push_back({std::move(k), std::move(v)});
  }
}

Error HTTPStream::SendHeaders(const HeaderList& headers, bool end_stream) {
  int status = 200;
  for (const HeaderField& f : headers) {
    if (f.name == ":status") {
      int v = 0;
      auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), v);
      if (ec == std::errc() && p == f.value.data() + f.value.size()) status = v;
    } else if (end_stream && !StaysInTrailersOnlyHeaders(f.name)) {
      w_.Trailers().Add(f.name, f.value);
    } else {
      w_.Headers().Add(f.name, f.value);
    }
  }
  w_.WriteHeader(status);
  return {};
}

Error HTTPStream::SendData(std::span<const uint8_t> data) { return w_.Write(data); }

Error HTTPStream::SendPrefixed(std::span<const uint8_t> prefix, std::span<const uint8_t> data) {
  return w_.WriteJoined(prefix, data);
}

Error HTTPStream::SendTrailers(const HeaderList& trailers) {
  for (const HeaderField& f : trailers) w_.Trailers().Add(f.name, f.value);
  return {};
}

// What Serve, Stop and GracefulStop share with the handlers of the
// listeners served.
struct ServeState {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool draining = false;
  std::chrono::steady_clock::time_point drain_began{};
  int64_t active = 0;
  std::vector<std::shared_ptr<httpserver::Server>> servers;
};

std::shared_ptr<ServeState> NewServeState() { return std::make_shared<ServeState>(); }

namespace {

class GRPCHandler final : public nethttp::Handler {
 public:
  GRPCHandler(const Server& srv, std::string network, std::shared_ptr<ServeState> state)
      : srv_(srv), network_(std::move(network)), state_(std::move(state)) {}

  void ServeHTTP(nethttp::ResponseWriter& w, nethttp::ServerRequest& r) override {
    if (r.proto != "HTTP/2.0") {
      nethttp::PlainError(w, "gRPC requires HTTP/2", 505);
      return;
    }
    HTTPStream s(w, r, network_);
    if (state_) {
      std::lock_guard lock(state_->mu);
      if (state_->draining || state_->stopped) {
        SendUnavailable(s, "the server is stopping");
        return;
      }
      ++state_->active;
    }
    // Given back however the call ends (a handler that throws included),
    // or GracefulStop would wait for it forever.
    struct Leave {
      ServeState* st;
      ~Leave() {
        if (st == nullptr) return;
        std::lock_guard lock(st->mu);
        if (--st->active == 0) st->cv.notify_all();
      }
    } leave{state_.get()};
    srv_.HandleStream(s);
  }

 private:
  const Server& srv_;
  std::string network_;
  std::shared_ptr<ServeState> state_;
};

// A keepalive duration for the core: the infinite one turns the rule off.
std::chrono::milliseconds CoreDuration(std::chrono::nanoseconds d) {
  if (d == KeepaliveParams::kInfinity || d <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

std::string NetworkOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_UNIX) return "unix";
  return "tcp";
}

}  // namespace

nethttp::HandlerPtr NewHTTPHandler(const Server& srv, std::string network) {
  return std::make_shared<GRPCHandler>(srv, std::move(network), nullptr);
}

const Error& ErrServerStopped() {
  static const Error kErr = Error::Sentinel("grpc: the server has been stopped");
  return kErr;
}

Server::~Server() { Stop(); }

httpserver::Options Server::HTTPOptions(nethttp::HandlerPtr handler) const {
  const TransportOptions& t = opts_.transport;
  httpserver::Options o{.handler = std::move(handler)};
  if (t.io_threads > 0) o.io_threads = t.io_threads;
  if (t.workers > 0) o.workers = t.workers;
  // No limit in the settings keeps the core's bound on streams per
  // connection: every stream may hold a receive window of memory.
  if (t.max_concurrent_streams != TransportOptions{}.max_concurrent_streams) {
    o.max_streams_per_connection = std::max<uint32_t>(1, t.max_concurrent_streams);
  }
  // The read buffer is the request bytes taken ahead of the handler per
  // call (the HTTP/2 stream window); the write buffer the response bytes
  // queued per call. Neither goes below the core's own defaults.
  constexpr int64_t kMaxWindow = (int64_t{1} << 31) - 1;
  o.body_window = static_cast<uint32_t>(std::clamp<int64_t>(t.read_buffer_size, o.body_window, kMaxWindow));
  o.response_window = static_cast<size_t>(
      std::clamp<int64_t>(t.write_buffer_size, static_cast<int64_t>(o.response_window), kMaxWindow));
  const KeepaliveParams& k = t.keepalive_params;
  o.h2_keepalive = {.max_idle = CoreDuration(k.max_connection_idle),
                    .max_age = CoreDuration(k.max_connection_age),
                    .max_age_grace = CoreDuration(k.max_connection_age_grace),
                    .ping_time = CoreDuration(k.time),
                    .ping_timeout = CoreDuration(k.timeout),
                    .min_ping_interval = CoreDuration(t.keepalive_policy.min_time),
                    .permit_ping_without_stream = t.keepalive_policy.permit_without_stream};
  // The core's own failures (TLS handshakes, protocol errors, accepting) go to the layer's log.
  o.error_log = [](std::string_view line) { LogError(line); };
  return o;
}

Error Server::Serve(httpserver::Listener l) {
  std::string network = NetworkOf(l.fd());
  if (l.TLSContext() == nullptr && opts_.transport.tls != nullptr) {
    SSL_CTX* ctx = opts_.transport.tls->Ctx();
    httpserver::SetServerALPN(ctx);
    l.SetTLS(ctx, opts_.transport.tls);
  }
  std::shared_ptr<httpserver::Server> http = httpserver::Server::New(
      HTTPOptions(std::make_shared<GRPCHandler>(*this, network, serving_)));
  std::shared_ptr<ServeState> st = serving_;
  std::unique_lock lock(st->mu);
  if (st->stopped) return ErrServerStopped();
  if (Error err = http->Serve(std::move(l))) return err;
  st->servers.push_back(http);
  st->cv.wait(lock, [&] { return st->stopped; });
  return ErrServerStopped();
}

void Server::Stop() {
  std::vector<std::shared_ptr<httpserver::Server>> servers;
  {
    std::lock_guard lock(serving_->mu);
    serving_->stopped = true;
    // Taken out: each core server holds a handler that holds this state.
    servers = std::move(serving_->servers);
    serving_->servers.clear();
  }
  for (auto& s : servers) s->Shutdown();
  serving_->cv.notify_all();
}

void Server::Drain() {
  std::vector<std::shared_ptr<httpserver::Server>> servers;
  {
    std::lock_guard lock(serving_->mu);
    if (!serving_->draining) serving_->drain_began = std::chrono::steady_clock::now();
    serving_->draining = true;
    servers = serving_->servers;
  }
  for (auto& s : servers) s->Drain();
}

void Server::GracefulStop() {
  Drain();
  std::vector<std::shared_ptr<httpserver::Server>> servers;
  std::chrono::steady_clock::time_point began;
  {
    std::unique_lock lock(serving_->mu);
    serving_->cv.wait(lock, [&] { return serving_->active == 0; });
    servers = serving_->servers;
    began = serving_->drain_began;
  }
  // The answers of the last calls go out before their connections close
  // (the drain closed the listeners: no connection opens after the
  // GOAWAY), for 5 s at most; a connection whose call's message is still
  // arriving (its handler not yet called) has until a second after the
  // drain began, then Stop closes it. It used to hold the stop 5 s.
  constexpr auto kMessagesBound = std::chrono::seconds(1);
  auto open = [&] {
    size_t n = 0;
    for (auto& s : servers) n += s->ActiveConnections();
    return n;
  };
  auto answering = [&] {
    size_t n = 0;
    for (auto& s : servers) n += s->AnswersPending();
    return n;
  };
  for (int i = 0; i < 500 && open() > 0; ++i) {
    if (std::chrono::steady_clock::now() >= began + kMessagesBound && answering() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Stop();
}

}  // namespace quarnel::grpc
