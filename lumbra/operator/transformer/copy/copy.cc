#include "lumbra/operator/transformer/copy/copy.h"

namespace quarnel::transformer::copy {

Error Op::Apply(const entry::Field& from, const entry::Field& to, entry::Entry& e) {
  const entry::Value* v = from.Get(e);
  if (v == nullptr) return Errorf("copy: from field does not exist in this entry: {}", from.String());
  // A copy taken before the set, so a target inside the copied map never
  // holds the map itself.
  return to.Set(e, entry::Value(*v));
}

}  // namespace quarnel::transformer::copy
