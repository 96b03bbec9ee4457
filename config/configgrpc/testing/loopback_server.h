// Our gRPC server for tests: built from server settings, serving on
// 127.0.0.1 (a port of its own) on a thread of its own until the object
// goes. Register the services first, then Start().
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "config/configgrpc/server.h"

namespace quarnel::configgrpc::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(const ServerConfig& cfg = NewDefaultServerConfig(),
                          const component::TelemetrySettings& set = {}) {
    Result<std::unique_ptr<grpc::Server>> srv = cfg.ToServer(Context::Background(), {}, set);
    EXPECT_TRUE(srv.ok()) << srv.error().Message();
    if (srv.ok()) server_ = std::move(*srv);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }

  void Register(grpc::ServiceDesc desc) {
    if (server_) server_->RegisterService(std::move(desc));
  }
  // Listens on a free loopback port and serves on its own thread.
  void Start() {
    if (!server_) return;
    Result<httpserver::Listener> l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  // 0 until started.
  int Port() const { return port_; }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quarnel::configgrpc::testing
