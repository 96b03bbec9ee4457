// A loopback HTTP/1.1 server for client tests (plain or TLS) that records
// every request as it arrived: request line, headers, body, the connection it
// came on and, over TLS, the protocols the client offered. It also serves as
// a forward proxy, since a proxied request arrives with its absolute URL as
// the target. Test binaries only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/testing/certificates.h"
#include "internal/base/testing/tempdir.h"
#include "internal/nethttp/roundtripper.h"

namespace quarnel::confighttp::testing {

struct Recorded {
  std::string method, target, version;
  nethttp::Header header;
  std::string body;
  int connection = 0;        // 1 for the first connection, 2 for the next ...
  std::string alpn_offered;  // over TLS: the client's ALPN list, comma separated
  bool client_certificate = false;
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before answering (cut short when the server stops)
  // Spaces after body, made as they are sent (never held whole): a body of
  // any size at a few KiB of the server's memory. Sent until the client
  // stops reading.
  size_t padding = 0;
  bool chunked = false;  // Transfer-Encoding: chunked instead of a Content-Length
};

class TestServer {
 public:
  struct Options {
    SSL_CTX* tls = nullptr;  // taken over (freed by the server)
    std::function<Reply(const Recorded&)> handler{};
    int port = 0;  // 0: a free one; else this one (a server started again where one stopped)
  };

  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options opts) : opts_(std::move(opts)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(opts_.port));
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (opts_.tls != nullptr) SSL_CTX_set_alpn_select_cb(opts_.tls, AlpnSelect, this);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~TestServer() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    if (opts_.tls != nullptr) SSL_CTX_free(opts_.tls);
  }

  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return std::string(opts_.tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const { return connections_.load(); }

 private:
  struct Conn {
    int fd;
    SSL* ssl = nullptr;
    std::string buf;
    bool Fill() {
      char tmp[16384];
      int n = ssl != nullptr ? SSL_read(ssl, tmp, sizeof tmp) : static_cast<int>(::recv(fd, tmp, sizeof tmp, 0));
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    bool Line(std::string& out) {
      for (;;) {
        size_t p = buf.find("\r\n");
        if (p != std::string::npos) {
          out = buf.substr(0, p);
          buf.erase(0, p + 2);
          return true;
        }
        if (!Fill()) return false;
      }
    }
    bool Bytes(size_t n, std::string& out) {
      while (buf.size() < n) {
        if (!Fill()) return false;
      }
      out.append(buf, 0, n);
      buf.erase(0, n);
      return true;
    }
    // False once the peer is gone.
    bool Send(std::string_view s) {
      if (ssl != nullptr) return SSL_write(ssl, s.data(), static_cast<int>(s.size())) > 0;
      size_t off = 0;
      while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
      }
      return true;
    }
  };

  static int AlpnSelect(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    auto* self = static_cast<TestServer*>(arg);
    std::string offered;
    const unsigned char* selected = nullptr;
    for (unsigned int i = 0; i < inlen;) {
      unsigned len = in[i];
      std::string proto(reinterpret_cast<const char*>(in + i + 1), len);
      offered += (offered.empty() ? "" : ",") + proto;
      if (proto == "http/1.1") selected = in + i;
      i += 1 + len;
    }
    SSL_set_ex_data(ssl, 0, new std::string(offered));
    std::lock_guard lock(self->mu_);
    self->last_alpn_ = offered;
    if (selected == nullptr) return SSL_TLSEXT_ERR_NOACK;
    *out = selected + 1;
    *outlen = selected[0];
    return SSL_TLSEXT_ERR_OK;
  }

  void AcceptLoop() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      int id = ++connections_;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  void Serve(int fd, int id) {
    Conn c{.fd = fd, .ssl = nullptr, .buf = {}};
    std::string alpn;
    bool client_cert = false;
    if (opts_.tls != nullptr) {
      c.ssl = SSL_new(opts_.tls);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        Close(c);
        return;
      }
      std::lock_guard lock(mu_);
      alpn = last_alpn_;
      X509* peer = SSL_get1_peer_certificate(c.ssl);
      client_cert = peer != nullptr;
      X509_free(peer);
    }
    for (;;) {
      Recorded r;
      r.connection = id;
      r.alpn_offered = alpn;
      r.client_certificate = client_cert;
      std::string line;
      if (!c.Line(line)) break;
      size_t a = line.find(' '), b = line.rfind(' ');
      if (a == std::string::npos || a == b) break;
      r.method = line.substr(0, a);
      r.target = line.substr(a + 1, b - a - 1);
      r.version = line.substr(b + 1);
      bool ok = true;
      for (;;) {
        if (!c.Line(line)) {
          ok = false;
          break;
        }
        if (line.empty()) break;
        size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.header.Add(line.substr(0, colon), value);
      }
      if (!ok) break;
      if (r.header.Get("Expect") == "100-continue") c.Send("HTTP/1.1 100 Continue\r\n\r\n");
      if (Lower(r.header.Get("Transfer-Encoding")) == "chunked") {
        for (;;) {
          if (!c.Line(line)) return Close(c);
          size_t n = std::strtoul(line.c_str(), nullptr, 16);
          if (n == 0) {
            c.Line(line);
            break;
          }
          if (!c.Bytes(n, r.body) || !c.Line(line)) return Close(c);
        }
      } else if (std::string cl = r.header.Get("Content-Length"); !cl.empty()) {
        if (!c.Bytes(std::strtoul(cl.c_str(), nullptr, 10), r.body)) return Close(c);
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      Reply rep = opts_.handler ? opts_.handler(r) : Reply{};
      for (auto waited = std::chrono::milliseconds(0); waited < rep.delay && !stopping_;
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string out = "HTTP/1.1 " + std::to_string(rep.status) + " Status\r\n";
      for (auto& [k, v] : rep.headers) out += k + ": " + v + "\r\n";
      if (rep.padding == 0 && !rep.chunked) {
        out += "Content-Length: " + std::to_string(rep.body.size()) + "\r\n\r\n" + rep.body;
        c.Send(out);
      } else if (!SendStreamed(c, out, rep)) {
        break;
      }
      if (Lower(r.header.Get("Connection")) == "close") break;
    }
    Close(c);
  }

  // The head in out, then the body and its padding, as chunks or after a
  // Content-Length. False once the client stopped reading.
  bool SendStreamed(Conn& c, std::string& out, const Reply& rep) {
    if (rep.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!rep.body.empty()) out += Hex(rep.body.size()) + "\r\n" + rep.body + "\r\n";
    } else {
      out += "Content-Length: " + std::to_string(rep.body.size() + rep.padding) + "\r\n\r\n" + rep.body;
    }
    if (!c.Send(out)) return false;
    const std::string spaces(size_t{1} << 16, ' ');
    const std::string framed = Hex(spaces.size()) + "\r\n" + spaces + "\r\n";
    for (size_t left = rep.padding; left > 0;) {
      if (stopping_) return false;
      const size_t n = std::min(left, spaces.size());
      left -= n;
      const bool sent = !rep.chunked         ? c.Send(std::string_view(spaces.data(), n))
                        : n == spaces.size() ? c.Send(framed)
                                             : c.Send(Hex(n) + "\r\n" + std::string(n, ' ') + "\r\n");
      if (!sent) return false;
    }
    return !rep.chunked || c.Send("0\r\n\r\n");
  }

  static std::string Hex(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
  }

  void Close(Conn& c) {
    if (c.ssl != nullptr) {
      delete static_cast<std::string*>(SSL_get_ex_data(c.ssl, 0));
      SSL_free(c.ssl);
    }
    std::lock_guard lock(mu_);
    std::erase(open_fds_, c.fd);
    ::close(c.fd);
  }

  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  Options opts_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> conn_threads_;
  std::vector<Recorded> requests_;
  std::string last_alpn_;
};

// Test certificates (quarnel::certtest::TestCertificates) in a temporary
// directory: a CA, a server certificate for localhost and 127.0.0.1, and a
// client certificate.
class TestCerts {
 public:
  TestCerts() { ok_ = certs_.Make({}); }
  bool ok() const { return ok_; }
  std::string CAFile() const { return certs_.CAFile(); }
  std::string ClientCertFile() const { return certs_.ClientCertFile(); }
  std::string ClientKeyFile() const { return certs_.ClientKeyFile(); }

  // A server context with the server certificate; with client_ca, client
  // certificates are required and checked against the CA.
  SSL_CTX* ServerContext(bool require_client_cert = false) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, certs_.ServerCertFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx, certs_.ServerKeyFile().c_str(), SSL_FILETYPE_PEM);
    if (require_client_cert) {
      SSL_CTX_load_verify_locations(ctx, certs_.CAFile().c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return ctx;
  }

 private:
  fstest::TempDir dir_{"quarnel-httpclient"};
  quarnel::certtest::TestCertificates certs_{dir_.Path()};
  bool ok_ = false;
};

}  // namespace quarnel::confighttp::testing
