// An SQL Server Browser double on loopback UDP: records each request and
// answers it with a fixed datagram (after ignoring the first few), or never.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quarnel::testservers {

// Where a server's host answers for its named instances.
inline constexpr int kSqlBrowserPort = 1434;

// The browser's answer (0x05, length, data) carrying `data`.
std::string SqlBrowserAnswer(const std::string& data);

class SqlBrowserFake {
 public:
  struct Options {
    std::string reply;  // empty: never answers
    int ignore = 0;     // requests left unanswered first
    int port = 0;       // 0: any free port
  };
  explicit SqlBrowserFake(Options options);
  ~SqlBrowserFake();
  SqlBrowserFake(const SqlBrowserFake&) = delete;
  SqlBrowserFake& operator=(const SqlBrowserFake&) = delete;

  // 0 when the port could not be bound.
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  std::string LastRequest() const;

 private:
  void Serve();
  Options options_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

}  // namespace quarnel::testservers
