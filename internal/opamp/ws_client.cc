// The WebSocket transport: a coroutine per connection on an io_context that
// one thread runs; the writer and the reader of a connection share it.
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <thread>

#include "internal/base/thread.h"
#include "internal/coreinternal/parseutils/url.h"
#include "internal/opamp/transport.h"
#include "internal/opamp/wire.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::opamp {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

// Equals 67108864 bytes (64 MiB). Talk sets it as the limit for a received message, and Send
// checks the framed size of an outgoing one against it.
constexpr size_t kMaxMessage = 64 << 20;
// Taken when the start settings name no interval. An interval of zero in the settings is kept as
// it is and switches heartbeats off.
constexpr std::chrono::nanoseconds kDefaultHeartbeat = std::chrono::seconds(30);
using SteadyClock = std::chrono::steady_clock;

// Filled once in Start, before the loop thread exists, and read on that thread without a lock
// afterwards.
struct Endpoint {
  bool tls = false;
  std::string host;         // for resolving, SNI and the certificate check
  std::string port;         // digits
  std::string host_header;  // host[:port] as written
  std::string target;       // path and query
};

// With websocket true, the schemes ws and wss are accepted, otherwise http and https. For wss, a
// host without a port, path /v1 and query a=1, the result is tls true, port 443 and target
// /v1?a=1.
Result<Endpoint> ParseEndpoint(std::string_view url, bool websocket) {
  Result<parseutils::URL> u = parseutils::ParseURL(url);
  if (!u.ok()) return Errorf("parse server URL: {}", u.error());
  Endpoint ep;
  const std::string plain = websocket ? "ws" : "http";
  if (u->scheme == plain) {
    ep.tls = false;
  } else if (u->scheme == plain + "s") {
    ep.tls = true;
  } else {
    return Error::New(fmt::format("unsupported scheme {} for {}", Quote(u->scheme),
                                  websocket ? "a WebSocket client" : "an HTTP client"));
  }
  ep.host = u->Hostname();
  if (ep.host.empty()) return Error::New("server URL has no host");
  ep.port = u->Port().empty() ? (ep.tls ? "443" : "80") : u->Port();
  ep.host_header = u->host;
  ep.target = u->EscapedPath();
  // The request line needs a path, so an empty one becomes a slash before the query is added: an
  // empty path with query a=1 gives /?a=1.
  if (ep.target.empty()) ep.target = "/";
  if (!u->raw_query.empty()) ep.target += "?" + u->raw_query;
  return ep;
}

// Start launches the thread and the Run coroutine. Run calls Session for one connection attempt
// after another; Session connects, adds TLS if asked and hands the stream to Talk. Talk does the
// upgrade, starts Read as a second coroutine and becomes the writer itself. Stop and the status
// code reach the loop by posting to ioc_, so the flags and timers change on one thread and need no
// lock.
class WebSocketClient final : public ClientBase {
 public:
  explicit WebSocketClient(ClientOptions options) : opts_(std::move(options)) {}
  ~WebSocketClient() override { (void)Stop(Context::Background()); }  // joins the thread if it runs

  Error Start(const Context&, StartSettings settings) override {
    std::lock_guard lock(mu_);
    // Stop does not reset started_, so a client serves one successful Start. A Start that fails
    // returns before the flag is set and may be repeated.
    if (started_) return Error::New("already started");
    Result<Endpoint> ep = ParseEndpoint(settings.opamp_server_url, true);
    if (!ep.ok()) return ep.error();
    ep_ = *ep;
    if (ep_.tls) {
      if (Error err = tlslib::LoadSsl()) return err;
      if (settings.tls_config != nullptr) {
        SSL_CTX_up_ref(settings.tls_config->Ctx());  // the asio context frees its reference
        ssl_ = std::make_unique<asio::ssl::context>(settings.tls_config->Ctx());
      } else {
        // Without TLS settings the certificate is checked against the system's default CA paths.
        // The host name is set for each connection in Session.
        ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
        ssl_->set_default_verify_paths();
        ssl_->set_verify_mode(asio::ssl::verify_peer);
      }
    }
    // What the loop thread reads has to be in place before the thread is created below, since that
    // thread takes no lock for it.
    settings_ = std::move(settings);
    // A negative interval is raised to zero, which HeartbeatDue reads as no heartbeat.
    heartbeat_ = std::max(settings_.heartbeat_interval.value_or(kDefaultHeartbeat), std::chrono::nanoseconds::zero());
    state_.SetCallbacks(settings_.callbacks, settings_.instance_uid);
    // The callback posts instead of calling WakeHere directly, so woken_ and wake_ are touched on
    // the loop thread whichever thread reports a change.
    state_.SetWake([this] { asio::post(ioc_, [this] { WakeHere(); }); });
    std::tie(ctx_, cancel_) = Context::Background().WithCancel();
    started_ = true;
    thread_ = std::thread([this] {
      NameThisThread("opamp-ws");
      // Spawned before run(), which would return at once if the context had no work. When Run ends
      // and no handler is left, run() returns and the thread finishes.
      asio::co_spawn(ioc_, Run(), asio::detached);
      ioc_.run();
    });
    return {};
  }

  // Marks the client stopped, asks the loop to end, waits for the thread and then detaches it from
  // the status code. A repeated call returns without error and does nothing.
  Error Stop(const Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (!started_) return ErrNotStarted();
      if (stopped_) return {};
      stopped_ = true;
    }
    // The loop may be waiting in one of three places: the writer's wake timer, the pause between
    // attempts, or a connect or handshake. The handler ends whichever it is, and stopping_ is set
    // first so that the resumed code sees it.
    asio::post(ioc_, [this] {
      stopping_ = true;
      WakeHere();
      sleep_.cancel();
      if (connecting_ != nullptr) connecting_->cancel();
    });
    // The disconnect message and the close handshake are bounded by the
    // close time-out, and by the stop context's deadline: past it the loop
    // is abandoned.
    if (std::optional<Context::Clock::time_point> deadline = ctx.Deadline()) {
      std::unique_lock lock(mu_);
      // Run sets ended_ while holding mu_, so its notification cannot fall between the test here
      // and the wait. Past the deadline, ioc_.stop() makes run() return although the coroutines
      // have not finished, and the join below can complete.
      if (!ended_cv_.wait_until(lock, *deadline, [&] { return ended_.load(); })) {
        lock.unlock();
        ioc_.stop();
      }
    }
    thread_.join();
    // The callback holds this and would post to a context that nobody runs any more, so it is
    // removed once the thread has ended.
    state_.SetWake({});
    cancel_();
    return {};
  }

 private:
  // Must run on the loop thread. Cancelling affects a wait already in progress; the flag covers
  // the case where the writer is busy sending, because the next WaitWake sees it and returns at
  // once. Several wakes before that merge into one.
  void WakeHere() {
    woken_ = true;
    wake_.cancel();
  }

  // Until woken, or until `until` has come; whether it was woken.
  asio::awaitable<bool> WaitWake(SteadyClock::time_point until = SteadyClock::time_point::max()) {
    if (!woken_) {
      // The wait ends by expiry or by cancellation. The error code is ignored because woken_ tells
      // the two apart.
      wake_.expires_at(until);
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return std::exchange(woken_, false);
  }

  // When the next heartbeat is due: the interval after the last message
  // sent, while the agent reports heartbeats; never otherwise.
  SteadyClock::time_point HeartbeatDue() const {
    if (heartbeat_ <= std::chrono::nanoseconds::zero() || (state_.Capabilities() & kAgentReportsHeartbeat) == 0) {
      return SteadyClock::time_point::max();
    }
    // Subtracting from the maximum avoids overflow when the interval is huge. With a last message
    // at second 100 and an interval of 30 seconds, the result is second 130.
    if (last_sent_ > SteadyClock::time_point::max() - heartbeat_) return SteadyClock::time_point::max();
    return last_sent_ + std::chrono::duration_cast<SteadyClock::duration>(heartbeat_);
  }

  void ConnectFailed(const Error& err) {
    // Stop cancels a pending connect, and the error that follows from it is not reported as a
    // failure of the server.
    if (stopping_) return;
    opts_.logger.Debug("Connection to the OpAMP server failed", {ErrorField(err)});
    if (settings_.callbacks.on_connect_failed) settings_.callbacks.on_connect_failed(ctx_, err);
  }

  // The reconnect loop. It leaves when stopping_ is set, which is looked at both before a session
  // and after it, and then reports the end to Stop.
  asio::awaitable<void> Run() {
    Backoff backoff(opts_.initial_backoff, opts_.max_backoff);
    while (!stopping_) {
      const auto began = std::chrono::steady_clock::now();
      const bool connected = co_await Session();
      if (stopping_) break;
      std::chrono::nanoseconds wait{0};
      // A wait named by the server takes the place of the computed backoff. It is cleared here so
      // that it counts for one pause.
      if (retry_after_) {
        wait = *retry_after_;
        retry_after_.reset();
      } else if (connected) {
        // A connection that lasted is retried at once; one that the server
        // dropped right away backs off like a refused one.
        backoff.Reset();
        if (std::chrono::steady_clock::now() - began < opts_.initial_backoff) wait = backoff.Next();
      } else {
        wait = backoff.Next();
      }
      // Nothing suspends between this test of stopping_ and the start of the wait, so on the
      // single thread a cancel from Stop cannot slip in between and be lost.
      if (wait > std::chrono::nanoseconds::zero() && !stopping_) {
        sleep_.expires_after(wait);
        boost::system::error_code ec;
        co_await sleep_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  }

  asio::awaitable<Error> Connect(beast::tcp_stream& stream) {
    if (settings_.dial) {
      // The dial function is called directly on the loop thread, so nothing else on the loop
      // proceeds until it returns.
      Result<confignet::Socket> s = settings_.dial(ctx_);
      if (!s.ok()) co_return Errorf("dial: {}", s.error());
      // The stream gets a descriptor of its own, separate from the one held by s. After a
      // successful assign the stream closes it; on failure it has to be closed by hand.
      int fd = ::dup(s->fd());
      boost::system::error_code ec;
      // The protocol object is not looked at by reads and writes, so a
      // Unix socket rides in a TCP socket object.
      (void)stream.socket().assign(Tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return Error::New(fmt::format("dial: {}", ec.message()));
      }
      co_return Error();
    }
    Tcp::resolver resolver(ioc_);
    auto [rec, results] = co_await resolver.async_resolve(ep_.host, ep_.port, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return Error::New(fmt::format("resolve {}: {}", Quote(ep_.host), rec.message()));
    // Stop cancels the stream but not the resolver, so a stop during the lookup is noticed here,
    // before a connect begins.
    if (stopping_) co_return Context::Canceled();
    stream.expires_after(opts_.request_timeout);
    auto [cec, where] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return Error::New(fmt::format("connect to {}:{}: {}", ep_.host, ep_.port, cec.message()));
    co_return Error();
  }

  // Whether the connection was established.
  asio::awaitable<bool> Session() {
    beast::tcp_stream stream(ioc_);
    // A non-owning pointer through which Stop cancels a connect or handshake. It has to follow the
    // stream when that is moved into another layer, and must be cleared before the stream is
    // destroyed.
    connecting_ = &stream;
    Error err = co_await Connect(stream);
    if (err) {
      connecting_ = nullptr;
      ConnectFailed(err);
      co_return false;
    }
    if (!ep_.tls) {
      websocket::stream<beast::tcp_stream> ws(std::move(stream));
      co_return co_await Talk(ws);
    }
    beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), *ssl_);
    connecting_ = &beast::get_lowest_layer(tls);
    if (settings_.tls_config != nullptr) {
      // On this path the caller's TLS settings prepare the session. The other branch sets SNI and
      // the name that the certificate must carry.
      err = settings_.tls_config->PrepareClient(tls.native_handle(), ep_.host);
    } else {
      SSL_set_tlsext_host_name(tls.native_handle(), ep_.host.c_str());
      SSL_set1_host(tls.native_handle(), ep_.host.c_str());
    }
    if (!err) {
      beast::get_lowest_layer(tls).expires_after(opts_.request_timeout);
      auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
      if (hec) err = Error::New(fmt::format("tls handshake: {}", hec.message()));
    }
    if (err) {
      connecting_ = nullptr;
      ConnectFailed(err);
      co_return false;
    }
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(tls));
    co_return co_await Talk(ws);
  }

  template <class Stream>
  asio::awaitable<bool> Talk(websocket::stream<Stream>& ws) {
    connecting_ = &beast::get_lowest_layer(ws);
    beast::get_lowest_layer(ws).expires_after(opts_.request_timeout);
    const nethttp::Header headers = ConnectionHeaders(settings_);
    // The lambda keeps its own copy of the headers. Since insert adds a field without replacing
    // one of the same name, a header with two values is sent as two lines.
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, values] : headers.Items()) {
        for (const std::string& v : values) req.insert(name, v);
      }
    }));
    ws.binary(true);
    ws.read_message_max(kMaxMessage);
    websocket::response_type res;
    auto [ec] = co_await ws.async_handshake(res, ep_.host_header, ep_.target, asio::as_tuple(asio::use_awaitable));
    connecting_ = nullptr;
    if (ec) {
      const unsigned status = res.result_int();
      // Both statuses may carry a Retry-After header. Run uses the parsed value as the length of
      // its next pause.
      if (status == 503 || status == 429) retry_after_ = ParseRetryAfter(res[http::field::retry_after]);
      ConnectFailed(status != 0 && status != 101
                        ? Error::New(fmt::format("server refused the connection with status {}", status))
                        : Error::New(fmt::format("websocket handshake: {}", ec.message())));
      co_return false;
    }
    // Beast's WebSocket stream has its own timers, so the deadline of the TCP layer is switched
    // off. Left on, it would cut the open connection after request_timeout.
    beast::get_lowest_layer(ws).expires_never();
    // In Beast the handshake time-out also bounds the closing handshake. No idle limit is set, so
    // a silent server does not end the connection.
    ws.set_option(websocket::stream_base::timeout{.handshake_timeout = std::chrono::seconds(10),
                                                  .idle_timeout = websocket::stream_base::none(),
                                                  .keep_alive_pings = false});
    opts_.logger.Debug("Connected to the OpAMP server", {{"url", settings_.opamp_server_url}});
    if (settings_.callbacks.on_connect) settings_.callbacks.on_connect(ctx_);
    state_.MarkFullState();  // a new connection starts with the whole status
    reconnect_ = false;
    last_sent_ = SteadyClock::now();
    bool reader_done = false;
    // The reader uses ws and reader_done by reference, and both live in this coroutine's frame.
    // For that reason the loop below leaves only after the reader has set reader_done, even when
    // closing.
    asio::co_spawn(ioc_, Read(ws, reader_done), asio::detached);
    bool closing = false;
    while (!reader_done) {
      if (stopping_ || reconnect_) {
        // The closing exchange is started once. Later rounds wait until the reader has seen the
        // connection end.
        if (!closing) {
          closing = true;
          co_await Close(ws);
        }
        (void)co_await WaitWake();
        continue;
      }
      // Pending status goes before heartbeats, and the loop sends until none is left. A wake-up
      // without news just leads to another look at the conditions.
      if (state_.HasPending()) {
        co_await Send(ws, state_.Next(ctx_));
        continue;
      }
      // Idle: a message with only the identity keeps the connection known
      // to the server once the heartbeat interval has passed.
      if (!co_await WaitWake(HeartbeatDue()) && !reader_done && !stopping_ && !reconnect_) {
        co_await Send(ws, state_.Poll());
      }
    }
    co_return true;
  }

  // Called from the writer loop alone, which keeps to one write at a time as Beast requires. The
  // message may be a temporary, because it lives until the awaiting expression is complete.
  template <class Stream>
  asio::awaitable<void> Send(websocket::stream<Stream>& ws, const wire::AgentToServer& message) {
    const std::string framed = Frame(message.SerializeAsString());
    if (framed.size() > kMaxMessage) {
      opts_.logger.Error("Dropping an OpAMP message over the size limit", {{"size", framed.size()}});
      co_return;
    }
    // Messages of both kinds, status and heartbeat, move the due time, so heartbeats fill quiet
    // periods only.
    last_sent_ = SteadyClock::now();
    auto [wec, n] = co_await ws.async_write(asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    if (wec) {
      // It is unknown how much of the message arrived, so the next one has to carry the whole
      // status.
      state_.MarkFullState();
      beast::get_lowest_layer(ws).close();  // the reader ends with it
    }
  }

  // The agent-disconnect message, then the close handshake.
  template <class Stream>
  asio::awaitable<void> Close(websocket::stream<Stream>& ws) {
    const std::string framed = Frame(state_.Disconnect().SerializeAsString());
    auto [wec, n] = co_await ws.async_write(asio::buffer(framed), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code cec = wec;
    if (!wec) {
      auto [e] = co_await ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      cec = e;
    }
    // If the write or the handshake failed, closing the socket makes the pending read fail, which
    // ends the reader and in turn Talk.
    if (cec) beast::get_lowest_layer(ws).close();
  }

  template <class Stream>
  asio::awaitable<void> Read(websocket::stream<Stream>& ws, bool& done) {
    while (true) {
      // A fresh buffer per round, so that it holds exactly one message. Malformed messages are
      // logged and skipped without dropping the connection.
      beast::flat_buffer buf;
      auto [ec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!stopping_ && !reconnect_) opts_.logger.Debug("OpAMP connection ended", {{"reason", ec.message()}});
        break;
      }
      if (!ws.got_binary()) continue;
      const std::string message = beast::buffers_to_string(buf.data());
      Result<std::string> data = Unframe(message);
      if (!data.ok()) {
        opts_.logger.Error("Malformed message from the OpAMP server", {ErrorField(data.error())});
        continue;
      }
      wire::ServerToAgent msg;
      if (!msg.ParseFromString(*data)) {
        opts_.logger.Error("Cannot decode a message from the OpAMP server");
        continue;
      }
      ServerReaction r = state_.Process(ctx_, msg);
      if (r.command_error) opts_.logger.Error("OpAMP command failed", {ErrorField(r.command_error)});
      if (r.heartbeat_interval) {
        heartbeat_ = *r.heartbeat_interval;  // kept across reconnects
        WakeHere();                          // the writer takes the new due time
      }
      if (r.unavailable) {
        // The writer closes the connection on this flag, and Run then waits for retry_after_ if
        // the server gave one.
        reconnect_ = true;
        retry_after_ = r.retry_after;
        WakeHere();
      }
    }
    // This is the last use of the reference into Talk's frame. The flag is set before the wake so
    // that the writer finds it when it resumes.
    done = true;
    WakeHere();
  }

  ClientOptions opts_;
  StartSettings settings_;
  Endpoint ep_;
  std::unique_ptr<asio::ssl::context> ssl_;

  // Guards started_ and stopped_, and pairs with ended_cv_ for the hand-over of ended_.
  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool started_ = false, stopped_ = false;
  std::atomic<bool> ended_ = false;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;

  // Declared before the timers, which are bound to it at construction.
  asio::io_context ioc_;
  // Owned by the loop thread from here on.
  asio::steady_timer wake_{ioc_};
  asio::steady_timer sleep_{ioc_};
  bool woken_ = false, stopping_ = false, reconnect_ = false;
  // Null while an established connection is being served; Stop then relies on the wake timer, and
  // the writer closes in an orderly way.
  beast::tcp_stream* connecting_ = nullptr;
  std::optional<std::chrono::nanoseconds> retry_after_;
  std::chrono::nanoseconds heartbeat_ = kDefaultHeartbeat;
  SteadyClock::time_point last_sent_{};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Client> NewWebSocketClient(ClientOptions options) {
  return std::make_shared<WebSocketClient>(std::move(options));
}

}  // namespace quarnel::opamp
