// The OTLP profiles export request and response, and the glue that puts a
// GRPCServer behind
// "opentelemetry.proto.collector.profiles.v1development.ProfilesService".
// The members are shared with the other signals (tdata/otlp/export.h);
// what differs: the request is encoded and decoded by the profiles batch
// encoders (tprofile/marshal.h: attributes become string-table references on
// the wire and are resolved on reading), a decoded request replaces the
// request's content instead of adding to it, and a call is first checked
// for its "otlp-profiles-development-version" metadata, and its references
// are resolved before Export sees it.
//
//   tprofileotlp::ExportRequest req = tprofileotlp::NewExportRequestFromProfiles(batch);  // shares batch
//   Result<std::vector<uint8_t>> bytes = req.MarshalProto();  // converts a mutable batch in place
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "tdata/internal/records.gen.h"
#include "tdata/otlp/export.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofileotlp {

class ExportRequest;
class ExportPartialSuccess;

// The profiles signal, as the shared export templates see it.
struct ProfilesExport {
  using Batch = tprofile::Profiles;
  using RequestRecord = tdata::ExportProfilesServiceRequest;
  using ResponseRecord = tdata::ExportProfilesServiceResponse;
  using Request = ExportRequest;
  using PartialSuccess = ExportPartialSuccess;
  using Response = tdata::otlp::ExportResponseT<ProfilesExport>;
  static constexpr std::string_view kServiceName =
      "opentelemetry.proto.collector.profiles.v1development.ProfilesService";
  static constexpr std::string_view kExportMethod =
      "/opentelemetry.proto.collector.profiles.v1development.ProfilesService/Export";
  static constexpr std::string_view kProtoFile =
      "opentelemetry/proto/collector/profiles/v1development/profiles_service.proto";

  // MarshalProfiles of the protobuf and JSON batch encoders.
  static Result<std::vector<uint8_t>> MarshalRequestProto(const Batch& batch);
  static Result<std::vector<uint8_t>> MarshalRequestJSON(const Batch& batch);
  // Decode into a new batch; on success it replaces the request's content
  // (MoveTo: both must be mutable), on failure the request is untouched.
  static Error UnmarshalRequestProto(const Batch& batch, std::span<const uint8_t> data);
  static Error UnmarshalRequestJSON(const Batch& batch, std::string_view data);
  // The development-version check of the call's metadata: InvalidArgument.
  static Error CheckCall(const tdata::otlp::Metadata& md);
  // Resolves the decoded request's references (texts into `arena`, the
  // arena of the request's tree): InvalidArgument on failure.
  static Error PrepareRequest(RequestRecord& rec, tdata::Arena& arena);
};

inline constexpr std::string_view kServiceName = ProfilesExport::kServiceName;
inline constexpr std::string_view kExportMethod = ProfilesExport::kExportMethod;
inline constexpr std::string_view kProtoFile = ProfilesExport::kProtoFile;

// A profiles batch seen as the OTLP profiles export request. A request
// formed over a batch is a second view of the same data.
class ExportRequest : public tdata::otlp::ExportRequestBase<ProfilesExport> {
 public:
  ExportRequest() = default;  // invalid

  // The batch over the request's record; nothing is copied.
  tprofile::Profiles Profiles() const { return GetBatch(); }

 private:
  friend tdata::otlp::ExportAccess;
  explicit ExportRequest(tprofile::Profiles profiles) : ExportRequestBase(std::move(profiles)) {}
};

// An empty request over a fresh record (never pooled) and a new State.
inline ExportRequest NewExportRequest() { return tdata::otlp::NewExportRequest<ProfilesExport>(); }
// A request over the batch's own record and State: no copy, no new State.
inline ExportRequest NewExportRequestFromProfiles(const tprofile::Profiles& profiles) {
  return tdata::otlp::ExportRequestFromBatch<ProfilesExport>(profiles);
}
// A request over `orig`, the root of `tree` (the gRPC glue).
inline ExportRequest NewExportRequestFromTree(tdata::ExportProfilesServiceRequest* orig, tdata::TreeRef tree) {
  return tdata::otlp::ExportRequestFromTree<ProfilesExport>(orig, std::move(tree));
}

class ExportPartialSuccess
    : public tdata::otlp::ExportPartialSuccessBase<tdata::ExportProfilesPartialSuccess,
                                                   &tdata::ExportProfilesPartialSuccess::RejectedProfiles> {
 public:
  using ExportPartialSuccessBase::ExportPartialSuccessBase;
  int64_t RejectedProfiles() const { return Rejected(); }
  void SetRejectedProfiles(int64_t v) const { SetRejected(v); }
};

using ExportResponse = ProfilesExport::Response;
// An empty response (record from the pool when pooling is on), new State.
inline ExportResponse NewExportResponse() { return tdata::otlp::NewExportResponse<ProfilesExport>(); }

using ExportResult = tdata::otlp::ExportResultT<ProfilesExport>;
// The profiles service. Implementations derive from UnimplementedGRPCServer,
// whose Export answers with an invalid response and gRPC status
// Unimplemented (12) "method Export not implemented".
using GRPCServer = tdata::otlp::GRPCServerT<ProfilesExport>;
using UnimplementedGRPCServer = tdata::otlp::UnimplementedGRPCServerT<ProfilesExport>;

// Registers `server` under the profiles service with its one unary method
// "Export". A call whose metadata fails the development-version check, or
// whose references do not resolve, is refused with InvalidArgument (3)
// carrying the error text; the version is checked before anything is decoded.
void RegisterGRPCServer(tdata::otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server);

// The values a request carried for "otlp-profiles-development-version"
// (HTTP header or gRPC metadata): none, or exactly "1".
Error ValidateDevelopmentVersion(std::span<const std::string> values);

}  // namespace quarnel::tprofileotlp
