// The OTLP logs export request and response, and the glue that puts a
// GRPCServer behind "opentelemetry.proto.collector.logs.v1.LogsService".
// The members are shared with the other signals (tdata/otlp/export.h).
//
//   tlogotlp::ExportRequest req = tlogotlp::NewExportRequestFromLogs(batch);  // shares batch
//   Result<std::vector<uint8_t>> bytes = req.MarshalProto();
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "tdata/internal/records.gen.h"
#include "tdata/otlp/export.h"
#include "tdata/tlog/logs.h"

namespace quarnel::tlogotlp {

class ExportRequest;
class ExportPartialSuccess;

// The logs signal, as the shared export templates see it.
struct LogsExport
    : tdata::otlp::ScopeListRequests<tdata::ExportLogsServiceRequest, &tdata::ExportLogsServiceRequest::ResourceLogs,
                                     &tdata::ResourceLogs::ScopeLogs, &tdata::ResourceLogs::DeprecatedScopeLogs> {
  using Batch = tlog::Logs;
  using RequestRecord = tdata::ExportLogsServiceRequest;
  using ResponseRecord = tdata::ExportLogsServiceResponse;
  using Request = ExportRequest;
  using PartialSuccess = ExportPartialSuccess;
  using Response = tdata::otlp::ExportResponseT<LogsExport>;
  static constexpr std::string_view kServiceName = "opentelemetry.proto.collector.logs.v1.LogsService";
  static constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
  static constexpr std::string_view kProtoFile = "opentelemetry/proto/collector/logs/v1/logs_service.proto";
};

inline constexpr std::string_view kServiceName = LogsExport::kServiceName;
inline constexpr std::string_view kExportMethod = LogsExport::kExportMethod;
inline constexpr std::string_view kProtoFile = LogsExport::kProtoFile;

// A logs batch seen as the OTLP logs export request. A request formed over a
// batch is a second view of the same data. MarshalProto cannot fail;
// UnmarshalProto appends the decoded resource entries, then moves deprecated
// scope lists; UnmarshalJSON reads in place, skips unknown keys and leaves
// deprecated scope lists where they are.
class ExportRequest : public tdata::otlp::ExportRequestBase<LogsExport> {
 public:
  ExportRequest() = default;  // invalid

  // The batch over the request's record; nothing is copied.
  tlog::Logs Logs() const { return GetBatch(); }

 private:
  friend tdata::otlp::ExportAccess;
  explicit ExportRequest(tlog::Logs logs) : ExportRequestBase(std::move(logs)) {}
};

// An empty request over a fresh record (never pooled) and a new State.
inline ExportRequest NewExportRequest() { return tdata::otlp::NewExportRequest<LogsExport>(); }
// A request over the batch's own record and State: no copy, no new State.
inline ExportRequest NewExportRequestFromLogs(const tlog::Logs& logs) {
  return tdata::otlp::ExportRequestFromBatch<LogsExport>(logs);
}
// A request over `orig`, the root of `tree` (the gRPC glue).
inline ExportRequest NewExportRequestFromTree(tdata::ExportLogsServiceRequest* orig, tdata::TreeRef tree) {
  return tdata::otlp::ExportRequestFromTree<LogsExport>(orig, std::move(tree));
}

// For each resource entry: when its scope list is empty the deprecated list
// takes its place; the deprecated list is then left empty with no storage.
inline void MigrateDeprecatedScopeLogs(tdata::ExportLogsServiceRequest& req) { LogsExport::Migrate(req); }

class ExportPartialSuccess
    : public tdata::otlp::ExportPartialSuccessBase<tdata::ExportLogsPartialSuccess,
                                                   &tdata::ExportLogsPartialSuccess::RejectedLogRecords> {
 public:
  using ExportPartialSuccessBase::ExportPartialSuccessBase;
  int64_t RejectedLogRecords() const { return Rejected(); }
  void SetRejectedLogRecords(int64_t v) const { SetRejected(v); }
};

using ExportResponse = LogsExport::Response;
// An empty response (record from the pool when pooling is on), new State.
inline ExportResponse NewExportResponse() { return tdata::otlp::NewExportResponse<LogsExport>(); }

using ExportResult = tdata::otlp::ExportResultT<LogsExport>;
// The logs service. Implementations derive from UnimplementedGRPCServer, whose
// Export answers with an invalid response and gRPC status Unimplemented (12)
// "method Export not implemented".
using GRPCServer = tdata::otlp::GRPCServerT<LogsExport>;
using UnimplementedGRPCServer = tdata::otlp::UnimplementedGRPCServerT<LogsExport>;

// Registers `server` under the logs service with its one unary method "Export".
void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server);

}  // namespace quarnel::tlogotlp
