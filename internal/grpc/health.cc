/*
 * Answers health queries from a map of service names to statuses, guarded by one mutex. Each
 * accepted change bumps a version counter and wakes the watchers, which compare the counter with
 * the value they last saw and look their service up again. The handlers built here decode the
 * request bytes, query the shared server object and encode the reply in protobuf wire format.
 */
#include "internal/grpc/health.h"

#include <fmt/format.h>

#include "internal/grpc/pbwire.h"

namespace quarnel::grpc {

namespace {

std::string_view AsText(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::vector<uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

std::string EncodeHealthCheckRequest(std::string_view service) {
  std::string out;
  if (!service.empty()) pbwire::AppendBytesField(out, 1, service);
  return out;
}

std::optional<std::string> DecodeHealthCheckRequest(std::string_view bytes) {
  std::string service;
  pbwire::FieldReader r(bytes);
  while (auto f = r.Next()) {
    // Fields with other numbers are skipped; if field 1 repeats, the last one wins.
    if (f->number != 1) continue;
    if (f->wire_type != 2) return std::nullopt;
    service = std::string(f->bytes);
  }
  // Next also stops on malformed input, so ok() separates that from a normal end.
  if (!r.ok()) return std::nullopt;
  return service;
}

std::string EncodeHealthCheckResponse(ServingStatus status) {
  std::string out;
  if (status != ServingStatus::Unknown) {
    // Widening through int64_t sign-extends, as protobuf does for enums: -1 becomes 64 one bits,
    // and the decoder's cast to int32_t gives -1 back.
    pbwire::AppendVarintField(out, 1, static_cast<uint64_t>(static_cast<int64_t>(status)));
  }
  return out;
}

std::optional<ServingStatus> DecodeHealthCheckResponse(std::string_view bytes) {
  auto status = ServingStatus::Unknown;
  pbwire::FieldReader r(bytes);
  while (auto f = r.Next()) {
    if (f->number != 1) continue;
    if (f->wire_type != 0) return std::nullopt;
    status = static_cast<ServingStatus>(static_cast<int32_t>(f->varint));
  }
  if (!r.ok()) return std::nullopt;
  return status;
}

HealthServer::HealthServer() { statuses_.emplace("", ServingStatus::Serving); }

void HealthServer::SetServingStatus(std::string_view service, ServingStatus status) {
  std::lock_guard<std::mutex> l(mu_);
  if (shutdown_) return;
  statuses_.insert_or_assign(std::string(service), status);
  // Bumped even if the status is unchanged; a watcher then wakes, finds the same value and sends
  // nothing.
  ++version_;
  changed_.notify_all();
}

void HealthServer::Shutdown() {
  std::lock_guard<std::mutex> l(mu_);
  shutdown_ = true;
  for (auto& [name, st] : statuses_) st = ServingStatus::NotServing;
  ++version_;
  changed_.notify_all();
}

void HealthServer::Resume() {
  std::lock_guard<std::mutex> l(mu_);
  shutdown_ = false;
  // Shutdown overwrote the earlier statuses, so a service that was NotServing before it comes back
  // as Serving too.
  for (auto& [name, st] : statuses_) st = ServingStatus::Serving;
  ++version_;
  changed_.notify_all();
}

Result<ServingStatus> HealthServer::Check(std::string_view service) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return StatusErrorOf(Code::NotFound, "unknown service");
  return it->second;
}

Error HealthServer::Watch(const Context& ctx, std::string_view service, ServerStream& out) {
  std::optional<ServingStatus> last;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    auto it = statuses_.find(service);
    // Unlike in Check, an unknown name is no error here: the watcher gets ServiceUnknown and later
    // sees the service if it is added.
    ServingStatus cur = it == statuses_.end() ? ServingStatus::ServiceUnknown : it->second;
    uint64_t seen = version_;
    if (cur != last) {
      last = cur;
      // Sending without the lock keeps a slow client from blocking Check and the setters. Statuses
      // passed through meanwhile are not sent: Serving, NotServing, Serving during one send yields
      // no further message.
      l.unlock();
      std::string msg = EncodeHealthCheckResponse(cur);
      if (Error err = out.SendMsg(AsBytes(msg))) return err;
      l.lock();
      if (version_ != seen) continue;  // changed while sending
    }
    if (!ctx.Wait(changed_, l, [&] { return version_ != seen; })) return ctx.Err();
  }
}

ServiceDesc HealthServer::Desc() {
  // Needs an object already owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  std::shared_ptr<HealthServer> self = shared_from_this();
  ServiceDesc d{.service_name = std::string(kHealthServiceName), .methods = {}, .streams = {}};
  d.methods.push_back({.method_name = "Check",
                       .handler = [self](const Context&, std::span<const uint8_t> req) -> Result<std::vector<uint8_t>> {
                         std::optional<std::string> service = DecodeHealthCheckRequest(AsText(req));
                         if (!service) return StatusErrorOf(Code::Internal, "failed to decode the request");
                         Result<ServingStatus> st = self->Check(*service);
                         if (!st.ok()) return st.error();
                         return AsBytes(EncodeHealthCheckResponse(*st));
                       }});
  d.streams.push_back({.stream_name = "Watch",
                       .handler = ServerStreamingHandler(
                           [self](const Context& ctx, std::span<const uint8_t> req, ServerStream& out) -> Error {
                             std::optional<std::string> service = DecodeHealthCheckRequest(AsText(req));
                             if (!service) return StatusErrorOf(Code::Internal, "failed to decode the request");
                             return self->Watch(ctx, *service, out);
                           }),
                       .server_streams = true,
                       .client_streams = false});
  return d;
}

}  // namespace quarnel::grpc
