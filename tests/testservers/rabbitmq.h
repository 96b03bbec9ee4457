// A RabbitMQ broker for tests, with the management plugin: an isolated node
// of its own (node name, environment file, data, log and plugin files in a
// temporary directory, its own epmd), every listener on loopback
// (ERL_EPMD_ADDRESS=127.0.0.1 and the distribution port too), on free
// ports. The user kUser (tag monitoring, every permission on "/") is made
// by rabbitmqctl; statistics are collected every 500 ms.
//
//   auto mq = testservers::StartOrFail<testservers::RabbitMq>();
//   if (!mq) GTEST_SKIP() << testservers::RabbitMq::SkipReason();
//   mq->Api("PUT", "/api/queues/%2F/q1", R"({"durable":false})");
//
// The broker takes about 20 s to boot: start it once per test program.
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/tempdir.h"
#include "tests/testservers/process.h"

namespace quarnel::testservers {

class RabbitMq {
 public:
  static constexpr const char* kUser = "monitoring";
  static constexpr const char* kPassword = "monitoring-pw";

  // Null when the broker is not installed or did not start (its log is then
  // printed).
  static std::unique_ptr<RabbitMq> Start();
  static bool Installed();
  static std::string SkipReason();
  static constexpr const char* kName = "RabbitMQ";
  // Kills the broker, then its epmd.
  ~RabbitMq() {
    broker_.Kill();
    epmd_.Kill();
  }

  // "http://127.0.0.1:N", the management API.
  std::string Endpoint() const;
  int ManagementPort() const { return mgmt_port_; }
  // One request to the management API as kUser with curl; the answer's
  // body, or "" with *ok false when curl fails or the status is not 2xx.
  std::string Api(const std::string& method, const std::string& path, const std::string& body = "",
                  bool* ok = nullptr) const;

  // SIGKILL to the broker; the management API stops answering at once.
  void Kill() { broker_.Kill(); }
  // Starts it again on the same ports and data; true once the API answers.
  bool Restart();

 private:
  RabbitMq() = default;
  bool Run();
  std::vector<std::string> Env() const;
  fstest::TempDir dir_{"quarnel-rabbitmq"};
  int amqp_port_ = 0, dist_port_ = 0, mgmt_port_ = 0, epmd_port_ = 0;
  std::string node_;
  ServerProcess epmd_;
  ServerProcess broker_;
};

}  // namespace quarnel::testservers
