// The attributes of a profile record (any record with AttributeIndices):
// held as positions in the batch's attribute table, whose entries name their
// keys by position in the string table. Reads build a new map; writes find
// or add entries in the dictionary, which only ever grows.
//
// Positions come from telemetry. The writers check every position of the
// record (negative ones included) before they change anything and fail with
// "attribute index <i> out of bounds [0, <n>)" or "key string index <i> out
// of bounds [0, <n>)", the texts of the read; a full table gives "too many
// entries in StringTable" or "too many entries in AttributeTable".
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "tdata/tprofile/profiles.h"

namespace quarnel::tsl::ctxprofilecommon {

// The record's attributes as a new map: one pair per position in order, a
// later equal key overwriting an earlier one.
std::pair<tdata::Owned<tcommon::Map>, Error> ReadAttributes(const tprofile::ProfilesDictionary& dict,
                                                            const tcommon::Int32Slice& indices);

// Replaces the record's attributes by the map's pairs: each stored through
// the dictionary (unit 0) and its position appended in the map's order. The
// first dictionary error ends the loop; positions appended before it stay.
Error WriteAttributes(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices,
                      const tcommon::Map& m);

// Rewrites the one attribute `key`: `update` is applied to a copy of its
// current value (empty when the record has none); its error is returned with
// nothing changed. The updated value is stored through the dictionary and
// its position replaces the position of the record's attribute with that key
// (compared by string position), or is appended; a record already holding
// that position is left as it is.
Error WriteAttribute(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices, std::string_view key,
                     const std::function<Error(tcommon::Value)>& update);

}  // namespace quarnel::tsl::ctxprofilecommon
