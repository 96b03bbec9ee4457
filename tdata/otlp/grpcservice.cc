/*
 * Maps gRPC method paths to handlers and errors to status codes. RegisterService fills a map keyed
 * by service name; Handle splits the path, looks the service up, scans its methods and calls the
 * match with the stored interceptor. A path that cannot be routed becomes an Unimplemented reply
 * through GRPCStatus and ReplyFromError.
 */
#include "tdata/otlp/grpcservice.h"

#include <fmt/format.h>

#include "internal/base/misuse.h"

namespace quarnel::tdata::otlp {

Error GRPCStatus(int32_t code, std::string message) { return Error::Make<GRPCStatusError>(code, std::move(message)); }

int32_t GRPCCodeOf(const Error& err) {
  if (!err) return kCodeOK;
  if (const auto* st = As<GRPCStatusError>(err)) return st->Code();
  return kCodeUnknown;
}

GRPCReply ReplyFromError(const Error& err) {
  GRPCReply r;
  r.code = GRPCCodeOf(err);
  r.message = err.Message();
  return r;
}

void GRPCServiceRegistry::RegisterService(ServiceDesc desc) {
  if (services_.contains(desc.service_name)) {
    Misuse(fmt::format("gRPC service {} registered twice", desc.service_name));
  }
  // The key is a copy, so the stored description keeps its own service_name when desc is moved in.
  std::string name = desc.service_name;
  services_.emplace(std::move(name), std::move(desc));
}

const ServiceDesc* GRPCServiceRegistry::FindService(std::string_view service_name) const {
  auto it = services_.find(service_name);
  return it == services_.end() ? nullptr : &it->second;
}

GRPCReply GRPCServiceRegistry::Handle(const Context& ctx, std::string_view full_method,
                                      std::span<const uint8_t> message, const Metadata& md) const {
  std::string_view rest = full_method;
  size_t slash = std::string_view::npos;
  if (!rest.empty() && rest.front() == '/') {
    rest.remove_prefix(1);
    // The last slash separates the method, so "/a/b/M" gives service "a/b" and method "M". "/M"
    // has no second slash, and a path without the leading one never gets here; both leave npos and
    // count as malformed.
    slash = rest.rfind('/');
  }
  if (slash == std::string_view::npos) {
    return ReplyFromError(GRPCStatus(kCodeUnimplemented, fmt::format("malformed method name: \"{}\"", full_method)));
  }
  std::string_view service = rest.substr(0, slash);
  std::string_view method = rest.substr(slash + 1);
  const ServiceDesc* desc = FindService(service);
  if (desc == nullptr) {
    return ReplyFromError(GRPCStatus(kCodeUnimplemented, fmt::format("unknown service {}", service)));
  }
  for (const MethodDesc& m : desc->methods) {
    // The first match wins, so a later entry with the same method name is not reached.
    if (m.method_name == method) return m.handler(ctx, message, md, interceptor_);
  }
  return ReplyFromError(
      GRPCStatus(kCodeUnimplemented, fmt::format("unknown method {} for service {}", method, service)));
}

}  // namespace quarnel::tdata::otlp
