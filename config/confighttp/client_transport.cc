#include "config/confighttp/client_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/ascii.h"
#include "internal/base/object_pool.h"
#include "internal/base/thread.h"
#include "internal/nethttp/curl_global.h"

namespace quarnel::confighttp {

namespace {

std::string EnvOf(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An address in network order, 4 or 16 bytes; empty when text is no address.
std::vector<uint8_t> ParseIP(std::string_view text) {
  std::string t(text);
  if (t.size() > 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  uint8_t buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

bool IsLoopback(std::string_view host) {
  if (AsciiLower(host) == "localhost") return true;
  std::vector<uint8_t> ip = ParseIP(host);
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    static const uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(ip.begin(), ip.end(), kV6Loopback)) return true;
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(kMapped, kMapped + 12, ip.begin()) && ip[12] == 127;
  }
  return false;
}

// A name to look up: not an address, and not localhost or a name under it,
// which libcurl answers itself without a lookup.
bool IsHostName(std::string_view host) {
  const std::string lower = AsciiLower(host);
  if (lower == "localhost" || (lower.size() > 10 && lower.ends_with(".localhost"))) return false;
  return ParseIP(host).empty();
}

bool InPrefix(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& net, int bits) {
  if (ip.size() != net.size() || bits < 0 || bits > static_cast<int>(ip.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether one NO_PROXY entry excludes host:port.
bool NoProxyMatches(std::string_view entry, const std::string& host, int port) {
  if (entry == "*") return true;
  // CIDR block.
  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::vector<uint8_t> net = ParseIP(entry.substr(0, slash));
    std::vector<uint8_t> ip = ParseIP(host);
    if (net.empty() || ip.empty()) return false;
    char* end = nullptr;
    std::string bits_text(entry.substr(slash + 1));
    long bits = std::strtol(bits_text.c_str(), &end, 10);
    if (end == bits_text.c_str() || *end != '\0') return false;
    return InPrefix(ip, net, static_cast<int>(bits));
  }
  // host, .domain, *.domain, [v6], each with an optional port.
  std::string name(entry);
  int entry_port = 0;
  if (std::vector<uint8_t> ip = ParseIP(name); !ip.empty()) {
    std::vector<uint8_t> host_ip = ParseIP(host);
    return host_ip == ip;
  }
  if (size_t colon = name.rfind(':'); colon != std::string::npos && name.find(']') == std::string::npos) {
    entry_port = std::atoi(name.c_str() + colon + 1);
    name = name.substr(0, colon);
  } else if (size_t close = name.find("]:"); close != std::string::npos) {
    entry_port = std::atoi(name.c_str() + close + 2);
    name = name.substr(0, close + 1);
  }
  if (entry_port != 0 && entry_port != port) return false;
  if (std::vector<uint8_t> ip = ParseIP(name); !ip.empty()) return ParseIP(host) == ip;
  name = AsciiLower(name);
  if (name.starts_with("*.")) name = name.substr(1);
  if (name.starts_with(".")) {
    return host.size() > name.size() && host.ends_with(name);
  }
  return host == name || (host.size() > name.size() && host.ends_with("." + name));
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromProcess() {
  return {.http_proxy = EnvOf("HTTP_PROXY", "http_proxy"),
          .https_proxy = EnvOf("HTTPS_PROXY", "https_proxy"),
          .no_proxy = EnvOf("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host, int port) {
  std::string proxy = AsciiLower(scheme) == "https" ? env.https_proxy : env.http_proxy;
  if (proxy.empty()) return "";
  std::string h = AsciiLower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (IsLoopback(h)) return "";
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty() && NoProxyMatches(entry, h, port)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

// ---- transfers ------------------------------------------------------------------------

namespace {

// A failed transfer as libcurl tells it: its detailed message, which names
// the cause (refused, host not resolved, time-out, the TLS failure), or the
// code's text when it left none; then the system error of a failed connect
// when the message does not say it already.
//
//   Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server: connection refused
//   Could not resolve host: collector.invalid
Error CurlFailure(CURLcode code, const char* detail, long os_errno) {
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (os_errno != 0) {
    std::string sys = std::strerror(static_cast<int>(os_errno));
    if (!sys.empty()) sys[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sys[0])));
    std::string lowered = text;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered.find(sys) == std::string::npos) text += ": " + sys;
  }
  return Error::New(text);
}

// How long the transfer has run, by libcurl's clock.
// How early libcurl's total time-out may end against the context's clock.
constexpr std::chrono::milliseconds kCurlClockSlack{2};

long ElapsedMs(CURL* easy) {
  curl_off_t us = 0;
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &us);
  return static_cast<long>(us / 1000);
}

}  // namespace

namespace {

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

}  // namespace

// Idle easy handles. A handle given back is reset (every option back to its
// default) and set up anew by the next request; it keeps its buffers. At
// most kIdleHandles wait; more are freed.
struct Transport::Handles : ObjectPool<CURL, EasyFree> {
  static constexpr size_t kIdleHandles = 8;
  Handles() : ObjectPool([] { return Ptr(curl_easy_init()); }, kIdleHandles) {}

  CURL* Take() { return Get().release(); }

  // e is in no multi handle.
  void Give(CURL* e) {
    curl_easy_reset(e);
    Put(Ptr(e));
  }
};

// Multi handles of the transfers their callers drive, each with the
// connections it keeps. A transfer takes one for itself and gives it back
// when it ended; the last one given is the first taken, so that a caller
// that sends one request at a time finds the connection of the one before.
// At most kIdleDrivers wait; more are freed with their connections.
//
// libcurl looks at a cache's connections only when a transfer of that
// handle starts, so a connection the peer closed (a backend that went away)
// would stay in CLOSE-WAIT for as long as its driver waits unused: through
// an outage and after it. Each idle driver's connection is therefore kept in
// view, and every Take and Give polls them all at once (one poll(2), no
// wait): a driver whose connection the peer closed, or sent bytes on (an
// idle HTTP/1.1 connection is owed nothing, and libcurl would not reuse it
// either), is freed with its connections then.
struct Transport::Drivers : ObjectPool<CURLM, MultiFree> {
  static constexpr size_t kIdleDrivers = 16;
  explicit Drivers(long max_connects)
      : ObjectPool(
            [max_connects] {
              Ptr m(curl_multi_init());
              if (m != nullptr) curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, max_connects);
              return m;
            },
            kIdleDrivers) {}

  CURLM* Take() {
    Sweep();
    CURLM* m = Get().release();
    std::lock_guard lock(mu_);
    connections_.erase(m);
    return m;
  }

  // m has no transfer; connection: the socket of the connection its last
  // transfer left in its cache (CURL_SOCKET_BAD: none known).
  void Give(CURLM* m, curl_socket_t connection = CURL_SOCKET_BAD) {
    if (connection != CURL_SOCKET_BAD) {
      std::lock_guard lock(mu_);
      connections_[m] = connection;
    }
    if (!Put(Ptr(m))) {  // freed with its connections
      std::lock_guard lock(mu_);
      connections_.erase(m);
    }
    Sweep();
  }

 private:
  // Frees the idle drivers whose connection the peer closed.
  void Sweep() {
    std::vector<pollfd> polled;
    {
      std::lock_guard lock(mu_);
      if (connections_.empty()) return;
      polled.reserve(connections_.size());
      for (const auto& [m, s] : connections_) polled.push_back({.fd = s, .events = POLLIN | POLLRDHUP, .revents = 0});
    }
    if (::poll(polled.data(), polled.size(), 0) <= 0) return;
    std::vector<curl_socket_t> closed;
    for (const pollfd& p : polled) {
      if (p.revents != 0) closed.push_back(p.fd);
    }
    DropIdleIf([&](CURLM* m) {
      std::lock_guard lock(mu_);
      auto it = connections_.find(m);
      if (it == connections_.end() || std::find(closed.begin(), closed.end(), it->second) == closed.end()) {
        return false;
      }
      connections_.erase(it);
      return true;
    });
  }

  std::mutex mu_;
  // The connection of each idle driver that has one.
  std::map<CURLM*, curl_socket_t> connections_;
};

struct Transport::Transfer {
  std::mutex mu;
  std::condition_variable_any cv;
  CURL* easy = nullptr;
  // Where easy goes back when the transfer is gone; null: it is freed.
  std::shared_ptr<Transport::Handles> handles;
  // Driven by its caller: the multi handle of drivers that easy is in until
  // the transfer ends (then null: given back).
  bool driven = false;
  CURLM* multi = nullptr;
  std::shared_ptr<Transport::Drivers> drivers;
  // easy uses the loop's share (cookies): freed at the end, so that the
  // share has no user left when the loop frees it.
  bool shared = false;
  curl_slist* headers = nullptr;
  Context ctx = Context::Background();
  std::string method, url;

  // Request body, read on the thread that drives the transfer.
  std::unique_ptr<ReadCloser> body;
  Error body_err;

  // Answer, filled on the thread that drives the transfer.
  int status = 0;
  std::string proto;
  nethttp::Header header;
  bool headers_done = false;
  std::deque<uint8_t> buffered;
  bool paused = false;
  bool finished = false;
  Error err;  // set when finished with a failure
  std::shared_ptr<configtls::TLSContext> tls;
  std::string host;  // of the URL, without brackets
  // The connection function, when connections are dialled; its last failure.
  const std::function<Result<confignet::Socket>(const Context&)>* dial = nullptr;
  Error dial_err;
  // libcurl's detailed message of a failed transfer (CURLOPT_ERRORBUFFER).
  char curl_error[CURL_ERROR_SIZE] = {};
  // The total time-out given to libcurl from the context's deadline; 0: none.
  long deadline_ms = 0;
  // The context's deadline, when it has one.
  std::optional<Context::Clock::time_point> deadline;
  curl_slist* resolve = nullptr;
  // Waiters are woken once per round of the loop, so that headers, body and
  // the end that arrive together are taken in one wake-up.
  std::vector<Transfer*>* touched = nullptr;
  bool in_touched = false;
  // Streamed answers: the receiver, called on the loop thread without mu.
  std::shared_ptr<StreamSink> sink;
  bool sink_headers_sent = false;
  bool sink_stopped = false;

  // Loop thread: hands the headers to the sink once.
  void SinkHeaders() {
    if (sink == nullptr || sink_headers_sent) return;
    sink_headers_sent = true;
    int s;
    nethttp::Header h;
    {
      std::lock_guard lock(mu);
      s = status;
      h = header;
    }
    if (sink->on_headers) sink->on_headers(s, h);
  }

  // Loop thread, under mu.
  void Touch() {
    if (in_touched || touched == nullptr) return;
    in_touched = true;
    touched->push_back(this);
  }

  ~Transfer() {
    if (multi != nullptr) {  // abandoned while running: its connection is closed
      curl_multi_remove_handle(multi, easy);
      drivers->Give(multi);
    }
    if (easy != nullptr) {
      if (handles != nullptr && !shared) {
        handles->Give(easy);
      } else {
        curl_easy_cleanup(easy);
      }
    }
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

namespace {

// The longest wait of a loop without transfers (an hour): in effect until
// woken.
constexpr int kIdleWaitMs = 3'600'000;

// A connection of the dial function in place of libcurl's own: the socket is
// handed over connected, so libcurl neither connects nor sets options on it.
curl_socket_t OpenDialedSocket(void* data, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transport::Transfer*>(data);
  Result<confignet::Socket> s = (*t->dial)(t->ctx);
  if (!s.ok()) {
    t->dial_err = s.error();
    return CURL_SOCKET_BAD;
  }
  int fd = ::dup(s->fd());
  if (fd < 0) t->dial_err = Error::New(std::strerror(errno));
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// The error of a transfer libcurl ended with code: none when it succeeded.
Error DoneError(Transport::Transfer& t, CURLcode code) {
  Error err;
  if (code != CURLE_OK) {
    if (t.body_err) {
      err = t.body_err;
    } else if (t.dial_err) {
      err = Errorf("dial: {}", t.dial_err);
    } else if (Error ctx_err = t.ctx.Err()) {
      err = ctx_err;
    } else if (code == CURLE_OPERATION_TIMEDOUT && t.deadline &&
               (ElapsedMs(t.easy) >= t.deadline_ms || Context::Clock::now() + kCurlClockSlack >= *t.deadline)) {
      // libcurl's timer, set from the context's deadline, ended the
      // transfer a moment before the context's own timer fired: its
      // clock counts whole milliseconds (seen ending 30 us before the
      // deadline, its elapsed time 473 ms of a 474 ms limit).
      err = Context::DeadlineExceeded();
    } else {
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      err = CurlFailure(code, t.curl_error, os_errno);
    }
    err = Errorf("{} {}: {}", t.method, Quote(RedactURL(t.url)), err);
  }
  return err;
}

}  // namespace

struct Transport::Loop {
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  std::mutex mu;
  std::vector<std::function<void()>> commands;
  bool stopping = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  std::vector<Transfer*> touched;  // loop thread only; each is in `active`
  std::jthread thread;

  // Runs fn on the loop thread; false when the loop has stopped.
  bool Post(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (stopping) return false;
      commands.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi);
    return true;
  }

  void WakeTouched() {
    for (Transfer* t : touched) {
      std::lock_guard lock(t->mu);
      t->in_touched = false;
      t->cv.notify_all();
    }
    touched.clear();
  }

  void Finish(const std::shared_ptr<Transfer>& t, Error err) {
    if (t->sink != nullptr) {
      if (t->sink_stopped) err = Error::New("stream stopped by its reader");
      curl_multi_remove_handle(multi, t->easy);
      active.erase(t->easy);
      if (!err) t->SinkHeaders();
      {
        std::lock_guard lock(t->mu);
        if (t->in_touched) {
          std::erase(touched, t.get());
          t->in_touched = false;
        }
        t->finished = true;
        t->err = err;
      }
      std::shared_ptr<StreamSink> sink = std::move(t->sink);
      if (sink->on_end) sink->on_end(std::move(err));
      return;
    }
    if (t->body != nullptr) {
      Error close_err = t->body->Close();
      if (!err && close_err) err = close_err;
      t->body.reset();
    }
    curl_multi_remove_handle(multi, t->easy);
    active.erase(t->easy);
    std::lock_guard lock(t->mu);
    if (t->in_touched) {
      std::erase(touched, t.get());
      t->in_touched = false;
    }
    t->finished = true;
    t->err = std::move(err);
    t->cv.notify_all();
  }

  // Stops a transfer that nobody waits for any more.
  void Abort(const std::shared_ptr<Transfer>& t, Error err) {
    if (active.count(t->easy) == 0) return;
    Finish(t, std::move(err));
  }

  void Run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<std::function<void()>> cmds;
      {
        std::lock_guard lock(mu);
        cmds.swap(commands);
      }
      for (auto& c : cmds) c();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active.find(msg->easy_handle);
        if (it == active.end()) continue;
        std::shared_ptr<Transfer> t = it->second;
        Error err = DoneError(*t, msg->data.result);
        Finish(t, std::move(err));
      }
      WakeTouched();
      // libcurl shortens the wait to its own next timeout; with no transfer
      // the loop sleeps until Post or Stop wakes it (connections kept for
      // reuse need no timer: their age is checked when one is picked).
      curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdleWaitMs : 1000, nullptr);
    }
    // Requests posted while the loop was stopping are added and failed with the rest.
    std::vector<std::function<void()>> cmds;
    {
      std::lock_guard lock(mu);
      cmds.swap(commands);
    }
    for (auto& c : cmds) c();
    std::vector<std::shared_ptr<Transfer>> rest;
    for (auto& [easy, t] : active) rest.push_back(t);
    for (auto& t : rest) Finish(t, Error::New("transport closed"));
  }

  void Stop() {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      stopping = true;
    }
    thread.request_stop();
    curl_multi_wakeup(multi);
    if (thread.joinable()) thread.join();
  }

  ~Loop() {
    Stop();
    curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
  }
};

namespace {

using Transfer = Transport::Transfer;

size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (line.starts_with("HTTP/")) {
    t->header = {};
    size_t sp = line.find(' ');
    t->proto = std::string(line.substr(0, sp));
    if (t->proto == "HTTP/2") t->proto = "HTTP/2.0";
    t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->headers_done = true;
      t->Touch();
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return len;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->sink != nullptr) {
    t->SinkHeaders();
    if (t->sink->on_data && !t->sink->on_data(std::string_view(data, len))) {
      t->sink_stopped = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    return len;
  }
  std::lock_guard lock(t->mu);
  t->headers_done = true;
  if (t->buffered.size() >= kResponseBuffer) {
    t->paused = true;
    t->Touch();
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffered.insert(t->buffered.end(), data, data + len);
  t->Touch();
  return len;
}

size_t ReadCallback(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->body == nullptr) return 0;
  Result<size_t> r = t->body->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), size * n));
  if (!r.ok()) {
    t->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Streams: ends the transfer once its context ended (called by libcurl
// about once a second and whenever data moves).
int StreamProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx.Err() ? 1 : 0;
}

// Where the TLS settings and the server name of a connection live while its
// context does.
struct TLSData {
  std::shared_ptr<configtls::TLSContext> tls;
  std::string host;
};

void FreeTLSData(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,  // NOLINT
                 void* /*argp*/) {
  delete static_cast<TLSData*>(ptr);
}

int TLSDataIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTLSData);
  return index;
}

void InfoCallback(const SSL* ssl, int where, int /*ret*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* data = static_cast<TLSData*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TLSDataIndex()));
  if (data == nullptr) return;
  // The name sent and verified; a failure leaves the host check to fail the handshake.
  Error err = data->tls->PrepareClient(const_cast<SSL*>(ssl), data->host);
  (void)err;  // the handshake fails on its own when the name cannot be checked
}

CURLcode SSLContextCallback(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  t->tls->ApplyTo(ctx);
  if (SSL_CTX_set_ex_data(ctx, TLSDataIndex(), new TLSData{t->tls, t->host}) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  return CURLE_OK;
}

// ---- transfers driven by their callers -------------------------------------------------

// Ends a driven transfer: it leaves its multi handle, which goes back to the
// drivers with the connection (kept for the next request when the transfer
// completed), and its request body is closed. Not under t.mu.
void EndDriven(Transfer& t, Error err) {
  if (t.body != nullptr) {
    Error close_err = t.body->Close();
    if (!err && close_err) err = close_err;
    t.body.reset();
  }
  // A completed transfer leaves its connection in the handle's cache (when
  // the peer keeps it open); its socket is asked for while the easy handle
  // is still in the multi handle, whose cache it names.
  curl_socket_t connection = CURL_SOCKET_BAD;
  if (!err) curl_easy_getinfo(t.easy, CURLINFO_ACTIVESOCKET, &connection);
  curl_multi_remove_handle(t.multi, t.easy);
  t.drivers->Give(t.multi, connection);
  t.multi = nullptr;
  std::lock_guard lock(t.mu);
  t.finished = true;
  t.err = std::move(err);
}

// The longest wait of Perform when nothing else bounds it.
constexpr int kDrivenWaitMs = 5000;

// Runs t's multi handle on the calling thread until ready() holds (asked
// under t.mu), the transfer ended (done: libcurl's result) or its context
// ended (false). A cancellation wakes the wait at once; a deadline ends the
// wait when it passes.
template <typename Ready>
bool Perform(Transfer& t, Ready ready, std::optional<CURLcode>& done) {
  CURLM* m = t.multi;
  std::stop_callback wake(t.ctx.StopToken(), [m] { curl_multi_wakeup(m); });
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) done = msg->data.result;
    }
    if (done) return true;
    {
      std::lock_guard lock(t.mu);
      if (ready()) return true;
    }
    if (t.ctx.Err()) return false;
    // libcurl shortens the wait to its own next timeout, a cancellation
    // wakes it, and it ends at the deadline.
    int wait_ms = kDrivenWaitMs;
    if (t.deadline) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Context::Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<int64_t>(until, 1, wait_ms));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

// Perform, and the end of the transfer when it completed or its context
// ended (false: t.err is the context's error).
template <typename Ready>
bool Drive(Transfer& t, Ready ready) {
  std::optional<CURLcode> done;
  const bool in_time = Perform(t, ready, done);  // its wake-up gone before the multi handle is
  if (done) {
    EndDriven(t, DoneError(t, *done));
  } else if (!in_time) {
    EndDriven(t, Errorf("{} {}: {}", t.method, Quote(RedactURL(t.url)), t.ctx.Err()));
  }
  return in_time;
}

// Reads the answer's body as the loop delivers it, or, for a driven
// transfer, drives it until there is some.
class ResponseBody final : public ReadCloser {
 public:
  ResponseBody(std::shared_ptr<Transport::Loop> loop, std::shared_ptr<Transfer> t)
      : loop_(std::move(loop)), t_(std::move(t)) {}
  ~ResponseBody() override { (void)Close(); }  // nothing to report to: the reader gave up on the body

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return Error::New("read on closed response body");
    if (buf.empty()) return size_t{0};
    if (t_->driven) return ReadDriven(buf);
    std::unique_lock lock(t_->mu);
    bool ready = t_->ctx.Wait(t_->cv, lock, [&] { return !t_->buffered.empty() || t_->finished; });
    if (!ready) {
      Error err = t_->ctx.Err();
      lock.unlock();
      AbortTransfer(err);
      return Errorf("{} {}: {}", t_->method, Quote(RedactURL(t_->url)), err);
    }
    if (t_->buffered.empty()) {
      if (t_->err) return t_->err;
      return size_t{0};
    }
    size_t n = std::min(buf.size(), t_->buffered.size());
    std::copy_n(t_->buffered.begin(), n, buf.begin());
    t_->buffered.erase(t_->buffered.begin(), t_->buffered.begin() + static_cast<std::ptrdiff_t>(n));
    if (t_->paused && t_->buffered.size() < kResponseBuffer / 2) {
      t_->paused = false;
      std::shared_ptr<Transfer> t = t_;
      loop_->Post([t] {
        if (!t->finished) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      });
    }
    return n;
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (t_->driven) {
      if (t_->multi != nullptr) EndDriven(*t_, Error::New("response body closed"));
      return {};
    }
    bool done;
    {
      std::lock_guard lock(t_->mu);
      done = t_->finished;
    }
    if (!done) AbortTransfer(Error::New("response body closed"));
    return {};
  }

 private:
  Result<size_t> ReadDriven(std::span<uint8_t> buf) {
    Transfer& t = *t_;
    for (;;) {
      std::unique_lock lock(t.mu);
      if (!t.buffered.empty()) {
        size_t n = std::min(buf.size(), t.buffered.size());
        std::copy_n(t.buffered.begin(), n, buf.begin());
        t.buffered.erase(t.buffered.begin(), t.buffered.begin() + static_cast<std::ptrdiff_t>(n));
        const bool resume = t.paused && !t.finished && t.buffered.size() < kResponseBuffer / 2;
        if (resume) t.paused = false;
        lock.unlock();
        // libcurl may hand over what it held back at once, to WriteCallback.
        if (resume) curl_easy_pause(t.easy, CURLPAUSE_CONT);
        return n;
      }
      if (t.finished) {
        if (t.err) return t.err;
        return size_t{0};
      }
      lock.unlock();
      if (!Drive(t, [&t] { return !t.buffered.empty(); })) return t.err;
    }
  }

  void AbortTransfer(Error err) {
    std::shared_ptr<Transport::Loop> loop = loop_;
    std::shared_ptr<Transfer> t = t_;
    loop->Post([loop, t, err] { loop->Abort(t, err); });
  }

  std::shared_ptr<Transport::Loop> loop_;
  std::shared_ptr<Transfer> t_;
  bool closed_ = false;
};

bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

Transport::Transport(TransportOptions opts)
    : opts_(std::move(opts)),
      handles_(std::make_shared<Handles>()),
      drivers_(std::make_shared<Drivers>(opts_.max_idle_conns > 0 ? opts_.max_idle_conns : 1L << 20)) {}

Error Transport::ParseTarget(const std::string& url, Target& out) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error::New("cannot make a libcurl handle");
  std::string scheme, host;
  int port = 0;
  char* part = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = AsciiLower(part);
    curl_free(part);
  }
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  }
  if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = std::atoi(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error::New(curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme {}", Quote(scheme));
  // Proxy: always explicit, so that libcurl's own reading of the environment never applies.
  out.proxy = !opts_.proxy_url.empty() ? opts_.proxy_url : ProxyFor(opts_.environment, scheme, host, port);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  out.url = url;
  out.scheme = std::move(scheme);
  out.host = std::move(host);
  out.port = port;
  return {};
}

std::shared_ptr<Transport::Loop> Transport::StartedLoop() {
  // A loop whose thread cannot be made fails the request; the next one
  // tries again (call_once runs again after an exception).
  try {
    std::call_once(loop_once_, [this] {
      (void)nethttp::CurlGlobalInit();  // RoundTrip, the only caller, stopped at its error
      loop_ = std::make_shared<Loop>();
      try {
        StartLoop();
      } catch (const std::system_error&) {
        loop_.reset();
        throw;
      }
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return loop_;
}

bool Transport::SettleTLS() {
  std::call_once(tls_once_, [this] {
    if (opts_.tls != nullptr || !opts_.tls_loader) return;
    Result<std::shared_ptr<configtls::TLSContext>> tls = opts_.tls_loader();
    if (tls.ok()) {
      opts_.tls = std::move(*tls);
    } else {
      tls_error_ = tls.error();
    }
  });
  return !tls_error_;
}

void Transport::StartLoop() {
  loop_->multi = curl_multi_init();
  CURLM* m = loop_->multi;
  curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(std::max(0, opts_.max_conns_per_host)));
  long cache = opts_.max_idle_conns > 0 ? opts_.max_idle_conns : 1L << 20;
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, cache);
  if (opts_.cookies) {
    loop_->share = curl_share_init();
    curl_share_setopt(loop_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(loop_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_PSL);
  }
  Loop* loop = loop_.get();
  loop_->thread = std::jthread([loop](const std::stop_token& st) {
    NameThisThread("http-client");
    loop->Run(st);
  });
}

Transport::~Transport() {
  if (loop_ != nullptr) loop_->Stop();
}

Result<std::unique_ptr<nethttp::Response>> Transport::RoundTrip(nethttp::Request& req) {
  Result<std::shared_ptr<Transfer>> sent = Send(req, nullptr);
  if (!sent.ok()) return sent.error();
  std::shared_ptr<Transfer> t = *sent;
  if (t->driven) {
    const bool in_time = Drive(*t, [&t] { return t->headers_done; });
    std::unique_lock lock(t->mu);
    if (!in_time || (t->finished && !t->headers_done)) return t->err;
    auto resp = std::make_unique<nethttp::Response>();
    resp->status_code = t->status;
    resp->proto = t->proto;
    resp->header = t->header;
    lock.unlock();
    resp->body = std::make_unique<ResponseBody>(nullptr, t);
    return resp;
  }
  std::shared_ptr<Loop> loop = loop_;
  std::unique_lock lock(t->mu);
  bool ready = t->ctx.Wait(t->cv, lock, [&] { return t->headers_done || t->finished; });
  if (!ready || (t->finished && !t->headers_done)) {
    Error err = ready ? t->err : Errorf("{} {}: {}", t->method, Quote(RedactURL(t->url)), t->ctx.Err());
    lock.unlock();
    if (!ready) loop->Post([loop, t, err] { loop->Abort(t, err); });
    return err;
  }
  auto resp = std::make_unique<nethttp::Response>();
  resp->status_code = t->status;
  resp->proto = t->proto;
  resp->header = t->header;
  lock.unlock();
  resp->body = std::make_unique<ResponseBody>(loop, t);
  return resp;
}

Error Transport::Stream(nethttp::Request& req, StreamSink sink) {
  Result<std::shared_ptr<Transfer>> sent = Send(req, std::make_shared<StreamSink>(std::move(sink)));
  return sent.ok() ? Error() : sent.error();
}

Result<std::shared_ptr<Transport::Transfer>> Transport::Send(nethttp::Request& req, std::shared_ptr<StreamSink> sink) {
  auto fail = [&](const Error& err) -> Error {
    if (req.body != nullptr) {
      Error close_err = req.body->Close();
      (void)close_err;  // the request already failed; its error is the one reported
      req.body.reset();
    }
    return Errorf("{} {}: {}", req.method, Quote(RedactURL(req.url)), err);
  };
  if (Error err = nethttp::CurlGlobalInit()) return fail(err);  // before any other libcurl call
  Target target;
  {
    std::lock_guard lock(target_mu_);
    if (!target_.url.empty() && target_.url == req.url) target = target_;
  }
  if (target.url.empty()) {
    if (Error err = ParseTarget(req.url, target)) return fail(err);
    std::lock_guard lock(target_mu_);
    target_ = target;
  }
  std::string& host = target.host;
  const int port = target.port;
  const bool looks_up = opts_.resolve && !opts_.dial && opts_.unix_socket.empty() && target.proxy.empty() &&
                        IsHostName(host);
  // A lookup is asked first: a failed one is the request's error, ended
  // context or not.
  if (!looks_up) {
    if (Error err = req.ctx.Err()) return fail(err);
  }
  // The host's addresses for libcurl, "name:port:addr,[addr6]", when the
  // client looks names up itself.
  std::string resolved;
  if (looks_up) {
    Result<std::vector<std::string>> addrs = opts_.resolve(req.ctx, host);
    if (!addrs.ok()) return fail(addrs.error());
    if (Error err = req.ctx.Err()) return fail(err);
    if (addrs->empty()) return fail(Errorf("lookup {}: no addresses", host));
    resolved = fmt::format("{}:{}:", host, port);
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      resolved += (i > 0 ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
    }
  }

  // TLS settings serve https URLs and https proxies only: a client that
  // sends plain HTTP never loads them (the system's roots and OpenSSL's
  // state they set up, which cost the first request and the process's
  // memory), and a loader that fails fails only what needs TLS.
  std::shared_ptr<configtls::TLSContext> tls;
  if (target.scheme == "https" || target.proxy.rfind("https:", 0) == 0) {
    if (!SettleTLS()) return fail(tls_error_);
    tls = opts_.tls;
  }
  const bool http2 = opts_.force_attempt_http2 || tls == nullptr;
  // A request that needs no connection shared with others (HTTP/2 streams
  // on one connection, a per-host limit, the cookies of the share) runs on
  // the calling thread, saving the hand-over to the loop and back.
  const bool driven = sink == nullptr && !opts_.cookies && opts_.max_conns_per_host <= 0 &&
                      (target.scheme == "http" || !http2);
  std::shared_ptr<Loop> loop;
  if (!driven) {
    loop = StartedLoop();
    if (loop == nullptr) return fail(Error::New("cannot start the HTTP client's thread"));
  }
  auto t = std::make_shared<Transfer>();
  t->ctx = req.ctx;
  t->method = req.method;
  t->url = req.url;
  t->host = host;
  t->tls = tls;

  // Headers, as given; libcurl adds none of its own.
  for (const auto& [name, values] : req.header.Items()) {
    if (name == "Host") continue;  // req.host decides
    if (!ValidHeaderName(name)) return fail(Errorf("invalid header field name {}", Quote(name)));
    for (const std::string& v : values) {
      if (!ValidHeaderValue(v)) return fail(Errorf("invalid header field value for {}", Quote(name)));
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
  }
  if (!req.host.empty()) {
    if (!ValidHeaderValue(req.host)) return fail(Error::New("invalid Host header"));
    t->headers = curl_slist_append(t->headers, ("Host: " + req.host).c_str());
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.header.Has(name)) t->headers = curl_slist_append(t->headers, (std::string(name) + ":").c_str());
  }
  if (opts_.disable_keep_alives && !req.header.Has("Connection")) {
    t->headers = curl_slist_append(t->headers, "Connection: close");
  }

  CURL* e = handles_->Take();
  if (e == nullptr) return fail(Error::New("cannot make a libcurl handle"));
  t->easy = e;
  t->handles = handles_;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A name still being looked up when the transfer ends is left to finish
  // on the resolver's thread instead of being waited for.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->curl_error);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts_.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(opts_.expect_continue_timeout.count()));
  if (opts_.read_buffer_size > 0) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp(opts_.read_buffer_size, 1024, 10 << 20)));
  }
  if (opts_.write_buffer_size > 0) {
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                     static_cast<long>(std::clamp(opts_.write_buffer_size, 16 << 10, 2 << 20)));
  }
  if (opts_.disable_keep_alives) {
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  } else {
    auto secs = std::chrono::ceil<std::chrono::seconds>(opts_.idle_conn_timeout).count();
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs > 0 ? static_cast<long>(secs) : LONG_MAX / 2);
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (auto dl = req.ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    t->deadline_ms = static_cast<long>(std::max<int64_t>(1, left));
    t->deadline = *dl;
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->deadline_ms);
  }
  std::string proxy = target.proxy;
  if (opts_.dial) {
    // The host is not looked up (the address given is not used) and no proxy applies.
    t->dial = &opts_.dial;
    std::string name = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    t->resolve = curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", name, port).c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenDialedSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, AlreadyConnected);
    proxy.clear();
  }
  if (!resolved.empty()) {
    t->resolve = curl_slist_append(nullptr, resolved.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  }
  if (!opts_.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts_.unix_socket.c_str());
    proxy.clear();
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  // TLS.
  if (tls != nullptr) {
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls->InsecureSkipVerify() ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);  // checked by OpenSSL against the name PrepareClient sets
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SSLContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
  }
  if (opts_.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  // Method and body.
  if (req.body != nullptr) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    auto* memory = dynamic_cast<MemoryBody*>(req.body.get());
    if (memory != nullptr && std::cmp_equal(memory->Unread().size(), req.content_length)) {
      // Given in one piece, which the transfer holds until it ends: libcurl
      // sends a small body in one write with the headers.
      std::span<const uint8_t> bytes = memory->Unread();
      static const char kNothing[] = "";
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.empty() ? kNothing : reinterpret_cast<const char*>(bytes.data()));
      memory->Consume();
    } else {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadCallback);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  if (sink != nullptr) {
    t->sink = std::move(sink);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, StreamProgressCallback);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  }
  t->body = std::move(req.body);
  if (driven) {
    t->multi = drivers_->Take();
    if (t->multi == nullptr) {
      req.body = std::move(t->body);
      return fail(Error::New("cannot make a libcurl handle"));
    }
    t->driven = true;
    t->drivers = drivers_;
    curl_multi_add_handle(t->multi, e);
    return t;
  }
  bool posted = loop->Post([loop, t] {
    if (loop->share != nullptr) {
      t->shared = true;
      curl_easy_setopt(t->easy, CURLOPT_SHARE, loop->share);
    }
    if (Error err = t->ctx.Err()) {
      Error failed = Errorf("{} {}: {}", t->method, Quote(RedactURL(t->url)), err);
      if (std::shared_ptr<StreamSink> sink = std::move(t->sink)) {
        if (sink->on_end) sink->on_end(std::move(failed));
        return;
      }
      std::lock_guard lock(t->mu);
      t->finished = true;
      t->err = std::move(failed);
      t->cv.notify_all();
      return;
    }
    t->touched = &loop->touched;
    loop->active.emplace(t->easy, t);
    curl_multi_add_handle(loop->multi, t->easy);
  });
  if (!posted) {
    req.body = std::move(t->body);
    t->sink.reset();
    return fail(Error::New("transport closed"));
  }
  return t;
}

}  // namespace quarnel::confighttp
