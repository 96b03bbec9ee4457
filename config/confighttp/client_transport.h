// The HTTP transport of clients: libcurl's multi interface, HTTP/2 where TLS
// negotiates it. A request that can have a connection of its own (plain
// HTTP/1.1, no per-host limit, no cookies) runs on the calling thread: the
// caller drives a multi handle of the transport's until the headers, and the
// reader of the body drives it on. The others, and the streams, share one
// event-loop thread per transport, which multiplexes HTTP/2 and keeps the
// per-host limit. Either way connections are kept for the next request.
//
//   auto t = std::make_shared<Transport>(TransportOptions{.tls = tls_context});
//   nethttp::Request req{.method = "POST", .url = url};
//   Result<std::unique_ptr<nethttp::Response>> r = t->RoundTrip(req);
//
// RoundTrip returns once the answer's headers arrived. The answer's body is
// read as it arrives: at most kResponseBuffer bytes wait unread before the
// transfer is paused. A request ends early when its context is cancelled or
// its deadline passes (the error wraps Context::Canceled() or
// Context::DeadlineExceeded()), or when its response body is closed.
//
// A request body is read on the thread that drives the transfer, so it must
// not wait on the network itself: in-memory bodies and files are what
// clients send.
//
// Proxies: a fixed proxy serves every request; otherwise the environment's
// HTTP_PROXY / http_proxy (http URLs) or HTTPS_PROXY / https_proxy (https
// URLs), except for hosts matched by NO_PROXY / no_proxy and for loopback
// hosts. A proxy URL's user information authenticates at the proxy; it is
// never logged and is masked in error texts.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/confignet/confignet.h"
#include "config/configtls/configtls.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/shared_bytes.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::confighttp {

// Unread response bytes held before a transfer is paused.
inline constexpr size_t kResponseBuffer = 256 * 1024;

// The proxy variables, read once.
struct ProxyEnvironment {
  std::string http_proxy{};
  std::string https_proxy{};
  std::string no_proxy{};
  static ProxyEnvironment FromProcess();
};

// The proxy URL for a request to scheme://host:port, or "" for a direct
// connection.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view scheme, std::string_view host, int port);

// url with the password of its user information replaced by "xxxxx".
std::string RedactURL(std::string_view url);

// A request body held in memory, for clients that have their whole body as
// bytes: the compression stage encodes it in one pass instead of reading it
// in pieces, and hands its own output on the same way. Given SharedBytes,
// the body shares them with the caller instead of copying them (a body kept
// for the retries of a request): the transfer holds its own reference, so
// the bytes stay while libcurl may still read them, even after the request
// returned on a time-out; nothing writes to them.
class MemoryBody final : public ReadCloser {
 public:
  explicit MemoryBody(std::vector<uint8_t> data) : data_(std::move(data)) {}
  explicit MemoryBody(SharedBytes data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }
  // The bytes not yet read.
  std::span<const uint8_t> Unread() const { return data_.Span().subspan(pos_); }
  // Marks every byte read (after Unread was used in one piece).
  void Consume() { pos_ = data_.size(); }

 private:
  SharedBytes data_;
  size_t pos_ = 0;
};

struct TransportOptions {
  std::shared_ptr<configtls::TLSContext> tls{};  // none: libcurl's default verification
  // Makes `tls` on the first request that needs TLS (an https URL or
  // proxy) when `tls` is unset: for TLS settings that cannot fail to load,
  // so that an idle or plain-HTTP client never sets OpenSSL up. Its error
  // fails that request and every later one that needs TLS.
  std::function<Result<std::shared_ptr<configtls::TLSContext>>()> tls_loader{};
  std::string proxy_url{};  // non-empty: every request goes through it
  ProxyEnvironment environment = ProxyEnvironment::FromProcess();
  std::chrono::milliseconds connect_timeout{30000};  // includes the TLS handshake
  std::chrono::seconds tcp_keepalive{30};
  std::chrono::milliseconds expect_continue_timeout{1000};
  int read_buffer_size = 0;   // 0: libcurl's default
  int write_buffer_size = 0;  // 0: libcurl's default
  bool disable_keep_alives = false;
  int max_idle_conns = 100;                                               // 0: no limit
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);  // 0: never
  int max_conns_per_host = 0;                                             // 0: no limit
  bool force_attempt_http2 = true;
  bool cookies = false;  // keep cookies (in memory, Public Suffix List checked)
  // When set, every connection is a socket this function connects (to a
  // local socket, say) instead of one to the URL's host, which is then not
  // resolved; no proxy applies, TLS still does. Called on the thread that
  // drives the transfer, with the request's context.
  std::function<Result<confignet::Socket>(const Context&)> dial{};
  // When set, the URL's host, when it is a name other than localhost and
  // no proxy, dial or Unix socket applies, is looked up with this function
  // on the calling thread before the transfer begins, and libcurl is handed
  // the addresses it returns (text, "10.0.0.1" or "::1") instead of looking
  // the name up on a resolver thread of its own; the Host header, SNI and
  // the certificate's check stay on the name. Its error fails the request,
  // even when the request's context ended (it is asked all the same).
  std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)> resolve{};
  // When set, every connection goes to this Unix socket path (libcurl's own
  // Unix socket support: a dialled Unix socket is refused by libcurl's
  // peer-address check); the URL's host is only the Host header, and no
  // proxy applies.
  std::string unix_socket{};
};

// The receiver of a streamed answer (Transport::Stream). Every call comes on
// the transport's thread, one at a time, and must not wait: hand the bytes
// on and return.
struct StreamSink {
  // Once, before any data: the status and headers.
  std::function<void(int status, const nethttp::Header& header)> on_headers{};
  // Each piece of the body as it arrives; false ends the transfer (then
  // on_end gets "stream stopped by its reader").
  std::function<bool(std::string_view data)> on_data{};
  // Once, last: no error at the end of the body, else the failure (the
  // context's error when it ended the transfer).
  std::function<void(Error err)> on_end{};
};

class Transport final : public nethttp::RoundTripper {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<std::unique_ptr<nethttp::Response>> RoundTrip(nethttp::Request& req) override;

  // Sends req and hands its answer to sink on the transport's thread, for
  // long-lived streams: any number of them share the one loop and cost no
  // thread each. The transfer ends with the body, a failure, sink's false,
  // or req's context (checked about once a second). Returns at once; an
  // error only when the request cannot be sent (sink is then not called).
  Error Stream(nethttp::Request& req, StreamSink sink);

  // The options; `tls` of a `tls_loader` is settled by the first request
  // that needs TLS.
  const TransportOptions& Options() const { return opts_; }

  struct Loop;
  struct Transfer;
  struct Handles;
  struct Drivers;

 private:
  // The transfer loop (libcurl's multi handle and its thread), made by the
  // first request that needs it: a client that never sends, or sends only
  // requests its callers drive, costs no thread.
  std::shared_ptr<Loop> StartedLoop();
  void StartLoop();
  // Makes opts_.tls with tls_loader, once, on the first request that needs
  // TLS: a client that never sends one does not set OpenSSL up. False when
  // it failed (tls_error_).
  bool SettleTLS();
  // The transfer of req, set up and handed to the loop, or added to a multi
  // handle of drivers_ for the caller to drive.
  Result<std::shared_ptr<Transfer>> Send(nethttp::Request& req, std::shared_ptr<StreamSink> sink);

  // The scheme, host, port and proxy of the last URL sent: clients that
  // poll one URL (the scrapers) parse it once.
  struct Target {
    std::string url, scheme, host, proxy;
    int port = 0;
  };
  Error ParseTarget(const std::string& url, Target& out);

  TransportOptions opts_;
  // libcurl handles of ended transfers, reset and used again by the next
  // ones: a new handle costs its set-up and buffers every request.
  std::shared_ptr<Handles> handles_;
  // Multi handles of the requests driven by their callers, with the
  // connections they keep.
  std::shared_ptr<Drivers> drivers_;
  std::mutex target_mu_;
  Target target_;
  std::once_flag loop_once_;
  std::shared_ptr<Loop> loop_;
  std::once_flag tls_once_;
  Error tls_error_;  // of tls_loader, set once
};

}  // namespace quarnel::confighttp
