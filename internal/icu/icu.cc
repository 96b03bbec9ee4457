#include "internal/icu/icu.h"

#include "internal/base/dynlib.h"

namespace quarnel::icu {
namespace {

// The exported name: the argument arrives expanded by the headers' macro,
// with the version.
#define QUARNEL_ICU_TEXT(name) #name
#define QUARNEL_ICU_RESOLVE(name) lib.Resolve(t.name, QUARNEL_ICU_TEXT(name));

constexpr const char* kLibrary = "libicui18n.so." U_ICU_VERSION_SHORT;

Error Load(const char* soname, Table& t) {
  DynamicLibrary lib("ICU", soname);
  QUARNEL_ICU_FUNCTIONS(QUARNEL_ICU_RESOLVE)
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
