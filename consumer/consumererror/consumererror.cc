/*
 * Wraps an error as permanent or downstream and later detects either kind; Misuse is called for an
 * empty error before any wrapping.
 */
#include "consumer/consumererror/consumererror.h"

namespace quarnel::consumererror {

Error NewPermanent(Error err) {
  if (!err) Misuse("consumererror: NewPermanent called without an error");
  return Error::Make<Permanent>(std::move(err));
}

// An empty error contains no Permanent, so it yields false.
bool IsPermanent(const Error& err) { return As<Permanent>(err) != nullptr; }

Error NewDownstream(Error err) {
  if (!err) Misuse("consumererror: NewDownstream called without an error");
  return Error::Make<Downstream>(std::move(err));
}

bool IsDownstream(const Error& err) { return As<Downstream>(err) != nullptr; }

}  // namespace quarnel::consumererror
