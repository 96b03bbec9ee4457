/*
 * Keeps the function table in a function-local static, so that concurrent first calls build it
 * once while the others wait; LoadProton then returns either that table's address or the error
 * that loading left beside it.
 */
#include "receiver/azureeventhubreceiver/internal/proton.h"

#include "internal/base/dynlib.h"

namespace quarnel::azureeventhubreceiver {

namespace {

constexpr const char* kLibproton = "libqpid-proton.so.11";

const LoadedFunctions<ProtonApi>& Library() {
  static const LoadedFunctions<ProtonApi> loaded([](ProtonApi& t) {
    DynamicLibrary lib("the AMQP 1.0 library (Qpid Proton)", kLibproton);
#define QUARNEL_PROTON_RESOLVE(name) lib.Resolve(t.name, #name);
    QUARNEL_PROTON_FUNCTIONS(QUARNEL_PROTON_RESOLVE)
#undef QUARNEL_PROTON_RESOLVE
    return lib.Done();
  });
  return loaded;
}

}  // namespace

Result<const ProtonApi*> LoadProton() {
  const LoadedFunctions<ProtonApi>& l = Library();
  if (l.err) return l.err;
  return &l.table;
}

}  // namespace quarnel::azureeventhubreceiver
