// A loopback OTLP/gRPC sink for the self-telemetry tests: our gRPC server
// with the logs, metrics and traces Export methods; it keeps every call's
// method, metadata and request message bytes (decoded by the tests with
// libprotobuf), and answers an empty response, or the status it is told to
// fail with.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/configgrpc/server.h"
#include "internal/grpc/status.h"

namespace quarnel::service::testutil {

class OTLPGRPCSink {
 public:
  struct Received {
    std::string method;  // "/opentelemetry.proto.collector.logs.v1.LogsService/Export"
    grpc::Metadata metadata;
    std::string request;
  };

  OTLPGRPCSink() {
    Result<std::unique_ptr<grpc::Server>> srv = configgrpc::NewDefaultServerConfig().ToServer(
        Context::Background(), {}, component::TelemetrySettings{});
    EXPECT_TRUE(srv.ok());
    if (!srv.ok()) return;
    server_ = std::move(*srv);
    for (const char* service : {"opentelemetry.proto.collector.logs.v1.LogsService",
                                "opentelemetry.proto.collector.metrics.v1.MetricsService",
                                "opentelemetry.proto.collector.trace.v1.TraceService"}) {
      const std::string method = "/" + std::string(service) + "/Export";
      server_->RegisterService(
          {.service_name = service,
           .methods =
               {{"Export",
                 [this, method](const Context& ctx, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                   std::lock_guard lock(mu_);
                   received_.push_back({method, *grpc::IncomingMetadata(ctx), std::string(req.begin(), req.end())});
                   if (fail_) return grpc::StatusErrorOf(*fail_);
                   return std::vector<uint8_t>{};
                 }}},
           .streams = {}});
    }
    auto l = httpserver::Listener::Tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    port_ = l->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->Serve(std::move(l)); });
  }
  ~OTLPGRPCSink() {
    if (server_) server_->Stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  // Later calls fail with this status; nullopt: they succeed.
  void FailWith(std::optional<grpc::Status> st) {
    std::lock_guard lock(mu_);
    fail_ = std::move(st);
  }
  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::optional<grpc::Status> fail_;
};

}  // namespace quarnel::service::testutil
