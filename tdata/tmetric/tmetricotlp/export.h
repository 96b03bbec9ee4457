// The OTLP metrics export request and response, and the glue that puts a
// GRPCServer behind "opentelemetry.proto.collector.metrics.v1.MetricsService".
// The members are shared with the other signals (tdata/otlp/export.h).
//
//   tmetricotlp::ExportRequest req = tmetricotlp::NewExportRequestFromMetrics(batch);  // shares batch
//   Result<std::vector<uint8_t>> bytes = req.MarshalProto();
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "tdata/internal/records.gen.h"
#include "tdata/otlp/export.h"
#include "tdata/tmetric/metrics.h"

namespace quarnel::tmetricotlp {

class ExportRequest;
class ExportPartialSuccess;

// The metrics signal, as the shared export templates see it.
struct MetricsExport : tdata::otlp::ScopeListRequests<
                           tdata::ExportMetricsServiceRequest, &tdata::ExportMetricsServiceRequest::ResourceMetrics,
                           &tdata::ResourceMetrics::ScopeMetrics, &tdata::ResourceMetrics::DeprecatedScopeMetrics> {
  using Batch = tmetric::Metrics;
  using RequestRecord = tdata::ExportMetricsServiceRequest;
  using ResponseRecord = tdata::ExportMetricsServiceResponse;
  using Request = ExportRequest;
  using PartialSuccess = ExportPartialSuccess;
  using Response = tdata::otlp::ExportResponseT<MetricsExport>;
  static constexpr std::string_view kServiceName = "opentelemetry.proto.collector.metrics.v1.MetricsService";
  static constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  static constexpr std::string_view kProtoFile = "opentelemetry/proto/collector/metrics/v1/metrics_service.proto";
};

inline constexpr std::string_view kServiceName = MetricsExport::kServiceName;
inline constexpr std::string_view kExportMethod = MetricsExport::kExportMethod;
inline constexpr std::string_view kProtoFile = MetricsExport::kProtoFile;

// A metrics batch seen as the OTLP metrics export request. A request formed over a
// batch is a second view of the same data. MarshalProto cannot fail;
// UnmarshalProto appends the decoded resource entries, then moves deprecated
// scope lists; UnmarshalJSON reads in place, skips unknown keys and leaves
// deprecated scope lists where they are.
class ExportRequest : public tdata::otlp::ExportRequestBase<MetricsExport> {
 public:
  ExportRequest() = default;  // invalid

  // The batch over the request's record; nothing is copied.
  tmetric::Metrics Metrics() const { return GetBatch(); }

 private:
  friend tdata::otlp::ExportAccess;
  explicit ExportRequest(tmetric::Metrics metrics) : ExportRequestBase(std::move(metrics)) {}
};

// An empty request over a fresh record (never pooled) and a new State.
inline ExportRequest NewExportRequest() { return tdata::otlp::NewExportRequest<MetricsExport>(); }
// A request over the batch's own record and State: no copy, no new State.
inline ExportRequest NewExportRequestFromMetrics(const tmetric::Metrics& metrics) {
  return tdata::otlp::ExportRequestFromBatch<MetricsExport>(metrics);
}
// A request over `orig`, the root of `tree` (the gRPC glue).
inline ExportRequest NewExportRequestFromTree(tdata::ExportMetricsServiceRequest* orig, tdata::TreeRef tree) {
  return tdata::otlp::ExportRequestFromTree<MetricsExport>(orig, std::move(tree));
}

// For each resource entry: when its scope list is empty the deprecated list
// takes its place; the deprecated list is then left empty with no storage.
inline void MigrateDeprecatedScopeMetrics(tdata::ExportMetricsServiceRequest& req) { MetricsExport::Migrate(req); }

class ExportPartialSuccess
    : public tdata::otlp::ExportPartialSuccessBase<tdata::ExportMetricsPartialSuccess,
                                                   &tdata::ExportMetricsPartialSuccess::RejectedDataPoints> {
 public:
  using ExportPartialSuccessBase::ExportPartialSuccessBase;
  int64_t RejectedDataPoints() const { return Rejected(); }
  void SetRejectedDataPoints(int64_t v) const { SetRejected(v); }
};

using ExportResponse = MetricsExport::Response;
// An empty response (record from the pool when pooling is on), new State.
inline ExportResponse NewExportResponse() { return tdata::otlp::NewExportResponse<MetricsExport>(); }

using ExportResult = tdata::otlp::ExportResultT<MetricsExport>;
// The metrics service. Implementations derive from UnimplementedGRPCServer, whose
// Export answers with an invalid response and gRPC status Unimplemented (12)
// "method Export not implemented".
using GRPCServer = tdata::otlp::GRPCServerT<MetricsExport>;
using UnimplementedGRPCServer = tdata::otlp::UnimplementedGRPCServerT<MetricsExport>;

// Registers `server` under the metrics service with its one unary method "Export".
void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server);

}  // namespace quarnel::tmetricotlp
