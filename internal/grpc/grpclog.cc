/*
 * Keeps one process-wide logger in an atomic shared_ptr and forwards each message to whichever
 * logger is installed at that moment.
 */
#include "internal/grpc/grpclog.h"

#include <atomic>

namespace quarnel::grpc {
namespace {

std::atomic<std::shared_ptr<LoggerV2>>& Current() {
  static std::atomic<std::shared_ptr<LoggerV2>> current;
  return current;
}

}  // namespace

void SetLoggerV2(std::shared_ptr<LoggerV2> logger) { Current().store(std::move(logger)); }
std::shared_ptr<LoggerV2> GetLoggerV2() { return Current().load(); }

void LogInfo(std::string_view msg) {
  // The local reference keeps this logger alive through the call even if another thread replaces
  // it meanwhile.
  if (auto l = GetLoggerV2()) l->Info(msg);
}
void LogWarning(std::string_view msg) {
  if (auto l = GetLoggerV2()) l->Warning(msg);
}
void LogError(std::string_view msg) {
  if (auto l = GetLoggerV2()) l->Error(msg);
}
bool LogVerbose(int level) {
  auto l = GetLoggerV2();
  return l != nullptr && l->V(level);
}

}  // namespace quarnel::grpc
