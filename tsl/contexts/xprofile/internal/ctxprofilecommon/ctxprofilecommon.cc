/*
 * Turns hex text into a profile ID and attribute indices into a map value.
 */
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/ctxprofilecommon.h"

#include "tsl/contexts/internal/ctxcommon/ctxcommon.h"

namespace quarnel::tsl::ctxprofilecommon {

Result<tprofile::ProfileID> ParseProfileID(std::string_view text) {
  if (text.size() / 2 != 16) return Error::New("profile ids must be 32 hex characters");
  // The length passed the identifier test of 16 bytes: only the decoder's
  // errors are left.
  Result<tcommon::TraceID> id = ctxcommon::ParseTraceID(text);
  // A profile ID has the same 16 bytes as a trace ID, so the trace decoder does the work and its
  // error passes through unchanged.
  if (!id.ok()) return id.error();
  return tprofile::ProfileID(id->Bytes());
}

namespace internal {

Result<Val> ReadMap(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices,
                    std::shared_ptr<const tdata::Owned<tcommon::Map>>* keep) {
  auto [m, err] = ReadAttributes(dict, indices);
  if (err) return err;
  // Without `keep` the value owns the map. With it, the map lives in `*keep`, which the caller
  // must hold for as long as it uses the value.
  if (keep == nullptr) return Val::OwnedPMap(std::move(m));
  *keep = std::make_shared<const tdata::Owned<tcommon::Map>>(std::move(m));
  return Val::OfPMap(**keep);
}

}  // namespace internal

}  // namespace quarnel::tsl::ctxprofilecommon
