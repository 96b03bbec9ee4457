/*
 * Encodes whole batches to OTLP protobuf or JSON and decodes them again. Encoding first goes
 * through Prepared, which turns attributes into string-table references, and a failure there ends
 * the call before any bytes are produced. Decoding runs the other way: it fills a new batch, then
 * resolves the references. The size methods skip this conversion, so their result for a mutable
 * batch can change once it has been encoded.
 */
#include "tdata/tprofile/marshal.h"

#include <string>
#include <string_view>

#include "tdata/otlp/codec.h"
#include "tdata/otlp/profiles_references.h"

namespace quarnel::tprofile {

namespace otlp = tdata::otlp;

namespace {

// The batch that gets encoded: the batch itself when mutable, else a private
// copy; its attributes converted to string-table references.
Result<Profiles> Prepared(const Profiles& pd) {
  // Shares the record with pd, so the conversion below changes a mutable batch in place.
  Profiles work = pd;
  if (pd.IsReadOnly()) {
    work = NewProfiles();
    pd.CopyTo(work);
  }
  if (Error err = otlp::ConvertProfilesToReferences(*work.GetOrig(), &work.GetState()->GetArena())) return err;
  return work;
}

}  // namespace

Result<std::vector<uint8_t>> ProtoMarshaler::MarshalProfiles(const Profiles& pd) const {
  Result<Profiles> work = Prepared(pd);
  if (!work.ok()) return work.error();
  return otlp::MarshalProto(*work->GetOrig());
}

int64_t ProtoMarshaler::ProfilesSize(const Profiles& pd) const {
  return static_cast<int64_t>(otlp::SizeProto(*pd.GetOrig()));
}
int64_t ProtoMarshaler::ResourceProfilesSize(const ResourceProfiles& rp) const {
  return static_cast<int64_t>(otlp::SizeProto(*rp.GetOrig()));
}
int64_t ProtoMarshaler::ScopeProfilesSize(const ScopeProfiles& sp) const {
  return static_cast<int64_t>(otlp::SizeProto(*sp.GetOrig()));
}
int64_t ProtoMarshaler::ProfileSize(const Profile& p) const {
  return static_cast<int64_t>(otlp::SizeProto(*p.GetOrig()));
}

Result<Profiles> ProtoUnmarshaler::UnmarshalProfiles(std::span<const uint8_t> buf) const {
  Profiles pd = NewProfiles();
  if (Error err = otlp::UnmarshalProto(buf.data(), buf.size(), *pd.GetOrig(), pd.GetState()->GetArena())) return err;
  // Has to wait for the whole message: the dictionary is encoded after the resource profiles that
  // refer to it.
  if (Error err = otlp::ResolveProfilesReferences(*pd.GetOrig(), &pd.GetState()->GetArena())) return err;
  return pd;
}

Result<std::vector<uint8_t>> JSONMarshaler::MarshalProfiles(const Profiles& pd) const {
  Result<Profiles> work = Prepared(pd);
  if (!work.ok()) return work.error();
  std::string out;
  otlp::MarshalJSON(*work->GetOrig(), out);
  return std::vector<uint8_t>(out.begin(), out.end());
}

Result<Profiles> JSONUnmarshaler::UnmarshalProfiles(std::span<const uint8_t> buf) const {
  Profiles pd = NewProfiles();
  std::string_view json(reinterpret_cast<const char*>(buf.data()), buf.size());
  // An error drops the partly filled batch, so callers get either a complete batch or the error.
  if (Error err = otlp::UnmarshalJSON(json, *pd.GetOrig(), pd.GetState()->GetArena(), disallow_unknown_fields)) {
    return err;
  }
  if (Error err = otlp::ResolveProfilesReferences(*pd.GetOrig(), &pd.GetState()->GetArena())) return err;
  return pd;
}

}  // namespace quarnel::tprofile
