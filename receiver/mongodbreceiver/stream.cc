/*
 * Gives libmongoc its connections: InitiateStream dials the host, runs the TLS handshake when one
 * is configured and returns a SocketStream whose callbacks the library then drives. Sockets are
 * non-blocking; reads, writes and the handshake try the operation first and wait in StreamLimit
 * when it can't go on. Each open socket is registered in a shared LiveSockets, so that Abort can
 * break dials and transfers from another thread until Resume. A stream marked broken does no more
 * I/O and skips the TLS goodbye. CertificateSubject stands apart and reads the subject name of the
 * client certificate.
 */
#include "receiver/mongodbreceiver/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/confignet/confignet.h"
#include "config/configtls/configtls.h"
#include "internal/base/context.h"
#include "internal/base/named_file.h"

namespace quarnel::mongodbreceiver {

struct MongocStreamPoll;

// libmongoc's stream interface (struct _mongoc_stream_t of mongoc-stream.h,
// the same in every 1.x release): the callbacks the library calls.
struct MongocStream {
  int type;
  void (*destroy)(MongocStream* stream);
  int (*close)(MongocStream* stream);
  int (*flush)(MongocStream* stream);
  ssize_t (*writev)(MongocStream* stream, iovec* iov, size_t iovcnt, int32_t timeout_msec);
  ssize_t (*readv)(MongocStream* stream, iovec* iov, size_t iovcnt, size_t min_bytes, int32_t timeout_msec);
  int (*setsockopt)(MongocStream* stream, int level, int optname, void* optval, socklen_t optlen);
  MongocStream* (*get_base_stream)(MongocStream* stream);
  bool (*check_closed)(MongocStream* stream);
  ssize_t (*poll)(MongocStreamPoll* streams, size_t nstreams, int32_t timeout);
  void (*failed)(MongocStream* stream);
  bool (*timed_out)(MongocStream* stream);
  bool (*should_retry)(MongocStream* stream);
  void* padding[3];
};

// mongoc_stream_poll_t.
struct MongocStreamPoll {
  MongocStream* stream;
  int events;
  int revents;
};

// The library reads these structs by offset, so a size change must stop the build. On a 64-bit
// platform the stream is 8 bytes for type and its padding, 12 callbacks of 8 and 24 spare bytes:
// 128.
static_assert(sizeof(MongocStream) == 128 && sizeof(MongocStreamPoll) == 16);
static_assert(sizeof(MongocHostList) == 568 && sizeof(BsonError) == 512);

namespace {

// bson_error_t domains and codes (mongoc-error.h).
constexpr uint32_t kErrorDomainStream = 2;
// Dial failures and cancelled calls are reported with the connect code, failures from TLS setup
// and the handshake with the socket code.
constexpr uint32_t kErrorStreamSocket = 4;
constexpr uint32_t kErrorStreamConnect = 5;
// Not one of the library's own stream types: it never looks inside ours.
constexpr int kTLSStreamType = 0x7173;

void SetStreamError(BsonError* error, uint32_t code, const std::string& text) {
  if (error == nullptr) return;
  error->domain = kErrorDomainStream;
  error->code = code;
  // The message array has a fixed size; snprintf cuts a longer text and still ends it with a null
  // byte.
  std::snprintf(error->message, sizeof(error->message), "%s", text.c_str());
}

// A time limit as libmongoc gives it: below 0 none, 0 no waiting, else
// milliseconds from now.
class StreamLimit {
 public:
  explicit StreamLimit(int64_t ms)
      : forever_(ms < 0), at_(Context::Clock::now() + std::chrono::milliseconds(std::max<int64_t>(ms, 0))) {}

  // Waits until fd has one of events (or an error or hang-up): 1; the limit
  // passed first: 0; poll failed: -1 with errno.
  int Wait(int fd, short events) const {
    // The remaining time is worked out anew on each pass, so interrupted polls do not stretch the
    // limit.
    while (true) {
      int wait_ms = -1;
      if (!forever_) {
        // Rounding up matters: with 0.4 ms left, rounding down would poll with 0 and spin until
        // the limit passed. A limit of 0 still polls once, so a descriptor that is already ready
        // gives 1.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Context::Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n > 0) return 1;
      // A poll cut short by the INT_MAX clamp also returns 0, hence the second look at the clock.
      if (n == 0 && !forever_ && Context::Clock::now() >= at_) return 0;
      if (n < 0 && errno != EINTR) return -1;
    }
  }

 private:
  bool forever_;
  Context::Clock::time_point at_;
};

// OpenSSL writes to the socket with write(2): once the server has gone,
// that raises SIGPIPE, which would end the process. While one is alive,
// SIGPIPE is held back for the calling thread, and one raised meanwhile is
// taken away (errno is kept).
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was pending beforehand belongs to someone else and must survive; the
    // destructor then takes nothing away.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~NoSigpipe() {
    const int saved = errno;
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        // The zero timeout makes this collect the signal without blocking, and an interrupted call
        // is repeated.
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    // The old mask may let SIGPIPE through, so it comes back after the pending signal has been
    // collected; the other way round the signal would be delivered here.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = saved;
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

// Why the last OpenSSL call failed: OpenSSL's reasons, or the system's.
std::string SslFailureText(int ssl_error, int rc, int saved_errno) {
  std::string out;
  // Empties the calling thread's whole error queue, joining the reasons with "; ". Callers clear
  // the queue before the failing operation so that older errors do not show up here.
  while (const unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    if (reason == nullptr) {
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
    if (!out.empty()) out += "; ";
    out += reason;
  }
  if (!out.empty()) return out;
  // An errno counts just for a system call failure, and callers must save it right after the
  // failing call, before other calls change it.
  if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) return std::strerror(saved_errno);
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN || rc == 0) {
    return "connection closed by the server";
  }
  return "unknown error";
}

// A connection, inside TLS when it has an OpenSSL session.
class SocketStream final : public MongocStream {
 public:
  // Takes over the socket and the session; a null ssl selects plain TCP. The descriptor must
  // already be registered in live, because Close removes it there.
  SocketStream(confignet::Socket sock, SSL* ssl, std::shared_ptr<const configtls::TLSContext> tls,
               std::shared_ptr<LiveSockets> live)
      : MongocStream{}, sock_(std::move(sock)), ssl_(ssl), tls_(std::move(tls)), live_(std::move(live)) {
    type = kTLSStreamType;
    destroy = [](MongocStream* s) { delete Of(s); };
    close = [](MongocStream* s) { return Of(s)->Close(); };
    // Writev hands its bytes straight to the socket or to OpenSSL, so there is nothing to flush.
    flush = [](MongocStream*) { return 0; };
    writev = [](MongocStream* s, iovec* iov, size_t n, int32_t timeout) { return Of(s)->Writev(iov, n, timeout); };
    readv = [](MongocStream* s, iovec* iov, size_t n, size_t min_bytes, int32_t timeout) {
      return Of(s)->Readv(iov, n, min_bytes, timeout);
    };
    setsockopt = [](MongocStream* s, int level, int name, void* value, socklen_t len) {
      return ::setsockopt(Of(s)->sock_.fd(), level, name, value, len);
    };
    // No get_base_stream: this stream is the root the library polls.
    check_closed = [](MongocStream* s) { return Of(s)->CheckClosed(); };
    poll = &SocketStream::Poll;
    // The library's notice that the connection is unusable also ends the stream's life: marking it
    // broken first suppresses the close_notify, and the pointer is invalid afterwards.
    failed = [](MongocStream* s) {
      Of(s)->broken_ = true;
      delete Of(s);
    };
    // Both answers come from the errno that Stop recorded for the latest read or write; each of
    // those resets it to 0 at the start.
    timed_out = [](MongocStream* s) { return Of(s)->last_errno_ == ETIMEDOUT; };
    should_retry = [](MongocStream* s) { return Of(s)->last_errno_ == EAGAIN; };
  }
  ~SocketStream() {
    (void)Close();
    // Close runs first because it still needs the session for SSL_shutdown. The session does not
    // own the descriptor set with SSL_set_fd, so freeing it does not close the socket a second
    // time.
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

 private:
  static SocketStream* Of(MongocStream* s) { return static_cast<SocketStream*>(s); }

  int Close() {
    // Makes closing repeatable: the library may call close and then destroy, and the destructor
    // closes again.
    if (sock_.fd() < 0) return 0;
    // A close_notify when the session is sound; the socket never blocks.
    if (ssl_ != nullptr && !broken_) {
      const NoSigpipe quiet;
      (void)SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    live_->Remove(sock_.fd());  // before the number can be reused
    sock_ = confignet::Socket();
    return 0;
  }

  // Ends a read or write that could not go on: what it moved, or -1 with
  // errno (EAGAIN without waiting, ETIMEDOUT past the limit).
  ssize_t Stop(size_t moved, int err) {
    last_errno_ = err;
    errno = err;
    // Progress wins over the error. If 100 of 300 bytes went out before the limit, the result is
    // 100, while last_errno_ still holds ETIMEDOUT and timed_out answers true.
    return moved > 0 ? static_cast<ssize_t>(moved) : -1;
  }

  // The wait an OpenSSL call asks for; 0 when it failed for good (the
  // session is then broken and errno set).
  short WantOf(int rc) {
    // Saved first, as the calls below may change errno.
    const int saved = errno;
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) return POLLIN;
    if (e == SSL_ERROR_WANT_WRITE) return POLLOUT;
    broken_ = true;
    ERR_clear_error();
    // Zero stands for an orderly TLS close, which Readv treats as end of data and Writev turns
    // into EPIPE. A connection that ends without close_notify is not reported that way: it yields
    // the system's errno or EIO.
    errno = e == SSL_ERROR_SYSCALL && saved != 0 ? saved : (e == SSL_ERROR_ZERO_RETURN ? 0 : EIO);
    return 0;
  }

  ssize_t Writev(iovec* iov, size_t n, int32_t timeout) {
    last_errno_ = 0;
    if (broken_ || sock_.fd() < 0) return Stop(0, EPIPE);
    const NoSigpipe quiet;
    const StreamLimit limit(timeout);
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
      const char* p = static_cast<const char*>(iov[i].iov_base);
      size_t left = iov[i].iov_len;
      // Without a session this loop sends the whole buffer or returns, so the SSL_write loop below
      // finds left at 0.
      while (left > 0 && ssl_ == nullptr) {
        const ssize_t rc = ::send(sock_.fd(), p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rc > 0) {
          p += rc;
          left -= static_cast<size_t>(rc);
          total += static_cast<size_t>(rc);
          continue;
        }
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          broken_ = true;
          return Stop(total, rc == 0 ? EPIPE : errno);
        }
        const int w = limit.Wait(sock_.fd(), POLLOUT);
        if (w == 0) return Stop(total, timeout == 0 ? EAGAIN : ETIMEDOUT);
        if (w < 0) return Stop(total, errno);
      }
      while (left > 0) {
        // SSL_get_error also looks at the thread's error queue, so an old entry could make a mere
        // request to wait look like a fatal failure.
        ERR_clear_error();
        errno = 0;
        // SSL_write takes an int length; a larger buffer goes out in several passes.
        const int rc = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(left, INT_MAX)));
        if (rc > 0) {
          p += rc;
          left -= static_cast<size_t>(rc);
          total += static_cast<size_t>(rc);
          continue;
        }
        // A write may have to wait for input, for instance during a key update, so the event comes
        // from OpenSSL and is not assumed to be POLLOUT. The retry repeats the same bytes, as
        // OpenSSL demands, because p and left move only on success.
        const short want = WantOf(rc);
        if (want == 0) return Stop(total, errno == 0 ? EPIPE : errno);
        const int w = limit.Wait(sock_.fd(), want);
        if (w == 0) return Stop(total, timeout == 0 ? EAGAIN : ETIMEDOUT);
        if (w < 0) return Stop(total, errno);
      }
    }
    return static_cast<ssize_t>(total);
  }

  // At least min_bytes (one when 0) unless the limit passes first or the
  // server closes the connection (then what was read, 0 at the end).
  ssize_t Readv(iovec* iov, size_t n, size_t min_bytes, int32_t timeout) {
    last_errno_ = 0;
    if (broken_ || sock_.fd() < 0) return Stop(0, ENOTCONN);
    const NoSigpipe quiet;  // a read may answer the server (an alert, a key update)
    const StreamLimit limit(timeout);
    const size_t want_bytes = std::max<size_t>(min_bytes, 1);
    size_t total = 0;
    size_t i = 0, off = 0;
    while (i < n) {
      // Moves on from a full buffer and also skips empty ones, which would otherwise lead to a
      // read of length 0, whose result looks like the end of the connection.
      if (off == iov[i].iov_len) {
        ++i;
        off = 0;
        continue;
      }
      char* at = static_cast<char*>(iov[i].iov_base) + off;
      if (ssl_ == nullptr) {
        const ssize_t rc = ::recv(sock_.fd(), at, iov[i].iov_len - off, MSG_DONTWAIT);
        if (rc > 0) {
          off += static_cast<size_t>(rc);
          total += static_cast<size_t>(rc);
          // Stops at the minimum instead of filling the buffers. With two 16-byte buffers and
          // min_bytes 20, a first read of 16 goes on into the second buffer, and 4 more bytes are
          // enough to return 20.
          if (total >= want_bytes) break;
          continue;
        }
        if (rc == 0) break;  // closed by the server
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          broken_ = true;
          return Stop(total, errno);
        }
        const int w = limit.Wait(sock_.fd(), POLLIN);
        if (w == 0) return Stop(total, timeout == 0 ? EAGAIN : ETIMEDOUT);
        if (w < 0) return Stop(total, errno);
        continue;
      }
      ERR_clear_error();
      errno = 0;
      const int rc = SSL_read(ssl_, at, static_cast<int>(std::min<size_t>(iov[i].iov_len - off, INT_MAX)));
      if (rc > 0) {
        off += static_cast<size_t>(rc);
        total += static_cast<size_t>(rc);
        if (total >= want_bytes) break;
        continue;
      }
      const short want = WantOf(rc);
      if (want == 0) {
        // The session is already marked broken here, so the bytes read so far are returned now and
        // the next call fails with ENOTCONN.
        if (errno == 0) break;  // closed by the server
        return Stop(total, errno);
      }
      const int w = limit.Wait(sock_.fd(), want);
      if (w == 0) return Stop(total, timeout == 0 ? EAGAIN : ETIMEDOUT);
      if (w < 0) return Stop(total, errno);
    }
    return static_cast<ssize_t>(total);
  }

  // Closed by the server (or broken): the connection is then given up
  // without a close_notify.
  bool CheckClosed() {
    if (broken_ || sock_.fd() < 0) return true;
    // Set once OpenSSL has processed the server's close_notify, which may happen while the TCP
    // connection is still open.
    bool closed = ssl_ != nullptr && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    if (!closed) {
      pollfd p{sock_.fd(), POLLIN, 0};
      const int n = ::poll(&p, 1, 0);
      if (n < 0 || (n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)) {
        closed = true;
      } else if (n > 0) {
        // Readable can mean data or end of stream. Peeking one byte tells them apart without
        // consuming it, which would corrupt the TLS record stream or lose a byte of a reply.
        char c;
        const ssize_t r = ::recv(sock_.fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        closed = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      }
    }
    if (closed) broken_ = true;
    return closed;
  }

  // Decrypted bytes that OpenSSL holds count as readable: the socket may
  // have nothing left.
  static ssize_t Poll(MongocStreamPoll* streams, size_t n, int32_t timeout) {
    std::vector<pollfd> fds(n);
    bool buffered = false;
    for (size_t i = 0; i < n; ++i) {
      SocketStream* s = Of(streams[i].stream);
      streams[i].revents = 0;
      fds[i] = pollfd{s->sock_.fd(), static_cast<short>(streams[i].events), 0};
      // Example: one TLS record carries 500 bytes and the caller read 16. The other 484 sit in
      // OpenSSL, the socket is silent, and a plain poll would wait for data that has already
      // arrived.
      if ((streams[i].events & POLLIN) != 0 && !s->broken_ && s->ssl_ != nullptr && SSL_pending(s->ssl_) > 0) {
        streams[i].revents = POLLIN;
        buffered = true;
      }
    }
    // With buffered data the sockets are still polled, but without waiting, so the other streams'
    // events are reported too.
    const int rc = ::poll(fds.data(), fds.size(), buffered ? 0 : timeout);
    if (rc < 0) return -1;
    ssize_t ready = 0;
    for (size_t i = 0; i < n; ++i) {
      // Merged with |= to keep the POLLIN set above for buffered data.
      streams[i].revents |= fds[i].revents;
      if (streams[i].revents != 0) ++ready;
    }
    return ready;
  }

  confignet::Socket sock_;
  SSL* ssl_;  // none: plain TCP
  // Keeps the SSL_CTX's certificate callback and its state alive.
  std::shared_ptr<const configtls::TLSContext> tls_;
  // Shared ownership, so the registry still exists when a late destroy calls Remove.
  std::shared_ptr<LiveSockets> live_;
  bool broken_ = false;  // a fatal TLS or socket error: no close_notify, no more I/O
  int last_errno_ = 0;
};

// Brackets keep an IPv6 address apart from its port: "::1" with 27017 becomes "[::1]:27017", "db1"
// becomes "db1:27017". A Unix socket path stands alone, without a port.
std::string EndpointOf(const MongocHostList& host) {
  const std::string name = host.host;
  if (host.family == AF_UNIX) return name;
  const std::string port = std::to_string(host.port);
  return name.find(':') != std::string::npos ? "[" + name + "]:" + port : name + ":" + port;
}

}  // namespace

// The check and the insertion share one lock. A socket is therefore either in the set when Abort
// runs or refused afterwards; on false the caller keeps it and must not use it.
bool LiveSockets::Add(int fd) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  fds_.insert(fd);
  return true;
}

void LiveSockets::Remove(int fd) {
  std::lock_guard lock(mu_);
  fds_.erase(fd);
}

void LiveSockets::Abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  // Shutdown wakes a thread polling the socket but leaves the descriptor open, since its stream
  // still owns it. Close removes a descriptor under this same lock before closing it, so the
  // numbers here have not been reused.
  for (const int fd : fds_) (void)::shutdown(fd, SHUT_RDWR);
  if (cancel_dial_) cancel_dial_();
}

// A cancelled context can't be revived, so it is dropped and the next DialContext makes a new one.
// Sockets already shut down stay dead and registered until their streams close.
void LiveSockets::Resume() {
  std::lock_guard lock(mu_);
  aborted_ = false;
  cancel_dial_ = {};
  dial_ctx_ = Context::Background();
}

Context LiveSockets::DialContext() {
  std::lock_guard lock(mu_);
  if (!cancel_dial_) std::tie(dial_ctx_, cancel_dial_) = Context::Background().WithCancel();
  // Covers an Abort that came before a context existed and so had nothing to cancel: the dial gets
  // a context that is already cancelled.
  if (aborted_) cancel_dial_();
  return dial_ctx_;
}

bool LiveSockets::Aborted() {
  std::lock_guard lock(mu_);
  return aborted_;
}

MongocStream* InitiateStream(const MongocUri*, const MongocHostList* host, void* options, BsonError* error) {
  const auto* opts = static_cast<const StreamOptions*>(options);
  const std::string endpoint = EndpointOf(*host);
  const std::string aborted = "connection to " + endpoint + " aborted: the call was cancelled";
  if (opts->live->Aborted()) {
    SetStreamError(error, kErrorStreamConnect, aborted);
    return nullptr;
  }
  // One limit for the connection and the handshake.
  const StreamLimit limit(opts->connect_timeout.count());
  // The clock of limit started before the dial, so the handshake gets what is left: with a 10 s
  // timeout, a dial of 3 s leaves 7 s.
  auto [ctx, cancel] = opts->live->DialContext().WithTimeout(opts->connect_timeout);
  confignet::AddrConfig addr;
  addr.endpoint = endpoint;
  addr.transport = host->family == AF_UNIX ? "unix" : "tcp";
  Result<confignet::Socket> sock = addr.Dial(ctx);
  cancel();
  if (!sock.ok()) {
    SetStreamError(error, kErrorStreamConnect, sock.error().Message());
    return nullptr;
  }
  // The number stays usable after the socket object moves into the stream below.
  const int fd = sock->fd();
  // Without O_NONBLOCK the OpenSSL calls could block inside the kernel, out of reach of the time
  // limit.
  const int flags = ::fcntl(fd, F_GETFL);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (host->family != AF_UNIX) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  }
  // An abort may have come since the check at the top; from this point on, Abort reaches the
  // socket itself.
  if (!opts->live->Add(fd)) {
    SetStreamError(error, kErrorStreamConnect, aborted);
    return nullptr;
  }
  if (opts->tls == nullptr) return new SocketStream(std::move(*sock), nullptr, nullptr, opts->live);
  auto fail = [&](const std::string& reason) -> MongocStream* {
    SetStreamError(error, kErrorStreamSocket, "TLS handshake with " + endpoint + " failed: " + reason);
    return nullptr;
  };
  ERR_clear_error();
  SSL* ssl = SSL_new(opts->tls->Ctx());
  if (ssl == nullptr) {
    // No stream owns the descriptor yet, so the registration has to be undone by hand.
    opts->live->Remove(fd);
    return fail(SslFailureText(SSL_ERROR_SSL, -1, 0));
  }
  // From here the stream owns socket, session and registration, and error paths go through drop,
  // which frees all three without a close_notify.
  auto* stream = new SocketStream(std::move(*sock), ssl, opts->tls, opts->live);
  auto drop = [&] {
    stream->failed(stream);
    return nullptr;
  };
  // The name verified (and sent) is the host as libmongoc names it.
  if (Error err = opts->tls->PrepareClient(ssl, host->host)) {
    fail(err.Message());
    return drop();
  }
  // Partial writes let SSL_write return after a record has gone out, so Writev can count progress
  // before the limit. The second mode allows a retry from a different address, as when the caller
  // comes back with a copied buffer.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_set_fd(ssl, fd) != 1) {
    fail(SslFailureText(SSL_ERROR_SSL, -1, 0));
    return drop();
  }
  const NoSigpipe quiet;
  while (true) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return stream;
    const int saved = errno;
    const int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const int w = limit.Wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (w > 0) continue;
      if (w == 0) {
        SetStreamError(error, kErrorStreamSocket,
                       "TLS handshake with " + endpoint + " timed out after " +
                           std::to_string(opts->connect_timeout.count()) + "ms");
      } else {
        fail(std::strerror(errno));
      }
      return drop();
    }
    // A rejected certificate is looked at first, because its verify result names the cause more
    // exactly than OpenSSL's general handshake error.
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      ERR_clear_error();
      fail(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
    } else {
      fail(SslFailureText(e, rc, saved));
    }
    return drop();
  }
}

// The inline PEM wins over the file, which is read only when the inline text is empty.
Result<std::string> CertificateSubject(const configtls::Config& cfg) {
  std::string pem(cfg.cert_pem);
  if (pem.empty()) {
    Result<std::string> text = ReadNamedFile("cert_file", cfg.cert_file);
    if (!text.ok()) return Errorf("cannot read the client certificate: {}", text.error());
    pem = std::move(*text);
  }
  // The BIO reads from pem without copying it, so the string must stay unchanged until the BIO is
  // freed.
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = in != nullptr ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(in);
  ERR_clear_error();
  if (cert == nullptr) return Error::New("no certificate in the client certificate PEM");
  BIO* out = BIO_new(BIO_s_mem());
  std::string subject;
  // RFC 2253 form lists the name from its last part to its first: a certificate with O=Example,
  // then CN=app gives "CN=app,O=Example". The name object belongs to cert and is not freed
  // separately.
  if (out != nullptr && X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // The bytes belong to the BIO, so they are copied before it is freed. If printing fails, the
    // result is an empty string and not an error.
    if (n > 0 && data != nullptr) subject.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  X509_free(cert);
  return subject;
}

}  // namespace quarnel::mongodbreceiver
