// Profiles: the root of a profiles batch, the generated views below it, and
// the dictionary operations that every record of the batch refers through.
#pragma once

#include <concepts>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "tdata/internal/owner.h"
#include "tdata/internal/records.gen.h"
#include "tdata/tprofile/profile_id.h"
#include "tdata/tprofile/views.gen.h"

namespace quarnel::tprofile {

// A profiles batch: resource entries and the one dictionary that all of them
// refer to by position. Copies of a Profiles share one tree, which stays
// alive while any copy does. The State's reference count is the pipelines'
// holder count, not the lifetime.
class Profiles {
 public:
  Profiles() = default;  // invalid

  tprofile::ResourceProfilesSlice ResourceProfiles() const {
    return tprofile::ResourceProfilesSlice(&orig_->ResourceProfiles, state_);
  }
  tprofile::ProfilesDictionary Dictionary() const { return tprofile::ProfilesDictionary(&orig_->Dictionary, state_); }

  // Hands the resource entries and the whole dictionary to dest, releasing
  // dest's former content; the source is left empty. Indices are carried
  // unchanged.
  void MoveTo(const Profiles& dest) const;
  // Replaces dest's content by a deep copy; only dest must be mutable.
  void CopyTo(const Profiles& dest) const;

  void MarkReadOnly() const { state_->MarkReadOnly(); }
  bool IsReadOnly() const { return state_->IsReadOnly(); }

  // The item count of a profiles batch: the lengths of the sample lists.
  int64_t SampleCount() const;
  int64_t ProfileCount() const;

  // Moves the resource entries behind dest's and rewrites every dictionary
  // reference they carry for dest's dictionary, adding only the entries dest
  // lacks; then marks this batch read-only. On an error neither batch is
  // changed (see docs/design-profiles.md).
  Error MergeTo(const Profiles& dest) const;

  tdata::ExportProfilesServiceRequest* GetOrig() const { return orig_; }
  tdata::State* GetState() const { return state_; }

  // The batch view over `orig`, the root of `tree` (for the export-request
  // wrappers, which form a batch over a request record and its tree).
  static Profiles FromTree(tdata::ExportProfilesServiceRequest* orig, tdata::TreeRef tree) {
    return Profiles(orig, std::move(tree));
  }

 private:
  friend Profiles NewProfiles();
  Profiles(tdata::ExportProfilesServiceRequest* orig, tdata::TreeRef tree)
      : orig_(orig), state_(tree.GetState()), tree_(std::move(tree)) {}

  tdata::ExportProfilesServiceRequest* orig_ = nullptr;
  tdata::State* state_ = nullptr;
  tdata::TreeRef tree_;
};

// A new, empty, mutable batch holding one reference; every table is empty.
Profiles NewProfiles();

// The position of text in the string table, appended when absent (which
// needs a mutable batch). Of equal texts the first position wins. A full
// table gives 0 and "too many entries in StringTable".
std::pair<int32_t, Error> SetString(const tcommon::StringSlice& table, std::string_view text);

// The position of an entry equal to attr (same key and unit positions, equal
// value), a deep copy of attr appended when absent. A full table gives 0 and
// "too many entries in AttributeTable".
std::pair<int32_t, Error> SetAttribute(const KeyValueAndUnitSlice& table, const KeyValueAndUnit& attr);

// Records that carry attribute positions: Location, Mapping, Sample, Profile.
template <class R>
concept Attributable = requires(const R& r) {
  { r.AttributeIndices() } -> std::same_as<tcommon::Int32Slice>;
};

// The record's attributes as a new map (a copy); units are not carried.
// On a bad position the map holds the pairs put before it.
std::pair<tdata::Owned<tcommon::Map>, Error> FromAttributeIndices(const KeyValueAndUnitSlice& table,
                                                                  const tcommon::Int32Slice& indices,
                                                                  const ProfilesDictionary& dic);
template <Attributable R>
std::pair<tdata::Owned<tcommon::Map>, Error> FromAttributeIndices(const KeyValueAndUnitSlice& table, const R& record,
                                                                  const ProfilesDictionary& dic) {
  return FromAttributeIndices(table, record.AttributeIndices(), dic);
}

}  // namespace quarnel::tprofile
