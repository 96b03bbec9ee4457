/*
 * Holds the parts of lambda evaluation that do not depend on the context type: the error values,
 * and the chain of activations that a context carries. PushLocalActivation adds a link to that
 * chain and ResolveBinding walks it from the newest link outwards.
 */
#include "tsl/internal/lambda/lambda.h"

#include <fmt/format.h>

namespace quarnel::tsl::lambda {

namespace internal {
Error ArityMismatch(size_t want, size_t have) {
  return Errorf("lambda should be defined with exactly {} formal(s), but has {}", want, have);
}
const Error& ArityNotValidated() {
  static const Error kErr = Error::New("lambda arity was not validated: ValidateArity must be called before Activate");
  return kErr;
}
Error ArgIndexOutOfRange(int64_t index, size_t len) {
  return Errorf("argument index {} out of range (len={})", index, len);
}
const Error& NoBody() {
  static const Error kErr = Error::New("invalid lambda: no body");
  return kErr;
}
}  // namespace internal

Context PushLocalActivation(const Context& ctx, LocalActivation& act) {
  const auto* outer = ctx.Value<internal::LocalActivationKey>();
  act.parent = outer != nullptr ? outer->activation : nullptr;
  // The context stores the address of act, so act must stay in place while the returned context is
  // in use.
  return ctx.WithValue(internal::LocalActivationKey{&act});
}

Result<Val> ResolveBinding(const Context& ctx, std::string_view name) {
  const auto* key = ctx.Value<internal::LocalActivationKey>();
  if (key == nullptr || key->activation == nullptr) {
    return Errorf("local identifier {} evaluated outside of an active local scope", Quote(name));
  }
  // If an outer and an inner lambda both bind x, the inner value is found first; a name bound only
  // outside is reached through parent.
  for (const LocalActivation* a = key->activation; a != nullptr; a = a->parent) {
    if (const Val* v = a->Find(name)) return *v;
  }
  return Errorf("missing value for local identifier {}", Quote(name));
}

}  // namespace quarnel::tsl::lambda
