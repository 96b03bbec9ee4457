// A loopback server of a small Prometheus text page, for the agent's
// scrapes; a test may hold its answers for a while.
//
//   PageServer pages;
//   ... "targets: [\"" + pages.HostPort() + "\"]" ...
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "tests/e2e/otlp_sink.h"

namespace quarnel::agenttest {

// The small page every target serves; held pages are answered once they are
// released (or the server ends).
class PageServer {
 public:
  PageServer()
      : server_({.responder =
                     [this](const e2e::SinkRequest&) {
                       std::unique_lock lock(mu_);
                       released_.wait(lock, [this] { return !held_; });
                       return e2e::SinkReply{.headers = {{"Content-Type", "text/plain; version=0.0.4"}},
                                             .body = "# TYPE page_metric gauge\npage_metric 1\n"};
                     },
                 .keep = false,
                 .workers = 4}) {}
  ~PageServer() { Release(); }
  std::string HostPort() const { return server_.Base().substr(std::string_view("http://").size()); }
  uint64_t Requests() const { return server_.Requests(); }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  e2e::OTLPSink server_;
};

}  // namespace quarnel::agenttest
