// ICU's C functions, from the libraries loaded when first needed.
//
// The program does not link ICU: merely loading its libraries (their
// relocations and static set-up) costs about 1.6 MB of resident memory at
// every start, and most configurations never need it (component names are
// checked without it while they are ASCII; localized time names are read
// only for a configured locale). The first call of Functions() loads the
// i18n library (and through it the common library and the data) by its
// ABI name; later calls return the same outcome. Thread-safe.
#pragma once

#include <unicode/uchar.h>
#include <unicode/udat.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include "internal/base/error.h"

namespace quarnel::icu {

// ICU names its functions with its version appended (u_charType is
// u_charType_72); the fields below are named as the headers name them.
struct Table {
  decltype(&::u_charType) u_charType = nullptr;
  decltype(&::u_tolower) u_tolower = nullptr;
  decltype(&::u_strFromUTF8WithSub) u_strFromUTF8WithSub = nullptr;
  decltype(&::u_strToUTF8) u_strToUTF8 = nullptr;
  decltype(&::u_strCaseCompare) u_strCaseCompare = nullptr;
  decltype(&::uloc_forLanguageTag) uloc_forLanguageTag = nullptr;
  decltype(&::uloc_getLanguage) uloc_getLanguage = nullptr;
  decltype(&::uloc_countAvailable) uloc_countAvailable = nullptr;
  decltype(&::uloc_getAvailable) uloc_getAvailable = nullptr;
  decltype(&::udat_open) udat_open = nullptr;
  decltype(&::udat_close) udat_close = nullptr;
  decltype(&::udat_countSymbols) udat_countSymbols = nullptr;
  decltype(&::udat_getSymbols) udat_getSymbols = nullptr;
};

// The functions, or why ICU cannot be loaded ("cannot load ICU
// (libicui18n.so.72): <the loader's reason>").
Result<const Table*> Functions();

// Exposed for tests: loads the library by soname and resolves every
// function above, without keeping them.
Error TryLoad(const char* soname);

}  // namespace quarnel::icu
