// Encoders and decoders of whole profiles batches (OTLP protobuf and JSON).
//
// On the wire the resource and scope attributes refer to the dictionary's
// string table. The encoders convert right before encoding: a mutable batch
// in place (its resource and scope attributes keep the reference form
// afterwards, so a look-up by key no longer finds them), a read-only batch
// through a private copy, leaving it unchanged. The decoders resolve the
// references again, so a decoded batch holds plain keys and strings.
//
//   tprofile::ProtoMarshaler m;
//   Result<std::vector<uint8_t>> bytes = m.MarshalProfiles(batch);
//   Result<tprofile::Profiles> back = tprofile::ProtoUnmarshaler().UnmarshalProfiles(*bytes);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "tdata/tprofile/profiles.h"

namespace quarnel::tprofile {

class ProtoMarshaler {
 public:
  // The batch as an OTLP profiles export request. Fails only when the
  // attribute conversion fails (a mutable batch then keeps what was
  // converted before the failure).
  Result<std::vector<uint8_t>> MarshalProfiles(const Profiles& pd) const;
  // Encoded message lengths of the records as they are now (no conversion,
  // no copy), without the tag and length prefix of a nested message. The
  // request's dictionary is always written: an empty batch has size 2.
  int64_t ProfilesSize(const Profiles& pd) const;
  int64_t ResourceProfilesSize(const ResourceProfiles& rp) const;
  int64_t ScopeProfilesSize(const ScopeProfiles& sp) const;
  int64_t ProfileSize(const Profile& p) const;
};

class ProtoUnmarshaler {
 public:
  // A new mutable batch with its references resolved, or the decoding or
  // resolution error.
  Result<Profiles> UnmarshalProfiles(std::span<const uint8_t> buf) const;
};

class JSONMarshaler {
 public:
  // The batch in the OTLP JSON mapping; converts like ProtoMarshaler.
  Result<std::vector<uint8_t>> MarshalProfiles(const Profiles& pd) const;
};

class JSONUnmarshaler {
 public:
  // When set, a member that the mapping does not know (at any level) fails
  // the decoding; by default such members are skipped.
  bool disallow_unknown_fields = false;

  // A new mutable batch from the OTLP JSON mapping, references resolved.
  Result<Profiles> UnmarshalProfiles(std::span<const uint8_t> buf) const;
};

}  // namespace quarnel::tprofile
