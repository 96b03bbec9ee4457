// The OTLP logs export request and response, and the glue that puts a
// GRPCServer behind "opentelemetry.proto.collector.logs.v1.LogsService".
//
//   tlogotlp::ExportRequest req = tlogotlp::NewExportRequestFromLogs(batch);  // shares batch
//   Result<std::vector<uint8_t>> bytes = req.MarshalProto();
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/otlp/grpcservice.h"
#include "tdata/tlog/logs.h"

namespace quarnel::tlogotlp {

inline constexpr std::string_view kServiceName = "opentelemetry.proto.collector.logs.v1.LogsService";
inline constexpr std::string_view kExportMethod = "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
inline constexpr std::string_view kProtoFile = "opentelemetry/proto/collector/logs/v1/logs_service.proto";

// A logs batch seen as the OTLP logs export request. A request formed over a
// batch is a second view of the same data.
class ExportRequest {
 public:
  ExportRequest() = default;  // invalid

  // The batch over the request's record; nothing is copied.
  tlog::Logs Logs() const { return logs_; }

  // OTLP protobuf; cannot fail.
  Result<std::vector<uint8_t>> MarshalProto() const;
  // Appends the decoded resource entries, then moves deprecated scope lists.
  Error UnmarshalProto(std::span<const uint8_t> data) const;
  // OTLP JSON mapping.
  Result<std::vector<uint8_t>> MarshalJSON() const;
  // Reads the JSON mapping into the record in place; unknown keys are skipped
  // and deprecated scope lists stay where they are.
  Error UnmarshalJSON(std::string_view data) const;

  tdata::ExportLogsServiceRequest* getOrig() const { return logs_.getOrig(); }
  tdata::State* getState() const { return logs_.getState(); }

 private:
  friend ExportRequest NewExportRequest();
  friend ExportRequest NewExportRequestFromLogs(const tlog::Logs& logs);
  friend ExportRequest NewExportRequestFromTree(tdata::ExportLogsServiceRequest* orig, tdata::TreeRef tree);
  explicit ExportRequest(tlog::Logs logs) : logs_(std::move(logs)) {}

  tlog::Logs logs_;
};

// An empty request over a fresh record (never pooled) and a new State.
ExportRequest NewExportRequest();
// A request over the batch's own record and State: no copy, no new State.
ExportRequest NewExportRequestFromLogs(const tlog::Logs& logs);
// A request over `orig`, the root of `tree` (the gRPC glue).
ExportRequest NewExportRequestFromTree(tdata::ExportLogsServiceRequest* orig, tdata::TreeRef tree);

// For each resource entry: when its scope list is empty the deprecated list
// takes its place; the deprecated list is then left empty with no storage.
void MigrateDeprecatedScopeLogs(tdata::ExportLogsServiceRequest& req);

class ExportPartialSuccess {
 public:
  ExportPartialSuccess(tdata::ExportLogsPartialSuccess* orig, tdata::State* state) : orig_(orig), state_(state) {}

  int64_t RejectedLogRecords() const { return orig_->RejectedLogRecords; }
  void SetRejectedLogRecords(int64_t v) const {
    state_->AssertMutable();
    orig_->RejectedLogRecords = v;
  }
  const std::string& ErrorMessage() const { return orig_->ErrorMessage; }
  void SetErrorMessage(std::string_view v) const {
    state_->AssertMutable();
    orig_->ErrorMessage = std::string(v);
  }
  void MoveTo(const ExportPartialSuccess& dest) const {
    tdata::MoveRecordTo(orig_, state_, dest.orig_, dest.state_);
  }
  void CopyTo(const ExportPartialSuccess& dest) const { tdata::CopyRecordTo(orig_, dest.orig_, dest.state_); }

  tdata::ExportLogsPartialSuccess* getOrig() const { return orig_; }

 private:
  tdata::ExportLogsPartialSuccess* orig_;
  tdata::State* state_;
};

class ExportResponse {
 public:
  ExportResponse() = default;  // invalid
  bool IsValid() const { return orig_ != nullptr; }

  ExportPartialSuccess PartialSuccess() const { return ExportPartialSuccess(&orig_->PartialSuccess, state_); }

  void MoveTo(const ExportResponse& dest) const { tdata::MoveRecordTo(orig_, state_, dest.orig_, dest.state_); }
  void CopyTo(const ExportResponse& dest) const { tdata::CopyRecordTo(orig_, dest.orig_, dest.state_); }

  Result<std::vector<uint8_t>> MarshalProto() const;
  Error UnmarshalProto(std::span<const uint8_t> data) const;
  // Always an object with a "partialSuccess" member.
  Result<std::vector<uint8_t>> MarshalJSON() const;
  Error UnmarshalJSON(std::string_view data) const;

  tdata::ExportLogsServiceResponse* getOrig() const { return orig_; }
  tdata::State* getState() const { return state_; }

 private:
  friend ExportResponse NewExportResponse();
  ExportResponse(tdata::ExportLogsServiceResponse* orig, tdata::TreeRef tree)
      : orig_(orig), state_(tree.state()), tree_(std::move(tree)) {}

  tdata::ExportLogsServiceResponse* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::TreeRef tree_;
};

// An empty response (record from the pool when pooling is on), new State.
ExportResponse NewExportResponse();

struct ExportResult {
  ExportResponse response;
  Error err;
};

class UnimplementedGRPCServer;

// The logs service. Implementations derive from UnimplementedGRPCServer.
class GRPCServer {
 public:
  virtual ~GRPCServer() = default;
  // May be called from several threads at once.
  virtual ExportResult Export(const Context& ctx, const ExportRequest& req) = 0;

 private:
  friend class UnimplementedGRPCServer;
  class Marker {
    friend class UnimplementedGRPCServer;
    Marker() = default;
  };
  // Only UnimplementedGRPCServer can name Marker, so only it can supply this.
  virtual void BuiltOnUnimplementedGRPCServer(Marker) = 0;
};

class UnimplementedGRPCServer : public GRPCServer {
 public:
  // An invalid response and gRPC status Unimplemented (12)
  // "method Export not implemented".
  ExportResult Export(const Context& ctx, const ExportRequest& req) override;

 private:
  void BuiltOnUnimplementedGRPCServer(Marker) final {}
};

// Registers `server` under the logs service with its one unary method "Export".
void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server);

}  // namespace quarnel::tlogotlp
