// The texts of a profile's sample and period value types, held as string
// positions in the batch's dictionary.
#pragma once

#include <string_view>

#include "tdata/tprofile/profiles.h"

namespace quarnel::tsl::ctxprofile {

enum class ValueTypeText { Type, Unit };

// The string the value type names; "path <path> with strindex <i> is out of
// range" for a position outside the string table (negative ones included).
Result<std::string_view> ReadValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt,
                                           ValueTypeText which, std::string_view path);

// Names `text`: the position held now stays when it is above 0, inside the
// table and already names `text`; otherwise the first equal text's position
// (appended when there is none). Nothing is removed from the table.
Error WriteValueTypeText(const tprofile::ProfilesDictionary& dict, tprofile::ValueType vt, ValueTypeText which,
                         std::string_view text);

}  // namespace quarnel::tsl::ctxprofile
