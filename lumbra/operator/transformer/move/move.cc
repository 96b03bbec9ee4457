/*
 * Deletes the value before setting it, so overlapping paths work: `body` moved to `body.x` leaves
 * {"x": value}.
 */
#include "lumbra/operator/transformer/move/move.h"

namespace quarnel::transformer::move {

Error Op::Apply(const entry::Field& from, const entry::Field& to, entry::Entry& e) {
  std::optional<entry::Value> v = from.Delete(e);
  if (!v) return Errorf("move: field does not exist: {}", from.String());
  return to.Set(e, std::move(*v));
}

}  // namespace quarnel::transformer::move
