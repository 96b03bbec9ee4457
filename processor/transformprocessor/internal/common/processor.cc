/*
 * Creates the cache maps of one batch and finds them by context name.
 */
#include "processor/transformprocessor/internal/common/processor.h"

namespace quarnel::transformprocessor::common {

SharedCaches::SharedCaches(const std::vector<ContextID>& contexts) {
  maps_.reserve(contexts.size());
  for (const ContextID& c : contexts) {
    tdata::Owned<tcommon::Map> owner = tcommon::NewMap();
    tcommon::Map view = *owner;
    maps_.push_back({c.value, std::move(owner), view});
  }
}

tcommon::Map* SharedCaches::For(const ContextID& context) {
  for (Entry& e : maps_) {
    // maps_ is filled in the constructor only, so the pointer stays good as long as this object.
    if (e.context == context.value) return &e.view;
  }
  return nullptr;
}

}  // namespace quarnel::transformprocessor::common
