#include "lumbra/operator/input/tcp/tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client.h"
#include "internal/base/thread.h"

namespace quarnel::input::tcp {
namespace {

using Clock = std::chrono::steady_clock;

// The growth step of a connection's read buffer.
constexpr size_t kReadChunk = 64 * 1024;

Error SysError(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

using helper::Endpoint;
using helper::JoinHostPort;
using helper::LocalEndpoint;
using helper::PeerEndpoint;

Result<std::pair<sockaddr_storage, socklen_t>> ResolveListen(std::string_view address) {
  return helper::ResolveListenAddress(address, SOCK_STREAM);
}

std::string SslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "connection closed during the handshake";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// One admitted connection.
struct Input::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  Context ctx = Context::Background();
  std::string remote;  // "ip:port"
  Endpoint peer, local;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> done{false};
  Clock::time_point deadline = Clock::time_point::max();
  std::thread task;

  std::mutex mu;  // orders Cancel (from Stop) against Close

  ~Conn() { Close(); }
  void Close() {
    std::lock_guard lock(mu);
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Waits for readable data until the deadline: an error on expiry.
  Error Wait() const {
    if (ssl != nullptr && SSL_pending(ssl) > 0) return {};
    for (;;) {
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Errorf("read tcp {}: i/o timeout", remote);
        timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, timeout);
      if (rc > 0) return {};
      if (rc == 0) return Errorf("read tcp {}: i/o timeout", remote);
      if (errno != EINTR) return SysError("poll");
    }
  }

  // Bytes read (0 at the end of the stream).
  Result<size_t> Read(char* buf, size_t n) {
    if (ssl != nullptr && !handshaken) {
      while (true) {
        if (Error err = Wait()) return err;
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        int e = SSL_get_error(ssl, rc);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return Errorf("tls handshake: {}", SslError());
      }
      handshaken = true;
    }
    for (;;) {
      if (Error err = Wait()) return err;
      if (ssl != nullptr) {
        int rc = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        if (rc > 0) return static_cast<size_t>(rc);
        int e = SSL_get_error(ssl, rc);
        if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};  // closed without close_notify
        return Errorf("read tls {}: {}", remote, SslError());
      }
      ssize_t rc = ::read(fd, buf, n);
      if (rc >= 0) return static_cast<size_t>(rc);
      if (errno != EINTR && errno != EAGAIN) return SysError("read tcp " + remote);
    }
  }

  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  int64_t max_log_size = base.max_log_size.bytes == 0 ? kDefaultMaxLogSize : base.max_log_size.bytes;
  if (max_log_size < kMinMaxLogSize) {
    return Errorf("invalid value for parameter 'max_log_size', must be equal to or greater than {} bytes",
                  kMinMaxLogSize);
  }
  if (base.listen_address.empty()) return Error::New("missing required parameter 'listen_address'");
  if (auto addr = ResolveListen(base.listen_address); !addr.ok()) {
    return Errorf("failed to resolve listen_address: {}", addr.error());
  }
  auto enc = split::Encoding::Lookup(base.encoding);
  if (!enc.ok()) return enc.error();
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
  op->active_counter_ = meter->Int64UpDownCounter(
      "tessark_tcp_input_active_connections",
      {.description = "Number of active TCP connections. [Development]", .unit = "1", .attributes = attrs});
  op->refused_counter_ = meter->Int64Counter(
      "tessark_tcp_input_refused_connections",
      {.description = "Number of TCP connections refused because the max_connections limit was reached. [Development]",
       .unit = "1",
       .attributes = attrs});
  if (base.add_attributes) op->resolver_ = std::make_unique<helper::IPResolver>();
  op->address_ = base.listen_address;
  op->max_log_size_ = max_log_size;
  op->add_attributes_ = base.add_attributes;
  op->one_log_per_packet_ = base.one_log_per_packet;
  op->encoding_ = enc.value();
  op->split_ = trim::WithFunc(std::move(split_func).value(), trim_cfg.Func());
  op->auth_ = base.auth;
  op->max_connections_ = base.max_connections;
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

Input::~Input() {
  (void)Stop();
  StopResolver();
}

void Input::StopResolver() {
  if (resolver_) resolver_->Stop();
}

Error Input::Start(operators::Persister*) {
  if (auth_ && auth_->IsConfigured()) {
    auto server = auth_->GetServer(Context::Background(), host_);
    if (!server.ok()) return Errorf("failed to resolve authenticator: {}", server.error());
    auth_server_ = server.value();
  }
  auto listen = [&]() -> Error {
    auto addr = ResolveListen(address_);
    if (!addr.ok()) return addr.error();
    int fd = ::socket(addr.value().first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SysError("socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.value().first), addr.value().second) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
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
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  stopping_ = false;
  started_ = true;
  accept_task_ = std::thread([this] {
    NameThisThread("tcp-accept");
    AcceptLoop();
  });
  return {};
}

std::string Input::BoundAddress() const {
  if (listen_fd_ < 0) return {};
  Endpoint e = LocalEndpoint(listen_fd_);
  return e.ok ? JoinHostPort(e.ip, e.port) : std::string();
}

void Input::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  auto wait_stop = [this](std::chrono::milliseconds d) {
    pollfd p{wake_fd_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(d.count()));
  };
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (stopping_) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) break;
      Logger().Debug("Listener accept error", {ErrorField(SysError("accept"))});
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(100)
                                     : std::min(backoff * 2, std::chrono::milliseconds(3000));
      wait_stop(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);

    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->peer = PeerEndpoint(fd);
    c->local = LocalEndpoint(fd);
    c->remote = c->peer.ok ? JoinHostPort(c->peer.ip, c->peer.port) : std::string();
    c->ctx = Context::Background();
    if (auth_server_) {
      Context with_client = client::NewContext(
          Context::Background(), client::Info{.addr = client::Addr{"tcp", c->remote}, .auth = {}, .metadata = {}});
      auto authed = auth_server_->Authenticate(with_client, {});
      if (!authed.ok()) {
        Logger().Warn("Rejecting unauthenticated connection", {{"address", c->remote}, ErrorField(authed.error())});
        continue;  // closed as c goes
      }
      c->ctx = authed.value();
    }
    int64_t limit = max_connections_ > 0 ? max_connections_ : kMaxConnectionsCeiling;
    int64_t current = active_.load();
    if (current >= limit) {
      Logger().Warn("Max connections reached, waiting before accepting new connections",
                    {{"max_connections", limit}, {"current_connections", current}});
      refused_counter_->Add(1);
      continue;
    }
    if (idle_timeout_.count() > 0) {
      c->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_timeout_);
    }
    if (tls_) {
      c->ssl = SSL_new(tls_->Ctx());
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        Logger().Error("Failed to close connection", {ErrorField(Errorf("tls: {}", SslError()))});
        continue;
      }
    }
    active_.fetch_add(1);
    active_counter_->Add(1);
    Logger().Debug("Received connection", {{"address", c->remote}});

    std::lock_guard lock(conns_mu_);
    // Finished connections are joined here, so their tasks do not pile up.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->done.load()) {
        (*it)->task.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    conns_.push_back(c);
    c->task = std::thread([this, c] { Serve(c); });
  }
}

void Input::Serve(const std::shared_ptr<Conn>& c) {
  if (one_log_per_packet_) {
    std::string data;
    std::string scratch(kReadChunk, '\0');
    Error failed;
    for (;;) {
      auto n = c->Read(scratch.data(), scratch.size());
      if (!n.ok()) {
        failed = n.error();
        break;
      }
      if (n.value() == 0) break;
      size_t room = static_cast<size_t>(max_log_size_) - data.size();
      data.append(scratch.data(), std::min(room, n.value()));  // the rest is dropped
    }
    if (failed) {
      Logger().Error("IO copy net connection buffer error", {ErrorField(failed)});
    } else {
      HandleToken(*c, data);
    }
  } else {
    std::string buf;
    size_t start = 0;
    bool eof = false;
    Error read_err;  // reported once the data before it is given out
    for (;;) {
      std::string_view data(buf.data() + start, buf.size() - start);
      if (!data.empty() || eof) {
        // At the end of the stream while stopping, an unterminated tail is
        // not given out.
        bool at_eof = eof && !c->cancelled.load();
        split::Answer a = split_(data, at_eof);
        if (a.err) {
          Logger().Error("Scanner error", {ErrorField(a.err)});
          break;
        }
        if (a.advance > data.size()) {
          Logger().Error("Scanner error",
                         {ErrorField(Error::New("bufio.Scanner: SplitFunc returns advance count beyond input"))});
          break;
        }
        start += a.advance;
        if (a.token) {
          if (idle_timeout_.count() > 0) {
            c->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(idle_timeout_);
          }
          HandleToken(*c, *a.token);
          continue;
        }
        if (a.advance > 0) continue;
        if (eof) break;
      }
      if (start > 0) {
        buf.erase(0, start);
        start = 0;
      }
      if (buf.size() >= static_cast<size_t>(max_log_size_)) {
        Logger().Error("Scanner error", {ErrorField(Error::New("bufio.Scanner: token too long"))});
        break;
      }
      size_t want = std::min(kReadChunk, static_cast<size_t>(max_log_size_) - buf.size());
      size_t old = buf.size();
      buf.resize(old + want);
      auto n = c->Read(buf.data() + old, want);
      if (!n.ok()) {
        buf.resize(old);
        read_err = n.error();
        eof = true;
        continue;
      }
      buf.resize(old + n.value());
      if (n.value() == 0) eof = true;
    }
    if (read_err) Logger().Error("Scanner error", {ErrorField(read_err)});
  }
  Logger().Debug("Closing connection", {{"address", c->remote}});
  c->Close();
  active_.fetch_sub(1);
  active_counter_->Add(-1);
  c->done = true;
}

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
  if (add_attributes_) {
    entry::Map& attrs = entry->EnsureAttributes();
    attrs.Put("net.transport", "IP.TCP");
    if (c.peer.ok) {
      attrs.Put("net.peer.ip", c.peer.ip);
      attrs.Put("net.peer.port", c.peer.port);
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

Error Input::Stop() {
  if (!started_) return {};
  started_ = false;
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  if (accept_task_.joinable()) accept_task_.join();
  {
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) c->Cancel();
  }
  if (::close(listen_fd_) != 0) Logger().Error("failed to close TCP connection", {ErrorField(SysError("close"))});
  listen_fd_ = -1;
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(conns_mu_);
    conns.swap(conns_);
  }
  for (auto& c : conns) c->task.join();
  ::close(wake_fd_);
  wake_fd_ = -1;
  StopResolver();
  return {};
}

void Register() {
  operators::Register(std::string(kOperatorType), [] { return std::make_unique<Config>(); });
}

}  // namespace quarnel::input::tcp
