// A transport-independent table of gRPC unary services.
//
// A service registers its methods under their full method names
// ("/package.Service/Method"); the network layer hands every call to
// Handle with the call's context, message bytes and metadata, and answers
// with the returned status code, status message and response bytes.
//
//   otlp::GRPCServiceRegistry services;
//   tlogotlp::RegisterGRPCServer(services, std::make_shared<MyLogsServer>());
//   otlp::GRPCReply r = services.Handle(ctx, "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
//                                       bytes, metadata);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/grpc/status.h"

namespace quarnel::tdata::otlp {

// gRPC status codes used here.
inline constexpr int32_t kCodeOK = 0;
inline constexpr int32_t kCodeUnknown = 2;
inline constexpr int32_t kCodeInvalidArgument = 3;
inline constexpr int32_t kCodeUnimplemented = 12;
inline constexpr int32_t kCodeInternal = 13;

// An error that carries a gRPC status (the gRPC layer's own). Its text is
// the status message.
using GRPCStatusError = grpc::StatusError;

// An error with gRPC status `code` and text `message`.
Error GRPCStatus(int32_t code, std::string message);

// The status code of err: 0 for no error, the code of the first status error
// in err's tree, otherwise Unknown (2).
int32_t GRPCCodeOf(const Error& err);

// Call metadata: lower-case keys, each with its values in arrival order.
using Metadata = std::map<std::string, std::vector<std::string>, std::less<>>;

// The answer to one call. `response` is meaningful only when code is 0.
struct GRPCReply {
  int32_t code = kCodeOK;
  std::string message;
  std::vector<uint8_t> response;
};

// The part of a call after decoding: runs the service implementation, leaves
// the encoded response in the caller's hands and returns its error.
using UnaryContinuation = std::function<Error(const Context&)>;
// Wraps every call of the server: gets the full method name and the
// continuation, and returns the call's error (it may skip the continuation).
using UnaryInterceptor = std::function<Error(const Context&, std::string_view full_method, const UnaryContinuation&)>;

// One unary method: gets the context, the message bytes, the metadata and the
// server's interceptor (empty when none).
using MethodHandler = std::function<GRPCReply(const Context&, std::span<const uint8_t> message, const Metadata&,
                                              const UnaryInterceptor&)>;

struct MethodDesc {
  std::string method_name;  // "Export"
  MethodHandler handler;
};

struct ServiceDesc {
  std::string service_name;  // "opentelemetry.proto.collector.logs.v1.LogsService"
  std::vector<MethodDesc> methods;
  std::string metadata;  // the proto file that declares the service
};

// The answer of a status error as a reply (no response bytes).
GRPCReply ReplyFromError(const Error& err);

class GRPCServiceRegistry {
 public:
  // Adds a service; registering a service name twice is a programming error
  // (MisuseError).
  void RegisterService(ServiceDesc desc);
  // The description of a registered service, or nullptr.
  const ServiceDesc* FindService(std::string_view service_name) const;

  void SetUnaryInterceptor(UnaryInterceptor interceptor) { interceptor_ = std::move(interceptor); }

  // Routes one call by its full method name. Unknown services and methods,
  // and names not of the form "/service/method", are answered with
  // Unimplemented (12).
  GRPCReply Handle(const Context& ctx, std::string_view full_method, std::span<const uint8_t> message,
                   const Metadata& md) const;

 private:
  std::map<std::string, ServiceDesc, std::less<>> services_;
  UnaryInterceptor interceptor_;
};

}  // namespace quarnel::tdata::otlp
