/*
 * Speaks the Redis protocol over a non-blocking socket, with TLS on top when configured.
 * Client::Do connects if no connection is open, then DoOn encodes the command, writes it whole and
 * calls ReadReply, which alternates between ParseReply and ReadMore until one reply is complete.
 * ParseReply does no I/O: it consumes a reply, says how many bytes it needs, or fails. Socket
 * steps that would block go through Conn::Wait, which applies the step's deadline and the context.
 * Reply text is a view into the connection's buffer, so DoOn copies it before returning.
 */
#include "receiver/redisreceiver/internal/resp/resp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "config/configtls/configtls.h"
#include "internal/tlslib/tlslib.h"

namespace quarnel::redisreceiver::resp {

namespace {

using Clock = Context::Clock;

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "1x";
  // a value outside int64_t is reported through ec.
  if (s.empty() || ec != std::errc() || p != end) return Error::New("not an integer");
  return v;
}

// The OpenSSL errors queued by the failed call, as one text.
std::string SslErrors() {
  std::string out;
  // ERR_get_error removes what it returns, so the loop also empties the queue and these errors are
  // not blamed on a later call.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

// The host part of an endpoint (for the TLS server name).
std::string HostOf(std::string_view endpoint) {
  size_t colon = endpoint.rfind(':');
  std::string_view host = colon == std::string_view::npos ? endpoint : endpoint.substr(0, colon);
  // "[::1]:6379" has become "[::1]" by now; the TLS server name needs it without brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

}  // namespace

Result<Parsed> ParseReply(std::string_view in, size_t max_reply) {
  Parsed out;
  if (in.empty()) {
    out.need = 1;
    return out;
  }
  const char type = in[0];
  if (type != '+' && type != '-' && type != ':' && type != '$' && type != '*') {
    return Errorf("redis: invalid reply type {}", Quote(in.substr(0, 1)));
  }
  // The two extra bytes are for the CRLF, so the type byte and the text together may take
  // kMaxLineBytes. A line with no newline in that span is refused instead of being buffered
  // without end.
  const size_t scan = std::min(in.size(), kMaxLineBytes + 2);
  const void* nl_ptr = std::memchr(in.data(), '\n', scan);
  if (nl_ptr == nullptr) {
    if (in.size() >= kMaxLineBytes + 2) return Errorf("redis: reply line is over {} bytes", kMaxLineBytes);
    out.need = in.size() + 1;
    return out;
  }
  const size_t nl = static_cast<size_t>(static_cast<const char*>(nl_ptr) - in.data());
  // Requiring nl >= 2 leaves room for the type byte and the CR, and keeps nl - 2 below from
  // wrapping around.
  if (nl < 2 || in[nl - 1] != '\r') return Error::New("redis: reply line does not end in CRLF");
  const std::string_view line = in.substr(1, nl - 2);
  out.consumed = nl + 1;
  switch (type) {
    case '+': out.reply = Reply{.kind = ReplyKind::SimpleString, .text = line}; return out;
    case '-': out.reply = Reply{.kind = ReplyKind::Error, .text = line}; return out;
    case ':': {
      Result<int64_t> v = ParseInt(line);
      if (!v.ok()) return Errorf("redis: invalid integer reply {}", Quote(line));
      out.reply = Reply{.kind = ReplyKind::Integer, .text = line, .integer = *v};
      return out;
    }
    case '*': return Error::New("redis: array replies are not supported");
    default: break;
  }
  Result<int64_t> len = ParseInt(line);
  if (!len.ok() || *len < -1) return Errorf("redis: invalid bulk length {}", Quote(line));
  if (*len == -1) {
    out.reply = Reply{.kind = ReplyKind::Null};
    return out;
  }
  // Tested on the header alone, before need is reported, so an announced length over the limit
  // causes no allocation.
  if (static_cast<uint64_t>(*len) > max_reply) {
    return Errorf("redis: reply of {} bytes is over the limit of {} bytes", *len, max_reply);
  }
  // Header, body and closing CRLF: for "$100\r\n" that is 6 + 100 + 2 = 108 bytes.
  const size_t total = nl + 1 + static_cast<size_t>(*len) + 2;
  if (in.size() < total) {
    // consumed already held the header's length; back at 0 it tells the caller to keep the header
    // and parse again from the type byte.
    out.consumed = 0;
    out.need = total;
    return out;
  }
  if (in[total - 2] != '\r' || in[total - 1] != '\n') return Error::New("redis: bulk string does not end in CRLF");
  out.consumed = total;
  out.reply = Reply{.kind = ReplyKind::Bulk, .text = in.substr(nl + 1, static_cast<size_t>(*len))};
  return out;
}

// Each argument carries its length, so it may be empty or contain spaces and line breaks without
// escaping.
std::string EncodeCommand(std::span<const std::string_view> args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (std::string_view a : args) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out.append(a);
    out += "\r\n";
  }
  return out;
}

// One open connection: the socket (non-blocking), the TLS session if any and
// the bytes read but not yet parsed.
struct Client::Conn {
  confignet::Socket sock;
  SSL* ssl = nullptr;
  std::string buf;
  size_t start = 0;  // parsed bytes at the front of buf

  // The destructor body runs before the members are destroyed, so the TLS session is freed while
  // its socket still exists.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Waits until fd is ready for events, the step's deadline passes or ctx
  // ends.
  static Error Wait(int fd, short events, Clock::time_point deadline, const Context& ctx, const char* timeout_text) {
    bool ctx_bound = false;  // the context's deadline comes first
    if (auto d = ctx.Deadline(); d && *d < deadline) {
      deadline = *d;
      ctx_bound = true;
    }
    while (true) {
      if (ctx.Done()) return Errorf("redis: {}", ctx.Err());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The context may have ended since the check above; its own error then takes precedence
        // over the time-out.
        if (ctx.Done()) return Errorf("redis: {}", ctx.Err());
        if (ctx_bound) return Errorf("redis: {}", Context::DeadlineExceeded());
        return Error::New(timeout_text);
      }
      pollfd p{fd, events, 0};
      // poll cannot see a cancelled context, so it sleeps at most 50 ms at a time and the loop
      // checks again. A hang-up also counts as ready; the caller's next read or write then reports
      // it.
      int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
      if (n > 0) return {};
      if (n < 0 && errno != EINTR) return Errorf("redis: poll: {}", std::strerror(errno));
    }
  }

  Error Handshake(const configtls::TLSContext& tls, const std::string& host, Clock::time_point deadline,
                  const Context& ctx) {
    // SSL_get_error consults the thread's error queue, so entries left by earlier calls could make
    // this one look failed.
    ERR_clear_error();
    ssl = SSL_new(tls.Ctx());
    if (ssl == nullptr) return Errorf("redis: TLS handshake with {} failed: {}", host, SslErrors());
    if (Error err = tls.PrepareClient(ssl, host)) return Errorf("redis: TLS handshake with {} failed: {}", host, err);
    SSL_set_fd(ssl, sock.fd());
    while (true) {
      int rc = SSL_connect(ssl);
      if (rc == 1) return {};
      int e = SSL_get_error(ssl, rc);
      // A handshake alternates directions, so either readiness may be needed before the same
      // SSL_connect call is repeated.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (Error err = Wait(sock.fd(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, ctx,
                             "redis: TLS handshake timeout")) {
          return err;
        }
        continue;
      }
      if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        return Errorf("redis: TLS handshake with {} failed: connection closed by the server", host);
      }
      return Errorf("redis: TLS handshake with {} failed: {}", host, SslErrors());
    }
  }

  Error WriteAll(std::string_view data, Clock::time_point deadline, const Context& ctx) {
    while (!data.empty()) {
      // SSL_write takes an int length, hence pieces of at most 1 MiB. When it must wait, data
      // stays unchanged, so the next pass repeats the same pointer and length, as OpenSSL expects
      // of a retry.
      const int chunk = static_cast<int>(std::min<size_t>(data.size(), 1 << 20));
      ssize_t n;
      short wait_for = POLLOUT;
      if (ssl != nullptr) {
        ERR_clear_error();
        int rc = SSL_write(ssl, data.data(), chunk);
        n = rc;
        if (rc <= 0) {
          int e = SSL_get_error(ssl, rc);
          if (e == SSL_ERROR_WANT_READ) wait_for = POLLIN;
          else if (e != SSL_ERROR_WANT_WRITE) return Errorf("redis: write: {}", SslErrors());
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that could end the process.
        n = ::send(sock.fd(), data.data(), static_cast<size_t>(chunk), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return Errorf("redis: write: {}", std::strerror(errno));
        }
      }
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (Error err = Wait(sock.fd(), wait_for, deadline, ctx, "redis: write timeout")) return err;
    }
    return {};
  }

  // Appends what the connection has (at least one byte), waiting for it.
  Error ReadMore(size_t want, Clock::time_point deadline, const Context& ctx) {
    // A small want still reads up to 16 KiB, and a large one arrives in steps of at most 1 MiB.
    const size_t chunk = std::clamp<size_t>(want, 16 << 10, 1 << 20);
    const size_t old = buf.size();
    // The buffer grows first so bytes land in place. Each way out must shrink it to what really
    // arrived, or the parser would take the zero filling for input.
    buf.resize(old + chunk);
    while (true) {
      ssize_t n;
      short wait_for = POLLIN;
      if (ssl != nullptr) {
        ERR_clear_error();
        int rc = SSL_read(ssl, buf.data() + old, static_cast<int>(chunk));
        n = rc;
        if (rc <= 0) {
          int e = SSL_get_error(ssl, rc);
          if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
            buf.resize(old);
            return Error::New("redis: connection closed by the server");
          }
          if (e == SSL_ERROR_WANT_WRITE) {
            wait_for = POLLOUT;
          } else if (e != SSL_ERROR_WANT_READ) {
            buf.resize(old);
            return Errorf("redis: read: {}", SslErrors());
          }
        }
      } else {
        n = ::recv(sock.fd(), buf.data() + old, chunk, 0);
        if (n == 0) {
          buf.resize(old);
          return Error::New("redis: connection closed by the server");
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          buf.resize(old);
          return Errorf("redis: read: {}", std::strerror(errno));
        }
      }
      if (n > 0) {
        buf.resize(old + static_cast<size_t>(n));
        return {};
      }
      if (Error err = Wait(sock.fd(), wait_for, deadline, ctx, "redis: read timeout")) {
        buf.resize(old);
        return err;
      }
    }
  }

  // Reads one reply; its text points into buf until the next read.
  Result<Reply> ReadReply(size_t max_reply, Clock::time_point deadline, const Context& ctx) {
    // The previous reply is dropped only now, because its text pointed into these bytes until this
    // call.
    if (start > 0) {
      buf.erase(0, start);
      start = 0;
    }
    while (true) {
      // Parsing restarts at the front each round, since growing buf may move it and invalidate
      // earlier views.
      Result<Parsed> p = ParseReply(buf, max_reply);
      if (!p.ok()) return p.error();
      if (p->consumed > 0) {
        start = p->consumed;
        return p->reply;
      }
      // Once a bulk header has told the full size, room is reserved in one go, which spares
      // repeated copying as pieces arrive.
      if (p->need > buf.capacity()) buf.reserve(p->need);
      if (Error err = ReadMore(p->need - std::min(p->need, buf.size()), deadline, ctx)) return err;
    }
  }
};

Client::Client(Options opts) : opts_(std::move(opts)) {}

Client::~Client() { (void)Close(); }

bool Client::Connected() const { return conn_ != nullptr; }

Error Client::Close() {
  conn_.reset();
  return {};
}

Error Client::Connect(const Context& ctx) {
  confignet::AddrConfig addr = opts_.addr;
  addr.dialer_config.timeout = opts_.dial_timeout;
  // Dialling and the TLS handshake share this one deadline; AUTH afterwards runs under the write
  // and read time-outs.
  const Clock::time_point deadline = Clock::now() + opts_.dial_timeout;
  Result<confignet::Socket> s = addr.Dial(ctx);
  if (!s.ok()) return Errorf("redis: {}", s.error());
  auto conn = std::make_unique<Conn>();
  conn->sock = std::move(*s);
  const int fd = conn->sock.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on Unix sockets
  if (opts_.tls != nullptr) {
    if (Error err = tlslib::LoadSsl()) return err;
    if (Error err = conn->Handshake(*opts_.tls, HostOf(opts_.addr.endpoint), deadline, ctx)) return err;
  }
  // Set only after the handshake, so an earlier failure leaves the client unconnected, and before
  // AUTH, because DoOn works on conn_.
  conn_ = std::move(conn);
  // A user name without a password sends no AUTH.
  if (opts_.password.empty()) return {};
  std::string_view with_user[] = {"AUTH", opts_.username, opts_.password};
  std::string_view without_user[] = {"AUTH", opts_.password};
  std::span<const std::string_view> args = opts_.username.empty() ? std::span<const std::string_view>(without_user)
                                                                  : std::span<const std::string_view>(with_user);
  bool error_reply = false;
  Result<std::string> r = DoOn(ctx, args, &error_reply);
  if (!r.ok()) {
    // Unlike in Do, even an error reply drops the connection here, so the next request has to
    // authenticate again.
    conn_.reset();
    return Errorf("redis: authentication failed: {}", r.error());
  }
  return {};
}

Result<std::string> Client::DoOn(const Context& ctx, std::span<const std::string_view> args, bool* error_reply) {
  if (Error err = conn_->WriteAll(EncodeCommand(args), Clock::now() + opts_.write_timeout, ctx)) return err;
  // The read deadline starts once the command is written, and it covers the whole reply, not each
  // single read.
  Result<Reply> r = conn_->ReadReply(opts_.max_reply_bytes, Clock::now() + opts_.read_timeout, ctx);
  if (!r.ok()) return r.error();
  switch (r->kind) {
    case ReplyKind::Error: *error_reply = true; return Error::New(std::string(r->text));
    case ReplyKind::Null: return std::string();
    default: return std::string(r->text);
  }
}

Result<std::string> Client::Do(const Context& ctx, std::span<const std::string_view> args) {
  if (conn_ == nullptr) {
    if (Error err = Connect(ctx)) return err;
  }
  bool error_reply = false;
  Result<std::string> r = DoOn(ctx, args, &error_reply);
  // An error reply leaves the connection in step; anything else may not.
  if (!r.ok() && !error_reply) conn_.reset();
  return r;
}

}  // namespace quarnel::redisreceiver::resp
