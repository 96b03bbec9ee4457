// Profiles rendered for debug log entries, with every dictionary index
// resolved: a profile alone holds only indices into the batch's
// ProfilesDictionary, so the views below pair it with the dictionary.
//
// Indices come from telemetry: every lookup is bounds-checked (negative
// indices included) and a bad one never stops the rendering. Its error is
// collected, the affected item is written with empty texts and zero numbers,
// and all errors are joined into the result:
//   "string index out of bounds: <i>", "attribute index out of bounds: <i>",
//   "mapping index out of bounds: <i>", "function index out of bounds: <i>",
//   "link index out of bounds: <i>", "stack index out of bounds: <i>",
//   "location index out of bounds: <i>".
// A sample whose link cannot be found has no "link" key.
//
// Profile keys: "sample_type", "sample" (once per sample, the key repeated),
// "time_nanos", "duration_nanos", "period_type", "period", "profile_id" (32
// hex digits, also when all zero), "dropped_attributes_count",
// "original_payload_format", "original_payload" (the bytes as text),
// "attributes". Sample keys: "locations", "values", "attributes", "link"
// (only for a link index above 0), "timestamps_unix_nano".
#pragma once

#include "tdata/tprofile/profiles.h"
#include "tsl/contexts/internal/logging/encoder.h"

namespace quarnel::tsl::logprofile {

class Profile : public tprofile::Profile, public logging::ObjectMarshaler {
 public:
  Profile(tprofile::Profile p, tprofile::ProfilesDictionary dict) : tprofile::Profile(p), dictionary(dict) {}
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override;

  tprofile::ProfilesDictionary dictionary;
};

class ProfileSample : public tprofile::Sample, public logging::ObjectMarshaler {
 public:
  ProfileSample(tprofile::Sample s, tprofile::Profile p, tprofile::ProfilesDictionary dict)
      : tprofile::Sample(s), profile(p), dictionary(dict) {}
  Error MarshalLogObject(logging::ObjectEncoder& enc) const override;

  tprofile::Profile profile;
  tprofile::ProfilesDictionary dictionary;
};

}  // namespace quarnel::tsl::logprofile
