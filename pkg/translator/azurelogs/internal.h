// Parts of the translator shared by its files: the typed handling of the
// known categories and the property names of the body fallback.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "tdata/tcommon/value.h"
#include "tdata/tlog/logs.h"

namespace quarnel::azurelogs {

// A category the typed handling does not know, and one it leaves to the body.
const Error& ErrCategoryNotSupported();
const Error& ErrStillToImplement();

// Writes the typed attributes of the category's properties (a JSON text,
// possibly empty) to attrs. Errors are wrapped as
// "failed to parse logs from category %q: ...", the two above included.
Error AddRecordAttributes(std::string_view category, std::string_view properties, const tcommon::Map& attrs);

// Writes one property of a body-fallback record: into body under its
// semantic-convention key(s), into leftover unchanged, or nowhere.
using KeyMapper = void (*)(std::string_view key, const tcommon::Value& value, const tcommon::Map& body,
                           const tcommon::Map& leftover);
// The category's mapper; the copying one for a category without names.
KeyMapper MapperFor(std::string_view category);

// "host:port" split as a network address: a missing port leaves the whole
// text as host; other faults are errors.
Error SplitHostPort(std::string_view text, std::string_view& host, std::string_view& port);

}  // namespace quarnel::azurelogs
