/*
 * Moves between the string positions in a value type and the texts they name. Held picks the type
 * or unit position for both functions; reading checks it against the table, and writing changes it
 * only once the table has given a position for the text.
 */
#include "tsl/contexts/xprofile/internal/ctxprofile/valuetype.h"

#include "internal/base/error.h"

namespace quarnel::tsl::ctxprofile {

namespace {

int32_t Held(tprofile::ValueType vt, ValueTypeText which) {
  return which == ValueTypeText::Type ? vt.TypeStrindex() : vt.UnitStrindex();
}

}  // namespace

Result<std::string_view> ReadValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt,
                                           ValueTypeText which, std::string_view path) {
  tcommon::StringSlice strings = dict.StringTable();
  int32_t i = Held(vt, which);
  if (i < 0 || i >= strings.Len()) return Errorf("path {} with strindex {} is out of range", Quote(path), i);
  return strings.At(i);
}

Error WriteValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt, ValueTypeText which,
                         std::string_view text) {
  tcommon::StringSlice strings = dict.StringTable();
  int32_t c = Held(vt, which);
  // If position 4 already names "ns", writing "ns" stops here without a search. The range tests
  // come first to guard At.
  if (c > 0 && c < strings.Len() && strings.At(c) == text) return {};
  auto [i, err] = tprofile::SetString(strings, text);
  if (err) return err;
  which == ValueTypeText::Type ? vt.SetTypeStrindex(i) : vt.SetUnitStrindex(i);
  return {};
}

}  // namespace quarnel::tsl::ctxprofile
