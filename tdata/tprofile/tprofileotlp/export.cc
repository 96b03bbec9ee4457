/*
 * Supplies the profiles-specific steps that the shared export templates call: encoding and
 * decoding a request, checking a call's metadata and resolving references. Both decoders fill a
 * separate batch first and hand over its content only on success. For a gRPC call the metadata
 * check comes before decoding and the reference resolution after it, and an error from either
 * becomes an InvalidArgument status with the same text.
 */
#include "tdata/tprofile/tprofileotlp/export.h"

#include "tdata/otlp/profiles_references.h"
#include "tdata/tprofile/marshal.h"

namespace quarnel::tprofileotlp {

namespace otlp = tdata::otlp;

// The adapter that holds the registered implementation (one per registration).
using RawProfilesServer = otlp::RawExportServer<ProfilesExport>;

namespace {

// A request decoded into a new batch replaces the request's content.
Error Replace(const tprofile::Profiles& batch, Result<tprofile::Profiles> decoded) {
  if (!decoded.ok()) return decoded.error();
  // Reached only with a decoded batch; the return above keeps a failed result from being
  // dereferenced.
  decoded->MoveTo(batch);
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> ProfilesExport::MarshalRequestProto(const Batch& batch) {
  return tprofile::ProtoMarshaler().MarshalProfiles(batch);
}

Result<std::vector<uint8_t>> ProfilesExport::MarshalRequestJSON(const Batch& batch) {
  return tprofile::JSONMarshaler().MarshalProfiles(batch);
}

Error ProfilesExport::UnmarshalRequestProto(const Batch& batch, std::span<const uint8_t> data) {
  return Replace(batch, tprofile::ProtoUnmarshaler().UnmarshalProfiles(data));
}

Error ProfilesExport::UnmarshalRequestJSON(const Batch& batch, std::string_view data) {
  // The batch decoder takes bytes, not characters. The span only reinterprets the caller's text,
  // so that text must outlive the call.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  return Replace(batch, tprofile::JSONUnmarshaler().UnmarshalProfiles(bytes));
}

Error ProfilesExport::CheckCall(const otlp::Metadata& md) {
  auto it = md.find(otlp::kProfilesDevelopmentVersionKey);
  // A missing key leaves this span empty, which the validator accepts, so a call without the
  // version metadata passes.
  std::span<const std::string> values;
  if (it != md.end()) values = it->second;
  if (Error err = otlp::ValidateProfilesDevelopmentVersion(values)) {
    return otlp::GRPCStatus(otlp::kCodeInvalidArgument, err.Message());
  }
  return {};
}

Error ProfilesExport::PrepareRequest(RequestRecord& rec, tdata::Arena& arena) {
  if (Error err = otlp::ResolveProfilesReferences(rec, &arena)) {
    return otlp::GRPCStatus(otlp::kCodeInvalidArgument, err.Message());
  }
  return {};
}

void RegisterGRPCServer(otlp::GRPCServiceRegistry& registry, std::shared_ptr<GRPCServer> server) {
  otlp::RegisterExportService<ProfilesExport>(registry, std::move(server));
}

Error ValidateDevelopmentVersion(std::span<const std::string> values) {
  return otlp::ValidateProfilesDevelopmentVersion(values);
}

}  // namespace quarnel::tprofileotlp
