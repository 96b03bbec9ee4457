// Points the gRPC layer's process-wide logger at the service logger: its
// messages carry "grpc_log": true, informational ones are dropped while the
// service logs at info (warnings and errors pass), and verbose ones never
// appear.
#pragma once

#include <cstdlib>
#include <memory>

#include "internal/base/log.h"
#include "internal/grpc/grpclog.h"

namespace quarnel::grpclog {

// Forwards to the layer-facing adapter; answers V(level) with level <= verbosity.
class FixedVerbosityLogger final : public grpc::LoggerV2 {
 public:
  FixedVerbosityLogger(std::shared_ptr<grpc::LoggerV2> adapter, int verbosity)
      : adapter_(std::move(adapter)), verbosity_(verbosity) {}
  void Info(std::string_view msg) override { adapter_->Info(msg); }
  void Warning(std::string_view msg) override { adapter_->Warning(msg); }
  void Error(std::string_view msg) override { adapter_->Error(msg); }
  [[noreturn]] void Fatal(std::string_view msg) override {
    adapter_->Fatal(msg);
    std::abort();  // the adapter ends the process
  }
  bool V(int level) const override { return verbosity_ >= level; }

 private:
  std::shared_ptr<grpc::LoggerV2> adapter_;
  int verbosity_;
};

// Installs the bridge over the service logger; returns the adapter made.
std::shared_ptr<grpc::LoggerV2> SetLogger(const Logger& service_logger);

}  // namespace quarnel::grpclog
