/*
 * Makes and detects type errors, and shares one background context among evaluations at binding.
 */
#include "tsl/getter.h"

#include "internal/base/context.h"

namespace quarnel::tsl {

Error NewTypeError(std::string message) { return Error::Make<TypeError>(std::move(message)); }

bool IsTypeError(const Error& err) { return As<TypeError>(err) != nullptr; }

const Context& BindingContext() {
  // Built once on first call, thread-safely, so the returned reference stays valid between calls.
  static const Context kCtx = Context::Background();
  return kCtx;
}

}  // namespace quarnel::tsl
