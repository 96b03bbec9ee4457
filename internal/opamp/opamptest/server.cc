#include "internal/opamp/opamptest/server.h"

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <future>
#include <optional>
#include <set>
#include <type_traits>

namespace quarnel::opamptest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using Tcp = asio::ip::tcp;
using opamp::wire::AgentToServer;
using opamp::wire::ServerToAgent;

namespace {

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void Send(std::string framed) = 0;
  virtual void Close() = 0;
  virtual bool OpenWebSocket() const = 0;
};

using TLSStream = beast::ssl_stream<Tcp::socket>;

template <class S>
struct Conn final : ConnBase {
  template <class... A>
  explicit Conn(Tcp::socket s, A&... extra) : wake(s.get_executor()), stream(std::move(s), extra...) {}
  // Declared ahead of stream because members are built in that order: the executor has to be taken
  // from the socket before stream moves the socket away.
  asio::steady_timer wake;
  S stream;
  std::unique_ptr<websocket::stream<S>> ws;
  std::deque<std::string> out;
  bool closed = false;

  void Send(std::string framed) override {
    out.push_back(std::move(framed));
    // Cancelling the timer ends the wait in Write, which then finds the queue filled. If Write is
    // busy sending, there is no wait to cancel, and it looks at the queue again before it sleeps.
    wake.cancel();
  }
  void Close() override {
    closed = true;
    boost::system::error_code ec;
    // After an upgrade the stream has been moved into ws, so the socket to close is the one
    // beneath ws.
    if (ws) {
      (void)beast::get_lowest_layer(*ws).close(ec);
    } else {
      (void)beast::get_lowest_layer(stream).close(ec);
    }
    wake.cancel();
  }
  bool OpenWebSocket() const override { return ws != nullptr && !closed; }
};

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Framed(const ServerToAgent& m) { return std::string(1, '\0') + m.SerializeAsString(); }

// 16 bytes become 32 hex digits grouped 8-4-4-4-12, with a hyphen before bytes 4, 6, 8 and 10. Any
// other size gives an empty text. The cast keeps a byte such as 0xff from being formatted as a
// negative number.
std::string UUIDText(const std::string& b) {
  if (b.size() != 16) return "";
  std::string hex;
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return hex;
}

}  // namespace

struct Server::Impl {
  asio::io_context ioc;
  // Keeps run() from returning when nothing is pending, as can happen after Stop, so that a later
  // Start still finds a running loop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ioc.get_executor()};
  std::thread thread;
  uint16_t port = 0;

  // Loop thread only.
  std::shared_ptr<Tcp::acceptor> acceptor;
  std::set<std::shared_ptr<ConnBase>> conns;
  std::unique_ptr<asio::ssl::context> tls;
  std::vector<ServerToAgent> ws_waiting;

  // Guards what the loop thread shares with callers. It is mutable, like cv, because the const
  // getters and waits lock it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<Received> got;
  std::vector<std::string> violations;
  int ws_connections = 0, refusals = 0, gaps = 0;
  std::optional<uint64_t> last_seq;
  bool answered = false;
  Responder responder;
  std::vector<ServerToAgent> http_pushes;
  int refuse_status = 0, retry_after = 0;

  // Waits until f has run, so f may capture the caller's locals by reference. Called on the loop
  // thread it would wait forever, so a Responder must not call Push, Stop or Start. The caller
  // must not hold mu either: a handler queued ahead of f may need it.
  template <class F>
  void RunOnLoop(F f) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Violation(std::string text) {
    {
      std::lock_guard lock(mu);
      violations.push_back(std::move(text));
    }
    cv.notify_all();
  }

  // Records the message; the answer, or none for a disconnect.
  std::optional<ServerToAgent> Handle(const std::string& transport, const std::map<std::string, std::string>& headers,
                                      std::string body) {
    Received r{.transport = transport, .headers = headers, .body = body};
    if (!r.message.ParseFromString(body)) {
      Violation(transport + ": undecodable AgentToServer");
      return std::nullopt;
    }
    const AgentToServer& m = r.message;
    ServerToAgent reply;
    Responder respond;
    {
      std::lock_guard lock(mu);
      // Appended directly, since Violation would lock mu a second time.
      if (m.instance_uid().size() != 16) violations.push_back(transport + ": instance_uid is not 16 bytes");
      if (m.capabilities() == 0) violations.push_back(transport + ": capabilities not set");
      if (transport == "http") {
        auto ct = headers.find("content-type");
        if (ct == headers.end() || ct->second != "application/x-protobuf") {
          violations.push_back("http: Content-Type is not application/x-protobuf");
        }
        auto id = headers.find("opamp-instance-uid");
        if (id == headers.end() || id->second != UUIDText(m.instance_uid())) {
          violations.push_back("http: OpAMP-Instance-UID does not name the message's instance_uid");
        }
      }
      // After number 7, 8 is in order, while 9, or 7 again, counts as a gap. The very first
      // message has nothing to compare with. last_seq is kept across connections, transports and a
      // Stop and Start, so an agent has to go on counting when it reconnects.
      if (last_seq && m.sequence_num() != *last_seq + 1) {
        ++gaps;
        reply.set_flags(reply.flags() | 1);  // report the full state
      }
      last_seq = m.sequence_num();
      reply.set_instance_uid(m.instance_uid());
      if (!answered) reply.set_capabilities(1 | 4);  // accepts status and effective configuration
      answered = true;
      if (m.has_available_components() && m.available_components().components().empty() &&
          !m.available_components().hash().empty()) {
        reply.set_flags(reply.flags() | 2);  // send the components themselves
      }
      if (transport == "http") {
        for (const ServerToAgent& p : http_pushes) reply.MergeFrom(p);
        http_pushes.clear();
      }
      // Copied so that it can be called after mu is released; a responder that reads Messages()
      // would otherwise lock mu twice.
      respond = responder;
      got.push_back(std::move(r));
    }
    cv.notify_all();
    if (m.has_agent_disconnect()) return std::nullopt;
    if (respond) respond(m, reply);
    return reply;
  }

  asio::awaitable<void> Accept(std::shared_ptr<Tcp::acceptor> a) {
    while (true) {
      auto [ec, s] = co_await a->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (tls) {
        auto c = std::make_shared<Conn<TLSStream>>(std::move(s), *tls);
        conns.insert(c);
        asio::co_spawn(ioc, Serve(c), asio::detached);
      } else {
        auto c = std::make_shared<Conn<Tcp::socket>>(std::move(s));
        conns.insert(c);
        asio::co_spawn(ioc, Serve(c), asio::detached);
      }
    }
  }

  template <class S>
  asio::awaitable<void> Write(std::shared_ptr<Conn<S>> c) {
    // This one coroutine does all the message writes of a connection, because a WebSocket stream
    // allows a single async_write at a time; others only fill the queue. The timer is set never to
    // expire, so a cancel from Send or Close is what ends the wait.
    while (!c->closed) {
      if (c->out.empty()) {
        c->wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::string next = std::move(c->out.front());
      c->out.pop_front();
      auto [ec, n] = co_await c->ws->async_write(asio::buffer(next), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
  }

  template <class S>
  asio::awaitable<void> Serve(std::shared_ptr<Conn<S>> c) {
    if constexpr (std::is_same_v<S, TLSStream>) {
      auto [hec] = co_await c->stream.async_handshake(asio::ssl::stream_base::server,
                                                      asio::as_tuple(asio::use_awaitable));
      if (hec) {
        Violation("tls: handshake failed: " + hec.message());
        c->Close();
        conns.erase(c);
        co_return;
      }
    }
    // Kept across requests, because a read may already take in bytes of the next one. The parser
    // handles a single message and is made anew each time.
    beast::flat_buffer buf;
    while (!c->closed) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      auto [ec, n] = co_await http::async_read(c->stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      http::request<http::string_body> req = parser.release();
      std::map<std::string, std::string> headers;
      for (const auto& f : req) headers[Lower(std::string(f.name_string()))] = std::string(f.value());
      int refuse = 0, after = 0;
      {
        std::lock_guard lock(mu);
        refuse = refuse_status;
        after = retry_after;
        if (refuse != 0) ++refusals;
      }
      // Comes before the upgrade test, so a refusal hits WebSocket handshakes as well as polls. A
      // refused request does not reach Handle and is absent from Messages().
      if (refuse != 0) {
        cv.notify_all();
        http::response<http::string_body> res{static_cast<http::status>(refuse), req.version()};
        if (after != 0) res.set(http::field::retry_after, std::to_string(after));
        res.keep_alive(false);
        res.prepare_payload();
        [[maybe_unused]] auto [wec, wn] = co_await http::async_write(c->stream, res,
                                                                     asio::as_tuple(asio::use_awaitable));
        break;
      }
      if (websocket::is_upgrade(req)) {
        co_await ServeWebSocket(c, std::move(req), std::move(headers));
        break;
      }
      http::response<http::string_body> res{http::status::ok, req.version()};
      if (req.method() != http::verb::post) {
        Violation("http: a request that is not a POST");
        res.result(http::status::method_not_allowed);
      } else if (std::optional<ServerToAgent> reply = Handle("http", headers, req.body())) {
        res.set(http::field::content_type, "application/x-protobuf");
        res.body() = reply->SerializeAsString();
      }
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(c->stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) break;
    }
    c->Close();
    conns.erase(c);
  }

  template <class S>
  asio::awaitable<void> ServeWebSocket(std::shared_ptr<Conn<S>> c, http::request<http::string_body> req,
                                       std::map<std::string, std::string> headers) {
    c->ws = std::make_unique<websocket::stream<S>>(std::move(c->stream));
    c->ws->binary(true);
    auto [ec] = co_await c->ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mu);
      ++ws_connections;
    }
    cv.notify_all();
    // Messages pushed while no WebSocket was open go to the first one that opens, ahead of its
    // replies. Clearing the list keeps later connections from getting them again.
    for (const ServerToAgent& p : ws_waiting) c->Send(Framed(p));
    ws_waiting.clear();
    asio::co_spawn(ioc, Write(c), asio::detached);
    beast::flat_buffer buf;
    while (true) {
      auto [rec, n] = co_await c->ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      std::string data = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (!c->ws->got_binary()) {
        Violation("ws: a text message");
        continue;
      }
      if (data.empty() || data[0] != '\0') {
        Violation("ws: a message without the header 0");
        continue;
      }
      if (std::optional<ServerToAgent> reply = Handle("ws", headers, data.substr(1))) c->Send(Framed(*reply));
    }
  }

  void Listen() {
    auto a = std::make_shared<Tcp::acceptor>(ioc);
    Tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    a->open(ep.protocol());
    a->set_option(asio::socket_base::reuse_address(true));
    a->bind(ep);
    a->listen();
    // With port 0 the system picks a port. Storing it makes a later Start listen on the same one,
    // so URLs already given out stay valid.
    port = a->local_endpoint().port();
    acceptor = a;
    asio::co_spawn(ioc, Accept(a), asio::detached);
  }

  void CloseAll() {
    boost::system::error_code ec;
    if (acceptor) (void)acceptor->close(ec);
    acceptor.reset();
    // Close only makes pending operations fail; the coroutines resume later, so conns does not
    // change during this loop. Each one holds its own shared_ptr, and its later erase finds
    // nothing to remove.
    for (const auto& c : conns) c->Close();
    conns.clear();
  }
};

Server::Server(uint16_t port) : Server(ServerOptions{.port = port}) {}

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>()) {
  impl_->port = options.port;
  tls_ = !options.cert_file.empty();
  if (tls_) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(options.cert_file);
    impl_->tls->use_private_key_file(options.key_file, asio::ssl::context::pem);
  }
  // The loop has to run before RunOnLoop waits on it, and tls has to be set before Accept reads it
  // on that thread. Once RunOnLoop returns, Listen has stored the final port.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
  impl_->RunOnLoop([this] { impl_->Listen(); });
  port_ = impl_->port;
}

Server::~Server() {
  // Must come before stop(): a function posted to a stopped loop would not run, and RunOnLoop
  // would wait forever.
  impl_->RunOnLoop([this] { impl_->CloseAll(); });
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string Server::WSURL() const { return fmt::format("{}://127.0.0.1:{}/v1/opamp", tls_ ? "wss" : "ws", port_); }
std::string Server::HTTPURL() const {
  return fmt::format("{}://127.0.0.1:{}/v1/opamp", tls_ ? "https" : "http", port_);
}

void Server::Stop() {
  impl_->RunOnLoop([this] { impl_->CloseAll(); });
}

void Server::Start() {
  impl_->RunOnLoop([this] {
    // Makes the first reply after a restart state the server's capabilities again.
    impl_->answered = false;
    impl_->Listen();
  });
}

void Server::SetResponder(Responder responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

// The message is queued for both transports: the HTTP copy stays until the next POST is handled,
// even if a WebSocket got the message. mu is released before RunOnLoop, as the loop may need it
// first.
void Server::Push(const ServerToAgent& message) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->http_pushes.push_back(message);
  }
  impl_->RunOnLoop([this, &message] {
    bool sent = false;
    for (const auto& c : impl_->conns) {
      if (c->OpenWebSocket()) {
        c->Send(Framed(message));
        sent = true;
      }
    }
    if (!sent) impl_->ws_waiting.push_back(message);
  });
}

// Holds until changed: Refuse(503, 2) answers each request with 503 and "Retry-After: 2". Status 0
// returns to normal service, and 0 seconds leaves the header out.
void Server::Refuse(int status, int retry_after_seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse_status = status;
  impl_->retry_after = retry_after_seconds;
}

std::vector<Received> Server::Messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->got;
}

std::vector<std::string> Server::Violations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->violations;
}

int Server::WebSocketConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ws_connections;
}

int Server::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

int Server::SequenceGaps() const {
  std::lock_guard lock(impl_->mu);
  return impl_->gaps;
}

// pred runs with mu held, so it must work from its argument and not call Messages() or another
// getter. It is tested before the first wait, and on a timeout its last value is returned.
bool Server::WaitFor(const std::function<bool(const std::vector<Received>&)>& pred,
                     std::chrono::seconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->got); });
}

bool Server::WaitForViolation(const std::function<bool(const std::vector<std::string>&)>& pred,
                              std::chrono::seconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return pred(impl_->violations); });
}

// Joins the bodies in order of receipt, without the WebSocket header byte that ServeWebSocket cuts
// off.
std::string AllBytes(const std::vector<Received>& got) {
  std::string out;
  for (const Received& r : got) out += r.body;
  return out;
}

}  // namespace quarnel::opamptest
