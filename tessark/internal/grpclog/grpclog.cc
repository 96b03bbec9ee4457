/*
 * Wraps the service logger in two layers and installs the outer one as gRPC's process-wide logger.
 * A message passes through FixedVerbosityLogger to Adapter, then to a Logger whose LevelCore sits
 * over the service's own core, so both the floor set here and the service's own filter apply.
 * SetLogger works the floor out once, when it is called.
 */
#include "tessark/internal/grpclog/grpclog.h"

#include <cstdlib>

namespace quarnel::grpclog {
namespace {

// Lets through only what is at or above its level and the inner core admits.
class LevelCore final : public Core {
 public:
  LevelCore(std::shared_ptr<Core> inner, Level min) : inner_(std::move(inner)), min_(min) {}
  bool Enabled(Level l) const override { return l >= min_ && inner_->Enabled(l); }
  void Write(const Entry& e, const Fields& fields) override {
    if (Enabled(e.level)) inner_->Write(e, fields);
  }
  void Sync() override { inner_->Sync(); }

 private:
  std::shared_ptr<Core> inner_;
  Level min_;
};

// The lowest level the core admits; Error when it admits none.
Level MinLevel(const Core& core) {
  for (Level l : {Level::Debug, Level::Info, Level::Warn}) {
    if (core.Enabled(l)) return l;
  }
  return Level::Error;
}

class Adapter final : public grpc::LoggerV2 {
 public:
  explicit Adapter(Logger log) : log_(std::move(log)) {}
  void Info(std::string_view msg) override { log_.Info(msg); }
  void Warning(std::string_view msg) override { log_.Warn(msg); }
  void Error(std::string_view msg) override { log_.Error(msg); }
  [[noreturn]] void Fatal(std::string_view msg) override {
    // Logged as an error, which passes any floor SetLogger chooses. Sync comes before std::exit so
    // that entries the core still buffers are written out first.
    log_.Error(msg);
    log_.Sync();
    std::exit(1);
  }
  bool V(int) const override { return true; }

 private:
  Logger log_;
};

}  // namespace

std::shared_ptr<grpc::LoggerV2> SetLogger(const Logger& service_logger) {
  Level min = MinLevel(*service_logger.core());
  // Only info is raised: a service at debug keeps gRPC's informational messages, and one at warn
  // or error drops them already.
  if (min == Level::Info) min = Level::Warn;
  Logger derived = service_logger.WithCore(std::make_shared<LevelCore>(service_logger.core(), min));
  derived = derived.With({{"grpc_log", true}});
  auto adapter = std::make_shared<Adapter>(std::move(derived));
  // With verbosity 0, V(0) is true and V(1) is false; the adapter's own V is not consulted on this
  // path.
  grpc::SetLoggerV2(std::make_shared<FixedVerbosityLogger>(adapter, 0));
  return adapter;
}

}  // namespace quarnel::grpclog
