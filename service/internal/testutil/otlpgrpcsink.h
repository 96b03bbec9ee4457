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
#include <vector>

#include "config/configgrpc/testing/loopback_server.h"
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
    for (const char* service : {"opentelemetry.proto.collector.logs.v1.LogsService",
                                "opentelemetry.proto.collector.metrics.v1.MetricsService",
                                "opentelemetry.proto.collector.trace.v1.TraceService"}) {
      const std::string method = "/" + std::string(service) + "/Export";
      server_.Register(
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
    server_.Start();
  }
  int Port() const { return server_.Port(); }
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
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::optional<grpc::Status> fail_;
  configgrpc::testing::LoopbackServer server_;  // last: stopped before the rest goes
};

}  // namespace quarnel::service::testutil
