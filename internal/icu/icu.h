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

// The functions the program calls. ICU names them with its version
// appended (u_charType is u_charType_72, by a macro of its headers); the
// table's fields are named as the headers name them.
// clang-format off
#define QUARNEL_ICU_FUNCTIONS(X) \
  X(u_charType)                  \
  X(u_tolower)                   \
  X(u_strFromUTF8WithSub)        \
  X(u_strToUTF8)                 \
  X(u_strCaseCompare)            \
  X(uloc_forLanguageTag)         \
  X(uloc_getLanguage)            \
  X(uloc_countAvailable)         \
  X(uloc_getAvailable)           \
  X(udat_open)                   \
  X(udat_close)                  \
  X(udat_countSymbols)           \
  X(udat_getSymbols)
// clang-format on

struct Table {
#define QUARNEL_ICU_FIELD(name) decltype(&::name) name = nullptr;
  QUARNEL_ICU_FUNCTIONS(QUARNEL_ICU_FIELD)
#undef QUARNEL_ICU_FIELD
};

// The functions, or why ICU cannot be loaded ("cannot load ICU
// (libicui18n.so.72): <the loader's reason>").
Result<const Table*> Functions();

// Exposed for tests: loads the library by soname and resolves every
// function above, without keeping them.
Error TryLoad(const char* soname);

}  // namespace quarnel::icu
