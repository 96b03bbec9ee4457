#include "tdata/tmetric/tmetricotlp/export.h"

#include <fmt/format.h>

#include "tdata/otlp/codec.h"

namespace quarnel::tmetricotlp {

namespace otlp = tdata::otlp;

namespace {

Result<std::vector<uint8_t>> JSONBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

ExportRequest NewExportRequest() {
  auto* rec = new tdata::ExportMetricsServiceRequest();
  return ExportRequest(tmetric::Metrics::FromTree(rec, tdata::MakeTree(rec)));
}

ExportRequest NewExportRequestFromMetrics(const tmetric::Metrics& metrics) { return ExportRequest(metrics); }

ExportRequest NewExportRequestFromTree(tdata::ExportMetricsServiceRequest* orig, tdata::TreeRef tree) {
  return ExportRequest(tmetric::Metrics::FromTree(orig, std::move(tree)));
}

void MigrateDeprecatedScopeMetrics(tdata::ExportMetricsServiceRequest& req) {
  for (auto& rl : req.ResourceMetrics) {
    if (rl->ScopeMetrics.empty()) {
      rl->ScopeMetrics = std::move(rl->DeprecatedScopeMetrics);
    }
    // Entries left here (both lists were filled) are dropped, not pooled.
    tdata::PtrList<tdata::ScopeMetrics>().swap(rl->DeprecatedScopeMetrics);
  }
}

Result<std::vector<uint8_t>> ExportRequest::MarshalProto() const { return otlp::MarshalProto(*getOrig()); }

Error ExportRequest::UnmarshalProto(std::span<const uint8_t> data) const {
  if (Error err = otlp::UnmarshalProto(data.data(), data.size(), *getOrig())) return err;
  MigrateDeprecatedScopeMetrics(*getOrig());
  return {};
}

Result<std::vector<uint8_t>> ExportRequest::MarshalJSON() const {
  std::string out;
  otlp::MarshalJSON(*getOrig(), out);
  return JSONBytes(out);
}

Error ExportRequest::UnmarshalJSON(std::string_view data) const { return otlp::UnmarshalJSON(data, *getOrig()); }

ExportResponse NewExportResponse() {
  auto* rec = tdata::NewExportMetricsServiceResponse();
  return ExportResponse(rec, tdata::MakeTree(rec));
}

Result<std::vector<uint8_t>> ExportResponse::MarshalProto() const { return otlp::MarshalProto(*orig_); }

Error ExportResponse::UnmarshalProto(std::span<const uint8_t> data) const {
  return otlp::UnmarshalProto(data.data(), data.size(), *orig_);
}

Result<std::vector<uint8_t>> ExportResponse::MarshalJSON() const {
  std::string out;
  otlp::MarshalJSON(*orig_, out);
  return JSONBytes(out);
}

Error ExportResponse::UnmarshalJSON(std::string_view data) const { return otlp::UnmarshalJSON(data, *orig_); }

ExportResult UnimplementedGRPCServer::Export(const Context&, const ExportRequest&) {
  return {ExportResponse(), otlp::GRPCStatus(otlp::kCodeUnimplemented, "method Export not implemented")};
}

namespace {

// Holds the registered implementation; one per registration.
struct rawMetricsServer {
  std::shared_ptr<GRPCServer> srv;

  // Steps after decoding: migration, a new State, Export, the answer.
  Error Run(const Context& ctx, tdata::ExportMetricsServiceRequest* rec, tdata::TreeRef tree,
            std::vector<uint8_t>& response) const {
    MigrateDeprecatedScopeMetrics(*rec);
    ExportResult res = srv->Export(ctx, NewExportRequestFromTree(rec, std::move(tree)));
    if (res.err) return res.err;
    // A valid response is encoded; no response reads as full success.
    if (res.response.IsValid()) response = otlp::MarshalProto(*res.response.getOrig());
    return {};
  }
};

}  // namespace

void RegisterGRPCServer(otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server) {
  auto raw = std::make_shared<rawMetricsServer>(rawMetricsServer{std::move(server)});
  otlp::MethodHandler handler = [raw](const Context& ctx, std::span<const uint8_t> message, const otlp::Metadata&,
                                      const otlp::UnaryInterceptor& interceptor) {
    auto* rec = tdata::NewExportMetricsServiceRequest();
    tdata::TreeRef tree = tdata::MakeTree(rec);
    if (Error err = otlp::UnmarshalProto(message.data(), message.size(), *rec)) {
      return otlp::ReplyFromError(otlp::GRPCStatus(otlp::kCodeInternal, "failed to unmarshal the request: " + err.Message()));
    }
    otlp::GRPCReply reply;
    Error err;
    if (interceptor) {
      err = interceptor(ctx, kExportMethod,
                        [&](const Context& c) { return raw->Run(c, rec, tree, reply.response); });
    } else {
      err = raw->Run(ctx, rec, tree, reply.response);
    }
    if (err) return otlp::ReplyFromError(err);
    return reply;
  };
  registry.RegisterService(otlp::ServiceDesc{
      std::string(kServiceName), {otlp::MethodDesc{"Export", std::move(handler)}}, std::string(kProtoFile)});
}

}  // namespace quarnel::tmetricotlp
