// The standard health service, "grpc.health.v1.Health": Check answers a
// service's serving status, Watch streams it and every change after.
//
//   auto health = std::make_shared<grpc::HealthServer>();
//   server.RegisterService(health->Desc());
//   health->SetServingStatus("opentelemetry.proto.collector.logs.v1.LogsService", grpc::ServingStatus::Serving);
//
// The empty service name stands for the whole server and starts Serving.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/grpc/server.h"

namespace quarnel::grpc {

enum class ServingStatus : int32_t { Unknown = 0, Serving = 1, NotServing = 2, ServiceUnknown = 3 };

inline constexpr std::string_view kHealthServiceName = "grpc.health.v1.Health";

class HealthServer : public std::enable_shared_from_this<HealthServer> {
 public:
  HealthServer();

  // Ignored after Shutdown until Resume.
  void SetServingStatus(std::string_view service, ServingStatus status);
  // Every service NotServing; later changes are ignored until Resume.
  void Shutdown();
  // Every service Serving, and changes are taken again.
  void Resume();

  // The status of service; a NotFound StatusError when it is not known.
  Result<ServingStatus> Check(std::string_view service) const;

  // The service description (Check unary, Watch server-streaming); it holds
  // the server alive.
  ServiceDesc Desc();

 private:
  Error Watch(const Context& ctx, std::string_view service, ServerStream& out);

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::string, ServingStatus, std::less<>> statuses_;
  uint64_t version_ = 0;
  bool shutdown_ = false;
};

// The messages, by our own protobuf code. HealthCheckRequest: service = 1;
// HealthCheckResponse: status = 1. Decoding fails (nullopt) on malformed
// bytes.
std::string EncodeHealthCheckRequest(std::string_view service);
std::optional<std::string> DecodeHealthCheckRequest(std::string_view bytes);
std::string EncodeHealthCheckResponse(ServingStatus status);
std::optional<ServingStatus> DecodeHealthCheckResponse(std::string_view bytes);

}  // namespace quarnel::grpc
