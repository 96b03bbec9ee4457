/*
 * Accepts TCP connections, optionally under TLS, cuts what they send into tokens and writes each
 * decoded token on as a log entry. BuildWithin checks the settings and fills an Input; Start opens
 * the listener and launches one thread, which runs Run until Stop. Run waits on epoll and passes
 * new sockets to Accept and ready ones to OnReadable, which reads, lets Scan split the bytes and
 * keeps the unfinished rest. Fit holds those rests, summed over the connections, within a shared
 * budget. Finish and Close end a connection and destroy its Conn, so callers must not touch it
 * afterwards.
 */
#include "lumbra/operator/input/tcp/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <queue>
#include <unordered_map>
#include <vector>

#include "client/client.h"
#include "internal/base/thread.h"
#include "lumbra/operator/input/tcp/internal/metadata/metadata.h"

namespace quarnel::input::tcp {
namespace {

using Clock = std::chrono::steady_clock;

// The growth step of a connection's read buffer.
constexpr size_t kReadChunk = 64 * 1024;

// Reads errno, so call it right after the failing call, before a close or another system call can
// overwrite the value.
Error SysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

using helper::Endpoint;
using helper::JoinHostPort;
using helper::LocalEndpoint;
using helper::PeerEndpoint;

// Takes the oldest error from OpenSSL's per-thread queue. An empty queue means OpenSSL recorded no
// reason, which is reported as a closed connection.
std::string SslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "connection closed during the handshake";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // SSL_get_error also looks at this queue, so an entry left here could make a later call on
  // another connection look failed.
  ERR_clear_error();
  return buf;
}

}  // namespace

// One admitted connection, owned by the loop.
struct Input::Conn {
  uint64_t id = 0;  // its key in the loop's table and its epoll data
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  bool want_write = false;  // TLS waits for the socket to take bytes
  Context ctx = Context::Background();
  std::string remote;  // "ip:port"
  Endpoint peer, local;
  // max means no idle limit. Accept sets the first value and Scan moves it later with each token.
  Clock::time_point deadline = Clock::time_point::max();
  // The unfinished token (or, with one_log_per_packet, everything read).
  // Its capacity is what the connection holds of the budget.
  std::vector<char> buf;
  // The part of Input's buffered_ total that belongs to this connection. Fit updates it, and it
  // must be given back exactly once when the connection ends.
  size_t charged = 0;

  // SSL_set_fd does not hand the descriptor to the SSL object, so freeing that object leaves the
  // socket open and it is closed separately.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // Bytes read into buf (0 at the end of the stream); nullopt when the
  // socket has nothing now.
  Result<std::optional<size_t>> Read(char* out, size_t n) {
    // The handshake runs here, step by step as the socket becomes ready, rather than in Accept, so
    // a slow client does not hold up the loop. Until it completes, Read reports "nothing now".
    if (ssl != nullptr && !handshaken) {
      int rc = SSL_accept(ssl);
      if (rc != 1) {
        int e = SSL_get_error(ssl, rc);
        want_write = e == SSL_ERROR_WANT_WRITE;
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::optional<size_t>();
        return Errorf("tls handshake: {}", SslError());
      }
      handshaken = true;
      want_write = false;
    }
    // Repeats only when a plain read is interrupted by a signal; every TLS outcome returns.
    for (;;) {
      if (ssl != nullptr) {
        // SSL_read takes an int length, so the size is capped before the cast.
        int rc = SSL_read(ssl, out, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (rc > 0) return std::optional<size_t>(static_cast<size_t>(rc));
        int e = SSL_get_error(ssl, rc);
        want_write = e == SSL_ERROR_WANT_WRITE;
        if (e == SSL_ERROR_ZERO_RETURN) return std::optional<size_t>(0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return std::optional<size_t>();
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return std::optional<size_t>(0);  // no close_notify
        return Errorf("read tls {}: {}", remote, SslError());
      }
      ssize_t rc = ::read(fd, out, n);
      if (rc >= 0) return std::optional<size_t>(static_cast<size_t>(rc));
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
      if (errno != EINTR) return SysError("read tcp " + remote);
    }
  }
};

// The epoll set of the listener, the wake-up eventfd and every connection,
// with the connections' idle deadlines. Only the loop's task touches it.
class Input::Loop {
 public:
  // These two ids share the number space of the connections, whose ids start at 2.
  static constexpr uint64_t kListener = 0;
  static constexpr uint64_t kWake = 1;

  Loop() : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Loop() {
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  bool Ok() const { return epoll_fd_ >= 0; }
  int Fd() const { return epoll_fd_; }

  bool Watch(int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // Replaces the whole event mask. A mask of 0 silences a descriptor for input while keeping it
  // registered, which is how Run pauses accepting.
  void Change(int fd, uint64_t id, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }

  // Set the deadline before calling this, since it is queued here; a connection added with max is
  // never queued. The returned reference stays valid until Remove, because the table holds
  // pointers and rehashing does not move the Conn.
  Conn& Add(std::unique_ptr<Conn> c) {
    c->id = next_id_++;
    Conn& ref = *c;
    if (ref.deadline != Clock::time_point::max()) deadlines_.push({ref.deadline, ref.id});
    conns_.emplace(ref.id, std::move(c));
    return ref;
  }
  // Null for an id that was removed, which is normal: a deadline entry can outlive its connection.
  Conn* Find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }
  // Drops a closed connection (its fd leaves the epoll set as it closes).
  // A deadline only moves later, so the entry queued for a connection
  // comes due first and is queued again with the renewed deadline.
  void Remove(uint64_t id) { conns_.erase(id); }
  // The connections whose deadline passed; entries of renewed deadlines
  // are queued again.
  std::vector<uint64_t> Expired(Clock::time_point now) {
    // With a 30 s limit, a connection added at 0 s is queued for 30 s. If a token at 20 s moves
    // its deadline to 50 s, the entry pops at 30 s, is found renewed and goes back in for 50 s.
    // Renewal thus costs no queue work, and each connection has at most one entry.
    std::vector<uint64_t> out;
    while (!deadlines_.empty() && deadlines_.top().first <= now) {
      uint64_t id = deadlines_.top().second;
      deadlines_.pop();
      Conn* c = Find(id);
      if (c == nullptr) continue;
      if (c->deadline <= now) {
        out.push_back(id);
      } else if (c->deadline != Clock::time_point::max()) {
        deadlines_.push({c->deadline, id});
      }
    }
    return out;
  }
  // Milliseconds until the earliest deadline (or `until`), -1 for none.
  int Timeout(Clock::time_point now, Clock::time_point until) const {
    Clock::time_point next = until;
    if (!deadlines_.empty()) next = std::min(next, deadlines_.top().first);
    if (next == Clock::time_point::max()) return -1;
    // The cast drops the fraction, so 1 is added to avoid waking early and spinning: 2.7 ms left
    // gives 3. A deadline 5 ms past gives -4, which the clamp turns into 0, an immediate return.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 1 << 30));
  }
  std::unordered_map<uint64_t, std::unique_ptr<Conn>>& Conns() { return conns_; }

  // The read buffer every connection reads into first.
  std::vector<char> scratch = std::vector<char>(kReadChunk);

 private:
  using Due = std::pair<Clock::time_point, uint64_t>;
  int epoll_fd_;
  // Ids count up and are not reused, unlike descriptors, so a stale deadline entry cannot hit a
  // newer connection.
  uint64_t next_id_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  // std::greater puts the earliest deadline on top, which Timeout and Expired both rely on.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> deadlines_;
};

// Checks the encoding alone; the other settings are checked in BuildWithin.
Error BaseConfig::Validate() const {
  if (auto enc = split::Encoding::Lookup(encoding); !enc.ok()) return cfgmap::AtField("encoding", enc.error());
  return {};
}

Result<operators::OperatorPtr> Config::BuildWithin(const Context& ctx,
                                                   const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  // Zero stands for "not set" and takes the default before the minimum is checked.
  int64_t max_log_size = base.max_log_size.bytes == 0 ? kDefaultMaxLogSize : base.max_log_size.bytes;
  if (max_log_size < kMinMaxLogSize) {
    return Errorf("invalid value for parameter 'max_log_size', must be equal to or greater than {} bytes",
                  kMinMaxLogSize);
  }
  if (base.listen_address.empty()) return Error::New("missing required parameter 'listen_address'");
  // Resolved at build time, so a bad address fails here and Start binds to the stored result
  // without another lookup.
  auto listen_at = helper::ResolveListenAddress(ctx, base.listen_address, SOCK_STREAM);
  if (!listen_at.ok()) return Errorf("failed to resolve listen_address: {}", listen_at.error());
  auto enc = split::Encoding::Lookup(base.encoding);
  if (!enc.ok()) return enc.error();
  // A custom builder replaces the multiline settings and is given the encoding only, not
  // max_log_size. OnReadable enforces the size for either kind of splitter.
  Result<split::SplitFunc> split_func = base.split_func_builder ? base.split_func_builder(enc.value())
                                                                : split::Func(base.multiline.ToSplit(), enc.value(),
                                                                              true, static_cast<size_t>(max_log_size));
  if (!split_func.ok()) return split_func.error();
  trim::Config trim_cfg{base.preserve_leading_whitespaces, base.preserve_trailing_whitespaces};
  if (base.max_connections < 0) {
    return Error::New("invalid value for parameter 'max_connections', must be greater than or equal to 0");
  }
  auto meter = settings.meter_provider->GetMeter(kMeterName);
  std::vector<telemetry::KeyValue> attrs = {{"port", base.listen_address}};
  op->active_counter_ = metadata::kTCPInputActiveConnections.Make(*meter, attrs);
  op->refused_counter_ = metadata::kTCPInputRefusedConnections.Make(*meter, attrs);
  if (base.add_attributes) op->resolver_ = std::make_unique<helper::IPResolver>();
  op->address_ = base.listen_address;
  op->listen_at_ = *listen_at;
  op->max_log_size_ = max_log_size;
  op->add_attributes_ = base.add_attributes;
  op->one_log_per_packet_ = base.one_log_per_packet;
  op->encoding_ = enc.value();
  op->split_ = trim::WithFunc(std::move(split_func).value(), trim_cfg.Func());
  op->auth_ = base.auth;
  op->max_connections_ = base.max_connections;
  // Accept derives its limit by the same rule, where 0 means the built-in ceiling; keep the two in
  // step.
  int64_t limit = base.max_connections > 0 ? base.max_connections : kMaxConnectionsCeiling;
  // The budget is a number of full-size tokens. With 4 connections allowed and a max_log_size of
  // 1,000,000 it is 4,000,000 bytes, provided kBufferBudgetTokens is at least 4.
  op->budget_ = std::min(limit, kBufferBudgetTokens) * max_log_size;
  op->idle_timeout_ = base.connection_idle_timeout;
  if (base.tls) {
    auto tls = base.tls->LoadTLSConfig();
    if (!tls.ok()) {
      op->StopResolver();
      return tls.error();
    }
    op->tls_ = tls.value();
  }
  return operators::OperatorPtr(op);
}

// Stop returns early for an input that never started, so the resolver made by BuildWithin is
// stopped separately. After a normal run it is stopped twice.
Input::~Input() {
  (void)Stop();
  StopResolver();
}

void Input::StopResolver() {
  if (resolver_) resolver_->Stop();
}

Error Input::Start(operators::Persister*) {
  // Done before any descriptor is opened, so a failure here leaves nothing to undo.
  if (auth_ && auth_->IsConfigured()) {
    auto server = auth_->GetServer(Context::Background(), host_);
    if (!server.ok()) return Errorf("failed to resolve authenticator: {}", server.error());
    auth_server_ = server.value();
  }
  auto listen = [&]() -> Error {
    int fd = ::socket(listen_at_.first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return SysError("socket");
    // Lets a restart bind the port while connections of the previous run are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&listen_at_.first), listen_at_.second) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      // The error is built before the close, which could change errno.
      Error err = SysError("listen tcp " + address_);
      ::close(fd);
      return err;
    }
    listen_fd_ = fd;
    return {};
  };
  if (Error err = listen()) {
    Error wrapped = tls_ ? Errorf("failed to configure tls listener: {}", err)
                         : Errorf("failed to configure tcp listener: {}", err);
    return Errorf("failed to listen on interface: {}", wrapped);
  }
  auto loop = std::make_unique<Loop>();
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!loop->Ok() || wake_fd_ < 0 || !loop->Watch(listen_fd_, Loop::kListener, EPOLLIN) ||
      !loop->Watch(wake_fd_, Loop::kWake, EPOLLIN)) {
    // On this path the descriptors are closed and reset to -1 by hand; the epoll set closes with
    // the local loop object.
    Error err = SysError("epoll");
    ::close(listen_fd_);
    listen_fd_ = -1;
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    return Errorf("failed to listen on interface: {}", err);
  }
  // loop_ and the flags must be set before the thread starts, because Run reads them at once.
  loop_ = std::move(loop);
  stopping_ = false;
  started_ = true;
  task_ = std::thread([this] {
    NameThisThread("tcp-input");
    Run();
  });
  return {};
}

// Asks the socket rather than the settings, so a configured port of 0 yields the port the kernel
// picked. Empty when not listening.
std::string Input::BoundAddress() const {
  if (listen_fd_ < 0) return {};
  Endpoint e = LocalEndpoint(listen_fd_);
  return e.ok ? JoinHostPort(e.ip, e.port) : std::string();
}

void Input::Run() {
  Loop& loop = *loop_;
  auto backoff = std::chrono::milliseconds(0);
  Clock::time_point accept_paused_until = Clock::time_point::max();  // max: accepting
  epoll_event events[64];
  while (!stopping_) {
    // Wakes for events, the next idle deadline or the end of an accept pause. When a signal
    // interrupts the wait, n is -1, the event loop below is skipped and the deadlines are still
    // checked.
    int n = ::epoll_wait(loop.Fd(), events, 64, loop.Timeout(Clock::now(), accept_paused_until));
    if (n < 0 && errno != EINTR) {
      Logger().Error("Listener accept error", {ErrorField(SysError("epoll_wait"))});
      break;
    }
    if (stopping_) break;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      // The eventfd is not drained: Stop writes it after setting stopping_, so the loop is about
      // to end anyway.
      if (id == Loop::kWake) continue;
      if (id == Loop::kListener) {
        // Accepts what is waiting; a failure pauses accepting for the
        // back-off delay (100 ms, doubling up to 3 s).
        for (int k = 0; k < 64; ++k) {
          // At most 64 are taken per wake-up so that open connections get their turn. Epoll is
          // level-triggered here and reports the listener again if more are waiting.
          int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd >= 0) {
            backoff = std::chrono::milliseconds(0);
            Accept(fd);
            continue;
          }
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          Logger().Debug("Listener accept error", {ErrorField(SysError("accept"))});
          // Repeated failures wait 100, 200, 400, 800, 1600 and then 3000 ms; one success resets
          // the delay.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(100)
                                         : std::min(backoff * 2, std::chrono::milliseconds(3000));
          accept_paused_until = Clock::now() + backoff;
          // The waiting connection keeps the listener ready, so without muting it epoll_wait would
          // return at once and the pause would become a busy loop.
          loop.Change(listen_fd_, Loop::kListener, 0);
          break;
        }
        continue;
      }
      Conn* c = loop.Find(id);
      if (c == nullptr) continue;
      OnReadable(*c);
    }
    Clock::time_point now = Clock::now();
    if (accept_paused_until <= now) {
      accept_paused_until = Clock::time_point::max();
      loop.Change(listen_fd_, Loop::kListener, EPOLLIN);
    }
    // Expired returns ids, not pointers, because Finish destroys the connection.
    for (uint64_t id : loop.Expired(now)) {
      if (Conn* c = loop.Find(id)) {
        Finish(*c, Errorf("read tcp {}: i/o timeout", c->remote));
      }
    }
  }
  // Stopping: no connection's tail is handed on.
  for (auto& [id, c] : loop.Conns()) {
    // Repeats Close's bookkeeping instead of calling it, since Close erases from the table this
    // loop is iterating over.
    Logger().Debug("Closing connection", {{"address", c->remote}});
    active_.fetch_sub(1);
    active_counter_->Add(-1);
    buffered_.fetch_sub(static_cast<int64_t>(c->charged));
  }
  loop.Conns().clear();
}
void Input::Accept(int fd) {
  // From here the Conn owns the descriptor, so every early return closes the socket.
  auto c = std::make_unique<Conn>();
  c->fd = fd;
  c->peer = PeerEndpoint(fd);
  c->local = LocalEndpoint(fd);
  c->remote = c->peer.ok ? JoinHostPort(c->peer.ip, c->peer.port) : std::string();
  c->ctx = Context::Background();
  if (auth_server_) {
    // The authenticator sees just the peer address: nothing has been read and no TLS handshake has
    // taken place yet.
    Context with_client = client::NewContext(
        Context::Background(), client::Info{.addr = client::Addr{"tcp", c->remote}, .auth = {}, .metadata = {}});
    auto authed = auth_server_->Authenticate(with_client, {});
    if (!authed.ok()) {
      Logger().Warn("Rejecting unauthenticated connection", {{"address", c->remote}, ErrorField(authed.error())});
      return;  // closed as c goes
    }
    // Kept for the connection's lifetime and passed to Write with each entry.
    c->ctx = authed.value();
  }
  int64_t limit = max_connections_ > 0 ? max_connections_ : kMaxConnectionsCeiling;
  int64_t current = active_.load();
  // A connection over the limit is closed at once, not queued. With a limit of 2 and 2 active, the
  // third is refused and counted.
  if (current >= limit) {
    Logger().Warn("Max connections reached, waiting before accepting new connections",
                  {{"max_connections", limit}, {"current_connections", current}});
    refused_counter_->Add(1);
    return;
  }
  // A timeout of zero leaves the deadline at max. Set before the handshake, it also bounds a
  // client that never completes one.
  if (idle_timeout_.count() > 0) {
    c->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_timeout_);
  }
  if (tls_) {
    c->ssl = SSL_new(tls_->Ctx());
    if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
      Logger().Error("Failed to close connection", {ErrorField(Errorf("tls: {}", SslError()))});
      return;
    }
  }
  // Add comes first because it assigns the id that Watch registers.
  Conn& added = loop_->Add(std::move(c));
  if (!loop_->Watch(added.fd, added.id, EPOLLIN | EPOLLRDHUP)) {
    Logger().Error("Failed to set connection deadline", {ErrorField(SysError("epoll_ctl"))});
    // Remove rather than Close, because this connection has not been counted in active_ yet.
    loop_->Remove(added.id);
    return;
  }
  active_.fetch_add(1);
  active_counter_->Add(1);
  Logger().Debug("Received connection", {{"address", added.remote}});
}

void Input::OnReadable(Conn& c) {
  // One buffer serves all connections, so an idle one between tokens holds no read memory of its
  // own.
  std::vector<char>& scratch = loop_->scratch;
  // A TLS record may leave bytes inside the TLS state that epoll does not
  // see: read until it has none.
  for (int round = 0;; ++round) {
    size_t want = kReadChunk;
    if (!one_log_per_packet_) {
      // A full buffer still without a complete token can never yield one, so the connection is
      // dropped.
      if (c.buf.size() >= static_cast<size_t>(max_log_size_)) {
        // The token is lost, not handed on in part.
        Logger().Error("Scanner error", {ErrorField(Error::New("bufio.Scanner: token too long"))});
        return Close(c);
      }
      // Keeps buf within max_log_size: with a limit of 1,000,000 and 990,000 held, at most 10,000
      // bytes are read.
      want = std::min(want, static_cast<size_t>(max_log_size_) - c.buf.size());
    }
    auto n = c.Read(scratch.data(), want);
    if (!n.ok()) return Finish(c, n.error());
    if (!n.value()) {
      // Nothing more now; TLS may need the socket to take bytes first.
      if (c.ssl != nullptr) {
        // The mask is rebuilt each time so that EPOLLOUT goes away once TLS no longer needs it; a
        // socket is nearly always writable and would keep waking the loop.
        uint32_t events = EPOLLIN | EPOLLRDHUP;
        if (c.want_write) events |= EPOLLOUT;
        loop_->Change(c.fd, c.id, events);
      }
      return;
    }
    size_t got = *n.value();
    if (got == 0) return Finish(c, {});
    std::string_view data(scratch.data(), got);
    if (one_log_per_packet_) {
      // The first max_log_size bytes are kept, the rest dropped.
      size_t room = static_cast<size_t>(max_log_size_) - c.buf.size();
      // With a limit of 100, 90 held and 30 read, 10 bytes are kept. Reading goes on past the
      // limit because the entry is handed on only at the end of the stream.
      c.buf.insert(c.buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(room, got)));
    } else if (c.buf.empty()) {
      // Whole tokens straight from the read buffer; only the unfinished
      // rest is kept.
      Error err;
      // With newline splitting, "ab\ncd" hands on "ab", reports 3 bytes used and leaves "cd" for
      // buf.
      size_t used = Scan(c, data, false, &err);
      if (err) {
        Logger().Error("Scanner error", {ErrorField(err)});
        return Close(c);
      }
      c.buf.assign(data.begin() + static_cast<std::ptrdiff_t>(used), data.end());
    } else {
      c.buf.insert(c.buf.end(), data.begin(), data.end());
      Error err;
      // The joined bytes are scanned from the start of the unfinished token, since the splitter
      // keeps no position between calls here.
      size_t used = Scan(c, std::string_view(c.buf.data(), c.buf.size()), false, &err);
      if (err) {
        Logger().Error("Scanner error", {ErrorField(err)});
        return Close(c);
      }
      c.buf.erase(c.buf.begin(), c.buf.begin() + static_cast<std::ptrdiff_t>(used));
    }
    if (!Fit(c)) {
      Logger().Warn("Buffer budget spent, closing connection",
                    {{"address", c.remote},
                     {"buffer_budget", budget_},
                     {"buffered_bytes", buffered_.load()},
                     {"unfinished_bytes", static_cast<int64_t>(c.buf.size())},
                     {"connections", active_.load()}});
      return Close(c);
    }
    // Plain TCP does one read per wake-up: epoll reports leftover bytes again, and other
    // connections get a turn in between.
    if (c.ssl == nullptr || SSL_pending(c.ssl) == 0 || round >= 64) return;
  }
}

// Trims buf, then charges its capacity to the shared budget. On false nothing is charged, so the
// caller must close the connection, and Close gives back the earlier amount.
bool Input::Fit(Conn& c) {
  // The capacity follows what is held: nothing between tokens, and little
  // unused room (a buffer that grew is cut back once it is mostly empty).
  if (c.buf.empty()) {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<char>().swap(c.buf);
  } else if (c.buf.capacity() > 2 * c.buf.size() + kReadChunk) {
    // With 10,000 bytes held the threshold is 20,000 + 65,536 = 85,536, so a capacity of 100,000
    // is cut back and one of 80,000 is left alone.
    std::vector<char> smaller;
    smaller.reserve(c.buf.size());
    smaller.assign(c.buf.begin(), c.buf.end());
    c.buf.swap(smaller);
  }
  size_t held = c.buf.capacity();
  // Its own old charge is taken out before comparing. With a budget of 1000, 900 buffered and 300
  // of that its own, the others hold 600: a capacity of 400 fits, 500 does not.
  int64_t others = buffered_.load() - static_cast<int64_t>(c.charged);
  if (others + static_cast<int64_t>(held) > budget_) return false;
  buffered_.fetch_add(static_cast<int64_t>(held) - static_cast<int64_t>(c.charged));
  c.charged = held;
  return true;
}

// Hands on every complete token in data and returns how many bytes are used up; the caller keeps
// the rest. On an error, err is set and tokens already handed on stay so.
size_t Input::Scan(Conn& c, std::string_view data, bool at_eof, Error* err) {
  size_t start = 0;
  for (;;) {
    std::string_view rest = data.substr(start);
    // At the end of the stream the splitter is called even with nothing left, so it can still
    // produce a final token.
    if (rest.empty() && !at_eof) return start;
    split::Answer a = split_(rest, at_eof);
    if (a.err) {
      *err = a.err;
      return start;
    }
    // An advance past the end would make the next substr throw.
    if (a.advance > rest.size()) {
      *err = Error::New("bufio.Scanner: SplitFunc returns advance count beyond input");
      return start;
    }
    start += a.advance;
    if (a.token) {
      // Tokens renew the deadline, bytes alone do not: a client that trickles data without
      // completing a token still times out.
      if (idle_timeout_.count() > 0) {
        c.deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_timeout_);
      }
      HandleToken(c, *a.token);
      continue;
    }
    // An advance without a token skips bytes and scanning goes on; neither of the two means the
    // splitter needs more data.
    if (a.advance == 0) return start;
  }
}

// Ends a connection after the stream's end, a read error or an idle timeout; an empty err means a
// normal end.
void Input::Finish(Conn& c, const Error& err) {
  if (one_log_per_packet_) {
    if (err) {
      Logger().Error("IO copy net connection buffer error", {ErrorField(err)});
    } else {
      // The whole connection becomes one entry, even if nothing was received. After an error the
      // collected bytes are dropped instead.
      HandleToken(c, std::string_view(c.buf.data(), c.buf.size()));
    }
    return Close(c);
  }
  // The unterminated tail is handed on at the end of the stream, and before
  // a read error is reported.
  Error split_err;
  (void)Scan(c, std::string_view(c.buf.data(), c.buf.size()), true, &split_err);
  // One error is logged at most, and a splitter error hides the read error.
  if (split_err) {
    Logger().Error("Scanner error", {ErrorField(split_err)});
  } else if (err) {
    Logger().Error("Scanner error", {ErrorField(err)});
  }
  Close(c);
}

// Removing comes last because it destroys c, whose address, charge and id are used before.
void Input::Close(Conn& c) {
  Logger().Debug("Closing connection", {{"address", c.remote}});
  buffered_.fetch_sub(static_cast<int64_t>(c.charged));
  c.charged = 0;
  active_.fetch_sub(1);
  active_counter_->Add(-1);
  loop_->Remove(c.id);  // closes the socket
}

// A failure at any step is logged and costs this one token; the connection stays open.
void Input::HandleToken(Conn& c, std::string_view token) {
  auto text = encoding_.Decode(token);
  if (!text.ok()) {
    Logger().Error("Failed to decode data", {ErrorField(text.error())});
    return;
  }
  auto e = NewEntry(entry::Value(std::move(text).value()));
  if (!e.ok()) {
    Logger().Error("Failed to create entry", {ErrorField(e.error())});
    return;
  }
  entry::EntryPtr entry = std::move(e).value();
  // BuildWithin creates resolver_ under this same setting, so it is not null inside this block.
  if (add_attributes_) {
    entry::Map& attrs = entry->EnsureAttributes();
    attrs.Put("net.transport", "IP.TCP");
    if (c.peer.ok) {
      attrs.Put("net.peer.ip", c.peer.ip);
      attrs.Put("net.peer.port", c.peer.port);
      // The lookup runs on the loop's thread, so a slow one delays all connections.
      attrs.Put("net.peer.name", resolver_->GetHostFromIP(c.peer.ip));
    }
    if (c.local.ok) {
      attrs.Put("net.host.ip", c.local.ip);
      attrs.Put("net.host.port", c.local.port);
      attrs.Put("net.host.name", resolver_->GetHostFromIP(c.local.ip));
    }
  }
  if (Error err = Write(c.ctx, std::move(entry))) Logger().Error("Failed to write entry", {ErrorField(err)});
}

// Does nothing unless started, so repeated calls are harmless. It joins the loop's thread and
// therefore must not be called from it.
Error Input::Stop() {
  if (!started_) return {};
  started_ = false;
  // Set before the eventfd is written, so the woken loop finds it true.
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  StopResolver();                      // a lookup the loop waits for ends now
  if (task_.joinable()) task_.join();  // the loop closes every connection as it ends
  // The epoll set and both descriptors are released after the join, as Run uses them until it
  // returns.
  loop_.reset();
  if (::close(listen_fd_) != 0) Logger().Error("failed to close TCP connection", {ErrorField(SysError("close"))});
  listen_fd_ = -1;
  ::close(wake_fd_);
  wake_fd_ = -1;
  return {};
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: tcp_input
listen_address: 127.0.0.1:54525
)";

void Register() {
  // The factory makes a new Config on each call, so operators of this type do not share settings.
  operators::Register(
      std::string(kOperatorType), [] { return std::make_unique<Config>(); }, kExample);
}

}  // namespace quarnel::input::tcp
