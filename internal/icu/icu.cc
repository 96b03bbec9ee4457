#include "internal/icu/icu.h"

#include "internal/base/dynlib.h"

namespace quarnel::icu {
namespace {

#define QUARNEL_ICU_TEXT(name) #name
// The exported name: the header's macro adds the version.
#define QUARNEL_ICU_NAME(name) QUARNEL_ICU_TEXT(name)

constexpr const char* kLibrary = "libicui18n.so." U_ICU_VERSION_SHORT;

Error Load(const char* soname, Table& t) {
  DynamicLibrary lib("ICU", soname);
  lib.Resolve(t.u_charType, QUARNEL_ICU_NAME(u_charType));
  lib.Resolve(t.u_tolower, QUARNEL_ICU_NAME(u_tolower));
  lib.Resolve(t.u_strFromUTF8WithSub, QUARNEL_ICU_NAME(u_strFromUTF8WithSub));
  lib.Resolve(t.u_strToUTF8, QUARNEL_ICU_NAME(u_strToUTF8));
  lib.Resolve(t.u_strCaseCompare, QUARNEL_ICU_NAME(u_strCaseCompare));
  lib.Resolve(t.uloc_forLanguageTag, QUARNEL_ICU_NAME(uloc_forLanguageTag));
  lib.Resolve(t.uloc_getLanguage, QUARNEL_ICU_NAME(uloc_getLanguage));
  lib.Resolve(t.uloc_countAvailable, QUARNEL_ICU_NAME(uloc_countAvailable));
  lib.Resolve(t.uloc_getAvailable, QUARNEL_ICU_NAME(uloc_getAvailable));
  lib.Resolve(t.udat_open, QUARNEL_ICU_NAME(udat_open));
  lib.Resolve(t.udat_close, QUARNEL_ICU_NAME(udat_close));
  lib.Resolve(t.udat_countSymbols, QUARNEL_ICU_NAME(udat_countSymbols));
  lib.Resolve(t.udat_getSymbols, QUARNEL_ICU_NAME(udat_getSymbols));
  return lib.Done();
}

}  // namespace

Result<const Table*> Functions() {
  static const LoadedFunctions<Table> loaded([](Table& t) { return Load(kLibrary, t); });
  if (loaded.err) return loaded.err;
  return &loaded.table;
}

Error TryLoad(const char* soname) {
  Table t;
  return Load(soname, t);
}

}  // namespace quarnel::icu
