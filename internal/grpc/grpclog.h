// The gRPC layer's process-wide logger. The layer writes its own messages
// through these functions; a program points them at its log with
// SetLoggerV2 (the agent does so after every set-up). Until then nothing is
// written.
//
//   grpc::SetLoggerV2(my_logger);
//   if (grpc::LogVerbose(2)) grpc::LogInfo("frame details ...");
//   grpc::LogWarning("client sent a malformed frame");
#pragma once

#include <memory>
#include <string_view>

namespace quarnel::grpc {

class LoggerV2 {
 public:
  virtual ~LoggerV2() = default;
  virtual void Info(std::string_view msg) = 0;
  virtual void Warning(std::string_view msg) = 0;
  virtual void Error(std::string_view msg) = 0;
  // Writes, then ends the process.
  [[noreturn]] virtual void Fatal(std::string_view msg) = 0;
  // Whether verbose lines of this level are wanted.
  virtual bool V(int level) const = 0;
};

// Replaces the process-wide logger (null: write nothing); the last caller wins.
void SetLoggerV2(std::shared_ptr<LoggerV2> logger);
std::shared_ptr<LoggerV2> GetLoggerV2();

void LogInfo(std::string_view msg);
void LogWarning(std::string_view msg);
void LogError(std::string_view msg);
bool LogVerbose(int level);

}  // namespace quarnel::grpc
