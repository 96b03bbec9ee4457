// One unary call through the generic stub of Debian's gRPC C++ library, for
// the tests that call our gRPC servers with it: requests and responses as
// bytes, so each test encodes its messages as it likes.
//
//   ::grpc::ClientContext ctx;
//   ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
//   std::string resp;
//   ::grpc::Status st = interop::UnaryCall(stub, ctx, kLogsExport, req.SerializeAsString(), &resp);
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarnel::grpc::interop {

inline ::grpc::ByteBuffer ToBuffer(const std::string& s) {
  ::grpc::Slice slice(s);
  return ::grpc::ByteBuffer(&slice, 1);
}

inline std::string FromBuffer(const ::grpc::ByteBuffer& b) {
  std::vector<::grpc::Slice> slices;
  (void)b.Dump(&slices);
  std::string out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The call's status; the response's bytes into *resp when given.
inline ::grpc::Status UnaryCall(::grpc::GenericStub& stub, ::grpc::ClientContext& ctx, const std::string& method,
                                const std::string& req, std::string* resp = nullptr) {
  ::grpc::CompletionQueue cq;
  ::grpc::ByteBuffer in = ToBuffer(req);
  auto call = stub.PrepareUnaryCall(&ctx, method, in, &cq);
  call->StartCall();
  ::grpc::ByteBuffer out;
  ::grpc::Status st;
  call->Finish(&out, &st, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  EXPECT_TRUE(cq.Next(&tag, &ok));
  if (resp != nullptr) *resp = FromBuffer(out);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return st;
}

}  // namespace quarnel::grpc::interop
