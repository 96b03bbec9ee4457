/*
 * Drives an nghttp2 client session over a plain socket. Post and Cancel only queue frames in the
 * session; Run is what writes them and feeds received bytes back in. The callbacks set in the
 * constructor get the client as user data and record statuses, closed streams and the end of the
 * connection, which the condition given to Run can then test.
 */
#include "internal/httpserver/testing/h2_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "internal/httpserver/testing/raw_http1.h"

namespace quarnel::httpserver::testing {

namespace {

// Holds pointers, not copies. nghttp2 copies names and values at submission with this flag, so the
// strings need to live only until then.
nghttp2_nv Nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The session is built even when the connect failed; Run then returns false at its first send,
// unless its condition already holds.
RawH2Client::RawH2Client(int port) : fd_(ConnectLoopback(port)), connected_(fd_ >= 0) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, +[](nghttp2_session*, const uint8_t* data, size_t len, int, void* self) -> ssize_t {
        ssize_t n = ::send(static_cast<RawH2Client*>(self)->fd_, data, len, MSG_NOSIGNAL);
        // A failed send makes nghttp2_session_send return an error, which ends Run.
        return n < 0 ? static_cast<ssize_t>(NGHTTP2_ERR_CALLBACK_FAILURE) : n;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs,
      +[](nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen, const uint8_t* value,
          size_t valuelen, uint8_t, void* self) -> int {
        if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
          // A later status for the same stream replaces the earlier one, so 200 after an interim
          // 100 leaves "200".
          static_cast<RawH2Client*>(self)->status_[f->hd.stream_id] = std::string(reinterpret_cast<const char*>(value),
                                                                                  valuelen);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, +[](nghttp2_session*, int32_t id, uint32_t, void* self) -> int {
        static_cast<RawH2Client*>(self)->closed_.insert(id);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, +[](nghttp2_session*, const nghttp2_frame* f, void* self) -> int {
        if (f->hd.type == NGHTTP2_GOAWAY) static_cast<RawH2Client*>(self)->ended_ = true;
        return 0;
      });
  nghttp2_session_client_new(&session_, cbs, this);
  nghttp2_session_callbacks_del(cbs);
  (void)nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

RawH2Client::~RawH2Client() {
  // The session goes first, while the bodies its streams may still point to are alive; bodies_ is
  // destroyed after this destructor's own code.
  nghttp2_session_del(session_);
  if (fd_ >= 0) ::close(fd_);
}

int32_t RawH2Client::Post(size_t size, bool end) { return Post("/ignored", {}, std::string(size, 'b'), end); }

int32_t RawH2Client::Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string body, bool end) {
  static const std::string kMethod = ":method", kPost = "POST", kScheme = ":scheme", kHttp = "http",
                           kAuthority = ":authority", kLocalhost = "localhost", kPath = ":path";
  std::vector<nghttp2_nv> nva = {Nv(kMethod, kPost), Nv(kScheme, kHttp), Nv(kAuthority, kLocalhost), Nv(kPath, path)};
  for (const auto& [k, v] : headers) nva.push_back(Nv(k, v));
  // nghttp2 keeps only the raw pointer and reads the body later, during Run, so bodies_ owns it
  // until the client is destroyed, even if the stream closes sooner.
  Body* b = new Body{std::move(body), 0, end};
  nghttp2_data_provider dp{};
  dp.source.ptr = b;
  dp.read_callback = +[](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source* src, void*) -> ssize_t {
    auto* body = static_cast<Body*>(src->ptr);
    size_t n = std::min(length, body->data.size() - body->at);
    std::memcpy(buf, body->data.data() + body->at, n);
    body->at += n;
    if (body->at == body->data.size()) {
      if (body->end) *flags |= NGHTTP2_DATA_FLAG_EOF;
      // Deferring keeps the stream open without an end flag. With 5 bytes and end false, the first
      // call returns 5 and the next finds n at 0 and defers; an empty body with end true returns 0
      // with the end flag at once.
      if (!body->end && n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  };
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &dp, nullptr);
  bodies_.emplace_back(b);
  return id;
}

// Only queued here: the reset goes out at the next send inside Run.
void RawH2Client::Cancel(int32_t id) {
  (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
}

// The condition is tested before anything is sent, so if it already holds, queued frames stay
// queued. The time is checked after the send, so a wait of 0 still sends once.
bool RawH2Client::Run(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!done()) {
    if (nghttp2_session_send(session_) != 0) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{fd_, POLLIN, 0};
    // Waits at most 20 ms at a time, so the condition and the deadline are looked at again even
    // when the server is silent.
    if (::poll(&p, 1, 20) > 0) {
      uint8_t buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = true;
        // The condition gets a last look after ended_ is set, as it may be waiting for just that.
        return done();
      }
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) return false;
    }
  }
  return true;
}

std::string RawH2Client::Status(int32_t id) const {
  auto it = status_.find(id);
  return it == status_.end() ? "" : it->second;
}

}  // namespace quarnel::httpserver::testing
