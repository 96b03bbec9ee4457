/*
 * Turns a pipeline error into a gRPC status error; the status check comes before the permanence
 * check, so a status inside a permanent error keeps its code.
 */
#include "receiver/otlpreceiver/internal/errors.h"

#include "consumer/consumererror/consumererror.h"
#include "internal/grpc/status.h"

namespace quarnel::otlpreceiver {

Error GetStatusFromError(const Error& err) {
  if (!err) return {};
  if (As<grpc::StatusError>(err) != nullptr) return grpc::StatusErrorOf(grpc::StatusFromError(err));
  grpc::Code code = consumererror::IsPermanent(err) ? grpc::Code::Internal : grpc::Code::Unavailable;
  return grpc::StatusErrorOf(code, err.Message());
}

}  // namespace quarnel::otlpreceiver
