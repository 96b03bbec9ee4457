/*
 * Builds the error for indexing a log body, naming the body's value type.
 */
#include "tsl/contexts/internal/ctxlog/ctxlog.h"

namespace quarnel::tsl::ctxlog::internal {

Error BodyNotIndexable(tcommon::ValueType t) {
  return Errorf("log bodies of type {} cannot be indexed", tcommon::String(t));
}

}  // namespace quarnel::tsl::ctxlog::internal
