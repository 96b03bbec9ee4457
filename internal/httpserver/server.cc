#include "internal/httpserver/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/base/line_limit.h"
#include "internal/base/listen_address.h"
#include "internal/base/thread.h"
#include "internal/httpserver/exchange.h"

namespace quarnel::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Proto = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Proto>;
using TcpStream = beast::basic_stream<Proto, asio::any_io_executor>;
using TlsStream = beast::ssl_stream<TcpStream>;
template <class Stream>
constexpr bool kIsTLS = std::is_same_v<Stream, TlsStream>;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t kChunk = 16384;
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kFrameHead = 9;
constexpr int32_t kMaxStreamID = 0x7fffffff;  // the highest stream id there is
// The payload of the PING that follows the first GOAWAY of a drain, and how
// long its ACK is waited for when the keepalive rules set no ping timeout.
constexpr std::array<uint8_t, 8> kDrainPing = {'d', 'r', 'a', 'i', 'n', 0, 0, 0};
constexpr std::chrono::milliseconds kDrainPingWait{1000};
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 16\r\n\r\n400 Bad Request\n";

const Error& ErrBodyTooLarge() {
  static const Error kErr = Error::Sentinel(std::string(kBodyTooLarge));
  return kErr;
}

const Error& ErrBodyAfterResponse() {
  static const Error kErr = Error::Sentinel(std::string(kBodyAfterResponse));
  return kErr;
}

const Error& ErrUnexpectedEOF() {
  static const Error kErr = Error::Sentinel("unexpected EOF");
  return kErr;
}

const Error& ErrServerClosed() {
  static const Error kErr = Error::Sentinel("http: Server closed");
  return kErr;
}

std::string FormatSockaddr(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(un->sun_path, strnlen(un->sun_path, n));
  }
  return {};
}

std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

void SplitTarget(nethttp::ServerRequest& r) {
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.raw_query = q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// At most n threads run handlers; a thread is started only when a task
// finds no thread to take it, so an idle server holds only the threads its
// busiest moment needed.
//
// A task wakes a sleeping thread only when no thread is already on its way
// to the queue (woken, or done with its task): a burst of requests costs
// one wake-up, not one each. The thread that takes a task and leaves more
// behind passes the turn on, so a task never waits behind a handler that
// blocks while a thread is free.
// One handler call: the exchange, its request, and the request's own body
// (which the handler may have replaced).
struct Task {
  std::shared_ptr<Exchange> ex;
  std::shared_ptr<nethttp::ServerRequest> req;
  const ReadCloser* own_body = nullptr;
};

class WorkerPool {
 public:
  // refuse answers, on the posting thread, a task no thread will take (a
  // handler that cannot be started while none runs), with the cause;
  // failed hears of every handler that cannot be started (outside the lock).
  WorkerPool(int n, std::function<void(Task&)> run, std::function<void(Task&, const Error&)> refuse,
             std::function<void(const Error&, bool refused)> failed)
      : max_(static_cast<size_t>(std::max(1, n))),
        run_(std::move(run)),
        refuse_(std::move(refuse)),
        failed_(std::move(failed)) {}
  ~WorkerPool() { Stop(); }
  void Post(Task task) {
    bool wake = false;
    Error not_started;
    std::deque<Task> refused;
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(task));
      wake = CallTakerLocked(&not_started);
      // No thread runs, and none could be started: nothing would ever take
      // what is queued.
      if (not_started && started_ == 0) refused.swap(tasks_);
    }
    if (wake) cv_.notify_one();
    if (not_started) failed_(not_started, !refused.empty());
    for (Task& t : refused) refuse_(t, not_started);
  }
  // Runs what is queued, then joins.
  void Stop() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    threads.clear();
  }
  size_t Active() const { return active_.load(); }

 private:
  // With tasks queued: makes sure a thread will take the next one. True
  // when a sleeping thread must be woken (after the lock is released);
  // a thread that could not be started sets *not_started.
  bool CallTakerLocked(Error* not_started = nullptr) {
    size_t searching = started_ - busy_ - idle_;  // awake, about to look at the queue
    if (searching + signalled_ > 0) return false;
    if (idle_ > signalled_) {
      ++signalled_;
      return true;
    }
    if (!stop_ && started_ < max_) {
      // A handler that cannot be started leaves the task to the running
      // ones (the next request tries again); with none running, Post
      // refuses it.
      Result<std::jthread> t = StartThread("http-handler", [this] { Run(); });
      if (t.ok()) {
        ++started_;
        threads_.push_back(std::move(t.value()));
      } else if (not_started != nullptr) {
        *not_started = t.error();
      }
    }
    return false;
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (tasks_.empty()) {
        if (stop_) return;
        ++idle_;
        cv_.wait(lock);
        --idle_;
        if (signalled_ > 0) --signalled_;
      }
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      ++busy_;
      bool wake = !tasks_.empty() && CallTakerLocked();
      lock.unlock();
      if (wake) cv_.notify_one();
      ++active_;
      run_(task);
      task = {};
      --active_;
      lock.lock();
      --busy_;
    }
  }
  const size_t max_;
  const std::function<void(Task&)> run_;
  const std::function<void(Task&, const Error&)> refuse_;
  const std::function<void(const Error&, bool)> failed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  size_t idle_ = 0;       // threads waiting for a task
  size_t signalled_ = 0;  // of those, woken and not yet back at the queue
  size_t busy_ = 0;       // threads running a task
  size_t started_ = 0;    // threads started
  bool stop_ = false;
  std::atomic<size_t> active_{0};
  std::vector<std::jthread> threads_;
};

// Counts one request from its handler's call until its answer went out,
// or its stream or connection ended: what a drain waits for, unlike a
// request whose body is still arriving.
class AnswerMark {
 public:
  AnswerMark() = default;
  AnswerMark(const AnswerMark&) = delete;
  AnswerMark& operator=(const AnswerMark&) = delete;
  ~AnswerMark() { End(); }
  void Begin(std::atomic<int64_t>& count) {
    if (count_ != nullptr) return;
    count_ = &count;
    count.fetch_add(1, std::memory_order_relaxed);
  }
  void End() {
    if (count_ == nullptr) return;
    count_->fetch_sub(1, std::memory_order_release);
    count_ = nullptr;
  }

 private:
  std::atomic<int64_t>* count_ = nullptr;
};

// Per-connection state shared by its coroutines (all on its loop) and
// the wake-ups posted by handler threads.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::any_io_executor ex, const Context& parent) : timer(ex) {
    auto [derived, cancel_func] = parent.WithCancel();
    ctx = derived;
    cancel = cancel_func;
  }
  ~Conn() { cancel(); }

  // What exchanges wake the connection with, from any thread. Wake-ups that
  // come while one is already on its way to the loop are one: the
  // connection then looks at every exchange named since (HTTP/2), or at
  // its one exchange (HTTP/1.1).
  class Wakeup final : public httpserver::Waker {
   public:
    Wakeup(std::weak_ptr<Conn> conn, asio::any_io_executor ex) : conn_(std::move(conn)), ex_(std::move(ex)) {}
    void Wake(int32_t tag) override {
      {
        std::lock_guard lock(mu_);
        if (tag != 0) tags_.push_back(tag);
        if (pending_) return;
        pending_ = true;
      }
      asio::post(ex_, [weak = conn_] {
        if (auto c = weak.lock()) {
          {
            std::lock_guard lock(c->wakeup_->mu_);
            c->wakeup_->pending_ = false;
          }
          c->WakeHere();
        }
      });
    }
    // The tags named since the last call (out is cleared first).
    void TakeTags(std::vector<int32_t>& out) {
      out.clear();
      std::lock_guard lock(mu_);
      out.swap(tags_);
    }

   private:
    friend class Conn;
    std::weak_ptr<Conn> conn_;
    asio::any_io_executor ex_;
    std::mutex mu_;
    bool pending_ = false;
    std::vector<int32_t> tags_;  // at most one per exchange: see Exchange::Unlist
  };
  const std::shared_ptr<Wakeup>& Waker() {
    if (!wakeup_) wakeup_ = std::make_shared<Wakeup>(weak_from_this(), timer.get_executor());
    return wakeup_;
  }
  // On the loop.
  void WakeHere() {
    woken = true;
    Resume();
  }
  // Returns once woken, closed, or at deadline.
  asio::awaitable<void> Wait(asio::steady_timer::time_point deadline = asio::steady_timer::time_point::max()) {
    if (closed) {
      // Nothing will wake a closed connection: yield to the loop, so that
      // a loop waiting here for another coroutine lets that one run.
      co_await asio::post(timer.get_executor(), asio::use_awaitable);
    }
    if (deadline == asio::steady_timer::time_point::max()) {
      // No timer: the wake-up resumes the coroutine itself.
      if (!woken && !closed) {
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
      }
    } else {
      while (!woken && !closed) {
        timer.expires_at(deadline);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) break;  // the deadline passed
      }
    }
    woken = false;
  }
  // On the loop: closes the transport, fails every exchange.
  void Close() {
    if (closed) return;
    closed = true;
    cancel();
    if (closer) closer();
    for (auto& weak : exchanges) {
      if (auto ex = weak.lock()) ex->Abort(ErrServerClosed());
    }
    Resume();
  }
  void Track(const std::shared_ptr<Exchange>& ex) {
    std::erase_if(exchanges, [](const std::weak_ptr<Exchange>& w) { return w.expired(); });
    exchanges.push_back(ex);
  }

  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  asio::steady_timer timer;
  bool woken = false;
  bool closed = false;
  std::function<void()> closer;
  std::function<void()> drain;  // on the loop: no new requests, close once the running ones ended
  std::vector<std::weak_ptr<Exchange>> exchanges;
  std::string remote_addr;
  bool tls = false;
  // A protocol serves it: before, in the TLS handshake or while the first
  // bytes are read, it holds no request and a drain closes it at once.
  bool serving = false;
  // HTTP/1.1: waiting for the next request's head (holding none), and
  // drained: the request in progress is answered with "Connection: close",
  // and no other is read.
  bool idle = false;
  bool draining = false;

 private:
  // Lets the coroutine in Wait go on.
  void Resume() {
    if (waiter_) {
      asio::post(timer.get_executor(), [h = std::move(*waiter_)]() mutable { std::move(h)(); });
      waiter_.reset();
    } else {
      timer.cancel();
    }
  }

  std::shared_ptr<Wakeup> wakeup_;
  // The coroutine waiting in Wait without a deadline.
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

template <class Stream>
void SetTimeout(Stream& s, std::chrono::milliseconds d) {
  if constexpr (requires { beast::get_lowest_layer(s).expires_after(d); }) {
    if (d.count() > 0) {
      beast::get_lowest_layer(s).expires_after(d);
    } else {
      beast::get_lowest_layer(s).expires_never();
    }
  }
}

// The time the next operations on s must end by (max: none).
template <class Stream>
void SetDeadline(Stream& s, asio::steady_timer::time_point deadline) {
  if constexpr (requires { beast::get_lowest_layer(s).expires_at(deadline); }) {
    if (deadline != asio::steady_timer::time_point::max()) {
      beast::get_lowest_layer(s).expires_at(deadline);
    } else {
      beast::get_lowest_layer(s).expires_never();
    }
  }
}

// Reads some bytes by the deadline. On a plain socket, bytes already
// received are taken at once (no timer, no trip through the loop); only a
// read that has to wait arms the deadline (calling before_wait first).
template <class Stream>
constexpr bool kReadsNow = !kIsTLS<Stream> && requires(Stream & s) {
  beast::get_lowest_layer(s).socket();
};

// The bytes the socket already holds, without waiting: nullopt when it
// would have to wait (or the stream cannot tell).
template <class Stream>
std::optional<std::tuple<boost::system::error_code, size_t>> ReadNow(Stream& s, asio::mutable_buffer b,
                                                                     asio::steady_timer::time_point deadline) {
  if constexpr (kReadsNow<Stream>) {
    auto& sock = beast::get_lowest_layer(s).socket();
    boost::system::error_code ec;
    if (deadline != asio::steady_timer::time_point::max() && asio::steady_timer::clock_type::now() >= deadline) {
      return std::tuple(boost::system::error_code(beast::error::timeout), size_t{0});
    }
    if (!sock.non_blocking()) sock.non_blocking(true, ec);
    if (!ec) {
      size_t n = sock.read_some(b, ec);
      if (!ec) return std::tuple(ec, n);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return std::tuple(ec, size_t{0});
    }
  }
  return std::nullopt;
}

template <class Stream, class BeforeWait>
asio::awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(Stream& s, asio::mutable_buffer b,
                                                                        asio::steady_timer::time_point deadline,
                                                                        BeforeWait before_wait) {
  if (auto now = ReadNow(s, b, deadline)) co_return *now;
  before_wait();
  SetDeadline(s, deadline);
  co_return co_await s.async_read_some(b, asio::as_tuple(asio::use_awaitable));
}

template <class Stream>
void CloseStream(Stream& s) {
  boost::system::error_code ec;
  if constexpr (requires { beast::get_lowest_layer(s).socket(); }) {
    beast::get_lowest_layer(s).socket().shutdown(Proto::socket::shutdown_both, ec);
    beast::get_lowest_layer(s).socket().close(ec);
  } else {
    beast::get_lowest_layer(s).close();
  }
}

// Appends v in decimal.
template <class Int>
void AppendDecimal(std::string& out, Int v) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, end);
}

std::string HeadText(int status, const nethttp::HeaderFields& h, bool keep, std::optional<size_t> content_length,
                     bool chunked) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  size_t size = 64 + reason.size();
  for (const auto& [k, v] : h.Fields()) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  AppendDecimal(out, status);
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [k, v] : h.Fields()) {
    if (AsciiEqualFold(k, "Content-Length") || AsciiEqualFold(k, "Transfer-Encoding") ||
        AsciiEqualFold(k, "Connection")) {
      continue;
    }
    // Header values never carry line breaks onto the wire.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (content_length) {
    out += "Content-Length: ";
    AppendDecimal(out, *content_length);
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Whether the request's body length can be trusted from its
// Transfer-Encoding: true without that field, or when the last coding of
// all its values, in order, is "chunked" (any case, no parameters). Any
// other final coding (identity, gzip, a misspelt chunked, chunked followed
// by another) leaves the body without a reliable end (RFC 9112 6.1, 6.3):
// such a request is refused and its connection closed, so that its bytes can
// never be read as a request of their own.
template <class Fields>
bool TransferEncodingFramed(const Fields& fields) {
  bool present = false;
  std::string_view last;
  for (const auto& f : fields) {
    if (f.name() != http::field::transfer_encoding) continue;
    present = true;
    std::string_view v = f.value();
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) last = item;
    }
  }
  return !present || AsciiEqualFold(last, "chunked");
}

bool StatusHasBody(int status) { return !(status < 200 || status == 204 || status == 304); }

bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Header fields as nghttp2 takes them (it copies them): names in lower
// case, copied into one buffer only when they are not already; values as
// they are. Points into the fields it is filled from.
class NVList {
 public:
  explicit NVList(const nethttp::HeaderFields& h) {
    size_t upper = 0;
    for (const auto& [k, v] : h.Fields()) {
      if (HasUpper(k)) upper += k.size();
    }
    lowered_.reserve(upper);  // never grows past this: the views stay valid
  }
  // name in lower case; valid while this list lives.
  std::string_view Lower(std::string_view name) {
    if (!HasUpper(name)) return name;
    size_t at = lowered_.size();
    for (char c : name) lowered_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return std::string_view(lowered_).substr(at, name.size());
  }
  void Add(std::string_view name, std::string_view value) {
    nva_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE});
  }
  const nghttp2_nv* data() const { return nva_.data(); }
  size_t size() const { return nva_.size(); }

 private:
  std::string lowered_;
  boost::container::small_vector<nghttp2_nv, 16> nva_;
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(Options opts)
      : opts_(std::move(opts)),
        workers_(
            opts_.workers, [this](Task& t) { Run(t); }, [this](Task& t, const Error&) { Refuse(t); },
            [this](const Error& err, bool refused) { NoteHandlerNotStarted(err, refused); }) {
    // One event loop per I/O thread: a connection lives on one of them,
    // so its coroutines need no strand, and wake-ups from handler threads
    // reach one loop rather than any thread of a shared one.
    for (int i = 0; i < std::max(1, opts_.io_threads); ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    auto [ctx, cancel] = Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = cancel;
  }
  ~Impl() { Shutdown(); }

  void Log(std::string_view line) const {
    if (opts_.error_log) opts_.error_log(line);
  }

  // Inside a handler of what a request handler threw: one line at once,
  // then at most one a second with the number left out since.
  void NoteHandlerFailure() noexcept {
    try {
      if (int64_t left_out = 0; failures_.Allow(left_out)) {
        Log(fmt::format("request handler failed: {} ({} more left out since the last line)", CurrentExceptionText(),
                        left_out));
      }
    } catch (...) {  // nothing left to log with
    }
  }

  // A handler thread that cannot be made (a pids limit): the first at
  // once, then at most one line a minute with the number left out since.
  void NoteHandlerNotStarted(const Error& err, bool refused) noexcept {
    try {
      if (int64_t left_out = 0; not_started_.Allow(left_out)) {
        Log(fmt::format("cannot start a request handler: {}; {} ({} more left out since the last line)", err,
                        refused ? "answered 503 Service Unavailable" : "left to the running handlers", left_out));
      }
    } catch (...) {  // nothing left to log with
    }
  }

  // On the connection's thread, for a request no handler thread will take:
  // 503, and the connection closes when its body was not read to the end.
  void Refuse(Task& t) {
    t.ex->Unbounded();  // nothing drains the response while this runs
    t.ex->CloseBody();
    nethttp::PlainError(*t.ex, "Service Unavailable", 503);
    if (t.req->body && t.req->body.get() != t.own_body) (void)t.req->body->Close();
    t.ex->Finish();
  }

  Error Serve(Listener l) {
    std::lock_guard lock(mu_);
    if (serving_ || stopped_) return Error::New("server already serving or shut down");
    serving_ = true;
    listener_ = std::move(l);
    if (listener_.tls_ != nullptr) {
      SSL_CTX_up_ref(listener_.tls_);
      ssl_ctx_ = std::make_unique<asio::ssl::context>(listener_.tls_);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(listener_.fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      return Error::New(fmt::format("listener: {}", std::strerror(errno)));
    }
    acceptor_ = std::make_unique<Acceptor>(*loops_[0]);
    accept_timer_ = std::make_unique<asio::steady_timer>(*loops_[0]);
    boost::system::error_code ec;
    (void)acceptor_->assign(Proto(ss.ss_family, ss.ss_family == AF_UNIX ? 0 : IPPROTO_TCP), listener_.Release(), ec);
    if (ec) return Error::New(fmt::format("listener: {}", ec.message()));
    for (auto& loop : loops_) work_.emplace_back(loop->get_executor());
    Accept();
    for (auto& loop : loops_)
      io_threads_.emplace_back([l = loop.get()] {
        NameThisThread("http-io");
        l->run();
      });
    return {};
  }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cancel_();
    CloseListener();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      // A connection accepted from now on is closed at once (Start), so
      // the snapshot holds every connection left to close.
      std::lock_guard lock(conns_mu_);
      closing_ = true;
      for (auto& w : conns_) {
        if (auto c = w.lock()) conns.push_back(c);
      }
    }
    for (auto& c : conns) {
      asio::post(c->timer.get_executor(), [c] { c->Close(); });
    }
    conns.clear();
    work_.clear();
    // Connections end once closed; wait for them, then stop.
    for (int i = 0; i < 500 && ActiveConnections() > 0 && !io_threads_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& loop : loops_) loop->stop();
    io_threads_.clear();
    // The I/O threads are joined, so nothing runs on a connection's loop:
    // close what is still open here (a connection accepted after the
    // snapshot above, or one whose posted close never ran), so that no
    // worker stays blocked on an exchange that nobody will finish.
    {
      std::lock_guard lock(conns_mu_);
      for (auto& w : conns_) {
        if (auto c = w.lock()) conns.push_back(c);
      }
    }
    for (auto& c : conns) c->Close();
    conns.clear();
    workers_.Stop();
  }

  size_t ActiveConnections() {
    std::lock_guard lock(conns_mu_);
    std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
    return conns_.size();
  }
  size_t ActiveRequests() const { return workers_.Active(); }
  size_t AnswersPending() const {
    return static_cast<size_t>(std::max<int64_t>(0, answering_.load(std::memory_order_acquire)));
  }

  // Stops accepting: the listening socket closes on its loop.
  void CloseListener() {
    asio::post(*loops_[0], [this] {
      boost::system::error_code ec;
      if (acceptor_) (void)acceptor_->close(ec);
      if (accept_timer_) accept_timer_->cancel();
    });
  }

  void Drain() {
    draining_.store(true, std::memory_order_release);
    // No connection is taken from now on: one that came meanwhile would
    // only be told to go, and a client that reconnects at once would keep
    // the stop waiting for connections to end.
    CloseListener();
    std::lock_guard lock(conns_mu_);
    closing_ = true;
    for (auto& w : conns_) {
      if (auto c = w.lock()) {
        asio::post(c->timer.get_executor(), [c] {
          if (c->drain) {
            c->drain();
          } else if (!c->serving) {
            c->Close();
          }
        });
      }
    }
  }

  void Accept() {
    if (!acceptor_->is_open()) return;
    // At max_connections open, the next connection waits in the listener's
    // queue until one closes (ConnectionEnded).
    if (opts_.max_connections > 0 && open_connections_.load() >= opts_.max_connections) {
      accept_waiting_ = true;
      return;
    }
    // Each connection goes to the next loop in turn.
    asio::io_context& loop = *loops_[next_loop_++ % loops_.size()];
    acceptor_->async_accept(loop, [this](boost::system::error_code ec, Proto::socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
      if (ec) return PauseAccepting(ec);
      accept_pause_ = {};
      Start(std::move(sock));
      Accept();
    });
  }

  // On loops_[0]: accepting failed (no descriptor left, no memory for the
  // socket). The waiting connections stay in the listener's queue; trying
  // again at once would fail at once and take a whole core, so the next try
  // comes after a pause that doubles up to a second while the failures last.
  // One line says so, at most once every kAcceptLogEvery.
  void PauseAccepting(const boost::system::error_code& ec) {
    static constexpr std::chrono::milliseconds kFirstPause{5};
    static constexpr std::chrono::milliseconds kLongestPause{1000};
    static constexpr std::chrono::seconds kAcceptLogEvery{10};
    accept_pause_ = accept_pause_.count() == 0 ? kFirstPause : std::min(accept_pause_ * 2, kLongestPause);
    const auto now = Clock::now();
    if (now >= next_accept_log_) {
      next_accept_log_ = now + kAcceptLogEvery;
      // The code alone, no call through the error's category: with no
      // descriptor left, the sanitizers' checks of such calls fail.
      const int code = ec.value();
      const bool descriptors = code == EMFILE || code == ENFILE;
      Log(fmt::format("{}: accepting paused", descriptors ? "too many open files" : std::strerror(code)));
    }
    accept_timer_->expires_after(accept_pause_);
    accept_timer_->async_wait([this](boost::system::error_code wait_ec) {
      if (wait_ec || !acceptor_->is_open()) return;
      Accept();
    });
  }

  // On any loop, once a connection's socket is closed.
  void ConnectionEnded() {
    if (opts_.max_connections <= 0) return;
    --open_connections_;
    asio::post(*loops_[0], [this] {
      if (!accept_waiting_ || !acceptor_ || !acceptor_->is_open()) return;
      accept_waiting_ = false;
      Accept();
    });
  }

  void Start(Proto::socket sock) {
    auto conn = std::make_shared<Conn>(sock.get_executor(), ctx_);
    conn->remote_addr = PeerAddr(sock.native_handle());
    {
      std::lock_guard lock(conns_mu_);
      // Accepted as the listener was closing (a drain or a shutdown began):
      // closed at once, never served.
      if (closing_) {
        boost::system::error_code ec;
        (void)sock.close(ec);
        return;
      }
      if (opts_.max_connections > 0) ++open_connections_;
      std::erase_if(conns_, [](const std::weak_ptr<Conn>& w) { return w.expired(); });
      conns_.push_back(conn);
    }
    // The socket was accepted onto its loop; its coroutines run there.
    auto ex = sock.get_executor();
    asio::co_spawn(ex, RunCounted(conn, std::move(sock)), asio::detached);
  }

  asio::awaitable<void> RunCounted(std::shared_ptr<Conn> conn, Proto::socket sock) {
    co_await RunSocket(std::move(conn), std::move(sock));
    ConnectionEnded();
  }

  asio::awaitable<void> RunSocket(std::shared_ptr<Conn> conn, Proto::socket sock) {
    TcpStream stream(std::move(sock));
    if (ssl_ctx_) {
      conn->tls = true;
      TlsStream ts(std::move(stream), *ssl_ctx_);
      conn->closer = [&ts] { CloseStream(ts); };
      SetTimeout(ts, opts_.read_header_timeout.count() > 0 ? opts_.read_header_timeout : std::chrono::seconds(60));
      auto [ec] = co_await ts.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        Log(fmt::format("http: TLS handshake error from {}: {}", conn->remote_addr, ec.message()));
        CloseStream(ts);
        conn->closer = nullptr;
        co_return;
      }
      conn->serving = true;
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(ts.native_handle(), &proto, &proto_len);
      beast::flat_buffer buf;
      if (std::string_view(reinterpret_cast<const char*>(proto), proto_len) == "h2") {
        co_await ServeHTTP2(conn, ts, buf);
      } else {
        co_await ServeHTTP1(conn, ts, buf);
      }
      CloseStream(ts);
      conn->closer = nullptr;
      co_return;
    }
    conn->closer = [&stream] { CloseStream(stream); };
    co_await ServeDetect(conn, stream);
    CloseStream(stream);
    conn->closer = nullptr;
  }

  // Clear text: the HTTP/2 preface selects HTTP/2, anything else HTTP/1.1.
  template <class Stream>
  asio::awaitable<void> ServeDetect(std::shared_ptr<Conn> conn, Stream& stream) {
    beast::flat_buffer buf;
    SetTimeout(stream, opts_.read_header_timeout);
    for (;;) {
      std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
      if (got.size() >= kPreface.size() || kPreface.substr(0, got.size()) != got) break;
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(kPreface.size() - got.size()),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buf.commit(n);
    }
    conn->serving = true;
    std::string_view got(static_cast<const char*>(buf.data().data()), buf.size());
    if (got.size() >= kPreface.size() && got.substr(0, kPreface.size()) == kPreface) {
      co_await ServeHTTP2(conn, stream, buf);
    } else {
      co_await ServeHTTP1(conn, stream, buf);
    }
  }

  // ---------------------------------------------------------------- HTTP/1.1

  // a then b. Over TLS in one buffer: the TLS stream of Boost 1.81 sent
  // only the first buffer of a sequence here; elsewhere both go in one
  // gathering write.
  template <class Stream>
  asio::awaitable<bool> WriteAll(Stream& stream, std::string_view a, std::string_view b = {}) {
    SetTimeout(stream, opts_.write_timeout);
    if constexpr (!kIsTLS<Stream>) {
      std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
      auto [ec, n] = co_await asio::async_write(stream, bufs, asio::as_tuple(asio::use_awaitable));
      co_return !ec;
    }
    std::string joined;
    if (!b.empty()) {
      joined.reserve(a.size() + b.size());
      joined.append(a).append(b);
      a = joined;
    }
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(a), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  template <class Stream>
  asio::awaitable<void> ServeHTTP1(std::shared_ptr<Conn> conn, Stream& stream, beast::flat_buffer& buf) {
    bool first = true;
    std::vector<uint8_t> chunk;  // a chunked body's reads (allocated when one comes)
    std::vector<uint8_t> whole;  // a response that ended within one window
    // A drain closes a connection that waits for its next request at once,
    // and one with a request in progress once its answer went out.
    conn->drain = [c = conn.get()] {
      c->draining = true;
      if (c->idle) c->Close();
    };
    struct DrainReset {
      Conn* c;
      ~DrainReset() { c->drain = nullptr; }
    } drain_reset{conn.get()};
    for (;;) {
      if (conn->closed || conn->draining) co_return;
      conn->idle = true;
      http::request_parser<http::buffer_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts_.max_header_bytes, UINT32_MAX)));
      parser.body_limit(boost::none);
      auto wait = opts_.read_header_timeout;
      if (!first) {
        auto idle = opts_.idle_timeout.count() > 0 ? opts_.idle_timeout : opts_.read_timeout;
        if (idle.count() > 0) wait = idle;
      }
      SetTimeout(stream, wait);
      auto [ec, n] = co_await http::async_read_header(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
      conn->idle = false;
      if (ec) {
        if (ec == http::error::header_limit) {
          (void)co_await WriteAll(stream,
                                  "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                  "Content-Length: 36\r\n\r\n431 Request Header Fields Too Large\n");
        } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != beast::error::timeout && ec != asio::error::connection_reset &&
                   ec != asio::ssl::error::stream_truncated) {
          (void)co_await WriteAll(stream, kBadRequest);
        }
        co_return;
      }
      first = false;
      auto& msg = parser.get();
      if (!TransferEncodingFramed(msg)) {
        // The peer may already have sent what follows: it sees the answer
        // rather than a reset.
        if (co_await WriteAll(stream, kBadRequest)) co_await Linger(stream);
        co_return;
      }
      auto req = std::make_shared<nethttp::ServerRequest>();
      req->method = std::string(msg.method_string());
      req->target = std::string(msg.target());
      SplitTarget(*req);
      req->proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      req->header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
      for (const auto& f : msg) req->header.Add(f.name_string(), f.value());
      req->host = std::string(req->header.Get("Host"));
      req->remote_addr = conn->remote_addr;
      req->tls = conn->tls;
      if (parser.content_length()) req->content_length = static_cast<int64_t>(*parser.content_length());
      if (parser.is_done() && !parser.chunked()) req->content_length = 0;
      bool keep = msg.keep_alive() && opts_.keep_alives;
      bool is_head = msg.method() == http::verb::head;

      // A handler that never blocks runs here once a body of at most one
      // window is in: nothing then waits for a worker thread.
      bool run_here = inline_ && (parser.is_done() || (parser.content_length() && !parser.chunked() &&
                                                       *parser.content_length() <= opts_.body_window));
      // One request at a time: the request's context is the connection's.
      auto ex = std::make_shared<Exchange>(opts_.response_window, run_here ? nullptr : conn->Waker(), conn->ctx,
                                           nullptr);
      ex->WakeOnHead(false);  // the head goes out with the body or once a window is full
      ex->WakeOnlyWhenNeeded(true);
      if (run_here) {
        ex->Unbounded();
      } else {
        conn->Track(ex);
      }
      req->ctx = ex->RequestContext();
      req->body = std::make_unique<BodyReader>(ex);
      if (parser.is_done()) ex->EndBody({});
      if (!parser.is_done() && AsciiEqualFold(req->header.Get("Expect"), "100-continue")) {
        if (!co_await WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n")) {
          ex->Abort({});
          co_return;
        }
      }
      // Body: at most one window ahead of the handler, all of it within
      // read_timeout. A body of declared length is read straight from the
      // socket into the exchange (the parser copies through small reads);
      // what came with the head is taken first, and nothing past the body's
      // end is read, so a pipelined request stays for the next head read.
      const bool sized = parser.content_length().has_value() && !parser.chunked();
      // The loop below waits for room only in a full window: a read that
      // leaves the window not full has nothing to wake it for.
      ex->WakeOnReadWhenFull(opts_.body_window);
      // A handler waiting with room of its own is filled in place by reads
      // that do not wait; a read that would wait goes through the window.
      if constexpr (kReadsNow<Stream>) {
        if (sized) ex->AllowDirectReads();
      }
      // The handler gets the request once its body is in, or a whole window
      // of it, or it failed: a body still arriving holds no worker.
      bool dispatched = run_here;
      AnswerMark answering;
      if (run_here) answering.Begin(answering_);
      auto dispatch = [&] {
        if (dispatched) return;
        dispatched = true;
        answering.Begin(answering_);
        Dispatch(ex, req);
      };

      uint64_t left = sized ? *parser.content_length() : 0;
      bool body_done = parser.is_done();
      const auto deadline = opts_.read_timeout.count() > 0 ? Clock::now() + opts_.read_timeout
                                                           : Clock::time_point::max();
      // A read that waits ends by the deadline, or body_idle_timeout after
      // it began: a peer that stops sending lets go of its handler.
      auto read_by = [&] {
        if (opts_.body_idle_timeout.count() <= 0) return deadline;
        return std::min(deadline, Clock::now() + std::chrono::duration_cast<Clock::duration>(opts_.body_idle_timeout));
      };
      int64_t total = 0;
      if (sized && left > 0) ex->ReserveBody(static_cast<size_t>(std::min<uint64_t>(left, opts_.body_window)));
      while (!body_done) {
        if (ex->BodyBuffered() >= opts_.body_window) dispatch();
        while (ex->BodyBuffered() >= opts_.body_window && !ex->BodyAbandoned() && !conn->closed &&
               ex->DataQueued() < opts_.response_window) {
          ex->WakeReader();
          co_await conn->Wait();
        }
        if (conn->closed) co_return;
        if (ex->BodyAbandoned() || ex->DataQueued() >= opts_.response_window) {
          // The response goes out now and the rest of the body is not
          // read: a handler reading on must fail rather than wait for
          // bytes that will never come while this loop waits for it.
          ex->EndBody(ErrBodyAfterResponse());
          keep = false;
          break;
        }
        // Never more than the window: what is read lands next to what the
        // handler has not taken yet.
        size_t room = opts_.body_window - std::min<size_t>(ex->BodyBuffered(), opts_.body_window);
        const uint8_t* got_data = nullptr;
        size_t got = 0;
        bool lent = false;
        bool direct = false;
        boost::system::error_code ec2;
        if (sized) {
          const size_t want = static_cast<size_t>(std::min<uint64_t>(std::min(room, kChunk), left));
          if (buf.size() > 0) {
            // Body bytes that came with the head.
            got = std::min(want, buf.size());
            got_data = static_cast<const uint8_t*>(buf.data().data());
          } else {
            std::optional<std::tuple<boost::system::error_code, size_t>> now;
            if (std::span<uint8_t> mine = ex->LendBodyDirect(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)));
                !mine.empty()) {
              // Into the waiting handler's buffer, as much as it has room for.
              now = ReadNow(stream, asio::mutable_buffer(mine.data(), mine.size()), read_by());
              if (now) {
                lent = true;
                direct = true;
                std::tie(ec2, got) = *now;
              } else {
                ex->CommitBody(0, /*wake_reader=*/true);  // the handler takes what it has
              }
            }
            if (!now) {
              // Straight into the exchange's buffer, as much as there is room for.
              std::span<uint8_t> space = ex->LendBody(want);
              lent = true;
              asio::mutable_buffer into(space.data(), space.size());
              std::tie(ec2, got) = co_await ReadSome(stream, into, read_by(), [&ex] { ex->WaitingForSocket(); });
            }
          }
          left -= got;
          body_done = left == 0;
        } else {
          if (chunk.empty()) chunk.resize(kChunk);
          const size_t want = std::min(chunk.size(), room);
          msg.body().data = chunk.data();
          msg.body().size = want;
          SetDeadline(stream, read_by());
          std::tie(ec2, std::ignore) = co_await http::async_read(stream, buf, parser,
                                                                 asio::as_tuple(asio::use_awaitable));
          if (ec2 == http::error::need_buffer) ec2 = {};
          got = want - msg.body().size;
          got_data = chunk.data();
          body_done = parser.is_done();
        }
        if (ec2) {
          if (lent) ex->CommitBody(0);
          ex->EndBody(ErrUnexpectedEOF());
          ex->Abort(ErrUnexpectedEOF());
          dispatch();  // the handler sees the failed read
          co_return;
        }
        total += static_cast<int64_t>(got);
        const bool too_large = opts_.max_body_bytes > 0 && total > opts_.max_body_bytes;
        const size_t take = too_large ? got - static_cast<size_t>(total - opts_.max_body_bytes) : got;
        if (lent) {
          // The handler is woken for half a window at a time (or when this
          // loop is about to wait): one wake-up per read would cost more
          // than the copy it starts.
          ex->CommitBody(take, direct ? left == 0 : ex->BodyBuffered() + take >= opts_.body_window / 2 || left == 0);
        } else {
          ex->PushBody(std::span<const uint8_t>(got_data, take));
          if (sized) buf.consume(got);
        }
        if (too_large) {
          ex->EndBody(ErrBodyTooLarge());
          keep = false;
          break;
        }
        if (body_done) ex->EndBody({});
      }
      bool body_complete = body_done;
      dispatch();
      if (run_here) {
        Task task{.ex = ex, .req = req, .own_body = req->body.get()};
        Run(task);
      }

      // Response: whole when the handler ends within one window, else chunked.
      while (!ex->Finished() && ex->DataQueued() < opts_.response_window && !conn->closed) co_await conn->Wait();
      if (conn->closed) co_return;
      int status = 200;
      nethttp::HeaderFields head;
      (void)ex->TakeHead(status, head);
      bool body_allowed = StatusHasBody(status) && !is_head;
      // Once the server drains, an answer is the connection's last even
      // before the drain posted to its loop ran: it would otherwise stay
      // open, idle, and hold a stop that waits for the connections to close.
      if (!body_complete || conn->draining || draining_.load(std::memory_order_acquire)) keep = false;
      if (ex->Finished()) {
        ex->TakeAllData(whole);
        std::optional<size_t> cl;
        if (StatusHasBody(status)) cl = whole.size();
        // No temporaries inside co_await expressions (g++ 12 destroys them twice).
        std::string head_text = HeadText(status, head, keep, cl, false);
        std::string_view data(reinterpret_cast<const char*>(whole.data()), body_allowed ? whole.size() : 0);
        bool ok = co_await WriteAll(stream, head_text, data);
        if (!ok) {
          ex->Abort({});
          co_return;
        }
      } else {
        ex->WakeOnlyWhenNeeded(false);  // every write is sent on from now on
        std::string head_text = HeadText(status, head, keep, std::nullopt, body_allowed);
        bool ok = co_await WriteAll(stream, head_text);
        if (!ok) {
          ex->Abort({});
          co_return;
        }
        std::string data;
        for (;;) {
          bool ended = false;
          data.resize(ex->DataQueued());
          data.resize(ex->TakeData(reinterpret_cast<uint8_t*>(data.data()), data.size(), &ended));
          if (!data.empty() && body_allowed) {
            std::string size_line = fmt::format("{:x}\r\n", data.size());
            data += "\r\n";
            if (!co_await WriteAll(stream, size_line, data)) {
              ex->Abort({});
              co_return;
            }
          }
          if (ended) break;
          if (!data.empty()) continue;
          co_await conn->Wait();
          if (conn->closed) co_return;
        }
        if (body_allowed && !co_await WriteAll(stream, "0\r\n\r\n")) co_return;
      }
      answering.End();
      if (!keep) {
        if (!body_complete) co_await Linger(stream);
        co_return;
      }
    }
  }

  // After answering a request whose body was not read to its end: stop
  // sending, then read and drop what the peer still sends for a short while,
  // so that it sees the answer rather than a reset.
  template <class Stream>
  asio::awaitable<void> Linger(Stream& stream) {
    if constexpr (requires { beast::get_lowest_layer(stream).socket(); }) {
      boost::system::error_code ec;
      (void)beast::get_lowest_layer(stream).socket().shutdown(Proto::socket::shutdown_send, ec);
      std::vector<uint8_t> sink(kChunk);
      size_t dropped = 0;
      SetTimeout(stream, std::chrono::seconds(1));
      while (dropped < (4u << 20)) {
        auto [ec2, n] = co_await beast::get_lowest_layer(stream).async_read_some(asio::buffer(sink),
                                                                                 asio::as_tuple(asio::use_awaitable));
        if (ec2) break;
        dropped += n;
      }
    }
    co_return;
  }

  void Dispatch(const std::shared_ptr<Exchange>& ex, const std::shared_ptr<nethttp::ServerRequest>& req) {
    workers_.Post({.ex = ex, .req = req, .own_body = req->body.get()});
  }

  // On a worker thread.
  void Run(Task& t) {
    if (const nethttp::HandlerPtr& handler = opts_.handler) {
      try {
        handler->ServeHTTP(*t.ex, *t.req);
      } catch (...) {
        // A throwing handler ends its own request only, answered 500 when
        // nothing was sent yet, and is logged.
        NoteHandlerFailure();
        try {
          if (t.ex->Status() == 0) nethttp::PlainError(*t.ex, "Internal Server Error", 500);
        } catch (...) {  // the exchange still ends below
        }
      }
    }
    // A step may have replaced or taken the body; the exchange ends it
    // anyway (Finish drops what the handler left of its own).
    if (t.req->body && t.req->body.get() != t.own_body) (void)t.req->body->Close();
    t.ex->Finish();
  }

  // ---------------------------------------------------------------- HTTP/2

  using Clock = asio::steady_timer::clock_type;

  struct H2Stream {
    int32_t id = 0;
    // Set while a header block of this stream is being received.
    std::optional<Clock::time_point> headers_since;
    std::shared_ptr<nethttp::ServerRequest> req = std::make_shared<nethttp::ServerRequest>();
    std::shared_ptr<Exchange> ex;
    size_t header_bytes = 0;
    int64_t body_bytes = 0;
    // Body bytes handed to the exchange and not yet given back to flow
    // control; what is left when the stream closes goes back to the
    // connection's window.
    size_t uncredited = 0;
    bool dispatched = false;
    // Handed to the workers (once its body ended or half a window of it came).
    bool queued = false;
    AnswerMark answering;  // from queued until the stream closes
    // The last body byte, or the last time the handler made room for more.
    Clock::time_point body_seen{};
    bool idle_reset = false;
    bool body_ended = false;  // seen here: the end of the stream, or the body over its limit
    bool submitted = false;
    bool deferred = false;
    bool head_only = false;
    int status = 200;
    bool bad = false;
  };

  class H2 {
   public:
    H2(Impl* impl, std::shared_ptr<Conn> conn)
        : impl_(impl), conn_(std::move(conn)), started_(Clock::now()), last_activity_(started_) {
      ka.k = impl_->opts_.h2_keepalive;
      nghttp2_session_callbacks* cbs = nullptr;
      nghttp2_session_callbacks_new(&cbs);
      nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
      nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
      nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
      nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
      nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
      nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
      nghttp2_option* opt = nullptr;
      nghttp2_option_new(&opt);
      nghttp2_option_set_no_auto_window_update(opt, 1);
      nghttp2_option_set_max_send_header_block_length(opt, 1 << 20);
      nghttp2_session_server_new2(&session_, cbs, this, opt);
      nghttp2_option_del(opt);
      nghttp2_session_callbacks_del(cbs);
      const Options& o = impl_->opts_;
      nghttp2_settings_entry iv[] = {
          {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, o.max_streams_per_connection},
          {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.body_window},
          {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
           static_cast<uint32_t>(std::min<size_t>(o.max_header_bytes, 1u << 30))},
      };
      (void)nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
      uint64_t conn_window = std::min<uint64_t>(uint64_t{o.body_window} * o.max_streams_per_connection, (1u << 31) - 1);
      conn_window = std::max<uint64_t>(conn_window, 65535);
      (void)nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(conn_window));
    }
    ~H2() {
      for (auto& [id, s] : streams_) {
        if (s->ex) s->ex->Abort({});
      }
      nghttp2_session_del(session_);
    }

    // Feeds received bytes; false on a protocol failure (the connection ends
    // after what is pending is sent).
    bool Recv(const uint8_t* data, size_t n) {
      ka.last_read = std::chrono::steady_clock::now();
      ssize_t r = Feed(data, n);
      for (Task& t : ready_) {
        // A handler that never blocks runs here once its whole body is in.
        if (impl_->inline_ && t.ex->BodyEnded()) {
          t.ex->Unbounded();
          impl_->Run(t);
        } else {
          impl_->workers_.Post(std::move(t));
        }
      }
      ready_.clear();
      if (r < 0) {
        impl_->Log(fmt::format("http2: {}", nghttp2_strerror(static_cast<int>(r))));
        return false;
      }
      return true;
    }

    // Applies what the handlers did since the last call: to the streams
    // whose exchanges woke the connection, and those whose dropped body
    // bytes are still to be given back to flow control.
    void Pump() {
      conn_->Waker()->TakeTags(woken_);
      for (int32_t id : woken_) {
        if (H2Stream* s = Find(id)) {
          if (s->ex) s->ex->Unlist();
          PumpStream(*s);
        }
      }
      for (int32_t id : dropped_) {
        if (H2Stream* s = Find(id)) PumpStream(*s);
      }
      dropped_.clear();
    }

    // The next bytes to write; empty when nothing is pending.
    std::string_view Send() {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return {};
      return {reinterpret_cast<const char*>(data), static_cast<size_t>(n)};
    }
    bool Alive() const {
      if (close_after_flush_) return false;
      return nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_);
    }
    void GoAway() {
      drain_ = DrainStep::kDone;
      (void)nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    }

    // Ends the connection gracefully: a first GOAWAY (the highest stream id
    // as the last one) tells the peer to open no more streams and refuses
    // none it may have opened meanwhile; a PING sent after it comes back
    // once the peer has read it, so every stream opened before is in by
    // then; the GOAWAY with code and debug, naming the last stream taken,
    // follows the ACK (or kDrainPingWait, the ping timeout if set, when the
    // peer does not answer). The connection closes once its streams ended.
    void Drain(uint32_t code, std::string_view debug) {
      if (drain_ != DrainStep::kNone) return;
      drain_ = DrainStep::kNotice;
      drain_code_ = code;
      drain_debug_ = debug;
      (void)nghttp2_submit_shutdown_notice(session_);
    }
    // The GOAWAY naming the last stream taken, at once.
    void FinalGoAway(uint32_t code, std::string_view debug) {
      drain_ = DrainStep::kDone;
      (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_), code,
                                  reinterpret_cast<const uint8_t*>(debug.data()), debug.size());
    }

    // Bytes arrived from the peer.
    void Touch() { last_activity_ = Clock::now(); }

    // Applies the timeouts at now: a peer that sends no preface and
    // SETTINGS, or no complete header block for a stream, within the header
    // read timeout (the stream is reset, and as the peer may send nothing
    // else until the block ends, the connection is ended too); a connection
    // without streams that receives nothing for the idle timeout (idle, or
    // else read) is ended with GOAWAY. Returns when to look again.
    Clock::time_point Expire(Clock::time_point now) {
      Clock::time_point next = Clock::time_point::max();
      if (expired_) return next;
      if (end_next_) return End();
      if (drain_ == DrainStep::kPinged) {
        if (now >= drain_due_) {
          FinalGoAway(drain_code_, drain_debug_);
        } else {
          next = drain_due_;
        }
      }
      const Options& o = impl_->opts_;
      auto header_timeout = std::chrono::duration_cast<Clock::duration>(o.read_header_timeout);
      if (header_timeout.count() > 0) {
        if (!settings_seen_) {
          if (now >= started_ + header_timeout) return End();
          next = std::min(next, started_ + header_timeout);
        }
        for (auto& [id, s] : streams_) {
          if (!s->headers_since) continue;
          Clock::time_point due = *s->headers_since + header_timeout;
          if (now >= due) {
            // The reset goes out first; GOAWAY follows on the next call
            // (ending the session at once would drop the reset).
            (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
            end_next_ = true;
            return now;
          }
          next = std::min(next, due);
        }
      }
      // A body the server waits for (no handler yet, or one that has read
      // everything) that gets no byte for body_idle_timeout: the stream is
      // reset, which fails the handler's read.
      auto body_idle = std::chrono::duration_cast<Clock::duration>(o.body_idle_timeout);
      if (body_idle.count() > 0) {
        for (auto& [id, s] : streams_) {
          if (!s->ex || s->idle_reset || s->body_ended || s->ex->BodyEnded() || s->ex->BodyAbandoned() ||
              (s->queued && s->ex->BodyBuffered() > 0)) {
            continue;
          }
          Clock::time_point due = s->body_seen + body_idle;
          if (now >= due) {
            s->idle_reset = true;
            (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          } else {
            next = std::min(next, due);
          }
        }
      }
      auto idle = std::chrono::duration_cast<Clock::duration>(o.idle_timeout.count() > 0 ? o.idle_timeout
                                                                                         : o.read_timeout);
      if (idle.count() > 0 && streams_.empty()) {
        if (now >= last_activity_ + idle) return End();
        next = std::min(next, last_activity_ + idle);
      }
      return next;
    }

   private:
    void PumpStream(H2Stream& s) {
      if (!s.ex) return;
      size_t consumed = s.ex->TakeConsumed();
      if (consumed > 0) {
        (void)nghttp2_session_consume(session_, s.id, consumed);
        s.uncredited -= std::min(consumed, s.uncredited);
        s.body_seen = Clock::now();  // the peer may send again from now
      }
      if (!s.submitted) {
        nethttp::HeaderFields head;
        if (s.ex->TakeHead(s.status, head)) {
          s.submitted = true;
          Submit(s, head);
        }
      } else if (s.deferred && (s.ex->DataQueued() > 0 || s.ex->Finished())) {
        s.deferred = false;
        (void)nghttp2_session_resume_data(session_, s.id);
      }
    }

    Clock::time_point End() {
      expired_ = true;
      GoAway();
      return Clock::time_point::max();
    }

    void Submit(H2Stream& s, const nethttp::HeaderFields& head) {
      char status[16];
      auto [status_end, ec] = std::to_chars(status, status + sizeof status, s.status);
      NVList nv(head);
      nv.Add(":status", std::string_view(status, static_cast<size_t>(status_end - status)));
      for (const auto& [k, v] : head.Fields()) {
        std::string_view name = nv.Lower(k);
        if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name.empty() ||
            name[0] == ':') {
          continue;
        }
        nv.Add(name, v);
      }
      nghttp2_data_provider prd{};
      prd.source.ptr = &s;
      prd.read_callback = ReadData;
      bool body = StatusHasBody(s.status) && !s.head_only;
      if (!body) s.ex->CloseBody();
      (void)nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), &prd);
    }

    static ssize_t ReadData(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void* user) {
      auto* self = static_cast<H2*>(user);
      auto* s = static_cast<H2Stream*>(source->ptr);
      bool ended = false;
      size_t n = s->ex->TakeData(buf, length, &ended);
      // The end goes out on a frame of its own, after the last bytes.
      if (n > 0) return static_cast<ssize_t>(n);
      if (!ended) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      nethttp::HeaderFields trailers = s->ex->TakeTrailers();
      if (!trailers.empty()) {
        NVList nv(trailers);
        for (const auto& [k, v] : trailers.Fields()) nv.Add(nv.Lower(k), v);
        if (nghttp2_submit_trailer(session, id, nv.data(), nv.size()) == 0) *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
      // The request body is no longer wanted: end the stream rather than
      // waiting for the peer to finish sending it.
      if (!s->ex->BodyEnded()) self->reset_after_.push_back(id);
      return 0;
    }

    H2Stream* Find(int32_t id) {
      auto it = streams_.find(id);
      return it == streams_.end() ? nullptr : it->second.get();
    }

    static int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2*>(user);
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
        if (H2Stream* s = self->Find(frame->hd.stream_id)) s->headers_since = Clock::now();
        return 0;
      }
      if (self->streams_.size() >= self->impl_->opts_.max_streams_per_connection) {
        (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
        return 0;
      }
      auto s = std::make_unique<H2Stream>();
      s->id = frame->hd.stream_id;
      s->headers_since = Clock::now();
      s->req->proto = "HTTP/2.0";
      // What a gRPC or browser request usually carries besides the
      // pseudo-headers; more grow the list as usual.
      s->req->header.Reserve(8);
      s->req->remote_addr = self->conn_->remote_addr;
      s->req->tls = self->conn_->tls;
      self->streams_[s->id] = std::move(s);
      return 0;
    }

    static int OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void* user) {
      auto* self = static_cast<H2*>(user);
      H2Stream* s = self->Find(frame->hd.stream_id);
      if (s == nullptr || s->dispatched) return 0;  // trailers of a request are not kept
      s->header_bytes += namelen + valuelen + 32;
      if (s->header_bytes > self->impl_->opts_.max_header_bytes) {
        (void)session;
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      nethttp::ServerRequest& r = *s->req;
      if (n == ":method") {
        r.method = v;
      } else if (n == ":path") {
        r.target = v;
      } else if (n == ":authority") {
        r.host = v;
      } else if (n == ":scheme") {
      } else if (!n.empty() && n[0] == ':') {
        s->bad = true;
      } else {
        r.header.Add(n, v);
      }
      return 0;
    }

    static int OnFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2*>(user);
      if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) self->settings_seen_ = true;
      if (frame->hd.type == NGHTTP2_PING) {
        bool ack = (frame->hd.flags & NGHTTP2_FLAG_ACK) != 0;
        if (ack && self->drain_ == DrainStep::kPinged &&
            std::memcmp(frame->ping.opaque_data, kDrainPing.data(), kDrainPing.size()) == 0) {
          self->FinalGoAway(self->drain_code_, self->drain_debug_);
        } else {
          self->ka.OnPing(*self, ack);
        }
      }
      H2Stream* s = self->Find(frame->hd.stream_id);
      if (s == nullptr) return 0;
      if (frame->hd.type == NGHTTP2_HEADERS) s->headers_since.reset();
      if (frame->hd.type == NGHTTP2_HEADERS && !s->dispatched) {
        s->dispatched = true;
        nethttp::ServerRequest& r = *s->req;
        SplitTarget(r);
        if (r.host.empty()) r.host = std::string(r.header.Get("Host"));
        std::string_view cl = r.header.Get("Content-Length");
        if (!cl.empty()) {
          int64_t v = 0;
          auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
          if (ec == std::errc() && p == cl.data() + cl.size()) r.content_length = v;
        }
        s->head_only = r.method == "HEAD";
        auto [ctx, cancel] = self->conn_->ctx.WithCancel();
        s->ex = std::make_shared<Exchange>(self->impl_->opts_.response_window, self->conn_->Waker(), std::move(ctx),
                                           std::move(cancel));
        s->ex->SetTag(s->id);
        self->conn_->Track(s->ex);
        r.ctx = s->ex->RequestContext();
        r.body = std::make_unique<BodyReader>(s->ex);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
          s->ex->EndBody({});
          if (r.content_length < 0) r.content_length = 0;
        }
        if (s->bad) {
          (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
          return 0;
        }
        s->body_seen = Clock::now();
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->Queue(*s, true);
        return 0;
      }
      if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && s->ex) {
        s->ex->EndBody({});
        self->Queue(*s, true);
      }
      return 0;
    }

    // Hands the stream's request to a worker once these bytes are all read:
    // the body they carry is then already there for the handler. A stream
    // whose body is still coming waits here until half its window came (the
    // peer may have stopped short of the whole window, as it starts from
    // the protocol's default until it takes our settings), so that streams
    // that never finish their body hold no worker.
    void Queue(H2Stream& s, bool body_ended) {
      if (body_ended) s.body_ended = true;
      if (s.queued || !s.ex) return;
      s.queued = true;
      s.answering.Begin(impl_->answering_);
      ready_.push_back({.ex = s.ex, .req = s.req, .own_body = s.req->body.get()});
    }

    static int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
      auto* self = static_cast<H2*>(user);
      H2Stream* s = self->Find(id);
      if (s == nullptr || !s->ex) {
        (void)nghttp2_session_consume_connection(session, len);
        return 0;
      }
      int64_t max = self->impl_->opts_.max_body_bytes;
      s->body_bytes += static_cast<int64_t>(len);
      if (max > 0 && s->body_bytes > max) {
        size_t keep_n = len - static_cast<size_t>(std::min<int64_t>(s->body_bytes - max, static_cast<int64_t>(len)));
        if (!s->ex->PushBody(std::span<const uint8_t>(data, keep_n))) self->dropped_.push_back(id);
        s->uncredited += keep_n;
        (void)nghttp2_session_consume(session, id, len - keep_n);
        s->ex->EndBody(ErrBodyTooLarge());
        self->Queue(*s, true);
        return 0;
      }
      // Bytes a handler no longer wants are given back to flow control by
      // the next Pump; no wake-up of the handler's side names them.
      if (!s->ex->PushBody(std::span<const uint8_t>(data, len))) self->dropped_.push_back(id);
      s->uncredited += len;
      s->body_seen = Clock::now();
      if (!s->queued && s->ex->BodyBuffered() >= std::max<size_t>(1, self->impl_->opts_.body_window / 2)) {
        self->Queue(*s, false);
      }
      return 0;
    }

    static int OnStreamClose(nghttp2_session* session, int32_t id, uint32_t, void* user) {
      auto* self = static_cast<H2*>(user);
      auto it = self->streams_.find(id);
      if (it == self->streams_.end()) return 0;
      // Bytes the handler never read (or read after the last Pump) would
      // otherwise stay counted against the connection for its whole life.
      if (it->second->uncredited > 0) {
        (void)nghttp2_session_consume_connection(session, it->second->uncredited);
        it->second->uncredited = 0;
      }
      if (it->second->ex) {
        // Ends reads and writes of a handler still running; the exchange
        // itself lives on with the handler.
        if (!it->second->ex->Finished()) it->second->ex->Abort({});
      }
      self->streams_.erase(it);
      self->last_activity_ = Clock::now();
      if (self->streams_.empty()) self->ka.OnNoStreams();
      return 0;
    }

    static int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
      auto* self = static_cast<H2*>(user);
      if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) self->ka.reset_strikes = true;
      if (frame->hd.type == NGHTTP2_GOAWAY) {
        self->goaway_out_ = true;
        if (self->drain_ == DrainStep::kNotice && frame->goaway.last_stream_id == kMaxStreamID) {
          (void)nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, kDrainPing.data());
          self->drain_ = DrainStep::kPinged;
          auto wait = self->ka.k.ping_timeout.count() > 0 ? self->ka.k.ping_timeout : kDrainPingWait;
          self->drain_due_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
        }
      }
      return 0;
    }

    // Feeds received bytes to the session, leaving out the RST_STREAM
    // frames of streams the peer never opened here once a GOAWAY went out:
    // a client that numbered a stream and then saw it refused by the GOAWAY
    // may reset it without having sent it, which the session would take as
    // a protocol error ending every stream still running.
    ssize_t Feed(const uint8_t* data, size_t n) {
      size_t i = 0;     // the next byte to look at
      size_t from = 0;  // the first byte not yet fed
      auto flush = [&](size_t to) -> ssize_t {
        ssize_t r = 0;
        if (to > from) r = nghttp2_session_mem_recv(session_, data + from, to - from);
        from = to;
        return r;
      };
      while (i < n) {
        if (in_.pass > 0 || in_.skip > 0) {
          size_t& left = in_.pass > 0 ? in_.pass : in_.skip;
          size_t k = std::min(left, n - i);
          if (in_.skip > 0) {
            if (ssize_t r = flush(i); r < 0) return r;
            from = i + k;
          }
          left -= k;
          i += k;
          continue;
        }
        // At a frame header: read here, or gathered when it comes split.
        const uint8_t* h = data + i;
        size_t at = i;
        if (in_.head_len > 0 || n - i < kFrameHead) {
          if (ssize_t r = flush(i); r < 0) return r;
          size_t k = std::min(kFrameHead - in_.head_len, n - i);
          std::memcpy(in_.head.data() + in_.head_len, data + i, k);
          in_.head_len += k;
          i += k;
          from = i;
          if (in_.head_len < kFrameHead) break;
          in_.head_len = 0;
          h = in_.head.data();
        } else {
          i += kFrameHead;
        }
        size_t len = (size_t{h[0]} << 16) | (size_t{h[1]} << 8) | h[2];
        auto id = static_cast<int32_t>(
            ((uint32_t{h[5]} << 24) | (uint32_t{h[6]} << 16) | (uint32_t{h[7]} << 8) | h[8]) & 0x7fffffffu);
        bool peers = id % 2 == 1;
        if (h[3] == NGHTTP2_HEADERS && peers) in_.last_opened = std::max(in_.last_opened, id);
        if (h[3] == NGHTTP2_RST_STREAM && len == 4 && peers && id > in_.last_opened && goaway_out_) {
          if (h == data + at) {
            if (ssize_t r = flush(at); r < 0) return r;
          }
          from = i;
          in_.skip = len;
          continue;
        }
        if (h != data + at) {
          ssize_t r = nghttp2_session_mem_recv(session_, h, kFrameHead);
          if (r < 0) return r;
        }
        in_.pass = len;
      }
      if (ssize_t r = flush(n); r < 0) return r;
      return static_cast<ssize_t>(n);
    }

    // The keepalive rules of Options::h2_keepalive, run on the connection's
    // loop by the keepalive task of ServeHTTP2 and the callbacks above.
    struct Keepalive {
      using Clock = std::chrono::steady_clock;
      HTTP2Keepalive k;
      Clock::time_point born = Clock::now(), last_read = born, idle_since = born, goaway_at{}, ping_sent_at{};
      std::optional<Clock::time_point> last_peer_ping;
      bool goaway_sent = false, ping_outstanding = false, reset_strikes = false, close_now = false, stop = false;
      int strikes = 0;
      asio::steady_timer* timer = nullptr;

      bool Enabled() const { return k.max_idle.count() > 0 || k.max_age.count() > 0 || k.ping_time.count() > 0; }
      void Poke() {
        if (timer != nullptr) timer->cancel();
      }
      void OnNoStreams() {
        idle_since = Clock::now();
        if (k.max_idle.count() > 0) Poke();
      }
      // NO_ERROR goes through the graceful drain; any other code at once.
      void GoAway(H2& h, uint32_t code, std::string_view debug) {
        if (code == NGHTTP2_NO_ERROR) {
          h.Drain(code, debug);
        } else {
          h.FinalGoAway(code, debug);
        }
        goaway_sent = true;
        goaway_at = Clock::now();
      }
      void OnPing(H2& h, bool ack) {
        if (ack) {
          ping_outstanding = false;
          Poke();  // the next ping is due ping_time after this frame
          return;
        }
        if (k.min_ping_interval.count() <= 0) return;
        Clock::time_point now = Clock::now();
        if (reset_strikes) {
          reset_strikes = false;
          strikes = 0;
        } else if (last_peer_ping) {
          Clock::duration min = k.min_ping_interval;
          if (h.streams_.empty() && !k.permit_ping_without_stream) min = std::chrono::hours(2);
          if (*last_peer_ping + min > now) ++strikes;
        }
        last_peer_ping = now;
        if (strikes > 2 && !h.close_after_flush_) {
          GoAway(h, NGHTTP2_ENHANCE_YOUR_CALM, "too_many_pings");
          h.close_after_flush_ = true;
        }
      }
      // Applies the rules due at now; returns when to look again.
      Clock::time_point Tick(H2& h, Clock::time_point now) {
        Clock::time_point next = Clock::time_point::max();
        auto due = [&](Clock::time_point at) {
          if (at > now) next = std::min(next, at);
          return at <= now;
        };
        if (!goaway_sent && k.max_idle.count() > 0 && h.streams_.empty() && due(idle_since + k.max_idle)) {
          GoAway(h, NGHTTP2_NO_ERROR, "max_idle");
        }
        if (!goaway_sent && k.max_age.count() > 0 && due(born + k.max_age)) GoAway(h, NGHTTP2_NO_ERROR, "max_age");
        if (goaway_sent && k.max_age_grace.count() > 0 && due(goaway_at + k.max_age_grace)) close_now = true;
        if (k.ping_time.count() > 0) {
          if (ping_outstanding) {
            if (k.ping_timeout.count() > 0 && due(ping_sent_at + k.ping_timeout)) close_now = true;
          } else if (due(last_read + k.ping_time)) {
            (void)nghttp2_submit_ping(h.session_, NGHTTP2_FLAG_NONE, nullptr);
            ping_outstanding = true;
            ping_sent_at = now;
            if (k.ping_timeout.count() > 0) next = std::min(next, now + k.ping_timeout);
          }
        }
        return next;
      }
    };

   public:
    Keepalive ka;

   private:
    bool close_after_flush_ = false;

   public:
    void ResetFinished() {
      for (int32_t id : reset_after_)
        (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
      reset_after_.clear();
    }

   private:
    Impl* impl_;
    std::shared_ptr<Conn> conn_;
    nghttp2_session* session_ = nullptr;
    std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
    std::vector<int32_t> reset_after_;
    std::vector<Task> ready_;       // requests whose headers came in the bytes being read
    std::vector<int32_t> woken_;    // Pump's, reused
    std::vector<int32_t> dropped_;  // streams whose body bytes were dropped since the last Pump
    Clock::time_point started_;
    Clock::time_point last_activity_;
    bool settings_seen_ = false;
    bool expired_ = false;
    bool end_next_ = false;
    // The graceful end (Drain): none yet, first GOAWAY submitted, its PING
    // sent, the last GOAWAY submitted (or the session ended otherwise).
    enum class DrainStep { kNone, kNotice, kPinged, kDone };
    DrainStep drain_ = DrainStep::kNone;
    uint32_t drain_code_ = NGHTTP2_NO_ERROR;
    std::string drain_debug_;
    Clock::time_point drain_due_{};
    bool goaway_out_ = false;
    // Where Feed is in the received bytes: after the preface, in a frame's
    // payload (pass, fed) or in a frame left out (skip), or in the middle
    // of a frame header (head).
    struct Incoming {
      size_t pass = kPreface.size();
      size_t skip = 0;
      std::array<uint8_t, kFrameHead> head{};
      size_t head_len = 0;
      int32_t last_opened = 0;  // the highest stream the peer sent headers for
    } in_;
  };

  template <class Stream>
  asio::awaitable<void> ServeHTTP2(std::shared_ptr<Conn> conn, Stream& stream, beast::flat_buffer& initial) {
    auto h2 = std::make_shared<H2>(this, conn);
    bool reading = true;
    bool failed = false;
    if (initial.size() > 0) {
      failed = !h2->Recv(static_cast<const uint8_t*>(initial.data().data()), initial.size());
      initial.consume(initial.size());
    }
    // Reader: feeds the session and wakes the writer.
    // No socket timeout: the writer loop applies the timeouts (H2::Expire),
    // as a connection with open streams may stay silent for long.
    SetTimeout(stream, std::chrono::milliseconds(0));
    auto reader = [](std::shared_ptr<Conn> c, std::shared_ptr<H2> h, Stream& st, bool& rd,
                     bool& fl) -> asio::awaitable<void> {
      std::vector<uint8_t> buf(kChunk);
      while (!fl && !c->closed) {
        auto [ec, n] = co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        h->Touch();
        if (!h->Recv(buf.data(), n)) fl = true;
        c->WakeHere();
      }
      rd = false;
      c->WakeHere();
    };
    // Keepalive: applies the connection's lifetime and liveness rules.
    bool keeping = false;
    auto keepalive = [](std::shared_ptr<Conn> c, std::shared_ptr<H2> h, bool& running) -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      h->ka.timer = &t;
      while (!c->closed && !h->ka.stop) {
        auto next = h->ka.Tick(*h, std::chrono::steady_clock::now());
        if (h->ka.close_now) {
          c->Close();
          break;
        }
        c->WakeHere();  // sends what the rules submitted
        t.expires_at(next);
        boost::system::error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      h->ka.timer = nullptr;
      running = false;
      c->WakeHere();
    };
    conn->drain = [h = h2.get(), c = conn.get()] {
      if (!h->ka.goaway_sent) h->ka.GoAway(*h, NGHTTP2_NO_ERROR, "drain");
      c->WakeHere();
    };
    if (!failed && h2->ka.Enabled()) {
      keeping = true;
      asio::co_spawn(co_await asio::this_coro::executor, keepalive(conn, h2, keeping), asio::detached);
    }
    if (!failed) {
      asio::co_spawn(co_await asio::this_coro::executor, reader(conn, h2, stream, reading, failed), asio::detached);
    } else {
      reading = false;
    }
    std::string batch;
    for (;;) {
      Clock::time_point next = h2->Expire(Clock::now());
      h2->Pump();
      bool wrote = false;
      for (;;) {
        // nghttp2 hands out one frame per call: what is ready goes out in
        // one write (copied, as nghttp2 owns each frame until the next call).
        batch.clear();
        for (std::string_view out = h2->Send(); !out.empty(); out = h2->Send()) {
          batch.append(out);
          if (batch.size() >= kWriteBatch) break;
        }
        if (batch.empty()) break;
        wrote = true;
        if (!co_await WriteAll(stream, batch)) {
          failed = true;
          break;
        }
      }
      h2->ResetFinished();
      if (failed || conn->closed) break;
      if (!reading && !wrote) break;
      if (!h2->Alive()) break;
      if (!wrote) co_await conn->Wait(next);
    }
    // Stop the reader and wait for it, so that the stream outlives it.
    CloseStream(stream);
    while (reading) co_await conn->Wait();
    conn->drain = nullptr;
    h2->ka.stop = true;
    h2->ka.Poke();
    while (keeping) co_await conn->Wait();
  }

  // Data, private so that only Impl's members and nested types reach it.
 private:
  Options opts_;
  const bool inline_ = opts_.handler && opts_.handler->NeverBlocks();
  LineLimit failures_;                              // the lines of what request handlers threw
  LineLimit not_started_{std::chrono::minutes(1)};  // the lines of handler threads not made
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  size_t next_loop_ = 0;                      // on loops_[0]
  bool accept_waiting_ = false;               // on loops_[0]: Accept held back at max_connections
  std::atomic<int64_t> open_connections_{0};  // counted only with max_connections
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::unique_ptr<Acceptor> acceptor_;
  // On loops_[0]: the pause before accepting again after a failure.
  std::unique_ptr<asio::steady_timer> accept_timer_;
  std::chrono::milliseconds accept_pause_{0};
  asio::steady_timer::time_point next_accept_log_{};
  std::unique_ptr<asio::ssl::context> ssl_ctx_;
  Listener listener_;
  std::mutex mu_;
  bool serving_ = false;
  bool stopped_ = false;
  std::mutex conns_mu_;
  std::vector<std::weak_ptr<Conn>> conns_;
  std::atomic<bool> draining_{false};  // Drain was called
  bool closing_ = false;               // under conns_mu_: Drain or Shutdown began, no connection starts
  std::atomic<int64_t> answering_{0};  // AnswerMark: requests whose handler was called, answer not yet out
  WorkerPool workers_;
  std::vector<std::jthread> io_threads_;
};

// ------------------------------------------------------------------ Listener

Listener::Listener(Listener&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), tls_(std::exchange(o.tls_, nullptr)), tls_owner_(std::move(o.tls_owner_)) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    tls_ = std::exchange(o.tls_, nullptr);
    tls_owner_ = std::move(o.tls_owner_);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::Release() { return std::exchange(fd_, -1); }

void Listener::SetTLS(SSL_CTX* ctx, std::shared_ptr<void> owner) {
  tls_ = ctx;
  tls_owner_ = std::move(owner);
}

Result<Listener> Listener::Tcp(const Context& ctx, std::string_view endpoint) {
  Result<AddrInfoPtr> res = ListenAddresses(ctx, endpoint, AF_UNSPEC, SOCK_STREAM);
  if (!res.ok()) {
    if (As<MissingPortError>(res.error()) != nullptr) return Errorf("missing port in address {}", endpoint);
    if (const auto* lookup = As<LookupError>(res.error()))
      return Errorf("listen tcp {}: {}", endpoint, lookup->Reason());
    return Errorf("listen tcp {}: {}", endpoint, res.error());
  }
  int last = EADDRNOTAVAIL;
  for (const addrinfo* ai : ListenOrder(res->get())) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno;
      continue;
    }
    Listener l(fd);
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return l;
    last = errno;
  }
  return Error::New(fmt::format("listen tcp {}: {}", endpoint, std::strerror(last)));
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return FormatSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

int Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void SetServerALPN(SSL_CTX* ctx) {
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
        unsigned char* selected = nullptr;
        if (SSL_select_next_proto(&selected, outlen, kOffer, sizeof kOffer - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
          return SSL_TLSEXT_ERR_NOACK;
        }
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
      },
      nullptr);
}

// -------------------------------------------------------------------- Server

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(Options opts) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(std::move(opts))));
}

Error Server::Serve(Listener l) { return impl_->Serve(std::move(l)); }
void Server::Shutdown() { impl_->Shutdown(); }
void Server::Drain() { impl_->Drain(); }
size_t Server::AnswersPending() const { return impl_->AnswersPending(); }
size_t Server::ActiveConnections() const { return impl_->ActiveConnections(); }
size_t Server::ActiveRequests() const { return impl_->ActiveRequests(); }

// ------------------------------------------------------------ in memory

namespace {

std::string ServeBytes(std::string_view input, const Options& opts, bool h2) {
  Server::Impl impl(opts);
  asio::io_context ioc;
  beast::test::stream remote(ioc);
  beast::test::stream local(ioc);
  local.connect(remote);
  remote.write_size(input.size() + 1);
  boost::system::error_code ec;
  asio::write(remote, asio::buffer(input.data(), input.size()), ec);
  remote.close();
  auto conn = std::make_shared<Conn>(ioc.get_executor(), Context::Background());
  conn->remote_addr = "192.0.2.1:1234";
  conn->closer = [&local] { local.close(); };
  if (h2) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer buf;
          co_await impl.ServeHTTP2(conn, local, buf);
        },
        asio::detached);
  } else {
    asio::co_spawn(ioc, impl.ServeDetect(conn, local), asio::detached);
  }
  ioc.run();
  conn->Close();
  std::string out(remote.str());
  impl.Shutdown();
  return out;
}

}  // namespace

std::string ServeBytesHTTP1(std::string_view input, const Options& opts) { return ServeBytes(input, opts, false); }
std::string ServeBytesHTTP2(std::string_view input, const Options& opts) { return ServeBytes(input, opts, true); }

}  // namespace quarnel::httpserver
