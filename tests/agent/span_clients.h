// OTLP/HTTP clients of the agent's traces receiver, for tests that stop or
// reload it under load and then ask what each request was answered:
//
//   SpanClients load({.url = url, .clients = 4, .rate = 100, .spans = 50});
//   ...  load.Stop();  load.Count(200);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpserver/testing/curl_client.h"
#include "tests/agent/agent_process.h"
#include "tests/agent/spans_request.h"

namespace quarnel::agenttest {

// Clients each posting traces requests of `spans` spans named by the
// request's own tag ("<prefix>c<client>-<n>"): paced at `rate` requests a
// second over all clients, or (rate 0) each client posting its next request
// once the last was answered. With `once`, each client posts one request
// and no more. Each request's answer (-1: none within 20 s; 0: no
// connection, the agent is gone) is kept by tag.
class SpanClients {
 public:
  struct Options {
    std::string url{};
    std::string prefix{};
    int clients = 1;
    int rate = 0;
    int spans = 50;
    bool once = false;
  };

  explicit SpanClients(Options o) {
    const auto from = std::chrono::steady_clock::now();
    for (int i = 0; i < o.clients; ++i) {
      threads_.emplace_back([this, o, i, from] {
        for (int k = 0; !stop_.load(); ++k) {
          if (o.rate > 0) {
            std::this_thread::sleep_until(from +
                                          std::chrono::microseconds(int64_t{1000000} * (k * o.clients + i) / o.rate));
            if (stop_.load()) break;
          }
          const std::string tag = o.prefix + "c" + std::to_string(i) + "-" + std::to_string(k);
          const auto r = httpserver::testing::Perform({.url = o.url,
                                                       .body = SpansRequest(tag, o.spans),
                                                       .has_body = true,
                                                       .headers = {"Content-Type: application/x-protobuf"},
                                                       .timeout_s = 20});
          {
            std::lock_guard lock(mu_);
            answers_[tag] = r.code == CURLE_OPERATION_TIMEDOUT ? -1 : r.status;
            if (r.status == 200) taken_at_[tag] = std::chrono::steady_clock::now();
          }
          if (o.once) break;
          if (o.rate == 0 && r.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    }
  }
  ~SpanClients() { Stop(); }
  SpanClients(const SpanClients&) = delete;
  SpanClients& operator=(const SpanClients&) = delete;

  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // The answer of each request, by tag.
  std::map<std::string, long> Answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  // The requests answered 200 after `t`.
  int TakenAfter(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(taken_at_.begin(), taken_at_.end(), [&](const auto& a) { return a.second > t; }));
  }
  // The requests answered `status`.
  int Count(long status) {
    std::lock_guard lock(mu_);
    return static_cast<int>(
        std::count_if(answers_.begin(), answers_.end(), [&](const auto& a) { return a.second == status; }));
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards what follows
  std::map<std::string, long> answers_;
  std::map<std::string, std::chrono::steady_clock::time_point> taken_at_;
  std::vector<std::thread> threads_;
};

// The agent's receiver at `url` answers (anything) while the agent runs.
inline bool ReceiverAnswers(Background& agent, const std::string& url) {
  return Eventually([&] {
           return !agent.Running() ||
                  httpserver::testing::Perform({.url = url, .body = "", .has_body = true, .timeout_s = 2}).status != 0;
         }) &&
         agent.Running();
}

}  // namespace quarnel::agenttest
