// A minimal HTTP/2 client on nghttp2 over a blocking socket (prior
// knowledge, plain text), for frames no client program sends on request: a
// stream whose body stays open, a stream cancelled after its body.
//
//   RawH2Client c(port);
//   int32_t id = c.Post(16000, /*end=*/false);             // the body stays open
//   c.Run([&] { return c.Closed(id); }, std::chrono::seconds(10));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace quarnel::httpserver::testing {

class RawH2Client {
 public:
  explicit RawH2Client(int port);
  ~RawH2Client();
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;
  bool Connected() const { return connected_; }

  // A POST of `size` bytes to "/ignored"; with `end` false the body stays open.
  int32_t Post(size_t size, bool end);
  // A POST of body to path with these headers besides the pseudo-headers;
  // with `end` false the body stays open after its bytes.
  int32_t Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
               std::string body, bool end);
  void Cancel(int32_t id);

  // Sends and reads until `done` holds or `wait` passes; whether it held.
  bool Run(const std::function<bool()>& done, std::chrono::milliseconds wait);
  bool Closed(int32_t id) const { return closed_.count(id) > 0; }
  // The stream's ":status" ("" before it came).
  std::string Status(int32_t id) const;
  // Whether the server ended the connection (GOAWAY or the socket closed).
  bool Ended() const { return ended_; }

 private:
  struct Body {
    std::string data;
    size_t at;
    bool end;
  };
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  nghttp2_session* session_ = nullptr;
  std::vector<std::unique_ptr<Body>> bodies_;
  std::set<int32_t> closed_;
  std::map<int32_t, std::string> status_;
};

}  // namespace quarnel::httpserver::testing
