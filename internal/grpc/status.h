// gRPC status codes, statuses with details, and the errors that carry them.
//
//   return grpc::StatusErrorOf(grpc::Code::NotFound, "unknown service");
//   grpc::Status st = grpc::StatusFromError(err);     // code, message, details
//   std::string bin = grpc::EncodeStatusProto(st);    // "grpc-status-details-bin"
//   std::string wire = grpc::EncodeGRPCMessage(st.message);  // "grpc-message"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quarnel::grpc {

enum class Code : int32_t {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The upper-case name of a code ("NOT_FOUND"); "Code(N)" outside the table.
std::string CodeName(Code code);

// google.protobuf.Any: a packed message and the URL naming its type.
struct Any {
  std::string type_url;
  std::string value;
  friend bool operator==(const Any&, const Any&) = default;
};

// google.rpc.Status.
struct Status {
  Code code = Code::OK;
  std::string message;
  std::vector<Any> details;
  bool ok() const { return code == Code::OK; }
  friend bool operator==(const Status&, const Status&) = default;
};

// An error that carries a gRPC status. Its text is the status message.
class StatusError : public ErrorBase {
 public:
  explicit StatusError(grpc::Status status) : status_(std::move(status)) {}
  StatusError(int32_t code, std::string message) : status_{static_cast<grpc::Code>(code), std::move(message), {}} {}
  int32_t Code() const { return static_cast<int32_t>(status_.code); }
  const grpc::Status& GetStatus() const { return status_; }
  std::string Message() const override { return status_.message; }

 private:
  grpc::Status status_;
};

// An error with the status (code, message); empty for Code::OK.
Error StatusErrorOf(Code code, std::string message);
Error StatusErrorOf(Status status);

// The status of an error: OK for none; the status of a StatusError at its
// top; for a StatusError wrapped deeper, its code and details with the whole
// error's text; Canceled and DeadlineExceeded for the context's errors;
// otherwise Unknown with the error's text.
Status StatusFromError(const Error& err);

// The gRPC code for an HTTP status of a response that is not a gRPC answer:
// 400 Internal, 401 Unauthenticated, 403 PermissionDenied, 404
// Unimplemented, 429/502/503/504 Unavailable, anything else Unknown.
Code CodeFromHTTPStatus(int http_status);

// The google.rpc.Status protobuf encoding, and its decoding (false for bytes
// that are not such a message).
std::string EncodeStatusProto(const Status& st);
bool DecodeStatusProto(std::string_view bytes, Status& out);

// "grpc-message" text: bytes outside printable ASCII and '%' become "%XX".
std::string EncodeGRPCMessage(std::string_view text);
// The reverse; a '%' not followed by two hex digits stays as it is.
std::string DecodeGRPCMessage(std::string_view wire);

}  // namespace quarnel::grpc
