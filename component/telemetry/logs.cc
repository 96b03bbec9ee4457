#include "component/telemetry/logs.h"

namespace quarnel::telemetry {
namespace {

class NopLogger final : public Logger {
 public:
  void Emit(const Context&, LogRecord) override {}
  bool Enabled() const override { return false; }
};

class NopLoggerProvider final : public LoggerProvider {
 public:
  std::shared_ptr<Logger> GetLogger(std::string_view, ScopeOptions) override { return logger_; }

 private:
  std::shared_ptr<Logger> logger_ = std::make_shared<NopLogger>();
};

}  // namespace

std::shared_ptr<LoggerProvider> NoopLoggerProvider() {
  static const auto p = std::make_shared<NopLoggerProvider>();
  return p;
}

}  // namespace quarnel::telemetry
