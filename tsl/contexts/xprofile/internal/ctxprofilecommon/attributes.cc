/*
 * Reads and writes a record's attributes, which are positions in a dictionary shared by the batch.
 * Both writers go through Store, which puts the key in the string table, then the entry in the
 * attribute table, and returns both positions. Changing a value therefore means pointing the
 * record at another entry, not editing the entry in place.
 */
#include "tsl/contexts/xprofile/internal/ctxprofilecommon/attributes.h"

namespace quarnel::tsl::ctxprofilecommon {

namespace {

// Every position of the record, and the key position of every entry it
// names, inside its table.
Error CheckPositions(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices) {
  tprofile::KeyValueAndUnitSlice attrs = dict.AttributeTable();
  int strings = dict.StringTable().Len();
  for (auto [n, i] : indices.All()) {
    if (i < 0 || i >= attrs.Len()) return Errorf("attribute index {} out of bounds [0, {})", i, attrs.Len());
    int32_t k = attrs.At(i).KeyStrindex();
    if (k < 0 || k >= strings) return Errorf("key string index {} out of bounds [0, {})", k, strings);
  }
  return {};
}

// Stores `value` under `key` (unit 0) and gives its attribute position and
// its key's string position.
Result<std::pair<int32_t, int32_t>> Store(const tprofile::ProfilesDictionary& dict, std::string_view key,
                                          const tcommon::Value& value) {
  // The key goes first because the entry refers to it by position.
  auto [ki, se] = tprofile::SetString(dict.StringTable(), key);
  if (se) return se;
  tdata::Owned<tprofile::KeyValueAndUnit> kv = tprofile::NewKeyValueAndUnit();
  kv->SetKeyStrindex(ki);
  value.CopyTo(kv->Value());
  auto [d, ae] = tprofile::SetAttribute(dict.AttributeTable(), *kv);
  if (ae) return ae;
  return std::make_pair(d, ki);
}

}  // namespace

std::pair<tdata::Owned<tcommon::Map>, Error> ReadAttributes(const tprofile::ProfilesDictionary& dict,
                                                            const tcommon::Int32Slice& indices) {
  return tprofile::FromAttributeIndices(dict.AttributeTable(), indices, dict);
}

Error WriteAttributes(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices,
                      const tcommon::Map& m) {
  // Empties only the record's list; the entries it named stay in the dictionary.
  indices.FromRaw({});
  for (auto [key, value] : m.All()) {
    Result<std::pair<int32_t, int32_t>> stored = Store(dict, key, value);
    if (!stored.ok()) return stored.error();
    indices.Append(stored->first);
  }
  return {};
}

Error WriteAttribute(const tprofile::ProfilesDictionary& dict, const tcommon::Int32Slice& indices, std::string_view key,
                     const std::function<Error(tcommon::Value)>& update) {
  // Must come first: the loops below index both tables without further checks.
  if (Error e = CheckPositions(dict, indices)) return e;
  tprofile::KeyValueAndUnitSlice attrs = dict.AttributeTable();
  tcommon::StringSlice strings = dict.StringTable();
  tdata::Owned<tcommon::Value> value = tcommon::NewValueEmpty();
  for (auto [n, i] : indices.All()) {
    tprofile::KeyValueAndUnit kv = attrs.At(i);
    if (strings.At(kv.KeyStrindex()) == key) {
      // The update works on a copy because other records may name the same entry.
      kv.Value().CopyTo(*value);
      break;
    }
  }
  if (Error e = update(*value)) return e;
  Result<std::pair<int32_t, int32_t>> stored = Store(dict, key, *value);
  if (!stored.ok()) return stored.error();
  auto [d, ki] = *stored;
  // With positions [4, 7], entry 7 holding the key and the new entry at 9, the list becomes [4,
  // 9]. If no entry has the key, 9 is appended.
  for (int n = 0; n < indices.Len(); ++n) {
    int32_t i = indices.At(n);
    if (i == d) return {};
    if (attrs.At(i).KeyStrindex() == ki) {
      indices.SetAt(n, d);
      return {};
    }
  }
  indices.Append(d);
  return {};
}

}  // namespace quarnel::tsl::ctxprofilecommon
