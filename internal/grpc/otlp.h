// Serving the OTLP services of a tdata::otlp::GRPCServiceRegistry (the
// transport-independent export handlers) on a gRPC server.
//
//   auto services = std::make_shared<tdata::otlp::GRPCServiceRegistry>();
//   tlogotlp::RegisterGRPCServer(*services, logs_server);
//   grpc::RegisterOTLPServices(server, services, {"opentelemetry.proto.collector.logs.v1.LogsService"});
//
// Header-only: the caller links both the gRPC layer and the export library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/misuse.h"
#include "internal/grpc/server.h"
#include "tdata/otlp/grpcservice.h"

namespace quarnel::grpc {

// Registers each named service of registry on server; its handlers see the
// call's incoming metadata. A name the registry lacks is a programming error
// (MisuseError).
inline void RegisterOTLPServices(Server& server, std::shared_ptr<const tdata::otlp::GRPCServiceRegistry> registry,
                                 const std::vector<std::string>& service_names) {
  for (const std::string& name : service_names) {
    const tdata::otlp::ServiceDesc* src = registry->FindService(name);
    if (src == nullptr) Misuse("gRPC service " + name + " is not in the registry");
    ServiceDesc desc{.service_name = name, .methods = {}, .streams = {}};
    for (const tdata::otlp::MethodDesc& m : src->methods) {
      tdata::otlp::MethodHandler handler = m.handler;
      desc.methods.push_back({.method_name = m.method_name,
                              .handler = [registry, handler](const Context& ctx, std::span<const uint8_t> request)
                                  -> Result<std::vector<uint8_t>> {
                                static const tdata::otlp::Metadata kNone;
                                const Metadata* md = IncomingMetadata(ctx);
                                tdata::otlp::GRPCReply reply = handler(ctx, request, md != nullptr ? *md : kNone, {});
                                if (reply.code != 0)
                                  return StatusErrorOf(static_cast<Code>(reply.code), std::move(reply.message));
                                return std::move(reply.response);
                              }});
    }
    server.RegisterService(std::move(desc));
  }
}

}  // namespace quarnel::grpc
