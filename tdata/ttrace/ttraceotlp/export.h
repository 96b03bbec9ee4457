// The OTLP traces export request and response, and the glue that puts a
// GRPCServer behind "opentelemetry.proto.collector.trace.v1.TraceService".
// The members are shared with the other signals (tdata/otlp/export.h).
//
//   ttraceotlp::ExportRequest req = ttraceotlp::NewExportRequestFromTraces(batch);  // shares batch
//   Result<std::vector<uint8_t>> bytes = req.MarshalProto();
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "tdata/internal/records.gen.h"
#include "tdata/otlp/export.h"
#include "tdata/ttrace/traces.h"

namespace quarnel::ttraceotlp {

class ExportRequest;
class ExportPartialSuccess;

// The traces signal, as the shared export templates see it.
struct TracesExport
    : tdata::otlp::ScopeListRequests<tdata::ExportTraceServiceRequest, &tdata::ExportTraceServiceRequest::ResourceSpans,
                                     &tdata::ResourceSpans::ScopeSpans, &tdata::ResourceSpans::DeprecatedScopeSpans> {
  using Batch = ttrace::Traces;
  using RequestRecord = tdata::ExportTraceServiceRequest;
  using ResponseRecord = tdata::ExportTraceServiceResponse;
  using Request = ExportRequest;
  using PartialSuccess = ExportPartialSuccess;
  using Response = tdata::otlp::ExportResponseT<TracesExport>;
  static constexpr std::string_view kServiceName = "opentelemetry.proto.collector.trace.v1.TraceService";
  static constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  static constexpr std::string_view kProtoFile = "opentelemetry/proto/collector/trace/v1/trace_service.proto";
};

inline constexpr std::string_view kServiceName = TracesExport::kServiceName;
inline constexpr std::string_view kExportMethod = TracesExport::kExportMethod;
inline constexpr std::string_view kProtoFile = TracesExport::kProtoFile;

// A traces batch seen as the OTLP traces export request. A request formed over a
// batch is a second view of the same data. MarshalProto cannot fail;
// UnmarshalProto appends the decoded resource entries, then moves deprecated
// scope lists; UnmarshalJSON reads in place, skips unknown keys and leaves
// deprecated scope lists where they are.
class ExportRequest : public tdata::otlp::ExportRequestBase<TracesExport> {
 public:
  ExportRequest() = default;  // invalid

  // The batch over the request's record; nothing is copied.
  ttrace::Traces Traces() const { return GetBatch(); }

 private:
  friend tdata::otlp::ExportAccess;
  explicit ExportRequest(ttrace::Traces traces) : ExportRequestBase(std::move(traces)) {}
};

// An empty request over a fresh record (never pooled) and a new State.
inline ExportRequest NewExportRequest() { return tdata::otlp::NewExportRequest<TracesExport>(); }
// A request over the batch's own record and State: no copy, no new State.
inline ExportRequest NewExportRequestFromTraces(const ttrace::Traces& traces) {
  return tdata::otlp::ExportRequestFromBatch<TracesExport>(traces);
}
// A request over `orig`, the root of `tree` (the gRPC glue).
inline ExportRequest NewExportRequestFromTree(tdata::ExportTraceServiceRequest* orig, tdata::TreeRef tree) {
  return tdata::otlp::ExportRequestFromTree<TracesExport>(orig, std::move(tree));
}

// For each resource entry: when its scope list is empty the deprecated list
// takes its place; the deprecated list is then left empty with no storage.
inline void MigrateDeprecatedScopeSpans(tdata::ExportTraceServiceRequest& req) { TracesExport::Migrate(req); }

class ExportPartialSuccess
    : public tdata::otlp::ExportPartialSuccessBase<tdata::ExportTracePartialSuccess,
                                                   &tdata::ExportTracePartialSuccess::RejectedSpans> {
 public:
  using ExportPartialSuccessBase::ExportPartialSuccessBase;
  int64_t RejectedSpans() const { return Rejected(); }
  void SetRejectedSpans(int64_t v) const { SetRejected(v); }
};

using ExportResponse = TracesExport::Response;
// An empty response (record from the pool when pooling is on), new State.
inline ExportResponse NewExportResponse() { return tdata::otlp::NewExportResponse<TracesExport>(); }

using ExportResult = tdata::otlp::ExportResultT<TracesExport>;
// The traces service. Implementations derive from UnimplementedGRPCServer, whose
// Export answers with an invalid response and gRPC status Unimplemented (12)
// "method Export not implemented".
using GRPCServer = tdata::otlp::GRPCServerT<TracesExport>;
using UnimplementedGRPCServer = tdata::otlp::UnimplementedGRPCServerT<TracesExport>;

// Registers `server` under the traces service with its one unary method "Export".
void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server);

}  // namespace quarnel::ttraceotlp
