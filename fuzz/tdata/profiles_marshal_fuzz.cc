// The profiles batch decoders (protobuf and JSON, each followed by the
// resolution of the string-table references) on arbitrary input. The first
// byte picks the decoder. Whatever decodes must encode (which converts the
// attributes back to references), read back and encode to the same bytes;
// encoding a read-only copy must leave it unchanged and give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tdata/otlp/codec.h"
#include "tdata/tprofile/marshal.h"

namespace {

using namespace quarnel;
using tprofile::Profiles;

std::vector<uint8_t> Raw(const Profiles& pd) { return tdata::otlp::MarshalProto(*pd.GetOrig()); }

void Check(const Profiles& pd, bool from_json) {
  tprofile::ProtoMarshaler pm;

  Profiles ro = tprofile::NewProfiles();
  pd.CopyTo(ro);
  ro.MarkReadOnly();
  const std::vector<uint8_t> before = Raw(ro);
  Result<std::vector<uint8_t>> from_ro = pm.MarshalProfiles(ro);
  if (!from_ro.ok()) std::abort();  // a decoded batch always converts
  if (Raw(ro) != before) std::abort();

  Result<std::vector<uint8_t>> out = pm.MarshalProfiles(pd);
  if (!out.ok() || *out != *from_ro) std::abort();
  if (pm.ProfilesSize(pd) != static_cast<int64_t>(out->size())) std::abort();

  Result<Profiles> back = tprofile::ProtoUnmarshaler().UnmarshalProfiles(*out);
  if (!back.ok()) std::abort();
  if (back->SampleCount() != pd.SampleCount()) std::abort();
  Result<std::vector<uint8_t>> again = pm.MarshalProfiles(*back);
  if (!again.ok() || *again != *out) std::abort();

  // JSON carries only valid UTF-8 text, so only what came in as JSON reads
  // back exactly; NaN payloads are the other thing JSON cannot carry.
  Result<std::vector<uint8_t>> js = tprofile::JSONMarshaler().MarshalProfiles(pd);
  if (!js.ok()) std::abort();
  Result<Profiles> jback = tprofile::JSONUnmarshaler().UnmarshalProfiles(*js);
  if (!jback.ok()) std::abort();
  if (!from_json) return;
  Result<std::vector<uint8_t>> jout = pm.MarshalProfiles(*jback);
  if (!jout.ok()) std::abort();
  if (*jout != *out && std::string(js->begin(), js->end()).find("NaN") == std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool json = (data[0] & 1) != 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  Result<Profiles> pd = json ? tprofile::JSONUnmarshaler().UnmarshalProfiles(in)
                             : tprofile::ProtoUnmarshaler().UnmarshalProfiles(in);
  if (!pd.ok()) return 0;  // an error is fine
  Check(*pd, json);
  return 0;
}
